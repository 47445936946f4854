// Priority and making room over recorded copies, starts and stops on a test
// clock: which apps give way and in what order, what is refused, and how
// everything is put back.
#include "cmd/qvd/daemon/run/room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/run_fakes.h"
#include "cmd/qvd/daemon/run/usage_loop.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr char kBig[] = "aaaaaaaaaaaa";    // the busy app, 1 to 2 copies
constexpr char kWide[] = "bbbbbbbbbbbb";   // background, 1 to 3 copies
constexpr char kFixed[] = "cccccccccccc";  // background, 2 copies
constexpr char kSmall[] = "dddddddddddd";  // background, 1 copy
constexpr char kNormal[] = "eeeeeeeeeeee"; // normal rank, 1 to 2 copies
constexpr char kSite[] = "ffffffffffff";   // a website

class RoomTest : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    auto app = [&](const char* id, const char* name, const char* rank, api::Resources r) {
      Project p = App(id, name);
      p.kind = "node";
      p.priority = rank;
      p.resources = r;
      WriteRecord(p);
      parts.sets[id] = std::max<int>(1, static_cast<int>(r.copies));
    };
    app(kBig, "Shop", "", {1, 1024, 4096, 1, 2});
    app(kWide, "Wide", "background", {1, 1024, 4096, 1, 3});
    app(kFixed, "Fixed", "background", {1, 1024, 4096, 2, 0});
    app(kSmall, "Small", "background", {1, 1024, 4096, 1, 0});
    app(kNormal, "Norm", "normal", {1, 1024, 4096, 1, 2});
    WriteRecord(App(kSite, "Blog"));
    // Live releases, so that their views tell a pause from an app never
    // published.
    MakeRelease(kFixed);
    MakeRelease(kSmall);
    Start();
    Run(kBig, 1);
    Run(kWide, 3);
    Run(kFixed, 2);
    Run(kSmall, 1);
    Run(kNormal, 2);
    budget = 100;
    room = std::make_unique<AppRoom>(AppRoom::Uses{
        .log = base::Logger(),
        .now = [this] { return now; },
        .apps = d->apps(),
        .views = d->views(),
        .locks = &locks,
        .copies = &parts,
        .growth = &growth,
        .notices = &told,
        .go = [this](std::function<void()> task) {
          if (defer) {
            later.push_back(std::move(task));
          } else {
            task();
          }
        },
        .ctx = nullptr,
    });
  }

  void Run(const std::string& app, int n) { parts.Run(app, n); }
  int Total() { return parts.Total(); }
  // The calls since the last look.
  std::vector<std::string> Calls() { return std::exchange(calls, {}); }
  void RunLater() {
    while (!later.empty()) {
      auto t = std::move(later.front());
      later.pop_front();
      t();
    }
  }
  Project Rec(const std::string& id) {
    auto p = d->apps().Get(id);
    EXPECT_TRUE(p) << id;
    return p ? *p : Project{};
  }
  std::vector<std::string> Changes(const std::string& id) {
    std::vector<std::string> out;
    Project p = Rec(id);
    if (!p.make_room) return out;
    for (const auto& c : p.make_room->changes)
      out.push_back(c.what + " " + c.name + (c.copies_before ? " " + std::to_string(c.copies_before) : ""));
    return out;
  }
  bool Fits(const std::string& app, int n) { return Total() - static_cast<int>(live[app].size()) + n <= budget; }

  // Far past the real clock, so the daemon's own room tick never finds a
  // make room of this test's run out.
  AppRoom::Time now = AppRoom::Time{} + std::chrono::hours(24 * 365 * 130);
  fixture::FakeRoomCopies parts;
  fixture::FakeRoomNotices told{parts.calls};
  fixture::FakeGrowth growth{parts, told};
  AppLocks locks;
  bool& up = parts.up;
  int& budget = parts.budget;
  bool defer = false;
  std::deque<std::function<void()>> later;
  std::map<std::string, std::vector<runtime::Instance>>& live = parts.live;
  std::map<std::string, std::vector<std::string>>& notes = told.notes;
  std::vector<std::string>& calls = parts.calls;
  std::unique_ptr<AppRoom> room;
};

