// The gateway's event loops between a caller on plain sockets and a
// service on plain sockets, so that the test sees every connection and
// every byte on both sides.
#include "qvd/gateway/loops.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/http/server.h"
#include "base/unix_socket.h"
#include "qvd/gateway/service_fixture_test.h"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One connection of a caller, as the proxy makes them.
class Caller {
 public:
  // rcvbuf: the receive buffer's size when not 0, for a caller that the
  // kernel can't hand a whole answer at once.
  explicit Caller(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  // A connection to a Unix socket, as the proxy makes them on the same
  // computer.
  explicit Caller(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << path;
  }
  ~Caller() { ::close(fd_); }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // One answer as it came: the head, then the body by its length or its
  // chunks (none for a HEAD).
  std::string Answer(bool head_only = false) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!More()) return std::exchange(in_, {});
    std::string out = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    std::string lower = out;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head_only) return out;
    if (auto at = lower.find("content-length: "); at != std::string::npos) {
      size_t n = std::stoul(lower.substr(at + 16));
      while (in_.size() < n)
        if (!More()) break;
      out += in_.substr(0, n);
      in_.erase(0, std::min(n, in_.size()));
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while ((end = in_.find("0\r\n\r\n")) == std::string::npos)
        if (!More()) break;
      out += in_.substr(0, end + 5);
      in_.erase(0, end + 5);
    }
    return out;
  }
  // Whether the connection was closed: nothing more comes within a while.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool More() {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string in_;
};

std::string Get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: gw\r\n\r\n";
}

// For loops whose requests are never handed off: the connection is closed.
base::Status NoHandOff(int fd) {
  ::close(fd);
  return base::New("no hand-off here");
}

// Forwards every request to the service as it came, with the gateway's own
// CORS line.
Forward To(int port, const http::Request& r, std::vector<std::string>* failures = nullptr) {
  Forward f;
  f.host = "127.0.0.1";
  f.port = port;
  f.out.method = r.method;
  f.out.target = r.target;
  f.out.headers.Add("X-From", "gateway");
  f.cors.Set("Access-Control-Allow-Origin", "*");
  f.failed = [failures](const base::Err& err) {
    if (failures) failures->push_back(err.Message());
    Answer a{502, {}, "down"};
    a.headers.Set("Content-Length", "4");
    return a;
  };
  return f;
}

