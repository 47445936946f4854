// The in-process front between real clients and a real app on loopback:
// connections come in through each door Local runs (held loopback ports,
// LAN listeners with TLS, a Tailscale provider's connection stream) and must
// reach the app through the proxy.
#include "qvd/front/local.h"
#include "testing/cert.h"

#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/log.h"
#include "qvd/proxy/static.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::front {
namespace {

using ::testing::HasSubstr;

// ---- certificates ----------------------------------------------------------------

frontdoor::Certificate MakeCert(const std::string& cn) {
  auto c = qv::testing::MakeSelfSigned(cn);
  return {c.cert_pem, c.key_pem};
}

// ---- sockets -----------------------------------------------------------------------

int Port(const Listener& l) {
  std::string a = l.Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// A blocking loopback connection, or -1 when refused. Reads give up after
// a few seconds so a fault fails the test instead of hanging it.
int Dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

const char kGet[] = "GET /page HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n";

std::string GetOf(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n";
}

// The whole answer of one plain request; "" when the connection was closed
// without one.
std::string PlainGet(int port, const std::string& path = "/page") {
  int s = Dial(port);
  if (s < 0) return "refused";
  std::string req = GetOf(path);
  (void)!write(s, req.data(), req.size());
  std::string out;
  char b[4096];
  for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) out.append(b, size_t(n));
  close(s);
  return out;
}

// Whether this process listens on the TCP port. Once a listener closes, a
// test running beside this one may take its port, so "refused" is no proof.
bool ListensHere(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(want)) inodes.insert("socket:[" + inode + "]");
    }
  }
  DIR* d = opendir("/proc/self/fd");
  bool found = false;
  while (dirent* e = readdir(d)) {
    char link[64];
    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
    if (n > 0 && inodes.contains(std::string(link, size_t(n)))) found = true;
  }
  closedir(d);
  return found;
}

struct TLSAnswer {
  bool handshake = false;
  std::string cn;      // the subject CN of the certificate served
  std::string answer;  // the HTTP answer
};

TLSAnswer TLSGet(int port, const std::string& path = "/page") {
  TLSAnswer r;
  int s = Dial(port);
  if (s < 0) return r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  SSL_set_tlsext_host_name(ssl, "app.lan.test");
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  if (SSL_connect(ssl) == 1) {
    r.handshake = true;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      r.cn = cn;
      X509_free(peer);
    }
    std::string req = GetOf(path);
    SSL_write(ssl, req.data(), int(req.size()));
    char b[4096];
    for (int n; (n = SSL_read(ssl, b, sizeof b)) > 0;) r.answer.append(b, size_t(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  close(s);
  return r;
}

// An app on 127.0.0.1 that answers every request with its name, the path
// it was asked for and the X-Forwarded-For it got, one connection at a time.
class App {
 public:
  explicit App(std::string name) : name_(std::move(name)) {
    auto l = ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    l_ = *l;
    th_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::string req;
        char b[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c->Get(), b, sizeof b);
          if (n <= 0) break;
          req.append(b, size_t(n));
        }
        std::string path = req.substr(req.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::string xff;
        if (auto i = req.find("X-Forwarded-For: "); i != std::string::npos) {
          xff = req.substr(i + 17);
          xff = xff.substr(0, xff.find("\r\n"));
        }
        std::string body = name_ + " " + path + " for=" + xff;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(c->Get(), out.data(), out.size());
      }
    });
  }
  ~App() {
    l_->Close();
    th_.join();
  }
  std::string URL() const { return "http://" + l_->Addr(); }

 private:
  std::string name_;
  std::shared_ptr<Listener> l_;
  std::thread th_;
};

// A port where nothing listens.
std::string DeadURL() {
  auto l = ListenTCP("127.0.0.1", 0);
  std::string url = "http://" + (*l)->Addr();
  return url;
}

size_t Threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// ---- a Tailscale provider the test drives ---------------------------------------

// Records what happens, in order, across the fakes of one test.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

class FakeProvider : public TailscaleProvider {
 public:
  FakeProvider(TailscaleConfig cfg, std::string name, Journal* j) : cfg(std::move(cfg)), name_(std::move(name)), j_(j) {}

