// The supervisor over the real app runtime on a recording engine, with a
// test clock and fake probes: stopped and hung copies, the back-off of their
// restarts, and the apps it must leave alone.
#include "cmd/qvd/daemon/run/supervise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/testing/alert_fakes.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/run/recorded_apps.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "cmd/qvd/daemon/testing/run_fakes.h"
#include "cmd/qvd/daemon/testing/start_fakes.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "core/api/events.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "abcdefghjkmn";
const Time kStart = Time{} + std::chrono::hours(24 * 365 * 50);

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copies' check reaches a server that answers on loopback.
    http::ServerOptions o;
    o.handler = [](const http::Request&) { return http::Response{}; };
    auto srv = http::Server::Start(std::move(o));
    ASSERT_TRUE(srv);
    server = std::move(*srv);
    auto port = server->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port);

    Project p;
    p.id = kApp;
    p.name = "shop";
    p.kind = "image";
    p.resources = api::Resources{1, 1024, 4096, 2, 0};
    ASSERT_TRUE(registry.Lock().Insert(p));
    dir.Write("src/Dockerfile", "FROM scratch\n");
    auto rel = store.Stage(kApp, dir / "src", dir / "src", "image");
    ASSERT_TRUE(IsOk(rel));
    releases::Image img;
    img.ref = "example/shop@sha256:" + std::string(64, 'a');
    img.port = *port;
    ASSERT_TRUE(store.SetImage(kApp, rel->id, img));
    ASSERT_TRUE(store.Switch(kApp, rel->id));

    engine.start_clears_state = true;
    rt.Engine = &engine;
    rt.Root = dir / "projects";
    rt.Ready = 2s;
    rt.Dial = [](const base::Context&, const std::string&) { return base::Ok(); };
    workers = std::make_unique<AppWorkers>(AppWorkers::Uses{
        .log = base::Logger(),
        .apps = registry,
        .store = [this] { return &store; },
        .runtime = &rt,
        .up = [] { return true; },
        .engine_down = nullptr,
        .describe = [this](const base::Context& ctx, const std::string& app, const std::string& rel,
                           const std::optional<AppParams>& params) -> base::Result<runtime::App> {
          QV_ASSIGN(AppStarts::Description desc, starts->AppRun(ctx, app, rel, "", params, 0));
          return *desc.app;
        },
        .live_params = [this](const std::string& app) { return starts->LiveParams(app); },
        .mask_err = nullptr,
        .mask_line = nullptr,
        .log_lines = nullptr,
        .maker_limits = nullptr,
        .settle = 0ns,
    });
    starts = std::make_unique<AppStarts>(AppStarts::Uses{
        .log = base::Logger(),
        .now = [this] { return now; },
        .apps = registry,
        .store = [this] { return &store; },
        .runtime = &rt,
        .up = [] { return true; },
        .net_index = [](const std::string&) { return base::Result<int>(7); },
        .files = &files,
        .workers = workers.get(),
        .check_timeout = 2s,
        .drain_grace = 0ns,
    });

    notes = NoteSink{dir.path(), &events, [this] { return now; }, base::Logger()};
    CrashSeams cs;
    cs.store = CrashStoreOf(registry);
    cs.notes = notes;
    crashes = std::make_unique<CrashRecords>(std::move(cs));

    copies.through = starts.get();
    sup = std::make_unique<Supervisor>(Supervisor::Uses{
        .log = base::Logger(),
        .now = [this] { return now; },
        .runtime = &rt,
        .engine = &engine,
        .apps = &apps,
        .locks = &locks,
        .probe = [this](const base::Context&, const runtime::Instance& c, std::chrono::nanoseconds) {
          std::lock_guard l(mu);
          probed.push_back(c.Copy);
          return !silent.count(c.Copy);
        },
        .copies = &copies,
        .errors = nullptr,
        .workers = workers.get(),
        .crashes = crashes.get(),
        .services = nullptr,
        .notes = crashes.get(),
        .sleep = nullptr,
        .cfg = {},
    });
  }
  void TearDown() override {
    if (server) (void)server->Close(base::Context::Background());
  }

  void Live() {
    ASSERT_TRUE(starts->StartAppLocked(base::Context::Background(), kApp));
    ASSERT_EQ(rt.Copies(kApp).size(), 2u);
    engine.Clear();
  }
  std::string CopyID(int k) {
    for (const runtime::Instance& c : rt.Copies(kApp))
      if (std::max(c.Copy, 1) == k) return c.ID;
    return "";
  }
  // The owner's notes so far, as "title: text".
  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    for (const api::Event& e : events.Since(0).events) out.push_back(e.step + ": " + e.detail);
    return out;
  }
  std::vector<std::string> Stops() {
    std::vector<std::string> out;
    for (const std::string& e : engine.Events())
      if (e.starts_with("stop ")) out.push_back(e.substr(5));
    return out;
  }
  std::chrono::nanoseconds Pass() { return sup->Pass(base::Context::Background()); }

  testing::TempDir dir{"qvsup"};
  fixture::FakeFiles files{dir.path()};
  fixture::LogLines log;
  std::unique_ptr<http::Server> server;
  Time now = kStart;
  AppRegistry registry{dir / "projects", base::Logger()};
  releases::Store store{dir / "projects"};
  AppLocks locks;
  api::Events events;
  NoteSink notes;
  // A start forgets what the test set of the id's state.
  fixture::RecordingEngine engine;
  runtime::Apps rt;
  std::unique_ptr<AppStarts> starts;
  std::unique_ptr<AppWorkers> workers;
  std::unique_ptr<CrashRecords> crashes;
  RecordedApps apps{registry, [this] { return &store; }};
  // Records the drops of the supervisor's copies, every step the starts'.
  fixture::FakeCopySteps copies;
  std::vector<int>& dropped = copies.dropped;
  std::unique_ptr<Supervisor> sup;
  std::mutex mu;
  std::vector<int> probed;
  std::set<int> silent;  // copy numbers whose probes get no answer
};

