#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace qv::base
