// The self-update against a release site on loopback: what an ask is
// refused with, every way a run refuses a release (nothing installed, the
// state saying why, the site's path nowhere), and how the next start
// settles an install.
#include "cmd/qvd/daemon/updates/self_update.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/updates/release_check.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "cmd/qvd/daemon/testing/release_site_test.h"
#include "core/api/server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using release_site::Entry;
using release_site::Gzip;
using release_site::Signer;
using release_site::Tar;
using ::testing::HasSubstr;
using ::testing::Not;

// One daemon's self-update, with its own tasks: dropping it is the daemon
// stopping.
struct Running {
  // SelfUpdate holds references to cfg and hooks, so a test can change them after Make and the
  // next run sees it; Running must therefore stay where it is, on the heap.
  Config cfg;
  Hooks hooks;
  std::function<bool()> connected = [] { return false; };
  std::vector<std::string> swept;
  base::TaskGroup tasks{base::Context::Background()};
  std::unique_ptr<SelfUpdate> up;
  // Runs before any member is destroyed. Members go in reverse order, up first, so without this a
  // task could still be using a SelfUpdate that is gone.
  ~Running() { tasks.Close(); }
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    ASSERT_NE(site.Port(), 0) << "the release site didn't start";
    client.ca_file = site.CA();
    // Copied after ca_file is set, so it knows the site's certificate as well; the one difference
    // is that it waits 1 s for an answer.
    impatient = client;
    impatient.headers = 1s;
  }

  // Builds a daemon over the test's one folder and site file, so calling it again can stand for a
  // restart. It doesn't call Load: a test that wants the stored record taken in does so itself.
  std::unique_ptr<Running> Make(const std::string& version, std::function<void(Running&)> more = nullptr) {
    auto r = std::make_unique<Running>();
    r->cfg.data_root = dir / "data";
    r->cfg.site_file = dir / "site";
    r->hooks.version = version;
    // ReleaseKey looks here first, so a test of the configuration's key has to clear this one.
    r->hooks.update_key = signer.Public();
    r->hooks.update_client = std::make_shared<UpdateClient>(client);
    r->hooks.now = [this] { return Now(); };
    r->hooks.update_run = [this](const base::Context& ctx, const std::string& unit, const std::string& s,
                                 const std::string& installer) {
      {
        // Held for the note only: Runs takes mu from the test's thread while the installer is
        // still asleep in InstallerAsChild.
        std::lock_guard lk(mu);
        runs.push_back(unit + " " + s + " " + installer);
      }
      return InstallerAsChild(ctx, unit, s, installer);
    };
    // Comes before the SelfUpdate is built, because the constructor fixes the running version from
    // the hooks.
    if (more) more(*r);
    // The callbacks below need an address that stays valid once r is returned; the unique_ptr
    // moves, the object doesn't.
    Running* raw = r.get();
    r->up = std::make_unique<SelfUpdate>(SelfUpdate::Uses{
        log_, [this] { return Now(); }, raw->cfg, raw->hooks,
        [raw](std::function<void(const base::Context&)> task) { raw->tasks.Go(std::move(task)); },
        [raw] { return raw->connected(); }, [raw] { return raw->swept; }});
    return r;
  }
  std::chrono::system_clock::time_point Now() const {
    // Time stands still at 1800000000 until a test moves clock, which makes the unit name
    // predictable: quorvane-update-1800000000.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000 + clock.load()));
  }
  // The state once the run has ended, or (unless to_end) has reached
  // "installing".
  UpdateState Settled(SelfUpdate& up, bool to_end = false) {
    // 600 looks 50 ms apart give a run about 30 s.
    for (int i = 0; i < 600; ++i) {
      UpdateState s = up.Status();
      // An installer that sleeps leaves the run at "installing", so that ends the wait by default.
      // A case whose installer fails passes through it on the way to "failed" and needs to_end.
      if (s.Finished() || (!to_end && s.state == "installing")) return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the run didn't end";
    return up.Status();
  }
  std::vector<std::string> WorkFolders() {
    std::vector<std::string> out;
    glob_t g{};
    // The same pattern as CleanTmp's; no match leaves the list empty.
    if (::glob((dir / "data/update/tmp-*").c_str(), 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
  }
  std::string StateFile() { return dir.Read("data/update/state.json"); }
  // A tarball whose installer notes its run in mark and then waits, as an
  // installer does until it restarts the daemon.
  std::string Release(const std::string& mark, unsigned mode = 0755, std::vector<Entry> more = {}) {
    // The characters are tar's type flags: '5' a folder, '0' a file, and '2', used by a case
    // below, a symbolic link. The installer writes mark as its first act, so the file's absence
    // shows that it never ran.
    std::vector<Entry> entries = {
        {"quorvane/", '5', "", 0755},
        {"quorvane/install.sh", '0',
         "#!/bin/sh\necho \"${QUORVANE_SITE:-no site}\" > '" + mark + "'\nexec sleep 60\n", mode}};
    entries.insert(entries.end(), more.begin(), more.end());
    return Gzip(Tar(entries));
  }
  int Runs() {
    std::lock_guard lk(mu);
    return static_cast<int>(runs.size());
  }

  fixture::LogLines log;
  base::Logger log_;
  // Declared before site, which is built from it and so is destroyed first.
  qv::testing::TempDir dir{"qv-self-update"};
  release_site::LoopbackSite site{dir};
  UpdateClient client, impatient;
  Signer signer;
  // Atomic because the run's thread reads it through Now while the test sets it.
  std::atomic<int64_t> clock{0};
  std::mutex mu;  // guards runs
  std::vector<std::string> runs;
};

TEST_F(SelfUpdateTest, OnlyAPlainHttpsAddressInTheSiteFileIsUsed) {
  // One daemon serves all cases, since Site reads the file anew on each call.
  auto r = Make("1.0.15");
  struct Case {
    const char* what;
    std::string text;
    std::string site;  // empty: ignored
  } cases[] = {
      {"a trailing slash and line break", "  https://h.example/a/\n", "https://h.example/a"},
      {"a host and port only", "https://h.example:8443", "https://h.example:8443"},
      {"http", "http://h.example/a", ""},
      {"a segment ..", "https://h.example/a/../b", ""},
      {"an empty segment", "https://h.example/a//b", ""},
      {"a query", "https://h.example/a?x=1", ""},
      {"a six-digit port", "https://h.example:123456/a", ""},
  };
  for (const auto& c : cases) {
    dir.Write("site", c.text);
    EXPECT_EQ(r->up->Site(), c.site) << c.what;
    // A usable address ends its case here; Start would begin a run against it.
    if (!c.site.empty()) continue;
    EXPECT_TRUE(log.Has("qvd: update: " + (dir / "site") + " holds no https address; ignored")) << c.what;
    auto st = r->up->Start("");
    ASSERT_FALSE(st) << c.what;
    const auto* e = base::As<errors::Error>(st.error());
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->id, "QV-UPDATE-001") << c.what;
    // The evidence names the file and the version but not the address in the file.
    EXPECT_EQ(e->evidence.log_lines, std::vector<std::string>{"site file " + (dir / "site") + ", version 1.0.15"});
  }
  ::unlink((dir / "site").c_str());
  const size_t lines = log.Lines().size();
  EXPECT_EQ(r->up->Site(), "");
  EXPECT_EQ(log.Lines().size(), lines) << "a missing site file is no news";
  EXPECT_EQ(r->up->SiteOr(), "the download page");
  dir.Write("site", "https://h.example/a/b");
  // Only the host is shown, with an ellipsis in place of the path a/b.
  EXPECT_EQ(r->up->SiteOr(), "https://h.example/\u2026");
  EXPECT_EQ(Runs(), 0);
}

TEST_F(SelfUpdateTest, AnAskThatIsRefusedChangesNothing) {
  // Nothing is published there, so a run started against expectation would fail and "current"
  // wouldn't last.
  dir.Write("site", site.Base() + "/nothing-here");
  auto r = Make("1.0.15");
  // Before any update the answer names the running version only.
  api::Json first = ToJSON(r->up->Status());
  EXPECT_EQ(first["from"], "1.0.15");
  EXPECT_EQ(first["version"], "1.0.15");
  // state is written even when empty; error and notes are left out.
  EXPECT_EQ(first["state"], "");
  EXPECT_FALSE(first.contains("error"));
  EXPECT_FALSE(first.contains("notes"));

  // The running version: "current" at once, no run, and nothing busy.
  for (int i = 0; i < 2; ++i) {
    // The second pass would get QV-UPDATE-006 if the first had left busy_ set.
    auto cur = r->up->Start("1.0.15");
    ASSERT_TRUE(IsOk(cur));
    EXPECT_EQ(cur->state, "current");
    EXPECT_EQ(cur->to, "1.0.15");
    EXPECT_EQ(cur->version, "1.0.15");
  }
  // Taken after the last accepted ask, to compare the file byte for byte after the refusals.
  const std::string stored = StateFile();
  // Versions compare number by number: 9 is below 15, though as text "1.0.9" would sort after
  // "1.0.15".
  auto older = r->up->Start("1.0.9");
  ASSERT_FALSE(older);
  const auto* e = base::As<errors::Error>(older.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-UPDATE-003");
  EXPECT_THAT(e->sentence, HasSubstr("already has 1.0.15, which is newer than 1.0.9"));
  // The leading v makes it no version at all, so the answer is a bad request and not a catalogued
  // refusal.
  auto bad = r->up->Start("v1.0.16");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), api::ErrBadRequest));
  EXPECT_EQ(StateFile(), stored);
  EXPECT_EQ(r->up->Status().state, "current");
  EXPECT_EQ(Runs(), 0);

  // A running version that is no release version can't update.
  auto dev = Make("1.0.15-dev+local");
  // The site file is still usable, so the refusal comes from the version alone.
  auto no = dev->up->Start("");
  ASSERT_FALSE(no);
  EXPECT_EQ(base::As<errors::Error>(no.error())->id, "QV-UPDATE-001");
}

