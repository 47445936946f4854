// The store against a real ACME authority (pebble on loopback), answering
// its TLS-ALPN-01 validation through the proxy's own TLS side, and the
// handshakes and refusals that need no authority.
#include "qvd/certs/certs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/server.h"
#include "base/process.h"
#include "qvd/proxy/proxy.h"
#include "testing/cert.h"
#include "testing/loopback.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::certs {
namespace {

using namespace std::chrono_literals;

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Stands in for the relay: every connection to its port is one stream of
// the given kind for the given host, handed to the proxy.
class Relay {
 public:
  Relay(proxy::Proxy& p, std::string kind, std::string host) : p_(p), kind_(std::move(kind)), host_(std::move(host)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = qv::testing::FreePort();
    a.sin_port = htons(uint16_t(port_));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    th_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (!open_) {
          close(c);
          continue;
        }
        p_.ServeStream(kind_, host_, "127.0.0.1:5555", frontdoor::SocketStream(c));
      }
    });
  }
  ~Relay() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  // A closed relay drops every stream unserved.
  void SetOpen(bool open) { open_ = open; }

 private:
  proxy::Proxy& p_;
  std::string kind_, host_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> open_{true};
  std::thread th_;
};

struct Shake {
  bool ok = false;
  std::string alpn;
  std::string leaf;  // PEM
  std::string answer;  // to the request, when one was sent
};

