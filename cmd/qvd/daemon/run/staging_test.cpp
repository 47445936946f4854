// Staging and live restarts over the real app runtime on a recording
// engine: whether new copies start beside the live ones or in their place,
// what comes back when the new ones fail, and what a restart whose copies
// don't answer leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "cmd/qvd/daemon/testing/start_fakes.h"
#include "core/errors/errors.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The id is shared by the registry entry, the store and each start, so the fakes' recorded strings
// such as "admit <id> <release>" can be compared exactly.
constexpr const char* kApp = "abcdefghjkmn";

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// Runs the real registry, store and runtime against an engine that records its calls. A test
// usually brings a release live, clears the engine's events, changes one condition and then checks
// the events and the live ids.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    Project p;
    p.id = kApp;
    p.name = "shop";
    p.kind = "node";
    // The second number is the memory in MB: it comes back as MemoryMB 1024 in the spec of a copy.
    // The fourth is the number of copies, taken from the member below, which is already 1 when
    // SetUp runs.
    p.resources = api::Resources{1, 1024, 4096, copies, 0};
    ASSERT_TRUE(registry.Lock().Insert(p));

    rt.Engine = &engine;
    rt.Root = dir / "projects";
    rt.Ready = 2s;
    // Every copy answers its port at once.
    rt.Dial = [](const base::Context&, const std::string&) { return base::Ok(); };

    // AppStarts gets a pointer to files, so a test that changes files.env or files.saved later
    // affects the next start without building starts again.
    files.env = {"SECRET=one"};
    starts = std::make_unique<AppStarts>(AppStarts::Uses{
        .log = base::Logger(),
        .now = [] { return std::chrono::system_clock::now(); },
        .apps = registry,
        .store = [this] { return &store; },
        .runtime = &rt,
        .up = [] { return true; },
        .net_index = [](const std::string&) { return base::Result<int>(7); },
        .files = &files,
        .check_timeout = 600ms,
        .drain_grace = 0ns,
    });
  }

  // A release of the app whose output starts a Node.js server.
  std::string Release(const std::string& tag) {
    // Each tag gets a source folder of its own. The tag also goes into server.js, so releases with
    // different tags differ in content and not just in folder name.
    dir.Write("src-" + tag + "/package.json", R"({"scripts":{"start":"node server.js"}})");
    dir.Write("src-" + tag + "/server.js", "// " + tag);
    auto rel = store.Stage(kApp, dir / ("src-" + tag), dir / ("src-" + tag), "node");
    EXPECT_TRUE(IsOk(rel));
    // The ASSERT macros need a function that returns void, so a failed stage is reported with
    // EXPECT above and the caller gets an empty id.
    return rel ? rel->id : "";
  }

  // The app running release rel, staged and promoted as a publish does.
  void Live(const std::string& rel) {
    // The order is the one a publish needs: the copies must have started before the store switches
    // to the release, and promotion comes last. A failed ASSERT here leaves just this helper, not
    // the test that called it, so the test goes on with no live copy.
    auto staged = starts->StageApp(base::Context::Background(), kApp, rel, "", "publishing");
    ASSERT_TRUE(IsOk(staged));
    ASSERT_TRUE(store.Switch(kApp, rel));
    starts->PromoteApp(base::Context::Background(), kApp, staged->copies).Wait();
  }

  // Ids come in the order the runtime lists its copies. Equal results before and after a step mean
  // that the same generation is still live, since a restart of the same release gets a new id.
  std::vector<std::string> LiveIDs() {
    std::vector<std::string> ids;
    for (const runtime::Instance& c : rt.Copies(kApp)) ids.push_back(c.ID);
    return ids;
  }

  int64_t copies = 1;
  testing::TempDir dir{"qvstage"};
  // Whether the app saves files (its data folder holds some) and its keys.
  fixture::FakeFiles files{dir.path()};
  fixture::LogLines log;
  AppRegistry registry{dir / "projects", base::Logger()};
  releases::Store store{dir / "projects"};
  fixture::RecordingEngine engine;
  runtime::Apps rt;
  // Declared last so that it is destroyed first: it holds pointers and references to the registry,
  // store, runtime and files above.
  std::unique_ptr<AppStarts> starts;
};