  void Push(frontdoor::Conn c) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::optional<frontdoor::Conn> NextConn() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) {
      stream_ended_ = true;
      return std::nullopt;
    }
    auto c = std::move(q_.front());
    q_.pop_front();
    return c;
  }
  void Setup(const base::Context&, const std::function<void(const frontdoor::Event&)>& each) override {
    for (auto& e : setup_events) {
      if (before_each) before_each();
      each(e);
    }
  }
  base::Result<std::string> Expose(const base::Context&, const std::string& p,
                                   const std::vector<std::string>&) override {
    return "https://" + p + ".ts.test";
  }
  void Unexpose(const base::Context&, const std::string&) override {}
  base::Result<Device> Remove(const base::Context&, const std::string& p) override { return Device{p, p, true}; }
  frontdoor::Status Status(const std::string&) override { return {"online", "https://a.ts.test", nullptr, nullptr}; }
  std::pair<std::string, bool> ProbeDNSBlocked(const std::string&) override { return {"https://a.ts.test", true}; }
  std::pair<std::string, bool> ProbeNotInDNS(const std::string&) override { return {"", false}; }
  KeyInfo AuthKey() override { return {true, {}, true}; }
  base::Status SetAuthKey(const std::string& k, WallTime) override {
    key = k;
    return base::Ok();
  }
  KeyExpiry HostKeyExpiry(const base::Context& ctx) override {
    expiry_had_deadline = ctx.Deadline().has_value();
    return {true, false, {}};
  }
  int FreeAddresses() override { return 2; }
  base::Status Close() override {
    if (on_close) on_close();
    if (j_) j_->Add("tailscale closed " + name_);
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  bool StreamEnded() {
    std::lock_guard lk(mu_);
    return stream_ended_;
  }
  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  TailscaleConfig cfg;
  std::vector<frontdoor::Event> setup_events;
  std::function<void()> before_each;
  std::function<void()> on_close;
  std::string key;
  bool expiry_had_deadline = false;

 private:
  std::string name_;
  Journal* j_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<frontdoor::Conn> q_;
  bool closed_ = false;
  bool stream_ended_ = false;
};

class FakeRunner : public CloudflareRunner {
 public:
  explicit FakeRunner(Journal* j) : j_(j) {}
  bool Blocked() override { return true; }
  base::Status Start(const base::Context&, const std::string& token) override {
    j_->Add("cloudflared start " + token);
    return base::Ok();
  }
  void Stop() override {
    if (on_stop) on_stop();
    j_->Add("cloudflared stop");
  }
  std::function<void()> on_stop;

 private:
  Journal* j_;
};

// Makes providers named p1, p2, ... and keeps them for the test.
struct Providers {
  Journal* j = nullptr;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeProvider>> made;
  TailscaleFactory Factory() {
    return [this](TailscaleConfig cfg) -> base::Result<std::shared_ptr<TailscaleProvider>> {
      std::lock_guard lk(mu);
      auto p = std::make_shared<FakeProvider>(std::move(cfg), "p" + std::to_string(made.size() + 1), j);
      made.push_back(p);
      return std::shared_ptr<TailscaleProvider>(p);
    };
  }
};

// A connection the test hands to a provider: its far end is a loopback
// socket the test then speaks on.
struct Pair {
  frontdoor::Conn conn;
  int client = -1;
};

Pair ConnFor(const std::string& project) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  timeval tv{10, 0};
  setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Pair p;
  p.conn.conn = frontdoor::SocketStream(sv[0]);
  p.conn.project = project;
  p.conn.tls = std::string(frontdoor::kTLSProvider);
  p.client = sv[1];
  return p;
}

std::string Speak(int s) {
  (void)!write(s, kGet, sizeof kGet - 1);
  std::string out;
  char b[4096];
  for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) out.append(b, size_t(n));
  close(s);
  return out;
}

// A Local with one app "app" routed to upstream.
std::unique_ptr<Local> Routed(LocalConfig cfg, const std::string& upstream) {
  auto l = Local::New(std::move(cfg));
  l->SetProjects({{"app", proxy::Route{}}});
  l->SetUpstreams("app", {upstream});
  return l;
}

