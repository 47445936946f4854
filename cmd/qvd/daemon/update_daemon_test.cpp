// An update end to end: `quorvane update` against the daemon, a release
// made here on the loopback site, its installer started as the daemon's
// child, then the next daemon on the same data root, which the client
// follows to "done". A published website is asked all along.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "cmd/qvd/daemon/testing/release_site_test.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/front/local.h"
#include "testing/status.h"
#include "testing/visits.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release_site::Gzip;
using release_site::Signer;
using release_site::Tar;
using ::testing::HasSubstr;
using ::testing::Not;
using Load = ::qv::testing::Visits;

// One GET of / on 127.0.0.1:port within 2 s: whether the site's page came.
bool Served(int port, const std::string& want) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      const auto by = std::chrono::steady_clock::now() + 2s;
      char b[4096];
      while (std::chrono::steady_clock::now() < by) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.find(want) != std::string::npos;
}

class UpdateDaemon : public fixture::DaemonFixture {
 protected:
  UpdateDaemon() {
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
    cfg.site_file = dir / "site";
  }
  void StartAs(const std::string& version) {
    Hooks h;
    h.log = base::Logger();
    h.upload_statfs = [](const std::string&) -> base::Result<uploads::DiskStat> {
      return uploads::DiskStat{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    h.self = QVD_BINARY;
    h.version = version;
    auto client = std::make_shared<UpdateClient>();
    client->ca_file = site->CA();
    h.update_client = client;
    h.update_key = signer.Public();
    // No systemd here: the installer runs as the daemon's child, as the
    // unit would run it.
    h.update_run = InstallerAsChild;
    if (more_hooks) more_hooks(h);
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
    sock = cfg.run_dir + "/daemon.sock";
  }
  fixture::Answer AsUser(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body, u.uid(), u.gid());
  }
  // The in-process front's loopback port for the app: port, or any when 0.
  int Hold(const std::string& id, int port) {
    front::Local* local = nullptr;
    d->serving().front.With([&](front::Front& f) { local = dynamic_cast<front::Local*>(&f); });
    if (local == nullptr) return 0;
    auto held = local->CloudflaredHold(id, port);
    if (!held) {
      ADD_FAILURE() << held.error().Message();
      return 0;
    }
    local->CloudflaredServe(id, true);
    return *held;
  }

  // Any front's loopback port for the app, held through the Front
  // interface (a call over the link when the front runs apart).
  int HoldAny(const std::string& id, int port) {
    base::Result<int> held = base::New("no front");
    d->serving().front.With([&](front::Front& f) {
      held = f.CloudflaredHold(id, port);
      if (held) f.CloudflaredServe(id, true);
    });
    if (!held) ADD_FAILURE() << held.error().Message();
    return held ? *held : 0;
  }
  // The release 1.0.16 on the loopback site, its installer noting that it
  // ran and then waiting to be stopped with the daemon; host.json with the
  // notice accepted.
  void Release(const std::string& mark) {
    site = std::make_unique<release_site::LoopbackSite>(dir);
    ASSERT_NE(site->Port(), 0);
    const std::string installer =
        "#!/bin/sh\n: > '" + mark + ".tmp'\nmv '" + mark + ".tmp' '" + mark + "'\nexec sleep 120\n";
    site->Publish("", "1.0.16", Gzip(Tar({{"quorvane/install.sh", '0', installer, 0755}})), signer);
    dir.Write("site", site->Base() + "\n");
    HostState host;
    host.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(host), 0600));
  }
  std::string UpdateStateNow() { return fixture::Call(sock, "GET", "/v1/update").body.value("state", ""); }

  fixture::LocalUser u;
  std::string sock;
  Signer signer;
  std::unique_ptr<release_site::LoopbackSite> site;
};