// A release signed by scripts/sign-release, as a releaser signs one with a
// key kept outside the tree, is installed when the configuration names that
// key and refused under any other; the daily release check judges it the
// same way. With no key at all nothing is fetched.
TEST_F(SelfUpdateTest, AReleaseSignedByTheReleaseScriptPassesOnlyUnderItsOwnKey) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  // Returns what the script printed. ASSERT can't be used in a lambda that returns a value, so a
  // failure is noted and gives an empty string, which the length check on the key then stops at.
  auto script = [](std::vector<std::string> args) {
    base::Command c;
    c.argv = {"bash", QV_STANDINS_DIR "/../sign-release"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.inherit_env = true;
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = 60s;
    auto r = c.Run(base::Context::Background());
    EXPECT_TRUE(r && r->exit.Success()) << (r ? r->out + r->err : r.error().Message());
    return r ? base::TrimSpace(r->out) : std::string();
  };
  ASSERT_TRUE(base::MkdirAll(dir / "keys", 0700));
  const std::string key = script({"new-key", dir / "keys/release.pem"});
  const std::string other = script({"new-key", dir / "keys/other.pem"});
  // 32 key bytes in base64 make eleven groups of four characters, 44 with the padding.
  ASSERT_EQ(key.size(), 44u) << key;
  ASSERT_NE(key, other);
  // Lies where Run looks for it: the site's address, then /download/, then the name.
  const std::string tarball = dir / ("www/signed/download/" + update::TarballName("1.0.16"));
  dir.Write("www/signed/download/" + update::TarballName("1.0.16"), Release(dir / "installed"));
  script({"sign", dir / "keys/release.pem", tarball});
  dir.Write("site", site.Base() + "/signed");

  // The wrong key goes first: runs is shared by both passes, and after the genuine install Runs()
  // would no longer be 0.
  const struct {
    std::string named;
    bool genuine;
  } cases[] = {{other, false}, {key, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genuine ? "its own key" : "another key");
    auto r = Make("1.0.15", [&](Running& r) {
      // Otherwise ReleaseKey would return the fixture's key and never look at the configuration's.
      r.hooks.update_key.clear();
      r.cfg.release_key = c.named;
    });
    auto [version, reason] = SignedRelease(ReleaseSite{dir / "site", site.CA(), ReleaseKey(r->cfg, r->hooks)});
    ASSERT_TRUE(IsOk(r->up->Start("")));
    UpdateState s = Settled(*r->up);
    if (c.genuine) {
      EXPECT_EQ(version, "1.0.16") << reason;
      EXPECT_EQ(s.state, "installing") << ToJSON(s).dump();
      // "installing" is shown just before the installer is handed on.
      for (int i = 0; i < 200 && Runs() < 1; ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(Runs(), 1);
    } else {
      // The daily check and the run report the same cause, the run as its evidence.
      EXPECT_EQ(reason, "1.0.16 isn't signed: the release signature doesn't match");
      EXPECT_EQ(s.state, "failed");
      ASSERT_TRUE(s.error);
      EXPECT_EQ(s.error->id, "QV-UPDATE-002");
      EXPECT_EQ(s.error->evidence.log_lines, std::vector<std::string>{"the release signature doesn't match"});
      EXPECT_EQ(Runs(), 0);
    }
  }

  // A build made without a key, and a configuration that names none.
  if (!update::PublicKey().empty()) return;
  auto none = Make("1.0.15", [](Running& r) { r.hooks.update_key.clear(); });
  auto refused = none->up->Start("");
  ASSERT_FALSE(refused);
  const auto* e = base::As<errors::Error>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-UPDATE-001");
  EXPECT_EQ(e->evidence.log_lines,
            std::vector<std::string>{"no release key: release_key is not in the configuration and this build has none"});
  // Refused before the first record, so nothing is stored and the state stays empty.
  EXPECT_EQ(none->up->Status().state, "");
  EXPECT_EQ(SignedRelease(ReleaseSite{dir / "site", site.CA(), ReleaseKey(none->cfg, none->hooks)}).second,
            "no release key was recorded at the install");
}

// Every refusal of a release: the installer never runs, the work folder
// goes, the state says why, and the site's path shows nowhere.
TEST_F(SelfUpdateTest, EveryRefusedReleaseInstallsNothingAndSaysWhyWithoutTheSitesPath) {
  // The daemon is given signer's key, so a signature made with this one doesn't match.
  Signer stranger;
  const std::string mark = dir / "installed";
  struct Case {
    const char* what;
    std::string prefix;  // before the site's own path, for the peer's odd answers
    std::string offered;
    std::string asked;
    std::string tarball;
    const Signer* by;
    bool wrong_sum = false;
    size_t pad = 0;
    bool impatient = false;
    bool no_systemd = false;
    std::string id;
    std::string said;      // in the sentence
    std::string evidence;  // the evidence line begins so; empty: none
    bool as_child = false;   // the installer runs, as the daemon's child
  } cases[] = {
      {"a signature by another key", "", "1.0.16", "", Release(mark), &stranger, false, 0, false, false,
       "QV-UPDATE-002", "isn't a genuine Quorvane release", "the release signature doesn't match"},
      {"a checksum other than release.json's", "", "1.0.16", "", Release(mark), &signer, true, 0, false, false,
       "QV-UPDATE-002", "The download for 1.0.16 isn't a genuine", "sha256 "},
      {"an older release", "", "1.0.9", "", Release(mark), &signer, false, 0, false, false, "QV-UPDATE-003",
       "already has 1.0.15, which is newer than 1.0.9", ""},
      {"another version than asked", "", "1.0.17", "1.0.16", Release(mark), &signer, false, 0, false, false,
       "QV-UPDATE-005", "(it offers 1.0.17, not 1.0.16)", "release.json version 1.0.17"},
      {"a release list over its limit", "", "1.0.16", "", Release(mark), &signer, false, 65537, false, false,
       "QV-UPDATE-004", ": the download is bigger than an update can be.", "too big"},
      {"a site slower than the client waits", "/late", "1.0.16", "", Release(mark), &signer, false, 0, true, false,
       "QV-UPDATE-004", ": it took too long.", "no answer within 1 s"},
      {"a redirect away from https", "/plain", "1.0.16", "", Release(mark), &signer, false, 0, false, false,
       "QV-UPDATE-004", ": the connection failed.", "the site redirected somewhere that isn't https"},
      {"an entry outside the release's folder", "", "1.0.16", "", Release(mark, 0755, {{"quorvane/../../x", '0', "x"}}),
       &signer, false, 0, false, false, "QV-UPDATE-007", "(it names a file outside its folder (quorvane/../../x))",
       "it names a file outside its folder"},
      {"a link in the release", "", "1.0.16", "", Release(mark, 0755, {{"quorvane/l", '2', "", 0777, "/etc"}}),
       &signer, false, 0, false, false, "QV-UPDATE-007", "(it has a link or a special file (quorvane/l))",
       "it has a link or a special file"},
      {"an installer its owner can't run", "", "1.0.16", "", Release(mark, 0644), &signer, false, 0, false, false,
       "QV-UPDATE-007", "(it has no installer)", "no executable " + (dir / "data/update/tmp-")},
      {"no systemd-run to start the installer", "", "1.0.16", "", Release(mark), &signer, false, 0, false, true,
       "QV-UPDATE-008", "stopped before it finished: systemd-run couldn't start it. This computer stays on 1.0.15.",
       "unit quorvane-update-1800000000: systemd-run couldn't start it; "},
      {"an installer that stops while the daemon runs", "", "1.0.16", "",
       Gzip(Tar({{"quorvane/install.sh", '0', "#!/bin/sh\nexit 1\n", 0755}})), &signer, false, 0, false, false,
       "QV-UPDATE-008",
       "stopped before it finished: the installer stopped (exit status 1, unit quorvane-update-1800000000). This "
       "computer stays on 1.0.15.",
       "unit quorvane-update-1800000000: the installer stopped (exit status 1, unit quorvane-update-1800000000)",
       true},
  };
  // Shared by all cases, so a refusal that left the daemon busy would make the next Start fail.
  auto r = Make("1.0.15");
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a path of its own, so a leak found below belongs to the case that made it.
    const std::string path = "/secret-" + std::to_string(++n);
    // Publish returns the real sum; the 64 zeros go into release.json in its place, and an empty
    // string leaves the real one there.
    const std::string sha = site.Publish(path, c.offered, c.tarball, *c.by, c.wrong_sum ? std::string(64, '0') : "", c.pad);
    dir.Write("site", site.Base() + c.prefix + path + "\n");
    r->hooks.update_client = std::make_shared<UpdateClient>(c.impatient ? impatient : client);
    // Never the machine's systemd: a refused release reaches no installer.
    r->hooks.update_run = [](const base::Context&, const std::string&, const std::string&, const std::string&) {
      // The failure it returns is what gives a slip away: the run would end with QV-UPDATE-008
      // instead of the id the case expects.
      return base::Status(base::New("test: the installer was started"));
    };
    if (c.as_child) r->hooks.update_run = InstallerAsChild;
    if (c.no_systemd) {
      r->hooks.update_run = [this](const base::Context& ctx, const std::string& unit, const std::string& s,
                                   const std::string& installer) {
        // A path that doesn't exist makes the start itself fail, without touching the machine's
        // systemd.
        SystemdTools tools;
        tools.run = dir / "no-such/systemd-run";
        return SystemdRunWith(ctx, tools, unit, s, installer);
      };
    }
    // Marks where this case's lines begin, since the log runs on through all of them.
    const size_t logged = log.Lines().size();
    auto started = r->up->Start(c.asked);
    ASSERT_TRUE(IsOk(started)) << c.what;
    // Start answers with its own copy of the first record, so this holds however fast the run
    // goes.
    EXPECT_EQ(started->state, "checking") << c.what;
    // The two cases with QV-UPDATE-008 pass through "installing", where the wait would stop
    // without to_end.
    UpdateState s = Settled(*r->up, true);
    EXPECT_EQ(s.state, "failed") << c.what;
    ASSERT_TRUE(s.error.has_value()) << c.what;
    EXPECT_EQ(s.error->id, c.id) << c.what;
    EXPECT_THAT(s.error->sentence, HasSubstr(c.said)) << c.what;
    if (c.evidence.empty()) {
      EXPECT_TRUE(s.error->evidence.log_lines.empty()) << c.what;
    } else {
      ASSERT_EQ(s.error->evidence.log_lines.size(), 1u) << c.what;
      // rfind from position 0 matches only at the start: a test of the prefix, as the rest may
      // hold sums or folder names that vary.
      EXPECT_EQ(s.error->evidence.log_lines[0].rfind(c.evidence, 0), 0u)
          << c.what << ": " << s.error->evidence.log_lines[0];
    }
    if (c.wrong_sum) {
      EXPECT_EQ(s.error->evidence.log_lines[0], "sha256 " + sha + ", release.json says " + std::string(64, '0'));
    }
    EXPECT_EQ(s.from, "1.0.15") << c.what;
    // Until release.json is read the record holds the asked version.
    const bool read = c.id != "QV-UPDATE-004" && c.id != "QV-UPDATE-005";
    // QV-UPDATE-005 counts as unread because the run fails before it records the offer: asked
    // 1.0.16 and offered 1.0.17 leaves 1.0.16. The older release is recorded with its 1.0.9, as
    // end is given the offer.
    EXPECT_EQ(s.to, read ? c.offered : c.asked) << c.what;
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << c.what << ": the installer ran";
    EXPECT_TRUE(WorkFolders().empty()) << c.what << ": a work folder stays";
    // The state file is the record as the answer has it, less the version.
    const std::string file = StateFile();
    EXPECT_NE(file.back(), '\n') << c.what;
    UpdateState back;
    // Reads the file as Load does, so the record is shown to survive a restart.
    ASSERT_TRUE(base::json::Unmarshal(file, back, base::json::Mode::kLenient)) << c.what;
    EXPECT_EQ(back.state, "failed") << c.what;
    EXPECT_EQ(back.error->id, c.id) << c.what;
    EXPECT_THAT(file, Not(HasSubstr("\"version\""))) << c.what;
    struct stat fs {};
    ASSERT_EQ(::stat((dir / "data/update/state.json").c_str(), &fs), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "data/update").c_str(), &fs), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0700u);
    // The site's path: in no answer, state file or log line.
    const std::string secret = "secret-" + std::to_string(n);
    EXPECT_THAT(ToJSON(r->up->Status()).dump(), Not(HasSubstr(secret))) << c.what;
    EXPECT_THAT(file, Not(HasSubstr(secret))) << c.what;
    std::vector<std::string> lines = log.Messages();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(logged));
    for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(secret))) << c.what;
    const std::string failed_line = "qvd: update: " + c.id + ": ";
    const bool said = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(failed_line, 0) == 0; });
    // QV-UPDATE-003 goes straight to end and not through fail, which is what writes the log line.
    EXPECT_EQ(said, c.id != "QV-UPDATE-003") << c.what << ": " << ::testing::PrintToString(lines);
  }
}

