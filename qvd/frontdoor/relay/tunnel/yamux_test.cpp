/*
 * Runs sessions over a socketpair inside one process and checks what each end sees. Tests of
 * stream behaviour build a Pair with a client and a server, while tests of bad frames or a dead
 * peer keep one descriptor and act as the peer by hand. Sessions make progress on their own while
 * the test thread sleeps, so a test either blocks in a call or polls a state in 10ms steps up to a
 * bound. The hand-written frames are 12-byte yamux headers: version, type, two bytes of flags,
 * four of stream id and four of length, high byte first.
 */
#include "qvd/frontdoor/relay/tunnel/yamux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "qvd/frontdoor/relay/tunnel/sync_io.h"
#include "testing/status.h"

namespace qv::tunnel::yamux {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<Session> client, server;
  int raw_client = -1;  // the client's socket, for tests that write bytes of their own

  // Options are given per side, so a test can tighten one end and leave the other at its defaults.
  explicit Pair(Options co = {}, Options so = {}) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client = Session::Client(frontdoor::SocketStream(fds[0]), co);
    server = Session::Server(frontdoor::SocketStream(fds[1]), so);
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
};

base::Context Within(std::chrono::milliseconds d) {
  // The context ends at its deadline; nothing else needs to cancel it.
  return base::Context::WithTimeout(base::Context::Background(), d).ctx;
}

// Any failed read ends the loop, a reset as well as EOF, so callers compare the whole text to
// notice a stream that broke off early.
std::string ReadAll(frontdoor::Stream& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = ReadSome(s, buf, sizeof buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

// The i / 251 term shifts the alphabet by one every 251 bytes: byte 251 is 'q' where i * 7 alone
// would give 'p'. The text repeats only after 251 * 13 = 3263 bytes, so a lost 4096-byte block
// shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Yamux, StreamsOpenedFromEitherSideCarryBytesBothWaysAndEndWithEOF) {
  Pair p;
  for (bool from_client : {true, false}) {
    auto& opener = from_client ? p.client : p.server;
    auto& acceptor = from_client ? p.server : p.client;
    auto a = opener->Open();
    ASSERT_TRUE(IsOk(a));
    // Written before the other side accepts: the opener does not wait to be taken.
    ASSERT_TRUE(IsOk(WriteAll(**a, "hello")));
    auto b = acceptor->Accept(Within(5s));
    ASSERT_TRUE(IsOk(b));
    // The opener's ids are odd on the client and even on the server.
    EXPECT_EQ((*a)->ID() % 2, from_client ? 1u : 0u);
    EXPECT_EQ((*b)->ID(), (*a)->ID());
    char got[5];
    ASSERT_TRUE(IsOk(ReadExact(**b, got, 5)));
    EXPECT_EQ(std::string(got, 5), "hello");
    ASSERT_TRUE(IsOk(WriteAll(**b, "back")));
    (*b)->Close();
    // ReadAll returns here because b was closed just above; with b left open it would wait for
    // more.
    EXPECT_EQ(ReadAll(**a), "back");
    (*a)->Close();
  }
  // Both halves closed: nothing of either stream is kept.
  for (int i = 0; i < 100 && (p.client->NumStreams() || p.server->NumStreams()); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.client->NumStreams(), 0);
  EXPECT_EQ(p.server->NumStreams(), 0);
}

TEST(Yamux, TransferLargerThanTheWindowNeedsWindowUpdatesAndStallsWithoutAReader) {
  Pair p;
  auto a = p.client->Open();
  ASSERT_TRUE(IsOk(a));
  auto b = p.server->Accept(Within(5s));
  ASSERT_TRUE(IsOk(b));
  // Nobody reads: the writer gets exactly one window's worth out.
  std::string big = Pattern(4 * kInitialWindow + 123);
  // Atomic because the test thread reads it while the writer is still running.
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    std::string_view rest = big;
    while (!rest.empty()) {
      // Each partial write is counted as it completes, which one WriteAll over the whole text
      // could not show. The callback shares ownership of the promise.
      auto pr = std::make_shared<std::promise<std::pair<std::error_code, size_t>>>();
      (*a)->AsyncWrite(rest.data(), rest.size(), [pr](std::error_code ec, size_t n) { pr->set_value({ec, n}); });
      auto [ec, n] = pr->get_future().get();
      if (ec) return;
      written += n;
      rest.remove_prefix(n);
    }
    (*a)->Close();
  });
  // Time for the writer to use up the window; after that it stays stalled, so the count below no
  // longer moves.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(written.load(), kInitialWindow);
  // Reading lets the peer send on, so the other three windows and 123 bytes follow, and the
  // writer's Close ends the read.
  EXPECT_EQ(ReadAll(**b), big);
  writer.join();
}

