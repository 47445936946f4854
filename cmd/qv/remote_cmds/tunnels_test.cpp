// db connect and the Studio as the client runs them: their words, the line
// that says where to connect, and bytes carried both ways through WebSocket
// streams of a small daemon on a Unix socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/db_tunnel.h"
#include "core/remotes/loopback_ports_test.h"
#include "core/remotes/studio.h"
#include "testing/shared_text.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::FreeRun;
using testing::Held;

TEST(ParseDBConnect, Words) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::string app;
    int port;
  } cases[] = {
      {{"connect", "myapp", "--port", "6543"}, true, "myapp", 6543},
      {{"connect", "--port", "6543", "myapp"}, true, "myapp", 6543},
      {{"connect", "myapp"}, true, "myapp", 0},
      {{"connect", "myapp", "--port", "0"}, false, "", 0},
      {{"connect", "myapp", "--port", "70000"}, false, "", 0},
      {{"connect", "myapp", "--port", "x"}, false, "", 0},
      {{"connect", "myapp", "other"}, false, "", 0},
      {{"connect"}, false, "", 0},
      {{"connect", "myapp", "--port"}, false, "", 0},
      {{"connect", "myapp", "--port", "1", "--port", "2"}, false, "", 0},
      {{"open", "myapp"}, false, "", 0},
  };
  for (const auto& k : cases) {
    std::string app = "unset";
    int port = -1;
    EXPECT_EQ(ParseDBConnect(k.words, &app, &port), k.ok) << base::json::Marshal(base::json::Value(k.words));
    if (k.ok) {
      EXPECT_EQ(app, k.app);
      EXPECT_EQ(port, k.port);
    }
  }
}

std::string B64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  return out;
}

// A daemon that hands out a login and echoes every WebSocket stream, or
// refuses the streams when refuse is set. As a Studio it answers each HTTP
// request carried in a stream with the Cookie header it got.
class EchoDaemon {
 public:
  EchoDaemon(const std::string& path, bool refuse, bool studio = false) : refuse_(refuse), studio_(studio) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~EchoDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int streams() const { return streams_; }
  std::string last_target() {
    std::lock_guard l(mu_);
    return target_;
  }

