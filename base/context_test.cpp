#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotWithoutCancel) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root.ctx);
  Context detached = Context::WithoutCancel(child.ctx);
  std::atomic<int> called{0};
  auto reg = child.ctx.OnDone([&] { called++; });

  EXPECT_FALSE(child.ctx.Done());
  root.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(Is(child.ctx.Error(), ErrCanceled));
  EXPECT_EQ(called.load(), 1);
  EXPECT_FALSE(detached.Done());
  root.cancel();  // twice is harmless
  EXPECT_EQ(called.load(), 1);

  // A child of an ended context starts ended.
  auto late = Context::WithCancel(root.ctx);
  EXPECT_TRUE(late.ctx.Done());
}

TEST(Context, DeadlineEndsWaitersAndTheEarlierDeadlineWins) {
  auto outer = Context::WithTimeout(Context::Background(), 50ms);
  auto inner = Context::WithTimeout(outer.ctx, 1h);
  ASSERT_TRUE(inner.ctx.Deadline());
  EXPECT_EQ(*inner.ctx.Deadline(), *outer.ctx.Deadline());
  std::atomic<bool> fired{false};
  auto reg = inner.ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(inner.ctx.WaitFor(10s));
  EXPECT_TRUE(Is(inner.ctx.Error(), ErrDeadlineExceeded));
  // The timer thread, not a poller, ends the context: the callback has run.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ValuesByKeyTypeSurviveDetachingAndShadow) {
  struct User {
    int uid;
  };
  struct Trace {
    std::string id;
  };
  Context a = Context::WithValue(Context::Background(), User{1000});
  Context b = Context::WithValue(a, Trace{"t1"});
  Context c = Context::WithValue(Context::WithoutCancel(b), User{0});
  ASSERT_NE(b.Value<User>(), nullptr);
  EXPECT_EQ(b.Value<User>()->uid, 1000);
  EXPECT_EQ(c.Value<User>()->uid, 0);
  EXPECT_EQ(c.Value<Trace>()->id, "t1");
  EXPECT_EQ(Context::Background().Value<User>(), nullptr);
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  auto r = Context::WithCancel(Context::Background());
  bool called = false;
  { auto reg = r.ctx.OnDone([&] { called = true; }); }
  r.cancel();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv::base

namespace qv::base {
namespace {

// Replacing a live registration must unregister the old callback exactly
// once and leave the context's bookkeeping intact, also for the deadline
// timer that still holds the context when it is dropped early.
TEST(Context, ReassignedRegistrationReleasesTheOldOneOnce) {
  int first = 0, second = 0;
  {
    // Long enough that the swaps below are done before it ends, on a
    // loaded machine too.
    auto r = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    auto reg = r.ctx.OnDone([&] { first++; });
    reg = r.ctx.OnDone([&] { second++; });
    reg = Context::Registration();
    auto kept = r.ctx.OnDone([&] { second += 10; });
    EXPECT_TRUE(r.ctx.WaitFor(std::chrono::seconds(10)));
    for (int i = 0; i < 100 && second == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 10);
  {
    auto r = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
    auto reg = r.ctx.OnDone([] {});
    reg = r.ctx.OnDone([] {});
  }
  // The timer reaches the dropped context's entry after it is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace qv::base

namespace qv::base {
namespace {

// A registration dropped while its callback runs on the cancelling thread
// waits for the callback to finish before the captured object goes away.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto r = Context::WithCancel(Context::Background());
  std::atomic<bool> in_callback{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(r.ctx.OnDone([&] {
    in_callback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  }));
  std::thread canceller([&] { r.cancel(); });
  while (!in_callback) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
}  // namespace qv::base
