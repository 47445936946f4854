/*
 * Checks the JSON forms, the step and state names, the address clean-up and the socket stream. The
 * stream tests run over a real socket pair: one end goes into SocketStream, the other is used with
 * plain system calls, so each side's bytes can be compared.
 */
#include "qvd/frontdoor/frontdoor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::frontdoor {
namespace {

std::shared_ptr<const errors::Error> SomeError() {
  auto e = errors::New("QV-MACHINE-004");
  EXPECT_TRUE(e.has_value());
  return std::make_shared<const errors::Error>(*e);
}

TEST(Records, JSONLeavesEmptyFieldsOut) {
  Event bare{.provider = "tailscale"};
  EXPECT_EQ(ToJSON(bare).dump(), R"({"provider":"tailscale"})");

  Event failed{.provider = "cloudflare", .err = SomeError()};
  auto j = ToJSON(failed);
  // Just provider and error: the empty step and url and the false ready add no keys.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j["error"]["id"], "QV-MACHINE-004");

  Event action{.provider = "tailscale", .step = "signing-in", .url = "https://x/a", .ready = true};
  EXPECT_EQ(ToJSON(action).dump(),
            R"({"provider":"tailscale","step":"signing-in","url":"https://x/a","ready":true})");

  EXPECT_EQ(ToJSON(Status{.state = "offline"}).dump(), R"({"state":"offline"})");
  Status err{.state = "error", .err = SomeError(),
             .action = std::make_shared<Event>(Event{.provider = "tailscale", .step = "enabling-https"})};
  auto s = ToJSON(err);
  // The state key comes first although the error and action are set as well, which holds because
  // the JSON object is ordered.
  EXPECT_EQ(s.begin().key(), "state");
  EXPECT_EQ(s["action"].dump(), R"({"provider":"tailscale","step":"enabling-https"})");
  EXPECT_EQ(s["error"]["id"], "QV-MACHINE-004");
}

TEST(Records, OnlyKnownStepsAndStates) {
  for (auto v : {"", "signing-in", "enabling-https", "enabling-funnel"}) EXPECT_TRUE(ValidStep(v)) << v;
  for (auto v : {"offline", "going-online", "online", "error"}) EXPECT_TRUE(ValidState(v)) << v;
  for (auto v : {"Signing-in", "enabling", "x"}) EXPECT_FALSE(ValidStep(v)) << v;
  for (auto v : {"", "Online", "starting"}) EXPECT_FALSE(ValidState(v)) << v;
}

TEST(CanonicalIP, MappedAddressesBecomeIPv4) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"}, {"", ""},
      {"not-an-ip", ""},                 {"192.0.2.7:80", ""},
  };
  for (auto& c : cases) EXPECT_EQ(CanonicalIP(c.in), c.want) << c.in;
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  // Closes b alone, because a is handed to SocketStream, which owns it from then on.
  ~Pair() {
    if (b >= 0) close(b);
  }
};

// Turns the asynchronous read into a blocking one. The handler may refer to the local promise
// because get() waits until it has run. Calling this on the stream's own loop would block the
// thread that has to complete the read.
std::pair<std::error_code, size_t> Read(Stream& s, char* buf, size_t n) {
  std::promise<std::pair<std::error_code, size_t>> p;
  s.AsyncRead(buf, n, [&](std::error_code ec, size_t got) { p.set_value({ec, got}); });
  return p.get_future().get();
}

TEST(SocketStream, ForwardsReadsWritesAndDeadlines) {
  Pair p;
  Conn c{.conn = SocketStream(p.a), .project = "app"};
  std::promise<std::error_code> wrote;
  c.AsyncWrite("hi", 2, [&](std::error_code ec, size_t) { wrote.set_value(ec); });
  EXPECT_FALSE(wrote.get_future().get());
  char buf[8];
  ASSERT_EQ(read(p.b, buf, sizeof buf), 2);

  ASSERT_EQ(write(p.b, "yo", 2), 2);
  auto [ec, n] = Read(*c.conn, buf, sizeof buf);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf, n), "yo");

  // A read deadline ends a read that gets nothing.
  auto start = std::chrono::steady_clock::now();
  c.SetReadDeadline(start + std::chrono::milliseconds(100));
  auto [ec2, n2] = Read(*c.conn, buf, sizeof buf);
  EXPECT_EQ(ec2, std::make_error_code(std::errc::timed_out));
  // The bound is 90 ms for a 100 ms deadline, which leaves some room for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  close(p.b);
  // Marks b as closed so that the destructor doesn't close the same number twice.
  p.b = -1;
  // The passed deadline would otherwise still be in force, and the next read would report
  // timed_out instead of the end of the stream.
  c.SetReadDeadline({});
  auto [ec3, n3] = Read(*c.conn, buf, sizeof buf);
  EXPECT_EQ(ec3, ErrEOF());
  c.Close();
}

TEST(SocketStream, ReleaseFdHandsTheDescriptorOn) {
  Pair p;
  auto s = SocketStream(p.a);
  int fd = s->ReleaseFd();
  ASSERT_EQ(fd, p.a);
  EXPECT_EQ(s->ReleaseFd(), -1);
  s.reset();  // must not close the released descriptor
  // The write succeeds only if the descriptor outlived the stream; the test owns it now and closes
  // it at the end.
  ASSERT_EQ(write(fd, "x", 1), 1);
  char c;
  EXPECT_EQ(read(p.b, &c, 1), 1);
  close(fd);
}

}  // namespace
}  // namespace qv::frontdoor
