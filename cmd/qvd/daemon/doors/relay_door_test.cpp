// The relay door in the daemon, against the fake relay API of
// testing/relay_api_peer.py and a tunnel the test scripts: signing in with a
// device code, the device and the session kept, each app's test host name
// on the tunnel and its visitors handed to the front, signing out and in
// again, an own domain added at the relay and followed until it is routed
// with its certificate (from pebble, when it is installed), and the door's
// absence without relay nodes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/text.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/doors/relay_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/front_wiring.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/testing/tiny_app_test.h"
#include "qvd/certs/certs.h"
#include "qvd/frontdoor/relay/relay.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/keys/keys.h"
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"
#include "qvd/frontdoor/relay/tunnel/loop.h"
#include "qvd/frontdoor/relay/tunnel/sync_io.h"
#include "qvd/frontdoor/relay/tunnel/test_node.h"
#include "qvd/frontdoor/relay/tunnel/visitor.h"
#include "base/hex.h"
#include "testing/cert.h"
#include "testing/loopback.h"
#include "testing/relay_api_peer.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using fixture::Call;
using Json = nlohmann::ordered_json;

constexpr const char* kShop = "aaaaaaaaaaaa";

// A tunnel client whose visitor streams the test opens: each stream's far
// end is a socket the test holds.
class ScriptedTunnel final : public RelayTunnel {
 public:
  explicit ScriptedTunnel(TunnelConfig c) : cfg(std::move(c)) {}
  void SetRoutes(const std::vector<std::string>& hosts) override {
    std::lock_guard lk(mu_);
    routes_.push_back(hosts);
  }
  base::Result<TunnelStream> Accept(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    while (queue_.empty() && !closed_ && !ctx.Done()) cv_.wait_for(lk, 20ms);
    if (closed_) return base::New("tunnel: closed");
    if (ctx.Done()) return ctx.Error();
    TunnelStream s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::map<std::string, TunnelNodeStatus> Status() override { return {}; }

  // A stream the node opens; the test's end of it.
  int Open(const std::string& kind, const std::string& host, int fd = -1) {
    int mine = -1;
    if (fd < 0) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
      fd = sv[0];
      mine = sv[1];
    }
    std::lock_guard lk(mu_);
    queue_.push_back(TunnelStream{kind, host, "198.51.100.7:4242", frontdoor::SocketStream(fd)});
    cv_.notify_all();
    return mine;
  }
  std::vector<std::string> LastRoutes() {
    std::lock_guard lk(mu_);
    return routes_.empty() ? std::vector<std::string>{} : routes_.back();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  const TunnelConfig cfg;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TunnelStream> queue_;
  std::vector<std::vector<std::string>> routes_;
  bool closed_ = false;
};

// Sends one request on fd and reads the answer until the stream ends.
std::string Exchange(int fd, const std::string& host) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // A stream the front refuses may be closed before the request is sent.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool HavePebble() {
  return ::access("/usr/bin/pebble", X_OK) == 0 && ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

// pebble and its DNS stand-in on loopback, validating TLS-ALPN-01 at a port
// of 127.0.0.1; its directory address is known before it runs.
class Pebble {
 public:
  explicit Pebble(const ::qv::testing::TempDir& dir) : api_(qv::testing::FreePort()) {
    directory = "https://127.0.0.1:" + std::to_string(api_) + "/dir";
    auto tc = ::qv::testing::MakeSelfSigned("localhost", "IP:127.0.0.1, DNS:localhost");
    dir.Write("pebble/cert.pem", tc.cert_pem);
    dir.Write("pebble/key.pem", tc.key_pem, 0600);
    cfg_ = dir / "pebble/config.json";
    dir.Write("pebble/config.json", "");
    cert_ = dir / "pebble/cert.pem";
    key_ = dir / "pebble/key.pem";
  }
  bool Start(int tls_port) {
    const int dns = qv::testing::FreePort();
    const std::string cfg = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(api_) +
                            R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(qv::testing::FreePort()) +
                            R"(","certificate":")" + cert_ + R"(","privateKey":")" + key_ +
                            R"(","httpPort":)" + std::to_string(qv::testing::FreePort()) + R"(,"tlsPort":)" +
                            std::to_string(tls_port) + R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    if (!base::WriteFileAtomic(cfg_, cfg, 0644)) return false;
    base::Command dnsc;
    dnsc.argv = {"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                 "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01", "", "-tlsalpn01", "",
                 "-management", "127.0.0.1:" + std::to_string(qv::testing::FreePort())};
    dnsc.kill_grace = 0ms;
    auto dp = dnsc.Start(base::Context::Background());
    if (!dp) return false;
    dns_ = std::move(*dp);
    base::Command pc;
    pc.argv = {"pebble", "-config", cfg_, "-dnsserver", "127.0.0.1:" + std::to_string(dns)};
    pc.env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"};
    pc.inherit_env = true;
    pc.kill_grace = 0ms;
    auto pp = pc.Start(base::Context::Background());
    if (!pp) return false;
    pebble_ = std::move(*pp);
    // pebble makes its authority's keys before it listens; beside every
    // other test of the suite it once was not listening after 10 s.
    for (int i = 0; i < 600; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(api_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  ~Pebble() {
    for (auto* p : {&pebble_, &dns_})
      if (*p) {
        (void)(*p)->Signal(SIGKILL);
        (void)(*p)->Wait();
      }
  }
  std::string directory;

 private:
  int api_;
  std::string cfg_, cert_, key_;
  std::unique_ptr<base::Process> pebble_, dns_;
};

// The relay node's side for the authority's validations: every connection
// to its port becomes a passed-through TLS stream on the current tunnel.
class ValidationRelay {
 public:
  explicit ValidationRelay(std::function<std::shared_ptr<ScriptedTunnel>()> tunnel) : tunnel_(std::move(tunnel)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    th_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        auto t = tunnel_();
        if (!t) {
          ::close(c);
          continue;
        }
        t->Open("tls-passthrough", "shop.test", c);
      }
    });
  }
  ~ValidationRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int port() const { return port_; }