TEST(Yamux, PingAnswersAndGoAwayStopsNewStreamsButNotOldOnes) {
  Pair p;
  auto rtt = p.client->Ping(Within(5s));
  ASSERT_TRUE(IsOk(rtt));
  ASSERT_TRUE(IsOk(p.server->Ping(Within(5s))));

  // Opened and accepted before the go-away, so that it counts as an old stream.
  auto old = p.client->Open();
  ASSERT_TRUE(IsOk(old));
  auto old_b = p.server->Accept(Within(5s));
  ASSERT_TRUE(IsOk(old_b));
  ASSERT_TRUE(IsOk(p.server->GoAway()));
  // The go-away is a frame like any other; a ping after it proves it arrived.
  ASSERT_TRUE(IsOk(p.client->Ping(Within(5s))));
  // The server said go-away, so it is the client's Open that must fail.
  auto refused = p.client->Open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRemoteGoAway));
  ASSERT_TRUE(IsOk(WriteAll(**old, "still")));
  char got[5];
  ASSERT_TRUE(IsOk(ReadExact(**old_b, got, 5)));
  EXPECT_EQ(std::string(got, 5), "still");
  EXPECT_FALSE(p.client->Closed());
}

TEST(Yamux, ResetEndsBothDirectionsAtOnce) {
  Pair p;
  auto a = p.client->Open();
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(WriteAll(**a, "x")));
  auto b = p.server->Accept(Within(5s));
  ASSERT_TRUE(IsOk(b));
  (*b)->Reset();
  char c;
  // The read comes first because it waits until the reset has arrived; the write after it then
  // meets a stream already known to be reset.
  auto r = ReadSome(**a, &c, 1);
  EXPECT_FALSE(r.has_value());
  auto w = WriteAll(**a, "more");
  EXPECT_FALSE(w.has_value());
}

TEST(Yamux, StreamsBeyondTheAcceptBacklogAreReset) {
  Options so;
  // Only the server's backlog is small. All three opens succeed on the client, and the third
  // stream learns of its refusal afterwards.
  so.accept_backlog = 2;
  Pair p({}, so);
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < 3; i++) {
    auto s = p.client->Open();
    ASSERT_TRUE(IsOk(s));
    opened.push_back(*s);
  }
  char c;
  auto r = ReadSome(*opened[2], &c, 1);
  ASSERT_FALSE(r.has_value());
  // A refused stream must not look like one that the peer finished in the normal way.
  EXPECT_NE(r.error().Message(), "EOF");
  // The first two still wait to be taken.
  ASSERT_TRUE(IsOk(p.server->Accept(Within(5s))));
  ASSERT_TRUE(IsOk(p.server->Accept(Within(5s))));
}

TEST(Yamux, ReadDeadlineFailsAWaitingRead) {
  Pair p;
  auto a = p.client->Open();
  ASSERT_TRUE(IsOk(a));
  (*a)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto start = std::chrono::steady_clock::now();
  char c;
  auto r = ReadSome(**a, &c, 1);
  EXPECT_FALSE(r.has_value());
  // Far above the 100ms deadline, to leave room for a slow machine while still catching a read
  // that never wakes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Cleared, the stream reads again.
  (*a)->SetReadDeadline({});
  auto b = p.server->Accept(Within(5s));
  ASSERT_TRUE(IsOk(b));
  ASSERT_TRUE(IsOk(WriteAll(**b, "y")));
  ASSERT_TRUE(IsOk(ReadSome(**a, &c, 1)));
  EXPECT_EQ(c, 'y');
}