TEST_F(SupervisorTest, AStoppedCopyLeavesTheRotationAndStartsAgainAfterEachBackoff) {
  Live();
  EXPECT_EQ(Pass(), 5s);
  EXPECT_TRUE(Notes().empty());
  const std::string one = CopyID(1), two = CopyID(2);

  // Two crashes within the window: the restarts wait 1 s, then 5 s.
  const std::pair<std::chrono::seconds, const char*> waits[] = {{1s, "1 second"}, {5s, "5 seconds"}};
  for (const auto& [wait, words] : waits) {
    SCOPED_TRACE(words);
    const size_t before = Notes().size();
    engine.Clear();
    engine.SetState(two, runtime::State::kStopped);
    EXPECT_EQ(Pass(), wait);
    EXPECT_EQ(Notes().size(), before + 1);
    EXPECT_EQ(Notes().back(), std::string("App stopped: Your app stopped. Starting it again in ") + words + ".");
    ASSERT_FALSE(dropped.empty()) << "the stopped copy leaves the upstreams at once";
    EXPECT_EQ(dropped.back(), 2);
    EXPECT_TRUE(Stops().empty()) << "nothing is restarted before its wait";

    now += wait - 1ms;
    EXPECT_EQ(Pass(), 10ms) << "a wait is never below 10 ms";
    EXPECT_TRUE(Stops().empty());
    now += 1ms;
    Pass();
    const std::vector<std::string> stops = Stops();
    EXPECT_FALSE(stops.empty());
    EXPECT_EQ(std::count(stops.begin(), stops.end(), two), static_cast<long>(stops.size()))
        << "only the crashed copy stops: " << ::testing::PrintToString(stops);
    EXPECT_EQ(Notes().back(), "App running again: Your app is running again.");
    EXPECT_EQ(CopyID(1), one);
    EXPECT_EQ(rt.Copies(kApp).size(), 2u);
    now += 10s;
  }
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), 1), 0);
}

TEST_F(SupervisorTest, ACopyThatMissesThreeProbesInARowIsTakenOutThenRestarted) {
  Live();
  Pass();  // first seen running: probed now
  silent = {2};
  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    now += 60s;
    probed.clear();
    const auto wait = Pass();
    std::vector<int> got = probed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2})) << "each running copy is probed once a minute";
    if (minute < 3) {
      EXPECT_TRUE(dropped.empty());
      EXPECT_EQ(wait, 5s);
    } else {
      EXPECT_EQ(dropped, std::vector<int>{2});
      EXPECT_EQ(wait, 1s);
    }
  }
  ASSERT_FALSE(Notes().empty());
  EXPECT_EQ(Notes().back(),
            "App not answering: Your app stopped answering (3 checks in a row without an answer). Starting it again in "
            "1 second.");
  // The hung copy keeps running until its restart comes due.
  EXPECT_TRUE(Stops().empty());
  now += 1s;
  Pass();
  const std::vector<std::string> stops = Stops();
  EXPECT_FALSE(stops.empty());
  EXPECT_EQ(std::count(stops.begin(), stops.end(), CopyID(2)), static_cast<long>(stops.size()))
      << ::testing::PrintToString(stops);
  EXPECT_EQ(Notes().back(), "App running again: Your app is running again.");

  // A probe that answers resets the count: two misses, an answer, two
  // misses are no hang.
  dropped.clear();
  for (bool answers : {false, false, true, false, false}) {
    silent = answers ? std::set<int>{} : std::set<int>{2};
    now += 60s;
    Pass();
  }
  EXPECT_TRUE(dropped.empty());
}