 private:
  std::function<std::shared_ptr<ScriptedTunnel>()> tunnel_;
  int fd_ = -1, port_ = 0;
  std::thread th_;
};

std::string CommonName(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  char cn[128] = {};
  if (x) X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return cn;
}

class RelayDoorTest : public fixture::DaemonFixture {
 protected:
  RelayDoorTest() {
    parts.doors.reset();  // the daemon's own doors
    WriteRecord(App(kShop, "shop"));
    MakeRelease(kShop);
  }
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || !fixture::HaveCurl()) GTEST_SKIP() << "needs python3 and curl";
    peer = std::make_unique<::qv::testing::RelayAPIPeer>(QV_RELAY_API_PEER_SCRIPT, dir.path());
    ASSERT_NE(peer->Port(), 0) << "the fake relay didn't start";
    auto pem = base::ReadFile(peer->CA(), 1 << 20);
    ASSERT_TRUE(IsOk(pem));
    auto pin = relay::PinOf(*pem);
    ASSERT_TRUE(IsOk(pin));
    // The second node serves the HTTPS interface only and is never dialled.
    cfg.edges = {EdgeNode{"edge-a", peer->Addr(), "127.0.0.1:9", {*pin}},
                 EdgeNode{"edge-b", peer->Addr(), "", {*pin}}};
    cfg.test_domain = "edge.test";
    more_hooks = [this](Hooks& h) {
      h.relay_dial = [this](TunnelConfig c) {
        auto t = std::make_shared<ScriptedTunnel>(std::move(c));
        std::lock_guard lk(mu);
        tunnels.push_back(t);
        return std::shared_ptr<RelayTunnel>(t);
      };
      h.relay_tick = 100ms;
      h.machine_name = [] { return std::string("test-box"); };
      h.lookup_txt = [this](const base::Context&, const std::string& name) -> base::Result<std::vector<std::string>> {
        std::lock_guard lk(mu);
        auto it = txt.find(name);
        if (it == txt.end()) return base::New("no such name");
        return std::vector<std::string>{it->second};
      };
      if (extra_hooks) extra_hooks(h);
    };
  }

  std::string Sock() const { return cfg.run_dir + "/daemon.sock"; }
  Json Peer(const std::string& what, const Json& body = Json::object()) {
    return Json::parse(peer->Control("POST", what, body.dump()), nullptr, false);
  }
  std::pair<std::string, int> Client(std::vector<std::string> args) {
    base::RunResult r = fixture::RunClient(Sock(), args);
    return {r.out + r.err, r.exit.code};
  }
  std::string LoginState() { return Call(Sock(), "GET", "/v1/frontdoor/edge/login").body.value("state", ""); }
  Json Door() {
    auto a = Call(Sock(), "GET", "/v1/frontdoor");
    for (const auto& e : a.body["frontdoors"])
      if (e["provider"] == "edge") return e;
    return {};
  }
  template <class F>
  bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }
  size_t Tunnels() {
    std::lock_guard lk(mu);
    return tunnels.size();
  }
  std::shared_ptr<ScriptedTunnel> Tunnel() {
    std::lock_guard lk(mu);
    return tunnels.empty() ? nullptr : tunnels.back();
  }
  // Signs in through the API as the owner would, the user confirming the
  // code at the relay; the device id this computer then has.
  std::string SignIn() {
    auto a = Call(Sock(), "POST", "/v1/frontdoor/edge/login");
    EXPECT_EQ(a.status, 200) << a.body.dump();
    Peer("approve", {{"user_code", a.body.value("user_code", "")}});
    EXPECT_TRUE(Eventually([&] { return LoginState() == "signed_in"; })) << LoginState();
    EXPECT_TRUE(Eventually([&] { return !TestHost().empty(); }));
    return d->host().Get().device_id;
  }
  std::string TestHost() {
    auto p = d->apps().Get(kShop);
    return p && p->edge ? p->edge->test_hostname : "";
  }
  std::optional<std::string> StoredSession() {
    auto v = d->secrets().Values("host", keys::kPrivate);
    if (!v) return std::nullopt;
    auto it = v->find("SESSION");
    return it == v->end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::unique_ptr<::qv::testing::RelayAPIPeer> peer;
  std::function<void(Hooks&)> extra_hooks;
  std::mutex mu;  // guards tunnels and txt
  std::vector<std::shared_ptr<ScriptedTunnel>> tunnels;
  std::map<std::string, std::string> txt;
};

