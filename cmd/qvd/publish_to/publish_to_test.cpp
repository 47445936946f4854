// Publishing to this computer from another one: a real daemon with an access
// token made on its socket, its online address behind a TLS front door with
// a certificate of the test's own, and the command-line client's own
// `remote add` and `publish --to` over HTTPS. The page is then served by that
// daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/front/local.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/proxy/proxy.h"
#include "qvd/uploads/uploads.h"
#include "testing/cert.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

// A TLS front door on 127.0.0.1 that hands every connection to the proxy
// as a visit of the online address, the way the internet front doors do.
class TLSDoor {
 public:
  TLSDoor(proxy::Proxy& p, const testing::TestCert& cert) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    auto c = std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{cert.cert_pem, cert.key_pem});
    th_ = std::thread([this, &p, c] {
      for (;;) {
        int s = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0 || stop_) {
          if (s >= 0) ::close(s);
          return;
        }
        frontdoor::Conn conn;
        conn.conn = frontdoor::SocketStream(s);
        conn.project = std::string(kDashboardID);
        conn.visitor_ip = "127.0.0.1";
        conn.tls = "host";
        conn.get_certificate = [c](const frontdoor::ClientHello&)
            -> base::Result<std::shared_ptr<const frontdoor::Certificate>> { return c; };
        p.ServeFrontdoor(std::move(conn));
      }
    });
  }
  ~TLSDoor() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// The Tailscale door as it would be once it has put every app online.
struct EveryAppOnline : fixture::QuietDoors {
  DoorView AppView(std::string_view door, const Project& p) override {
    if (door != kTailscaleDoor) return QuietDoors::AppView(door, p);
    return DoorView{"online", "https://" + p.slug + ".tail.example", std::nullopt, false};
  }
};

class PublishToTest : public fixture::DaemonFixture {
 protected:
  PublishToTest() {
    parts.doors = std::make_shared<EveryAppOnline>();
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
    ::setenv("XDG_CONFIG_HOME", (dir / "client-config").c_str(), 1);
  }
  ~PublishToTest() override { ::unsetenv("XDG_CONFIG_HOME"); }

  void StartDaemon() {
    HostState h;
    h.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(h), 0600));
    Hooks hooks;
    hooks.log = base::Logger();
    hooks.self = QVD_BINARY;
    hooks.upload_run = uploads::CommandRunner(QVD_BINARY);
    auto r = Daemon::Start(cfg, std::move(hooks), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
    sock = cfg.run_dir + "/daemon.sock";
  }
  // The client, trusting the test's certificate.
  remotes::CLI::Outcome Client(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    remotes::CLI cli;
    cli.out = &out;
    cli.err = &err;
    cli.http = remotes::NewHTTPSTransport({cert.cert_pem});
    return cli.Dispatch(args);
  }

  fixture::LocalUser u;
  std::string sock;
  testing::TestCert cert = testing::MakeSelfSigned("127.0.0.1", "IP:127.0.0.1, DNS:localhost");
  std::ostringstream out, err;
};

TEST_F(PublishToTest, AFolderIsPublishedFromAnotherComputerOverHTTPS) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  StartDaemon();
  ASSERT_EQ(OnlineOf(*d)->Port(), 0) << "no token, no online address";

  // The owner makes a token on the computer itself.
  auto made = fixture::Call(sock, "POST", "/v1/tokens", R"({"name":"laptop","scope":"deploy","expires":"1d"})",
                            u.uid(), u.gid());
  ASSERT_EQ(made.status, 201) << made.body.dump();
  std::string token = made.body.value("token", "");
  ASSERT_TRUE(token.starts_with("qvt_")) << made.body.dump();
  int online = OnlineOf(*d)->Port();
  ASSERT_GT(online, 0) << "the first token opens the online address";
  auto listed = fixture::Call(sock, "GET", "/v1/tokens", "", u.uid(), u.gid());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.dump().find(token), std::string::npos) << "the token is shown only when made";

  // The internet side: a TLS door and the proxy, with the online address
  // as the dashboard's upstream.
  proxy::Config pc;
  auto px = proxy::Proxy::New(pc);
  px->SetProjects({{std::string(kDashboardID), {}}});
  px->SetDashboardUpstream(std::string(kDashboardID), "http://127.0.0.1:" + std::to_string(online));
  TLSDoor door(*px, cert);
  std::string address = "https://127.0.0.1:" + std::to_string(door.port());
  OnlineOf(*d)->SetAddress(address);

  // Another computer's client adds the server and publishes a folder to it.
  dir.Write("laptop/site/index.html", "<title>From afar</title><p>hello from the laptop</p>");
  std::string site = dir / "laptop/site";
  auto o = Client({"remote", "add", "home", address, token});
  ASSERT_EQ(o.status, 0) << err.str();
  o = Client({"publish", site, "--to", "home"});
  if (o.status != 0) {
    std::string lines;
    for (const auto& m : log.Messages()) lines += m + "\n";
    ADD_FAILURE() << "the daemon's log:\n" << lines;
  }
  ASSERT_EQ(o.status, 0) << "out: " << out.str() << "\nerr: " << err.str();
  EXPECT_NE(out.str().find("Publishing site"), std::string::npos) << out.str();
  // A deploy token asks first: its first publish of an app that was never
  // public waits for the owner's OK, which the owner gives on this computer.
  std::smatch ask;
  const std::string said = out.str();
  ASSERT_TRUE(std::regex_search(said, ask, std::regex("Waiting for your OK before site goes public.*`quorvane approve (ask_[0-9a-f]+)`")))
      << said;

  // The daemon has the app, made as the token's user, and serves the page.
  auto apps = fixture::Call(sock, "GET", "/v1/projects", "", u.uid(), u.gid());
  ASSERT_EQ(apps.status, 200);
  std::string id;
  for (const auto& p : apps.body["projects"])
    if (p.value("name", "") == "site") id = p.value("id", "");
  ASSERT_FALSE(id.empty()) << apps.body.dump();
  auto ok = fixture::Call(sock, "POST", "/v1/approvals/" + ask[1].str() + "/approve", "", u.uid(), u.gid());
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  int port = 0;
  base::Result<int> held = base::New("no front inside the daemon");
  d->serving().front.With([&](front::Front& f) {
    if (auto* local = dynamic_cast<front::Local*>(&f)) {
      held = local->CloudflaredHold(id, 0);
      if (held) local->CloudflaredServe(id, true);
    }
  });
  ASSERT_TRUE(IsOk(held));
  port = *held;
  base::Command c;
  c.argv = {"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  auto page = c.Run(base::Context::Background());
  ASSERT_TRUE(page);
  EXPECT_NE(page->out.find("hello from the laptop"), std::string::npos) << page->out << page->err;

  // The token's calls are in the audit log under its name, never its text.
  auto audit = base::ReadFile(cfg.data_root + "/audit.log", 1 << 22);
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->find(R"("action":"token_request")"), std::string::npos);
  EXPECT_NE(audit->find(R"("token_name":"laptop")"), std::string::npos);
  EXPECT_EQ(audit->find(token), std::string::npos);

  // Revoking the last token closes the online address.
  auto revoked = fixture::Call(sock, "DELETE", "/v1/tokens/laptop", "", u.uid(), u.gid());
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(OnlineOf(*d)->Port(), 0);
  o = Client({"publish", site, "--to", "home"});
  EXPECT_EQ(o.status, 1) << "a revoked token reaches nothing";
}

}  // namespace
}  // namespace qv::daemon
