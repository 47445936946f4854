// The bookkeeping of a switch: an old copy's drain, what it counts as
// dropped, and the counter that reports the total once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/app_start.h"
#include "cmd/qvd/daemon/registry.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// What the callbacks handed to AppStarts answer from and write to. A test sets in_flight and
// upgraded before a drain. stopped and cut are written under mu, because a counter can also be
// closed by a background task.
struct Front {
  std::mutex mu;
  std::vector<int64_t> stopped;  // counter numbers, in order
  std::vector<std::string> cut;  // upstreams whose upgrades were ended
  int64_t in_flight = 0;         // requests to the old copy that never end
  int64_t upgraded = 0;
};

// Fills in the callbacks these tests reach and leaves the others null, so a test that goes further
// must supply its own here first. The lambdas hold f by reference, so f must outlive the returned
// object.
std::unique_ptr<AppStarts> Starts(AppRegistry& reg, Front& f) {
  return std::make_unique<AppStarts>(AppStarts::Uses{
      .log = base::Logger(),
      .now = [] { return std::chrono::system_clock::now(); },
      .apps = reg,
      .store = [] { return static_cast<releases::Store*>(nullptr); },
      .runtime = nullptr,
      .up = [] { return true; },
      .engine_down = nullptr,
      .net_index = nullptr,
      .refresh_routes = nullptr,
      .lock_app = nullptr,
      .start_count = [n = std::make_shared<std::atomic<int64_t>>(0)](const std::string&) { return ++*n; },
      .stop_count = [&f](int64_t id) {
        std::lock_guard l(f.mu);
        f.stopped.push_back(id);
        return int64_t{3};  // what the front saw dropped
      },
      .upgraded_in_flight = [&f](const std::string&) { return f.upgraded; },
      .front_wait_idle = nullptr,
      .local_in_flight = [&f](const std::string&) { return f.in_flight; },
      .cut_upgrades = [&f](const std::string& up) {
        std::lock_guard l(f.mu);
        f.cut.push_back(up);
      },
      .set_upstreams = nullptr,
      .ensure_data_dir = nullptr,
      .data_empty = nullptr,
      .app_env = nullptr,
      .admit_rel = nullptr,
      .keep_reserve = nullptr,
      .mask_err = nullptr,
      .error_as = nullptr,
      .check_timeout = 0ns,
      .drain_grace = 100ms,
      .go = nullptr,
      .ensure_workers = nullptr,
      .ensure_services = nullptr,
      .service_env = nullptr,
      .hosts_file = nullptr,
      .stop_services = nullptr,
  });
}

// A counter's total is the front's 3 plus the connections cut from the old copy: 3 + 0 = 3 for the
// idle case and 3 + 2 = 5 for the two WebSockets.
TEST(SwitchCount, WebSocketsStillOpenWhenTheGraceEndsAreCountedOnEveryOpenCounterAndCut) {
  testing::TempDir dir("qvcopies");
  AppRegistry reg(dir / "projects", base::Logger());
  Front f;
  auto s = Starts(reg, f);
  runtime::Instance old;
  old.IP = "10.92.3.2";
  old.Port = 8080;

  struct Case {
    const char* name;
    // in_flight never falls during a drain here, so any value above 0 waits out the full 100 ms
    // grace.
    int64_t in_flight, upgraded;
    int64_t want_cut;
  };
  const Case cases[] = {
      {"an idle old copy stops at once and costs nothing", 0, 0, 0},
      {"two WebSockets held past the grace", 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.in_flight = c.in_flight;
    f.upgraded = c.upgraded;
    // Both cases share one Front, so the upstreams cut in the case before have to go.
    f.cut.clear();
    // Two counters open on the same app must each be charged with the cut connections, while the
    // one on another app stays at 0.
    auto a = s->OpenCount("app");
    auto b = s->OpenCount("app");
    auto other = s->OpenCount("other");
    auto began = std::chrono::steady_clock::now();
    s->DrainCopy(base::Context::Background(), "app", old);
    auto took = std::chrono::steady_clock::now() - began;
    if (c.in_flight == 0) {
      EXPECT_LT(took, 100ms);
      EXPECT_TRUE(f.cut.empty());
    } else {
      EXPECT_GE(took, 100ms);
      EXPECT_EQ(f.cut, std::vector<std::string>{"http://10.92.3.2:8080"});
    }
    EXPECT_EQ(a->cut.load(), c.want_cut);
    EXPECT_EQ(b->cut.load(), c.want_cut);
    EXPECT_EQ(other->cut.load(), 0);
    // A counter is closed under the app it was opened for, and its total n is read only after
    // that.
    for (const auto& cnt : {a, b, other}) s->CloseCount(cnt == other ? "other" : "app", cnt);
    EXPECT_EQ(a->n, 3 + c.want_cut);
    EXPECT_TRUE(a->done.IsClosed());
  }
}

TEST(SwitchCount, ACounterClosedTwiceStopsTheFrontsCountOnce) {
  testing::TempDir dir("qvcopies");
  AppRegistry reg(dir / "projects", base::Logger());
  Front f;
  auto s = Starts(reg, f);
  auto c = s->OpenCount("app");
  base::Done gone;
  // Closes the counter once gone closes. The direct close below comes first, so this task finds
  // the counter already closed.
  s->CloseAfter("app", c, gone);
  s->CloseCount("app", c);  // an early return's clean-up
  gone.Close();
  ASSERT_TRUE(c->done.WaitFor(5s));
  s.reset();  // joins the close-after task
  // Read after the join: before it, a second stop might still be on its way and go unseen.
  EXPECT_EQ(f.stopped.size(), 1u);
  EXPECT_EQ(c->n, 3);
}

}  // namespace
}  // namespace qv::daemon