TEST_F(RelayDoorTest, SigningInRegistersTheDeviceAndServesTheTestHostName) {
  Start();
  EXPECT_EQ(Door().value("state", ""), "signed-out");
  EXPECT_EQ(LoginState(), "signed_out");

  auto a = Call(Sock(), "POST", "/v1/frontdoor/edge/login");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["verification_uri"], "https://edge.test/activate");
  EXPECT_FALSE(a.body.value("user_code", "").empty());
  EXPECT_EQ(LoginState(), "pending");
  EXPECT_EQ(Tunnels(), 0u);
  Peer("approve", {{"user_code", a.body["user_code"]}});
  ASSERT_TRUE(Eventually([&] { return LoginState() == "signed_in"; })) << LoginState();
  EXPECT_EQ(Door().value("state", ""), "ready");

  // The device the relay made is this computer's, named and keyed as it is.
  Json st = Json::parse(peer->Control("GET", "state"));
  ASSERT_EQ(st["devices"].size(), 1u) << st.dump();
  const std::string dev = st["devices"].begin().key();
  const Json& rec = st["devices"][dev];
  EXPECT_EQ(rec["name"], "test-box");
  auto keys = d->parts().machine->PublicKeys();
  ASSERT_TRUE(IsOk(keys));
  EXPECT_EQ(rec["ed25519_pub"], base::Base64(keys->first, false, true));
  EXPECT_EQ(rec["x25519_pub"], base::Base64(keys->second, false, true));
  EXPECT_EQ(d->host().Get().device_id, dev);
  ASSERT_EQ(st["sessions"].size(), 1u);
  EXPECT_EQ(StoredSession(), std::optional<std::string>(st["sessions"].begin().key()));

  // The app has its relay project, its test host name in lower case, and
  // the device; the tunnel is dialled once with the device's certificate
  // and told the test host name.
  // The project is made after the sign-in ends: read the relay's record again.
  ASSERT_TRUE(Eventually([&] { return !TestHost().empty(); }));
  auto p = d->apps().Get(kShop);
  ASSERT_TRUE(p && p->edge);
  const Json later = Json::parse(peer->Control("GET", "state"));
  EXPECT_EQ(later["projects"][p->edge->project_id]["test_hostname"], Upper(p->edge->test_hostname));
  EXPECT_EQ(p->edge->test_hostname, base::Lower(p->edge->test_hostname));
  EXPECT_EQ(p->machine.device_id, dev);
  ASSERT_TRUE(Eventually([&] { return Tunnel() && Tunnel()->LastRoutes() == std::vector<std::string>{TestHost()}; }));
  auto t = Tunnel();
  EXPECT_EQ(Tunnels(), 1u);
  EXPECT_EQ(t->cfg.device_id, dev);
  EXPECT_EQ(CommonName(t->cfg.cert_pem), dev);
  EXPECT_EQ(t->cfg.test_domain, "edge.test");
  ASSERT_EQ(t->cfg.edges.size(), 1u) << "a node without a tunnel address is not dialled";
  EXPECT_EQ(t->cfg.edges[0].name, "edge-a");
  EXPECT_EQ(t->cfg.edges[0].addr, "127.0.0.1:9");

  // A visitor on the test link reaches the app behind its password gate;
  // a stream for a name nothing routes is closed unanswered.
  fixture::TinyApp app("hello from shop");
  d->SetUpstream(kShop, app.Addr());
  const std::string gated = Exchange(t->Open("testlink-http", TestHost()), TestHost());
  EXPECT_NE(gated.find("<form method=\"post\">"), std::string::npos) << gated;
  EXPECT_EQ(gated.find("hello from shop"), std::string::npos);
  EXPECT_EQ(Exchange(t->Open("testlink-http", "nobody.edge.test"), "nobody.edge.test"), "");

  // The client lists the door as ready.
  auto [listed, code] = Client({"frontdoor"});
  EXPECT_EQ(code, 0) << listed;
  EXPECT_NE(listed.find("edge: ready"), std::string::npos) << listed;

  // A new sign-in while signed in: the computer stays signed in meanwhile,
  // the new session replaces the old one, the device is rebound and the
  // running tunnel is kept.
  const auto old_session = StoredSession();
  auto again = Call(Sock(), "POST", "/v1/frontdoor/edge/login");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(LoginState(), "signed_in");
  Peer("approve", {{"user_code", again.body["user_code"]}});
  ASSERT_TRUE(Eventually([&] { return StoredSession() != old_session; }));
  EXPECT_EQ(d->host().Session(), *StoredSession());
  EXPECT_EQ(d->host().Get().device_id, dev);
  EXPECT_EQ(Json::parse(peer->Control("GET", "state"))["devices"].size(), 1u);
  EXPECT_EQ(Tunnels(), 1u);
  EXPECT_FALSE(t->Closed());
}

