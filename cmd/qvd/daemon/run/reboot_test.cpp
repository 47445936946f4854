// The starts after a restart on fake starts, a fake sleep and a test clock:
// the retry waits, the alert and who takes an app over.
#include "cmd/qvd/daemon/run/reboot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/sandbox.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// A fixed point 438000 hours after the clock's zero, so that elapsed times in the tests are exact
// and don't depend on the real clock.
const BootStarts::Time kStart = BootStarts::Time{} + std::chrono::hours(24 * 365 * 50);

// Everything runs on the test's own thread: a retry task runs inside go, so RestartApps returns
// only after the retries have ended. A test can look or act in between only through on_sleep, and
// a start that keeps failing needs on_sleep to end it.
class BootTest : public ::testing::Test {
 protected:
  // The names become "app-a" and "app-b". The table test calls this again to put both records
  // back; the other maps are left as they are.
  void SetUp() override {
    for (const char* id : {"aaaaaaaa", "bbbbbbbb"}) {
      Project p;
      p.id = id;
      p.name = std::string("app-") + id[0];
      p.kind = "node";
      records[id] = p;
    }
  }
  // The functions read the fixture's members when called, so a test may change records, fails or
  // on_sleep after Make() and the running BootStarts sees it.
  std::unique_ptr<BootStarts> Make() {
    return std::make_unique<BootStarts>(BootStarts::Uses{
        .log = base::Logger(),
        .now = [this] { return now; },
        .boot_apps = [this] {
          // The map is sorted by id, so aaaaaaaa is started before bbbbbbbb.
          std::vector<std::string> ids;
          for (const auto& [id, p] : records)
            if (!p.offline && !p.paused_by) ids.push_back(id);
          return ids;
        },
        .record = [this](const std::string& app) -> std::optional<Project> {
          auto it = records.find(app);
          if (it == records.end()) return std::nullopt;
          return it->second;
        },
        .has_release = [](const std::string&) { return true; },
        .live = [this](const std::string& app) { return live.count(app) > 0; },
        .lock_app = [this](const std::string& app) -> BootStarts::Unlock {
          locked.push_back(app);
          return [] {};
        },
        .start_locked = [this](const base::Context& ctx, const std::string& app) -> base::Status {
          EXPECT_NE(ctx.Value<BootMark>(), nullptr) << "a start after the restart carries the boot mark";
          // Noted before the outcome is known, so failed attempts count as well.
          tries[app].push_back(now);
          // Counts the failures still to come: 8 means eight failed starts and a ninth that works.
          // An app without an entry gets 0 here and starts at the first try.
          if (fails[app] > 0) {
            --fails[app];
            return base::New("runtime: the app stopped before it answered");
          }
          live.insert(app);
          return base::Ok();
        },
        .refresh_routes = [this] { ++refreshed; },
        .error_as = [](const std::string&, const base::Err& err) { return StartErrorAs(base::Logger(), err, "publishing"); },
        // Retries run at once on the caller's thread.
        .go = [this](std::function<void(const base::Context&)> task) { task(ctx); },
        .sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
          waits.push_back(d);
          // The clock moves by the whole wait before on_sleep runs, so on_sleep sees the time of
          // the next attempt. Its own change to stopping already decides what this same wait
          // returns.
          now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
          if (on_sleep) on_sleep();
          return !stopping;
        },
        .retry = 0ns,
        .retry_max = 0ns,
    });
  }

  BootStarts::Time now = kStart;
  base::Context ctx = base::Context::Background();
  std::map<std::string, Project> records;
  std::set<std::string> live;
  std::map<std::string, int> fails;
  std::map<std::string, std::vector<BootStarts::Time>> tries;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> locked;
  std::function<void()> on_sleep;
  bool stopping = false;
  int refreshed = 0;
  fixture::LogLines log;
};

TEST_F(BootTest, AFailingStartIsTriedAgainDoublingToTwoMinutesAndRaisesTheAlertAfterTenMinutes) {
  // Eight failures bring eight waits and nine attempts.
  fails["aaaaaaaa"] = 8;
  auto boot = Make();
  std::vector<std::pair<std::chrono::seconds, bool>> alerts;  // seconds since the first try, alert shown
  on_sleep = [&] {
    alerts.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(now - kStart),
                        boot->Alert(records["aaaaaaaa"], true).has_value());
  };
  boot->RestartApps(ctx);

  // Both waits are passed as zero, so these are the defaults: 10 s doubles up to 80 s, and the
  // next step, 160 s, is held at 120 s.
  const std::vector<std::chrono::nanoseconds> want = {10s, 20s, 40s, 80s, 120s, 120s, 120s, 120s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(tries["aaaaaaaa"].size(), 9u);
  EXPECT_EQ(tries["bbbbbbbb"].size(), 1u) << "the other app started at once";
  EXPECT_TRUE(log.Contains("qvd: restart app aaaaaaaa: runtime: the app stopped before it answered"));
  // Seen before each attempt: 10, 30, 70, 150, 270, 390, 510, 630 s.
  for (const auto& [at, shown] : alerts) EXPECT_EQ(shown, at >= 600s) << at.count() << " s";

  // Shown while it fails; gone once it started.
  fails["aaaaaaaa"] = 0;
  // The last look at 630 s still showed the alert; the start that followed took away the owed
  // start and the alert with it.
  EXPECT_FALSE(boot->Alert(records["aaaaaaaa"], true));
  EXPECT_TRUE(boot->Pending().empty());
  EXPECT_GE(refreshed, 2) << "the routes are refreshed after the starts and after a retry started the app";
}

