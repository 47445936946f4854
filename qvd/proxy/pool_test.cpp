// The idle pool of one loop: connections given back go to the try that
// waits for one before they are kept idle, the caps count only idle ones,
// and a wait ends by itself when nothing comes back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "qvd/proxy/worker.h"

namespace qv::proxy {
namespace {

// What a try does when it finds no idle connection.
task<std::optional<Idle>> WaitFor(Pool& pool, Pool::Try& t) {
  std::optional<Idle> got;
  if (!pool.MayWait(t)) co_return got;
  asio::steady_timer woken(co_await asio::this_coro::executor, SteadyTime::max());
  pool.Enlist(t, woken, got);
  co_await woken.async_wait(tok);
  co_return got;
}

struct PoolTest : ::testing::Test {
  asio::io_context ioc{1};
  IdleLimits limits{256, 32};
  std::optional<Pool> pool{std::in_place, limits, ioc.get_executor()};

  // A connection as a clean answer leaves it: an open socket.
  Idle Conn() {
    Idle c;
    c.sock = std::make_unique<Socket>(ioc);
    c.sock->open(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP));
    return c;
  }
  int64_t IdleCount(const std::string& key) { return limits.Host(key)->n.load(); }
  // Runs a try of key that waits for a connection; *got says what came.
  void Waiting(const std::string& key, std::optional<bool>& got) {
    asio::co_spawn(
        ioc,
        [this, key, &got]() -> task<> {
          auto t = pool->Start(key);
          auto c = co_await WaitFor(*pool, t);
          got = c.has_value();
        },
        asio::detached);
  }
};

TEST_F(PoolTest, AConnectionGivenBackGoesToTheWaiterNotTheIdleOnes) {
  auto giver = pool->Start("app:1");
  std::optional<bool> first, second;
  Waiting("app:1", first);
  // One connection can come back, and the first waiter is owed it: the
  // second doesn't wait.
  Waiting("app:1", second);
  while (!second) ioc.run_one();
  EXPECT_FALSE(*second);
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(pool->Waiters("app:1"), 1u);
  pool->Put("app:1", Conn());
  EXPECT_EQ(pool->Waiters("app:1"), 0u);
  ioc.run();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  // Handed over, never idle: nothing to take, nothing counted.
  EXPECT_FALSE(pool->Take("app:1").has_value());
  EXPECT_EQ(IdleCount("app:1"), 0);
}

TEST_F(PoolTest, WaitsEndByThemselves) {
  // No other try of the address: nothing could come back, no wait.
  {
    auto alone = pool->Start("app:1");
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> task<> {
          EXPECT_FALSE((co_await WaitFor(*pool, alone)).has_value());
          done = true;
        },
        asio::detached);
    ioc.run();
    EXPECT_TRUE(done);
  }
  // Another try that gives nothing back within the turns: the wait ends
  // empty, the loop runs dry, and a later connection is kept idle.
  auto holder = pool->Start("app:1");
  std::optional<bool> got;
  Waiting("app:1", got);
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  pool->Put("app:1", Conn());
  EXPECT_EQ(IdleCount("app:1"), 1);
  EXPECT_TRUE(pool->Take("app:1").has_value());
  EXPECT_EQ(IdleCount("app:1"), 0);
}

TEST_F(PoolTest, WaitersWaitTheirTurnWhileConnectionsComeBack) {
  // Five waiters, six tries holding connections that come back one a turn
  // of the loop, as answers do under load: each waiter gets one rather
  // than giving up after two turns and dialing.
  constexpr int kWaiters = 5;
  std::vector<std::unique_ptr<Pool::Try>> holders;
  for (int i = 0; i <= kWaiters; ++i) holders.emplace_back(new Pool::Try(pool->Start("app:1")));
  std::optional<bool> got[kWaiters];
  for (auto& g : got) Waiting("app:1", g);
  int given = 0;
  std::function<void()> give = [&] {
    pool->Put("app:1", Conn());
    if (++given < kWaiters) asio::post(ioc, give);
  };
  asio::post(ioc, give);
  ioc.run();
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(*g);
  }
  EXPECT_EQ(IdleCount("app:1"), 0);
}

TEST_F(PoolTest, AConnectionTheAppClosedWhileIdleIsNotTaken) {
  // Two kept a while: the one whose app end closed is let go, the other
  // one taken.
  auto pair = [&](int& other) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Idle c;
    c.sock = std::make_unique<Socket>(ioc);
    c.sock->assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    other = fds[1];
    return c;
  };
  int open_end, closed_end;
  pool->Put("app:1", pair(open_end));
  pool->Put("app:1", pair(closed_end));
  ::close(closed_end);
  std::this_thread::sleep_for(Pool::kSureOpen + std::chrono::milliseconds(20));
  auto c = pool->Take("app:1");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->sock->is_open());
  char b;
  EXPECT_EQ(::recv(c->sock->native_handle(), &b, 1, MSG_DONTWAIT), -1);
  EXPECT_FALSE(pool->Take("app:1").has_value());
  ::close(open_end);
}

TEST_F(PoolTest, IdleOnesStayWithinTheCaps) {
  // 40 given back with nobody waiting: 32 stay idle (the per-address cap,
  // counted across every pool), the rest close.
  Pool other(limits, ioc.get_executor());
  for (int i = 0; i < 30; ++i) pool->Put("app:1", Conn());
  for (int i = 0; i < 10; ++i) other.Put("app:1", Conn());
  EXPECT_EQ(IdleCount("app:1"), 32);
  int taken = 0;
  while (pool->Take("app:1")) ++taken;
  while (other.Take("app:1")) ++taken;
  EXPECT_EQ(taken, 32);
  EXPECT_EQ(IdleCount("app:1"), 0);

  // A widened address (the gateway, serving every app) is held to the
  // total cap alone; the others keep theirs.
  limits.Widen("unix:/gw.sock");
  for (int i = 0; i < 40; ++i) pool->Put("unix:/gw.sock", Conn());
  for (int i = 0; i < 40; ++i) other.Put("app:1", Conn());
  EXPECT_EQ(IdleCount("unix:/gw.sock"), 40);
  EXPECT_EQ(IdleCount("app:1"), 32);
}

TEST_F(PoolTest, TriesAndWaitersMayOutliveThePool) {
  // The loop's frames go after the pool: a try still under way, and one
  // waiting, when the pool goes must not touch what went with it.
  auto* held = new Pool::Try(pool->Start("app:1"));
  std::optional<bool> got;
  Waiting("app:1", got);
  while (pool->Waiters("app:1") == 0) ioc.run_one();
  pool->Put("app:2", Conn());
  pool.reset();
  delete held;
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace qv::proxy
