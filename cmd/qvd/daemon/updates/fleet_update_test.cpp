// Updating this computer with every paired machine: first the lines the
// owner gets from what each machine answers, against this computer's real
// self-update and a release site on loopback; then two real paired daemons
// on one site, updated by one request and followed by the client across
// their restarts.
#include "cmd/qvd/daemon/updates/fleet_update.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/task_group.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/paired_daemons_test.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "cmd/qvd/daemon/testing/release_site_test.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "qvd/pairing/client.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using release_site::Gzip;
using release_site::Signer;
using release_site::Tar;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// A release whose installer notes, in the data root it was unpacked
// under, that it ran, then waits to be stopped with the daemon, as one
// that restarts it would.
std::string Release() {
  const std::string installer = "#!/bin/sh\necho ran > \"${0%/*}/../../../installer-ran\"\nexec sleep 120\n";
  // '0' is tar's type flag for a regular file, and 0755 lets the script be executed.
  return Gzip(Tar({{"quorvane/install.sh", '0', installer, 0755}}));
}

// more is pasted in just before the closing brace, so it must bring its own leading comma, as in
// ,"error":{...}. Nothing is escaped here: version must already be written as JSON carries it.
std::string StateJSON(const std::string& state, const std::string& version, const std::string& more = "") {
  return R"({"from":")" + version + R"(","to":"","state":")" + state + R"(","time":"2026-12-18T01:00:00Z","version":")" +
         version + "\"" + more + "}";
}

