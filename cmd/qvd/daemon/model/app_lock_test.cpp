// The lock table: one lock per app for the daemon's whole run, a try that
// never waits, and an unlock handle that releases once however often it is
// called or copied.
#include "cmd/qvd/daemon/model/app_lock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

TEST(AppLocks, OneLockPerAppForTheWholeRun) {
  AppLocks t;
  std::shared_ptr<AppLock> a = t.AppMutex("aaaaaaaaaaaa");
  EXPECT_EQ(t.AppMutex("aaaaaaaaaaaa"), a);
  EXPECT_NE(t.AppMutex("bbbbbbbbbbbb"), a);
  // Another app's lock is free while this one is held.
  AppUnlock held = t.LockApp("aaaaaaaaaaaa");
  auto [other, took] = t.TryLockApp("bbbbbbbbbbbb");
  EXPECT_TRUE(took);
  EXPECT_TRUE(other);
}

TEST(AppLocks, TryNeverWaitsOnAHeldLock) {
  AppLocks t;
  AppUnlock held = t.LockApp("a");
  // Run on another thread so that a try that waited would show as a
  // timeout instead of hanging the test.
  auto tried = std::async(std::launch::async, [&] { return t.TryLockApp("a"); });
  ASSERT_EQ(tried.wait_for(10s), std::future_status::ready);
  auto [none, took] = tried.get();
  EXPECT_FALSE(took);
  EXPECT_FALSE(none);
  none();  // an empty handle releases nothing
  EXPECT_FALSE(t.TryLockApp("a").second);
  held();
  auto [mine, took_now] = t.TryLockApp("a");
  EXPECT_TRUE(took_now);
  EXPECT_TRUE(mine);
}

// The first holder's second call (or its copy's) must not release the lock
// that a second holder took in between.
TEST(AppLocks, UnlockTwiceReleasesOnce) {
  AppLocks t;
  AppUnlock first = t.LockApp("a");
  AppUnlock copy = first;
  first();
  AppUnlock second = t.LockApp("a");  // free after one call: does not wait
  first();
  copy();
  EXPECT_FALSE(t.TryLockApp("a").second) << "the first holder's later calls released the second holder";
  second();
  EXPECT_TRUE(t.TryLockApp("a").second);
}

TEST(AppLocks, LastHandleGoneReleases) {
  AppLocks t;
  {
    AppUnlock h = t.LockApp("a");
    AppUnlock copy = h;
    h = AppUnlock();
    EXPECT_FALSE(t.TryLockApp("a").second) << "a copy still holds the lock";
  }
  EXPECT_TRUE(t.TryLockApp("a").second);
}

// A waiter is woken by a release made on another thread than the one that
// took the lock, as a supervisor's probes do.
TEST(AppLocks, ReleaseFromAnotherThreadWakesAWaiter) {
  AppLocks t;
  AppUnlock held = t.LockApp("a");
  std::promise<void> waiting;
  std::future<AppUnlock> got = std::async(std::launch::async, [&] {
    waiting.set_value();
    return t.LockApp("a");
  });
  waiting.get_future().wait();
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { held(); }).join();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  AppUnlock second = got.get();
  EXPECT_FALSE(t.TryLockApp("a").second);
}

}  // namespace
}  // namespace qv::daemon
