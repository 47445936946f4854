/*
 * Checks the three counters through their public calls, with made-up times for Requests and real
 * threads and sleeps for FlightCount. The timing checks leave slack on both sides, so that a slow
 * machine doesn't fail them while a wait that runs to the wrong end still does.
 */
#include "qvd/proxy/counters.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::proxy {
namespace {

using namespace std::chrono_literals;

// Day 20000 after the clock's epoch, so that going back an hour stays well above minute 0.
Time At(int h, int m, int s) { return Time{} + std::chrono::hours(24 * 20000 + h) + std::chrono::minutes(m) + std::chrono::seconds(s); }

// A count at 10:00 is still in the window at 10:59, which reaches back to 10:00, and out of it at
// 11:00, which reaches back to 10:01. Reading at 9:59 leaves it out as later than the time asked
// for.
TEST(Requests, HourCountsTheLastSixtyMinutes) {
  Requests r;
  EXPECT_EQ(r.Hour("a", At(10, 0, 0)), 0);
  r.Count("a", At(10, 0, 30));
  struct Case {
    Time read;
    int64_t want;
  } cases[] = {
      {At(10, 0, 30), 1}, {At(10, 59, 59), 1}, {At(11, 0, 10), 0}, {At(9, 59, 59), 0},
  };
  for (auto& c : cases) EXPECT_EQ(r.Hour("a", c.read), c.want);
  // A bucket is reused an hour later without the old minute's count.
  r.Count("a", At(11, 0, 5));
  EXPECT_EQ(r.Hour("a", At(11, 0, 10)), 1);
  r.Count("a", At(11, 30, 0));
  // The counts of 11:00 and 11:30; the one of 10:00 was overwritten, as 11:00 uses the same
  // bucket.
  EXPECT_EQ(r.Hour("a", At(11, 30, 0)), 2);
  EXPECT_EQ(r.Hour("b", At(11, 30, 0)), 0);
  r.Forget("a");
  EXPECT_EQ(r.Hour("a", At(11, 30, 0)), 0);
}

// Counts made on many threads land in different shards; readers see them
// all, and an end on another thread than its start still balances.
TEST(Counters, ThreadsAddUp) {
  Requests r;
  FlightCount f;
  std::vector<std::unique_ptr<FlightCount::End>> ends;
  std::mutex mu;
  std::vector<std::thread> ts;
  // More threads than the 16 shards, so some must share one.
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) r.Count("a", At(10, 0, 0));
      // An End can't be moved into the vector, so it is built in place on the heap and its pointer
      // is moved.
      std::unique_ptr<FlightCount::End> e(new FlightCount::End(f.Start("u")));
      std::lock_guard lk(mu);
      ends.push_back(std::move(e));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.Hour("a", At(10, 30, 0)), 1000);
  EXPECT_EQ(f.InFlight("u"), 20);
  std::thread([&] {
    // All but one are ended, from a thread that started none: each End holds the entry it raised,
    // so the right shard goes down.
    for (size_t i = 0; i + 1 < ends.size(); ++i) (*ends[i])();
  }).join();
  EXPECT_EQ(f.InFlight("u"), 1);
  // With no grace, WaitIdle still looks at the count before it gives up.
  EXPECT_FALSE(f.WaitIdle(base::Context::Background(), "u", 0s));
  (*ends.back())();
  EXPECT_TRUE(f.WaitIdle(base::Context::Background(), "u", 0s));
  r.Forget("a");
  EXPECT_EQ(r.Hour("a", At(10, 30, 0)), 0);
}

TEST(Drops, WindowsSeeTheSameDropsAndStopAlone) {
  Drops d;
  auto first = d.StartCount("a");
  auto second = d.StartCount("a");
  d.Add("a");
  // No count is open for "b", so this drop is not kept anywhere.
  d.Add("b");
  EXPECT_EQ(first(), 1);
  d.Add("a");
  EXPECT_EQ(second(), 2);
}

TEST(FlightCount, EndTakesEffectOnceAndUpgradesAreSeparate) {
  FlightCount f;
  auto end1 = f.Start("u");
  auto end2 = f.Start("u");
  auto up = f.Upgrade("u");
  EXPECT_EQ(f.InFlight("u"), 2);
  EXPECT_EQ(f.UpgradedInFlight("u"), 1);
  end1();
  // The repeated call must not take away the request end2 stands for.
  end1();
  EXPECT_EQ(f.InFlight("u"), 1);
  end2();
  up();
  EXPECT_EQ(f.InFlight("u"), 0);
  EXPECT_EQ(f.UpgradedInFlight("u"), 0);
}

TEST(FlightCount, WaitIdleOnTime) {
  FlightCount f;
  EXPECT_TRUE(f.WaitIdle(base::Context::Background(), "u", 0s));

  // A request that ends after 300 ms within a grace of 2 s: true, early.
  auto end = f.Start("u");
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    end();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.WaitIdle(base::Context::Background(), "u", 2s));
  auto took = std::chrono::steady_clock::now() - start;
  // Below 300 ms because the thread may begin its sleep before start is read.
  EXPECT_GE(took, 250ms);
  // Well under the 2 s grace, so the end woke the waiter rather than the deadline.
  EXPECT_LT(took, 1500ms);
  t.join();

  // One that outlasts the grace: false when the grace ends.
  auto end2 = f.Start("u");
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.WaitIdle(base::Context::Background(), "u", 300ms));
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);

  // A cancelled context ends the wait too.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread c([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  // end2 has not been called yet, so false within 2 s of a 10 s grace can come only from the
  // cancelled context.
  EXPECT_FALSE(f.WaitIdle(ctx, "u", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  c.join();
  end2();
}

}  // namespace
}  // namespace qv::proxy