TEST_F(UpdateDaemon, TheClientFollowsAnUpdateAcrossTheRestartAndTheNextDaemonReportsIt) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  site = std::make_unique<release_site::LoopbackSite>(dir);
  ASSERT_NE(site->Port(), 0);
  // The release: an installer that notes what it was started with, then
  // waits to be stopped with the daemon, as one that restarts it would.
  const std::string mark = dir / "installer-ran";
  const std::string installer =
      "#!/bin/sh\nprintf '%s\\n' \"site=${QUORVANE_SITE:-}\" \"args=$#\" > '" + mark + ".tmp'\nmv '" + mark +
      ".tmp' '" + mark + "'\nexec sleep 120\n";
  site->Publish("", "1.0.16",
                Gzip(Tar({{"quorvane/install.sh", '0', installer, 0755}, {"quorvane/bin/quorvane", '0', "new", 0755}})),
                signer);
  dir.Write("site", site->Base() + "\n");
  HostState host;
  host.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
  ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(host), 0600));
  StartAs("1.0.15");
  ASSERT_TRUE(d);

  // A website, published and asked without a pause from here on.
  dir.Write("shop/index.html", "<title>Shop</title>");
  for (const char* p : {"shop", "shop/index.html"}) ASSERT_EQ(::lchown((dir / p).c_str(), u.uid(), u.gid()), 0);
  auto added = AsUser("POST", "/v1/projects", nlohmann::json{{"path", dir / "shop"}}.dump());
  const std::string id = added.body.value("id", "");
  ASSERT_FALSE(id.empty()) << added.body.dump();
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  const int port = Hold(id, 0);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Served(port, "<title>Shop</title>"));
  Load load([port] { return Served(port, "<title>Shop</title>"); });

  auto before = fixture::Call(sock, "GET", "/v1/update");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body["from"], "1.0.15");
  EXPECT_EQ(before.body["state"], "");

  // The client starts the update and follows it; what it prints is read
  // as it comes.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::Result<base::RunResult> followed = base::New("not run");
  std::thread client([&] {
    base::Command c;
    c.argv = {QV_CLIENT_BIN, "update"};
    c.inherit_env = true;
    c.env = {"QV_SOCKET=" + sock};
    c.out = base::Output::ToFd(out[1]);
    c.err = base::Output::ToFd(out[1]);
    c.timeout = 150s;
    followed = c.Run(base::Context::Background());
    ::close(out[1]);
  });
  std::string printed;
  auto read_until = [&](const std::string& text, std::chrono::seconds within) {
    const auto by = std::chrono::steady_clock::now() + within;
    char b[4096];
    while (printed.find(text) == std::string::npos && std::chrono::steady_clock::now() < by) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      printed.append(b, static_cast<size_t>(n));
    }
    return printed.find(text) != std::string::npos;
  };
  // The client has seen the install begin: from here on it waits out the
  // daemon's absence.
  const bool saw_install = read_until("Installing 1.0.16.", 60s);
  ASSERT_TRUE(saw_install) << printed;
  ASSERT_EQ(::access(mark.c_str(), F_OK), 0) << "the installer didn't run: " << ::testing::PrintToString(log.Messages());
  // A site without a path is the installer's to know.
  EXPECT_EQ(dir.Read("installer-ran"), "site=" + site->Base() + "\nargs=0\n");
  auto installing = fixture::Call(sock, "GET", "/v1/update");
  EXPECT_EQ(installing.body["state"], "installing") << installing.body.dump();
  EXPECT_EQ(installing.body["to"], "1.0.16");
  auto second = fixture::Call(sock, "POST", "/v1/update", "{}");
  EXPECT_EQ(second.status, 422);
  EXPECT_EQ(second.body["id"], "QV-UPDATE-006");

  // The install "restarts" the daemon: this one stops, the next one runs
  // the new version on the same data root and port.
  load.Phase(1);
  ASSERT_TRUE(IsOk(d->Close()));
  d.reset();
  const std::string stored = dir.Read("data/update/state.json");
  EXPECT_THAT(stored, HasSubstr("\"state\": \"installing\""));
  StartAs("1.0.16");
  ASSERT_TRUE(d);
  ASSERT_EQ(Hold(id, port), port);
  load.Phase(2);
  EXPECT_TRUE(read_until("Updated to 1.0.16.", 60s)) << printed;
  client.join();
  read_until("\n\n", 1s);  // the rest, up to the pipe's end
  ::close(out[0]);
  ASSERT_TRUE(IsOk(followed));
  EXPECT_EQ(followed->exit.code, 0) << printed;
  EXPECT_THAT(printed, HasSubstr("Looking for a newer version of Quorvane..."));

  auto after = fixture::Call(sock, "GET", "/v1/update");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body["state"], "done") << after.body.dump();
  EXPECT_EQ(after.body["from"], "1.0.15");
  EXPECT_EQ(after.body["to"], "1.0.16");
  EXPECT_EQ(after.body["version"], "1.0.16");
  EXPECT_FALSE(after.body.contains("error"));
  const std::string settled = dir.Read("data/update/state.json");
  EXPECT_THAT(settled, HasSubstr("\"state\": \"done\""));
  EXPECT_THAT(settled, Not(HasSubstr("\"version\"")));
  // Asking again for the version now running starts nothing.
  auto same = fixture::Call(sock, "POST", "/v1/update", R"({"version": "1.0.16"})");
  EXPECT_EQ(same.status, 202);
  EXPECT_EQ(same.body["state"], "current");

  // A later release signed by someone else: the client says why and
  // fails, and the daemon stays as it was.
  Signer stranger;
  site->Publish("", "1.0.17", Gzip(Tar({{"quorvane/install.sh", '0', installer, 0755}})), stranger);
  ::unlink(mark.c_str());
  base::Command refused;
  refused.argv = {QV_CLIENT_BIN, "update"};
  refused.inherit_env = true;
  refused.env = {"QV_SOCKET=" + sock};
  refused.out = base::Output::Capture(1 << 16);
  refused.err = base::Output::Capture(1 << 16);
  refused.timeout = 60s;
  auto no = refused.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(no));
  EXPECT_EQ(no->exit.code, 1) << no->out << no->err;
  EXPECT_THAT(no->out + no->err, HasSubstr("The download for 1.0.17 isn't a genuine Quorvane release"));
  EXPECT_THAT(no->out + no->err, HasSubstr("(QV-UPDATE-002)"));
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the installer ran";
  auto failed = fixture::Call(sock, "GET", "/v1/update");
  EXPECT_EQ(failed.body["state"], "failed");
  EXPECT_EQ(failed.body["from"], "1.0.16");
  EXPECT_EQ(failed.body["version"], "1.0.16");

  for (int i = 0; i < 100 && load.At(2).ok < 10; ++i) std::this_thread::sleep_for(50ms);
  load.Stop();
  const Load::Count during = load.At(0), gap = load.At(1), next = load.At(2);
  // While the old daemon ran the update, through the install, every visit
  // was served; the new daemon serves again as soon as its front holds the
  // port. The front inside the daemon stops with it, so visits between the
  // two are refused: said here, not hidden.
  EXPECT_GT(during.ok, 0);
  EXPECT_EQ(during.failed, 0);
  EXPECT_GT(next.ok, 0);
  EXPECT_EQ(next.failed_after_ok, 0);
  std::cout << "visits while updating: " << during.ok << " served, " << during.failed << " failed; "
            << "between the two daemons: " << gap.ok << " served, " << gap.failed << " failed within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gap.last_failed - gap.first_failed).count()
            << " ms; "
            << "after the restart: " << next.ok << " served, " << next.failed << " failed\n";
}


