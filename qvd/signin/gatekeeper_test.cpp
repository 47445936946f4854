#include "qvd/signin/gatekeeper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "testing/cert.h"
#include "testing/loopback.h"
#include "testing/tls_peer.h"
#include "testing/temp_dir.h"

namespace qv::signin {
namespace {

using namespace std::chrono_literals;

std::string B64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t n = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(n >> k) & 63];
  }
  if (s.size() - i == 1) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    uint32_t n = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8;
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

base::Fd Listen(int* port) {
  auto l = testing::ListenLoopback(port);
  return l ? std::move(*l) : base::Fd();
}

base::Fd Connect(int port, const char* from = nullptr) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return {};
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// Everything the other side sends until it closes, or until limit.
std::string ReadAll(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char b[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, size_t(n));
  }
  return out;
}

// Reads until the text holds want, or limit.
std::string ReadUntil(int fd, std::string_view want, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char b[4096];
  while (out.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, size_t(n));
  }
  return out;
}

// A plain TCP peer standing in for a provider: keeps what its one client
// sends first and answers "pong:" with it.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = Listen(&port_);
    th_ = std::thread([this] {
      base::Fd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.Get() < 0) return;
      first_ = ReadUntil(c.Get(), "\n", 5000ms);
      const std::string a = "pong:" + first_;
      (void)::send(c.Get(), a.data(), a.size(), MSG_NOSIGNAL);
      ReadAll(c.Get(), 5000ms);
    });
  }
  ~EchoPeer() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    th_.join();
  }
  int Port() const { return port_; }

 private:
  base::Fd fd_;
  int port_ = 0;
  std::thread th_;
  std::string first_;
};

struct Fixture {
  std::string app = "app1";
  std::string signin_ip = "127.0.0.1";
  std::set<std::string> on = {"google"};
  std::map<std::string, std::vector<std::string>> names = {
      {"accounts.google.com", {"127.0.0.1"}}, {"github.com", {"127.0.0.1"}}, {"api.github.com", {"127.0.0.1"}}};
  bool loopback_ok = true;  // the public-address test lets 127.0.0.1 through
  int peer_port = 0;        // where the dial seam sends a port 443 connect
  std::atomic<int> resolves{0};
  std::mutex mu;
  std::vector<std::string> dialled;
  std::vector<std::string> log;
  GateCounts counts;
  GateCounts* counts_in = &counts;  // where the gatekeeper counts
  GateLimits limits;
  std::unique_ptr<Gatekeeper> gate;
  int port = 0;

  Fixture() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      log.emplace_back(l);
    });
  }
  ~Fixture() {
    gate.reset();
    base::SetLogSink(nullptr);
  }

  void Start() {
    GateDeps d;
    d.signin_ip = [this](const std::string& a) { return a == app ? signin_ip : ""; };
    d.login_ok = [this](const std::string& a, std::string_view u, std::string_view p) {
      return a == app && u == app && p == "relay-pw";
    };
    d.providers_on = [this](const std::string&) { return on; };
    d.net.resolve = [this](const base::Context&, const std::string& h) -> base::Result<std::vector<std::string>> {
      resolves++;
      auto it = names.find(h);
      if (it == names.end()) return base::New("no such host");
      return it->second;
    };
    d.net.addr_ok = [this](std::string_view a) { return (loopback_ok && a == "127.0.0.1") || build::PublicAddr(a); };
    d.dial = [this](const base::Context& ctx, const std::string& addr, int p) {
      {
        std::lock_guard lk(mu);
        dialled.push_back(addr + ":" + std::to_string(p));
      }
      return DialTCP(ctx, addr, p == 443 ? peer_port : p, 2000ms);
    };
    gate = std::make_unique<Gatekeeper>(app, std::move(d), base::Context::Background(), counts_in, limits);
    base::Fd l = Listen(&port);
    gate->Serve(std::move(l));
  }

  // Sends req and gives back all of the answer.
  std::string Ask(const std::string& req, const char* from = nullptr) {
    base::Fd c = Connect(port, from);
    EXPECT_GE(c.Get(), 0);
    (void)::send(c.Get(), req.data(), req.size(), MSG_NOSIGNAL);
    return ReadAll(c.Get());
  }

  // The log lines so far, time stamps cut off.
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto l : log) {
      const size_t q = l.find("qvd: ");
      l = l.substr(q == std::string::npos ? 0 : q);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    return out;
  }
};

std::string Connect443(const std::string& target, const std::string& auth) {
  std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!auth.empty()) r += "Proxy-Authorization: " + auth + "\r\n";
  return r + "\r\n";
}

const std::string kGood = "Basic " + B64("app1:relay-pw");

