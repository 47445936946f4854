// A whole update round with real releases: scripts/release makes two
// releases of this build under two versions of the test's own, signed by a
// throw-away key; the first is installed by its own install.sh into a root
// of the test's own, its programs started as the installer says; a site is
// published; then `quorvane update` takes the installed computer to the
// second release from a release site on loopback, while the site is asked
// for its page all along. Two later releases are refused, one with a
// signature by another key and one whose release.json names another
// checksum, and neither changes anything.
//
// Everything runs in a network namespace of the test's own with only its
// loopback. systemd does not run these machines: the daemon finds a
// stand-in of systemd-run and systemctl first on its PATH, which starts the
// installer as a unit of its own would, detached from the daemon.
#include <sched.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cmd/e2e/by_hand_test.h"
#include "cmd/e2e/daemon_run_test.h"
#include "testing/https_peer.h"
#include "testing/local_user.h"
#include "testing/release_kit.h"
#include "testing/temp_dir.h"
#include "testing/visits.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFirst = "7.1.0";
constexpr const char* kSecond = "7.1.1";
constexpr const char* kThird = "7.1.2";

std::string Read(const std::string& path) { return base::ReadFile(path, 64 << 20).value_or(""); }

using e2e::Words;
using Kit = testing::ReleaseKit;
// One short program run: its output and how it ended.
Kit::Ran Sh(std::vector<std::string> argv) { return Kit::Run(std::move(argv), {}, 60s); }

// One GET through curl: the status, 0 when nothing answered.
int Status(const std::string& url, std::string* body = nullptr) {
  base::Command c;
  c.argv = {"curl", "-sS", "--max-time", "5", "-o", "-", "-w", "\n%{http_code}", url};
  c.env = {"PATH=/usr/bin:/bin"};
  e2e::Ran r = e2e::RunCaptured(c);
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return 0;
  if (body) *body = r.out.substr(0, nl);
  return std::atoi(r.out.c_str() + nl + 1);
}

class ReleaseWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!owner_.Valid()) GTEST_SKIP() << "needs root and useradd to make the owner";
    if (std::string m = Kit::Missing(); !m.empty()) GTEST_SKIP() << m;
    // A network of the walk's own: the daemon, its front, the release site
    // and every visit meet on this loopback and nowhere else.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(Sh({"ip", "link", "set", "lo", "up"}).status, 0);

    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_ / "root";
    Kit::MakeRoot(root_, owner_.name(), owner_.uid(), owner_.gid());

    // The stand-in of systemd's transient units, first on the daemon's PATH.
    fs::create_directories(dir_ / "systemd");
    for (const char* name : {"systemd-run", "systemctl"})
      fs::create_symlink(QV_SOURCE_DIR "/testing/systemd_standin.py", dir_ / ("systemd/" + std::string(name)));

    // The release site, and the key the releases are signed with.
    fs::create_directories(dir_ / "site/download");
    site_ = std::make_unique<testing::HTTPSPeer>(QV_RELEASE_SITE_SCRIPT, dir_.path(), "release-site",
                                                 std::vector<std::string>{dir_ / "site"});
    ASSERT_NE(site_->Port(), 0) << "the release site didn't start";
    kit_ = std::make_unique<Kit>(dir_.path(), fs::path(QV_DAEMON_BIN).parent_path());
    ASSERT_FALSE(kit_->PublicKey().empty()) << "no release key could be made";
  }

  void TearDown() override {
    for (const char* prog : {"quorvane-front", "quorvane-daemon"})
      for (pid_t pid : Running(prog)) ::kill(pid, SIGTERM);
    for (auto* p : {&front_, &daemon_})
      if (*p) {
        auto r = (*p)->Wait();
        if (HasFailure() && r) std::cerr << "--- " << (p == &daemon_ ? "daemon" : "front") << ":\n" << r->err;
      }
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (!Running("quorvane-daemon").empty() && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(100ms);
    if (HasFailure()) {
      std::cerr << "--- the restarted daemon:\n" << Read(root_ + "/var/log/quorvane/quorvane-daemon.log");
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_ / "systemd/units", ec))
        if (e.path().extension() == ".log") std::cerr << "--- " << e.path() << ":\n" << Read(e.path());
    }
  }

  // The processes that run the root's installed program, found by what
  // they run: the daemon a release's installer started again among them.
  std::vector<pid_t> Running(const std::string& prog) {
    std::vector<pid_t> pids;
    const std::string want = root_ + "/opt/quorvane/bin/" + prog;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
      if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
      if (!ec && exe == want) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  std::string Release(const std::string& version) {
    Kit::Ran r = kit_->Make(version, QV_DASHBOARD_BUILT);
    EXPECT_EQ(r.status, 0) << r.out;
    return kit_->Folder(version);
  }
  std::string Tarball(const std::string& version) { return kit_->Tarball(version); }
  // The site offers release.json, the tarball and its signature as given.
  void Offer(const std::string& version, const std::string& release_json, const std::string& sig) {
    for (const auto& e : fs::directory_iterator(dir_ / "site/download")) fs::remove(e.path());
    const std::string name = fs::path(Tarball(version)).filename();
    fs::copy_file(Tarball(version), dir_ / ("site/download/" + name));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / ("site/download/" + name + ".sig"), sig, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "site/download/release.json", release_json, 0644));
  }

  // The first release as a person installs it: unpacked, its install.sh
  // run with the installer's arguments. The lines it prints to start the
  // programs by hand are the ones this walk starts them with.
  void InstallFirst() {
    Kit::Ran r = kit_->Install(kFirst, root_, owner_.name(), site_->Base());
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream out(r.out);
    for (std::string l; std::getline(out, l);) {
      if (l.find("/opt/quorvane/bin/quorvane-daemon --config ") != std::string::npos && !l.ends_with("&"))
        daemon_line_ = l;
      else if (l.starts_with("  setpriv ")) front_line_ = l;
    }
    ASSERT_FALSE(daemon_line_.empty() || front_line_.empty()) << "the installer didn't say how to start each:\n" << r.out;
    std::cout << "walk: " << kFirst << " installed into " << root_ << " by its own install.sh:\n" << r.out;
    // What this machine needs: no sandbox (a site is published without
    // one), and the site's certificate authority, which is the walk's own.
    const std::string config = root_ + "/etc/quorvane/config.json";
    auto cfg = nlohmann::json::parse(Read(config), nullptr, false);
    ASSERT_TRUE(cfg.is_object()) << Read(config);
    cfg["sandbox"]["disabled"] = true;
    cfg["sandbox"]["require_selftest"] = false;
    cfg["release_ca"] = site_->CA();
    std::ofstream(config) << cfg.dump(2) << "\n";
  }

  // The daemon, then its front, by the installer's lines; the daemon with
  // the stand-in of systemd first on its PATH and no system bus.
  void StartInstalled() {
    sock_ = root_ + "/run/quorvane/daemon.sock";
    e2e::StartByHand(root_, {}, daemon_line_,
                     {"PATH=" + (dir_ / "systemd") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus")},
                     front_line_, daemon_, front_);
  }

  // The installed client, as the owner in the group of the daemon's socket,
  // or as root.
  e2e::Ran Client(const std::vector<std::string>& args, const std::string& folder, bool as_owner = true) {
    base::Command c;
    c.argv = {root_ + "/usr/local/bin/quorvane"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    c.dir = folder;
    if (as_owner) {
      c.uid = owner_.uid();
      c.gid = owner_.gid();
      c.groups = std::vector<gid_t>{socket_gid_};
    }
    c.timeout = 400s;
    return e2e::RunCaptured(c);
  }
  nlohmann::json UpdateState() {
    Kit::Ran r = Sh({"curl", "-sS", "--max-time", "10", "--unix-socket", sock_, "http://daemon/v1/update"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  std::string Version(const std::string& prog) { return Kit::InstalledVersion(root_, prog); }
  // What is installed, file by file (its inode, size and time of change):
  // the programs, the configuration and the site file.
  std::map<std::string, std::string> Installed() {
    std::map<std::string, std::string> files;
    for (const std::string& f : {root_ + "/opt/quorvane/bin", root_ + "/usr/local/bin", root_ + "/etc/quorvane"})
      for (const auto& e : fs::recursive_directory_iterator(f)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        files[e.path()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      }
    return files;
  }

  testing::LocalUser owner_;
  testing::TempDir dir_{"qve2e-release"};
  std::unique_ptr<testing::HTTPSPeer> site_;
  std::unique_ptr<Kit> kit_;
  std::string root_, daemon_line_, front_line_, sock_;
  gid_t socket_gid_ = 0;
  std::unique_ptr<base::Process> daemon_, front_;
};

TEST_F(ReleaseWalk, AnInstalledComputerUpdatesToTheNextReleaseAndRefusesForgedOnes) {
  Release(kFirst);
  const std::string second = Release(kSecond);
  ASSERT_FALSE(HasFailure());
  // The tarball as the self-update takes it: one folder, its installer
  // runnable, nothing but files and folders.
  {
    Kit::Ran listed = Sh({"tar", "-tvzf", Tarball(kSecond)});
    ASSERT_EQ(listed.status, 0) << listed.out;
    std::istringstream in(listed.out);
    int entries = 0;
    bool installer = false;
    for (std::string l; std::getline(in, l); ++entries) {
      const std::vector<std::string> w = Words(l);
      ASSERT_GE(w.size(), 6u) << l;
      EXPECT_TRUE(w[0][0] == '-' || w[0][0] == 'd') << l;
      EXPECT_TRUE(w.back() == "quorvane/" || w.back().starts_with("quorvane/")) << l;
      if (w.back() == "quorvane/install.sh") installer = w[0] == "-rwxr-xr-x";
    }
    EXPECT_TRUE(installer) << listed.out;
    EXPECT_GT(entries, 5);
  }
  ASSERT_NO_FATAL_FAILURE(InstallFirst());
  socket_gid_ = gid_t(std::stoi(Words(Sh({"awk", "-F:", "$1 == \"quorvane\" { print $3 }", root_ + "/etc/group"}).out).at(0)));
  EXPECT_EQ(Version("quorvane-daemon"), kFirst);
  EXPECT_EQ(Version("quorvane"), kFirst);
  ASSERT_NO_FATAL_FAILURE(StartInstalled());
  e2e::Ran accepted = Client({"notice", "accept", "--accept-terms"}, "/", false);
  ASSERT_EQ(accepted.status, 0) << accepted.All();

  // A site, published by the owner and asked for its page from here on.
  const std::string shop = dir_ / "home/shop";
  fs::create_directories(shop);
  const std::string page = "<title>Shop</title>\n";
  std::ofstream(shop + "/index.html") << page;
  for (const std::string& p : {dir_ / "home", shop, shop + "/index.html"})
    ASSERT_EQ(::lchown(p.c_str(), owner_.uid(), owner_.gid()), 0);
  e2e::Ran published = Client({"publish", shop}, shop);
  ASSERT_EQ(published.status, 0) << published.All();
  const std::string url = e2e::LocalAddress(published.All(), "On this computer: ");
  ASSERT_FALSE(url.empty()) << published.All();
  std::string body;
  for (int i = 0; i < 100 && (Status(url, &body) != 200 || body != page); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(body, page) << published.All();
  testing::Visits visits(
      [&url, &page] {
        std::string got;
        return Status(url, &got) == 200 && got == page;
      },
      0ms);

  // The update: the client follows it across the daemon's restart.
  Offer(kSecond, Read(second + "/release.json"),
        Read(second + "/quorvane-" + std::string(kSecond) + "-linux-amd64.tar.gz.sig"));
  std::atomic<bool> watching{true};
  std::thread phases([&] {
    // The install's start, then the new daemon's first answer with the
    // new version, split the visits.
    while (watching && UpdateState().value("state", "") != "installing") std::this_thread::sleep_for(50ms);
    visits.Phase(1);
    while (watching && UpdateState().value("version", "") != kSecond) std::this_thread::sleep_for(100ms);
    visits.Phase(2);
  });
  const auto began = std::chrono::steady_clock::now();
  e2e::Ran updated = Client({"update"}, shop);
  const auto took = std::chrono::steady_clock::now() - began;
  watching = false;
  phases.join();
  EXPECT_EQ(updated.status, 0) << updated.All();
  EXPECT_NE(updated.All().find("Updated to " + std::string(kSecond) + "."), std::string::npos) << updated.All();
  const nlohmann::json after = UpdateState();
  EXPECT_EQ(after.value("state", ""), "done") << after.dump();
  EXPECT_EQ(after.value("from", ""), kFirst);
  EXPECT_EQ(after.value("to", ""), kSecond);
  EXPECT_EQ(after.value("version", ""), kSecond);
  EXPECT_FALSE(after.contains("error")) << after.dump();
  EXPECT_EQ(Version("quorvane-daemon"), kSecond);
  EXPECT_EQ(Version("quorvane"), kSecond);
  EXPECT_EQ(Running("quorvane-daemon").size(), 1u);
  // The update's work folder went with its installer.
  for (const auto& e : fs::directory_iterator(root_ + "/var/lib/quorvane/update"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << e.path();
  std::this_thread::sleep_for(2s);
  visits.Stop();
  const testing::Visits::Count during = visits.At(0), gap = visits.At(1), next = visits.At(2);
  std::cout << "walk: updated " << kFirst << " to " << kSecond << " in "
            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s; visits of the site: "
            << during.ok << " served and " << during.failed << " failed while the old daemon fetched and checked it, "
            << gap.ok << " served and " << gap.failed << " failed from the install's start to the new daemon's answer"
            << (gap.failed ? " (within " + std::to_string(gap.FailedMs()) + " ms)" : std::string())
            << ", " << next.ok << " served and " << next.failed << " failed after\n";
  // Served without a miss while the release is fetched and checked, and
  // again once the new daemon runs. Its restart takes the front's
  // listeners down until the next daemon's setup: those misses are said
  // above, not hidden.
  EXPECT_GT(during.ok, 0);
  EXPECT_EQ(during.failed, 0);
  EXPECT_GT(next.ok, 0);
  EXPECT_EQ(next.failed, 0);
  EXPECT_EQ(Status(url, &body), 200);
  EXPECT_EQ(body, page);

  // Two forged releases of a third version: each refused with the
  // catalogued error, and nothing installed or restarted.
  const std::string third = Release(kThird);
  fs::create_directories(dir_ / "stranger");
  const std::string forged = dir_ / ("stranger/" + fs::path(Tarball(kThird)).filename().string());
  fs::copy_file(Tarball(kThird), forged);
  ASSERT_EQ(Sh({"bash", QV_SOURCE_DIR "/scripts/sign-release", "new-key", dir_ / "stranger.pem"}).status, 0);
  ASSERT_EQ(Sh({"bash", QV_SOURCE_DIR "/scripts/sign-release", "sign", dir_ / "stranger.pem", forged}).status, 0);
  const std::string release_json = Read(third + "/release.json");
  const std::string sha = nlohmann::json::parse(release_json)["linux_amd64"].value("sha256", "");
  std::string other_sha = sha;
  other_sha[0] = other_sha[0] == '0' ? '1' : '0';
  std::string wrong_digest = release_json;
  wrong_digest.replace(wrong_digest.find(sha), sha.size(), other_sha);
  const std::string sig = Read(Tarball(kThird) + ".sig");
  struct Forgery {
    std::string what, release_json, sig, evidence;
  };
  const std::map<std::string, std::string> before = Installed();
  const std::vector<pid_t> daemons = Running("quorvane-daemon");
  for (const Forgery& f : std::vector<Forgery>{
           {"signed by another key", release_json, Read(forged + ".sig"), "the release signature doesn't match"},
           {"with another checksum in release.json", wrong_digest, sig,
            "sha256 " + sha + ", release.json says " + other_sha}}) {
    SCOPED_TRACE(f.what);
    ASSERT_NO_FATAL_FAILURE(Offer(kThird, f.release_json, f.sig));
    e2e::Ran refused = Client({"update"}, shop);
    EXPECT_EQ(refused.status, 1) << refused.All();
    EXPECT_NE(refused.All().find("The download for " + std::string(kThird) +
                                 " isn't a genuine Quorvane release (its signature doesn't match). Nothing was "
                                 "installed."),
              std::string::npos)
        << refused.All();
    EXPECT_NE(refused.All().find("(QV-UPDATE-002)"), std::string::npos) << refused.All();
    const nlohmann::json st = UpdateState();
    EXPECT_EQ(st.value("state", ""), "failed") << st.dump();
    EXPECT_EQ(st.value("error", nlohmann::json::object()).value("id", ""), "QV-UPDATE-002") << st.dump();
    EXPECT_NE(st.dump().find(f.evidence), std::string::npos) << st.dump();
    EXPECT_EQ(st.value("version", ""), kSecond);
    EXPECT_EQ(Version("quorvane-daemon"), kSecond);
    EXPECT_TRUE(Installed() == before) << "the installed files changed";
    EXPECT_EQ(Running("quorvane-daemon"), daemons) << "the daemon was restarted";
    for (const auto& e : fs::directory_iterator(root_ + "/var/lib/quorvane/update"))
      EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << e.path();
    EXPECT_EQ(Status(url, &body), 200);
    std::cout << "walk: the release " << f.what << " was refused: " << refused.All();
  }
}

}  // namespace
}  // namespace qv