// Captures log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      all_ += std::string(line);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  std::string All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// ---- tests ---------------------------------------------------------------------------

TEST(FrontLocal, HeldPortReachesTheAppOnlyWhileServing) {
  App app("upstream");
  auto front = Routed({}, app.URL());
  auto port = front->CloudflaredHold("app", 0);
  ASSERT_TRUE(IsOk(port));
  ASSERT_GT(*port, 0);
  // A second hold gives the same port back.
  EXPECT_EQ(*front->CloudflaredHold("app", 0), *port);

  // Serving off: the connection is closed without an answer.
  EXPECT_EQ(PlainGet(*port), "");
  front->CloudflaredServe("app", true);
  EXPECT_THAT(PlainGet(*port), HasSubstr("upstream /page"));
  EXPECT_TRUE(ListensHere(*port));
  front->CloudflaredRelease("app");
  EXPECT_FALSE(ListensHere(*port));
  // A hold on a port that is taken fails with port 0's error.
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(front->CloudflaredHold("other", Port(**l)).has_value());
  EXPECT_TRUE(front->Close().has_value());
}

// A static site goes over the daemon's static-site socket.
TEST(FrontLocal, HeldPortReachesAStaticSite) {
  testing::TempDir tmp("qvfront");
  tmp.Write("site/index.html", "<h1>home</h1>");
  tmp.Write("site/.env", "SECRET=1");
  std::string sock = tmp / "static.sock";
  qv::http::ServerOptions o;
  o.stream_handler = proxy::StaticSites([&](const std::string& app) -> base::Result<proxy::Site> {
    if (app != "app") return base::New("not a static site");
    return proxy::Site{tmp / "site", {}};
  });
  auto srv = qv::http::Server::Start(std::move(o));
  ASSERT_TRUE(srv.has_value());
  ASSERT_TRUE((*srv)->ListenUnix(sock).has_value());

  LocalConfig cfg;
  cfg.static_sock = sock;
  auto front = Routed(std::move(cfg), proxy::StaticUpstream("app"));
  auto port = front->CloudflaredHold("app", 0);
  ASSERT_TRUE(port.has_value());
  front->CloudflaredServe("app", true);
  std::string home = PlainGet(*port, "/");
  EXPECT_THAT(home, HasSubstr("200"));
  EXPECT_THAT(home, HasSubstr("<h1>home</h1>"));
  std::string hidden = PlainGet(*port, "/.env");
  EXPECT_THAT(hidden, HasSubstr("404"));
  EXPECT_THAT(hidden, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_TRUE(front->Close().has_value());
  (void)(*srv)->Close(base::Context::Background());
}

TEST(FrontLocal, CloudflaredStartNeedsAConnector) {
  Journal j;
  auto bare = Local::New({});
  auto st = bare->CloudflaredStart(base::Context::Background(), "tok");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "cloudflare: no connector");
  EXPECT_FALSE(bare->CloudflaredBlocked());

  LocalConfig cfg;
  cfg.runner = std::make_shared<FakeRunner>(&j);
  auto front = Local::New(std::move(cfg));
  EXPECT_TRUE(front->CloudflaredStart(base::Context::Background(), "tok").has_value());
  EXPECT_TRUE(front->CloudflaredBlocked());
  auto port = front->CloudflaredHold("app", 0);
  ASSERT_TRUE(port.has_value());
  front->CloudflaredStop();
  EXPECT_FALSE(ListensHere(*port));
  EXPECT_THAT(j.Get(), ::testing::ElementsAre("cloudflared start tok", "cloudflared stop"));
}

