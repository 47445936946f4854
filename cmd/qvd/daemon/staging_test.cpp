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
#include "cmd/qvd/daemon/app_start.h"
#include "cmd/qvd/daemon/fixture_test.h"
#include "cmd/qvd/daemon/registry.h"
#include "cmd/qvd/daemon/testing/start_fakes.h"
#include "core/errors/errors.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// Drives AppStarts over a real registry, release store and app runtime, with only the engine, the
// app's files and the port check faked. Tests make a release, bring it live by staging, switching
// and promoting it, clear the engine's record, then stage or restart again and judge the outcome
// by the recorded starts and stops and by the runtime's live copies. Clearing has to come after
// the setup, or its own starts would be counted as the tested step's.
constexpr const char* kApp = "abcdefghjkmn";

// Records every start and stop in order; a start of an id listed in
// refuse fails.
class RecordingEngine final : public runtime::Engine {
 public:
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {0, {}}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec s) override {
    std::lock_guard l(mu);
    // The event and the spec are noted before the refusal is looked up, so a refused start still
    // shows in both lists; the tests count attempts that way.
    events.push_back("start " + s.ID);
    specs.push_back(s);
    // An entry matches anywhere in the id. A release's id is enough to fail that release's copies
    // while those of another release still start.
    for (const std::string& r : refuse)
      if (s.ID.find(r) != std::string::npos) return base::New("engine: refused " + s.ID);
    runtime::Instance i;
    i.ID = s.ID;
    i.IP = "127.0.0.1";
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kRunning;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    events.push_back("stop " + id);
    return base::Ok();
  }
  // Hands out a copy made under the lock, so a test can walk it while the engine goes on
  // recording.
  std::vector<std::string> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::vector<runtime::Spec> Specs() {
    std::lock_guard l(mu);
    return specs;
  }
  // Empties the record but leaves refuse alone, so a refusal set before the clear still holds
  // after it.
  void Clear() {
    std::lock_guard l(mu);
    events.clear();
    specs.clear();
  }

  std::mutex mu;
  std::vector<std::string> events;
  std::vector<runtime::Spec> specs;
  std::vector<std::string> refuse;  // parts of ids whose start fails
};

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// Each test gets a fresh folder, registry, store and engine, with one Node.js app registered and
// nothing running yet.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    Project p;
    p.id = kApp;
    p.name = "shop";
    p.kind = "node";
    // The 1024 is the app's memory in MB, which a test below expects to find again in a restarted
    // copy's spec.
    p.resources = api::Resources{1, 1024, 4096, copies, 0};
    ASSERT_TRUE(registry.Lock().Insert(p));

    rt.Engine = &engine;
    rt.Root = dir / "projects";
    rt.Ready = 2s;
    // Every copy answers its port at once.
    rt.Dial = [](const base::Context&, const std::string&) { return base::Ok(); };

    files.env = {"SECRET=one"};
    // The callbacks hand over the fixture's own objects or fixed answers, so what a test changes
    // in the registry, files or engine is what the next staging meets.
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
    dir.Write("src-" + tag + "/package.json", R"({"scripts":{"start":"node server.js"}})");
    dir.Write("src-" + tag + "/server.js", "// " + tag);
    auto rel = store.Stage(kApp, dir / ("src-" + tag), dir / ("src-" + tag), "node");
    EXPECT_TRUE(IsOk(rel));
    // A failed stage is reported with EXPECT and yields an empty id, since gtest's ASSERT can't be
    // used in a function that returns a value.
    return rel ? rel->id : "";
  }

  // The app running release rel, staged and promoted as a publish does.
  void Live(const std::string& rel) {
    // An ASSERT failing here leaves only this helper, not the test that called it.
    auto staged = starts->StageApp(base::Context::Background(), kApp, rel, "", "publishing");
    ASSERT_TRUE(IsOk(staged));
    ASSERT_TRUE(store.Switch(kApp, rel));
    // Waiting lets the promotion finish first; otherwise its late events could land after a test's
    // Clear.
    starts->PromoteApp(base::Context::Background(), kApp, staged->copies).Wait();
  }

  std::vector<std::string> LiveIDs() {
    std::vector<std::string> ids;
    for (const runtime::Instance& c : rt.Copies(kApp)) ids.push_back(c.ID);
    return ids;
  }

  int64_t copies = 1;
  // Declared ahead of the files, registry and store because members are built in order and those
  // take their paths from it.
  testing::TempDir dir{"qvstage"};
  // Whether the app saves files (its data folder holds some) and its keys.
  fixture::FakeFiles files{dir.path()};
  fixture::LogLines log;
  AppRegistry registry{dir / "projects", base::Logger()};
  releases::Store store{dir / "projects"};
  RecordingEngine engine;
  runtime::Apps rt;
  // Declared last and so destroyed first, before the runtime, files and store it points to.
  std::unique_ptr<AppStarts> starts;
};

TEST_F(Staging, CopiesOfAnAppThatSavesFilesAreRefusedAndTheLiveOnesKeepServing) {
  const std::string one = Release("one");
  Live(one);
  const std::vector<std::string> live = LiveIDs();
  ASSERT_EQ(live.size(), 1u);
  // Raised only after the app went live with one copy, so the second copy is asked for by the next
  // staging.
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.resources->copies = 2; }));
  files.saved = true;
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, Release("two"), "", "publishing");
  ASSERT_FALSE(staged);
  const auto* e = base::As<errors::Error>(staged.error());
  ASSERT_NE(e, nullptr) << staged.error().Message();
  EXPECT_EQ(e->id, "QV-RESOURCES-005");
  // No event at all means the refusal came before the engine was touched: nothing was started, and
  // the live copy wasn't stopped.
  EXPECT_TRUE(engine.Events().empty()) << ::testing::PrintToString(engine.Events());
  EXPECT_EQ(LiveIDs(), live);
}