TEST_F(RelayDoorTest, AnAppMadeAfterTheSignInGetsItsProjectAtTheNextRoutePush) {
  Start();
  SignIn();
  constexpr const char* kBlog = "bbbbbbbbbbbb";
  {
    auto apps = d->apps().Lock();
    ASSERT_TRUE(base::IsOk(apps.Insert(App(kBlog, "blog"))));
  }
  EXPECT_FALSE(d->apps().Get(kBlog)->edge);
  d->routes().RefreshRoutes();
  ASSERT_TRUE(Eventually([&] {
    auto p = d->apps().Get(kBlog);
    return p && p->edge && !p->edge->test_hostname.empty();
  }));
  Json st = Json::parse(peer->Control("GET", "state"));
  EXPECT_EQ(st["projects"].size(), 2u) << st.dump();
  // One project an app: the pushes that follow make no more.
  d->routes().RefreshRoutes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Json::parse(peer->Control("GET", "state"))["projects"].size(), 2u);
}

TEST_F(RelayDoorTest, ASignInAnswerWithoutAnHTTPSAddressIsNotShown) {
  Peer("seed", {{"device", {{"verification_uri", "http://edge.test/activate"}}}});
  Start();
  auto a = Call(Sock(), "POST", "/v1/frontdoor/edge/login");
  EXPECT_NE(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body.value("id", ""), "QV-MACHINE-004") << a.body.dump();
  EXPECT_EQ(a.body.dump().find("http://edge.test"), std::string::npos);
  EXPECT_EQ(LoginState(), "signed_out");
}