TEST(GatewayLoopsTest, CallsGoOverKeptConnectionsAndAnswersAreFramedAsTheyCame) {
  const std::string big(100 << 10, 'b');
  // Past what the kernel's buffers on both ends of a caller's connection hold.
  const std::string huge(8 << 20, 'h');
  Service svc([&](const std::string& head) {
    if (head.starts_with("GET /chunked"))
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    if (head.starts_with("GET /big")) return Whole(big);
    if (head.starts_with("GET /60k")) return Whole(std::string(60 << 10, 's'));
    if (head.starts_with("GET /8m")) return Whole(huge);
    if (head.starts_with("GET /own-origin"))
      return std::string("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://a.test\r\nContent-Length: 2\r\n\r\nok");
    if (head.starts_with("HEAD ")) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
                       "Content-Length: 5\r\n\r\nhello");
  });
  LoopOptions o;
  o.loops = 1;
  o.decide = [&](const http::Request& r) -> Decision { return To(svc.port(), r); };
  o.hand_off = NoHandOff;
  auto loops = Loops::Start(o, "127.0.0.1", 0);
  ASSERT_TRUE(loops.has_value()) << loops.error().Message();

  Caller c((*loops)->Port());
  c.Send(Get("GET", "/small"));
  std::string a = c.Answer();
  EXPECT_THAT(a, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  EXPECT_THAT(a, HasSubstr("\r\n\r\nhello"));
  for (std::string_view hop : {"X-Hop", "Keep-Alive", "Connection"}) EXPECT_THAT(a, Not(HasSubstr(hop)));

  c.Send(Get("GET", "/big"));
  a = c.Answer();
  EXPECT_THAT(a, HasSubstr("Content-Length: 102400\r\n"));
  EXPECT_TRUE(a.ends_with("\r\n\r\n" + big));

  // A body of no stated length goes on in chunks of its own.
  c.Send(Get("GET", "/chunked"));
  a = c.Answer();
  EXPECT_THAT(a, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_TRUE(a.ends_with("\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")) << a;

  // A HEAD's length names a body that never comes; the next answer is the
  // next request's.
  c.Send(Get("HEAD", "/small") + Get("GET", "/own-origin"));
  a = c.Answer(true);
  EXPECT_THAT(a, HasSubstr("Content-Length: 5\r\n"));
  a = c.Answer();
  EXPECT_THAT(a, HasSubstr("Access-Control-Allow-Origin: https://a.test\r\n"));
  EXPECT_THAT(a, Not(HasSubstr("Access-Control-Allow-Origin: *")));
  EXPECT_TRUE(a.ends_with("\r\n\r\nok"));

  for (int i = 0; i < 20; ++i) {
    c.Send(Get("GET", "/small?n=" + std::to_string(i)));
    EXPECT_TRUE(c.Answer().ends_with("hello"));
  }
  EXPECT_EQ(svc.accepted(), 1) << "every call went over the one kept connection";
  auto heads = svc.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0], "GET /small HTTP/1.1\r\nX-From: gateway\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) +
                          "\r\n\r\n");

  // A caller slower than its answers: what the kernel can't take at once
  // follows, in order, as the caller reads; a small answer with its head,
  // a large one piece by piece.
  {
    Caller slow((*loops)->Port(), 4096);
    slow.Send(Get("GET", "/60k") + Get("GET", "/8m") + Get("GET", "/small"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(slow.Answer().ends_with("\r\n\r\n" + std::string(60 << 10, 's')));
    EXPECT_TRUE(slow.Answer().ends_with("\r\n\r\n" + huge));
    EXPECT_TRUE(slow.Answer().ends_with("\r\n\r\nhello"));
  }

  // A caller asking to close is answered so, and closed.
  c.Send("GET /small HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.Answer(), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.Closed());

  // Closing the loops closes the connections they serve.
  Caller idle((*loops)->Port());
  idle.Send(Get("GET", "/small"));
  EXPECT_TRUE(idle.Answer().ends_with("hello"));
  (*loops)->Close();
  EXPECT_TRUE(idle.Closed());
}

// Heads larger than the room a connection keeps for their lines come whole,
// the caller's to the decision and the service's to the caller, and the
// room serves the next, smaller heads over the same connections.
TEST(GatewayLoopsTest, HeadsPastTheirRoomComeWhole) {
  auto lines = [](const std::string& tag, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-Line-" + std::to_string(i) + ": " + tag + std::string(100, 'v') + "\r\n";
    return out;
  };
  Service svc([&](const std::string& head) {
    const std::string tag = head.substr(5, head.find(' ', 5) - 5);
    return "HTTP/1.1 200 OK\r\n" + lines(tag, tag == "big" ? 40 : 2) + "Content-Length: 2\r\n\r\nok";
  });
  std::vector<http::Request> seen;
  LoopOptions o;
  o.loops = 1;
  o.decide = [&](const http::Request& r) -> Decision {
    seen.push_back(r);
    return To(svc.port(), r);
  };
  o.hand_off = NoHandOff;
  auto loops = Loops::Start(o, "127.0.0.1", 0);
  ASSERT_TRUE(loops.has_value()) << loops.error().Message();
  Caller c((*loops)->Port());
  for (const std::string tag : {"big", "small", "big", "small"}) {
    SCOPED_TRACE(tag);
    const int n = tag == "big" ? 40 : 2;
    c.Send("GET /" + tag + " HTTP/1.1\r\nHost: gw\r\n" + lines(tag, n) + "\r\n");
    const std::string a = c.Answer();
    EXPECT_THAT(a, HasSubstr(lines(tag, n)));
    EXPECT_TRUE(a.ends_with("\r\n\r\nok")) << a;
    ASSERT_FALSE(seen.empty());
    const http::Request& r = seen.back();
    EXPECT_EQ(r.path, "/" + tag);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(r.headers.Get("X-Line-" + std::to_string(i)), tag + std::string(100, 'v')) << i;
    EXPECT_FALSE(r.headers.Has("X-Line-" + std::to_string(n)));
  }
  EXPECT_EQ(svc.accepted(), 1);
}

// Calls over the Unix listener are served on every loop, over the same kept
// connections to the service; only the named user's connections are.
TEST(GatewayLoopsTest, UnixListenerServesItsUserAlone) {
  Service svc([](const std::string&) { return Whole("hello"); });
  LoopOptions o;
  o.loops = 2;
  o.decide = [&](const http::Request& r) -> Decision { return To(svc.port(), r); };
  o.hand_off = NoHandOff;
  const std::string dir = ::testing::TempDir() + "/gw-unix-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{dir};

  for (bool mine : {true, false}) {
    SCOPED_TRACE(mine ? "this user's" : "another user's");
    const std::string path = dir + (mine ? "/mine.sock" : "/theirs.sock");
    auto fd = base::ListenUnix(path, 0600);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    const int uid = static_cast<int>(::geteuid());
    auto loops = Loops::Start(o, "127.0.0.1", 0, UnixListener{std::move(*fd), mine ? uid : uid + 1});
    ASSERT_TRUE(loops.has_value()) << loops.error().Message();
    const int before = svc.accepted();
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(std::make_unique<Caller>(path));
    if (!mine) {
      // Closed at once; what the caller sent is never read.
      for (auto& c : callers) EXPECT_TRUE(c->Closed());
      EXPECT_EQ(svc.accepted(), before) << "no stranger's call reached the service";
      continue;
    }
    for (int round = 0; round < 3; ++round)
      for (auto& c : callers) {
        c->Send(Get("GET", "/x"));
        std::string a = c->Answer();
        EXPECT_THAT(a, HasSubstr("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(a.ends_with("\r\n\r\nhello")) << a;
      }
    // Served one after another, the calls need no more connections than
    // there are loops.
    EXPECT_LE(svc.accepted() - before, 2);
    EXPECT_GE(svc.accepted() - before, 1);
    // The TCP port serves as before.
    Caller tcp((*loops)->Port());
    tcp.Send(Get("GET", "/x"));
    EXPECT_TRUE(tcp.Answer().ends_with("hello"));
    (*loops)->Close();
    EXPECT_TRUE(callers[0]->Closed());
  }
}

TEST(GatewayLoopsTest, OwnAnswersAndFailedForwards) {
  Service svc([](const std::string& head) {
    if (head.starts_with("GET /close") || head.starts_with("POST /close")) return kClose;
    if (head.starts_with("GET /hang")) return kHang;
    return Whole("ok");
  });
  int free_port = 0;
  {
    Service gone([](const std::string&) { return kClose; });
    free_port = gone.port();
  }
  std::vector<std::string> failures;  // only the one loop's thread adds
  LoopOptions o;
  o.loops = 1;
  o.upstream.header_timeout = 300ms;
  o.decide = [&](const http::Request& r) -> Decision {
    if (r.path == "/own") {
      Answer a{401, {}, "{\"message\":\"no\"}\n"};
      a.headers.Set("Content-Type", "application/json");
      a.headers.Set("Content-Length", std::to_string(a.body.size()));
      return a;
    }
    return To(r.path == "/nobody" ? free_port : svc.port(), r, &failures);
  };
  o.hand_off = NoHandOff;
  auto loops = Loops::Start(o, "127.0.0.1", 0);
  ASSERT_TRUE(loops.has_value()) << loops.error().Message();
  Caller c((*loops)->Port());

  c.Send(Get("GET", "/own") + Get("HEAD", "/own"));
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("\r\n\r\n{\"message\":\"no\"}\n"));
  std::string head = c.Answer(true);
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 17\r\n"));

  c.Send(Get("GET", "/nobody"));
  EXPECT_THAT(c.Answer(), ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  c.Send(Get("GET", "/close"));
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("down"));
  c.Send(Get("GET", "/hang"));
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("down"));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_THAT(failures[0], HasSubstr("http: dial tcp 127.0.0.1:" + std::to_string(free_port) + ": "));
  EXPECT_THAT(failures[1], HasSubstr("http: GET /close: read answer"));
  EXPECT_THAT(failures[2], HasSubstr("http: GET /hang: no answer in time"));

  // A kept connection the service dropped meanwhile is not used: a POST,
  // never sent twice, must not meet it.
  c.Send(Get("GET", "/a"));
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("ok"));
  int before = svc.accepted();
  svc.DropAll();
  std::this_thread::sleep_for(50ms);
  c.Send("POST /rpc/f HTTP/1.1\r\nHost: gw\r\n\r\n");
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("ok"));
  EXPECT_EQ(svc.accepted(), before + 1);
  EXPECT_EQ(failures.size(), 3u);

  // A GET may meet it (the connection was given back a moment ago) and
  // goes once more on a new one: the caller never sees the dropped one.
  before = svc.accepted();
  svc.DropAll();
  std::this_thread::sleep_for(50ms);
  c.Send(Get("GET", "/b"));
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("ok"));
  EXPECT_EQ(svc.accepted(), before + 1);
  EXPECT_EQ(failures.size(), 3u);

  // A POST the service took and hung up on is answered as failed, never
  // sent again, even over a connection just given back.
  c.Send(Get("GET", "/c"));
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("ok"));
  c.Send("POST /close HTTP/1.1\r\nHost: gw\r\n\r\n");
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("down"));
  auto heads = svc.heads();
  EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.starts_with("POST /close "); }),
            1);
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_THAT(failures[3], HasSubstr("http: POST /close: read answer"));
}