// Runs FleetUpdates and SelfUpdate for real and replaces only the signed call, with canned answers
// looked up by machine name. A test adds its machines with Peer, calls Make, then drives fleet.
// SelfUpdate works on cfg and hooks while its tasks run, so changing either calls for Stop first
// and Make afterwards.
class FleetTest : public ::testing::Test {
 protected:
  // One paired machine's answer to the ask.
  using Answer = std::function<base::Result<std::pair<int, std::string>>(const base::Context&)>;

  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    site = std::make_unique<release_site::LoopbackSite>(dir);
    ASSERT_NE(site->Port(), 0) << "the release site didn't start";
    // The site offers 1.0.16 while hooks.version below says 1.0.15, so by default there is an
    // update to install. The release is signed by signer, whose public half goes into
    // hooks.update_key.
    site->Publish("", "1.0.16", Release(), signer);
    dir.Write("site", site->Base() + "\n");
    cfg.data_root = dir / "data";
    cfg.site_file = dir / "site";
    hooks.version = "1.0.15";
    hooks.update_key = signer.Public();
    auto client = std::make_shared<UpdateClient>();
    client->ca_file = site->CA();
    hooks.update_client = client;
    // The installer's start: noted, then held until the daemon stops, as
    // an install that restarts it is.
    hooks.update_run = [this](const base::Context& ctx, const std::string&, const std::string&, const std::string&) {
      // Runs on a task's thread while the test's thread reads the count, hence the atomic.
      installs++;
      ctx.Wait();
      return base::Ok();
    };
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : log.Messages()) std::cerr << l << "\n";
    Stop();
  }

  // Stops the runs of the self-update, as a daemon's stop would, so that
  // cfg and hooks may change.
  void Stop() {
    // tasks is null when SetUp skipped, since TearDown runs even then, and also on the first Make.
    // Closing comes first because running tasks still use self; fleet goes before self because it
    // holds a reference to it.
    if (tasks) tasks->Close();
    fleet.reset();
    self.reset();
  }
  // A new self-update and fleet on cfg and hooks.
  void Make() {
    Stop();
    // A new group each time, as Stop has closed the old one. It has to exist before self can hand
    // it a task.
    tasks = std::make_unique<base::TaskGroup>(base::Context::Background());
    self = std::make_unique<SelfUpdate>(SelfUpdate::Uses{
        log_, [] { return std::chrono::system_clock::now(); }, cfg, hooks,
        [this](std::function<void(const base::Context&)> task) { tasks->Go(std::move(task)); }, [] { return false; },
        [] { return std::vector<std::string>{}; }});
    fleet = std::make_unique<FleetUpdates>(FleetUpdates::Uses{
        .log = log_,
        .cfg = cfg,
        .hooks = hooks,
        .self = *self,
        .paired = [this] { return peers; },
        .call = [this](const base::Context& ctx, const pairing::Machine& m, const std::string& method,
                       const std::string& target, const std::string& body) -> base::Result<std::pair<int, std::string>> {
          // UpdateAll makes these calls from several threads at once, so the record is written
          // under mu. The lock is held through the canned answer too: answers run one at a time,
          // and an answer that locked mu itself would deadlock.
          std::lock_guard lk(mu);
          Asked& a = asked[m.name];
          a.method_target = method + " " + target;
          a.body = body;
          a.ctx_done = ctx.Done();
          // Taken at the moment of the ask, this shows whether the local update had already begun.
          a.own_state = self->Status().state;
          // The time left, not the full limit, so it reads slightly under what AskUpdate set.
          if (auto by = ctx.Deadline()) a.limit = *by - std::chrono::steady_clock::now();
          return answers.at(m.name)(ctx);
        },
        .sent = [this](const pairing::Machine& m, int status) {
          std::lock_guard lk(mu);
          sent[m.name] = status;
        }});
  }
  // The name must be unique within a test: answers, asked and sent are keyed by it, so a second
  // machine of the same name would replace the first one's answer.
  void Peer(const std::string& name, Answer a) {
    pairing::Machine m;
    m.name = name;
    m.host_id = std::string(64, 'a');
    m.address = "https://" + name + ".example";
    peers.push_back(m);
    answers[name] = std::move(a);
  }
  static Answer Says(int status, std::string body) {
    return [status, body](const base::Context&) -> base::Result<std::pair<int, std::string>> {
      return std::pair{status, body};
    };
  }
  // This computer's own update, once its run has started the installer or
  // ended.
  daemon::UpdateState Settled() {
    // Waits at most about 20 seconds, 400 rounds of 50 ms. "installing" counts as settled because
    // update_run holds the run there until Stop.
    for (int i = 0; i < 400; ++i) {
      daemon::UpdateState s = self->Status();
      if (s.Finished() || s.state == "installing") return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the update didn't settle";
    return self->Status();
  }
  // The pointer leads into f, so f must outlive it; null means that no line has that name.
  static const MachineUpdate* Line(const FleetUpdate& f, const std::string& name) {
    for (const auto& l : f.machines)
      if (l.name == name) return &l;
    return nullptr;
  }

  fixture::LogLines log;
  base::Logger log_;
  ::qv::testing::TempDir dir{"qv-fleet"};
  Signer signer;
  std::unique_ptr<release_site::LoopbackSite> site;
  Config cfg;
  Hooks hooks;
  std::atomic<int> installs{0};
  std::vector<pairing::Machine> peers;
  std::map<std::string, Answer> answers;
  struct Asked {
    std::string method_target, body, own_state;
    // Starts as true so that a machine that was never asked fails the test: asked[name] then makes
    // a fresh record, and its ctx_done trips the EXPECT_FALSE.
    bool ctx_done = true;
    std::chrono::steady_clock::duration limit{};
  };
  std::mutex mu;  // guards asked and sent
  std::map<std::string, Asked> asked;
  std::map<std::string, int> sent;
  // These three come after everything they refer to, so they would be destroyed before it, and
  // fleet before the self it points at.
  std::unique_ptr<base::TaskGroup> tasks;
  std::unique_ptr<SelfUpdate> self;
  std::unique_ptr<FleetUpdates> fleet;
};