TEST_F(RelayDoorTest, ASlowDownAnswerMakesTheNextPollFiveSecondsLater) {
  // The relay asks to slow down at the first poll; the start answer's
  // interval is 0, so polls are otherwise 200 ms apart.
  Peer("seed", {{"polls", Json::array({{{"status", "slow_down"}}})}});
  Start();
  auto a = Call(Sock(), "POST", "/v1/frontdoor/edge/login");
  ASSERT_EQ(a.status, 200);
  Peer("approve", {{"user_code", a.body["user_code"]}});
  auto polls = [&] {
    size_t n = 0;
    for (const auto& r : Json::parse(peer->Control("GET", "requests")))
      if (r["path"] == "/v1/device-code/poll") ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return polls() == 1; }, 3s));
  const auto first = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(polls(), 1u) << "polled again before the longer wait";
  EXPECT_EQ(LoginState(), "pending");
  ASSERT_TRUE(Eventually([&] { return LoginState() == "signed_in"; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms);
}

TEST_F(RelayDoorTest, TheSessionOutlivesARestartAndSigningOutKeepsTheDevice) {
  Start();
  const std::string dev = SignIn();
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(Eventually([&] { return Tunnels() == 1; }));

  // Started again, the stored session signs the computer in by itself.
  ASSERT_TRUE(d->Close());
  EXPECT_TRUE(Tunnel()->Closed());
  d.reset();
  Start();
  EXPECT_EQ(LoginState(), "signed_in");
  ASSERT_TRUE(Eventually([&] { return Tunnels() == 2; }));

  // Signing out through the client: the relay hears of it, the tunnel
  // closes and the session leaves the key store; the device stays.
  auto [out, code] = Client({"frontdoor", "signout", "edge"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Tunnel()->Closed());
  EXPECT_EQ(LoginState(), "signed_out");
  EXPECT_EQ(Door().value("state", ""), "signed-out");
  EXPECT_EQ(StoredSession(), std::nullopt);
  EXPECT_EQ(d->host().Get().device_id, dev);
  EXPECT_EQ(Json::parse(peer->Control("GET", "state"))["logouts"], 1);

  // Signing in again rebinds the same device and dials a new tunnel.
  EXPECT_EQ(SignIn(), dev);
  EXPECT_EQ(Json::parse(peer->Control("GET", "state"))["devices"].size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Tunnels() == 3; }));

  // A device the relay no longer knows is registered anew.
  Peer("forget", {{"device_id", dev}});
  ASSERT_TRUE(IsOk(DoorOf<RelayDoor>(*d)->SignOutLocal()));
  const std::string again = SignIn();
  EXPECT_NE(again, dev);
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(Json::parse(peer->Control("GET", "state"))["devices"].size(), 2u);
}

TEST_F(RelayDoorTest, SigningOutWithTheRelayUnreachableStillSignsOutHere) {
  Start();
  SignIn();
  ASSERT_TRUE(Eventually([&] { return Tunnels() == 1; }));
  peer.reset();
  auto a = Call(Sock(), "DELETE", "/v1/frontdoor/edge");
  EXPECT_EQ(a.status, 204) << a.body.dump();
  EXPECT_TRUE(Tunnel()->Closed());
  EXPECT_EQ(LoginState(), "signed_out");
  EXPECT_EQ(StoredSession(), std::nullopt);
  EXPECT_TRUE(log.Contains("qvd: logout at the Edge: ")) << "the failure is logged";
}