TEST_F(BootTest, TheAlertNamesTheLastFailure) {
  // More failures than the test has attempts, so the start can't succeed before the alert is read.
  fails["aaaaaaaa"] = 100;
  auto boot = Make();
  std::optional<StartAlert> seen;
  on_sleep = [&] {
    // The looks come at 10, 30, 70, 150, 270, 390, 510, 630 and 750 s, so this first holds at 750
    // s, well past the 10 minutes.
    if (now - kStart >= 700s) {
      seen = boot->Alert(records["aaaaaaaa"], true);
      stopping = true;  // the daemon stops during the wait: the retry ends at once
    }
  };
  boot->RestartApps(ctx);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, "start");
  EXPECT_EQ(seen->project, "aaaaaaaa");
  EXPECT_EQ(seen->title, "app-a didn't start after the computer restarted");
  // The sentence is taken from the catalogue, so new wording there doesn't break the test. The
  // action expected is "starting the app", not the "publishing" that error_as passes.
  const errors::Error e = CatalogErr("QV-MACHINE-004", {{"action", "starting the app"}}, "");
  EXPECT_EQ(seen->body,
            "It hasn't started since this computer restarted. Quorvane keeps trying. See why: `quorvane logs app-a`. "
            "Last try: " + e.sentence + " (QV-MACHINE-004)");
  // The alert dates from the first try, not from the moment it was first shown.
  EXPECT_EQ(seen->first, kStart);
  // An offline app shows none.
  Project off = records["aaaaaaaa"];
  off.offline = true;
  EXPECT_FALSE(boot->Alert(off, true));
}

TEST_F(BootTest, WithTheEngineDownAppsAreOwedFromTheStartAndCarryTheEngineError) {
  auto boot = Make();
  // No start is tried here: both apps become owed with this error as their last failure, and the
  // 10 minutes begin to count.
  boot->Waiting(base::Err::Make<EngineDown>(base::New("dial unix: no such file")));
  EXPECT_EQ(boot->Pending().size(), 2u);
  now += 3min;
  EXPECT_FALSE(boot->Alert(records["aaaaaaaa"], false)) << "not before 10 minutes";
  // 3 and 8 minutes make 11, past the limit of 10, with the engine still down.
  now += 8min;
  auto a = boot->Alert(records["aaaaaaaa"], false);
  ASSERT_TRUE(a);
  // The id at the end shows which failure was kept: the engine-down error mapped by error_as, as
  // no start has run yet.
  EXPECT_TRUE(a->body.ends_with("(QV-MACHINE-011)")) << a->body;
  EXPECT_EQ(a->first, kStart) << "owed from the daemon's start, not from the engine's answer";

  // The engine answers: both start, and nothing is owed or alerted.
  boot->RestartApps(ctx);
  EXPECT_TRUE(boot->Pending().empty());
  EXPECT_FALSE(boot->Alert(records["aaaaaaaa"], true));
  EXPECT_EQ(live.size(), 2u);
}

TEST_F(BootTest, AUserWhoActsOrAnAppThatNeedsNoStartEndsTheRetries) {
  struct Case {
    const char* name;
    // Runs during the first wait. That wait still returns true, so the retry has to notice the
    // change by itself before it starts the app again.
    std::function<void(BootStarts&)> meanwhile;
  };
  const Case cases[] = {
      {"the user publishes", [](BootStarts& b) { b.UserTook("aaaaaaaa"); }},
      {"the user started it", [this](BootStarts&) { live.insert("aaaaaaaa"); }},
      {"taken offline", [this](BootStarts&) { records["aaaaaaaa"].offline = true; }},
      {"paused", [this](BootStarts&) { records["aaaaaaaa"].paused_by = api::PausedBy{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change records and live, so each one begins with fresh records and with no live
    // copies, tries or waits from the case before.
    SetUp();
    live.clear();
    tries.clear();
    waits.clear();
    // A retry that missed the change would go on failing and show up as more than one try.
    fails["aaaaaaaa"] = 100;
    auto boot = Make();
    on_sleep = [&] { c.meanwhile(*boot); };
    boot->RestartApps(ctx);
    EXPECT_EQ(tries["aaaaaaaa"].size(), 1u) << "no attempt after the first";
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_EQ(boot->Pending(), std::vector<std::string>{}) << "nothing stays owed";
  }
  // Without a failing start nobody waits at all.
  records.erase("bbbbbbbb");
  // A fresh record drops the pause left by the last case, so being offline is the one reason this
  // app is owed nothing.
  records["aaaaaaaa"] = Project{};
  records["aaaaaaaa"].id = "aaaaaaaa";
  records["aaaaaaaa"].offline = true;
  waits.clear();
  refreshed = 0;
  auto boot = Make();
  boot->RestartApps(ctx);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(refreshed, 1) << "the route table is refreshed even with nothing to start";
}

}  // namespace
}  // namespace qv::daemon