// Eight machines are asked in one run, one for each kind of answer: accepted, failed on its own
// side, unreadable, without a state, refused by status, refused with a catalogued error,
// unreachable, and overlong.
TEST_F(FleetTest, EveryMachineIsAskedBeforeThisOneStartsAndEachAnswerBecomesItsLine) {
  const std::string busy = R"({"id":"QV-UPDATE-006","sentence":"busy\nupdating","category":"UPDATE"})";
  // A line break in the version, as JSON carries it.
  const std::string long_version = "1.0\\n" + std::string(100, '7');
  // audited is the status the sent hook should be given, which is 0 when no answer came; error is
  // the expected catalogue id, empty for a line without one.
  struct Case {
    std::string name;
    Answer answer;
    int audited;
    std::string state, version, error;
  } cases[] = {
      {"box", Says(202, StateJSON("checking", "1.0.15")), 202, "checking", "1.0.15", ""},
      {"attic", Says(202, StateJSON("failed", "1.0.14", R"(,"error":{"id":"QV-UPDATE-001","sentence":"no site"})")),
       202, "failed", "1.0.14", "QV-UPDATE-001"},
      {"odd", Says(202, "<html>"), 202, "failed", "", "QV-PAIR-004"},
      {"blank", Says(202, R"({"state":""})"), 202, "failed", "", "QV-PAIR-004"},
      {"gone", Says(401, ""), 401, "failed", "", "QV-PAIR-005"},
      {"busy", Says(422, busy), 422, "failed", "", "QV-UPDATE-006"},
      {"off",
       [](const base::Context&) -> base::Result<std::pair<int, std::string>> {
         // A failure with no status at all, so it takes the PeerError path and not the one for
         // answers.
         return pairing::MakeUnreachable(base::New("connection refused"));
       },
       0, "failed", "", "QV-PAIR-004"},
      {"long", Says(202, StateJSON("downloading", long_version)), 202, "downloading",
       "1.0" + std::string(37, '7') + "\xE2\x80\xA6", ""},
  };
  for (auto& c : cases) Peer(c.name, c.answer);
  Make();
  // The owner's request is gone before anything is asked: nothing stops.
  auto [gone, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const FleetUpdate f = fleet->UpdateAll(gone);

  EXPECT_EQ(f.newest, "1.0.16");
  ASSERT_EQ(f.machines.size(), std::size(cases) + 1);
  EXPECT_EQ(f.machines[0].name, "This computer");
  EXPECT_EQ(f.machines[0].state, "checking");
  EXPECT_EQ(f.machines[0].version, "1.0.15");
  EXPECT_FALSE(f.machines[0].error);
  // The cases line up with machines one place further on, since this computer's line is first.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const MachineUpdate& l = f.machines[i + 1];
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.state, c.state) << c.name;
    // In the long case Printable drops the line break, which leaves 103 bytes, and cuts at 40:
    // "1.0" and 37 sevens, followed by the three-byte ellipsis.
    EXPECT_EQ(l.version, c.version) << c.name;
    EXPECT_EQ(l.error ? l.error->id : "", c.error) << c.name;
    const Asked& a = asked[c.name];
    EXPECT_EQ(a.method_target, "POST /v1/machine/update") << c.name;
    EXPECT_EQ(a.body, R"({"version":"1.0.16"})") << c.name;
    EXPECT_FALSE(a.ctx_done) << c.name;
    // An empty state means that no update had been started here when the ask went out, which
    // proves the order UpdateAll promises.
    EXPECT_EQ(a.own_state, "") << c.name << ": this computer's update began before the ask";
    // The ask's limit is 10 seconds and the clock runs on before the call reads it, so the value
    // sits a little below; the second of slack is for a slow test machine.
    EXPECT_GT(a.limit, 9s) << c.name;
    EXPECT_LE(a.limit, 10s) << c.name;
    EXPECT_EQ(sent[c.name], c.audited) << c.name;
  }
  const MachineUpdate* b = Line(f, "busy");
  ASSERT_TRUE(b && b->error);
  // The peer's JSON has a line break between the two words; Clean removes it without putting a
  // space in its place.
  EXPECT_EQ(b->error->sentence, "busyupdating");
  const MachineUpdate* gone_line = Line(f, "gone");
  ASSERT_TRUE(gone_line && gone_line->error);
  EXPECT_THAT(gone_line->error->sentence, HasSubstr("gone doesn't accept this machine any more"));
  const MachineUpdate* off = Line(f, "off");
  ASSERT_TRUE(off && off->error);
  // The cause in brackets is the text given to MakeUnreachable, passed on by PeerError as the
  // reason.
  EXPECT_THAT(off->error->sentence, HasSubstr("Can't reach the machine off (connection refused)"));

  const Json j = ToJSON(f);
  EXPECT_EQ(j["newest"], "1.0.16");
  EXPECT_FALSE(j["machines"][1].contains("error")) << j.dump();
  // Index 2 is attic: this computer is 0 and box is 1.
  EXPECT_EQ(j["machines"][2]["error"]["id"], "QV-UPDATE-001") << j.dump();
  EXPECT_TRUE(log.Has("qvd: update: asked 8 paired machine(s) to update; this machine's site has \"1.0.16\""));
  // And this computer's own update does go on, to the install.
  EXPECT_EQ(Settled().state, "installing");
  // "installing" is recorded just before the installer's start.
  for (int i = 0; i < 200 && installs.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  // The loop above allows about 4 seconds, 200 rounds of 20 ms. One start is expected, however
  // many machines were asked.
  EXPECT_EQ(installs.load(), 1);
}

