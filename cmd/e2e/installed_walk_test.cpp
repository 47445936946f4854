// The installed host, walked end to end with the real programs: the
// installer runs into a throw-away root whose own user database holds the
// owner, and its programs are started as it says to start them where no
// systemd runs the computer (these machines have none), in a network
// namespace of the test's own whose traffic out is masqueraded onto the
// host's. The self-test runs as the installer runs it; then the owner, with
// the installed client, publishes one app of every kind, gives the Node
// app a Postgres, backs it up and restores it, and publishes a second
// release under load and takes it back.
//
// The installed configuration is changed only where this machine needs it:
// the pin table of the stand-in images (QV_IMAGES_DIR, served on
// 127.0.0.1:5043) and the CA of the proxy this machine reaches the internet
// through; the Tailscale nodes are off, since this machine reaches no
// tailnet; and, as a test beside whatever else runs on this host, its
// containers go in a containerd namespace of the test's own, whose name also
// names their cgroups and runc's state here.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "cmd/e2e/by_hand_test.h"
#include "cmd/e2e/sandbox_road_test.h"
#include "testing/host_link.h"
#include "testing/loop_disk.h"

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR names the source tree, whose scripts/install is run"
#endif

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Slurp;
using e2e::Must;
using e2e::StartByHand;
using e2e::Words;

const char* const kEgressCA = "/usr/local/share/ca-certificates/sandboxing-egress-ca.crt";

// The id of name in a passwd or group file of the root; -1 when absent.
long long IdIn(const std::string& file, const std::string& name) {
  std::istringstream in(Slurp(file));
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(name + ":")) continue;
    std::istringstream f(l);
    std::string field;
    for (int i = 0; i < 3 && std::getline(f, field, ':'); ++i) {
    }
    return std::stoll(field);
  }
  return -1;
}

class InstalledWalk : public e2e::SandboxRoad {
 protected:
  InstalledWalk() : SandboxRoad("qve2e-installed") {}