// The loops face an app's callers: a head the parser refuses is answered
// as the blocking server answers it and its connection closed, and no
// decision is ever taken on it.
TEST(GatewayLoopsTest, MalformedHeadsAreRefusedBeforeAnyDecision) {
  Service svc([](const std::string&) { return Whole("ok"); });
  std::atomic<int> decided{0};
  std::string folded;  // only the one loop's thread writes, before it answers
  LoopOptions o;
  o.loops = 1;
  o.max_header_bytes = 4096;
  o.decide = [&](const http::Request& r) -> Decision {
    ++decided;
    folded = r.headers.Get("X-A");
    return To(svc.port(), r);
  };
  o.hand_off = NoHandOff;
  auto loops = Loops::Start(o, "127.0.0.1", 0);
  ASSERT_TRUE(loops.has_value()) << loops.error().Message();

  struct Case {
    std::string what, head;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"a method that is no token", "G(T / HTTP/1.1\r\nHost: gw\r\n\r\n", 400},
      {"a name with a space", "GET / HTTP/1.1\r\nHo st: gw\r\n\r\n", 400},
      {"a name with nothing before its colon", "GET / HTTP/1.1\r\n: gw\r\n\r\n", 400},
      {"a value with a control byte", "GET / HTTP/1.1\r\nHost: gw\r\nX-A: a\x01z\r\n\r\n", 400},
      {"two lengths that disagree",
       "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1x\r\n\r\nab", 400},
      {"chunks and a length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a target with a space", "GET /a b HTTP/1.1\r\nHost: gw\r\n\r\n", 400},
      {"an unknown version", "GET / HTTP/9.1\r\nHost: gw\r\n\r\n", 400},
      {"a head past the limit", "GET / HTTP/1.1\r\nHost: gw\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& k : cases) {
    Caller c((*loops)->Port());
    c.Send(k.head);
    const std::string a = c.Answer();
    if (k.status == 0) EXPECT_EQ(a, "") << k.what;
    else EXPECT_THAT(a, ::testing::StartsWith("HTTP/1.1 " + std::to_string(k.status) + " ")) << k.what;
    EXPECT_TRUE(c.Closed()) << k.what;
  }
  EXPECT_EQ(decided.load(), 0);

  // The same loop goes on serving heads that are well formed, Connection
  // read as before: a close among its tokens closes. A line folded onto
  // the next is taken, as one value (the parser joins it in a room of its
  // own, which must last until the decision is taken).
  Caller c((*loops)->Port());
  c.Send("GET / HTTP/1.1\r\nHost: gw\r\nConnection: keep-alive\r\nX-A: a\r\n b\r\n\r\n");
  EXPECT_THAT(c.Answer(), ::testing::EndsWith("\r\n\r\nok"));
  EXPECT_EQ(folded, "a b");
  c.Send("GET / HTTP/1.1\r\nHost: gw\r\nConnection: x-a, close\r\n\r\n");
  EXPECT_THAT(c.Answer(), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(decided.load(), 2);
}

TEST(GatewayLoopsTest, BodiesAndHandOffsGoToTheBlockingServerWithTheirConnection) {
  Service svc([](const std::string&) { return Whole("from the loop"); });
  http::ServerOptions so;
  so.stream_handler = [](const http::Request& r, http::Exchange& x) {
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = x.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    http::Headers h;
    h.Set("Content-Length", std::to_string(r.method.size() + 1 + body.size()));
    (void)x.WriteAnswer(200, h, r.method + " " + body);
  };
  auto blocking = http::Server::Start(so);
  ASSERT_TRUE(blocking.has_value());
  std::atomic<int> decided{0};
  LoopOptions o;
  o.loops = 2;
  o.decide = [&](const http::Request& r) -> Decision {
    ++decided;
    if (r.path == "/blocking") return HandOff{};
    return To(svc.port(), r);
  };
  o.hand_off = [srv = blocking->get()](int fd) { return srv->ServeConn(fd); };
  auto loops = Loops::Start(o, "127.0.0.1", 0);
  ASSERT_TRUE(loops.has_value()) << loops.error().Message();

  struct Case {
    std::string request, answer;
    int decided;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 5\r\n\r\nhello", "POST hello", 0},
      {"PUT /x HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "PUT abc", 0},
      {"GET /x HTTP/1.0\r\nHost: gw\r\n\r\n", "GET ", 0},
      {"GET /blocking HTTP/1.1\r\nHost: gw\r\n\r\n", "GET ", 1},
  };
  for (const auto& k : cases) {
    decided = 0;
    Caller c((*loops)->Port());
    c.Send(Get("GET", "/first"));
    EXPECT_THAT(c.Answer(), ::testing::EndsWith("from the loop"));
    c.Send(k.request);
    std::string a = c.Answer();
    EXPECT_THAT(a, ::testing::EndsWith("\r\n\r\n" + k.answer)) << k.request;
    // The caller's next request comes on a new connection, on a loop.
    EXPECT_THAT(a, HasSubstr("Connection: close\r\n")) << k.request;
    EXPECT_TRUE(c.Closed()) << k.request;
    EXPECT_EQ(decided.load(), 1 + k.decided) << k.request;
  }
  (*loops)->Close();
  (void)(*blocking)->Close(base::Context::Background());
}

}  // namespace
}  // namespace qv::gateway
