/*
 * Checks that closing one copy of a Done from another thread releases a waiter on a second copy.
 */
#include "base/done.h"

#include <thread>

#include "gtest/gtest.h"

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(Done, ClosesOnceForEveryCopy) {
  Done d;
  Done copy = d;
  EXPECT_FALSE(copy.IsClosed());
  EXPECT_FALSE(copy.WaitFor(10ms));
  std::thread closer([d] {
    std::this_thread::sleep_for(50ms);
    d.Close();
    d.Close();
  });
  copy.Wait();
  EXPECT_TRUE(d.IsClosed());
  // The flag is tested before any waiting, so zero time suffices.
  EXPECT_TRUE(copy.WaitFor(0ms));
  closer.join();
  EXPECT_TRUE(Done::Closed().IsClosed());
}

}  // namespace
}  // namespace qv::base