TEST(Gatekeeper, RefusalsAnswerAndLogTheirReason) {
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    std::string logged;  // the log line's target and reason
    std::set<std::string> on = {"google"};
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET http://accounts.google.com/ HTTP/1.1\r\nHost: accounts.google.com\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT http:accounts.google.com refused: not a CONNECT"},
      {"method in lower case", "connect accounts.google.com:443 HTTP/1.1\r\nProxy-Authorization: " + kGood + "\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT accounts.google.com:443 refused: not a CONNECT"},
      {"no login", Connect443("accounts.google.com:443", ""),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sign-in\"\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT accounts.google.com:443 refused: a wrong login"},
      {"wrong password", Connect443("accounts.google.com:443", "Basic " + B64("app1:nope")),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sign-in\"\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT accounts.google.com:443 refused: a wrong login"},
      {"another app's user", Connect443("accounts.google.com:443", "Basic " + B64("app2:relay-pw")),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sign-in\"\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT accounts.google.com:443 refused: a wrong login"},
      {"not Basic", Connect443("accounts.google.com:443", "Bearer " + B64("app1:relay-pw")),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sign-in\"\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT accounts.google.com:443 refused: a wrong login"},
      {"no port", Connect443("accounts.google.com", kGood),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "CONNECT accounts.google.com refused: not host:port"},
      {"port 80", Connect443("accounts.google.com:80", kGood), forbidden,
       "CONNECT accounts.google.com:80 refused: only port 443"},
      {"port with a leading zero", Connect443("accounts.google.com:0443", kGood), forbidden,
       "CONNECT accounts.google.com:0443 refused: only port 443"},
      {"empty port", Connect443("accounts.google.com:", kGood), forbidden,
       "CONNECT accounts.google.com: refused: only port 443"},
      {"some other host", Connect443("evil.example.com:443", kGood), forbidden,
       "CONNECT evil.example.com:443 refused: not a sign-in host of a provider that is on"},
      {"a suffix of an allowed name", Connect443("accounts.google.com.evil.example:443", kGood), forbidden,
       "CONNECT accounts.google.com.evil.example:443 refused: not a sign-in host of a provider that is on"},
      {"Google's host with only GitHub on", Connect443("accounts.google.com:443", kGood), forbidden,
       "CONNECT accounts.google.com:443 refused: not a sign-in host of a provider that is on", {"github"}},
      {"no provider on", Connect443("github.com:443", kGood), forbidden,
       "CONNECT github.com:443 refused: not a sign-in host of a provider that is on", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.on = c.on;
    f.Start();
    EXPECT_EQ(f.Ask(c.request), c.answer);
    const auto log = f.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "qvd: sign-in gatekeeper of app1: " + c.logged + " (1 refused)");
    EXPECT_EQ(f.counts.Refused("app1"), 1);
    EXPECT_EQ(f.counts.Allowed("app1"), 0);
    EXPECT_EQ(f.resolves.load(), 0) << "nothing is resolved before the checks pass";
    EXPECT_TRUE(f.dialled.empty());
  }
}