  void SetUp() override {
    if (!user_.Valid()) GTEST_SKIP() << "needs root and useradd to make the owner";
    const char* images = std::getenv("QV_IMAGES_DIR");
    if (images == nullptr || *images == '\0') GTEST_SKIP() << "QV_IMAGES_DIR names no image cache (scripts/test sets it)";
    images_ = images;
    if (std::string m = runtime::livetest::PrivateContainerd::Missing(
            {"/usr/bin/runsc", "/usr/bin/nsenter", "/usr/bin/curl", "/usr/sbin/ip", "/usr/sbin/nft",
             "/usr/lib/cni/bridge", "/usr/bin/buildah", "/usr/bin/setpriv"});
        !m.empty())
      GTEST_SKIP() << m;
    if (std::string why = e2e::ImagesNotMade({"postgres", "python", "golang", "static"}); !why.empty())
      GTEST_SKIP() << why;
    auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
    for (const char* key : {"node:22", "postgres", "python:3.12-slim", "golang:1.25", "static"})
      if (!pins.is_object() || !pins.contains(key)) GTEST_SKIP() << images_ << "/pins.json has no " << key;
    ASSERT_TRUE(e2e::RegistryAnswers()) << "the image registry is not running on 127.0.0.1:" << e2e::RegistryPort();

    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_ / "root";
    fs::create_directories(root_ + "/etc");
    // The root's own user database, the owner's account in it as on the
    // host, where the client runs as them.
    const std::string owner = user_.name(), uid = std::to_string(user_.uid()), gid = std::to_string(user_.gid());
    std::ofstream(root_ + "/etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                         << owner << ":x:" << uid << ":" << gid << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(root_ + "/etc/group") << "root:x:0:\n" << owner << ":x:" << gid << ":\n";
    ASSERT_NO_FATAL_FAILURE(Install());

    // The owner's logins have the group of the daemon's socket, as the
    // installer put them in it.
    const long long group = IdIn(root_ + "/etc/group", "quorvane");
    ASSERT_GT(group, 0) << Slurp(root_ + "/etc/group");
    EXPECT_NE(Slurp(root_ + "/etc/group").find("quorvane:x:" + std::to_string(group) + ":" + owner + "\n"),
              std::string::npos);
    client_groups_ = {gid_t(group)};
    client_ = root_ + "/usr/local/bin/quorvane";
    sock_ = root_ + "/run/quorvane/daemon.sock";
    config_ = root_ + "/etc/quorvane/config.json";

    ASSERT_NO_FATAL_FAILURE(MakeNetwork());
    ASSERT_TRUE(relay_.Start(netns_, e2e::RegistryPort())) << relay_.error();
    const std::vector<std::string> ctd = Words(ctd_line_);
    ASSERT_GE(ctd.size(), 3u) << ctd_line_;
    ctd_.StartOn(dir_ / "containerd", ctd[2], root_ + "/run/quorvane/containerd/containerd.sock");
    ASSERT_EQ(::access(ctd_.sock.c_str(), F_OK), 0) << "containerd did not start: " << Slurp(dir_ / "containerd/containerd.log");
    ASSERT_NO_FATAL_FAILURE(ConfigureForThisMachine());
    ASSERT_NO_FATAL_FAILURE(StartInstalled());
  }

  void TearDown() override {
    StopFront();
    SandboxRoad::TearDown();
    if (outside_) {
      (void)outside_->Signal(SIGTERM);
      (void)outside_->Wait();
    }
    if (made_link_ && ::access(("/sys/class/net/" + host_end_).c_str(), F_OK) == 0)
      (void)Must({"ip", "link", "del", host_end_});
    if (made_table_) {
      base::Command c;
      c.argv = {"/usr/sbin/nft", "delete", "table", "ip", table_};
      (void)c.Run(base::Context::Background());
    }
    if (forward_was_off_) std::ofstream("/proc/sys/net/ipv4/ip_forward") << "0";
    if (holder_) {
      (void)holder_->Signal(SIGKILL);
      (void)holder_->Wait();
    }
  }

  // scripts/install into the root as its owner's: the lines it prints to
  // start the programs by hand are the ones this test starts them with.
  void Install() {
    base::Command c;
    c.argv = {"bash", QV_SOURCE_DIR "/scripts/install", "--prefix", root_, "--build",
              fs::path(QV_DAEMON_BIN).parent_path().string(), "--owner", user_.name()};
    c.inherit_env = true;
    c.env = {"SUDO_USER="};
    c.timeout = 180s;
    e2e::Ran r = e2e::RunCaptured(c);
    ASSERT_EQ(r.status, 0) << r.All();
    std::istringstream out(r.out);
    for (std::string l; std::getline(out, l);) {
      if (!l.starts_with("  ")) continue;
      if (l.starts_with("  /usr/bin/containerd --config ")) ctd_line_ = l.substr(0, l.find(" &"));
      else if (l.find("/opt/quorvane/bin/quorvane-daemon --config ") != std::string::npos) daemon_line_ = l;
      else if (l.starts_with("  setpriv ")) front_line_ = l;
      else if (l.find(" selftest --sandbox --config ") != std::string::npos) selftest_line_ = l;
    }
    ASSERT_FALSE(ctd_line_.empty() || daemon_line_.empty() || front_line_.empty() || selftest_line_.empty())
        << "the installer did not say how to start each program:\n"
        << r.out;
    std::cout << "walk: installed into " << root_ << "; the programs start as the installer says:\n" << r.out;
  }

  nlohmann::json Config() {
    auto cfg = nlohmann::json::parse(Slurp(config_), nullptr, false);
    EXPECT_TRUE(cfg.is_object()) << Slurp(config_);
    return cfg;
  }

  // The installed configuration with what this machine needs and nothing
  // else: said in the test's output.
  void ConfigureForThisMachine() {
    nlohmann::json cfg = Config();
    ASSERT_TRUE(cfg.is_object());
    EXPECT_EQ(cfg.value("api_user_uid", 0), int64_t(user_.uid())) << "the installer recorded another owner";
    auto& sb = cfg["sandbox"];
    EXPECT_EQ(sb.value("host_root", ""), root_) << "the sandbox's host paths are not the root's";
    sb["image_pins"] = images_ + "/pins.json";
    sb["image_ca"] = images_ + "/tls/ca.pem";
    if (::access(kEgressCA, R_OK) == 0) sb["egress_ca"] = kEgressCA;
    sb["containerd_namespace"] = ctd_.ns;
    // This machine reaches no tailnet nor the vendor's release site.
    cfg["frontdoor"]["tailscale"]["disabled"] = true;
    std::ofstream(config_) << cfg.dump(2) << "\n";
    std::cout << "walk: the installed configuration, with the stand-in images' pins, this machine's proxy CA, a "
                 "containerd namespace of the test's own and the Tailscale nodes off:\n"
              << cfg.dump(2) << "\n";
  }

  // A network namespace of the test's own that outlives daemon restarts,
  // joined to the host by a veth pair whose traffic the host masquerades:
  // the internet is what it is to the host. On the host's end, at an
  // address outside every private range, the package index of the test's
  // own.
  void MakeNetwork() {
    base::Command hold;
    hold.argv = {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec sleep 100000"};
    hold.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto p = hold.Start(base::Context::Background());
    ASSERT_TRUE(p) << p.error().Message();
    holder_ = std::move(*p);
    netns_ = "/proc/" + std::to_string(holder_->Pid()) + "/ns/net";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Must({"nsenter", "--net=" + netns_, "ip", "-o", "link", "show", "lo"}).find("UP") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the namespace's loopback never came up";
      std::this_thread::sleep_for(50ms);
    }
    std::string peer, net;
    testing::WithHostLink("10.198.", [&](const testing::HostLink& l) {
      host_end_ = "qvtiw" + l.tag + "h";
      peer = "qvtiw" + l.tag + "n";
      table_ = "qvtiw" + l.tag;
      net = l.net;
      outside_addr_ = l.outside;
      Must({"ip", "link", "add", host_end_, "type", "veth", "peer", "name", peer});
      made_link_ = true;
      Must({"ip", "addr", "add", net + "1/30", "dev", host_end_});
      Must({"ip", "addr", "add", outside_addr_ + "/32", "dev", host_end_});
      return !HasFailure();
    });
    ASSERT_FALSE(HasFailure());
    Must({"ip", "link", "set", host_end_, "up"});
    Must({"ip", "link", "set", peer, "netns", std::to_string(holder_->Pid())});
    Must({"nsenter", "--net=" + netns_, "ip", "addr", "add", net + "2/30", "dev", peer});
    Must({"nsenter", "--net=" + netns_, "ip", "link", "set", peer, "up"});
    Must({"nsenter", "--net=" + netns_, "ip", "route", "add", "default", "via", net + "1"});
    Must({"nsenter", "--net=" + netns_, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    ASSERT_FALSE(HasFailure());
    base::Command nft;
    nft.argv = {"/usr/sbin/nft", "-f", "-"};
    e2e::Ran made = e2e::RunCaptured(nft, "table ip " + table_ +
                                              " {\n chain post {\n  type nat hook postrouting priority srcnat; policy "
                                              "accept;\n  ip saddr " + net + "0/30 masquerade\n }\n}\n");
    ASSERT_EQ(made.status, 0) << made.All();
    made_table_ = true;
    std::string forward;
    std::ifstream("/proc/sys/net/ipv4/ip_forward") >> forward;
    if (forward == "0") {
      std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
      forward_was_off_ = true;
    }
    base::Command c;
    c.argv = {"/usr/bin/python3", "-u", QV_E2E_TESTDATA "/build-net/outside.py", outside_addr_ + ":8100"};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Pipe();
    c.err = base::Output::Inherit();
    auto o = c.Start(base::Context::Background());
    ASSERT_TRUE(o) << o.error().Message();
    outside_ = std::move(*o);
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && ::read(outside_->Stdout().Get(), &ch, 1) == 1) line += ch;
    ASSERT_EQ(line, "listening\n");
  }

  // The daemon, then the front once the daemon's socket for it is there,
  // each by the installer's line; the daemon in the test's namespace.
  void StartInstalled() {
    StartByHand(root_, {"/usr/bin/nsenter", "--net=" + netns_}, daemon_line_,
                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ / "no-bus"},
                front_line_, daemon_, front_);
  }

  void StopFront() {
    if (!front_) return;
    (void)front_->Signal(SIGTERM);
    auto r = front_->Wait();
    if (r) said_ += "front: " + r->err;
    front_.reset();
  }

  // The owner's status, as they read it.
  std::string Status() {
    base::RunResult r = Client({"status"}, dir_.path());
    return r.out + r.err;
  }

  // A copy of testdata/<name> in the owner's folder, theirs.
  std::string AppFolder(const std::string& name) {
    const std::string app = dir_ / ("home/" + name);
    fs::create_directories(dir_ / "home");
    fs::copy(std::string(QV_E2E_TESTDATA "/") + name, app, fs::copy_options::recursive);
    return app;
  }

  // Waits (bounded) until url answers 200 with a body holding want.
  std::pair<int, std::string> WaitHolding(const std::string& url, const std::string& want, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::pair<int, std::string> got;
    while (std::chrono::steady_clock::now() < until) {
      got = Get(url);
      if (got.first == 200 && got.second.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(1s);
    }
    return got;
  }

  std::string root_, config_;
  std::string ctd_line_, daemon_line_, front_line_, selftest_line_;
  std::string host_end_, table_, outside_addr_;
  bool made_link_ = false, made_table_ = false, forward_was_off_ = false;
  std::unique_ptr<base::Process> holder_, front_, outside_;
};

TEST_F(InstalledWalk, TheOwnerPublishesEveryKindOfAppBacksUpRestoresAndTakesBackARelease) {
  // The self-test, run as the installer runs it once the units are up.
  {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_};
    for (auto& w : Words(selftest_line_)) c.argv.push_back(w);
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.timeout = 900s;
    e2e::Ran st = e2e::RunCaptured(c);
    std::cout << "walk: the self-test said:\n" << st.All();
    auto res = nlohmann::json::parse(Slurp(root_ + "/var/lib/quorvane/selftest.json"), nullptr, false);
    ASSERT_TRUE(res.is_object()) << st.All();
    if (res.value("ok", false)) {
      EXPECT_EQ(st.status, 0) << st.All();
      EXPECT_NE(Status().find("Publishing is on: the sandbox check passed."), std::string::npos) << Status();
    } else {
      // On this machine's kernel the memory reserve is ignored: the check
      // fails there and nowhere else, and says why.
      auto ev = nlohmann::json::parse(Slurp(res.value("evidence", "")), nullptr, false);
      ASSERT_TRUE(ev.is_object() && ev["checks"].is_array()) << res.dump();
      // The flag is there by the status line or, where gVisor shows none
      // (Debian 12's runsc), by the sandbox's own prctl answer.
      EXPECT_TRUE(ev["in_sandbox"]["no_new_privs"] == "1" || ev["in_sandbox"]["no_new_privs_prctl"] == "1")
          << ev["in_sandbox"].dump();
      EXPECT_TRUE(std::any_of(ev["checks"].begin(), ev["checks"].end(),
                              [](const auto& c) { return c.value("name", "") == "c_no_new_privs"; }))
          << ev["checks"].dump(1);
      std::set<std::string> failed;
      std::string detail;
      for (const auto& check : ev["checks"])
        if (check.value("ok", false) != true) {
          failed.insert(check.value("name", ""));
          detail = check.value("detail", "");
        }
      ASSERT_EQ(failed, std::set<std::string>{"c_limits_enforced"}) << ev["checks"].dump(1);
      EXPECT_TRUE(detail.ends_with("this computer's cgroup v1 memory hierarchy ignores the memory reserve, so no app gets one here"))
          << detail;
      EXPECT_EQ(res.value("step", ""), "isolation");
      EXPECT_EQ(st.status, 15) << st.All();
      const std::string off = Status();
      EXPECT_NE(off.find("Publishing is off: the sandbox check found a safety problem (isolation)."), std::string::npos)
          << off;
      // Publishing waits for a passing check: that wait, and nothing
      // else, is taken off.
      nlohmann::json cfg = Config();
      cfg["sandbox"]["require_selftest"] = false;
      std::ofstream(config_) << cfg.dump(2) << "\n";
      std::cout << "walk: the self-test failed at c_limits_enforced alone (" << detail
                << "); require_selftest is turned off in " << config_ << ", and the daemon and front restarted\n";
      StopFront();
      StopDaemon();
      ASSERT_NO_FATAL_FAILURE(StartInstalled());
      const std::string on = Status();
      EXPECT_NE(on.find("Publishing is on, though the sandbox check failed at isolation (c_limits_enforced ("),
                std::string::npos)
          << on;
    }
  }

  // The risk notice accepted as the installer's --accept-terms does once
  // the daemon runs (and says to, with sudo, when it doesn't yet).
  {
    base::Command c;
    c.argv = {client_, "notice", "accept", "--accept-terms"};
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    e2e::Ran accepted = e2e::RunCaptured(c);
    ASSERT_EQ(accepted.status, 0) << accepted.All();
  }
  base::RunResult r;

  // Every app is published before any is waited for: their builds go on
  // side by side as jobs.
  const std::string site = AppFolder("npm-site");
  // The Node server's one dependency comes from npm's registry, through
  // this machine's proxy.
  const std::string node = AppFolder("db-app");
  {
    auto pkg = nlohmann::json::parse(Slurp(node + "/package.json"));
    pkg["dependencies"] = {{"is-number", "7.0.0"}};
    std::ofstream(node + "/package.json") << pkg.dump(2) << "\n";
  }
  const std::string releases = AppFolder("node-server");
  // The Python app's dependency comes from the test's own index; the app
  // imports it before it serves.
  const std::string python = AppFolder("python-app");
  std::ofstream(python + "/requirements.txt") << "--index-url http://" << outside_addr_ << ":8100/simple/\n"
                                              << "--trusted-host " << outside_addr_ << "\nqvt-greeting\n";
  {
    const std::string app = Slurp(python + "/app.py");
    std::ofstream(python + "/app.py") << "import qvt_greeting  # from the test's index\n" << app;
  }
  const std::string go = AppFolder("go-app");
  const std::string image = AppFolder("node-image");
  const std::string compose = AppFolder("compose-app");
  for (const char* f : {"server.js", "package.json"})
    fs::copy_file(std::string(QV_E2E_TESTDATA "/db-app/") + f, compose + "/web/" + f);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(dir_ / "home"));