// A client handshake to port with the server name and protocols offered.
Shake Handshake(int port, const std::string& sni, const std::vector<std::string>& protos,
                const std::string& request = "") {
  // A server that ends the handshake early must not end the test with it.
  signal(SIGPIPE, SIG_IGN);
  Shake out;
  int fd = Dial(port);
  if (fd < 0) return out;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  std::string wire;
  for (const auto& p : protos) wire += char(p.size()) + p;
  if (!wire.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    out.alpn.assign(reinterpret_cast<const char*>(p), p ? len : 0);
    if (X509* x = SSL_get1_peer_certificate(ssl)) {
      BIO* b = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(b, x);
      char* d = nullptr;
      long n = BIO_get_mem_data(b, &d);
      out.leaf.assign(d, size_t(n));
      BIO_free(b);
      X509_free(x);
    }
    if (!request.empty() && SSL_write(ssl, request.data(), int(request.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.answer.append(buf, size_t(n));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return out;
}

std::string FirstPEM(const std::string& chain) {
  auto end = chain.find("-----END CERTIFICATE-----");
  return end == std::string::npos ? "" : chain.substr(0, end + 25) + "\n";
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path, 1 << 20);
  return r ? *r : "";
}

std::unique_ptr<proxy::Proxy> ProxyFor(Certs* c, const std::map<std::string, proxy::Route>& routes) {
  proxy::Config pc;
  pc.threads = 1;
  if (c) pc.own_certs = c->Source();
  auto p = proxy::Proxy::New(std::move(pc));
  p->SetRoutes(routes);
  return p;
}

TEST(Certs, Names) {
  struct Case {
    std::string in, bare, www;
  } cases[] = {
      {"Example.COM.", "example.com", "www.example.com"},
      {"www.Example.com", "example.com", "www.example.com"},
      {"shop.example.com", "shop.example.com", "www.shop.example.com"},
  };
  for (const auto& c : cases) {
    auto n = Names(c.in);
    EXPECT_EQ(n[0], c.bare) << c.in;
    EXPECT_EQ(n[1], c.www) << c.in;
  }
}

// What a passed-through stream gets in its handshake, by name and offered
// protocols, and which streams are not served at all.
TEST(Certs, Handshakes) {
  testing::TempDir dir("qv-certs");
  auto tc = testing::MakeSelfSigned("own.test", "DNS:own.test, DNS:www.own.test");
  dir.Write("projects/app1/certs/own.test.crt", tc.cert_pem);
  dir.Write("projects/app1/certs/own.test.key", tc.key_pem, 0600);
  Certs certs({dir / "projects", dir / "acme", "", false, "", nullptr});
  EXPECT_FALSE(certs.Load("app1", "other.test"));
  ASSERT_TRUE(certs.Load("app1", "own.test"));
  EXPECT_TRUE(certs.Has("WWW.own.test"));
  EXPECT_FALSE(certs.Has("other.test"));

  std::map<std::string, proxy::Route> routes = {{"own.test", {"app1", false, "", {}}},
                                                {"gated.test", {"app1", true, "", {}}}};
  auto p = ProxyFor(&certs, routes);
  Relay own(*p, "tls-passthrough", "own.test");
  struct Case {
    std::string sni;
    std::vector<std::string> protos;
    bool ok;
    std::string alpn;
  } cases[] = {
      {"own.test", {"http/1.1"}, true, "http/1.1"},
      {"WWW.Own.Test.", {}, true, ""},
      // Only the authority's protocol, and no challenge under way.
      {"own.test", {"acme-tls/1"}, false, ""},
      // Not the challenge alone: the normal certificate, no HTTP/2.
      {"own.test", {"h2", "acme-tls/1"}, true, "acme-tls/1"},
      {"own.test", {"h2", "http/1.1"}, true, "http/1.1"},
      // No certificate and no fallback.
      {"unknown.test", {"http/1.1"}, false, ""},
  };
  for (const auto& c : cases) {
    Shake s = Handshake(own.port(), c.sni, c.protos);
    EXPECT_EQ(s.ok, c.ok) << c.sni << " " << c.protos.size();
    if (!c.ok) continue;
    EXPECT_EQ(s.alpn, c.alpn) << c.sni;
    EXPECT_EQ(s.leaf, tc.cert_pem) << c.sni;
  }

  // Past the handshake the stream is served as HTTP/1.1 for its route (an
  // app with no address yet).
  Shake http = Handshake(own.port(), "own.test", {"http/1.1"},
                         "GET / HTTP/1.1\r\nHost: own.test\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(http.ok);
  EXPECT_EQ(http.answer.substr(0, 12), "HTTP/1.1 503") << http.answer;
  EXPECT_NE(http.answer.find("The app is starting."), std::string::npos) << http.answer;

  // Closed before any handshake: a gated route, and a proxy without the
  // store.
  Relay gated(*p, "tls-passthrough", "gated.test");
  EXPECT_FALSE(Handshake(gated.port(), "own.test", {"http/1.1"}).ok);
  auto bare = ProxyFor(nullptr, routes);
  Relay none(*bare, "tls-passthrough", "own.test");
  EXPECT_FALSE(Handshake(none.port(), "own.test", {"http/1.1"}).ok);
}

// Refusals before any order: no authority, a domain or app id that may not
// be ordered, a damaged account key, and an authority whose answers don't
// hold up. Nothing is asked of the authority for the names.
TEST(Certs, RefusalsAndBadAnswers) {
  testing::TempDir dir("qv-certs");
  std::atomic<int> asked{0};
  std::atomic<int> mode{0};
  std::string base;
  http::ServerOptions so;
  so.handler = [&](const http::Request& r) {
    asked++;
    http::Response a;
    if (mode == 0) a.body = std::string(200 << 10, ' ') + "{}";  // over the size limit
    if (mode == 1)
      a.body = R"({"newNonce":")" + base + R"(/nonce","newAccount":"http://127.0.0.2:1/acct","newOrder":")" + base + R"(/order"})";
    if (mode == 2) a.body = "[1,2,3]";
    (void)r;
    return a;
  };
  auto srv = http::Server::Start(so);
  ASSERT_TRUE(srv);
  auto port = (*srv)->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  base = "http://127.0.0.1:" + std::to_string(*port);

  Certs none({dir / "projects", dir / "acme", "", false, "", nullptr});
  auto st = none.Obtain(base::Context::Background(), "app1", "own.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "proxy: no ACME directory configured");
  EXPECT_FALSE(base::ReadFile(dir / "acme/account.key", 1 << 20));

  Certs certs({dir / "projects", dir / "acme", base + "/dir", false, "", nullptr, 10ms});
  for (std::string bad : std::vector<std::string>{"localhost", "../../etc", "a b.test", "-x.test", "x..test", "x.123", "*.own.test",
                          std::string(250, 'a') + ".test", ""}) {
    auto s = certs.Obtain(base::Context::Background(), "app1", bad);
    EXPECT_FALSE(s) << bad;
  }
  EXPECT_FALSE(certs.Obtain(base::Context::Background(), "../app", "own.test"));
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(base::ReadFile(dir / "acme/account.key", 1 << 20));

  struct Case {
    int mode;
    std::string want;
  } cases[] = {
      {0, "byte limit"},
      {1, "off its own origin: http://127.0.0.2:1/acct"},
      {2, "not a JSON object"},
  };
  for (const auto& c : cases) {
    mode = c.mode;
    auto s = certs.Obtain(base::Context::Background(), "app1", "own.test");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("proxy: acme register: "), std::string::npos) << s.error().Message();
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
  }
  EXPECT_FALSE(certs.Has("own.test"));
  EXPECT_FALSE(base::ReadFile(dir / "projects/app1/certs/own.test.key", 1 << 20));

  // A damaged account key is reported and left as it is.
  dir.Write("acme/account.key", "garbage\n", 0600);
  st = certs.Obtain(base::Context::Background(), "app1", "own.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "proxy: bad ACME account key " + (dir / "acme/account.key"));
  EXPECT_EQ(Read(dir / "acme/account.key"), "garbage\n");
  (void)(*srv)->Close(base::Context::Background());
}

// pebble and its DNS stand-in on loopback, validating TLS-ALPN-01 at the
// given port of 127.0.0.1. Its directory address is known before it runs.
class Pebble {
 public:
  Pebble() : api_(qv::testing::FreePort()) { directory = "https://127.0.0.1:" + std::to_string(api_) + "/dir"; }
  bool Start(const testing::TempDir& dir, int tls_port) {
    int dns = qv::testing::FreePort();
    std::string cfg = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(api_) +
                      R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(qv::testing::FreePort()) +
                      R"(","certificate":")" + ca + R"(","privateKey":")" + (dir / "pebble/key.pem") +
                      R"(","httpPort":)" + std::to_string(qv::testing::FreePort()) + R"(,"tlsPort":)" + std::to_string(tls_port) +
                      R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    dir.Write("pebble/config.json", cfg);
    base::Command dnsc;
    dnsc.argv = {"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                 "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01", "", "-tlsalpn01", "",
                 "-management", "127.0.0.1:" + std::to_string(qv::testing::FreePort())};
    dnsc.kill_grace = 0ms;
    auto d = dnsc.Start(base::Context::Background());
    if (!d) return false;
    dns_ = std::move(*d);
    base::Command pc;
    pc.argv = {"pebble", "-config", dir / "pebble/config.json", "-dnsserver", "127.0.0.1:" + std::to_string(dns)};
    pc.env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"};
    pc.inherit_env = true;
    pc.kill_grace = 0ms;
    auto p = pc.Start(base::Context::Background());
    if (!p) return false;
    pebble_ = std::move(*p);
    // pebble makes its authority's keys before it listens; beside every
    // other test of the suite it once was not listening after 10 s.
    for (int i = 0; i < 600; i++) {
      int fd = Dial(api_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // pebble's own TLS certificate, which the store is told to trust.
  void MakeCA(const testing::TempDir& dir) {
    auto tc = testing::MakeSelfSigned("localhost", "IP:127.0.0.1, DNS:localhost");
    dir.Write("pebble/cert.pem", tc.cert_pem);
    dir.Write("pebble/key.pem", tc.key_pem, 0600);
    ca = dir / "pebble/cert.pem";
  }
  ~Pebble() {
    for (auto* p : {&pebble_, &dns_})
      if (*p) {
        (void)(*p)->Signal(SIGKILL);
        (void)(*p)->Wait();
      }
  }
  std::string directory, ca;

 private:
  int api_;
  std::unique_ptr<base::Process> pebble_, dns_;
};

bool HavePebble() {
  return access("/usr/bin/pebble", X_OK) == 0 && access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

Clock::time_point NotAfter(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  struct tm t{};
  if (x) ASN1_TIME_to_tm(X509_get0_notAfter(x), &t);
  X509_free(x);
  return Clock::from_time_t(timegm(&t));
}

TEST(Certs, ObtainRenewAndKeepThroughPebble) {
  if (!HavePebble()) GTEST_SKIP() << "pebble and pebble-challtestsrv are not installed (Debian package pebble)";
  testing::TempDir dir("qv-certs");
  Pebble pebble;
  pebble.MakeCA(dir);
  auto now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  CertsConfig cfg{dir / "projects", dir / "acme", pebble.directory, false, pebble.ca, nullptr, 100ms};
  cfg.now = [now] { return Clock::time_point(Clock::duration(now->load())); };
  Certs certs(cfg);
  std::map<std::string, proxy::Route> routes = {{"shop.test", {"app1", false, "", {}}},
                                                {"www.shop.test", {"app1", false, "", {}}}};
  auto p = ProxyFor(&certs, routes);
  Relay relay(*p, "tls-passthrough", "shop.test");
  ASSERT_TRUE(pebble.Start(dir, relay.port())) << "pebble did not start";

  auto obtain = [&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 3min);
    auto st = certs.Obtain(ctx, "app1", "Shop.test");
    cancel();
    return st;
  };
  auto st = obtain();
  ASSERT_TRUE(IsOk(st));

  // Stored with the modes of secrets and certificates.
  std::string crt = dir / "projects/app1/certs/shop.test.crt", key = dir / "projects/app1/certs/shop.test.key";
  EXPECT_EQ(ModeOf(crt), 0644u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(dir / "projects/app1/certs"), 0700u);
  EXPECT_EQ(ModeOf(dir / "acme"), 0700u);
  EXPECT_EQ(ModeOf(dir / "acme/account.key"), 0600u);
  EXPECT_NE(Read(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  std::string account = Read(dir / "acme/account.key");
  std::string first = Read(crt);
  EXPECT_TRUE(certs.Has("shop.test"));
  EXPECT_TRUE(certs.Has("www.shop.test"));
  // The challenge went with the order.
  EXPECT_FALSE(certs.Pick({"shop.test", {"acme-tls/1"}}));

  // Served to the next handshake for either name.
  for (std::string name : {"shop.test", "www.shop.test"}) {
    Shake s = Handshake(relay.port(), name, {"http/1.1"});
    ASSERT_TRUE(s.ok) << name;
    EXPECT_EQ(s.leaf, FirstPEM(first)) << name;
  }

  // Due again 30 days before its end.
  Clock::time_point end = NotAfter(first);
  now->store((end - 31 * 24h).time_since_epoch().count());
  EXPECT_FALSE(certs.Due("shop.test"));
  now->store((end - 29 * 24h).time_since_epoch().count());
  EXPECT_TRUE(certs.Due("shop.test"));

  // A round whose order fails (the validation finds no answer) keeps the
  // old certificate and says why; the next round orders again.
  std::vector<std::string> logged;
  auto log = [&](const std::string& s) { logged.push_back(s); };
  std::vector<Certs::Wanted> wanted = {{"app1", "shop.test"}};
  relay.SetOpen(false);
  certs.Keep(base::Context::Background(), wanted, 3min, log);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("qvd: certificate for shop.test: proxy: acme validation for "), std::string::npos)
      << logged[0];
  EXPECT_EQ(Read(crt), first);
  auto kept = certs.Pick({"shop.test", {"http/1.1"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->chain_pem, first);

  relay.SetOpen(true);
  certs.Keep(base::Context::Background(), wanted, 3min, log);
  EXPECT_EQ(logged.size(), 1u) << logged.back();
  std::string second = Read(crt);
  EXPECT_NE(second, first);
  Shake s = Handshake(relay.port(), "shop.test", {"http/1.1"});
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.leaf, FirstPEM(second));
  now->store(Clock::now().time_since_epoch().count());
  EXPECT_FALSE(certs.Due("shop.test"));
  // Nothing due: a round orders nothing.
  certs.Keep(base::Context::Background(), wanted, 3min, log);
  EXPECT_EQ(Read(crt), second);

  // The account key was kept and used again.
  EXPECT_EQ(Read(dir / "acme/account.key"), account);
}

}  // namespace
}  // namespace qv::certs