TEST_F(Staging, WithSavedFilesTheLiveCopyStopsFirstAndComesBackAsItWasWhenTheNewOneFails) {
  files.saved = true;
  const std::string one = Release("one");
  Live(one);
  // at() throws when no copy is live, so a setup that failed ends the test here.
  const std::string old_id = LiveIDs().at(0);
  // What changed since the old copy started must not reach its restart.
  files.env = {"SECRET=two"};
  // The live copy was started with 1024 MB; 3072 is what a restart would wrongly get if it read
  // the registry again.
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.resources->ram_mb = 3072; }));
  const std::string two = Release("two");
  // Only copies of the second release are refused, so the first one can still be brought back.
  engine.refuse = {two};
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, two, "", "publishing");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().Message().find("engine: refused"), std::string::npos) << staged.error().Message();

  const std::vector<std::string> ev = engine.Events();
  // Gives an event's position, or ev.size() when it never happened. That is why both positions are
  // checked against the size before they are compared: a missing stop would otherwise just read as
  // a late one.
  auto at = [&](const std::string& what) { return std::find(ev.begin(), ev.end(), what) - ev.begin(); };
  auto stopped = at("stop " + old_id);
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
  // The last spec is the restart's, as the refused start was recorded before it.
  const runtime::Spec& again = specs.back();
  EXPECT_EQ(again.ID, now[0].ID);
  EXPECT_TRUE(Has(again.Env, "SECRET=one")) << ::testing::PrintToString(again.Env);
  EXPECT_FALSE(Has(again.Env, "SECRET=two"));
  EXPECT_EQ(again.MemoryMB, 1024);
  // Traffic has to follow to the restarted copy, whose id is not the one that served before.
  EXPECT_EQ(starts->FirstUpstream(kApp), now[0].Upstream());
}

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
  // The one start is the refused attempt itself: staging still tries the new copy of an offline
  // app, and what offline prevents is the earlier release's return.
  ASSERT_EQ(starts_seen.size(), 1u) << ::testing::PrintToString(engine.Events());
  EXPECT_NE(starts_seen[0].find(two), std::string::npos);
  // The live copy was stopped to make room and stays stopped, so nothing is left running.
  EXPECT_TRUE(rt.Copies(kApp).empty());
}

TEST_F(Staging, WithoutSavedFilesTheOldCopiesServeThroughoutAndTheUndoOnlyDiscards) {
  Live(Release("one"));
  const std::string old_id = LiveIDs().at(0);
  engine.Clear();

  auto staged = starts->StageApp(base::Context::Background(), kApp, Release("two"), "", "publishing");
  ASSERT_TRUE(IsOk(staged));
  ASSERT_EQ(staged->copies.size(), 1u);
  // Staged copies aren't live until they are promoted, so the runtime still lists just the old
  // one.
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
  // Port 0 lets the system pick a free port. Closing the server right after leaves a number that
  // nothing listens on.
  auto port = (*closed)->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  (void)(*closed)->Close(base::Context::Background());
  const std::string one = Release("one");
  releases::Image img;
  // A sha256 digest is 64 hex digits long, hence the 64 letters.
  img.ref = "example/shop@sha256:" + std::string(64, 'a');
  img.port = *port;
  ASSERT_TRUE(store.SetImage(kApp, one, img));
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.kind = "image"; }));
  // This goes through despite the dead port, because the fixture's Dial says Ok for any address;
  // the restart below is the first to miss an answer.
  Live(one);
  ASSERT_TRUE(store.Switch(kApp, one));
  const std::string old_id = LiveIDs().at(0);
  engine.Clear();

  // The last argument says what the restart is for and comes back in the error's evidence, as
  // "with its new keys: ...".
  base::Status st = starts->RestartLiveLocked(base::Context::Background(), kApp, "its new keys");
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->id, "QV-START-007");
  EXPECT_NE(e->sentence.find("(it gave no answer)"), std::string::npos) << e->sentence;
  ASSERT_FALSE(e->evidence.log_lines.empty());
  EXPECT_TRUE(e->evidence.log_lines[0].starts_with("with its new keys: app listening on " + std::to_string(*port)))
      << e->evidence.log_lines[0];

  // The new copy was thrown away; the old one still serves.
  std::vector<std::string> started;
  // "start " is six characters, so substr(6) leaves the bare id, which is then looked for among
  // the stops.
  for (const std::string& ev : engine.Events())
    if (ev.starts_with("start ")) started.push_back(ev.substr(6));
  ASSERT_EQ(started.size(), 1u);
  const std::vector<std::string> ev = engine.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop " + started[0]), 2) << ::testing::PrintToString(ev);
  // The old copy keeps its id, so it was never replaced; the zero stops below show that it wasn't
  // interrupted either.
  EXPECT_EQ(LiveIDs(), std::vector<std::string>{old_id});
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop " + old_id), 0);
}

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
    // Undoes the previous case's change, so that each case differs from a plain online Node.js app
    // in one way only.
    ASSERT_TRUE(registry.Update(kApp, [](Project& p) {
      p.kind = "node";
      p.offline = false;
    }));
    ASSERT_TRUE(registry.Update(kApp, c.change));
    if (c.release) {
      ASSERT_TRUE(store.Switch(kApp, Release("one")));
    }
    engine.Clear();
    // Having nothing to restart is a success, not an error.
    EXPECT_TRUE(starts->RestartLiveLocked(base::Context::Background(), kApp, "its new keys"));
    // No case brings the app live, so any event here could only come from the restart itself.
    EXPECT_TRUE(engine.Events().empty()) << ::testing::PrintToString(engine.Events());
  }
}

}  // namespace
}  // namespace qv::daemon