TEST_F(SupervisorTest, PausedCopiesBusyLocksAndUnknownStatesCountNoCrash) {
  Live();
  Pass();
  const std::string two = CopyID(2);
  struct Case {
    const char* name;
    std::function<void()> set, undo;
    int queries;  // state queries of the pass
  };
  std::optional<AppUnlock> held;
  const Case cases[] = {
      {"a paused copy", [&] { engine.SetState(two, runtime::State::kPaused); },
       [&] { engine.SetState(two, runtime::State::kRunning); }, 2},
      {"a state the engine can't tell in time", [&] { engine.unknown = {two}; }, [&] { engine.unknown.clear(); }, 2},
      {"the app's lock held by a publish",
       [&] {
         engine.SetState(two, runtime::State::kStopped);
         held = locks.LockApp(kApp);
       },
       [&] {
         (*held)();
         engine.SetState(two, runtime::State::kRunning);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    engine.Clear();
    for (int i = 0; i < 3; ++i) {
      now += 60s;
      EXPECT_EQ(Pass(), 5s);
    }
    EXPECT_EQ(engine.queries, 3 * c.queries);
    EXPECT_TRUE(Notes().empty()) << ::testing::PrintToString(Notes());
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(Stops().empty());
    c.undo();
  }
  EXPECT_TRUE(log.Contains("qvd: supervise " + std::string(kApp) + ": state unknown: engine: deadline exceeded"));
  // A paused copy is not probed either.
  probed.clear();
  engine.SetState(two, runtime::State::kPaused);
  now += 60s;
  Pass();
  EXPECT_EQ(probed, std::vector<int>{1});
}

TEST_F(SupervisorTest, AnAppWithNoLiveCopyStartsAgainWholeAndAFailedStartWaitsLonger) {
  // The daemon started without copies of the app: copy 0 is missing.
  engine.refuse_all = true;
  EXPECT_EQ(Pass(), 1s);
  EXPECT_EQ(Notes().back(), "App stopped: Your app stopped. Starting it again in 1 second.");
  now += 1s;
  EXPECT_EQ(Pass(), 5s);
  EXPECT_EQ(Notes().back(), "App didn't start: Your app didn't start again. Trying again in 5 seconds.");
  EXPECT_TRUE(log.Contains("qvd: supervise " + std::string(kApp) + ": start: "));
  engine.refuse_all = false;
  now += 5s;
  Pass();
  EXPECT_EQ(Notes().back(), "App running again: Your app is running again.");
  EXPECT_EQ(rt.Copies(kApp).size(), 2u);
  const SupApp* m = sup->Memory(kApp);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->copies.count(0), 0u);
  EXPECT_EQ(m->ids.size(), 2u);

  // Taken offline: it leaves the table and is not started again.
  engine.SetState(CopyID(1), runtime::State::kStopped);
  Pass();
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.offline = true; }));
  engine.Clear();
  now += 10s;
  Pass();
  EXPECT_EQ(sup->Memory(kApp), nullptr);
  EXPECT_TRUE(engine.Events().empty());
}

// A copy that keeps stopping makes the app's crash record, which the alert
// watch's next pass files as the app's crash alert.
TEST_F(SupervisorTest, AnAppThatKeepsCrashingIsTheCrashAlertAtTheNextWatch) {
  Live();
  Pass();
  testing::TempDir alerts_root{"qvsup-alerts"};
  fixture::FakeAlertApps apps;
  apps.registry = &registry;
  fixture::FakeAlertReadings readings;
  AlertWatch::Uses u;
  u.now = [this] { return now; };
  u.data_root = alerts_root.path();
  u.apps = &apps;
  u.supervise = SuperviseConfig{}.Filled();
  u.readings = &readings;
  AlertWatch watch(std::move(u));
  auto crash_alert = [&]() -> std::optional<StoredAlert> {
    watch.WatchTick(base::Context::Background());
    for (const StoredAlert& a : watch.Stored().alerts)
      if (a.kind == "crash") return a;
    return std::nullopt;
  };
  EXPECT_FALSE(crash_alert());
  // Each round stops copy 2 and passes until it runs again (or the app's
  // record says it keeps crashing).
  for (int i = 0; i < 10 && !registry.Get(kApp)->crash; ++i) {
    engine.Clear();
    engine.SetState(CopyID(2), runtime::State::kStopped);
    const size_t before = Notes().size();
    for (int j = 0; j < 10 && Notes().size() < before + 2 && !registry.Get(kApp)->crash; ++j) now += Pass();
  }
  ASSERT_TRUE(registry.Get(kApp)->crash) << ::testing::PrintToString(Notes());
  std::optional<StoredAlert> a = crash_alert();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->app, kApp);
  EXPECT_EQ(a->title, "shop keeps crashing");
  EXPECT_EQ(a->cleared, AlertTime{});
}