TEST_F(SelfUpdateTest, AGenuineReleaseReachesItsInstallerAndTheNextStartSettlesIt) {
  const std::string mark = dir / "installed";
  site.Publish("/secret-ok", "1.0.16", Release(mark), signer);
  // The trailing slash is gone again in the address the installer's hook is given, further down.
  dir.Write("site", site.Base() + "/secret-ok/");
  auto old = Make("1.0.15");
  auto started = old->up->Start("");
  ASSERT_TRUE(IsOk(started));
  // Empty, as no version was asked for; the run fills in the offer.
  EXPECT_EQ(started->to, "");
  UpdateState s = Settled(*old->up);
  ASSERT_EQ(s.state, "installing") << ToJSON(s).dump();
  EXPECT_EQ(s.to, "1.0.16");
  // The state is recorded before the installer starts, so its mark may come a little later: about
  // 10 s are allowed.
  for (int i = 0; i < 200 && ::access(mark.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
  // A site with a path is not handed to the installer.
  EXPECT_EQ(dir.Read("installed"), "no site\n");
  std::vector<std::string> work = WorkFolders();
  ASSERT_EQ(work.size(), 1u);
  ASSERT_EQ(Runs(), 1);
  EXPECT_EQ(runs[0], "quorvane-update-1800000000 " + site.Base() + "/secret-ok " + work[0] + "/quorvane/install.sh");
  // Run deletes the tarball once it is unpacked; the release itself stays in the work folder.
  EXPECT_NE(::access((work[0] + "/" + update::TarballName("1.0.16")).c_str(), F_OK), 0) << "the tarball stays";
  EXPECT_TRUE(log.Has("qvd: update: installing 1.0.16 from " + site.Base() + "/\u2026 (unit quorvane-update-1800000000)"));
  // An install under way refuses another.
  auto again = old->up->Start("");
  ASSERT_FALSE(again);
  EXPECT_EQ(base::As<errors::Error>(again.error())->id, "QV-UPDATE-006");
  EXPECT_THAT(base::As<errors::Error>(again.error())->sentence, HasSubstr("updating to 1.0.16."));
  // The daemon stops: the file stays at "installing", the work folder with
  // it (the unit's to remove).
  old.reset();
  // Read once the daemon is gone, then put back before the cases below, which each start from this
  // same interrupted install.
  const std::string installing = StateFile();
  EXPECT_THAT(installing, HasSubstr("\"state\": \"installing\""));
  // The stop makes Run return with kept still set, so its destructor leaves the folder alone.
  EXPECT_EQ(WorkFolders().size(), 1u);

  struct Next {
    const char* what;
    std::string version;
    std::string front;
    bool fallback;
    std::string state;
    std::string evidence;
  } nexts[] = {
      {"the target version", "1.0.16", "local", false, "done", ""},
      {"another version", "1.0.15", "local", false, "failed", "after the install this computer runs 1.0.15, not 1.0.16"},
      {"the front fell back", "1.0.16", "local", true, "failed",
       "the part of Quorvane that puts apps online didn't start on its own; it runs inside quorvane-daemon again"},
  };
  for (const auto& c : nexts) {
    // Load overwrites the file with the end it found, so the record is restored for each case.
    dir.Write("data/update/state.json", installing, 0600);
    auto next = Make(c.version, [&](Running& r) {
      r.cfg.front = c.front;
      r.cfg.front_fallback = c.fallback;
      r.swept = {"2 tokens made by other users were revoked"};
    });
    next->up->Load();
    UpdateState got = next->up->Status();
    EXPECT_EQ(got.state, c.state) << c.what;
    EXPECT_EQ(got.version, c.version) << c.what;
    // The sweep's lines are kept whether the install succeeded or not.
    EXPECT_EQ(got.notes, std::vector<std::string>{"2 tokens made by other users were revoked"}) << c.what;
    if (c.evidence.empty()) {
      EXPECT_FALSE(got.error.has_value()) << c.what;
    } else {
      ASSERT_TRUE(got.error.has_value()) << c.what;
      EXPECT_EQ(got.error->id, "QV-UPDATE-009") << c.what;
      EXPECT_EQ(got.error->evidence.log_lines, std::vector<std::string>{c.evidence}) << c.what;
      EXPECT_THAT(got.error->sentence, HasSubstr("install 1.0.16 with the one-line command from " + site.Base() + "/\u2026."));
    }
    // The end is in the file as well, so a further restart finds nothing left to settle.
    EXPECT_THAT(StateFile(), HasSubstr("\"state\": \"" + c.state + "\"")) << c.what;
  }

  // With a separate front the start waits for it up to 180 s, in memory
  // only, and refuses another update meanwhile.
  for (bool connects : {true, false}) {
    dir.Write("data/update/state.json", installing, 0600);
    // "socket" is the setting that makes Load wait; connected answers false until the test
    // replaces it.
    auto next = Make("1.0.16", [](Running& r) { r.cfg.front = "socket"; });
    next->up->Load();
    EXPECT_EQ(next->up->Status().state, "installing");
    EXPECT_EQ(StateFile(), installing);
    // This daemon has no run of its own; the state alone refuses the ask.
    auto busy = next->up->Start("");
    ASSERT_FALSE(busy);
    EXPECT_EQ(base::As<errors::Error>(busy.error())->id, "QV-UPDATE-006");
    // Exactly at the limit: Finish fails the install only when now is past it, which takes the
    // extra second added below.
    clock += 180;
    next->up->Finish();
    EXPECT_EQ(next->up->Status().state, "installing") << "180 s are not over yet";
    if (connects) {
      // Status asks the front before the clock and settles the install in the same call.
      next->connected = [] { return true; };
      EXPECT_EQ(next->up->Status().state, "done");
    } else {
      clock += 1;
      UpdateState got = next->up->Status();
      EXPECT_EQ(got.state, "failed");
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->evidence.log_lines,
                std::vector<std::string>{"the part of Quorvane that puts apps online didn't connect"});
    }
    EXPECT_THAT(StateFile(), HasSubstr(connects ? "\"done\"" : "\"failed\""));
    clock = 0;
  }

  // A restart before the install: failed, naming the state, and the work
  // folders go.
  std::string downloading = installing;
  // "installing" has 10 characters; the first one found is the state's value.
  downloading.replace(downloading.find("installing"), 10, "downloading");
  dir.Write("data/update/state.json", downloading, 0600);
  auto next = Make("1.0.15");
  next->up->Load();
  UpdateState got = next->up->Status();
  EXPECT_EQ(got.state, "failed");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->evidence.log_lines,
            std::vector<std::string>{"the update stopped when quorvane-daemon restarted (state downloading)"});
  // The folder kept by the install above was still there until this Load, since settling an
  // install doesn't clean up.
  EXPECT_TRUE(WorkFolders().empty());
  // Notes come only with an install that is settled, not with a download cut off.
  EXPECT_TRUE(got.notes.empty());

  // A damaged state file is no record at all.
  dir.Write("data/update/state.json", "{\"state\": ", 0600);
  // The JSON breaks off after the key, so Load returns before it sets anything.
  auto fresh = Make("1.0.15");
  fresh->up->Load();
  EXPECT_EQ(fresh->up->Status().state, "");
}

}  // namespace
}  // namespace qv::daemon