TEST_F(RoomTest, MakeRoomStopsOnlyExtraAutomaticCopiesHoldsBackgroundAppsAndGivesThemBack) {
  auto v = room->MakeRoom(fixture::As(0), kBig, 6);
  ASSERT_TRUE(IsOk(v));
  ASSERT_TRUE(v->make_room);
  EXPECT_EQ(v->make_room->by, "owner");
  EXPECT_EQ(v->make_room->ends - v->make_room->since, 6h);
  // Only the background app above its set number loses copies: the fixed
  // one keeps its two, the normal one its range.
  EXPECT_EQ(Changes(kBig), std::vector<std::string>{"copies_stopped Wide 3"});
  EXPECT_EQ(Calls(), (std::vector<std::string>{"promote bbbbbbbbbbbb 1", "weight aaaaaaaaaaaa 400"}));
  EXPECT_EQ(notes[kWide], std::vector<std::string>{"Extra copies stopped to make room for Shop."});
  EXPECT_EQ(live[kFixed].size(), 2u);

  // One make room at a time, whichever app asks.
  for (const char* id : {kBig, kNormal}) {
    auto again = room->MakeRoom(fixture::As(0), id, 1);
    ASSERT_FALSE(again) << id;
    const auto* on = base::As<api::RoomOnError>(again.error());
    ASSERT_NE(on, nullptr) << again.error().Message();
    EXPECT_EQ(on->name, "Shop");
  }
  EXPECT_TRUE(Calls().empty());

  // Background apps add no automatic copies meanwhile; others still do.
  EXPECT_TRUE(room->RoomHolds(Rec(kWide)));
  EXPECT_FALSE(room->RoomHolds(Rec(kNormal)));
  EXPECT_FALSE(room->RoomHolds(Rec(kBig)));

  // The end gives the weight back and the copies up to what ran before.
  v = room->EndMakeRoom(fixture::As(0), kBig);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->make_room);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"weight aaaaaaaaaaaa 100", "add bbbbbbbbbbbb", "add bbbbbbbbbbbb"}));
  EXPECT_EQ(notes[kWide].back(), "Added a copy: Make room ended");
  EXPECT_FALSE(room->RoomHolds(Rec(kWide)));

  // Ending where there is none changes nothing and is no error.
  v = room->EndMakeRoom(fixture::As(0), kBig);
  ASSERT_TRUE(v);
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(room->EndMakeRoom(fixture::As(0), "zzzzzzzzzzzz"));
}