TEST_F(RelayDoorTest, ASignInThatIsNeverConfirmedEnds) {
  struct Case {
    const char* what;
    Json device;   // the start answer's fields
    bool expire;   // the relay says the request expired
  };
  const Case cases[] = {
      {"its time runs out", {{"expires_in", 1}}, false},
      {"the relay says it expired", {{"expires_in", 60}}, true},
  };
  Start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Peer("seed", {{"device", k.device}});
    auto a = Call(Sock(), "POST", "/v1/frontdoor/edge/login");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(LoginState(), "pending");
    Json st = Json::parse(peer->Control("GET", "state"));
    std::string code;
    for (const auto& [c, l] : st["logins"].items())
      if (l["user_code"] == a.body["user_code"]) code = c;
    if (k.expire) Peer("expire", {{"device_code", code}});
    EXPECT_TRUE(Eventually([&] { return LoginState() == "signed_out"; }, 5s)) << LoginState();
    EXPECT_TRUE(Json::parse(peer->Control("GET", "state"))["devices"].empty());
  }
}

TEST_F(RelayDoorTest, AnOwnDomainIsAddedProvedRoutedAndGetsItsCertificate) {
  // The authority validates through the relay: its connections come in as
  // tunnel streams, as a relay node would pass them on.
  std::unique_ptr<Pebble> pebble;
  ValidationRelay relay([this] { return Tunnel(); });
  if (HavePebble()) {
    pebble = std::make_unique<Pebble>(dir);
    ASSERT_TRUE(pebble->Start(relay.port())) << "pebble did not start";
    cfg.acme_directory = pebble->directory;
    cfg.acme_insecure = true;
  } else {
    // Never the real authority, which the daemon asks by default: a port
    // on loopback that nothing answers.
    cfg.acme_directory = "https://127.0.0.1:1/dir";
  }
  Start();
  SignIn();
  const std::string domains = std::string("/v1/projects/") + kShop + "/domains";
  {
    std::lock_guard lk(mu);
    txt["_quorvane-verify.shop.test"] = "quorvane-verify=an-older-proof";
  }
  auto a = Call(Sock(), "POST", domains, R"({"name": "  Shop.Test. "})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["name"], "shop.test");
  const std::string pid = d->apps().Get(kShop)->edge->project_id;
  const Json want = Json::array({
      {{"type", "A"}, {"name", "shop.test"}, {"value", "192.0.2.10"}},
      {{"type", "AAAA"}, {"name", "shop.test"}, {"value", "2001:db8::10"}},
      {{"type", "A"}, {"name", "www.shop.test"}, {"value", "192.0.2.10"}},
      {{"type", "AAAA"}, {"name", "www.shop.test"}, {"value", "2001:db8::10"}},
      {{"type", "TXT"}, {"name", "_quorvane-verify.shop.test"}, {"value", "quorvane-verify=" + pid}},
  });
  EXPECT_EQ(a.body["records"], want);
  EXPECT_EQ(a.body["replace_txt"], true) << "an older proof is still published";
  ASSERT_EQ(a.body["domains"].size(), 2u) << a.body.dump();
  EXPECT_EQ(a.body["domains"][0]["route_state"], "pending-proof");

  // Added again with the proof already in place: nothing is doubled.
  {
    std::lock_guard lk(mu);
    txt["_quorvane-verify.shop.test"] = "quorvane-verify=" + pid;
  }
  a = Call(Sock(), "POST", domains, R"({"name": "shop.test"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["replace_txt"], false);
  auto p = d->apps().Get(kShop);
  ASSERT_EQ(p->domains.size(), 2u);
  EXPECT_TRUE(p->domains[0].main);
  EXPECT_FALSE(p->domains[1].main);
  auto t = Tunnel();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->LastRoutes(), std::vector<std::string>{TestHost()});

  // The bare name is proved first: it is routed, but with its partner still
  // waiting for proof no certificate is asked for.
  Peer("route", {{"name", "shop.test"}, {"route_state", "public"}});
  ASSERT_TRUE(Eventually([&] { return t->LastRoutes().size() == 2; })) << t->LastRoutes().size();
  std::vector<std::string> routed = t->LastRoutes();
  std::vector<std::string> sorted_want = {"shop.test", TestHost()};
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(routed, sorted_want);
  std::this_thread::sleep_for(400ms);  // a few passes of the loop
  EXPECT_FALSE(log.Contains("qvd: certificate for"));
  ASSERT_NE(CertsOf(*d), nullptr);
  EXPECT_FALSE(CertsOf(*d)->Has("shop.test"));

  // The partner too: both are routed, and the app's domain view says so.
  Peer("route", {{"name", "www.shop.test"}, {"route_state", "acme-only"}});
  ASSERT_TRUE(Eventually([&] { return t->LastRoutes().size() == 3; }));
  auto listed = Call(Sock(), "GET", domains);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["domains"][1]["route_state"], "acme-only") << listed.body.dump();
  if (!pebble) GTEST_SKIP() << "pebble is not installed (Debian package pebble): no certificate is asked for";
  ASSERT_TRUE(Eventually([&] { return CertsOf(*d)->Has("shop.test") && CertsOf(*d)->Has("www.shop.test"); }, 120s))
      << "no certificate";
  EXPECT_TRUE(::access((cfg.data_root + "/projects/" + kShop + "/certs/shop.test.crt").c_str(), R_OK) == 0);
  EXPECT_FALSE(log.Contains("qvd: certificate for"));
}

