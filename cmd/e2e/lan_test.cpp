// The LAN door with the real programs: the daemon runs inside a network
// namespace whose only network is a veth pair with a private address
// and the default route, a local user turns the door on and publishes, and
// a visitor inside the namespace reaches the site over HTTPS, trusting
// nothing but the computer's own authority.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/random.h"
#include "cmd/e2e/daemon_run_test.h"
#include "core/api/records.h"
#include "testing/local_user.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Ran;
using e2e::LocalAddress;

constexpr const char* kLAN = "192.168.77.5";

e2e::Ran RunIt(std::vector<std::string> argv) {
  base::Command c;
  c.argv = std::move(argv);
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return e2e::RunCaptured(std::move(c));
}

// A network namespace with a veth pair, one end carrying the LAN address and
// the default route, and ufw's settings file saying it is on.
class HomeNetwork {
 public:
  HomeNetwork() : name_("qvlan" + base::RandomHex(4)), etc_("/etc/netns/" + name_) {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "-n", name_, "link", "set", "lo", "up"},
        {"ip", "-n", name_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
        {"ip", "-n", name_, "addr", "add", std::string(kLAN) + "/24", "dev", "lan0"},
        {"ip", "-n", name_, "link", "set", "lan0", "up"},
        {"ip", "-n", name_, "link", "set", "lan1", "up"},
        {"ip", "-n", name_, "route", "add", "default", "dev", "lan0"},
    };
    for (const auto& s : steps) {
      Ran r = RunIt(s);
      if (r.status != 0) {
        why_ = r.All();
        return;
      }
    }
    fs::create_directories(etc_ / "ufw");
    std::ofstream(etc_ / "ufw/ufw.conf") << "# the test's\n  ENABLED=yes  \n";
    ok_ = true;
  }
  ~HomeNetwork() {
    (void)RunIt({"ip", "netns", "del", name_});
    std::error_code ec;
    fs::remove_all(etc_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::vector<std::string> Wrap() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  fs::path etc_;
  bool ok_ = false;
  std::string why_;
};

class LANRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    net_ = std::make_unique<HomeNetwork>();
    ASSERT_TRUE(net_->ok()) << "can't make the network namespace: " << net_->why();
    ::chmod(dir_.path().c_str(), 0755);
    sock_ = dir_ / "run/daemon.sock";
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    nlohmann::json cfg = {{"data_root", dir_ / "data"},       {"run_dir", dir_ / "run"},
                          {"group_gid", user_.gid()},         {"keep_awake", false},
                          // The user is the recorded owner, as an install records the one
                          // who ran it: machine-wide steps (the risk notice, the LAN door) are theirs.
                          {"api_user_uid", user_.uid()},
                          {"site_file", dir_ / "site-state"}, {"sandbox", {{"disabled", true}}}};
    if (front_user_) {
      ASSERT_TRUE(front_user_->Valid());
      fs::create_directories(dir_ / "front-state");
      ::chmod((dir_ / "front-state").c_str(), 0700);
      ASSERT_EQ(::chown((dir_ / "front-state").c_str(), front_user_->uid(), front_user_->gid()), 0);
      // The front runs in a group of its own, as installed: the static-site
      // socket is in that group.
      cfg["front"] = "socket";
      cfg["front_uid"] = front_user_->uid();
      cfg["front_gid"] = front_user_->gid();
      cfg["front_state"] = dir_ / "front-state";
    }
    dir_.Write("config.json", cfg.dump());
    nlohmann::json host = {
        {"risk_notice", {{"version", api::kNoticeVersion}, {"accepted_at", "2026-01-01T00:00:00Z"}, {"via", "test"}}}};
    dir_.Write("data/host.json", host.dump());
    StartDaemon();
  }
  void StartDaemon() {
    e2e::StartDaemonOn(dir_.path(), sock_, daemon_, net_->Wrap());
    if (front_user_ && !front_) StartFront();
  }
  // The separate front, as its own user, dials the daemon's front socket
  // and serves the listeners the daemon passes it: it needs no way into
  // the home network of its own.
  void StartFront() {
    base::Command c;
    c.argv = {QV_FRONT_BIN, "-socket", dir_ / "run/front/front.sock", "-state", dir_ / "front-state"};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.uid = front_user_->uid();
    c.gid = front_user_->gid();
    auto p = c.Start(base::Context::Background());
    ASSERT_TRUE(IsOk(p));
    front_ = std::move(*p);
  }
  void StopFront(int sig = SIGTERM) {
    if (!front_) return;
    (void)front_->Signal(sig);
    auto r = front_->Wait();
    if (r) said_ += "front: " + r->err;
    front_.reset();
  }
  void StopDaemonAlone() {
    if (!daemon_) return;
    (void)daemon_->Signal(SIGTERM);
    auto r = daemon_->Wait();
    if (r) said_ += r->out + r->err;
    daemon_.reset();
  }
  void StopDaemon() {
    StopFront();
    StopDaemonAlone();
  }
  void TearDown() override {
    StopDaemon();
    if (HasFailure()) std::cerr << "daemon said:\n" << said_;
    net_.reset();
  }

  std::string Site(const std::string& rel, const std::string& page) {
    dir_.Write(rel + "/index.html", page);
    ::chown((dir_ / rel).c_str(), user_.uid(), user_.gid());
    ::chown((dir_ / (rel + "/index.html")).c_str(), user_.uid(), user_.gid());
    return dir_ / rel;
  }
  Ran Client(std::vector<std::string> args, const std::string& cwd = "/") {
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    c.dir = cwd;
    c.uid = user_.uid();
    c.gid = user_.gid();
    c.timeout = 180s;  // a bound for a hung client
    return e2e::RunCaptured(std::move(c));
  }
  // A visitor on the home network, trusting only ca.pem.
  Ran Visit(const std::string& url, const std::string& max_time = "30") {
    std::vector<std::string> argv = net_->Wrap();
    argv.insert(argv.end(), {"curl", "-sS", "--max-time", max_time, "--cacert", dir_ / "ca.pem", url});
    return RunIt(argv);
  }

  // The LAN certificate authority, for the visitor to trust.
  void TrustTheAuthority() {
    Ran ca = Client({"lan", "ca"});
    const size_t end = ca.out.find("-----END CERTIFICATE-----\n");
    ASSERT_NE(end, std::string::npos) << ca.All();
    dir_.Write("ca.pem", ca.out.substr(0, end + 26));
  }
  // The page at url within the time given, tried again and again.
  bool Serves(const std::string& url, const std::string& page, std::chrono::seconds within = 15s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (Visit(url, "3").out == page) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // pid is a live process, not one that has ended and waits to be reaped.
  static bool Running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Whether pid catches SIGPIPE, as every program of the tree does from
  // its start.
  static bool CatchesSigpipe(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return false;
  }
  // A site with a page and a file large enough that its sending is still
  // going when a visitor resets. Visitors inside the home network reset
  // their connections in the middle of that file, 64 at once, with and
  // without Connection: close, 400 for each address and round, at the
  // preview and at the LAN door (served by whichever front there is). Each
  // address must have begun answering some of them; every program goes on
  // and both addresses serve afterwards.
  void VisitorsResetMidDownload(const std::string& page) {
    ASSERT_EQ(Client({"lan", "on"}).status, 0);
    const std::string site = Site("home", page);
    dir_.Write("home/large.bin", std::string(size_t(8) << 20, 'l'));
    ::chown((dir_ / "home/large.bin").c_str(), user_.uid(), user_.gid());
    Ran pub = Client({"publish", site}, dir_ / "home");
    ASSERT_EQ(pub.status, 0) << pub.All();
    const std::string preview = LocalAddress(pub.out), home = std::string("https://") + kLAN + "/";
    ASSERT_FALSE(preview.empty()) << pub.All();
    TrustTheAuthority();
    ASSERT_TRUE(Serves(home, page));
    std::vector<pid_t> programs = {daemon_->Pid()};
    if (front_) programs.push_back(front_->Pid());
    for (pid_t p : programs) EXPECT_TRUE(CatchesSigpipe(p)) << p;

    std::vector<std::string> argv = net_->Wrap();
    argv.insert(argv.end(), {"python3", std::string(QV_E2E_TESTDATA) + "/reset_load.py", "400", "64"});
    for (const auto& u : {preview, home}) argv.push_back(u + "large.bin");
    for (int round = 0; round < 2; round++) {
      Ran load = RunIt(argv);
      ASSERT_EQ(load.status, 0) << load.All();
      for (const auto& u : {preview, home}) {
        const size_t at = load.out.find(u + "large.bin ");
        ASSERT_NE(at, std::string::npos) << load.All();
        EXPECT_GT(std::stoi(load.out.substr(at + u.size() + 10)), 0) << "no visitor was answered at " << u;
      }
    }
    for (pid_t p : programs) ASSERT_TRUE(Running(p)) << p << " ended";
    EXPECT_EQ(Visit(preview).out, page);
    EXPECT_TRUE(Serves(home, page));
    EXPECT_EQ(Client({"status"}).status, 0);
  }

  testing::TempDir dir_{"qv-e2e-lan"};
  testing::LocalUser user_;
  std::unique_ptr<HomeNetwork> net_;
  std::string sock_;
  std::unique_ptr<base::Process> daemon_;
  std::string said_;
  std::unique_ptr<testing::LocalUser> front_user_;  // set: the front runs as its own process
  std::unique_ptr<base::Process> front_;
};