TEST_F(RoomTest, AFullBudgetPausesBackgroundAppsLargestFirstUntilTheCopyFits) {
  // The make-room app alone may have room made for it.
  budget = 9;
  EXPECT_FALSE(room->MakeRoomFor(kBig, [&] { return Fits(kBig, 2); }));
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kBig, 1));
  Calls();
  EXPECT_EQ(Total(), 7);  // the wide app is back to 1 copy
  budget = 5;
  // What the last sample measured; the normal app and an app the sample
  // missed are never candidates.
  room->SetUsage({{kWide, 300}, {kFixed, 900}, {kSmall, 500}, {kNormal, 5000}});
  EXPECT_FALSE(room->MakeRoomFor(kNormal, [&] { return true; }));
  EXPECT_TRUE(room->MakeRoomFor(kBig, [&] { return Fits(kBig, 2); }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop cccccccccccc", "routes", "stop dddddddddddd", "routes"}));
  EXPECT_EQ(Changes(kBig),
            (std::vector<std::string>{"copies_stopped Wide 3", "paused Fixed", "paused Small"}));
  const std::string full = "Paused to make room for Shop: this computer was full.";
  EXPECT_EQ(notes[kFixed], std::vector<std::string>{full});
  for (const char* id : {kFixed, kSmall}) {
    Project p = Rec(id);
    ASSERT_TRUE(p.paused_by) << id;
    EXPECT_EQ(p.paused_by->project, kBig);
    EXPECT_EQ(p.paused_by->name, "Shop");
    EXPECT_EQ(d->views().View(p).state, "offline") << id;
  }
  EXPECT_FALSE(Rec(kWide).paused_by);

  // With nothing left to pause, no room is made.
  budget = 1;
  EXPECT_FALSE(room->MakeRoomFor(kBig, [&] { return Fits(kBig, 2); }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop bbbbbbbbbbbb", "routes"}));
  EXPECT_FALSE(room->MakeRoomFor(kBig, [&] { return Fits(kBig, 2); }));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RoomTest, ShortMemoryPausesOneAppForEachHostReading) {
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kBig, 1));
  Calls();
  room->SetUsage({{kWide, 300}, {kFixed, 900}, {kSmall, 500}});
  room->SetHostMemory({1, 10000, 9100});
  ASSERT_TRUE(room->MemoryLow());
  EXPECT_FALSE(room->MakeRoomFor(kBig, [] { return true; }));
  EXPECT_FALSE(room->MakeRoomFor(kBig, [] { return true; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop cccccccccccc", "routes"}));
  EXPECT_EQ(notes[kFixed], std::vector<std::string>{"Paused to make room for Shop: this computer was short of memory."});
  room->SetHostMemory({2, 10000, 9500});
  EXPECT_FALSE(room->MakeRoomFor(kBig, [] { return true; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop dddddddddddd", "routes"}));
  // A tenth free is not short.
  room->SetHostMemory({3, 10000, 9000});
  EXPECT_FALSE(room->MemoryLow());
}

TEST_F(RoomTest, TheEndStartsPausedAppsShrinkingTheHolderAndTheTickRetriesWhatDidNotFit) {
  budget = 6;
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kBig, 1));
  room->SetUsage({{kWide, 300}, {kFixed, 900}, {kSmall, 500}});
  // Shop grows to 2 copies in room the fixed app made.
  ASSERT_TRUE(room->MakeRoomFor(kBig, [&] { return Fits(kBig, 2); }));
  Run(kBig, 2);
  Calls();
  ASSERT_EQ(Total(), 6);

  // While the put-back runs it holds the make-room lock: ticks and room
  // for copies are skipped, not waited for.
  defer = true;
  ASSERT_TRUE(room->EndMakeRoom(fixture::As(0), kBig));
  EXPECT_EQ(Calls(), std::vector<std::string>{"weight aaaaaaaaaaaa 100"});
  EXPECT_FALSE(room->MakeRoomFor(kBig, [] { return true; }));
  room->RoomTick();
  EXPECT_EQ(later.size(), 1u);
  // Fixed needs 2 copies in a budget of 7 with 6 taken: Shop gives one
  // back. Then the wide app gets no copy back, as none fits.
  budget = 7;
  RunLater();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"remove aaaaaaaaaaaa", "start cccccccccccc", "routes"}));
  EXPECT_EQ(notes[kBig], std::vector<std::string>{"Back to 1 copy: Make room ended"});
  EXPECT_FALSE(Rec(kFixed).paused_by);
  EXPECT_EQ(live[kWide].size(), 1u);

  // A pause for a make room that is over, found by the tick: it waits
  // while it does not fit, and its owner hears it once.
  ASSERT_TRUE(d->apps().Update(kSmall, [](Project& p) { p.paused_by = api::PausedBy{kBig, "Shop"}; }));
  live[kSmall].clear();
  defer = false;
  budget = 6;
  room->RoomTick();
  room->RoomTick();
  EXPECT_TRUE(Rec(kSmall).paused_by);
  EXPECT_EQ(notes[kSmall], std::vector<std::string>{"Couldn't start again yet: this computer is full."});
  EXPECT_TRUE(Calls().empty());
  budget = 7;
  room->RoomTick();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start dddddddddddd", "routes"}));
  EXPECT_FALSE(Rec(kSmall).paused_by);
  room->RoomTick();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RoomTest, TheTickEndsAMakeRoomOnTimeAndReleasesPausesWhoseHolderIsGone) {
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kBig, 1));
  room->SetUsage({{kFixed, 900}, {kSmall, 500}});
  budget = 0;
  EXPECT_FALSE(room->MakeRoomFor(kBig, [] { return false; }));
  ASSERT_TRUE(Rec(kFixed).paused_by);
  ASSERT_TRUE(Rec(kSmall).paused_by);
  Calls();
  // A paused app that went offline meanwhile is released, not started.
  ASSERT_TRUE(d->apps().Update(kSmall, [](Project& p) { p.offline = true; }));
  budget = 100;
  // Within the hour the pauses stand.
  now += 59min;
  room->RoomTick();
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Rec(kFixed).paused_by);
  now += 1min;
  room->RoomTick();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"audit ended aaaaaaaaaaaa", "weight aaaaaaaaaaaa 100",
                                               "start cccccccccccc", "routes", "routes", "add bbbbbbbbbbbb",
                                               "add bbbbbbbbbbbb"}));
  EXPECT_FALSE(Rec(kBig).make_room);
  EXPECT_FALSE(Rec(kFixed).paused_by);
  EXPECT_FALSE(Rec(kSmall).paused_by);
  EXPECT_TRUE(live[kSmall].empty());

  // Paused for an app that is deleted: the next tick starts it again.
  ASSERT_TRUE(d->apps().Update(kFixed, [](Project& p) { p.paused_by = api::PausedBy{"gggggggggggg", "Gone"}; }));
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kBig, 24));
  Calls();
  room->RoomTick();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start cccccccccccc", "routes"}));
  // While the engine has not answered, a paused app stays paused.
  ASSERT_TRUE(d->apps().Update(kFixed, [](Project& p) { p.paused_by = api::PausedBy{"gggggggggggg", "Gone"}; }));
  up = false;
  room->RoomTick();
  EXPECT_TRUE(Rec(kFixed).paused_by);
  // Ended by request: no audit line from here.
  up = true;
  ASSERT_TRUE(room->EndMakeRoom(fixture::As(0), kBig));
  for (const std::string& c : Calls()) EXPECT_FALSE(c.starts_with("audit")) << c;
}

