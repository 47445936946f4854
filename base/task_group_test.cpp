#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/done.h"

namespace qv::base {
namespace {

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  TaskGroup g(Context::Background());
  for (int i = 0; i < 3; ++i)
    g.Go([&](const Context& ctx) {
      ctx.Wait();
      ended++;
    });
  g.Close();
  EXPECT_EQ(ended.load(), 3);
  g.Go([&](const Context&) { ended++; });  // after Close: ignored
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, BoundedCloseNamesTheTasksThatOutlastIt) {
  std::atomic<int> ended{0};
  Done release;  // copies share one signal
  {
    TaskGroup g(Context::Background());
    g.Go("prompt", [&](const Context& ctx) {
      ctx.Wait();
      ended++;
    });
    // Ignores its context; it holds only what it was given.
    g.Go("stuck", [release](const Context&) { release.Wait(); });
    auto t0 = Clock::now();
    EXPECT_EQ(g.Close(std::chrono::milliseconds(100)), std::vector<std::string>{"stuck"});
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(ended.load(), 1);
    // The group goes while the task it let go still runs.
  }
  release.Close();
}

TEST(TaskGroup, WaitLeavesTheGroupOpenAndItsContextUncancelled) {
  std::atomic<int> ended{0};
  Done release;
  TaskGroup g(Context::Background());
  g.Go([&](const Context&) {
    release.Wait();
    ended++;
  });
  EXPECT_FALSE(g.Wait(std::chrono::milliseconds(100)));
  EXPECT_EQ(ended.load(), 0);
  EXPECT_FALSE(g.Ctx().Done());
  release.Close();
  EXPECT_TRUE(g.Wait(std::chrono::seconds(5)));
  EXPECT_EQ(ended.load(), 1);
  // Still open: a task started now runs, and Wait waits for it.
  g.Go([&](const Context&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended++;
  });
  g.Wait();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(g.Ctx().Done());
}

}  // namespace
}  // namespace qv::base