// The app goes live with one copy and without saved files; then two copies and saved files are set
// together. The refusal has to come before the engine is asked for anything, which is why both the
// event list and the live ids are checked.
TEST_F(Staging, CopiesOfAnAppThatSavesFilesAreRefusedAndTheLiveOnesKeepServing) {
  const std::string one = Release("one");
  Live(one);
  const std::vector<std::string> live = LiveIDs();
  ASSERT_EQ(live.size(), 1u);
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.resources->copies = 2; }));
  files.saved = true;
  // Drops the events of the first start, so that an empty list below speaks for the refused
  // staging alone.
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, Release("two"), "", "publishing");
  ASSERT_FALSE(staged);
  const auto* e = base::As<errors::Error>(staged.error());
  // As gives null when the error is of another type, so this must stop the test before the id is
  // read.
  ASSERT_NE(e, nullptr) << staged.error().Message();
  EXPECT_EQ(e->id, "QV-RESOURCES-005");
  EXPECT_TRUE(engine.Events().empty()) << ::testing::PrintToString(engine.Events());
  EXPECT_EQ(LiveIDs(), live);
}

// Follows one failed publish through its three steps: stop the live copy, try the new one, start
// the earlier release again. The environment and memory size are changed in between, so a restart
// built from current settings instead of the remembered ones would be noticed.
TEST_F(Staging, WithSavedFilesTheLiveCopyStopsFirstAndComesBackAsItWasWhenTheNewOneFails) {
  files.saved = true;
  const std::string one = Release("one");
  Live(one);
  const std::string old_id = LiveIDs().at(0);
  // What changed since the old copy started must not reach its restart.
  files.env = {"SECRET=two"};
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.resources->ram_mb = 3072; }));
  const std::string two = Release("two");
  engine.refuse = {two};
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, two, "", "publishing");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().Message().find("engine: refused"), std::string::npos) << staged.error().Message();

  const std::vector<std::string> ev = engine.Events();
  // Gives the position of an event, or ev.size() if it is missing. The two ASSERT_LT lines below
  // are needed for that reason: with four events and no start, 0 < 4 would pass the order check
  // although nothing was started.
  auto at = [&](const std::string& what) { return std::find(ev.begin(), ev.end(), what) - ev.begin(); };
  auto stopped = at("stop " + old_id);
  // A failed staging hands back no copies, so the new copy's id is unknown here and its start is
  // found by the release id within the event.
  auto tried = std::find_if(ev.begin(), ev.end(), [&](const std::string& s) {
                 return s.starts_with("start ") && s.find(two) != std::string::npos;
               }) - ev.begin();
  ASSERT_LT(stopped, static_cast<long>(ev.size())) << ::testing::PrintToString(ev);
  ASSERT_LT(tried, static_cast<long>(ev.size())) << ::testing::PrintToString(ev);
  EXPECT_LT(stopped, tried) << "the live copy must stop before the new one starts: " << ::testing::PrintToString(ev);

  // The earlier release runs again, live, with the environment and the
  // size it had.
  std::vector<runtime::Instance> now = rt.Copies(kApp);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Release, one);
  EXPECT_NE(now[0].ID, old_id) << "the restart has a generation of its own";
  const std::vector<runtime::Spec> specs = engine.Specs();
  // The restart is the last thing the engine was asked to start, so its spec is at the back.
  const runtime::Spec& again = specs.back();
  EXPECT_EQ(again.ID, now[0].ID);
  EXPECT_TRUE(Has(again.Env, "SECRET=one")) << ::testing::PrintToString(again.Env);
  EXPECT_FALSE(Has(again.Env, "SECRET=two"));
  // 1024 is the size from SetUp, while the registry says 3072 by now.
  EXPECT_EQ(again.MemoryMB, 1024);
  // Requests must be sent to the restarted copy; an upstream still naming the stopped generation
  // would lead nowhere.
  EXPECT_EQ(starts->FirstUpstream(kApp), now[0].Upstream());
}