// An installed computer with the front apart: the real front program runs as
// a user of its own and redials the daemon's front socket. The next daemon
// keeps the update "installing" until that front is back, then "done"; the
// site is served through the front before the update and again after it.
TEST_F(UpdateDaemon, WithTheFrontApartTheNextDaemonWaitsForItAndTheSiteComesBack) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  fixture::LocalUser fu;
  if (!u.Valid() || !fu.Valid()) GTEST_SKIP() << "needs root and useradd to make local users";
  cfg.group_gid = u.gid();
  cfg.front = "socket";
  cfg.front_uid = fu.uid();
  cfg.front_gid = fu.gid();
  ASSERT_EQ(::mkdir(cfg.front_state.c_str(), 0700), 0);
  ASSERT_EQ(::chown(cfg.front_state.c_str(), fu.uid(), fu.gid()), 0);
  // The front's firewall is the machine's; this test never touches it.
  more_hooks = [](Hooks& h) { h.front_net = [](const base::Context&, const net::FrontAccess&) { return base::Ok(); }; };
  const std::string mark = dir / "installer-ran";
  Release(mark);
  StartAs("1.0.15");
  ASSERT_TRUE(d);

  base::Command fc;
  fc.argv = {(fs::path(QVD_BINARY).parent_path() / "quorvane-front").string(), "-socket", cfg.run_dir + "/front/front.sock", "-state", cfg.front_state};
  fc.uid = fu.uid();
  fc.gid = fu.gid();
  fc.err = base::Output::Capture(1 << 16);
  auto front = fc.Start(base::Context::Background());
  ASSERT_TRUE(front.has_value());
  auto within = [](std::chrono::milliseconds limit, auto&& f) {
    for (auto by = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < by;
         std::this_thread::sleep_for(20ms))
      if (f()) return true;
    return bool(f());
  };
  struct StopFront {
    base::Process* p;
    ~StopFront() {
      (void)p->Signal(SIGCONT);
      (void)p->Signal(SIGTERM);
      (void)p->Wait();
    }
  } stop_front{front->get()};
  ASSERT_TRUE(within(10s, [&] { return d->serving().front.Connected(); })) << "the front never connected";

  // The front reaches the gateway over the socket made for it: its user
  // gets an answer there, anyone else's connection is closed unread.
  auto gateway_answer = [&](std::optional<uid_t> uid, std::optional<gid_t> gid) {
    base::Command c;
    c.argv = {"/usr/bin/python3", "-c",
              "import socket,sys\n"
              "s=socket.socket(socket.AF_UNIX)\n"
              "s.settimeout(5)\n"
              "s.connect(sys.argv[1])\n"
              "s.sendall(b'GET /rest/v1/x HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
              "print(s.recv(12).decode())\n",
              cfg.run_dir + "/front/gw.sock"};
    c.uid = uid;
    c.gid = gid;
    c.out = base::Output::Capture(1 << 12);
    c.err = base::Output::Capture(1 << 12);
    auto r = c.Run(base::Context::Background());
    return r ? r->out + r->err : r.error().Message();
  };
  EXPECT_THAT(gateway_answer(fu.uid(), fu.gid()), ::testing::StartsWith("HTTP/1.1 "));
  EXPECT_THAT(gateway_answer(std::nullopt, std::nullopt), ::testing::Not(::testing::StartsWith("HTTP/1.1 ")));

  dir.Write("shop/index.html", "<title>Shop</title>");
  for (const char* p : {"shop", "shop/index.html"}) ASSERT_EQ(::lchown((dir / p).c_str(), u.uid(), u.gid()), 0);
  auto added = AsUser("POST", "/v1/projects", nlohmann::json{{"path", dir / "shop"}}.dump());
  const std::string id = added.body.value("id", "");
  ASSERT_FALSE(id.empty()) << added.body.dump();
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  // The front serves the site from the daemon's static-site socket.
  const int port = HoldAny(id, 0);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(within(5s, [&] { return Served(port, "<title>Shop</title>"); }));
  Load load([port] { return Served(port, "<title>Shop</title>"); });

  ASSERT_EQ(fixture::Call(sock, "POST", "/v1/update", "{}").status, 202);
  ASSERT_TRUE(within(60s, [&] { return UpdateStateNow() == "installing"; })) << UpdateStateNow();
  ASSERT_TRUE(within(5s, [&] { return ::access(mark.c_str(), F_OK) == 0; })) << "the installer didn't run";

  // The front is held still across the restart, so the next daemon starts
  // without it, as it would when the front is slow to come back.
  // A visit of the gap has ended first, so none of before it is in flight.
  load.Phase(1);
  ASSERT_TRUE(within(5s, [&] { return load.At(1).ok > 0; }));
  ASSERT_TRUE((*front)->Signal(SIGSTOP).has_value());
  ASSERT_TRUE(IsOk(d->Close()));
  d.reset();
  StartAs("1.0.16");
  ASSERT_TRUE(d);
  std::this_thread::sleep_for(500ms);  // more than two rounds of the front-up loop
  EXPECT_FALSE(d->serving().front.Connected());
  EXPECT_EQ(UpdateStateNow(), "installing") << "settled without its front";
  EXPECT_EQ(fixture::Call(sock, "POST", "/v1/update", "{}").body.value("id", ""), "QV-UPDATE-006");

  ASSERT_TRUE((*front)->Signal(SIGCONT).has_value());
  ASSERT_TRUE(within(15s, [&] { return UpdateStateNow() == "done"; })) << UpdateStateNow();
  EXPECT_TRUE(d->serving().front.Connected());
  auto after = fixture::Call(sock, "GET", "/v1/update");
  EXPECT_EQ(after.body["from"], "1.0.15");
  EXPECT_EQ(after.body["to"], "1.0.16");
  EXPECT_FALSE(after.body.contains("error")) << after.body.dump();
  EXPECT_THAT(dir.Read("data/update/state.json"), HasSubstr("\"state\": \"done\""));

  // The new front session holds the same port and serves the site again.
  ASSERT_EQ(HoldAny(id, port), port);
  load.Phase(2);
  for (int i = 0; i < 100 && load.At(2).ok < 10; ++i) std::this_thread::sleep_for(50ms);
  load.Stop();
  const Load::Count during = load.At(0), gap = load.At(1), next = load.At(2);
  EXPECT_GT(during.ok, 0);
  EXPECT_EQ(during.failed, 0);
  EXPECT_GE(next.ok, 10);
  // Once served again it stays served. The first visit after the hold may
  // still meet the end of the gap (one did, once, on a loaded machine).
  EXPECT_EQ(next.failed_after_ok, 0);
  EXPECT_LE(next.failed, 1);
  // Everything public goes down with the daemon's link and comes back with
  // the next setup, so visits between the two are lost: said, not hidden.
  std::cout << "front apart: visits while updating: " << during.ok << " served; between the two daemons: " << gap.ok
            << " served, " << gap.failed << " failed; after: " << next.ok << " served, " << next.failed
            << " failed\n";
}

}  // namespace
}  // namespace qv::daemon