TEST_F(RelayDoorTest, AddingADomainIsRefusedWhenItCannotBeDone) {
  Start();
  const std::string domains = std::string("/v1/projects/") + kShop + "/domains";
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    const char* id;
  };
  const Case cases[] = {
      {"signed out", domains, R"({"name": "shop.test"})", 422, "QV-ACCOUNT-003"},
      {"not a host name", domains, R"({"name": "shop..test"})", 422, "QV-MACHINE-003"},
      {"a port", domains, R"({"name": "shop.test:443"})", 422, "QV-MACHINE-003"},
      {"an unknown app", "/v1/projects/bbbbbbbbbbbb/domains", R"({"name": "shop.test"})", 404, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = Call(Sock(), "POST", k.path, k.body);
    EXPECT_EQ(a.status, k.status) << a.body.dump();
    if (k.id) {
      EXPECT_EQ(a.body.value("id", ""), k.id) << a.body.dump();
    }
  }
  EXPECT_TRUE(d->apps().Get(kShop)->domains.empty());
  EXPECT_EQ(Json::parse(peer->Control("GET", "requests")).size(), 0u) << "nothing was asked of the relay";
}

// Without relay nodes the door is not there at all, while saving an own
// domain still works.
class NoRelayTest : public fixture::DaemonFixture {
 protected:
  NoRelayTest() {
    parts.doors.reset();
    WriteRecord(App(kShop, "shop"));
  }
  std::string Sock() const { return cfg.run_dir + "/daemon.sock"; }
};


// The door with the tunnel client itself against a relay node on loopback:
// signed in, the computer dials the node with its device certificate, tells
// it the app's test host name, and a visitor stream the node opens, with
// the visitor named in its header, reaches the app's front.
class RelayTunnelDoorTest : public RelayDoorTest {
 protected:
  void SetUp() override {
    RelayDoorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tunnel::testnode::Options o;
    o.ping_every = 200ms;
    node = std::make_unique<tunnel::testnode::TestNode>(o);
    const tunnel::Pin pin = node->KeyPin();
    cfg.edges[0].tunnel = node->Addr();
    cfg.edges[0].pins.push_back(base::Hex(std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size())));
    auto scripted = more_hooks;
    more_hooks = [scripted](Hooks& h) {
      scripted(h);
      h.relay_dial = nullptr;  // the daemon's own: the tunnel client
    };
  }
  void TearDown() override {
    // The daemon's tunnel goes before its node.
    if (d) (void)d->Close();
    d.reset();
    node.reset();
  }
  std::unique_ptr<tunnel::testnode::TestNode> node;
};

