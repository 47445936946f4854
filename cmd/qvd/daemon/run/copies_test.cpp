// The bookkeeping of a switch: an old copy's drain, what it counts as
// dropped, and the counter that reports the total once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/testing/start_fakes.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The front saw three requests dropped on every counter.
std::unique_ptr<AppStarts> Starts(AppRegistry& reg, fixture::FakeFront& f) {
  f.dropped = 3;
  return std::make_unique<AppStarts>(AppStarts::Uses{
      .log = base::Logger(),
      .now = [] { return std::chrono::system_clock::now(); },
      .apps = reg,
      .store = [] { return static_cast<releases::Store*>(nullptr); },
      .up = [] { return true; },
      .front = &f,
      .drain_grace = 100ms,
  });
}

// Opens two counters for one app and one for another, so the test shows both that a cut reaches
// every counter of its app and that it stays out of other apps.
TEST(SwitchCount, WebSocketsStillOpenWhenTheGraceEndsAreCountedOnEveryOpenCounterAndCut) {
  testing::TempDir dir("qvcopies");
  AppRegistry reg(dir / "projects", base::Logger());
  fixture::FakeFront f;
  auto s = Starts(reg, f);
  runtime::Instance old;
  old.IP = "10.92.3.2";
  old.Port = 8080;

  struct Case {
    const char* name;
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
    f.cut.clear();
    auto a = s->OpenCount("app");
    auto b = s->OpenCount("app");
    auto other = s->OpenCount("other");
    auto began = std::chrono::steady_clock::now();
    s->DrainCopy(base::Context::Background(), "app", old);
    auto took = std::chrono::steady_clock::now() - began;
    // An idle copy must return before the 100 ms grace is over, while a busy one must use all of
    // it and only then be cut.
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
    for (const auto& cnt : {a, b, other}) s->CloseCount(cnt == other ? "other" : "app", cnt);
    // The fake front's 3 dropped requests plus the cuts: 3 for the idle case and 5 for the two
    // WebSockets.
    EXPECT_EQ(a->n, 3 + c.want_cut);
    EXPECT_TRUE(a->done.IsClosed());
  }
}

TEST(SwitchCount, ACounterClosedTwiceStopsTheFrontsCountOnce) {
  testing::TempDir dir("qvcopies");
  AppRegistry reg(dir / "projects", base::Logger());
  fixture::FakeFront f;
  auto s = Starts(reg, f);
  auto c = s->OpenCount("app");
  base::Done gone;
  s->CloseAfter("app", c, gone);
  // gone is still open here, so this call closes the counter and the waiting task later finds the
  // work done.
  s->CloseCount("app", c);  // an early return's clean-up
  gone.Close();
  ASSERT_TRUE(c->done.WaitFor(5s));
  // done was already closed by the early call, so the wait above does not prove that the task has
  // run. Only after the join has the second close surely happened, which makes the single stop
  // below meaningful.
  s.reset();  // joins the close-after task
  EXPECT_EQ(f.stopped.size(), 1u);
  EXPECT_EQ(c->n, 3);
}

}  // namespace
}  // namespace qv::daemon