TEST(FrontLocal, LANServesTLSWithTheCurrentCertificate) {
  App app("upstream");
  LogCapture logs;
  LocalConfig cfg;
  cfg.log = base::Logger("test: ");
  auto front = Routed(std::move(cfg), app.URL());
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  int port = Port(**l);
  auto a = MakeCert("first.lan.test"), b = MakeCert("second.lan.test");

  LAN lan;
  lan.cert = a.chain_pem;
  lan.key = a.key_pem;
  lan.apps = {{"app", "app.lan.test", *l}};
  front->SetLAN(lan);
  TLSAnswer r = TLSGet(port);
  ASSERT_TRUE(r.handshake);
  EXPECT_EQ(r.cn, "first.lan.test");
  EXPECT_THAT(r.answer, HasSubstr("upstream /page"));

  // A new certificate with the same listener: the listener goes on and the
  // next handshake has the new certificate.
  lan.cert = b.chain_pem;
  lan.key = b.key_pem;
  size_t threads = Threads();
  front->SetLAN(lan);
  EXPECT_FALSE((*l)->Closed());
  EXPECT_EQ(Threads(), threads) << "a second serving task was started for the same listener";
  r = TLSGet(port);
  ASSERT_TRUE(r.handshake);
  EXPECT_EQ(r.cn, "second.lan.test");

  // A certificate that does not go with its key is logged and leaves the
  // listener serving handshakes that fail.
  lan.key = a.key_pem;
  front->SetLAN(lan);
  EXPECT_THAT(logs.All(), HasSubstr("test: frontlink: the LAN certificate: "));
  auto cert = front->LANCert();
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().Message(), "frontlink: no LAN certificate");
  EXPECT_FALSE(TLSGet(port).handshake);
  EXPECT_FALSE((*l)->Closed());

  // No apps: every LAN listener is closed.
  front->SetLAN(LAN{});
  EXPECT_TRUE((*l)->Closed());
  EXPECT_FALSE(TLSGet(port).handshake);
  EXPECT_TRUE(front->Close().has_value());
}