// With the relay node gone first, the daemon is the last user of the shared
// loops: Close returns only after the work queued on them has run, and
// their threads have ended.
TEST_F(RelayTunnelDoorTest, CloseWaitsForTheWorkLeftOnTheSharedLoops) {
  Start();
  SignIn();
  const std::string host = TestHost();
  ASSERT_TRUE(node->WaitUntil(
      [&] {
        for (const std::string& f : node->Frames())
          if (f.find("\"routes\"") != std::string::npos && f.find(host) != std::string::npos) return true;
        return false;
      },
      15s));
  node.reset();
  std::atomic<bool> tunnel_ran{false}, door_ran{false};
  boost::asio::post(tunnel::Loop(), [&] {
    std::this_thread::sleep_for(300ms);
    tunnel_ran = true;
  });
  // A read the door's loop still has to complete when its socket closes.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto stream = frontdoor::SocketStream(sv[0]);
  char byte;
  stream->AsyncRead(&byte, 1, [&](std::error_code, size_t) {
    std::this_thread::sleep_for(300ms);
    door_ran = true;
  });
  stream->Close();
  stream.reset();
  ASSERT_TRUE(IsOk(d->Close()));
  ::close(sv[1]);
  EXPECT_TRUE(tunnel_ran.load());
  EXPECT_TRUE(door_ran.load());
  EXPECT_FALSE(tunnel::TheLoop().Running());
  EXPECT_FALSE(frontdoor::TheLoop().Running());
}

TEST_F(RelayTunnelDoorTest, TheTunnelClientCarriesAVisitorToTheApp) {
  Start();
  const std::string dev = SignIn();
  const std::string host = TestHost();
  ASSERT_FALSE(host.empty());
  ASSERT_TRUE(node->WaitUntil(
      [&] {
        for (const std::string& f : node->Frames())
          if (f.find("\"routes\"") != std::string::npos && f.find(host) != std::string::npos) return true;
        return false;
      },
      15s))
      << ::testing::PrintToString(node->Frames());
  EXPECT_EQ(node->ClientName(), dev);
  ASSERT_TRUE(node->Up());

  fixture::TinyApp app("hello from shop");
  d->SetUpstream(kShop, app.Addr());
  auto st = node->OpenStream();
  ASSERT_TRUE(IsOk(st));
  const std::string record = "{\"kind\":\"testlink-http\",\"hostname\":\"" + host + "\"}";
  const std::string req = tunnel::BuildProxyV2("203.0.113.5", 40123, "127.0.0.1", 443, {{tunnel::kRecordTLV, record}}) +
                          "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(IsOk(tunnel::WriteAll(**st, req)));
  std::string got;
  (*st)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  char buf[4096];
  for (;;) {
    auto n = tunnel::ReadSome(**st, buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  // The test link shows the app behind its password gate.
  EXPECT_NE(got.find("<form method=\"post\">"), std::string::npos) << got;
  // The door reports the node the client is connected to.
  EXPECT_EQ(Door().value("state", ""), "ready");
}

TEST_F(NoRelayTest, TheRelayRoutesAreNotFoundAndSavingADomainWorks) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "needs curl";
  Start();
  EXPECT_EQ(DoorOf<RelayDoor>(*d), nullptr);
  const std::string domains = std::string("/v1/projects/") + kShop + "/domains";
  for (auto [method, path, body] : {std::tuple{"GET", "/v1/frontdoor/edge/login", ""},
                                    std::tuple{"POST", "/v1/frontdoor/edge/login", ""},
                                    std::tuple{"DELETE", "/v1/frontdoor/edge", ""},
                                    std::tuple{"POST", domains.c_str(), R"({"name": "shop.test"})"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(Call(Sock(), method, path, body).status, 404);
  }
  auto doors = Call(Sock(), "GET", "/v1/frontdoor");
  ASSERT_EQ(doors.status, 200);
  for (const auto& e : doors.body["frontdoors"]) EXPECT_NE(e["provider"], "edge");
  auto saved = Call(Sock(), "PUT", std::string("/v1/projects/") + kShop + "/domain", R"({"name": "Shop.Test"})");
  EXPECT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["name"], "shop.test");
  EXPECT_EQ(saved.body["route_state"], "waiting");
}

}  // namespace
}  // namespace qv::daemon
