/*
 * Runs the HTTP server and client against each other inside one process, over loopback TCP and
 * Unix sockets. A typical test fills in ServerOptions, starts the server through MustStart, opens
 * a listener on a port the kernel picks, sends traffic and closes the server at the end. Where a
 * well-behaved client could not produce the bytes or the timing needed, RawDial, SendAll and
 * ReadUntilClose work on a bare socket and the test compares the wire text itself. Handlers run on
 * the server's threads and report through locals captured by reference, so those locals are
 * declared before the server and have to outlive it. Tests read them once an answer, a closed
 * connection or a promise shows the handler has written them.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "testing/status.h"

namespace qv::http {
namespace {

using base::Context;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh directory for one test, removed with all its contents, socket files included, when the
// object goes out of scope.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to sit in a writable string and
    // not in a literal.
    std::string t = (std::filesystem::temp_directory_path() / "qvhttp.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Returns null after recording the failure, because a gtest ASSERT cannot be used in a function
// that returns a value. Callers therefore check the pointer with ASSERT_TRUE before they touch it.
std::unique_ptr<Server> MustStart(ServerOptions o) {
  auto s = Server::Start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A raw TCP connection to 127.0.0.1:port for tests that must misbehave.
int RawDial(int port) {
  // The caller owns the descriptor and closes it. A failed connect is recorded as a test failure
  // but does not stop the test.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << strerror(errno);
  return fd;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error; without it SIGPIPE would kill the whole test program.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    // Giving up quietly is intended: several tests keep sending after the server has hung up, and
    // they judge the outcome by what they read back.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or `wait` passes; the text and whether it closed.
std::pair<std::string, bool> ReadUntilClose(int fd, std::chrono::milliseconds wait) {
  std::string out;
  // A fixed end time bounds the whole call. Were `wait` given to each poll anew, a peer that
  // trickles bytes could hold the test for ever.
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // This check also keeps a negative timeout away from poll, which would take it as "wait
    // without limit".
    if (left.count() <= 0) return {out, false};
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the check above decides whether
    // any time is left.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // An orderly end (0) and a reset (-1) both count as closed; the text read so far is returned
    // either way.
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<size_t>(n));
  }
}

// Only the target is set. The method stays at its default, which is GET, as the error text in the
// context deadline test shows.
Request Get(std::string target) {
  Request r;
  r.target = std::move(target);
  return r;
}

TEST(HttpServer, UnixExchangeCarriesPeerCredentialsAndMessage) {
  TempDir dir;
  std::string sock = dir.path + "/api.sock";
  Request seen;
  ServerOptions o;
  o.handler = [&](const Request& r) {
    seen = r;
    Response resp;
    resp.status = 201;
    resp.headers.Add("X-Multi", "one");
    resp.headers.Add("X-Multi", "two");
    resp.body = "got " + r.body;
    return resp;
  };
  // MustStart takes the options by value, so `o` stays usable here, but the copied handler still
  // refers to this test's `seen`.
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->ListenUnix(sock)) << sock;

  Client c(ClientOptions::Unix(sock));
  Request req;
  req.method = "POST";
  req.target = "/v1/apps?name=a%20b&x=1";
  // The same header name in two spellings: lookups ignore case, Get gives the first value, and
  // Values gives both in the order they were added.
  req.headers.Add("x-quorvane-agent", "first");
  req.headers.Add("X-Quorvane-Agent", "second");
  req.body = R"({"k":1})";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(got {"k":1})");
  EXPECT_THAT(r->headers.Values("x-multi"), ::testing::ElementsAre("one", "two"));

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/apps");
  // The path is cut at the question mark and the query stays as sent, with %20 not decoded.
  EXPECT_EQ(seen.query, "name=a%20b&x=1");
  EXPECT_EQ(seen.headers.Get("X-QUORVANE-AGENT"), "first");
  EXPECT_THAT(seen.headers.Values("x-quorvane-agent"), ::testing::ElementsAre("first", "second"));
  // {"k":1} is seven bytes; the client worked out the length itself, since the test sets no
  // Content-Length.
  EXPECT_EQ(seen.content_length, 7u);
  EXPECT_EQ(seen.peer.kind, Peer::Kind::kUnix);
  ASSERT_TRUE(seen.peer.has_cred);
  // Client and server share this process, so the credentials the kernel reports for the peer must
  // be the test's own.
  EXPECT_EQ(seen.peer.uid, static_cast<int64_t>(getuid()));
  EXPECT_EQ(seen.peer.gid, static_cast<int64_t>(getgid()));
  EXPECT_EQ(seen.peer.pid, static_cast<int64_t>(getpid()));
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, HandedConnectionServesPipelinedRequestsInOrder) {
  std::mutex mu;
  std::vector<Request> seen;
  ServerOptions o;
  o.handler = [&](const Request& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    return Response{200, {}, "answer to " + r.path};
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The server takes over sv[1]; the test closes only its own end, sv[0].
  ASSERT_TRUE(srv->ServeConn(sv[1]));
  // Both requests in one write: the second is already buffered when the
  // first is answered.
  SendAll(sv[0],
          "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  // The second request carries "Connection: close", so the server ends the connection after both
  // answers and the read stops there instead of running its full three seconds.
  auto [text, closed] = ReadUntilClose(sv[0], 3000ms);
  close(sv[0]);
  EXPECT_TRUE(closed);
  auto first = text.find("answer to /one");
  auto second = text.find("answer to /two");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // Read without the lock: the connection has closed after the second answer, so no handler call
  // is left to push to `seen`.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "abc");
  // A socketpair has no listener or connect, yet the kernel still knows who made it, so
  // credentials are expected here too.
  EXPECT_TRUE(seen[0].peer.has_cred);
  EXPECT_EQ(seen[0].peer.pid, static_cast<int64_t>(getpid()));
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, BodyLimitIsEnforcedBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    bool stream;  // the streaming handler reads the body itself
    std::string wire;
    int want;
    size_t body;  // what the handler reads when it is called
  };
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\n";
  const std::string big = "POST /big HTTP/1.1\r\nHost: x\r\n";
  // Chunk sizes are hexadecimal: 200 is 512 bytes. Three chunks make 1536, so the first two
  // exactly fill the limit of 1024 and the third goes over it, something no header announced.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'a') + "\r\n";
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      // Declares far more than the limit and sends none of it: the answer
      // comes anyway, so the server did not wait for the body.
      {"declared", false, head + "Content-Length: 104857600\r\n\r\n", 413, 0},
      {"declared_stream", true, head + "Content-Length: 104857600\r\n\r\n", 413, 0},
      {"chunked", false, chunked, 413, 0},
      {"chunked_stream", true, chunked, 413, 0},
      {"exact", false, head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'b'), 200, 1024},
      {"exact_stream", true, head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'b'), 200, 1024},
      // The limit is chosen per request from its head.
      {"per_request", false, big + "Content-Length: 3000\r\n\r\n" + std::string(3000, 'c'), 200, 3000},
      {"per_request_over", false, big + "Content-Length: 4097\r\n\r\n", 413, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> calls{0};
    ServerOptions o;
    // The hook sees the request before its body: /big gets 4096 bytes, so 3000 pass and 4097 are
    // one too many, while /up gets 1024.
    o.body_limit = [](const Request& r) -> int64_t { return r.path == "/big" ? 4096 : 1024; };
    if (tc.stream) {
      o.stream_handler = [&](const Request&, Exchange& ex) {
        ++calls;
        // Smaller than the body on purpose: 1024 bytes need at least four reads, so the limit has
        // to hold over the running total and not per read.
        char buf[300];
        size_t total = 0;
        for (;;) {
          auto n = ex.Read(buf, sizeof buf);
          if (!n) {
            // Reached by the chunked case, where the excess only shows while the body is being
            // read.
            EXPECT_TRUE(base::Is(n.error(), ErrBodyTooLarge)) << n.error().Message();
            return;  // the server answers 413 for a handler that said nothing
          }
          // Zero bytes without an error marks the end of the body.
          if (*n == 0) break;
          total += *n;
        }
        Headers h;
        // Declares the two bytes of "ok", so the answer is not sent in chunks.
        h.Set("Content-Length", "2");
        ASSERT_TRUE(ex.WriteHeader(200, h));
        ASSERT_TRUE(ex.Write("ok"));
        EXPECT_EQ(total, tc.body);
      };
    } else {
      o.handler = [&](const Request& r) {
        ++calls;
        EXPECT_EQ(r.body.size(), tc.body);
        return Response{200, {}, "ok"};
      };
    }
    auto srv = MustStart(o);
    ASSERT_TRUE(srv);
    auto port = srv->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(IsOk(port));
    int fd = RawDial(*port);
    SendAll(fd, tc.wire);
    // A 413 must close the connection, so it gets a generous wait that normally ends early. After
    // a 200 the connection stays open and the read runs its full time, which is why that wait is
    // short.
    auto [text, closed] = ReadUntilClose(fd, tc.want == 413 ? 5000ms : 1000ms);
    close(fd);
    EXPECT_THAT(text, StartsWith("HTTP/1.1 " + std::to_string(tc.want)));
    if (tc.want == 413) {
      EXPECT_TRUE(closed);
      EXPECT_THAT(text, HasSubstr("Connection: close"));
      // A declared length over the limit never reaches a handler.
      if (tc.wire.find("chunked") == std::string::npos) {
        // The streaming handler does run for the oversized chunked body, since only its own reads
        // reveal the size; that is why chunked cases are left out here.
        EXPECT_EQ(calls, 0);
      }
    } else {
      EXPECT_EQ(calls, 1);
    }
    EXPECT_TRUE(srv->Close(Context::Background()));
  }
}

// A handler that answers from the head alone, leaving the body unread (a
// refusal): a short body is read and dropped after the answer and the
// connection takes the next request; a long one, one of unknown length and
// one the peer holds back for "100 Continue" end the connection, the answer
// says so, and a peer that goes on sending meanwhile still reads all of it.
TEST(HttpServer, AnAnswerThatLeavesTheBodyUnread) {
  struct Case {
    const char* name;
    std::string head, body;
    bool kept;
  };
  const std::string post = "POST /refuse HTTP/1.1\r\nHost: x\r\n";
  std::string chunks;
  // Hexadecimal 100000 is 1 << 20, so eight chunks make 8 MiB, the same amount the "long" case
  // declares.
  for (int i = 0; i < 8; ++i) chunks += "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  chunks += "0\r\n\r\n";
  const Case cases[] = {
      {"short", post + "Content-Length: 20000\r\n\r\n", std::string(20000, 'a'), true},
      {"long", post + "Content-Length: 8388608\r\n\r\n", std::string(8 << 20, 'b'), false},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", chunks, false},
      {"held back", post + "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n", "", false},
  };
  ServerOptions o;
  // With -1 the 8 MiB bodies are not refused for their size, so the 403 seen below is the
  // handler's own answer and not a 413 from the server.
  o.max_body = -1;
  o.stream_handler = [](const Request& r, Exchange& ex) {
    const bool refuse = r.path == "/refuse";
    Headers h;
    // The lengths of "refused" and "next".
    h.Set("Content-Length", refuse ? "7" : "4");
    (void)ex.WriteAnswer(refuse ? 403 : 200, h, refuse ? "refused" : "next");
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(IsOk(port));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = RawDial(*port);
    // Sending needs its own thread. 8 MiB do not fit in the socket buffers, so a single thread
    // could block in send while nobody reads the answer.
    std::thread sender([&] {
      SendAll(fd, tc.head + tc.body);
      // Sent in every case. It must be answered on a kept connection and ignored on an ending one,
      // where it might otherwise be taken for body bytes or for a new request.
      SendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    auto [text, closed] = ReadUntilClose(fd, 10000ms);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above wakes a send that is still blocked, so the join cannot hang. The
    // descriptor is closed only afterwards, or its number could be reused while the sender still
    // writes to it.
    sender.join();
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_THAT(text, StartsWith("HTTP/1.1 403"));
    EXPECT_THAT(text, HasSubstr("\r\n\r\nrefused"));
    if (tc.kept) {
      // The second status line follows directly on the seventh body byte, so none of the 20000
      // dropped bytes was taken for a request.
      EXPECT_THAT(text, HasSubstr("refusedHTTP/1.1 200"));
      EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\nnext"));
    } else {
      EXPECT_THAT(text, HasSubstr("Connection: close\r\n"));
      // Nothing comes after the refusal: /next got no answer.
      EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\nrefused"));
    }
  }
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, RefusalsBeforeAHandlerTakeTheirAnswerFromTheHook) {
  struct Case {
    const char* name;
    std::string wire;
    int want;
  };
  const Case cases[] = {
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"bad request line", "NOT A REQUEST\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\n\r\n", 413},
  };
  // The same refusals run without and with the hook, so status and closing must agree and only the
  // type and the body may differ.
  for (bool hooked : {false, true}) {
    std::atomic<int> calls{0};
    std::vector<int> asked;
    std::mutex mu;
    ServerOptions o;
    o.handler = [&](const Request&) {
      ++calls;
      return Response{200, {}, "ok"};
    };
    // Below the 5000 byte X-Big value, which gives the 431; the 1024 on the next line is what the
    // declared 99999 exceeds.
    o.max_header_bytes = 4096;
    o.max_body = 1024;
    if (hooked)
      o.refusal = [&](int status) {
        std::lock_guard lk(mu);
        asked.push_back(status);
        Response r;
        r.status = 299;  // the server's status wins
        r.headers.Set("Content-Type", "application/json");
        r.body = R"({"id":"E-)" + std::to_string(status) + "\"}\n";
        return r;
      };
    auto srv = MustStart(o);
    ASSERT_TRUE(srv);
    auto port = srv->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(IsOk(port));
    // Collects the expected statuses in the order sent, to be compared with what the hook was
    // asked.
    std::vector<int> want;
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (hooked ? ", hooked" : ", plain"));
      want.push_back(tc.want);
      int fd = RawDial(*port);
      SendAll(fd, tc.wire);
      auto [text, closed] = ReadUntilClose(fd, 5000ms);
      close(fd);
      EXPECT_TRUE(closed);
      EXPECT_THAT(text, StartsWith("HTTP/1.1 " + std::to_string(tc.want) + " "));
      EXPECT_THAT(text, HasSubstr("Connection: close"));
      if (hooked) {
        EXPECT_THAT(text, HasSubstr("Content-Type: application/json"));
        // For the first case the body is {"id":"E-431"} and a newline: the hook's text is used
        // although its status 299 is not.
        EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\n{\"id\":\"E-" + std::to_string(tc.want) + "\"}\n"));
      } else {
        EXPECT_THAT(text, HasSubstr("Content-Type: text/plain"));
      }
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(srv->Close(Context::Background()));
    if (hooked) {
      // The hook must have been asked exactly once per refusal and in order: 431, 400, 400, 413.
      EXPECT_EQ(asked, want);
    }
  }
}

// A HEAD answer has no body; a refusal of the next request on the same
// connection has its own, as long as its Content-Length says.
TEST(HttpServer, ARefusalAfterAHeadRequestCarriesItsBody) {
  ServerOptions o;
  o.handler = [](const Request&) { return Response{200, {}, "ok"}; };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(IsOk(port));
  int fd = RawDial(*port);
  // Both go out on one connection in one write, so a "no body" state left over from HEAD would
  // show up in the refusal.
  SendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nNOT A REQUEST\r\n\r\n");
  auto [text, closed] = ReadUntilClose(fd, 5000ms);
  close(fd);
  EXPECT_TRUE(closed);
  size_t refusal = text.find("HTTP/1.1 400 ");
  ASSERT_NE(refusal, std::string::npos) << text;
  // The HEAD answer still announces the 2 bytes of "ok" but stops at the blank line.
  EXPECT_THAT(text.substr(0, refusal), ::testing::EndsWith("Content-Length: 2\r\n\r\n")) << "the HEAD answer, bodiless";
  // "Bad Request" and its newline make 12 bytes.
  EXPECT_THAT(text.substr(refusal), ::testing::EndsWith("Content-Length: 12\r\n\r\nBad Request\n"));
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, SlowClientIsCutOffAtItsDeadline) {
  struct Case {
    const char* name;
    // Only one of the two limits is meant to strike in each case: the body case has a header limit
    // of 10s, far beyond the 2s the loop runs.
    std::chrono::milliseconds header_timeout, request_timeout;
    std::string start;  // then one byte every 50ms, never finishing
    std::chrono::milliseconds cut;  // the deadline that applies
  };
  const Case cases[] = {
      {"silent", 300ms, 0ms, "", 300ms},  // sends nothing at all
      {"header", 300ms, 0ms, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", 300ms},
      {"body", 10s, 400ms, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", 400ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> calls{0};
    ServerOptions o;
    o.header_timeout = tc.header_timeout;
    o.request_timeout = tc.request_timeout;
    o.handler = [&](const Request&) {
      ++calls;
      return Response{};
    };
    auto srv = MustStart(o);
    ASSERT_TRUE(srv);
    auto port = srv->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port);
    int fd = RawDial(*port);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // At most 40 rounds of 50ms, two seconds in all. The body case sends 39 single bytes at most,
    // well short of its declared 100, so the request never completes.
    for (int i = 0; i < 40 && !closed; ++i) {
      if (!tc.start.empty()) SendAll(fd, i == 0 ? tc.start : "a");
      // The 50ms read doubles as the pause between bytes. Any text received is dropped; only the
      // closing counts.
      closed = ReadUntilClose(fd, 50ms).second;
    }
    auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_TRUE(closed) << "the server kept a dribbling client for 2s";
    // The client must not be cut off early either. The 50ms of slack allows for the server's clock
    // having started before `start` was taken.
    EXPECT_GE(took, tc.cut - 50ms);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(srv->Close(Context::Background()));
  }
}

TEST(HttpClient, ContextDeadlineEndsTheCallAndTheServerSeesTheHangUp) {
  std::promise<base::Err> handler_saw;
  ServerOptions o;
  o.handler = [&](const Request& r) {
    // True if the context ended within ten seconds, false if it was still live. The handler never
    // answers sooner, so only the hang-up can release it early.
    bool ended = r.ctx.WaitFor(10s);
    handler_saw.set_value(ended ? r.ctx.Error() : base::New("still waiting"));
    return Response{};
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);

  Client c(ClientOptions::Tcp("127.0.0.1", *port));
  // This deadline exists on the client alone; the request does not mention it to the server in any
  // way the test relies on.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Do(ctx, Get("/v1/events/wait"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), StartsWith("http: GET /v1/events/wait"));
  EXPECT_LT(took, 2s);

  auto fut = handler_saw.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the handler never learned the caller left";
  // The two sides see different reasons: the caller gets a deadline error, the handler a
  // cancellation, because to the server the peer simply left.
  EXPECT_TRUE(base::Is(fut.get(), base::ErrCanceled));
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpClient, ConnectFailureIsADialError) {
  TempDir dir;
  // The directory is new and empty, so nothing can be listening on this path.
  Client c(ClientOptions::Unix(dir.path + "/nobody.sock"));
  auto r = c.Do(Context::Background(), Get("/v1/status"));
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<DialError>(r.error()), nullptr) << r.error().Message();
  EXPECT_THAT(r.error().Message(), StartsWith("http: dial unix "));
}

TEST(HttpClient, KeepAliveUsesOneConnectionForTwoRequests) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep-alive" : "no keep-alive");
    std::mutex mu;
    std::vector<std::string> peers;
    ServerOptions o;
    o.handler = [&](const Request& r) {
      std::lock_guard lk(mu);
      // The address includes the client's port, so two equal addresses mean that both requests
      // came over one connection.
      peers.push_back(r.peer.address);
      return Response{200, {}, "n" + std::to_string(peers.size())};
    };
    auto srv = MustStart(o);
    ASSERT_TRUE(srv);
    auto port = srv->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port);
    auto co = ClientOptions::Tcp("127.0.0.1", *port);
    co.keep_alive = keep;
    Client c(co);
    auto a = c.Do(Context::Background(), Get("/a"));
    auto b = c.Do(Context::Background(), Get("/b"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "n1");
    EXPECT_EQ(b->body, "n2");
    // Both calls have returned, so the handler is done with `peers` and the lock is not needed.
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_THAT(peers[0], StartsWith("127.0.0.1:"));
    EXPECT_EQ(peers[0] == peers[1], keep) << peers[0] << " " << peers[1];
    EXPECT_TRUE(srv->Close(Context::Background()));
  }
}

TEST(HttpClient, AnswerOverTheCapFails) {
  ServerOptions o;
  o.handler = [](const Request&) { return Response{200, {}, std::string(5000, 'x')}; };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto so = ClientOptions::Tcp("127.0.0.1", *port);
  // One byte below the answer. The second client, with a cap of exactly 5000, shows that the cap
  // itself is still allowed.
  so.max_body = 4999;
  Client small(so);
  auto r = small.Do(Context::Background(), Get("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBodyTooLarge)) << r.error().Message();
  auto eo = so;
  eo.max_body = 5000;
  Client exact(eo);
  auto ok = exact.Do(Context::Background(), Get("/"));
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(ok->body.size(), 5000u);
}

TEST(HttpClient, StreamsBodiesBothWays) {
  // 3145745 bytes: the odd 17 keep the body from ending on a buffer or chunk boundary.
  constexpr uint64_t kUp = 3 * 1024 * 1024 + 17;
  constexpr int kDownChunks = 40;
  // The pattern repeats every 23 bytes, a prime that divides none of the buffer sizes here, so a
  // lost, repeated or swapped block shifts the letters and is noticed.
  auto byte_at = [](uint64_t i) { return static_cast<char>('a' + i % 23); };
  ServerOptions o;
  o.max_body = -1;
  o.stream_handler = [&](const Request& r, Exchange& ex) {
    std::vector<char> buf(100000);
    uint64_t total = 0;
    bool same = true;
    for (;;) {
      auto n = ex.Read(buf.data(), buf.size());
      if (!n) return;  // the client that gives up half-way
      if (*n == 0) break;
      // `total` is the offset of this read in the whole body, so the pattern is checked across
      // reads of any size.
      for (size_t i = 0; i < *n; ++i) same = same && buf[i] == byte_at(total + i);
      total += *n;
    }
    Headers h;
    h.Set("X-Got", std::to_string(total) + (same ? " intact" : " garbled"));
    // A chunked request has no content_length; this tells the client which framing really reached
    // the server.
    h.Set("X-Chunked", r.content_length ? "no" : "yes");
    ASSERT_TRUE(ex.WriteHeader(200, h));
    for (int i = 0; i < kDownChunks; ++i) ASSERT_TRUE(ex.Write(std::string(50000, 'z')));
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Client c(ClientOptions::Tcp("127.0.0.1", *port));  // max_body stays far below the answer

  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "with Content-Length" : "in chunks");
    uint64_t offered = 0;
    Client::Streams s;
    s.body = [&](char* buf, size_t n) -> base::Result<size_t> {
      // Gives what fits or what is left. Once kUp bytes have been offered it returns 0, which ends
      // the body.
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, kUp - offered));
      for (size_t i = 0; i < k; ++i) buf[i] = byte_at(offered + i);
      offered += k;
      return k;
    };
    // Without a size the client cannot send Content-Length and goes over to chunks.
    if (sized) s.body_size = kUp;
    std::string head_seen;
    s.on_head = [&](const Response& h) {
      head_seen = h.headers.Get("X-Got") + "/" + h.headers.Get("X-Chunked");
      return base::Ok();
    };
    uint64_t down = 0;
    s.on_body = [&](std::string_view chunk) {
      down += chunk.size();
      return base::Ok();
    };
    Request req;
    req.method = "PUT";
    req.target = "/v1/uploads/parts/1";
    auto r = c.Do(Context::Background(), req, s);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(head_seen, std::to_string(kUp) + " intact/" + (sized ? "no" : "yes"));
    // 40 writes of 50000 bytes, two million in all, counted from however many pieces arrive.
    EXPECT_EQ(down, uint64_t{kDownChunks} * 50000);
    // on_body took the data, so none of it may be collected in the result as well.
    EXPECT_TRUE(r->body.empty());
  }

  // A source that fails ends the call with its own error.
  const base::Err broken = base::New("disk went away");
  Client::Streams s;
  s.body = [&](char*, size_t) -> base::Result<size_t> { return broken; };
  // Ten bytes are promised and none delivered. The client must report the source's error, and the
  // handler's Read fails, which makes it return without an answer.
  s.body_size = 10;
  Request req;
  req.method = "PUT";
  auto r = c.Do(Context::Background(), req, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), broken)) << r.error().Message();
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, StreamingHandlerSendsChunksAsItGoes) {
  std::promise<void> first_sent;
  std::promise<void> go_on;
  ServerOptions o;
  o.stream_handler = [&](const Request&, Exchange& ex) {
    Headers h;
    h.Set("Content-Type", "text/plain");
    ASSERT_TRUE(ex.WriteHeader(200, h));
    ASSERT_TRUE(ex.Write("first "));
    // Set only after Write has returned. The handler then blocks on go_on, so the test can look at
    // the wire while the answer is certainly unfinished.
    first_sent.set_value();
    go_on.get_future().wait();
    ASSERT_TRUE(ex.Write("second"));
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  int fd = RawDial(*port);
  SendAll(fd, "GET /log HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  first_sent.get_future().wait();
  // The first chunk is on the wire before the handler goes on.
  auto [early, closed_early] = ReadUntilClose(fd, 300ms);
  EXPECT_FALSE(closed_early);
  EXPECT_THAT(early, HasSubstr("Transfer-Encoding: chunked"));
  // 6 is the length of "first " with its trailing space. The handler gave no Content-Length, so
  // the server frames each Write as a chunk.
  EXPECT_THAT(early, HasSubstr("6\r\nfirst \r\n"));
  go_on.set_value();
  auto [rest, closed] = ReadUntilClose(fd, 3000ms);
  close(fd);
  EXPECT_TRUE(closed);
  // The handler never writes the closing zero chunk; the server adds it when the handler returns.
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, HijackHandsOverTheConnection) {
  ServerOptions o;
  o.stream_handler = [&](const Request&, Exchange& ex) {
    auto h = ex.Hijack();
    ASSERT_TRUE(IsOk(h));
    // `buffered` holds bytes the server read beyond the request head. Ignoring them would lose the
    // start of what the client sent after it.
    std::string reply = "raw:" + h->buffered;
    SendAll(h->fd, reply);
    // After Hijack the descriptor belongs to the handler; the test sees the connection end only
    // because of this close.
    close(h->fd);
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  int fd = RawDial(*port);
  SendAll(fd, "GET /ws HTTP/1.1\r\nHost: x\r\n\r\nhello");
  auto [text, closed] = ReadUntilClose(fd, 3000ms);
  close(fd);
  EXPECT_TRUE(closed);
  // Either the early bytes came with the header, or not yet; nothing from
  // the server's own HTTP side may appear.
  EXPECT_THAT(text, StartsWith("raw:"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("HTTP/1.1")));
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, CloseWaitsForTheRequestInFlight) {
  std::promise<void> entered;
  ServerOptions o;
  o.handler = [&](const Request&) {
    entered.set_value();
    std::this_thread::sleep_for(400ms);
    return Response{200, {}, "done"};
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Do blocks until the answer arrives, so it runs on another thread while this one calls Close.
  auto call = std::async(std::launch::async, [&] {
    Client c(ClientOptions::Tcp("127.0.0.1", *port));
    return c.Do(Context::Background(), Get("/slow"));
  });
  // Makes sure the request is inside the handler; closing sooner would not test the wait.
  entered.get_future().wait();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(srv->Close(ctx));
  auto r = call.get();
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->body, "done");
  // The server began closing while the handler slept, so the answer tells the client not to keep
  // the connection.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  // Nothing listens any more.
  Client late(ClientOptions::Tcp("127.0.0.1", *port));
  EXPECT_FALSE(late.Do(Context::Background(), Get("/")));
}

TEST(HttpServer, CloseCutsRequestsOffAtItsDeadline) {
  // A deadline still ahead, and one already past when Close begins (its
  // timer has not fired yet, so Close's own wait must see it).
  for (auto offset : {200ms, -1000ms}) {
    SCOPED_TRACE(offset.count());
    std::promise<void> entered;
    std::atomic<bool> handler_ctx_ended{false};
    ServerOptions o;
    o.handler = [&](const Request& r) {
      entered.set_value();
      // Gives up after ten seconds, far beyond the three allowed for Close below, so a Close that
      // only waited for the handler would fail the test.
      handler_ctx_ended = r.ctx.WaitFor(10s);
      return Response{};
    };
    auto srv = MustStart(o);
    ASSERT_TRUE(srv);
    auto port = srv->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port);
    auto call = std::async(std::launch::async, [&] {
      Client c(ClientOptions::Tcp("127.0.0.1", *port));
      return c.Do(Context::Background(), Get("/poll"));
    });
    entered.get_future().wait();
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() + offset);
    auto start = std::chrono::steady_clock::now();
    auto st = srv->Close(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
    // Read straight after Close with no further waiting: Close has to cancel the handler's context
    // and also stay until the handler has noticed, even though its own deadline is over.
    EXPECT_TRUE(handler_ctx_ended);
    // The cut-off caller must get an error and not the empty Response the handler returned too
    // late.
    EXPECT_FALSE(call.get());
  }
}

// Close right after listening, and while connections keep arriving: an
// accept loop that is just starting, or that has just taken a connection,
// goes back to its acceptor while Close shuts that acceptor, and the two must
// never run at once on two I/O threads.
TEST(HttpServer, CloseWhileAcceptLoopsRun) {
  constexpr int kListeners = 8;
  auto budget = std::chrono::steady_clock::now() + 15s;
  int rounds = 0;
  std::atomic<int64_t> dialled{0};
  // Ends after 400 rounds or 15 seconds, whichever comes first, so a slow machine does fewer
  // rounds instead of running on.
  for (; rounds < 400 && std::chrono::steady_clock::now() < budget; ++rounds) {
    ServerOptions o;
    o.handler = [](const Request&) { return Response{}; };
    // Several I/O threads are needed for the overlap to be possible at all.
    o.io_threads = 4;
    auto srv = MustStart(o);
    ASSERT_TRUE(srv);
    std::vector<int> ports;
    for (int i = 0; i < kListeners; ++i) {
      auto port = srv->ListenTcp("127.0.0.1", 0);
      ASSERT_TRUE(IsOk(port));
      ports.push_back(*port);
    }
    // Every fourth round has visitors arriving as it closes; the others
    // close while the loops are still starting.
    std::atomic<bool> stop{false};
    std::vector<std::thread> dialers;
    if (rounds % 4 == 3) {
      for (int d = 0; d < 2; ++d)
        dialers.emplace_back([&, d] {
          // Each dialer starts at its own index and walks round the eight ports, so the two begin
          // on different listeners.
          for (int n = d; !stop; ++n) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(ports[static_cast<size_t>(n % kListeners)]));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Failures are expected once the listeners go away, so they are not counted as errors;
            // `dialled` only proves that some visitors got through.
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++dialled;
            ::close(fd);
          }
        });
      // Shifts the moment of closing between 0 and 1800 microseconds. The factor 7 shares no
      // divisor with the 4 above, so the dialling rounds pass through all seven delays: round 3
      // waits 900, round 7 waits 0, round 11 waits 1200.
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (rounds % 7)));
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    EXPECT_TRUE(srv->Close(ctx));
    // Set only after Close has returned, so visitors keep coming for the whole of the shutdown.
    stop = true;
    for (auto& t : dialers) t.join();
  }
  // Guards against a loop that used up its time in a few slow rounds and so proved little.
  EXPECT_GT(rounds, 40);
  EXPECT_GT(dialled.load(), 0) << "no visitor arrived while the listeners closed";
}

}  // namespace
}  // namespace qv::http

namespace qv::http {
namespace {

// A server whose handler names the connection each request came on.
struct Named {
  Named() {
    ServerOptions o;
    // The body is the client's address and port as the server sees them, so equal bodies from two
    // calls mean one connection was used twice.
    o.handler = [this](const Request& r) { return Response{200, {}, r.peer.address}; };
    srv = MustStart(o);
    if (srv)
      if (auto p = srv->ListenTcp("127.0.0.1", 0)) port = *p;
  }
  ~Named() {
    if (srv) (void)srv->Close(Context::Background());
  }
  std::unique_ptr<Server> srv;
  // Stays 0 if starting or listening failed, which is what the tests check before they dial.
  int port = 0;
};

TEST(HttpTransport, KeepsIdleConnectionsUnderBothCaps) {
  Named a, b, c;
  ASSERT_TRUE(a.port && b.port && c.port);
  // The address is passed with each Do on the Transport, so the one in the options is left blank.
  auto o = ClientOptions::Tcp("", 0);
  o.keep_alive = true;
  o.max_idle = 2;
  // Two idle connections per address from max_idle and three over all addresses. Declared after
  // the servers, the transport is destroyed before them.
  Transport t(o, 3);
  // Three calls at once to one address leave two of their connections.
  std::vector<std::thread> ts;
  // Holds the three threads until all have arrived, so that their calls overlap.
  std::latch in_flight(3);
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      in_flight.arrive_and_wait();
      EXPECT_TRUE(IsOk(t.Do(Context::Background(), "127.0.0.1", a.port, Get("/"))));
    });
  for (auto& th : ts) th.join();
  // At most two, not exactly two: a call that finishes early may hand its connection to a later
  // one, leaving fewer.
  EXPECT_LE(t.Idle(), 2u);
  auto first = t.Do(Context::Background(), "127.0.0.1", a.port, Get("/"));
  auto again = t.Do(Context::Background(), "127.0.0.1", a.port, Get("/"));
  ASSERT_TRUE(IsOk(first) && IsOk(again));
  EXPECT_EQ(first->body, again->body) << "a kept connection was not used again";
  // Two more addresses: the total of three makes the oldest idle go.
  ASSERT_TRUE(IsOk(t.Do(Context::Background(), "127.0.0.1", b.port, Get("/"))));
  ASSERT_TRUE(IsOk(t.Do(Context::Background(), "127.0.0.1", c.port, Get("/"))));
  // Holds however the three calls fell out: with one idle connection to `a` the sum is 1+1+1, with
  // two it would be four and the oldest goes.
  EXPECT_EQ(t.Idle(), 3u);
  t.CloseIdle();
  EXPECT_EQ(t.Idle(), 0u);
  auto fresh = t.Do(Context::Background(), "127.0.0.1", a.port, Get("/"));
  ASSERT_TRUE(IsOk(fresh));
  // The old connections are gone, so the new one comes from another client port and the body
  // differs.
  EXPECT_NE(fresh->body, again->body);
}

TEST(HttpTransport, IdleConnectionsOutlivingTheirTimeAreNotUsed) {
  Named a;
  ASSERT_TRUE(a.port);
  auto o = ClientOptions::Tcp("", 0);
  o.keep_alive = true;
  // Less than half of the 250ms pause below, so the kept connection has clearly expired by the
  // second call.
  o.idle_timeout = 100ms;
  Transport t(o, 64);
  auto one = t.Do(Context::Background(), "127.0.0.1", a.port, Get("/"));
  ASSERT_TRUE(IsOk(one));
  EXPECT_EQ(t.Idle(), 1u);
  std::this_thread::sleep_for(250ms);
  auto two = t.Do(Context::Background(), "127.0.0.1", a.port, Get("/"));
  ASSERT_TRUE(IsOk(two));
  EXPECT_NE(one->body, two->body);
}

TEST(HttpClient, TimeLimitsOfTheDialAndTheAnswerHead) {
  // A handler that never answers in time.
  std::promise<void> release;
  // The shared future lets the handler wait on it more than once; the five second limit there
  // keeps a failed test from hanging.
  auto released = release.get_future().share();
  ServerOptions so;
  so.handler = [&](const Request&) {
    released.wait_for(5s);
    return Response{};
  };
  auto srv = MustStart(so);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto o = ClientOptions::Tcp("127.0.0.1", *port);
  o.header_timeout = 200ms;
  Client c(o);
  auto r = c.Do(Context::Background(), Get("/slow"));
  ASSERT_FALSE(r);
  // The client's own limit gives ErrTimeout, unlike the expired context of an earlier test, which
  // gives ErrDeadlineExceeded.
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << r.error().Message();
  // Must come before the server's Close at the end, which waits for the handler still in flight.
  release.set_value();

  // A listener whose queue is full: connecting never completes.
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The smallest backlog, and nobody ever calls accept, so a few connections fill the queue for
  // good.
  ASSERT_EQ(listen(ln, 0), 0);
  socklen_t len = sizeof a;
  // The bind was to port 0; this overwrites `a` with the port the kernel chose, which the fillers
  // and the client then dial.
  ASSERT_EQ(getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connects beyond the queue's capacity would otherwise hang the test
    // itself.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  auto d = ClientOptions::Tcp("127.0.0.1", ntohs(a.sin_port));
  d.dial_timeout = 200ms;
  Client dc(d);
  auto start = std::chrono::steady_clock::now();
  auto dr = dc.Do(Context::Background(), Get("/"));
  auto took = std::chrono::steady_clock::now() - start;
  for (int f : fillers) close(f);
  close(ln);
  ASSERT_FALSE(dr);
  EXPECT_NE(base::As<DialError>(dr.error()), nullptr) << dr.error().Message();
  // One error answers to both questions: it is a DialError, and the cause found inside it is the
  // timeout.
  EXPECT_TRUE(base::Is(dr.error(), ErrTimeout)) << dr.error().Message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpClient, UpgradeHandsTheConnectionOver) {
  ServerOptions o;
  o.stream_handler = [&](const Request&, Exchange& ex) {
    auto h = ex.Hijack();
    ASSERT_TRUE(IsOk(h));
    // "early" goes out in the same write as the 101 head, so the client may well read it together
    // with the head.
    SendAll(h->fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
    char buf[64];
    ssize_t n = recv(h->fd, buf, sizeof buf, 0);
    if (n > 0) SendAll(h->fd, "echo:" + std::string(buf, static_cast<size_t>(n)));
    close(h->fd);
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Client c(ClientOptions::Tcp("127.0.0.1", *port));
  Hijacked got;
  Client::Streams s;
  // The callback takes ownership: from here on the test uses the descriptor and closes it.
  s.on_upgrade = [&](Hijacked h) { got = std::move(h); };
  Request req = Get("/ws");
  req.headers.Set("Upgrade", "echo");
  req.headers.Set("Connection", "Upgrade");
  auto r = c.Do(Context::Background(), req, s);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->status, 101);
  ASSERT_GE(got.fd, 0);
  SendAll(got.fd, "hi");
  auto [rest, closed] = ReadUntilClose(got.fd, 3000ms);
  close(got.fd);
  EXPECT_TRUE(closed);
  // Where "early" ends up depends on timing, in `buffered` or in a later read, so only the two
  // joined together have a fixed value.
  EXPECT_EQ(got.buffered + rest, "earlyecho:hi");
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpServer, AbortCutsAnAnswerOff) {
  ServerOptions o;
  o.stream_handler = [&](const Request&, Exchange& ex) {
    // With no Content-Length the answer is chunked, and the final zero chunk is its only mark of
    // being complete.
    ASSERT_TRUE(ex.WriteHeader(200, Headers{}));
    ASSERT_TRUE(ex.Write("part"));
    ex.Abort();
  };
  auto srv = MustStart(o);
  ASSERT_TRUE(srv);
  auto port = srv->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  int fd = RawDial(*port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [text, closed] = ReadUntilClose(fd, 3000ms);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_THAT(text, HasSubstr("4\r\npart\r\n"));
  // Abort has to close without that last chunk, or the client would take "part" for the whole
  // answer.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("0\r\n\r\n"))) << "the cut answer read as whole";
  EXPECT_TRUE(srv->Close(Context::Background()));
}

TEST(HttpDates, ThreeFormsReadOneWritten) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(HTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three date forms HTTP knows: the current one, the older one with a two-digit year, where
  // 94 must become 1994, and the asctime form with a space-padded day.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHTTPDate(s).value_or(0), t) << s;
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // The last argument chooses weak comparison, which ignores the W/ mark. With false a weak tag
  // matches nothing, so the same pair fails on the next line.
  EXPECT_TRUE(ETagListHas(R"("a", W/"b")", R"("b")", true));
  EXPECT_FALSE(ETagListHas(R"("a", W/"b")", R"("b")", false));
  EXPECT_TRUE(ETagListHas(R"("b")", R"(W/"b")", true));
  // A star stands for any tag, in strong comparison as well.
  EXPECT_TRUE(ETagListHas("*", R"("z")", false));
}

}  // namespace
}  // namespace qv::http