  struct App {
    std::string folder, body;
    bool exact;
    std::string url, said;
  };
  std::vector<App> apps = {
      {site, "<h1>built in the sandbox by npm</h1><p>node v", false, "", ""},
      {node, "db app\n", true, "", ""},
      {releases, "release one\n", true, "", ""},
      {python, "hello from python\n", true, "", ""},
      {go, "hello from go\n", true, "", ""},
      {image, "hello from the image\n", true, "", ""},
      {compose, "db app\n", true, "", ""},
  };
  // A cold Go build in gVisor, beside six others, takes many minutes.
  client_timeout_ = 1800s;
  std::vector<std::thread> publishing;
  for (App& a : apps)
    publishing.emplace_back([this, &a] {
      base::RunResult p = Publish(a.folder);
      a.said = p.out + p.err;
      a.url = e2e::LocalAddress(a.said, "On this computer: ");
      if (a.url.empty()) a.url = e2e::LocalAddress(a.said, "at ");
    });
  for (auto& t : publishing) t.join();
  for (const App& a : apps) {
    ASSERT_FALSE(a.url.empty()) << a.said;
    std::cout << "walk: published " << fs::path(a.folder).filename().string() << " at " << a.url << "\n";
  }
  WaitJobsEnded(600s);
  for (const App& a : apps) {
    SCOPED_TRACE(a.folder);
    auto [status, body] = a.exact ? WaitServed(a.url, a.body, 300s) : WaitHolding(a.url, a.body, 300s);
    EXPECT_EQ(status, 200) << a.said << body;
    if (a.exact) {
      EXPECT_EQ(body, a.body) << a.said;
    } else {
      EXPECT_NE(body.find(a.body), std::string::npos) << body;
    }
  }
  ASSERT_FALSE(HasFailure());
  auto [ls, list] = Call("GET", "projects");
  const std::string node_id = AppID(list, "db-app");
  ASSERT_FALSE(node_id.empty()) << list.dump();
  // npm installed the package itself into the release.
  bool fetched = false;
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/var/lib/quorvane/projects/" + node_id))
    if (e.path().filename() == "package.json" && e.path().parent_path().filename() == "is-number" &&
        Slurp(e.path()).find("\"version\": \"7.0.0\"") != std::string::npos)
      fetched = true;
  EXPECT_TRUE(fetched) << "no node_modules/is-number 7.0.0 in the Node app's release";