// A local failure to learn the newest release must stay in the local line: the peer is still
// asked, only without a version, and its answer is reported as usual.
TEST_F(FleetTest, WithoutTheSitesNewestThisLineFailsAndThePeersAreStillAskedForNothingInParticular) {
  struct Case {
    std::string what, site, id, evidence;
  } cases[] = {
      {"no site file", "", "QV-UPDATE-001", "site file " + (dir / "nowhere")},
      {"a site without a release", "/empty", "QV-UPDATE-004", ""},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the first case's record can't satisfy the second one's checks
    // and the answer has exactly two lines.
    asked.clear();
    peers.clear();
    Peer("box", Says(202, StateJSON("checking", "1.0.15")));
    if (c.site.empty()) {
      cfg.site_file = dir / "nowhere";
    } else {
      cfg.site_file = dir / "site";
      dir.Write("site", site->Base() + c.site + "\n");
    }
    // Builds everything anew after the site file changed, so neither case sees the other's update
    // state.
    Make();
    const FleetUpdate f = fleet->UpdateAll(base::Context::Background());
    EXPECT_EQ(f.newest, "") << c.what;
    EXPECT_FALSE(ToJSON(f).contains("newest")) << c.what;
    ASSERT_EQ(f.machines.size(), 2u) << c.what;
    EXPECT_EQ(f.machines[0].state, "failed") << c.what;
    ASSERT_TRUE(f.machines[0].error) << c.what;
    EXPECT_EQ(f.machines[0].error->id, c.id) << c.what;
    if (!c.evidence.empty()) {
      // UpdateAll passes this text to CatalogErr, which keeps it as a log line of the error's
      // evidence.
      EXPECT_EQ(f.machines[0].error->evidence.log_lines, std::vector<std::string>{c.evidence}) << c.what;
    }
    EXPECT_EQ(asked["box"].body, "{}") << c.what;
    EXPECT_EQ(f.machines[1].state, "checking") << c.what;
    // Nothing was started here.
    EXPECT_EQ(self->Status().state, "") << c.what;
  }
  EXPECT_TRUE(log.Has("qvd: update: asked 1 paired machine(s) to update; this machine's site has \"\""));
  // The site's path never shows.
  for (const auto& l : log.Messages()) EXPECT_EQ(l.find("/empty"), std::string::npos) << l;
}

// With no peers the answer holds one line, so these cases show what Start alone contributes: a
// state when it agrees, a catalogued refusal as it stands, and an uncatalogued failure after
// AsCatalog.
TEST_F(FleetTest, ThisComputersOwnRefusalIsItsLine) {
  struct Case {
    std::string what, version;
    std::function<void()> before;
    std::string state, id;
  } cases[] = {
      {"already on the newest", "1.0.16", nullptr, "current", ""},
      {"already updating", "1.0.15", [this] { ASSERT_TRUE(IsOk(self->Start(""))); }, "failed", "QV-UPDATE-006"},
      // The state file can't be written: a failure that isn't catalogued.
      {"no state file", "1.0.15", [this] { dir.Write("data-2/update", "in the way"); }, "failed", "QV-MACHINE-004"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // cfg and hooks are about to change, and a run left over from the previous case would still be
    // using them.
    Stop();
    // The case's position names its data root: 0 gives data-0, and the third case gets data-2, the
    // very path its before step writes into. Reordering the cases would break that one. A fresh
    // root also keeps an earlier case's state file out of the way.
    cfg.data_root = dir / ("data-" + std::to_string(n++));
    hooks.version = c.version;
    Make();
    // Has to follow Make, because the second case starts an update on the new self.
    if (c.before) c.before();
    const FleetUpdate f = fleet->UpdateAll(base::Context::Background());
    ASSERT_EQ(f.machines.size(), 1u) << c.what;
    EXPECT_EQ(f.machines[0].state, c.state) << c.what;
    EXPECT_EQ(f.machines[0].error ? f.machines[0].error->id : "", c.id) << c.what;
    EXPECT_EQ(f.machines[0].version, c.version) << c.what;
  }
  EXPECT_TRUE(log.Has("qvd: update: asked 0 paired machine(s) to update; this machine's site has \"1.0.16\""));
}

TEST_F(FleetTest, AnAskingMachineGetsThisSitesNewestWhateverItNamed) {
  Make();
  // The \x07 escape ends at the dash, which is no hex digit, so the version holds a bell
  // character. Printable drops it, and the log shows 9.9.9-beta.
  auto got = fleet->MachineUpdateFrom(base::Context::Background(), "box", "9.9.9\x07-beta");
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->state, "checking");
  // Start returns before the site has been read, so the target is still unknown; the run fills it
  // in, as the check on s.to shows.
  EXPECT_EQ(got->to, "");
  EXPECT_EQ(got->version, "1.0.15");
  EXPECT_TRUE(log.Has("qvd: update: machine box asked for \"9.9.9-beta\"; this machine installs its own site's "
                      "newest release when it is newer"));
  const daemon::UpdateState s = Settled();
  EXPECT_EQ(s.state, "installing");
  EXPECT_EQ(s.to, "1.0.16");
  // A second ask meanwhile gets this computer's own refusal, unchanged.
  auto again = fleet->MachineUpdateFrom(base::Context::Background(), "box", "1.0.16");
  // The first run is still held in update_run, so this computer counts as updating and Start
  // refuses.
  ASSERT_FALSE(IsOk(again));
  const auto* e = base::As<errors::Error>(again.error());
  ASSERT_NE(e, nullptr) << again.error().Message();
  EXPECT_EQ(e->id, "QV-UPDATE-006");
}