class LANRoadSeparateFront : public LANRoad {
 protected:
  LANRoadSeparateFront() { front_user_ = std::make_unique<testing::LocalUser>(); }
  static bool Within(std::chrono::milliseconds d, const std::function<bool()>& f) {
    for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
  static std::string FdList(pid_t pid) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
    return out;
  }
  static size_t OpenFds(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      n++;
    return n;
  }
};

TEST_F(LANRoad, TheDoorServesPublishedSitesOverHTTPSWithTheComputersOwnAuthority) {
  Ran on = Client({"lan", "on"});
  ASSERT_EQ(on.status, 0) << on.All();
  EXPECT_NE(on.out.find(std::string("LAN addresses are on at ") + kLAN +
                        ", with a certificate from this computer's own certificate authority (valid until "),
            std::string::npos)
      << on.out;
  EXPECT_NE(on.out.find("Other computers trust these addresses once they install the certificate `quorvane lan ca` "
                        "prints.\n"),
            std::string::npos)
      << on.out;
  EXPECT_NE(on.out.find("ufw is on on this computer: it may block these ports ("), std::string::npos) << on.out;

  // A new app's publish ends with its LAN address: the first is the main
  // app on 443, the next gets 8443.
  const std::string first = "<h1>home page</h1>\n", second = "<h1>second</h1>\n";
  Ran pub = Client({"publish", Site("home", first)}, dir_ / "home");
  ASSERT_EQ(pub.status, 0) << pub.All();
  EXPECT_NE(pub.out.find(std::string("Live at https://") + kLAN + ". Anyone with the link can open it"),
            std::string::npos)
      << pub.All();
  Ran pub2 = Client({"publish", Site("second", second)}, dir_ / "second");
  ASSERT_EQ(pub2.status, 0) << pub2.All();
  EXPECT_NE(pub2.out.find(std::string("Live at https://") + kLAN + ":8443."), std::string::npos) << pub2.All();

  Ran ca = Client({"lan", "ca"});
  ASSERT_EQ(ca.status, 0) << ca.All();
  const size_t end = ca.out.find("-----END CERTIFICATE-----\n");
  ASSERT_NE(end, std::string::npos) << ca.out;
  dir_.Write("ca.pem", ca.out.substr(0, end + 26));
  EXPECT_TRUE(std::regex_search(ca.out, std::regex("SHA-256 fingerprint: ([0-9A-F]{2}:){31}[0-9A-F]{2}\n")))
      << ca.out;

  Ran visit = Visit(std::string("https://") + kLAN + "/");
  EXPECT_EQ(visit.status, 0) << visit.All();
  EXPECT_EQ(visit.out, first);
  visit = Visit(std::string("https://") + kLAN + ":8443/");
  EXPECT_EQ(visit.out, second) << visit.All();

  Ran status = Client({"lan", "status"});
  EXPECT_NE(status.out.find(std::string("  home  https://") + kLAN + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(std::string("  second  https://") + kLAN + ":8443\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("it may block these ports (443, 8443)."), std::string::npos) << status.out;

  // Off, the door refuses visitors; on again with no settings, and after
  // a restart, it is the same door under the same authority.
  ASSERT_EQ(Client({"lan", "off"}).status, 0);
  EXPECT_NE(Visit(std::string("https://") + kLAN + "/").status, 0);
  ASSERT_EQ(Client({"lan", "on"}).status, 0);
  EXPECT_EQ(Visit(std::string("https://") + kLAN + ":8443/").out, second);
  StopDaemon();
  StartDaemon();
  for (int i = 0; i < 20 && Visit(std::string("https://") + kLAN + "/", "3").out != first; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Visit(std::string("https://") + kLAN + "/").out, first);
}

// Through a real door the proxy's bot shield meets visitors: one who looks
// for hidden files is blocked, listed, and let back in by the owner.
TEST_F(LANRoad, TheShieldBlocksAScannerAtTheDoorAndTheOwnerLetsItBackIn) {
  ASSERT_EQ(Client({"lan", "on"}).status, 0);
  const std::string page = "<h1>shielded</h1>\n";
  ASSERT_EQ(Client({"publish", Site("home", page)}, dir_ / "home").status, 0);
  Ran ca = Client({"lan", "ca"});
  const size_t end = ca.out.find("-----END CERTIFICATE-----\n");
  ASSERT_NE(end, std::string::npos) << ca.All();
  dir_.Write("ca.pem", ca.out.substr(0, end + 26));
  const std::string home = std::string("https://") + kLAN;
  ASSERT_EQ(Visit(home + "/").out, page);
  for (int i = 0; i < 3; i++) Visit(home + "/.env");
  Ran blocked_visit;
  for (int i = 0; i < 50; i++) {
    blocked_visit = Visit(home + "/");
    if (blocked_visit.out != page) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(blocked_visit.out, page) << "the scanner still reaches the site";

  Ran listed;
  for (int i = 0; i < 50; i++) {
    listed = Client({"blocked", "home"});
    if (listed.out.find(kLAN) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(listed.out.find("Blocked visitors of home:\n"), std::string::npos) << listed.All();
  EXPECT_NE(listed.out.find(std::string("  ") + kLAN + "  Looked for hidden files, as bots do  until "),
            std::string::npos)
      << listed.All();

  Ran lifted = Client({"unblock", "home", kLAN});
  EXPECT_EQ(lifted.status, 0) << lifted.All();
  EXPECT_EQ(lifted.out, std::string(kLAN) + " can visit home again.\n");
  EXPECT_EQ(Visit(home + "/").out, page);
  EXPECT_EQ(Client({"blocked", "home"}).out, "No blocked visitors.\n");
}

// Visitors who reset their connections while a large file is on its way,
// many at once, at the daemon's preview (the file goes by sendfile) and at
// the LAN door of the front inside the daemon: the daemon goes on and both
// serve afterwards.
TEST_F(LANRoad, VisitorsWhoResetMidDownloadEndNeitherTheDaemonNorItsFront) {
  VisitorsResetMidDownload("<h1>large</h1>\n");
}

// The same door served by the separate front process: the daemon binds the
// listeners and passes them over the front socket.
TEST_F(LANRoadSeparateFront, TheSeparateFrontServesTheListenersTheDaemonBinds) {
  ASSERT_EQ(Client({"lan", "on"}).status, 0);
  const std::string page = "<h1>through the front</h1>\n";
  Ran pub = Client({"publish", Site("home", page)}, dir_ / "home");
  ASSERT_EQ(pub.status, 0) << pub.All();
  EXPECT_NE(pub.out.find(std::string("Live at https://") + kLAN + "."), std::string::npos) << pub.All();
  Ran ca = Client({"lan", "ca"});
  const size_t end = ca.out.find("-----END CERTIFICATE-----\n");
  ASSERT_NE(end, std::string::npos) << ca.All();
  dir_.Write("ca.pem", ca.out.substr(0, end + 26));
  Ran visit;
  for (int i = 0; i < 20; i++) {
    visit = Visit(std::string("https://") + kLAN + "/", "3");
    if (visit.out == page) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(visit.out, page) << visit.All();
  // The daemon marks a connected front at its next look, every 200 ms: the
  // front may serve before that.
  EXPECT_TRUE(Within(10s, [&] { return fs::exists(dir_ / "run/front.up"); }));
}

// Either side restarts alone. The front killed and started again while the
// daemon runs on, and the daemon stopped and started while the front runs
// on: each time the site serves through the front again with nothing
// published again. The app's preview is the daemon's own and serves
// whether a front is there or not.
TEST_F(LANRoadSeparateFront, EitherSideRestartsAloneAndTheSiteServesAgain) {
  ASSERT_EQ(Client({"lan", "on"}).status, 0);
  const std::string page = "<h1>through the front, again</h1>\n";
  Ran pub = Client({"publish", Site("home", page)}, dir_ / "home");
  ASSERT_EQ(pub.status, 0) << pub.All();
  const std::string preview = LocalAddress(pub.out);
  ASSERT_FALSE(preview.empty()) << pub.All();
  TrustTheAuthority();
  const std::string home = std::string("https://") + kLAN + "/";
  const fs::path up = dir_ / "run/front.up";
  ASSERT_TRUE(Serves(home, page));
  EXPECT_EQ(Visit(preview).out, page);
  ASSERT_TRUE(Within(10s, [&] { return fs::exists(up); }));

  // The front alone: while it is gone the door serves nothing (the daemon
  // holds the listener but serves no visitor itself), the daemon answers
  // and the preview serves; the next front is set up and serves.
  StopFront(SIGKILL);
  EXPECT_TRUE(Within(2s, [&] { return !fs::exists(up); })) << "the marker outlived the front";
  EXPECT_NE(Visit(home, "2").out, page) << "served with no front";
  EXPECT_EQ(Client({"status"}).status, 0) << "the daemon went with its front";
  EXPECT_EQ(Visit(preview).out, page);
  // What the daemon holds with no front, to hold no more once the next
  // front has come and gone: the link's socket and the front's static-site
  // connections (each with the file it served) all close with it.
  const size_t daemon_fds = OpenFds(daemon_->Pid());
  ASSERT_GT(daemon_fds, 0u);
  StartFront();
  EXPECT_TRUE(Within(5s, [&] { return fs::exists(up); })) << "the new front was not set up";
  EXPECT_TRUE(Serves(home, page)) << "the new front doesn't serve what was published";
  StopFront(SIGKILL);
  EXPECT_TRUE(Within(10s, [&] { return OpenFds(daemon_->Pid()) <= daemon_fds; }))
      << OpenFds(daemon_->Pid()) << " open in the daemon, " << daemon_fds << " with no front before\n"
      << FdList(daemon_->Pid());
  StartFront();
  EXPECT_TRUE(Within(5s, [&] { return fs::exists(up); }));
  EXPECT_TRUE(Serves(home, page));

  // The daemon alone: the front stays up, dials again within its ladder
  // and serves once the new daemon has set it up.
  const pid_t front = front_->Pid();
  StopDaemonAlone();
  EXPECT_FALSE(fs::exists(up)) << "the marker outlived the daemon";
  EXPECT_TRUE(Running(front)) << "the front ended with the daemon";
  StartDaemon();
  EXPECT_TRUE(Within(15s, [&] { return fs::exists(up); })) << "the front didn't dial the new daemon";
  EXPECT_TRUE(Serves(home, page)) << "the front doesn't serve after the daemon's restart";
  EXPECT_EQ(Visit(preview).out, page);
  EXPECT_TRUE(Running(front));
  EXPECT_EQ(dir_.Read("run/front.up"), "uid " + std::to_string(front_user_->uid()) + "\n");
}

// The same visitors at the separate front: neither it nor the daemon,
// whose static-site server it reads the file from, ends.
TEST_F(LANRoadSeparateFront, VisitorsWhoResetMidDownloadEndNeitherTheDaemonNorTheFront) {
  VisitorsResetMidDownload("<h1>large, through the front</h1>\n");
}

}  // namespace
}  // namespace qv