TEST_F(RoomTest, PrioritySetsTheWeightOfAppsThatRunCopies) {
  struct Case {
    const char* id;
    const char* rank;
    bool up;
    std::vector<std::string> calls;
  } cases[] = {
      {kBig, "background", true, {"weight aaaaaaaaaaaa 25"}},
      {kBig, "priority", true, {"weight aaaaaaaaaaaa 400"}},
      {kBig, "normal", true, {"weight aaaaaaaaaaaa 100"}},
      {kBig, "priority", false, {}},  // set at the next start
      {kSite, "priority", true, {}},  // a website has no copies
  };
  for (const Case& c : cases) {
    up = c.up;
    auto v = room->SetPriority(fixture::As(0), c.id, c.rank);
    ASSERT_TRUE(v) << c.rank;
    EXPECT_EQ(Rec(c.id).priority, c.rank);
    EXPECT_EQ(Calls(), c.calls) << c.id << " " << c.rank << " " << c.up;
  }
  EXPECT_FALSE(room->SetPriority(fixture::As(0), "zzzzzzzzzzzz", "normal"));
  // Make room on wins over the rank.
  up = true;
  ASSERT_TRUE(room->SetPriority(fixture::As(0), kWide, "background"));
  Calls();
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kWide, 1));
  EXPECT_EQ(Calls().back(), "weight bbbbbbbbbbbb 400");
}