// The LAN door's connections carry the visitor's address and take the
// LAN path mounts; other doors do not.
TEST(FrontLocal, LANMountsAndVisitorAddress) {
  App app("upstream"), api("api");
  auto front = Routed({}, app.URL());
  auto cert = MakeCert("lan.test");
  auto l = *ListenTCP("127.0.0.1", 0);
  std::string api_target = api.URL().substr(7);
  LAN lan{cert.chain_pem, cert.key_pem, {{"app", "app.lan.test", l}},
          {{"app", {proxy::Mount{"/api", api_target, true}, proxy::Mount{"/raw", api_target, false}}}}};
  front->SetLAN(lan);
  auto held = front->CloudflaredHold("app", 0);
  ASSERT_TRUE(held.has_value());
  front->CloudflaredServe("app", true);

  struct Case {
    const char* path;
    bool lan;
    const char* want;
  };
  const Case cases[] = {
      {"/page", true, "upstream /page for=127.0.0.1"},
      {"/api/v1/x", true, "api /v1/x"},
      {"/raw/y", true, "api /raw/y"},
      {"/api/v1/x", false, "upstream /api/v1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got = c.lan ? TLSGet(Port(*l), c.path).answer : PlainGet(*held, c.path);
    EXPECT_THAT(got, HasSubstr(c.want));
  }
  // New mounts replace the old ones.
  lan.mounts.clear();
  front->SetLAN(lan);
  EXPECT_THAT(TLSGet(Port(*l), "/api/v1/x").answer, HasSubstr("upstream /api/v1/x"));
  EXPECT_TRUE(front->Close().has_value());
}

TEST(FrontLocal, LANListenersAreReplacedAndDropped) {
  App app("upstream");
  auto front = Routed({}, app.URL());
  auto cert = MakeCert("lan.test");
  auto l1 = *ListenTCP("127.0.0.1", 0), l2 = *ListenTCP("127.0.0.1", 0), other = *ListenTCP("127.0.0.1", 0);
  LAN lan{cert.chain_pem, cert.key_pem, {{"app", "app.lan.test", l1}, {"other", "o.lan.test", other}}, {}};
  front->SetLAN(lan);
  ASSERT_TRUE(TLSGet(Port(*l1)).handshake);

  struct Step {
    const char* name;
    std::vector<LANApp> apps;
    bool l1_closed, l2_closed, other_closed;
  };
  const Step steps[] = {
      {"a different listener for the app replaces the old one",
       {{"app", "app.lan.test", l2}, {"other", "o.lan.test", other}}, true, false, false},
      {"an entry without a listener closes the app's one",
       {{"app", "app.lan.test", nullptr}, {"other", "o.lan.test", other}}, true, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    lan.apps = s.apps;
    front->SetLAN(lan);
    EXPECT_EQ(l1->Closed(), s.l1_closed);
    EXPECT_EQ(l2->Closed(), s.l2_closed);
    EXPECT_EQ(other->Closed(), s.other_closed);
  }
  // The listener that stayed has served throughout; the app it names has
  // no route, so its connections are closed by the proxy after the
  // handshake is attempted.
  EXPECT_FALSE(other->Closed());
  EXPECT_TRUE(front->Close().has_value());
  EXPECT_TRUE(other->Closed());
}

TEST(FrontLocal, TailscaleDoorClosedAnswers) {
  testing::TempDir tmp("qvfront");
  LocalConfig cfg;
  cfg.tailscale_dir = tmp / "frontdoor/tailscale";
  auto front = Local::New(std::move(cfg));
  auto bg = base::Context::Background();

  auto ex = front->TailscaleExpose(bg, "app", {"app"});
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(ex.error().Message(), "the Tailscale front door is closed");
  auto key = front->SetTailscaleKey("tskey-auth-x", std::chrono::system_clock::now());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "the Tailscale front door is closed");
  EXPECT_TRUE(front->TailscaleUnexpose(bg, "app").has_value());
  auto rm = front->TailscaleRemove(bg, "app");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->name, "");
  EXPECT_FALSE(rm->signed_out);
  EXPECT_EQ(frontdoor::ToJSON(front->TailscaleStatus("app")).dump(), R"({"state":"offline"})");
  EXPECT_FALSE(front->TailscaleDNSBlocked("app").flag);
  EXPECT_FALSE(front->TailscaleNotInDNS("app").flag);
  EXPECT_FALSE(front->TailscaleKey().set);
  EXPECT_FALSE(front->TailscaleKeyExpiry().known);
  EXPECT_EQ(front->TailscaleFreeAddresses(), -1);
  EXPECT_TRUE(front->TailscaleClose().has_value());

  frontdoor::Event e = front->TailscaleSetup(bg);
  EXPECT_EQ(e.provider, "tailscale");
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err->id, "QV-FRONTDOOR-001");
  EXPECT_FALSE(e.ready);
  EXPECT_EQ(e.url, "");

  // Without a provider on this computer the door does not open, and stays
  // closed.
  auto open = front->TailscaleOpen();
  EXPECT_FALSE(open.has_value());
  EXPECT_EQ(front->TailscaleFreeAddresses(), -1);
}