// The counterpart of the test above: the live copy is stopped for the new one, the new one fails,
// and the undo must look at the offline flag before it brings the earlier release back.
TEST_F(Staging, AnAppTakenOfflineMeanwhileIsNotStartedAgain) {
  files.saved = true;
  Live(Release("one"));
  const std::string two = Release("two");
  engine.refuse = {two};
  // Offline by the time the new copy has failed.
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.offline = true; }));
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, two, "", "publishing");
  ASSERT_FALSE(staged);
  std::vector<std::string> starts_seen;
  for (const std::string& e : engine.Events())
    if (e.starts_with("start ")) starts_seen.push_back(e);
  // One start is expected, the refused attempt itself, since the engine records a start even when
  // it refuses it. A second one would be the earlier release coming back.
  ASSERT_EQ(starts_seen.size(), 1u) << ::testing::PrintToString(engine.Events());
  EXPECT_NE(starts_seen[0].find(two), std::string::npos);
  EXPECT_TRUE(rt.Copies(kApp).empty());
}

// Staged copies run beside the live one but don't count as live until they are promoted, so
// LiveIDs stays the same both after the staging and after its undo.
TEST_F(Staging, WithoutSavedFilesTheOldCopiesServeThroughoutAndTheUndoOnlyDiscards) {
  Live(Release("one"));
  const std::string old_id = LiveIDs().at(0);
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, Release("two"), "", "publishing");
  ASSERT_TRUE(IsOk(staged));
  ASSERT_EQ(staged->copies.size(), 1u);
  EXPECT_EQ(LiveIDs(), std::vector<std::string>{old_id});
  staged->undo();
  const std::vector<std::string> ev = engine.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop " + old_id), 0) << ::testing::PrintToString(ev);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop " + staged->copies[0].ID), 2)  // leftover check, then discard
      << ::testing::PrintToString(ev);
  EXPECT_EQ(LiveIDs(), std::vector<std::string>{old_id});
}

TEST_F(Staging, ARestartWhoseCopiesDontAnswerPutsTheOldOnesBackAndSaysWhy) {
  // An image release that listens on a port nothing answers on.
  http::ServerOptions o;
  o.handler = [](const http::Request&) { return http::Response{}; };
  auto closed = http::Server::Start(std::move(o));
  ASSERT_TRUE(closed);
  // Port 0 lets the system choose a free port. Closing the server afterwards leaves a number on
  // which nothing listens, so a connection fails at once.
  auto port = (*closed)->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  (void)(*closed)->Close(base::Context::Background());
  const std::string one = Release("one");
  releases::Image img;
  img.ref = "example/shop@sha256:" + std::string(64, 'a');
  img.port = *port;
  ASSERT_TRUE(store.SetImage(kApp, one, img));
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.kind = "image"; }));
  // Going live works despite the dead port because rt.Dial is replaced and reports success. The
  // restart below makes a check of its own that needs a real answer, and that is what fails.
  Live(one);
  ASSERT_TRUE(store.Switch(kApp, one));
  const std::string old_id = LiveIDs().at(0);
  engine.Clear();

  base::Status st = starts->RestartLiveLocked(base::Context::Background(), kApp, "its new keys");
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->id, "QV-START-007");
  EXPECT_NE(e->sentence.find("(it gave no answer)"), std::string::npos) << e->sentence;
  // The first log line is read next, so an empty list has to end the test here.
  ASSERT_FALSE(e->evidence.log_lines.empty());
  EXPECT_TRUE(e->evidence.log_lines[0].starts_with("with its new keys: app listening on " + std::to_string(*port)))
      << e->evidence.log_lines[0];

  // The new copy was thrown away; the old one still serves.
  std::vector<std::string> started;
  // "start " has six characters, so substr(6) leaves the id of the copy.
  for (const std::string& ev : engine.Events())
    if (ev.starts_with("start ")) started.push_back(ev.substr(6));
  ASSERT_EQ(started.size(), 1u);
  const std::vector<std::string> ev = engine.Events();
  // Two stops for the new copy, as in the undo test: one before its start and one when it is
  // discarded.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop " + started[0]), 2) << ::testing::PrintToString(ev);
  EXPECT_EQ(LiveIDs(), std::vector<std::string>{old_id});
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop " + old_id), 0);
}