TEST_F(SupervisorTest, WorkersOfTheLiveReleaseAreWatchedAndStartedAgainInTheAppsCrashHistory) {
  const std::string one = store.CurrentID(kApp);
  const std::vector<releases::Worker> two_workers = {{"queue", std::vector<std::string>{"node", "q.js"}, false},
                                                      {"mail", std::vector<std::string>{"node", "m.js"}, false}};
  ASSERT_TRUE(store.SetWorkers(kApp, one, two_workers));
  auto running = [this] {
    std::vector<std::string> out;
    for (const auto& w : rt.Workers(kApp)) out.push_back(w.Worker + "@" + w.Release);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Starting the app brings its workers with it.
  Live();
  ASSERT_EQ(running(), (std::vector<std::string>{"mail@" + one, "queue@" + one}));
  EXPECT_EQ(Pass(), 5s);
  EXPECT_TRUE(Notes().empty());
  const std::string queue = runtime::WorkerID(kApp, one, "queue");
  const std::string copy1 = CopyID(1), copy2 = CopyID(2);

  // A paused worker is no crash.
  engine.SetState(runtime::WorkerID(kApp, one, "mail"), runtime::State::kPaused);
  now += 10s;
  EXPECT_EQ(Pass(), 5s);
  EXPECT_TRUE(Notes().empty());

  // A worker that stopped waits out its back-off, then only it starts again.
  engine.SetState(queue, runtime::State::kStopped);
  EXPECT_EQ(Pass(), 1s);
  EXPECT_EQ(Notes().back(), "Worker stopped: Your app's worker queue stopped. Starting it again in 1 second.");
  EXPECT_TRUE(Stops().empty());
  // Only ids of the worker stop (the runtime's start clears a leftover of
  // its id too).
  auto only_stopped = [this](const std::vector<std::string>& ids) {
    const std::vector<std::string> stops = Stops();
    EXPECT_FALSE(stops.empty());
    for (const std::string& s : stops)
      EXPECT_NE(std::find(ids.begin(), ids.end(), s), ids.end()) << s << " of " << ::testing::PrintToString(stops);
  };
  now += 1s;
  engine.Clear();
  Pass();
  only_stopped({queue});
  EXPECT_EQ(Notes().back(), "Worker running again: Your app's worker queue is running again.");
  EXPECT_EQ(CopyID(1), copy1);
  EXPECT_EQ(CopyID(2), copy2);
  EXPECT_EQ(running(), (std::vector<std::string>{"mail@" + one, "queue@" + one}));

  // A start that fails counts as the next crash and waits longer.
  engine.SetState(queue, runtime::State::kStopped);
  EXPECT_EQ(Pass(), 5s);
  engine.refuse_all = true;
  now += 5s;
  Pass();
  EXPECT_EQ(Notes().back(), "Worker didn't start: Your app's worker queue didn't start again. Trying again in 30 seconds.");
  EXPECT_TRUE(log.Contains("qvd: supervise " + std::string(kApp) + ": start worker queue: "));
  engine.refuse_all = false;
  now += 29s;
  Pass();
  EXPECT_EQ(Notes().back(), "Worker didn't start: Your app's worker queue didn't start again. Trying again in 30 seconds.");
  now += 1s;
  Pass();
  EXPECT_EQ(Notes().back(), "Worker running again: Your app's worker queue is running again.");

  // A new current release: its workers count as gone until the restart
  // stops the old ones by name and starts the new ones.
  dir.Write("src2/Dockerfile", "FROM scratch\n");
  auto rel = store.Stage(kApp, dir / "src2", dir / "src2", "image");
  ASSERT_TRUE(rel);
  auto first = releases::Store::Read(store.Dir(kApp, one));
  ASSERT_FALSE(first.err);
  ASSERT_TRUE(store.SetImage(kApp, rel->id, *first.release.image));
  ASSERT_TRUE(store.SetWorkers(kApp, rel->id, {two_workers[0]}));
  ASSERT_TRUE(store.Switch(kApp, rel->id));
  now += 10min;  // the earlier crashes are out of the window
  Pass();
  EXPECT_EQ(Notes().back(), "Worker stopped: Your app's worker queue stopped. Starting it again in 1 second.");
  const SupApp* m = sup->Memory(kApp);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wrks.size(), 1u) << "a worker the release dropped is no longer watched";
  now += 1s;
  engine.Clear();
  Pass();
  only_stopped({queue, runtime::WorkerID(kApp, rel->id, "queue")});
  const std::vector<std::string> stops = Stops();
  EXPECT_NE(std::find(stops.begin(), stops.end(), queue), stops.end()) << "the old release's queue goes";
  EXPECT_EQ(running(), (std::vector<std::string>{"mail@" + one, "queue@" + rel->id}));
}

}  // namespace
}  // namespace qv::daemon