TEST(FrontLocal, TailscaleOpenReplacesTheProviderAndPumpsItsConnections) {
  App app("upstream");
  testing::TempDir tmp("qvfront");
  Journal j;
  Providers made;
  made.j = &j;
  std::vector<std::string> online;
  LocalConfig cfg;
  cfg.tailscale_dir = tmp / "state/frontdoor/tailscale";
  cfg.tailscale = made.Factory();
  cfg.events.online = [&](const std::string& p, const std::string& a) { online.push_back(p + " " + a); };
  auto front = Routed(std::move(cfg), app.URL());

  // A fresh computer: no host node from an earlier run; the parent folder
  // is made private.
  auto first = front->TailscaleOpen();
  ASSERT_TRUE(IsOk(first));
  EXPECT_FALSE(*first);
  struct stat st{};
  ASSERT_EQ(stat((tmp / "state/frontdoor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(made.made.size(), 1u);
  auto p1 = made.made[0];
  EXPECT_EQ(p1->cfg.dir, tmp / "state/frontdoor/tailscale");
  p1->cfg.on_online("app", "https://app.ts.test");
  EXPECT_THAT(online, ::testing::ElementsAre("app https://app.ts.test"));

  Pair c1 = ConnFor("app");
  p1->Push(std::move(c1.conn));
  EXPECT_THAT(Speak(c1.client), HasSubstr("upstream /page"));

  // The second open finds the host node's state and replaces the first
  // provider, whose stream and pump end.
  tmp.Write("state/frontdoor/tailscale/_host", "");
  auto second = front->TailscaleOpen();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  ASSERT_EQ(made.made.size(), 2u);
  auto p2 = made.made[1];
  EXPECT_THAT(j.Get(), ::testing::ElementsAre("tailscale closed p1"));
  EXPECT_EQ(front->TailscaleFreeAddresses(), 2);
  auto ex = front->TailscaleExpose(base::Context::Background(), "app", {"app"});
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(*ex, "https://app.ts.test");
  EXPECT_TRUE(front->TailscaleKeyExpiry().known);
  EXPECT_TRUE(p2->expiry_had_deadline);
  EXPECT_TRUE(front->SetTailscaleKey("tskey-auth-1", {}).has_value());
  EXPECT_EQ(p2->key, "tskey-auth-1");

  Pair c2 = ConnFor("app");
  p2->Push(std::move(c2.conn));
  EXPECT_THAT(Speak(c2.client), HasSubstr("upstream /page"));

  EXPECT_TRUE(front->TailscaleClose().has_value());
  EXPECT_EQ(front->TailscaleFreeAddresses(), -1);
  EXPECT_TRUE(front->Close().has_value());
  // Close waited for both pumps, so both streams were read to their end.
  EXPECT_TRUE(p1->StreamEnded());
  EXPECT_TRUE(p2->StreamEnded());
}

TEST(FrontLocal, TailscaleSetupReportsActionsAndGivesTheOutcome) {
  testing::TempDir tmp("qvfront");
  Providers made;
  std::vector<std::string> actions;
  LogCapture logs;
  LocalConfig cfg;
  cfg.tailscale_dir = tmp / "ts";
  cfg.tailscale = made.Factory();
  cfg.log = base::Logger("test: ");
  cfg.events.setup_action = [&](const frontdoor::Event& e) { actions.push_back(e.step + " " + e.url); };
  auto front = Local::New(std::move(cfg));
  ASSERT_TRUE(front->TailscaleOpen().has_value());
  auto p = made.made[0];
  p->setup_events = {
      {"tailscale", "signing-in", "https://login.test/a", false, nullptr},
      {"tailscale", "", "", false, nullptr},
      {"tailscale", "enabling-https", "https://login.test/b", false, nullptr},
      {"tailscale", "", "", true, nullptr},
  };
  frontdoor::Event out = front->TailscaleSetup(base::Context::Background());
  EXPECT_TRUE(out.ready);
  EXPECT_EQ(out.url, "");
  EXPECT_THAT(actions, ::testing::ElementsAre("signing-in https://login.test/a", "enabling-https https://login.test/b"));

  // Once the provider is replaced its setup reports no more actions.
  actions.clear();
  p->setup_events = {{"tailscale", "signing-in", "https://login.test/c", false, nullptr}};
  p->before_each = [&] { ASSERT_TRUE(front->TailscaleOpen().has_value()); };
  out = front->TailscaleSetup(base::Context::Background());
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(out.provider, "");  // no outcome came

  // The nodes' own log: sign-in links never reach the log.
  p->cfg.node_logf("  To authenticate, visit: https://login.tailscale.test/x  ");
  p->cfg.node_logf("   ");
  p->cfg.node_logf(" magicsock: disco key changed ");
  std::string all = logs.All();
  EXPECT_THAT(all, HasSubstr("test: tsnet: magicsock: disco key changed\n"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("authenticate")));
  EXPECT_TRUE(front->Close().has_value());
}

TEST(FrontNodeLog, DropsEmptyLinesAndLinks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  hello world \n", "tsnet: hello world"},
      {"", ""},
      {" \t\n", ""},
      {"visit https://login.example/abc to sign in", ""},
      {"derp at wss://relay.example/derp", ""},
      {"a :// without a scheme stays", "tsnet: a :// without a scheme stays"},
      {"HTTP://UPPER is not a link by this rule", "tsnet: HTTP://UPPER is not a link by this rule"},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeLogLine(c.in), c.out) << c.in;
}

TEST(FrontLocal, CountsDroppedRequestsByID) {
  auto front = Routed({}, DeadURL());
  auto port = front->CloudflaredHold("app", 0);
  ASSERT_TRUE(port.has_value());
  front->CloudflaredServe("app", true);
  int64_t a = front->StartCount("app");
  int64_t b = front->StartCount("app");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_THAT(PlainGet(*port), HasSubstr("502"));
  EXPECT_EQ(front->StopCount(a), 1);
  EXPECT_EQ(front->StopCount(a), 0);  // already stopped
  EXPECT_EQ(front->StopCount(99), 0);  // never handed out
  EXPECT_THAT(PlainGet(*port), HasSubstr("502"));
  EXPECT_EQ(front->StopCount(b), 2);
  EXPECT_TRUE(front->Close().has_value());
}

// Close takes the Tailscale door down first, then the LAN listeners, then
// the Cloudflare part, waits for its own tasks and closes the proxy; no
// thread of the front is left afterwards.
TEST(FrontLocal, CloseInOrderLeavesNoTask) {
  App app("upstream");
  testing::TempDir tmp("qvfront");
  auto cert = MakeCert("lan.test");
  // Warm up whatever shared machinery the first connections start, so the
  // count below is the front's own threads only.
  {
    auto warm = Routed({}, app.URL());
    auto port = warm->CloudflaredHold("app", 0);
    warm->CloudflaredServe("app", true);
    EXPECT_THAT(PlainGet(*port), HasSubstr("upstream"));
    EXPECT_TRUE(warm->Close().has_value());
  }
  size_t before = Threads();

  Journal j;
  Providers made;
  made.j = &j;
  auto runner = std::make_shared<FakeRunner>(&j);
  LocalConfig cfg;
  cfg.tailscale_dir = tmp / "ts";
  cfg.tailscale = made.Factory();
  cfg.runner = runner;
  auto front = Routed(std::move(cfg), app.URL());
  auto lan_l = *ListenTCP("127.0.0.1", 0);
  front->SetLAN(LAN{cert.chain_pem, cert.key_pem, {{"app", "app.lan.test", lan_l}}, {}});
  ASSERT_TRUE(front->TailscaleOpen().has_value());
  auto held = front->CloudflaredHold("app", 0);
  ASSERT_TRUE(held.has_value());
  front->CloudflaredServe("app", true);
  auto p = made.made[0];
  // A visit left open on the proxy: Close must end it too.
  Pair open = ConnFor("app");
  p->Push(std::move(open.conn));
  (void)!write(open.client, "GET / HTTP/1.1\r\nHost: a\r\n", 25);
  ASSERT_TRUE(TLSGet(Port(*lan_l)).handshake);
  EXPECT_GT(Threads(), before);
  EXPECT_TRUE(ListensHere(*held));

  p->on_close = [&] { j.Add(lan_l->Closed() ? "lan closed" : "lan open"); };
  runner->on_stop = [&] { j.Add(lan_l->Closed() ? "lan closed" : "lan open"); };
  EXPECT_TRUE(front->Close().has_value());
  p->on_close = nullptr;
  runner->on_stop = nullptr;
  EXPECT_THAT(j.Get(), ::testing::ElementsAre("lan open", "tailscale closed p1", "lan closed", "cloudflared stop"));
  EXPECT_TRUE(p->StreamEnded());
  EXPECT_FALSE(ListensHere(*held));
  EXPECT_FALSE(TLSGet(Port(*lan_l)).handshake);
  // The visit left open was closed with the proxy.
  char b;
  EXPECT_EQ(read(open.client, &b, 1), 0);
  close(open.client);
  EXPECT_EQ(Threads(), before);
  // A second Close does nothing, and no door opens afterwards.
  EXPECT_TRUE(front->Close().has_value());
  EXPECT_FALSE(front->TailscaleOpen().has_value());
  ASSERT_EQ(made.made.size(), 2u);
  EXPECT_TRUE(made.made[1]->IsClosed());
  EXPECT_EQ(front->TailscaleFreeAddresses(), -1);
}

}  // namespace
}  // namespace qv::front
