// The build slot, the leftover removal before the first build, and the
// refusal at shut-down, on a supervisor whose removal the test controls.
#include "qvd/buildkit/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/status.h"

namespace qv::buildkit {
namespace {

using namespace std::chrono_literals;

// Ensure with a context that gives up after d.
base::Result<build::SolverLease> EnsureWithin(Supervisor& s, std::chrono::milliseconds d) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  auto r = s.Ensure(ctx);
  cancel();
  return r;
}

// Ensure blocks while the slot is taken, so the second build waits on a thread of its own while
// the test keeps the lease in a.
TEST(Supervisor, BuildsTakeTheSlotInTurnAndAReleaseCountsOnce) {
  Supervisor s(Config{});
  auto a = s.Ensure(base::Context::Background());
  ASSERT_TRUE(IsOk(a));
  // launch::async matters: a deferred task would answer wait_for with deferred, not timeout, and
  // would not start until get.
  auto b = std::async(std::launch::async, [&] { return s.Ensure(base::Context::Background()); });
  EXPECT_EQ(b.wait_for(200ms), std::future_status::timeout) << "a second build ran beside the first";
  // A build that gives up waiting leaves the slot as it was.
  auto given_up = EnsureWithin(s, 100ms);
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(base::Is(given_up.error(), base::ErrDeadlineExceeded)) << given_up.error().Message();

  // Were both releases counted, b would take one and the 200 ms Ensure below would find a second
  // slot while b still holds its lease.
  a->release();
  a->release();
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  auto bl = b.get();
  ASSERT_TRUE(IsOk(bl));
  // The second release of the first lease gave nothing back: b still holds
  // the slot.
  EXPECT_FALSE(EnsureWithin(s, 200ms));
  bl->release();
  // The limit turns a slot that never came back into a failed assertion instead of a hang.
  auto c = EnsureWithin(s, 1s);
  ASSERT_TRUE(IsOk(c));
  c->release();
}

// The removal must run exactly once over the optional first Clean, two builds and a last Clean,
// whether or not it succeeds.
TEST(Supervisor, LeftoversGoOnceBeforeTheFirstBuild) {
  struct Case {
    std::string name;
    bool clean_first;    // the daemon's start-up removal comes before any build
    base::Err fails;     // what the removal answers
    std::string logged;  // what a build that ran it tells
  };
  const std::vector<Case> cases = {
      {"at start-up", true, {}, ""},
      {"by the first build", false, {}, ""},
      {"a failed removal keeps no build out", false, base::New("rm: busy"), "qvd: buildkitd leftovers: rm: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    std::string log;
    Config cfg;
    // The callbacks capture ran, log and c by reference, so all three are declared before s and
    // outlive it.
    cfg.Cleanup = [&](const base::Context&) -> base::Status {
      ++ran;
      if (c.fails) return c.fails;
      return base::Ok();
    };
    cfg.Logf = [&](std::string_view l) { log += std::string(l) + "\n"; };
    Supervisor s(cfg);
    if (c.clean_first) {
      EXPECT_TRUE(IsOk(s.Clean(base::Context::Background())));
    }
    auto first = s.Ensure(base::Context::Background());
    ASSERT_TRUE(IsOk(first));
    EXPECT_EQ(ran, 1);
    first->release();
    auto again = s.Ensure(base::Context::Background());
    ASSERT_TRUE(IsOk(again));
    again->release();
    // A Clean after the builds must not start a second removal, and that includes the third case,
    // whose one removal failed.
    EXPECT_TRUE(IsOk(s.Clean(base::Context::Background())));
    EXPECT_EQ(ran, 1);
    // The whole log is compared, so a message logged twice fails too: the third case must leave
    // its message and one newline.
    EXPECT_EQ(log, c.logged.empty() ? "" : c.logged + "\n");
  }
}

TEST(Supervisor, ABuildWaitsForTheRemovalUnderWay) {
  std::promise<void> started, go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> removed{false};
  Config cfg;
  cfg.Cleanup = [&](const base::Context&) -> base::Status {
    started.set_value();
    gate.wait();
    removed = true;
    return base::Ok();
  };
  Supervisor s(cfg);
  auto cleaning = std::async(std::launch::async, [&] { return s.Clean(base::Context::Background()); });
  // Without this wait the build could get in before the cleaning thread and run the removal
  // itself.
  started.get_future().wait();
  auto build = std::async(std::launch::async, [&] { return s.Ensure(base::Context::Background()); });
  EXPECT_EQ(build.wait_for(200ms), std::future_status::timeout) << "a build ran beside the removal";
  go.set_value();
  ASSERT_TRUE(IsOk(cleaning.get()));
  auto lease = build.get();
  ASSERT_TRUE(IsOk(lease));
  EXPECT_TRUE(removed);
  lease->release();
}

// Close gets 200 ms while running holds the slot, so it must time out, and yet the build already
// queued must be refused rather than left waiting.
TEST(Supervisor, CloseRefusesBuildsAndWaitsForTheOneInTheSlot) {
  Supervisor s(Config{});
  auto running = s.Ensure(base::Context::Background());
  ASSERT_TRUE(IsOk(running));
  auto waiting = std::async(std::launch::async, [&] { return s.Ensure(base::Context::Background()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  base::Status closed = s.Close(ctx);
  cancel();
  ASSERT_FALSE(closed) << "Close did not wait for the build";
  EXPECT_TRUE(base::Is(closed.error(), base::ErrDeadlineExceeded)) << closed.error().Message();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "buildkit: stopped");
  auto later = s.Ensure(base::Context::Background());
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrClosed));

  // The timed-out Close left the supervisor closed; with the slot given back, a second Close has
  // nothing to wait for and succeeds.
  running->release();
  EXPECT_TRUE(IsOk(s.Close(base::Context::Background())));
}

}  // namespace
}  // namespace qv::buildkit