  // The compose file's web service reaches the Postgres beside it.
  const std::string compose_url = apps[6].url;
  EXPECT_EQ(Get(compose_url + "pg/write?v=composed").second, "ok\n");
  EXPECT_EQ(Get(compose_url + "pg/read").second, "composed\n");

  // The apps the owner is done with go offline: on a computer whose free
  // memory others share, the room for a database depends on it.
  for (const App* done : {&apps[3], &apps[4], &apps[5], &apps[6]}) {
    const std::string name = fs::path(done->folder).filename();
    r = Client({"offline", name}, done->folder);
    EXPECT_EQ(r.exit.Status(), 0) << name << ": " << r.out << r.err;
  }

  // Postgres for the Node app; a row written through it and read back.
  const std::string node_url = apps[1].url;
  std::string said;
  ASSERT_TRUE(Until({"database", "db-app", "postgres", "on"}, node,
                    [&] { return Get(node_url + "env").second.find("postgresql://app:PASSWORD@db:5432/app") != std::string::npos; },
                    said))
      << said;
  auto wait_read = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 120 && (got = Get(node_url + "pg/read").second) != want; ++i) std::this_thread::sleep_for(1s);
    return got;
  };
  ASSERT_EQ(Get(node_url + "pg/write?v=kept").second, "ok\n");
  ASSERT_EQ(wait_read("kept\n"), "kept\n");

  // A backup to a folder on a disk of its own, a change, and a restore
  // that brings the row back as it was.
  testing::LoopDisk disk(dir_.path(), 256);
  ASSERT_FALSE(disk.Mount().empty()) << "needs loop devices";
  ASSERT_EQ(::chown(disk.Mount().c_str(), user_.uid(), user_.gid()), 0);
  const std::string place = disk.Mount() + "/quorvane";
  fs::create_directories(place);
  ASSERT_EQ(::chown(place.c_str(), user_.uid(), user_.gid()), 0);
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"places", "add", place}, {"backup", "db-app"}}) {
    r = Client(step, node);
    ASSERT_EQ(r.exit.Status(), 0) << step[0] << ": " << r.out << r.err;
  }
  ASSERT_EQ(Get(node_url + "pg/write?v=changed").second, "ok\n");
  EXPECT_EQ(wait_read("kept,changed\n"), "kept,changed\n");
  r = Client({"restore", "db-app", "--yes"}, node);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(wait_read("kept\n"), "kept\n") << r.out << r.err;

  // A second release of the Node server under a bounded load (four
  // visitors, one request each at a time): no request fails while it
  // takes over, and undo brings the first back.
  const std::string url = apps[2].url;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> visitors;
  for (int i = 0; i < 4; ++i)
    visitors.emplace_back([&] {
      while (!stop) {
        auto [st, body] = Get(url);
        if (st == 200 && (body == "release one\n" || body == "release two\n")) {
          ++answered;
        } else {
          ++failed;
          std::lock_guard l(mu);
          failures.push_back(std::to_string(st) + " " + body);
        }
      }
    });
  std::ofstream(releases + "/release.txt") << "two\n";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(releases));
  r = Publish(releases);
  said = r.out + r.err;
  auto [st2, body2] = WaitServed(url, "release two\n", 600s);
  WaitJobsEnded(600s);
  std::this_thread::sleep_for(5s);
  stop = true;
  for (auto& t : visitors) t.join();
  EXPECT_EQ(st2, 200) << said << body2;
  EXPECT_EQ(body2, "release two\n") << said;
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0) << ::testing::PrintToString(failures);
  std::cout << "walk: " << answered.load() << " requests answered and " << failed.load()
            << " failed while the second release took over\n";
  r = Client({"undo"}, releases);
  said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 0) << said;
  EXPECT_NE(r.out.find("Dropped requests during the switch: 0"), std::string::npos) << said;
  EXPECT_EQ(Get(url), std::make_pair(200, std::string("release one\n"))) << said;
}

}  // namespace
}  // namespace qv
