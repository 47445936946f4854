// The gateway's kept connections to a service, against a service on
// loopback that shows every connection and every byte.
#include "qvd/gateway/upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvd/gateway/service_fixture_test.h"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

http::Request Req(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// The answer as the gateway's forward sees it: the head's status and the
// pieces of the body.
struct Got {
  int status = 0;
  // Pieces are appended, so a Got used for a second call still holds the first one's body.
  std::string body;
};
// Runs one call through both stream callbacks. They hold g by reference, which is enough because
// Do returns only after the last of them has run.
base::Result<http::Response> Call(Upstream& up, int port, const http::Request& r, Got& g,
                                  const base::Context& ctx = base::Context::Background()) {
  http::Client::Streams s;
  s.on_head = [&](const http::Response& h) -> base::Status {
    g.status = h.status;
    return base::Ok();
  };
  s.on_body = [&](std::string_view piece) -> base::Status {
    g.body.append(piece);
    return base::Ok();
  };
  return up.Do(ctx, "127.0.0.1", port, r, s);
}

// Calls run one after another, so each finds the connection that the one before gave back. That
// holds only if the chunked and HEAD answers, too, are read exactly to their end.
TEST(UpstreamTest, ConnectionsAreKeptAndTheRequestGoesAsSent) {
  Service svc([](const std::string& head) {
    // Two chunks of 3 and 2 bytes and the closing 0 chunk, which must come out as the five letters
    // alone.
    if (head.starts_with("GET /chunked")) return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    if (head.starts_with("HEAD ")) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    return Whole("hello");
  });
  Upstream up(UpstreamOptions{});
  for (int i = 0; i < 20; ++i) {
    Got g;
    auto r = Call(up, svc.port(), Req("GET", "/x?n=" + std::to_string(i)), g);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "hello");
  }
  Got chunked, head;
  ASSERT_TRUE(Call(up, svc.port(), Req("GET", "/chunked"), chunked).has_value());
  EXPECT_EQ(chunked.body, "abcde");
  // A HEAD's length names a body that never comes.
  ASSERT_TRUE(Call(up, svc.port(), Req("HEAD", "/h"), head).has_value());
  EXPECT_EQ(head.body, "");
  http::Request post = Req("POST", "/rpc/f");
  // Both framing lines must be gone from what the service receives, while Prefer must pass
  // through.
  post.headers.Add("Content-Length", "12");
  post.headers.Add("Transfer-Encoding", "chunked");
  post.headers.Add("Prefer", "return=minimal");
  Got g;
  ASSERT_TRUE(Call(up, svc.port(), post, g).has_value());
  EXPECT_EQ(svc.accepted(), 1) << "every call went over the one kept connection";
  EXPECT_EQ(up.Idle(), 1u);

  auto heads = svc.heads();
  // 20 numbered GETs, then the chunked one, the HEAD and the POST: 23 heads.
  ASSERT_EQ(heads.size(), 23u);
  EXPECT_EQ(heads[0], "GET /x?n=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.port()) + "\r\n\r\n");
  // No body goes, so none is framed but the zero a POST's server expects.
  EXPECT_EQ(heads.back(), "POST /rpc/f HTTP/1.1\r\nPrefer: return=minimal\r\nHost: 127.0.0.1:" +
                              std::to_string(svc.port()) + "\r\nContent-Length: 0\r\n\r\n");
}

// 64 threads with 50 calls each make 3200 calls on one pool. The peak number in use at once
// decides how many connections exist, so it can be below 64 but not above.
TEST(UpstreamTest, ManyCallersAtOnceKeepEveryConnection) {
  Service svc([](const std::string&) { return Whole(std::string(1024, 'a')); });
  Upstream up(UpstreamOptions{});
  constexpr int kCallers = 64, kCalls = 50;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kCallers; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        Got g;
        if (!Call(up, svc.port(), Req("GET", "/1k"), g).has_value() || g.body.size() != 1024) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Each connection made was given back and kept: none was closed for a
  // cap, which would show as more connections than callers.
  EXPECT_LE(svc.accepted(), kCallers);
  // After the joins no call is running, so each accepted connection must be back in the pool.
  EXPECT_EQ(up.Idle(), static_cast<size_t>(svc.accepted()));
}

TEST(UpstreamTest, AConnectionTheServiceDroppedIsNotUsed) {
  Service svc([](const std::string&) { return Whole("ok"); });
  Upstream up(UpstreamOptions{});
  Got g;
  ASSERT_TRUE(Call(up, svc.port(), Req("GET", "/"), g).has_value());
  svc.DropAll();
  // Gives the hang-up time to reach the client's socket, so that the peek in Quiet sees the end of
  // the stream.
  std::this_thread::sleep_for(50ms);
  // A POST is never sent twice, so it must not meet the dropped one.
  Got p;
  auto r = Call(up, svc.port(), Req("POST", "/rpc/f"), p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(p.body, "ok");
  // The first connection and the one dialed in its place.
  EXPECT_EQ(svc.accepted(), 2);
}

TEST(UpstreamTest, Failures) {
  Service svc([](const std::string& head) {
    // The service reads the head and closes without a byte. That failure is silent, but the
    // connection was freshly dialed, so Do does not repeat the call.
    if (head.starts_with("GET /close")) return kClose;
    if (head.starts_with("GET /hang")) return kHang;
    return Whole("ok");
  });
  UpstreamOptions o;
  // Short enough to end the hanging call quickly; the default is 100 s.
  o.header_timeout = 200ms;
  Upstream up(o);

  Got g;
  auto r = Call(up, svc.port(), Req("GET", "/close"), g);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("http: GET /close: read answer"));
  EXPECT_EQ(svc.accepted(), 1) << "a new connection that fails is not tried again";

  r = Call(up, svc.port(), Req("GET", "/hang"), g);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), http::ErrTimeout)) << r.error().Message();

  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  // With the default 100 s for the head, only the cancel can end this call within 2 s. Await looks
  // at the context at least every 200 ms, so a cancel at 50 ms is noticed in the first slices.
  UpstreamOptions patient;
  Upstream up2(patient);
  const auto t0 = std::chrono::steady_clock::now();
  r = Call(up2, svc.port(), Req("GET", "/hang"), g, cancel.ctx);
  later.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "an ended call stops waiting";

  // The head step refuses the answer: the connection, mid-answer, goes.
  http::Client::Streams s;
  s.on_head = [](const http::Response&) -> base::Status { return base::New("no thanks"); };
  Upstream up3(UpstreamOptions{});
  r = up3.Do(base::Context::Background(), "127.0.0.1", svc.port(), Req("GET", "/"), s);
  ASSERT_FALSE(r.has_value());
  // The callback's own error comes back unchanged, without the "http: " and request line that
  // other failures carry.
  EXPECT_EQ(r.error().Message(), "no thanks");
  EXPECT_EQ(up3.Idle(), 0u);

  // Nothing listens.
  int free_port = 0;
  {
    // Takes a port from the system and gives it up when the block ends, so the connect that
    // follows is refused.
    Service gone([](const std::string&) { return kClose; });
    free_port = gone.port();
  }
  r = Call(up3, free_port, Req("GET", "/"), g);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("dial tcp 127.0.0.1:" + std::to_string(free_port) + ": "));
  // A refused connect must be reported as its own error, at once, and not as a dial that ran out
  // of time.
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("timeout")));
}

}  // namespace
}  // namespace qv::gateway