TEST(Gatekeeper, OnlyPublicResolutionsPass) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> addrs;  // nullopt: the name doesn't resolve
  };
  const std::vector<Case> cases = {
      {"loopback", std::vector<std::string>{"127.0.0.1"}},
      {"private", std::vector<std::string>{"10.92.7.1"}},
      {"link-local", std::vector<std::string>{"169.254.169.254"}},
      {"private IPv6", std::vector<std::string>{"fd00::1"}},
      {"mapped loopback", std::vector<std::string>{"::ffff:127.0.0.1"}},
      {"one public, one private", std::vector<std::string>{"140.82.112.3", "192.168.1.2"}},
      {"one private, one public", std::vector<std::string>{"192.168.1.2", "140.82.112.3"}},
      {"empty answer", std::vector<std::string>{}},
      {"unresolvable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.loopback_ok = false;  // the real public-address test
    f.names.clear();
    if (c.addrs) f.names["accounts.google.com"] = *c.addrs;
    f.Start();
    EXPECT_EQ(f.Ask(Connect443("accounts.google.com:443", kGood)),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(f.Log(), std::vector<std::string>{"qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:443 "
                                                "refused: it doesn't resolve to public addresses only (1 refused)"});
    EXPECT_TRUE(f.dialled.empty()) << "nothing is dialled for a refused name";
  }
}

TEST(Gatekeeper, ProviderThatDoesNotAnswerIs502) {
  Fixture f;
  int dead = 0;
  { base::Fd l = Listen(&dead); }  // a port nobody listens on any more
  f.peer_port = dead;
  f.Start();
  EXPECT_EQ(f.Ask(Connect443("accounts.google.com:443", kGood)),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(f.Log(), std::vector<std::string>{"qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:443 "
                                              "refused: no answer (1 refused)"});
}

TEST(Gatekeeper, ConnectionFromAnotherAddressGetsNoAnswer) {
  Fixture f;
  f.Start();
  // The app's copy, not its sign-in container: the right login to an
  // allowed host still opens nothing.
  EXPECT_EQ(f.Ask(Connect443("accounts.google.com:443", kGood), "127.0.0.2"), "");
  EXPECT_EQ(f.Log(), std::vector<std::string>{"qvd: sign-in gatekeeper of app1: a connection from 127.0.0.2 refused "
                                              "(not its sign-in service)"});
  EXPECT_EQ(f.counts.Refused("app1"), 0);
  EXPECT_EQ(f.resolves.load(), 0);

  // With no sign-in container running, nobody is let in.
  Fixture g;
  g.signin_ip = "";
  g.Start();
  EXPECT_EQ(g.Ask(Connect443("accounts.google.com:443", kGood)), "");
  EXPECT_EQ(g.Log(), std::vector<std::string>{"qvd: sign-in gatekeeper of app1: a connection from 127.0.0.1 refused "
                                              "(not its sign-in service)"});
}

TEST(Gatekeeper, UnreadableHeadsAreDroppedSilently) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_after = true;  // the client shuts its side after sending
  };
  const std::vector<Case> cases = {
      {"over the size limit", "CONNECT accounts.google.com:443 HTTP/1.1\r\nX-Pad: " + std::string(17000, 'a')},
      {"not HTTP", "hello there\r\n\r\n"},
      {"a header without a colon", "CONNECT accounts.google.com:443 HTTP/1.1\r\nbroken\r\n\r\n"},
      {"closed half way", "CONNECT accounts.google.com:443 HTTP/1.1\r\n"},
      {"too slow", "CONNECT accounts.google.com:443 HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.limits.head_time = 500ms;
    f.Start();
    base::Fd s = Connect(f.port);
    (void)::send(s.Get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    if (c.close_after) ::shutdown(s.Get(), SHUT_WR);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(s.Get(), 4000ms), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms) << "the gatekeeper closed it";
    EXPECT_TRUE(f.Log().empty());
    EXPECT_EQ(f.counts.Refused("app1"), 0);
  }
}

TEST(Gatekeeper, AllowedTargetsOpenATunnelToTheCheckedAddress) {
  struct Case {
    std::string name;
    std::string target;
    std::string auth;
    std::set<std::string> on;
  };
  const std::vector<Case> cases = {
      {"Google sign-in host", "accounts.google.com:443", kGood, {"google"}},
      {"GitHub's web host in upper case with a trailing dot", "GITHUB.COM.:443", kGood, {"github"}},
      {"scheme written in lower case", "api.github.com:443", "basic " + B64("app1:relay-pw"), {"github", "google"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPeer peer;
    Fixture f;
    f.on = c.on;
    f.peer_port = peer.Port();
    f.Start();
    base::Fd s = Connect(f.port);
    // The client's first bytes come right behind the request head, before
    // the answer: they must reach the provider first.
    const std::string req = Connect443(c.target, c.auth) + "hello-first\n";
    (void)::send(s.Get(), req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadUntil(s.Get(), "pong:hello-first\n"),
              "HTTP/1.1 200 Connection established\r\n\r\npong:hello-first\n");
    s.Reset();
    EXPECT_EQ(f.Log(), std::vector<std::string>{"qvd: sign-in gatekeeper of app1: CONNECT " + CleanHost(c.target) +
                                                " allowed (1 allowed)"});
    EXPECT_EQ(f.dialled, std::vector<std::string>{"127.0.0.1:443"});
    EXPECT_EQ(f.resolves.load(), 1) << "resolved once, never again for the connect";
    EXPECT_EQ(f.counts.Allowed("app1"), 1);
    EXPECT_EQ(f.counts.Refused("app1"), 0);
  }
}

TEST(Gatekeeper, CountsArePerAppAndApart) {
  GateCounts shared;
  EchoPeer peer;
  Fixture a;
  Fixture b;  // constructed last: its log sink sees both apps' lines
  b.app = "app2";
  for (Fixture* f : {&a, &b}) {
    f->counts_in = &shared;
    f->peer_port = peer.Port();
    f->Start();
  }
  for (int i = 0; i < 3; i++) a.Ask(Connect443("accounts.google.com:80", kGood));
  // app2's gatekeeper takes app2's login, and its counts are its own.
  b.Ask(Connect443("accounts.google.com:80", "Basic " + B64("app2:relay-pw")));
  {
    base::Fd s = Connect(a.port);
    const std::string req = Connect443("accounts.google.com:443", kGood) + "x\n";
    (void)::send(s.Get(), req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_NE(ReadUntil(s.Get(), "pong:"), "");
  }
  EXPECT_EQ(shared.Refused("app1"), 3);
  EXPECT_EQ(shared.Allowed("app1"), 1);
  EXPECT_EQ(shared.Refused("app2"), 1);
  EXPECT_EQ(shared.Allowed("app2"), 0);
  EXPECT_EQ(b.Log(), (std::vector<std::string>{
      "qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:80 refused: only port 443 (1 refused)",
      "qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:80 refused: only port 443 (2 refused)",
      "qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:80 refused: only port 443 (3 refused)",
      "qvd: sign-in gatekeeper of app2: CONNECT accounts.google.com:80 refused: only port 443 (1 refused)",
      "qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:443 allowed (1 allowed)"}));
}

TEST(Gatekeeper, BusyTunnelIsCutAtItsTime) {
  // The provider never stops talking; the tunnel ends at its time anyway.
  int pport = 0;
  base::Fd pl = Listen(&pport);
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    base::Fd c(::accept4(pl.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    while (!stop && c.Get() >= 0) {
      if (::send(c.Get(), "tick\n", 5, MSG_NOSIGNAL) != 5) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  {
    Fixture f;
    f.limits.tunnel_time = 1000ms;
    f.peer_port = pport;
    f.Start();
    base::Fd s = Connect(f.port);
    const std::string req = Connect443("accounts.google.com:443", kGood);
    (void)::send(s.Get(), req.data(), req.size(), MSG_NOSIGNAL);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = ReadAll(s.Get(), 5000ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection established\r\n\r\ntick\n")) << got.substr(0, 80);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3000ms);
  }
  stop = true;
  ::shutdown(pl.Get(), SHUT_RDWR);
  talker.join();
}

// A provider over TLS on loopback with a certificate for its sign-in name,
// reached by curl through the gatekeeper as the sign-in service reaches
// the real one.
TEST(Gatekeeper, HTTPSThroughTheTunnel) {
  testing::TempDir dir;
  testing::TLSPeer peer("accounts.google.com", "signed in\r\n");
  ASSERT_NE(peer.Port(), 0);
  const std::string ca = dir.path() + "/ca.pem";
  ASSERT_TRUE(base::WriteFileAtomic(ca, peer.CertPEM(), 0644));

  Fixture f;
  f.peer_port = peer.Port();
  f.Start();
  base::Command curl;
  curl.argv = {"curl", "-sS", "--max-time", "10", "--cacert", ca,
               "--proxy", "http://app1:relay-pw@127.0.0.1:" + std::to_string(f.port),
               "https://accounts.google.com/o/oauth2/v2/auth"};
  curl.env = {"PATH=/usr/bin:/bin"};
  curl.out = base::Output::Capture(1 << 16);
  curl.err = base::Output::Capture(1 << 16);
  auto r = curl.Run(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit.code, 0) << r->err;
  EXPECT_EQ(r->out, "signed in\r\n");
  ASSERT_EQ(peer.Heads().size(), 1u);
  EXPECT_TRUE(peer.Heads()[0].starts_with("GET /o/oauth2/v2/auth HTTP/1.1\r\n")) << peer.Heads()[0];
  EXPECT_EQ(f.dialled, std::vector<std::string>{"127.0.0.1:443"});
  EXPECT_EQ(f.Log(), std::vector<std::string>{
                         "qvd: sign-in gatekeeper of app1: CONNECT accounts.google.com:443 allowed (1 allowed)"});
}

TEST(Gatekeeper, ProxyLoginAndCleanHost) {
  struct Login {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Login> logins = {
      {"Basic " + B64("app1:pw"), std::pair<std::string, std::string>{"app1", "pw"}},
      {"  bAsIc   " + B64("u:p:with:colons") + "  ", std::pair<std::string, std::string>{"u", "p:with:colons"}},
      {"Basic " + B64("u:"), std::pair<std::string, std::string>{"u", ""}},
      {"Basic " + B64("nocolon"), std::nullopt},
      {"Basic", std::nullopt},
      {"Digest " + B64("u:p"), std::nullopt},
      {"Basic dTpwdw", std::nullopt},  // "u:pw" without its padding
      {"Basic dT-w", std::nullopt},    // the URL alphabet
      {"Basic dTpw=x==", std::nullopt},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.value);
    const auto got = ParseProxyLogin(l.value);
    ASSERT_EQ(got.has_value(), l.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, l.want->first);
      EXPECT_EQ(got->password, l.want->second);
    }
  }
  EXPECT_EQ(CleanHost("evil\r\nqvd: fake line [x]:443"), "evilqvd:fakelinex:443");
  EXPECT_EQ(CleanHost(std::string(100, 'a')), std::string(80, 'a'));
}

}  // namespace
}  // namespace qv::signin
