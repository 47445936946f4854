// Previews on their loopback ports, against an app served on loopback and
// a site in a temporary folder.
#include "qvd/proxy/preview.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "qvd/proxy/visitors_test.h"
#include "testing/temp_dir.h"

namespace qv::proxy {
namespace {

using namespace std::chrono_literals;
namespace qh = qv::http;

// An app that answers with what reached it.
struct EchoApp {
  std::unique_ptr<qh::Server> srv;
  int port = 0;
  std::function<void()> before_answer;
  EchoApp() {
    qh::ServerOptions o;
    o.handler = [this](const qh::Request& r) {
      if (before_answer) before_answer();
      qh::Response res;
      auto show = [&](const char* name) {
        return std::string(name) + "=" + (r.headers.Has(name) ? "[" + r.headers.Get(name) + "]" : "none") + "\n";
      };
      res.body = r.method + " " + r.target + "\n" + show("Authorization") + show("Cookie") + show("X-Forwarded-For") +
                 show("X-Forwarded-Proto") + show("X-Forwarded-Host") + show("Host") + "body=" + r.body;
      res.headers.Set("Set-Cookie", "app=1");
      return res;
    };
    auto s = qh::Server::Start(std::move(o));
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
    port = *srv->ListenTcp("127.0.0.1", 0);
  }
  ~EchoApp() { (void)srv->Close(base::Context::Background()); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

qh::Response Ask(int port, const std::string& host, const std::string& method = "GET", const std::string& target = "/",
                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  qh::Client c(qh::ClientOptions::Tcp("127.0.0.1", port));
  qh::Request r;
  r.method = method;
  r.target = target;
  r.body = std::move(body);
  r.headers.Set("Host", host);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  auto got = c.Do(base::Context::Background(), r);
  EXPECT_TRUE(got.has_value());
  return got ? *got : qh::Response{};
}

// A port in the preview range that this test holds, so nothing else can
// take it.
struct Held {
  int fd = -1, port = 0;
  Held() {
    for (int p = kPreviewFirstPort; p <= kPreviewLastPort && fd < 0; ++p) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 1) == 0) {
        fd = s;
        port = p;
      } else {
        close(s);
      }
    }
  }
  ~Held() {
    if (fd >= 0) close(fd);
  }
};

TEST(Preview, AnswersOnlyAtItsOwnAddress) {
  EchoApp app;
  auto p = StartPreviewFree({}, {.site = nullptr, .app = [&] { return std::pair{app.URL(), true}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  EXPECT_GE(port, kPreviewFirstPort);
  EXPECT_LE(port, kPreviewLastPort);
  std::string ps = std::to_string(port);
  EXPECT_EQ((*p)->URL(), "http://127.0.0.1:" + ps + "/");
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost:" + ps, 200}, {"127.0.0.1:" + ps, 200}, {"LocalHost:" + ps, 200},
      {"localhost", 421},       {"127.0.0.1", 421},       {"example.com:" + ps, 421},
      {"localhost:1", 421},     {"[::1]:" + ps, 421},     {"localhost:" + ps + "0", 421},
  };
  for (const auto& c : cases) {
    auto r = Ask(port, c.host);
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(r.body, "Misdirected request: the preview answers only at http://127.0.0.1:" + ps + "/\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Preview, ForwardsWithoutTheDashboardsCredentials) {
  EchoApp app;
  std::atomic<int> counted{0};
  auto p = StartPreviewFree({}, {.site = nullptr,
                                 .app = [&] { return std::pair{app.URL(), true}; },
                                 .count = [&] { ++counted; }});
  ASSERT_TRUE(p.has_value());
  std::string host = "localhost:" + std::to_string((*p)->Port());
  auto r = Ask((*p)->Port(), host, "POST", "/a/b?x=1",
               {{"Authorization", "Bearer dashboard-token"},
                {"Cookie", "quorvane-ui-session=abc; theme=dark"},
                {"Cookie", "quorvane-ui=1; __Host-quorvane-gate-app=g; a=b; bad name=1"},
                {"X-Forwarded-For", "198.51.100.7"},
                {"X-Real-IP", "198.51.100.7"}},
               "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /a/b?x=1\nAuthorization=none\nCookie=[theme=dark; a=b]\nX-Forwarded-For=none\n"
                    "X-Forwarded-Proto=[https]\nX-Forwarded-Host=[" + host + "]\nHost=[" + host + "]\nbody=hello");
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "app=1");
  // Without cookies of its own, the app gets no Cookie header at all.
  auto none = Ask((*p)->Port(), host, "GET", "/", {{"Cookie", "quorvane-ui-session=abc"}});
  EXPECT_NE(none.body.find("Cookie=none"), std::string::npos);
  EXPECT_EQ(counted.load(), 2);
}

TEST(Preview, StartingAppsStaticSitesAndBrokenAddresses) {
  qv::testing::TempDir tmp;
  tmp.Write("out/index.html", "<h1>site</h1>");
  std::string addr;
  bool is_app = true;
  std::atomic<int> counted{0};
  auto p = StartPreviewFree({}, {.site = [&]() -> base::Result<Site> { return Site{tmp / "out", {}}; },
                                 .app = [&] { return std::pair{addr, is_app}; },
                                 .count = [&] { ++counted; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);

  auto starting = Ask(port, host);
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.body, "The app is starting.\n");
  EXPECT_EQ(counted.load(), 0);  // not counted while the app starts

  addr = "not a url";
  auto bad = Ask(port, host);
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, "Bad gateway\n");

  {
    // Nothing listens there any more.
    EchoApp gone;
    addr = gone.URL();
  }
  auto dead = Ask(port, host);
  EXPECT_EQ(dead.status, 502);
  EXPECT_EQ(dead.body, "");

  is_app = false;
  auto site = Ask(port, host);
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body, "<h1>site</h1>");
  EXPECT_EQ(Ask(port, host, "GET", "/.env").status, 404);
  EXPECT_EQ(counted.load(), 4);
}

TEST(Preview, Ports) {
  std::set<int> all;
  for (int port = kPreviewFirstPort; port <= kPreviewLastPort; ++port) all.insert(port);
  auto none = FreePort(all);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrPortBusy));
  EXPECT_EQ(none.error().Message(), "proxy: preview port busy");
  auto nostart = StartPreviewFree(all, {});
  ASSERT_FALSE(nostart.has_value());
  EXPECT_TRUE(base::Is(nostart.error(), ErrPortBusy));

  // A port another program holds is skipped, used set or not.
  Held held;
  ASSERT_GT(held.port, 0);
  auto free = FreePort({});
  ASSERT_TRUE(free.has_value());
  EXPECT_NE(*free, held.port);
  std::set<int> below;
  for (int port = kPreviewFirstPort; port < held.port; ++port) below.insert(port);
  auto next = FreePort(below);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, held.port);
  auto busy = StartPreviewFor(held.port, {});
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), ErrPortBusy));
}