// A restart with nothing to do is a success, not an error: each case expects a good status and an
// engine that was never called.
TEST_F(Staging, RestartsLeaveWebsitesOfflineAppsAndAppsWithoutAReleaseAlone) {
  struct Case {
    const char* name;
    std::function<void(Project&)> change;
    bool release;
  };
  const Case cases[] = {
      // First: the others leave a current release behind.
      {"an app without a current release", [](Project&) {}, false},
      {"a website", [](Project& p) { p.kind = "static"; }, true},
      {"an offline app", [](Project& p) { p.offline = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry keeps what the previous case changed, so kind and offline are put back before
    // this case's change is applied.
    ASSERT_TRUE(registry.Update(kApp, [](Project& p) {
      p.kind = "node";
      p.offline = false;
    }));
    ASSERT_TRUE(registry.Update(kApp, c.change));
    if (c.release) {
      ASSERT_TRUE(store.Switch(kApp, Release("one")));
    }
    engine.Clear();
    EXPECT_TRUE(starts->RestartLiveLocked(base::Context::Background(), kApp, "its new keys"));
    EXPECT_TRUE(engine.Events().empty()) << ::testing::PrintToString(engine.Events());
  }
}

// The staging with every service a start asks standing in: what each is
// asked, in which order, and what comes of its answer.
class StartSeams : public Staging {
 protected:
  // The base SetUp must run first, as it registers the app and prepares the runtime. Its starts is
  // then replaced by one that also has the front, services, workers, admission and errors.
  void SetUp() override {
    Staging::SetUp();
    starts = std::make_unique<AppStarts>(AppStarts::Uses{
        .log = base::Logger(),
        .now = [] { return std::chrono::system_clock::now(); },
        .apps = registry,
        .store = [this] { return &store; },
        .runtime = &rt,
        .up = [] { return true; },
        .net_index = [](const std::string&) { return base::Result<int>(7); },
        .front = &front,
        .files = &files,
        .services = &services,
        .workers = &workers,
        .admission = &admission,
        .errors = &errors,
        .check_timeout = 600ms,
        .drain_grace = 0ns,
    });
  }

  fixture::FakeFront front;
  fixture::FakeServices services;
  fixture::FakeWorkers workers;
  fixture::FakeAdmission admission;
  fixture::FakeErrors errors;
};

// Admission refuses in both cases, so what was asked and the untouched engine show that the
// question comes first. A BootMark in the context turns the "admit" question into "keep".
TEST_F(StartSeams, ACopyIsAdmittedBeforeTheEngineSeesItAndAStartAfterARestartKeepsItsReserve) {
  const std::string one = Release("one");
  admission.refuse = base::New("no room for the copy");
  const struct {
    const char* name;
    bool boot;
    std::string asked;
  } cases[] = {
      {"a publish's start", false, "admit " + std::string(kApp) + " " + one},
      {"a start after the computer's restart", true, "keep " + std::string(kApp) + " 1 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admission.asked.clear();
    engine.Clear();
    const base::Context bg = base::Context::Background();
    const base::Context ctx = c.boot ? base::Context::WithValue(bg, BootMark{}) : bg;
    auto got = starts->StartWith(ctx, kApp, one, "", std::nullopt, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "no room for the copy");
    EXPECT_EQ(admission.Asked(), std::vector<std::string>{c.asked});
    EXPECT_TRUE(engine.Events().empty()) << ::testing::PrintToString(engine.Events());
  }
}

// The 7 in "ensure <app> 7" is the answer of net_index in SetUp, so the services are given the
// app's network index. The second half lets them fail and expects their error unchanged and no
// call to the engine.
TEST_F(StartSeams, ACopyStartsAfterItsServicesWithTheAppsKeysFollowedByTheirs) {
  const std::string one = Release("one");
  services.env = {"DATABASE_URL=postgres://db"};
  auto got = starts->StartWith(base::Context::Background(), kApp, one, "", std::nullopt, 1);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(services.Calls(), std::vector<std::string>{"ensure " + std::string(kApp) + " 7"});
  const std::vector<runtime::Spec> specs = engine.Specs();
  ASSERT_EQ(specs.size(), 1u);
  const std::vector<std::string>& env = specs[0].Env;
  auto key = std::find(env.begin(), env.end(), "SECRET=one");
  auto db = std::find(env.begin(), env.end(), "DATABASE_URL=postgres://db");
  ASSERT_NE(key, env.end()) << ::testing::PrintToString(env);
  ASSERT_NE(db, env.end()) << ::testing::PrintToString(env);
  EXPECT_LT(key, db) << ::testing::PrintToString(env);

  // Services that don't come up keep the copy from starting.
  services.refuse = base::New("postgres did not start");
  engine.Clear();
  auto refused = starts->StartWith(base::Context::Background(), kApp, one, "", std::nullopt, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "postgres did not start");
  EXPECT_TRUE(engine.Events().empty()) << ::testing::PrintToString(engine.Events());
}

// The refresh count is read after the promotion and compared with + 1 after the stop, so a stop
// must refresh the routes exactly once, however many refreshes going live took.
TEST_F(StartSeams, APromotionMovesTheRoutesAndTheWorkersAndAStopEndsWithTheServices) {
  const std::string one = Release("one");
  Live(one);
  ASSERT_EQ(workers.Ensured().size(), 1u);
  EXPECT_TRUE(workers.Ensured()[0].starts_with(std::string(kApp) + " ")) << workers.Ensured()[0];
  EXPECT_NE(workers.Ensured()[0].find(one), std::string::npos) << workers.Ensured()[0];
  const int refreshed = front.refreshes.load();
  EXPECT_GE(refreshed, 1);
  const std::string live = LiveIDs().at(0);

  engine.Clear();
  ASSERT_TRUE(IsOk(starts->StopApp(base::Context::Background(), kApp)));
  EXPECT_EQ(front.refreshes.load(), refreshed + 1);
  EXPECT_TRUE(starts->Upstreams(kApp).empty());
  const std::vector<std::string> ev = engine.Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "stop " + live), ev.end()) << ::testing::PrintToString(ev);
  ASSERT_FALSE(services.Calls().empty());
  // The stop of the services has to be the last call they get, since the app's copies use them
  // until they are gone themselves.
  EXPECT_EQ(services.Calls().back(), "stop " + std::string(kApp));
}

// The action text is put together from the app's name in the registry, "shop", and the reason
// passed to RestartLive. It must be passed on once and also lead the error's message.
TEST_F(StartSeams, AFailedRestartIsMappedForItsActionAndAFailedStartIsMasked) {
  const std::string one = Release("one");
  Live(one);
  // The release that is already running is refused, which leaves the live copy alone and makes the
  // restart's new copy fail.
  engine.refuse = {one};
  auto restarted = starts->RestartLive(base::Context::Background(), kApp, "its new keys");
  ASSERT_FALSE(restarted);
  const std::string action = "a restart of shop with its new keys";
  EXPECT_EQ(errors.actions, std::vector<std::string>{action});
  EXPECT_TRUE(restarted.error().Message().starts_with(action + ": ")) << restarted.error().Message();

  // The engine's words name the release; the mask hides them.
  ASSERT_TRUE(IsOk(starts->StopApp(base::Context::Background(), kApp)));
  errors.secrets = {one};
  auto started = starts->StartApp(base::Context::Background(), kApp);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message().find(one), std::string::npos) << started.error().Message();
  EXPECT_NE(started.error().Message().find("***"), std::string::npos) << started.error().Message();
}

}  // namespace
}  // namespace qv::daemon