// The usage loop's sample: memory per app for the room rules, CPU time
// between two samples of the same copies for the automatic copies, the
// host read once a minute, and the room tick at the end of every tick.
TEST_F(RoomTest, TheUsageLoopMeasuresCopiesFeedsTheCopiesAndTicks) {
  std::map<std::string, runtime::Stats> stats;
  stats["quorvane-app-" + std::string(kFixed) + "-c1"] = {1'000'000, int64_t{300} << 20};
  stats["quorvane-app-" + std::string(kFixed) + "-c2"] = {2'000'000, int64_t{200} << 20};
  stats["quorvane-app-" + std::string(kSmall) + "-c1"] = {0, int64_t{900} << 20};
  std::vector<std::string> fed;
  int host_reads = 0;
  UsageLoop loop(UsageLoop::Uses{
      .log = base::Logger(),
      .now = [this] { return now; },
      .up = [this] { return up; },
      .apps = [] { return std::vector<std::string>{kFixed, kSmall, kSite}; },
      .record = [this](const std::string& app) -> std::optional<Project> { return Rec(app); },
      .copies = [this](const std::string& app) { return live[app]; },
      .stats = [&](const base::Context&, const std::string& id) -> base::Result<runtime::Stats> {
        auto it = stats.find(id);
        if (it == stats.end()) return base::New("no such container");
        return it->second;
      },
      .feed = [&](const Project& p, const UsageSample& s) {
        fed.push_back(p.name + " " + std::to_string(static_cast<int64_t>(s.used)) + " over " +
                      std::to_string(s.both) + " in " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.at - s.from).count()) + "s");
      },
      .host_memory = [&] {
        ++host_reads;
        return HostMemory{0, 10000, 9500};
      },
      .room = room.get(),
      .every = 10s,
      .sleep = nullptr,
      .clock = nullptr,
  });
  ASSERT_TRUE(room->MakeRoom(fixture::As(0), kBig, 1));
  loop.Tick(base::Context::Background());
  EXPECT_TRUE(fed.empty());  // a first sample has nothing to compare
  EXPECT_EQ(host_reads, 1);
  for (auto& [id, s] : stats) s.CPUUsec += 4'000'000;
  now += 10s;
  loop.Tick(base::Context::Background());
  EXPECT_EQ(fed, (std::vector<std::string>{"Fixed 8000000 over 2 in 10s", "Small 4000000 over 1 in 10s"}));
  EXPECT_EQ(host_reads, 1);
  // The reading shows short memory: the app measured largest (Small, 900
  // MB against 500) is the one paused.
  Calls();
  EXPECT_FALSE(room->MakeRoomFor(kBig, [] { return true; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop dddddddddddd", "routes"}));
  now += 50s;
  loop.Tick(base::Context::Background());
  EXPECT_EQ(host_reads, 2);
  // The tick ends the make room once its hour has passed.
  now += 1h;
  loop.Tick(base::Context::Background());
  EXPECT_FALSE(Rec(kBig).make_room);
  EXPECT_FALSE(Rec(kSmall).paused_by);
}

}  // namespace
}  // namespace qv::daemon

namespace qv::daemon {
namespace {

// The daemon offers the priority family on its socket: the rank is saved,
// make room answers with the app's view, a second one is refused naming
// the holder, and the end clears it.
TEST_F(RoomTest, TheDaemonAnswersThePriorityAndMakeRoomRoutes) {
  const std::string sock = cfg.run_dir + "/daemon.sock";
  auto a = fixture::Call(sock, "PUT", std::string("/v1/projects/") + kWide + "/priority", R"({"rank":"priority"})");
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(Rec(kWide).priority, "priority");
  a = fixture::Call(sock, "PUT", std::string("/v1/projects/") + kBig + "/make-room", R"({"hours":24})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["make_room"]["hours"], 24);
  EXPECT_TRUE(a.body["make_room"]["changes"].is_array()) << a.body.dump();
  a = fixture::Call(sock, "PUT", std::string("/v1/projects/") + kNormal + "/make-room", R"({"hours":1})");
  EXPECT_EQ(a.status, 409) << a.body.dump();
  EXPECT_NE(a.body.dump().find("Shop"), std::string::npos) << a.body.dump();
  a = fixture::Call(sock, "DELETE", std::string("/v1/projects/") + kBig + "/make-room");
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_FALSE(Rec(kBig).make_room);
}

}  // namespace
}  // namespace qv::daemon