TEST(Preview, RequestsAreInFlightUntilAnswered) {
  EchoApp app;
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  app.before_answer = [&] {
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  auto p = StartPreviewFree({}, {.site = nullptr, .app = [&] { return std::pair{app.URL(), true}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::thread visitor([&] { Ask(port, "localhost:" + std::to_string(port)); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return arrived; });
  }
  EXPECT_EQ(PreviewInFlight(app.URL()), 1);
  EXPECT_FALSE(WaitIdle(base::Context::Background(), app.URL(), 0ns));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(WaitIdle(base::Context::Background(), app.URL(), 10s));
  visitor.join();
  (*p)->Close();
}

// A copy that is stopped leaves the preview's kept connections to it
// silent, never closed, and a later copy may get its address: the preview
// must not send a request down a connection kept for an earlier copy.
TEST(Preview, AKeptConnectionToAnEarlierCopyIsNotUsedForALaterOneAtItsAddress) {
  // The first copy answers once, keeps the connection and then goes
  // silent, as a stopped sandbox does.
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  socklen_t len = sizeof a;
  getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string at = "http://127.0.0.1:" + std::to_string(port);
  int kept = -1;
  std::thread first([&] {
    kept = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(kept, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst\n";
    (void)send(kept, answer.data(), answer.size(), MSG_NOSIGNAL);
  });

  EchoApp between;
  std::mutex mu;
  std::string current = at;
  auto p = StartPreviewFree({}, {.site = nullptr, .app = [&] {
                                   std::lock_guard lk(mu);
                                   return std::pair{current, true};
                                 }});
  ASSERT_TRUE(p.has_value());
  const int pport = (*p)->Port();
  const std::string host = "localhost:" + std::to_string(pport);
  auto ask = [&]() -> std::pair<int, std::string> {
    qh::Client c(qh::ClientOptions::Tcp("127.0.0.1", pport));
    qh::Request r;
    r.headers.Set("Host", host);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
    auto got = c.Do(ctx, r);
    cancel();
    if (!got) return {0, got.error().Message()};
    return {got->status, got->body};
  };
  EXPECT_EQ(ask(), (std::pair<int, std::string>{200, "first\n"}));
  first.join();
  close(ln);

  {
    std::lock_guard lk(mu);
    current = between.URL();
  }
  EXPECT_EQ(ask().first, 200);

  // A later copy at the first one's address.
  qh::ServerOptions o;
  o.handler = [](const qh::Request&) {
    qh::Response r;
    r.body = "later\n";
    return r;
  };
  auto later = qh::Server::Start(std::move(o));
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE((*later)->ListenTcp("127.0.0.1", port).has_value());
  {
    std::lock_guard lk(mu);
    current = at;
  }
  EXPECT_EQ(ask(), (std::pair<int, std::string>{200, "later\n"}));
  (*p)->Close();
  (void)(*later)->Close(base::Context::Background());
  if (kept >= 0) close(kept);
}

// A protocol switch passes through the preview, without the dashboard's
// token, and bytes flow both ways after the 101; Close ends it.
TEST(Preview, UpgradesPassThrough) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string app_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string seen_head;
  std::thread app([&] {
    int c = accept(lfd, nullptr, nullptr);
    std::string in;
    char b[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      in.append(b, size_t(n));
    }
    seen_head = in.substr(0, in.find("\r\n\r\n") + 4);
    std::string rest = in.substr(seen_head.size());
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (!rest.empty()) send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
    for (;;) {
      ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      send(c, b, size_t(n), MSG_NOSIGNAL);
    }
    close(c);
  });
  auto p = StartPreviewFree({}, {.site = nullptr, .app = [&] { return std::pair{app_url, true}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_port = htons(uint16_t(port));
  pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  std::string req = "GET /live HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nAuthorization: Bearer t\r\n\r\nfirst";
  send(c, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char b[4096];
  while (got.find("first") == std::string::npos) {
    ssize_t n = recv(c, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  send(c, "ping", 4, MSG_NOSIGNAL);
  std::string echo;
  while (echo.size() < 4) {
    ssize_t n = recv(c, b, sizeof b, 0);
    if (n <= 0) break;
    echo.append(b, size_t(n));
  }
  EXPECT_EQ(echo, "ping");
  EXPECT_EQ(PreviewInFlight(app_url), 1);
  (*p)->Close();  // ends the spliced connection too
  app.join();
  close(c);
  close(lfd);
  EXPECT_EQ(seen_head.rfind("GET /live HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(seen_head.find("Authorization"), std::string::npos);
  EXPECT_NE(seen_head.find("Upgrade: websocket\r\n"), std::string::npos);
  EXPECT_EQ(PreviewInFlight(app_url), 0);
}

// A site with one large file and one small one.
struct TwoFiles {
  static constexpr size_t kBig = 2 << 20;
  qv::testing::TempDir tmp;
  TwoFiles() {
    tmp.Write("out/big.bin", std::string(kBig, 'x'));
    tmp.Write("out/small.txt", "a small file");
  }
  SiteFunc Site() {
    return [this]() -> base::Result<proxy::Site> { return proxy::Site{tmp / "out", {}}; };
  }
};

// More visitors than the server has handler threads ask for a large file
// five times each and never read: the port must go on answering others.
TEST(Preview, VisitorsWhoStopReadingDontHoldTheDoor) {
  TwoFiles files;
  auto p = StartPreviewFree({}, {.site = files.Site(), .app = [] { return std::pair<std::string, bool>{"", false}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<visitors::Staller>> stalled;
  for (int i = 0; i < 80; ++i) {
    stalled.push_back(std::make_unique<visitors::Staller>(port, "/big.bin", host));
    ASSERT_GE(stalled.back()->fd, 0);
  }
  // Their answers begin and fill what the kernels hold.
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 3; ++i) {
    auto took = visitors::TimedGet(port, "/small.txt", host, "a small file", 1s);
    EXPECT_TRUE(took.has_value()) << "request " << i << " got no answer within a second";
  }
  stalled.clear();
  (*p)->Close();
}

// Close ends the connections the loops still serve, whichever loop took
// them: kept ones between requests and ones stalled in the middle of an
// answer. It returns once they are gone, and each visitor sees its end.
TEST(Preview, CloseEndsEveryConnectionOnTheLoops) {
  TwoFiles files;
  auto p = StartPreviewFree({}, {.site = files.Site(), .app = [] { return std::pair<std::string, bool>{"", false}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Kept: each has had its answer and waits for its next request.
  std::vector<int> kept;
  for (int i = 0; i < 8; ++i) {
    int fd = visitors::Connect(port, 0);
    ASSERT_GE(fd, 0);
    kept.push_back(fd);
    ASSERT_TRUE(visitors::SendAll(fd, visitors::Get("/small.txt", host)));
    std::string got;
    char b[4096];
    while (got.find("a small file") == std::string::npos) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      ASSERT_GT(n, 0) << "kept connection " << i << " got no whole answer";
      got.append(b, size_t(n));
    }
  }
  std::vector<std::unique_ptr<visitors::Staller>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<visitors::Staller>(port, "/big.bin", host));
    ASSERT_GE(stalled.back()->fd, 0);
  }
  std::this_thread::sleep_for(300ms);

  std::promise<void> closed;
  auto done = closed.get_future();
  std::thread([&p, &closed] {
    (*p)->Close();
    closed.set_value();
  }).detach();
  if (done.wait_for(5s) != std::future_status::ready) {
    // Close still waits for a connection it did not end: the test can't
    // unwind past it, so it stops here.
    ADD_FAILURE() << "Close did not end the loops' connections";
    std::fflush(nullptr);
    std::_Exit(1);
  }

  for (size_t i = 0; i < kept.size(); ++i) {
    timeval tv{2, 0};
    setsockopt(kept[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    ssize_t n = recv(kept[i], b, sizeof b, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "kept connection " << i << " still open";
    close(kept[i]);
  }
  for (size_t i = 0; i < stalled.size(); ++i) {
    auto [bytes, ended] = visitors::DrainUntilEnd(stalled[i]->fd, 2s);
    EXPECT_TRUE(ended) << "stalled connection " << i << " still open after " << bytes << " bytes";
  }
  EXPECT_FALSE(visitors::TimedGet(port, "/small.txt", host, "a small file", 500ms).has_value());
}

// The write limit counts time without progress, not the length of an
// answer: a visitor who stops reading is let go, one who reads slowly but
// steadily gets all of it.
TEST(StaticServing, AWriteWithoutProgressEndsTheConnection) {
  TwoFiles files;
  qh::ServerOptions o;
  o.stream_handler = StaticSite(files.Site());
  o.write_timeout = 300ms;
  auto srv = qh::Server::Start(std::move(o));
  ASSERT_TRUE(srv.has_value());
  int port = *(*srv)->ListenTcp("127.0.0.1", 0);
  std::string host = "127.0.0.1:" + std::to_string(port);

  {
    visitors::Staller stalled(port, "/big.bin", host);
    ASSERT_GE(stalled.fd, 0);
    std::this_thread::sleep_for(1200ms);
    // What the kernels held still comes, then the end; never all five.
    auto [bytes, ended] = visitors::DrainUntilEnd(stalled.fd, 3s);
    EXPECT_TRUE(ended) << "the stalled connection was kept";
    EXPECT_LT(bytes, 5 * TwoFiles::kBig);
  }
  {
    // Larger than what the kernels hold, so that the server waits on the
    // reader for most of it.
    constexpr size_t kHuge = 8 << 20;
    files.tmp.Write("out/huge.bin", std::string(kHuge, 'y'));
    int fd = visitors::Connect(port, 256 << 10);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(visitors::SendAll(fd, visitors::Get("/huge.bin", host, true)));
    uint64_t total = 0;
    auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(256 << 10);
    for (;;) {
      std::this_thread::sleep_for(50ms);
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += uint64_t(n);
    }
    close(fd);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 900ms) << "the reader was not slow enough to show anything";
    EXPECT_GT(total, kHuge);  // the head and the whole file
  }
  (void)(*srv)->Close(base::Context::Background());
}

}  // namespace
}  // namespace qv::proxy

namespace qv::proxy {
namespace {

// A raw TCP connection to 127.0.0.1:port, as a browser keeps one: no
// options of its own.
struct Visitor {
  int fd = -1;
  std::string buf;
  explicit Visitor(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Visitor() { close(fd); }
  void Send(const std::string& s) { EXPECT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // One whole answer with a Content-Length, or what came before the
  // connection ended.
  std::string Answer() {
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf.find("Content-Length: ");
        size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(buf.substr(cl + 16));
        if (buf.size() >= end + 4 + len) {
          std::string out = buf.substr(0, end + 4 + len);
          buf.erase(0, end + 4 + len);
          return out;
        }
      }
      char chunk[65536];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::exchange(buf, "");
      buf.append(chunk, size_t(n));
    }
  }
};

// Every request on a kept connection is answered at once, not after the
// visitor's delayed acknowledgement of the answer before it (about 40 ms
// each when the head and the body leave in two small writes).
TEST(Preview, KeptConnectionsAreAnsweredWithoutStalls) {
  qv::testing::TempDir tmp;
  std::string page(1024, 'x');
  tmp.Write("out/index.html", page);
  tmp.Write("out/big.bin", std::string(64 << 10, 'y'));
  auto p = StartPreviewFree({}, {.site = [&]() -> base::Result<Site> { return Site{tmp / "out", {}}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string ask_big = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  Visitor v(port);
  v.Send(ask);
  ASSERT_NE(v.Answer().find(page), std::string::npos);  // the first, which never stalled
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    v.Send(i % 2 ? ask_big : ask);
    std::string a = v.Answer();
    ASSERT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.substr(0, 200);
    EXPECT_EQ(a.size() - a.find("\r\n\r\n") - 4, i % 2 ? size_t(64 << 10) : page.size());
  }
  auto took = std::chrono::steady_clock::now() - start;
  // Generous: ten answers on loopback take a few milliseconds.
  EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The segments a visitor's connection has received so far.
uint32_t SegmentsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return info.tcpi_segs_in;
}

// An answer after which the connection closes brings the close with its
// last bytes: the visitor gets no more segments for the whole exchange
// than for the same answer on a connection it keeps. Both for a small file
// and for one the kernel sends from the file itself (sendfile), each well
// within a loopback segment.
TEST(Preview, AClosingAnswerBringsTheCloseWithIt) {
  qv::testing::TempDir tmp;
  tmp.Write("out/small.txt", std::string(1000, 's'));
  tmp.Write("out/mid.bin", std::string(40 << 10, 'm'));
  auto p = StartPreviewFree({}, {.site = [&]() -> base::Result<Site> { return Site{tmp / "out", {}}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  for (std::string path : {"/small.txt", "/mid.bin"}) {
    std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    Visitor kept(port);
    kept.Send(ask + "\r\n");
    std::string a = kept.Answer();
    ASSERT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path;
    uint32_t kept_segments = SegmentsIn(kept.fd);

    Visitor closing(port);
    closing.Send(ask + "Connection: close\r\n\r\n");
    std::string b = closing.Answer();
    ASSERT_EQ(b.substr(b.find("\r\n\r\n")), a.substr(a.find("\r\n\r\n"))) << path;
    ASSERT_EQ(closing.Answer(), "") << path;  // the end came
    EXPECT_LE(SegmentsIn(closing.fd), kept_segments) << path << ": the close came in a segment of its own";
  }
}

// With a serving count each loop keeps what the site said while the count
// stays, and asks again once it moves; a site that could not be had is
// asked again on the next request.
TEST(Preview, WithAServingCountTheSiteIsAskedOnceItMoves) {
  qv::testing::TempDir tmp;
  tmp.Write("a/index.html", "A");
  tmp.Write("b/index.html", "B");
  std::mutex mu;
  std::string current = tmp / "a";
  bool fail = false;
  int asked = 0;
  std::atomic<uint64_t> count{1};
  PreviewFuncs f;
  f.site = [&]() -> base::Result<Site> {
    std::lock_guard lk(mu);
    ++asked;
    if (fail) return base::New("no release");
    return Site{current, {}};
  };
  f.version = [&] { return count.load(); };
  auto p = StartPreviewFree({}, f);
  ASSERT_TRUE(p.has_value());
  std::string host = "127.0.0.1:" + std::to_string((*p)->Port());
  auto body = [&] { return Ask((*p)->Port(), host).body; };
  auto asks = [&] {
    std::lock_guard lk(mu);
    return asked;
  };
  auto set = [&](std::string dir, bool failing) {
    std::lock_guard lk(mu);
    current = std::move(dir);
    fail = failing;
  };

  // New connections, which the loops take in turn.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(body(), "A");
  int first = asks();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 4);  // once or twice per loop: the connection and its request
  set(tmp / "b", false);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(body(), "A") << "the count did not move";
  EXPECT_EQ(asks(), first);
  count++;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(body(), "B");
  EXPECT_LE(asks(), 2 * first);

  set(tmp / "b", true);
  count++;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(body(), "404 page not found\n");
  int failed = asks();
  EXPECT_EQ(body(), "404 page not found\n");
  EXPECT_GT(asks(), failed) << "a failed site was kept";
  set(tmp / "b", false);
  EXPECT_EQ(body(), "B");
}

// Answers whose writes must wait for the visitor still come whole and in
// order: a visitor with a small receive buffer asks for many answers in
// one go and reads them only later, so that the kernel soon takes no more
// and each kind of answer (a small file's kept bytes, a range of one, a
// plain 404, a file read from disk, one sent from the page cache) is left
// in the middle of a write.
TEST(Preview, AnswersThatWaitForTheVisitorComeWhole) {
  qv::testing::TempDir tmp;
  auto body = [](size_t n, char salt) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = char('a' + (i * 7 + size_t(salt)) % 26);
    return b;
  };
  const std::string small = body(12 << 10, 's'), mid = body(100 << 10, 'm');
  tmp.Write("out/small.txt", small);
  tmp.Write("out/mid.txt", mid);
  auto p = StartPreviewFree({}, {.site = [&]() -> base::Result<Site> { return Site{tmp / "out", {}}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Ask {
    std::string head;
    std::string status, body;
  };
  std::vector<Ask> asks;
  // More than a loopback connection's buffers hold (a few MiB).
  for (int i = 0; i < 400; ++i) {
    asks.push_back({"GET /small.txt HTTP/1.1\r\n", "200", small});
    asks.push_back({"GET /small.txt HTTP/1.1\r\nRange: bytes=100-8099\r\n", "206", small.substr(100, 8000)});
    asks.push_back({"GET /nothing HTTP/1.1\r\n", "404", "404 page not found\n"});
    if (i % 40 == 0) {
      asks.push_back({"GET /mid.txt HTTP/1.1\r\nRange: bytes=10-20009\r\n", "206", mid.substr(10, 20000)});
      asks.push_back({"GET /mid.txt HTTP/1.1\r\n", "200", mid});
    }
  }
  int fd = visitors::Connect(port);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string all;
  for (const Ask& a : asks) all += a.head + host + "\r\n";
  ASSERT_TRUE(visitors::SendAll(fd, all));
  // The answers fill what the kernels hold, and the loop waits on the rest.
  std::this_thread::sleep_for(300ms);
  Visitor v(port);
  ::close(v.fd);
  v.fd = fd;
  for (size_t i = 0; i < asks.size(); ++i) {
    std::string a = v.Answer();
    ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 " + asks[i].status) << i << ": " << asks[i].head;
    ASSERT_EQ(a.substr(a.find("\r\n\r\n") + 4), asks[i].body) << i << ": " << asks[i].head;
  }
}

// A connection's first request is served at once when its head came with
// the connection; whatever else came, or comes later, goes on as before:
// a head in two pieces, more requests on the same connection (at once and
// after a wait), a body, a head that is wrong, one that is too large.
TEST(Preview, FirstRequestsServedAtOnceOrLater) {
  qv::testing::TempDir tmp;
  tmp.Write("out/a.txt", "alpha");
  auto p = StartPreviewFree({}, {.site = [&]() -> base::Result<Site> { return Site{tmp / "out", {}}; }});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string get = "GET /a.txt HTTP/1.1\r\n" + host + "\r\n";
  auto status = [](const std::string& a) { return a.substr(0, 12); };
  auto body = [](const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); };
  {
    Visitor v(port);
    v.Send(get.substr(0, 20));
    std::this_thread::sleep_for(50ms);
    v.Send(get.substr(20) + get);
    for (int i = 0; i < 2; ++i) {
      std::string a = v.Answer();
      EXPECT_EQ(status(a), "HTTP/1.1 200") << i;
      EXPECT_EQ(body(a), "alpha") << i;
    }
    std::this_thread::sleep_for(50ms);
    v.Send(get);
    EXPECT_EQ(body(v.Answer()), "alpha") << "a later request on the same connection";
  }
  {
    Visitor v(port);
    v.Send(get + get);
    EXPECT_EQ(body(v.Answer()), "alpha");
    EXPECT_EQ(body(v.Answer()), "alpha");
  }
  {
    Visitor v(port);
    v.Send("POST /a.txt HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(status(v.Answer()), "HTTP/1.1 405");
  }
  {
    Visitor v(port);
    v.Send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(v.Answer(), "") << "a head that is wrong ends the connection";
  }
  {
    Visitor v(port);
    v.Send("GET /a.txt HTTP/1.1\r\n" + host + "X-Long: " + std::string(70000, 'x') + "\r\n\r\n");
    EXPECT_EQ(status(v.Answer()), "HTTP/1.1 431");
  }
}

// A preview's site answers are the ones the HTTP server's site handler
// gives, byte for byte past the status line's reason.
TEST(Preview, SiteAnswersAreTheSiteHandlersAnswers) {
  qv::testing::TempDir tmp;
  tmp.Write("out/index.html", "<h1>site</h1>");
  tmp.Write("out/digits.txt", "0123456789");
  tmp.Write("out/.env", "SECRET=1");
  std::string large(200 << 10, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + (i * 13 + i / 1000) % 26);
  tmp.Write("out/large.txt", large);
  std::vector<Rewrite> rewrites = {{"/app/**", "/index.html"}};
  SiteFunc site = [&]() -> base::Result<Site> { return Site{tmp / "out", rewrites}; };
  auto p = StartPreviewFree({}, {.site = site});
  ASSERT_TRUE(p.has_value());
  int port = (*p)->Port();
  qh::ServerOptions o;
  o.stream_handler = StaticSite(site);
  auto ref = qh::Server::Start(std::move(o));
  ASSERT_TRUE(ref.has_value());
  int ref_port = *(*ref)->ListenTcp("127.0.0.1", 0);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string cases[] = {
      "GET / HTTP/1.1\r\n",
      "GET /app/x?y=1 HTTP/1.1\r\n",
      "GET /.env HTTP/1.1\r\n",
      "HEAD /digits.txt HTTP/1.1\r\n",
      "DELETE / HTTP/1.1\r\n",
      "GET /digits.txt HTTP/1.1\r\nRange: bytes=3-4\r\n",
      "GET /digits.txt HTTP/1.1\r\nRange: bytes=30-\r\n",
      "GET /digits.txt HTTP/1.1\r\nIf-None-Match: *\r\n",
      "GET /large.txt HTTP/1.1\r\n",
      "HEAD /large.txt HTTP/1.1\r\n",
      "GET /large.txt HTTP/1.1\r\nRange: bytes=1000-150000\r\n",
  };
  for (const std::string& c : cases) {
    std::string head = c + host + "Connection: close\r\n\r\n";
    Visitor a(port), b(ref_port);
    a.Send(head);
    b.Send(head);
    std::string got = a.Answer(), want = b.Answer();
    // The reason phrase may differ ("Range Not Satisfiable" is the
    // current name of 416); the status and everything after it may not.
    auto parts = [](const std::string& s) {
      size_t eol = s.find("\r\n");
      return std::pair{s.substr(0, 12), eol == std::string::npos ? s : s.substr(eol)};
    };
    EXPECT_EQ(parts(got), parts(want)) << c;
    ASSERT_GT(want.size(), 12u) << c;
    EXPECT_EQ(a.Answer(), "") << c;  // and the connection closes after it
  }
  (void)(*ref)->Close(base::Context::Background());
}

}  // namespace
}  // namespace qv::proxy
