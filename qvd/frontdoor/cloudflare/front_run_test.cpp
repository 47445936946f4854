// The provider driving a real in-process front: the connector part runs the
// test's own connector program with the tunnel's token, and a visitor's
// request sent to the port the tunnel's ingress names (as the connector
// would) reaches the app through the proxy.
#include "qvd/frontdoor/cloudflare/front_run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "qvd/frontdoor/cloudflare/peer_fixture.h"
#include "qvd/front/cloudflare_connector.h"
#include "qvd/front/listener.h"
#include "qvd/front/local.h"

namespace qv::cloudflare {
namespace {

using namespace std::chrono_literals;

// An app on loopback that answers every request with its name and path.
class App {
 public:
  App() {
    auto l = front::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    l_ = *l;
    th_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::string req;
        char b[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c->Get(), b, sizeof b);
          if (n <= 0) break;
          req.append(b, size_t(n));
        }
        std::string path = req.substr(req.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        const std::string body = "shop app " + path;
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c->Get(), out.data(), out.size());
      }
    });
  }
  ~App() {
    l_->Close();
    th_.join();
  }
  std::string URL() const { return "http://" + l_->Addr(); }

 private:
  std::shared_ptr<front::Listener> l_;
  std::thread th_;
};

std::string Get(int port, const std::string& host) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "refused";
  }
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /cart HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string out;
  char b[4096];
  for (ssize_t n; (n = ::read(s, b, sizeof b)) > 0;) out.append(b, size_t(n));
  ::close(s);
  return out;
}

constexpr const char* kConnector = R"(#!/bin/sh
/bin/cat /proc/$$/environ > "$HOME/env"
exec /bin/sleep 1000
)";

using FrontRunTest = PeerTest;

TEST_F(FrontRunTest, AVisitorThroughTheHeldPortReachesTheApp) {
  Seed({{"zones", Json::array({{{"id", "z1"}, {"name", "shop.test"}, {"status", "active"},
                                {"account", {{"id", "acc1"}}}}})}});
  dir.Write("bin/cloudflared-2026.11.2", kConnector, 0700);
  App app;
  front::LocalConfig lc;
  lc.runner = std::make_shared<front::ExecRunner>(dir / "bin/cloudflared-2026.11.2", nullptr);
  std::shared_ptr<front::Front> f = front::Local::New(std::move(lc));
  f->SetProjects({{"shop", proxy::Route{}}});
  f->SetUpstreams("shop", {app.URL()});

  Config c;
  c.dir = dir / "cf";
  c.client = client;
  c.run = std::make_shared<FrontRun>([f] { return f; });
  c.host_id = "0a1b2c3d4e5f";
  c.probe = [](const base::Context&, const std::string&) { return base::Ok(); };
  auto p = Provider::New(c);
  ASSERT_TRUE(p) << p.error().Message();
  auto started = (*p)->Start(ctx);
  ASSERT_TRUE(started) << started.error().Message();

  // The connector runs with the tunnel's own token, and with nothing else
  // of this process's environment.
  const std::string secret = State()["tunnels"][0]["secret"];
  std::string env;
  for (int i = 0; i < 200 && env.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    std::ifstream in(dir / "bin/env");
    std::stringstream ss;
    ss << in.rdbuf();
    env = ss.str();
  }
  EXPECT_EQ(env, "TUNNEL_TOKEN=tunnel-token-" + secret + std::string(1, '\0') + "HOME=" + (dir / "bin") +
                     std::string(1, '\0'));

  auto addr = (*p)->Expose(ctx, "shop", {"shop.test"});
  ASSERT_TRUE(addr) << addr.error().Message();
  const std::string tunnel = State()["tunnels"][0]["id"];
  Json ingress = State()["configs"][tunnel]["ingress"];
  ASSERT_EQ(ingress.size(), 2u);
  const std::string service = ingress[0]["service"];
  const int port = std::stoi(service.substr(service.rfind(':') + 1));
  EXPECT_NE(Get(port, "shop.test").find("shop app /cart"), std::string::npos);

  // Taken off the tunnel, the port is given up once the push without it
  // passed.
  ASSERT_TRUE((*p)->Unexpose(ctx, "shop"));
  EXPECT_EQ(Get(port, "shop.test"), "refused");
  ASSERT_TRUE((*p)->Close());
  EXPECT_TRUE(f->Close());
}

// With no front connected (the separate front stopped) every call that
// needs the connector says so by its own id, rather than as a refusal of
// the owner's Cloudflare access, and the rest do nothing.
TEST(FrontRunAlone, WithoutAFrontEachCallSaysTheFrontIsNotConnected) {
  FrontRun run([] { return std::shared_ptr<front::Front>(); });
  const base::Context ctx = base::Context::Background();
  const base::Status prepared = run.Prepare(ctx), started = run.Start(ctx, "tunnel-token");
  const base::Result<int> held = run.Hold("shop", 8080);
  ASSERT_FALSE(prepared);
  ASSERT_FALSE(started);
  ASSERT_FALSE(held);
  for (const base::Err& err : {prepared.error(), started.error(), held.error()}) {
    const auto* e = base::As<errors::Error>(err);
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->id, "QV-FRONTDOOR-037");
    EXPECT_NE(e->sentence.find("Nothing was made in your Cloudflare account"), std::string::npos) << e->sentence;
  }
  EXPECT_FALSE(run.Blocked());
  run.Release("shop");
  run.Serve("shop", true);
  run.Stop();
}

}  // namespace
}  // namespace qv::cloudflare