// ---- two paired daemons on one release site ------------------------------------

class FleetDaemons : public paired::PairedDaemons {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    site = std::make_unique<release_site::LoopbackSite>(site_dir);
    ASSERT_NE(site->Port(), 0) << "the release site didn't start";
    site->Publish("", "1.0.16", Release(), signer);
    // Comes last because Configure reads the site's address and the signer's key, which must be
    // ready by then.
    PairedDaemons::SetUp();
  }
  void Configure(paired::Machine& m, Hooks& h) override {
    m.dir.Write("site", site->Base() + "\n");
    m.cfg.site_file = m.dir / "site";
    // A machine that versions doesn't name runs 1.0.15. Filling the map before Restart is how the
    // test makes a daemon come back as the new version.
    h.version = versions.count(m.name) ? versions[m.name] : "1.0.15";
    h.update_key = signer.Public();
    auto client = std::make_shared<UpdateClient>();
    client->ca_file = site->CA();
    h.update_client = client;
    // No systemd here: each daemon runs the installer as its child,
    // through the seam the unit's start goes through.
    h.update_run = [this, name = m.name](const base::Context& ctx, const std::string& unit, const std::string& s,
                                         const std::string& installer) {
      {
        // The lock covers just the insert. The installer sleeps for up to 120 seconds, and holding
        // mu across it would block the other daemon's run and Ran().
        std::lock_guard lk(mu);
        ran.insert(name);
      }
      return InstallerAsChild(ctx, unit, s, installer);
    };
  }
  // Looks for the marker that the script from Release leaves in this machine's data root, so it
  // proves the installer ran and not merely that it was asked for.
  bool Installed(paired::Machine& m) { return ::access((m.cfg.data_root + "/installer-ran").c_str(), F_OK) == 0; }
  // Waits about a minute at most, 600 rounds of 100 ms, until one pass finds the marker on all the
  // given machines.
  bool WaitInstalled(std::initializer_list<paired::Machine*> ms) {
    for (int i = 0; i < 600; ++i) {
      bool all = true;
      for (auto* m : ms) all = all && Installed(*m);
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::set<std::string> Ran() {
    std::lock_guard lk(mu);
    return ran;
  }

  ::qv::testing::TempDir site_dir{"qv-fleet-site"};
  Signer signer;
  std::unique_ptr<release_site::LoopbackSite> site;
  std::map<std::string, std::string> versions;
  std::mutex mu;  // guards ran
  std::set<std::string> ran;
};

TEST_F(FleetDaemons, OneRequestUpdatesBothMachinesAndTheClientFollowsThemToTheEnd) {
  ASSERT_EQ(Pair().status, 200);
  base::RunResult followed;
  // The client stays until the updates end, and they end only with the restarts this thread does
  // further down, so it needs a thread of its own.
  std::thread client([&] { followed = Client(b, {"update", "--all"}); });
  const bool both = WaitInstalled({&a, &b});
  if (!both) {
    // FAIL returns from the test, and destroying a thread that is still joinable would end the
    // whole process. The join also makes followed complete before it is printed.
    client.join();
    FAIL() << "the installers didn't run on both: " << followed.out << followed.err;
  }
  // From here to the join only EXPECT checks are used: an ASSERT would return early with client
  // still joinable.
  EXPECT_EQ(Ran(), (std::set<std::string>{"alpha", "beta"}));
  for (paired::Machine* m : {&a, &b}) {
    auto st = Call(*m, "GET", "/v1/update");
    // The state holds still for this check because the installer sleeps after writing its marker.
    EXPECT_EQ(st.body.value("state", ""), "installing") << m->name << st.body.dump();
    EXPECT_EQ(st.body.value("to", ""), "1.0.16") << m->name;
  }
  EXPECT_TRUE(log.Contains("qvd: update: machine beta asked for \"1.0.16\"; this machine installs its own site's "
                           "newest release when it is newer"));
  EXPECT_TRUE(log.Contains("qvd: update: asked 1 paired machine(s) to update; this machine's site has \"1.0.16\""));
  // The last matching audit line decides, should there be more than one.
  bool audited = false;
  for (const Json& l : AuditOf(b, "machine_sent"))
    if (l.value("route", "") == "/v1/machine/update") audited = l.value("status", 0) == 202;
  EXPECT_TRUE(audited);

  // The installs restart both daemons, which now run the new version.
  versions = {{"alpha", "1.0.16"}, {"beta", "1.0.16"}};
  // Both restarts come before the join, since the client is waiting for each machine to report the
  // new version.
  Restart(a);
  Restart(b);
  client.join();
  EXPECT_EQ(followed.exit.code, 0) << followed.out << followed.err;
  // The client was run on beta, so beta is "This computer" and comes first, ahead of the peer it
  // asked.
  EXPECT_TRUE(followed.out.starts_with("This computer: updating (checking)...\nalpha: updating (checking)...\n"))
      << followed.out;
  EXPECT_THAT(followed.out, HasSubstr("\nResult:\n  This computer: updated to 1.0.16.\n  alpha: updated to 1.0.16.\n"));
}

// Covers the unreachable peer with real daemons: the request itself still succeeds, the failure
// shows in alpha's line only, and beta goes on to install.
TEST_F(FleetDaemons, AMachineThatIsOffIsReportedAndDoesNotHoldThisOneBack) {
  ASSERT_EQ(Pair().status, 200);
  // Done after pairing, so beta still lists alpha and tries to ask it, but nothing answers there.
  a.door.reset();
  auto got = Call(b, "POST", "/v1/machines/update");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body.value("newest", ""), "1.0.16");
  const Json lines = got.body.value("machines", Json::array());
  ASSERT_EQ(lines.size(), 2u) << got.body.dump();
  EXPECT_EQ(lines[0].value("name", ""), "This computer");
  EXPECT_EQ(lines[0].value("state", ""), "checking");
  EXPECT_EQ(lines[0].value("version", ""), "1.0.15");
  EXPECT_FALSE(lines[0].contains("error"));
  EXPECT_EQ(lines[1].value("name", ""), "alpha");
  EXPECT_EQ(lines[1].value("state", ""), "failed");
  EXPECT_EQ(lines[1].value("error", Json::object()).value("id", ""), "QV-PAIR-004") << lines[1].dump();
  EXPECT_TRUE(WaitInstalled({&b}));
  // The ask never arrived, so alpha has nothing to act on.
  EXPECT_FALSE(Installed(a));
  // Sent, with no answer: the audit line carries no status.
  std::vector<Json> asks;
  for (const Json& l : AuditOf(b, "machine_sent"))
    if (l.value("route", "") == "/v1/machine/update") asks.push_back(l);
  // Exactly one entry: an ask that fails isn't sent again.
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].value("status", 0), 0) << asks[0].dump();
  EXPECT_EQ(asks[0].value("machine", ""), "alpha");
  // The card shows the update under way.
  auto card = Call(b, "GET", "/v1/machine");
  // WaitInstalled has already seen beta's marker and the installer is asleep, so the card can't
  // have moved past this state yet.
  EXPECT_EQ(card.body.value("update", ""), "installing") << card.body.dump();
  EXPECT_FALSE(card.body.contains("update_error"));
}

}  // namespace
}  // namespace qv::daemon