 private:
  static bool ReadN(int fd, std::string& buf, size_t n) {
    char tmp[4096];
    while (buf.size() < n) {
      ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf.append(tmp, got);
    }
    return true;
  }
  static void Send(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void Serve(int c) {
    std::string in;
    char tmp[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
      if (got <= 0) return;
      in.append(tmp, got);
    }
    const std::string head = in.substr(0, in.find("\r\n\r\n"));
    in.erase(0, head.size() + 4);
    {
      std::lock_guard l(mu_);
      target_ = head.substr(4, head.find(' ', 4) - 4);
    }
    size_t k = head.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) {
      const std::string body = R"({"user":"u","password":"p@w","database":"shop"})";
      Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
      ::shutdown(c, SHUT_WR);
      return;
    }
    if (refuse_) {
      const std::string body = R"({"id":"QV-MACHINE-003","sentence":"Not here."})";
      Send(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      ::shutdown(c, SHUT_WR);
      return;
    }
    std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
    std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), d);
    Send(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                B64(std::string(reinterpret_cast<char*>(d), sizeof d)) + "\r\n\r\n");
    ++streams_;
    std::string carried;
    for (;;) {
      if (!ReadN(c, in, 2)) return;
      int op = in[0] & 0x0f;
      size_t len = in[1] & 0x7f, h = 2;
      if (len == 126) {
        if (!ReadN(c, in, 4)) return;
        len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        h = 4;
      }
      if (!ReadN(c, in, h + 4 + len)) return;
      std::string mask = in.substr(h, 4), data = in.substr(h + 4, len);
      in.erase(0, h + 4 + len);
      for (size_t i = 0; i < data.size(); ++i) data[i] ^= mask[i % 4];
      if (op == 0x8) return;
      if (op == 0xA) continue;  // the answer to our ping
      if (studio_) {
        carried += data;
        size_t end = carried.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string head = carried.substr(0, end);
        // A chunked body is answered once whole, echoed as it came.
        std::string echo;
        if (head.find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
          // The last chunk's line, then its trailer up to an empty line.
          const size_t zero = carried.find("\r\n0\r\n", end + 2);
          const size_t done = zero == std::string::npos ? zero : carried.find("\r\n\r\n", zero + 3);
          if (done == std::string::npos) continue;
          echo = carried.substr(end + 4, done + 4 - (end + 4));
          carried.erase(0, done + 4);
        } else {
          carried.erase(0, end + 4);
        }
        std::string cookie;
        if (size_t at = head.find("\r\nCookie: "); at != std::string::npos) {
          cookie = head.substr(at + 10, head.find("\r\n", at + 2) - at - 10);
        }
        {
          std::lock_guard l(mu_);
          target_ = head;
        }
        const std::string said = echo.empty() ? cookie : echo;
        data = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(said.size()) + "\r\n\r\n" + said;
      }
      std::string f;
      f += static_cast<char>(0x82);
      if (data.size() < 126) {
        f += static_cast<char>(data.size());
      } else {
        f += static_cast<char>(126);
        f += static_cast<char>(data.size() >> 8);
        f += static_cast<char>(data.size() & 0xff);
      }
      // A ping first, which the client must answer without harm.
      Send(c, std::string("\x89\x01x", 3) + f + data);
    }
  }

  bool refuse_, studio_;
  int fd_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> streams_{0};
  std::string target_;
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
std::string Echo(int fd, const std::string& s) {
  EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  std::string got;
  char buf[4096];
  while (got.size() < s.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

struct Running {
  // Written by the command's thread while the test reads them.
  qv::testing::SharedText out, err;
  CLI cli;
  base::CancelFunc cancel;
  std::thread t;
  std::atomic<int> status{-1};
  int port = 0;

  Running(const std::string& sock, int first) {
    cli.out = &out;
    cli.err = &err;
    FirstDBPort = first;
    auto [ctx, c] = base::Context::WithCancel(base::Context::Background());
    cancel = c;
    t = std::thread([this, sock, ctx = ctx] {
      ClientTunnel tunnel(Client::NewForward("http://qvd", NewUnixTransport(sock), nullptr));
      status = cli.DBConnect(ctx, tunnel, 0, base::json::Value{{"id", "p 1"}, {"name", "Shop"}});
    });
  }
  ~Running() {
    cancel();
    t.join();
    FirstDBPort = 5432;
  }
};

TEST(DBConnect, CarriesEachConnectionOnItsOwnStreamUntilTheEnd) {
  qv::testing::TempDir tmp("qv-dbt");
  EchoDaemon d(tmp / "d.sock", false);
  int first = FreeRun();
  ASSERT_NE(first, 0);
  int taken = Held(first);  // the first port is busy: the next one is used
  Running r(tmp / "d.sock", first);
  for (int i = 0; i < 200 && r.out.str().find("Ctrl-C") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(r.out.str(), "postgresql://u:p%40w@127.0.0.1:" + std::to_string(first + 1) +
                             "/shop\nOpen until you press Ctrl-C.\n")
      << r.err.str();
  int a = Dial(first + 1), b = Dial(first + 1);
  EXPECT_EQ(Echo(a, "hello"), "hello");
  EXPECT_EQ(Echo(b, std::string(1000, 'z')), std::string(1000, 'z'));
  EXPECT_EQ(d.streams(), 2);
  EXPECT_EQ(d.last_target(), "/v1/projects/p%201/db/connect");
  ::close(a);
  EXPECT_EQ(Echo(b, "still"), "still");
  r.cancel();
  r.t.join();
  r.t = std::thread([] {});
  EXPECT_EQ(r.status, 0);
  char c;
  EXPECT_EQ(::recv(b, &c, 1, 0), 0);  // closed by the end of the command
  ::close(b);
  ::close(taken);
}

TEST(DBConnect, ARefusedStreamIsReportedAndTheCommandGoesOn) {
  qv::testing::TempDir tmp("qv-dbt");
  EchoDaemon d(tmp / "d.sock", true);
  int first = FreeRun();
  ASSERT_NE(first, 0);
  Running r(tmp / "d.sock", first);
  for (int i = 0; i < 200 && r.out.str().find("Ctrl-C") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int a = Dial(first);
  char c;
  EXPECT_EQ(::recv(a, &c, 1, 0), 0);
  ::close(a);
  for (int i = 0; i < 200 && r.err.str().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.status, -1);  // still serving
  r.cancel();
  r.t.join();
  r.t = std::thread([] {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.str().find("(QV-MACHINE-003)"), std::string::npos) << r.err.str();
}

// One request on a new connection; the whole answer (the server closes
// nothing, so the answer is read by its length).
// A request with the given extra header lines and body (sent as POST when
// there is one), and the answer once whole.
std::string Ask(int port, const std::string& host, const std::string& target, const std::string& cookie = "",
                const std::string& more_head = "", const std::string& body = "") {
  int fd = Dial(port);
  std::string req = (body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += more_head + "\r\n" + body;
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t n = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + n) break;
    }
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, r);
  }
  ::close(fd);
  return got;
}

TEST(Studio, OnlyTheOpenLinkAndItsCookieReachTheStudio) {
  qv::testing::TempDir tmp("qv-studio");
  EchoDaemon d(tmp / "d.sock", false, true);
  int first = FreeRun();
  ASSERT_NE(first, 0);
  FirstStudioPort = first;
  qv::testing::SharedText out, err;
  CLI cli;
  cli.out = &out;
  cli.err = &err;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> status{-1};
  std::thread t([&, ctx = ctx] {
    ClientStudio tunnel(Client::NewForward("http://qvd", NewUnixTransport(tmp / "d.sock"), nullptr));
    status = cli.Studio(ctx, tunnel, 0, base::json::Value{{"id", "p1"}, {"name", "Shop\x1b"}});
  });
  for (int i = 0; i < 200 && out.str().find("Ctrl-C") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string printed = out.str();
  // Studio for Shop: http://<16 hex>.localhost:<port>/quorvane-open/<43> (open it in your browser).
  const std::string lead = "Studio for Shop: http://";
  ASSERT_EQ(printed.rfind(lead, 0), 0u) << printed << err.str();
  const std::string host = printed.substr(lead.size(), 16) + ".localhost:" + std::to_string(first);
  const size_t open_at = printed.find("/quorvane-open/");
  ASSERT_NE(open_at, std::string::npos);
  const std::string key = printed.substr(open_at + 15, 43);
  EXPECT_EQ(printed.substr(lead.size(), open_at - lead.size()), host);
  EXPECT_EQ(printed.substr(open_at + 15 + 43, printed.find('\n') - open_at - 15 - 43), " (open it in your browser).");

  std::string other_key = key;
  other_key[0] = other_key[0] == 'A' ? 'B' : 'A';
  const std::string wrong = "Open Studio with the address `quorvane backend … studio` printed; this one isn't it.\n";
  struct Case {
    std::string host, target, cookie;
    std::string status_line, body;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(first), "/", "quorvane_studio=" + key, "HTTP/1.1 403 Forbidden", wrong},
      {host, "/quorvane-open/" + other_key, "", "HTTP/1.1 401 Unauthorized", wrong},
      {host, "/", "", "HTTP/1.1 401 Unauthorized", wrong},
      {host, "/", "quorvane_studio=" + other_key, "HTTP/1.1 401 Unauthorized", wrong},
      {host, "/tables?x=1", "theme=dark; quorvane_studio=" + key + "; sb=1", "HTTP/1.1 200 OK", "theme=dark; sb=1"},
      {host, "/", "quorvane_studio=" + key, "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    std::string got = Ask(first, c.host, c.target, c.cookie);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << c.target << " " << c.cookie;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << c.target << " " << c.cookie;
  }
  // A body in chunks (the Studio's own saves send them) reaches the Studio
  // as it was sent; broken framing, or chunks beside a length, never do.
  const std::string chunks = "5;ext=1\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\nX-Sum: 1\r\n\r\n";
  struct Body {
    std::string head, body, status_line, echoed;
  } bodies[] = {
      {"Transfer-Encoding: chunked\r\n", "5\r\nhelloXY0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"Transfer-Encoding: chunked\r\n", "g\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "hello", "HTTP/1.1 400 Bad Request", ""},
      {"Transfer-Encoding: gzip, chunked\r\n", chunks, "HTTP/1.1 400 Bad Request", ""},
      {"Transfer-Encoding: chunked\r\n", chunks, "HTTP/1.1 200 OK", chunks},
  };
  for (const Body& b : bodies) {
    std::string got = Ask(first, host, "/save", "quorvane_studio=" + key, b.head, b.body);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), b.status_line) << b.head << b.body;
    if (!b.echoed.empty()) {
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), b.echoed) << b.head;
    }
  }
  // The open link works as often as it is used.
  for (int i = 0; i < 2; ++i) {
    std::string open = Ask(first, host, "/quorvane-open/" + key);
    EXPECT_EQ(open.substr(0, open.find("\r\n")), "HTTP/1.1 303 See Other");
    EXPECT_NE(open.find("\r\nLocation: /\r\n"), std::string::npos);
    EXPECT_NE(open.find("\r\nSet-Cookie: quorvane_studio=" + key + "; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << open;
  }
  EXPECT_EQ(d.streams(), 5);  // one per allowed browser connection whose framing could be read
  EXPECT_NE(d.last_target().find("Host: " + host), std::string::npos);
  cancel();
  t.join();
  EXPECT_EQ(status, 0);
  FirstStudioPort = 54323;
}

}  // namespace
}  // namespace qv::remotes