TEST(Yamux, AFrameOfAnotherVersionEndsTheSession) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto s = Session::Server(frontdoor::SocketStream(fds[1]));
  // Only the first byte, the version, is wrong; the rest is an empty data frame with SYN for
  // stream 1.
  const char bad[12] = {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(write(fds[0], bad, sizeof bad), 12);
  for (int i = 0; i < 200 && !s->Closed(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->Closed());
  // On a closed session Accept must fail rather than wait for a stream.
  auto a = s->Accept(Within(1s));
  EXPECT_FALSE(a.has_value());
  close(fds[0]);
  s->Close();
}

TEST(Yamux, DataBeyondTheGrantedWindowEndsTheSession) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto s = Session::Server(frontdoor::SocketStream(fds[1]));
  // A SYN for stream 1, then a data frame one byte larger than the window.
  std::string f = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  uint32_t n = kInitialWindow + 1;
  std::string d = {0, 0, 0, 0, 0, 0, 0, 1, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  f += d + std::string(n, 'z');
  // On its own thread because the blocking write may not fit in the socket buffer once the session
  // stops reading.
  std::thread w([&] { (void)!write(fds[0], f.data(), f.size()); });
  for (int i = 0; i < 200 && !s->Closed(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->Closed());
  // Releases a write that is still blocked, so it has to come before the join.
  shutdown(fds[0], SHUT_RDWR);
  w.join();
  close(fds[0]);
  s->Close();
}

TEST(Yamux, DataForAnUnknownStreamLargerThanAnyWindowEndsTheSession) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto s = Session::Server(frontdoor::SocketStream(fds[1]));
  // A data frame for stream 7, never opened, one byte larger than any
  // window: the session ends on the header rather than making room for a
  // body that a peer could make 4 GiB.
  uint32_t n = kInitialWindow + 1;
  const char big[12] = {0, 0, 0, 0, 0, 0, 0, 7, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  // The header goes out alone and the socket stays open, so neither a body nor an end of input can
  // be what closes the session.
  ASSERT_EQ(write(fds[0], big, sizeof big), 12);
  for (int i = 0; i < 200 && !s->Closed(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->Closed());
  EXPECT_TRUE(s->CloseError());
  close(fds[0]);
  s->Close();
}

TEST(Yamux, AnIdleSessionOutlivesItsWriteTimeout) {
  Options o;
  // Without keepalive no pings break the silence, so the 300ms sleep is truly idle and lasts three
  // write timeouts.
  o.keepalive = false;
  o.write_timeout = 100ms;
  Pair p(o, o);
  auto a = p.client->Open();
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(WriteAll(**a, "1")));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(IsOk(WriteAll(**a, "2")));
  auto b = p.server->Accept(Within(5s));
  ASSERT_TRUE(IsOk(b));
  char got[2];
  ASSERT_TRUE(IsOk(ReadExact(**b, got, 2)));
  EXPECT_EQ(std::string(got, 2), "12");
  EXPECT_FALSE(p.client->Closed());
}

TEST(Yamux, KeepaliveEndsASessionWhosePeerStopsAnswering) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  Options o;
  o.keepalive_interval = 50ms;
  o.write_timeout = 200ms;
  auto s = Session::Client(frontdoor::SocketStream(fds[0]), o);
  // The other end is a socket nobody reads: pings go unanswered.
  for (int i = 0; i < 300 && !s->Closed(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->Closed());
  EXPECT_TRUE(s->CloseError());
  // Closed only after the checks: an earlier close would end the session by end of input instead
  // of by unanswered pings.
  close(fds[1]);
  s->Close();
}

}  // namespace
}  // namespace qv::tunnel::yamux
