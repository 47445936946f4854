// Workers, the release command and scheduled jobs over the real app runtime
// on a recording engine and, for the schedules, a test clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/run/release_cmd.h"
#include "cmd/qvd/daemon/run/sched_jobs.h"
#include "cmd/qvd/daemon/testing/recording_engine.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "core/errors/errors.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Time = std::chrono::system_clock::time_point;

// The one app the fixtures register, stage releases for and run; a test that needs another state
// of it edits its registry record.
constexpr const char* kApp = "abcdefghjkmn";

// The shared ground of the fixtures: a real registry, release store and app runtime over a
// temporary directory, with only the engine replaced by one that records its calls. Tests
// therefore check both what the runtime believes and which calls reached the engine.
class Base : public ::testing::Test {
 protected:
  void SetUp() override {
    Project p;
    p.id = kApp;
    p.name = "shop";
    p.kind = "node";
    ASSERT_TRUE(registry.Lock().Insert(p));
    engine.note_runs = true;
    rt.Engine = &engine;
    rt.Root = dir / "projects";
    rt.JobRunner = "/opt/quorvane/bin/quorvane-jobrun";
    rt.LogPath = [this](const std::string& app) { return applog::AppPath(dir.path(), app); };
    // Dialling a copy succeeds at once, since no server listens behind the recorded engine.
    rt.Dial = [](const base::Context&, const std::string&) { return base::Ok(); };
  }

  // A node release with the given workers, release command and settings
  // file; not live.
  std::string Release(const std::string& tag, const std::vector<runtime::Worker>& workers,
                      const std::string& release_cmd = "", const std::string& settings = "") {
    // The tag goes into the source text as well as the directory name, so two releases of one test
    // differ in content.
    dir.Write("src-" + tag + "/server.js", "// " + tag);
    if (!settings.empty()) dir.Write("src-" + tag + "/quorvane.json", settings);
    // Staging doesn't make the release current; a test that needs that calls store.Switch itself.
    auto rel = store.Stage(kApp, dir / ("src-" + tag), dir / ("src-" + tag), "node");
    EXPECT_TRUE(IsOk(rel));
    if (!rel) return "";
    std::vector<releases::Worker> ws;
    for (const auto& w : workers) ws.push_back({w.Name, w.Command, w.KeepEntrypoint});
    EXPECT_TRUE(store.SetWorkers(kApp, rel->id, ws));
    // Without a command the record is left untouched, which is the case NoCommandTouchesNothing
    // relies on.
    if (!release_cmd.empty()) {
      EXPECT_TRUE(store.SetReleaseCommand(kApp, rel->id, release_cmd));
    }
    return rel->id;
  }

  // The same description for every release except for its directory, so whatever differs between
  // two starts comes from the release.
  base::Result<runtime::App> Describe(const std::string& app, const std::string& rel) {
    runtime::App a;
    a.Project = app;
    a.NetIndex = 7;
    a.Release = store.Dir(app, rel);
    a.Start = {"node", "server.js"};
    a.DataDir = dir / "data";
    return a;
  }

  // The app log's texts without their stamps.
  std::vector<std::string> AppLog() {
    std::ifstream in(applog::AppPath(dir.path(), kApp));
    std::vector<std::string> out;
    // Everything up to the first space is the stamp. A line without a space stays whole, because
    // npos + 1 wraps to 0.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  base::Result<std::unique_ptr<applog::Writer>> OpenLog(const std::string& app) {
    return applog::AppendApp(dir.path(), app, [] { return std::chrono::system_clock::now(); });
  }

  // dir must stay the first member: registry and store take their paths from it when they are
  // built, and it is destroyed after them.
  testing::TempDir dir{"qvworkers"};
  fixture::LogLines log;
  AppRegistry registry{dir / "projects", base::Logger()};
  releases::Store store{dir / "projects"};
  fixture::RecordingExecer engine;
  runtime::Apps rt;
};

// The order matters: the tests expect starts and listings in the order of the record, queue before
// mail.
const std::vector<runtime::Worker> kTwo = {{"queue", {"node", "queue.js"}, false}, {"mail", {"node", "mail.js"}, false}};

// AppWorkers over the shared fixture. The hooks left null take their fallbacks: no live parameters
// and errors passed on unmasked. The settle time is 400 ms instead of kWorkerSettle to keep the
// tests short.
class Workers : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    workers = std::make_unique<AppWorkers>(AppWorkers::Uses{
        .log = base::Logger(),
        .apps = registry,
        .store = [this] { return &store; },
        .runtime = &rt,
        .up = [] { return true; },
        .engine_down = nullptr,
        .describe = [this](const base::Context&, const std::string& app, const std::string& rel,
                           const std::optional<AppParams>&) { return Describe(app, rel); },
        .live_params = nullptr,
        .mask_err = nullptr,
        .mask_line = [](const std::string&, const std::string& t) {
          std::string s = t;
          // Replaces each occurrence in turn; the loop ends because the bullets don't contain the
          // searched word, whose length is the 7.
          for (size_t at; (at = s.find("hunter2")) != std::string::npos;) s.replace(at, 7, "•••");
          return s;
        },
        .log_lines = [this](const std::string&, int) { return tail_lines; },
        .maker_limits = [this](const std::string&) { return maker; },
        .settle = 400ms,
    });
  }
  // The ids of the running workers with their releases.
  std::vector<std::string> Running() {
    std::vector<std::string> out;
    // Name and release together, so a worker that kept its name but still runs from the old
    // release is told apart.
    for (const auto& w : rt.Workers(kApp)) out.push_back(w.Worker + "@" + w.Release);
    return out;
  }

  // The hooks read tail_lines and maker at each call, so a test can change them after SetUp.
  std::vector<std::string> tail_lines;
  std::optional<api::Grant> maker;  // the co-developer who made the app
  std::unique_ptr<AppWorkers> workers;
};

// Walks through a replacement from both ends: the same release as a no-op, another release with
// its undo, and the undo of an app that went offline in between.
TEST_F(Workers, ANewReleaseReplacesThemTheSameOneLeavesThemAndTheUndoPutsTheOldOnesBack) {
  auto ctx = base::Context::Background();
  const std::string one = Release("one", kTwo), two = Release("two", kTwo);
  // Makes release one current, which the lookup with an empty release id below depends on.
  ASSERT_TRUE(store.Switch(kApp, one));
  ASSERT_TRUE(workers->StartWorkers(ctx, kApp, one, std::nullopt));
  EXPECT_THAT(Running(), ElementsAre("queue@" + one, "mail@" + one));
  EXPECT_EQ(workers->ReleaseWorkers(kApp, "").size(), 2u);  // the current release

  // The same release: nothing is stopped or started.
  const size_t before = engine.Events().size();
  // WorkersRunning finds exactly release one's workers, so ReplaceWorkers returns an empty undo
  // before it stops anything.
  auto same = workers->ReplaceWorkers(ctx, kApp, one);
  ASSERT_TRUE(same);
  EXPECT_EQ(engine.Events().size(), before);

  auto began = std::chrono::steady_clock::now();
  auto undo = workers->ReplaceWorkers(ctx, kApp, two);
  ASSERT_TRUE(IsOk(undo));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);  // watched for the settle time
  EXPECT_THAT(Running(), ElementsAre("queue@" + two, "mail@" + two));
  EXPECT_TRUE(workers->WorkersRunning(kApp, two));
  EXPECT_FALSE(workers->WorkersRunning(kApp, one));
  const std::string queue_two = runtime::WorkerID(kApp, two, "queue");
  // The last event is mail's start although the settle loop queried states afterwards: state
  // queries leave no event, and workers start in record order.
  EXPECT_EQ(engine.Events().back(), "start " + runtime::WorkerID(kApp, two, "mail"));

  (*undo)();
  EXPECT_THAT(Running(), ElementsAre("queue@" + one, "mail@" + one));

  // The undo of an app gone offline leaves its workers stopped.
  ASSERT_TRUE(workers->ReplaceWorkers(ctx, kApp, two));
  // The flag is set between two replacements. ReplaceWorkers itself doesn't look at it and still
  // starts release one's workers; only the undo reads it and then leaves the app without any.
  ASSERT_TRUE(registry.Update(kApp, [](Project& p) { p.offline = true; }));
  auto off = workers->ReplaceWorkers(ctx, kApp, one);
  ASSERT_TRUE(off);
  (*off)();
  EXPECT_TRUE(Running().empty());
}

// The new release's mail is stopped from the first query on, so settling fails in its first round.
// That is why the sentence says less than a second, and the old workers must be back by the time
// ReplaceWorkers returns.
TEST_F(Workers, AWorkerThatStopsWhileSettlingFailsWithItsLinesAndTheOldOnesComeBack) {
  auto ctx = base::Context::Background();
  const std::string one = Release("one", kTwo), two = Release("two", kTwo);
  ASSERT_TRUE(workers->StartWorkers(ctx, kApp, one, std::nullopt));
  // The state is set before the worker exists; the id is known in advance because it follows from
  // app, release and name.
  engine.SetState(runtime::WorkerID(kApp, two, "mail"), runtime::State::kStopped);
  // A failed state query counts as fine.
  engine.SetState(runtime::WorkerID(kApp, two, "queue"), std::nullopt);
  // Of these five lines only two begin with exactly "[mail] ". The others test another worker, a
  // longer name with the same beginning, and a line without brackets.
  tail_lines = {"[queue] ready", "[mail] connecting to smtp with hunter2", "[mail] " + std::string(600, 'x'),
                "[mailer] not mine", "mail: no prefix"};

  auto r = workers->ReplaceWorkers(ctx, kApp, two);
  ASSERT_FALSE(r);
  const auto* e = base::As<errors::Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->id, "QV-START-008");
  EXPECT_THAT(e->sentence, HasSubstr("worker mail stopped right after it started (it ran less than a second)"));
  ASSERT_EQ(e->evidence.log_lines.size(), 2u);
  EXPECT_EQ(e->evidence.log_lines[0], "[mail] connecting to smtp with •••");
  // The prefix is 7 characters, so 7 + 492 + the ellipsis make 500, the most a line may have.
  EXPECT_EQ(e->evidence.log_lines[1], "[mail] " + std::string(492, 'x') + "…");
  // Release one was never switched to in this test. It comes back all the same, because the old
  // release is read from the running workers and not from the store.
  EXPECT_THAT(Running(), ElementsAre("queue@" + one, "mail@" + one));

  // The edges of the wording: just under a second, a fraction that is dropped (3.7 s is 3
  // seconds), and exactly one second in the singular.
  struct Case {
    std::chrono::nanoseconds ran;
    std::string want;
  } cases[] = {{999ms, "(it ran less than a second)"}, {3700ms, "(it ran 3 seconds)"}, {1s, "(it ran 1 second)"}};
  for (const auto& c : cases) {
    base::Err err = workers->WorkerStopped(kApp, "mail", c.ran);
    const auto* stopped = base::As<errors::Error>(err);
    ASSERT_NE(stopped, nullptr);
    EXPECT_THAT(stopped->sentence, HasSubstr(c.want));
  }
}

TEST_F(Workers, EnsureBringsThemInLineAndTheViewShowsTheirStates) {
  auto ctx = base::Context::Background();
  const std::string one = Release("one", kTwo);
  // Release two shares the name queue with release one, drops mail and adds cron, so one call has
  // to replace, remove and add.
  const std::string two = Release("two", {{"queue", {"node", "queue.js"}, false}, {"cron", {"node", "c.js"}, false}});
  ASSERT_TRUE(workers->StartWorkers(ctx, kApp, one, std::nullopt));
  // queue and mail of release one run; release two has queue and cron.
  Project p = *registry.Get(kApp);
  engine.SetState(runtime::WorkerID(kApp, one, "mail"), runtime::State::kPaused);
  std::vector<api::Worker> view = workers->WorkersView(p, one);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].state, "running");
  EXPECT_EQ(view[1].state, "running");  // paused shows as running
  // The view compares name and release. Asked for release two while one runs, it lists two's
  // workers without taking one's queue for its own.
  view = workers->WorkersView(p, two);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].name, "queue");
  EXPECT_EQ(view[0].state, "stopped");  // runs, but from release one
  EXPECT_EQ(view[1].state, "stopped");

  workers->EnsureWorkers(ctx, kApp, two);
  // queue was replaced too: its name is wanted, but it ran from the old release.
  EXPECT_THAT(Running(), ElementsAre("queue@" + two, "cron@" + two));
  view = workers->WorkersView(p, two);
  EXPECT_EQ(view[0].state, "running");
  engine.SetState(runtime::WorkerID(kApp, two, "cron"), std::nullopt);
  // The same unanswered query that settling lets pass shows as stopped in the view.
  EXPECT_EQ(workers->WorkersView(p, two)[1].state, "stopped");  // no answer

  // Ensuring again starts and stops nothing.
  const size_t before = engine.Events().size();
  workers->EnsureWorkers(ctx, kApp, two);
  EXPECT_EQ(engine.Events().size(), before);

  // EnsureWorkers reads the record from the registry, while WorkersView goes by the Project it is
  // given. That is why the flag is set here and again on the local p below.
  ASSERT_TRUE(registry.Update(kApp, [](Project& q) { q.offline = true; }));
  workers->EnsureWorkers(ctx, kApp, two);
  EXPECT_TRUE(Running().empty());
  p.offline = true;
  EXPECT_EQ(workers->WorkersView(p, two)[0].state, "stopped");
  // A kind that can't have workers gets no rows, even though the release record still lists two.
  p.kind = "static";
  EXPECT_TRUE(workers->WorkersView(p, two).empty());
}

TEST_F(Workers, HeldMemoryAndTheCodevLimit) {
  const std::string one = Release("one", kTwo);
  Project p = *registry.Get(kApp);
  // The record has no resources, so the standard 2048 MB applies to each: 6144 MB in all. With an
  // empty release id just the copy counts.
  EXPECT_EQ(workers->HeldMB(p, one), 2048 * 3);  // one copy and two workers
  EXPECT_EQ(workers->HeldMB(p, ""), 2048);
  EXPECT_TRUE(workers->WorkersFitHeld(kApp, one, std::nullopt, 0));  // no grant: never refused
  api::Grant g;
  g.kind = "codev";
  g.codev = "tok1";
  // The release needs 6144 MB, which is over 4096 and under 8192, so the two limits tried here
  // fall on either side of it.
  g.max_memory_mb = 4096;
  auto st = workers->WorkersFitHeld(kApp, one, g, 2048);
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->id, "QV-TOKENS-015");
  g.max_memory_mb = 8192;
  EXPECT_TRUE(workers->WorkersFitHeld(kApp, one, g, 2048));

  // The limits of the co-developer who made the app come before the
  // caller's.
  api::Grant tight = g;
  tight.codev = "maker";
  tight.max_memory_mb = 4096;
  // From here the maker's grant of 4096 MB decides. The caller's 8192 MB would have been enough,
  // so a refusal shows which of the two was used.
  maker = tight;
  EXPECT_FALSE(workers->WorkersFitHeld(kApp, one, g, 2048));
  // The maker's grant applies even without a caller's grant.
  EXPECT_FALSE(workers->WorkersFitHeld(kApp, one, std::nullopt, 2048));
  maker.reset();  // its token is gone: the caller's grant counts
  EXPECT_TRUE(workers->WorkersFitHeld(kApp, one, g, 2048));
}

// One row for each way the subject is chosen: by the worker's name, without a name, and by What,
// which wins in the last row although a name is given.
TEST(WorkersCatalogErr, WhatItNamesAndTheRawReasonLogged) {
  fixture::LogLines log;
  struct Case {
    WorkerDetectErr e;
    std::string want;
  } cases[] = {
      {{"queue", "its command is empty", "a command after `queue:`", ""},
       "can't tell how to start this app's worker `queue`: its command is empty. Add a command after `queue:`"},
      {{"", "two lines name web", "one web: line", ""}, "can't tell how to start this app's workers: two lines name"},
      {{"x", "why", "fix", "Procfile"}, "can't tell how to start this Procfile: why. Add fix"},
  };
  for (const auto& c : cases) {
    base::Err err = WorkersCatalogErr(base::Logger(), c.e);
    const auto* e = base::As<errors::Error>(err);
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->id, "QV-DETECT-004");
    EXPECT_THAT(e->sentence, HasSubstr(c.want));
    // The raw reason must reach the log in each case, also where the sentence words its subject
    // differently. LogLines sees it although the logger passed in is a default one.
    EXPECT_TRUE(log.Has("detect: Procfile workers: " + c.e.Why));
  }
}

// A job of the registry that runs f and waits for its end.
jobs::Job RunInJob(jobs::Registry& reg, const std::function<base::Status(const base::Context&, jobs::Run&)>& f,
                   base::Status* result) {
  // f runs on the registry's side while this function polls, so its status is handed out through
  // result. It may be read once the job has an end time.
  auto started = reg.Start(kApp, false, [&](const base::Context& ctx, jobs::Run& run) {
    *result = f(ctx, run);
    // The job itself reports success whatever f returned, so a failing command is judged by its
    // own status and not by the registry's handling of failed jobs.
    return base::Status(base::Ok());
  });
  // Up to 500 polls of 10 ms, about 5 seconds, before the test is failed.
  for (int i = 0; i < 500; ++i) {
    auto j = reg.Get(started.job.id);
    if (j && j->ended_at) return *j;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the job did not end";
  return started.job;
}

// Runs the release command inside a real job, with a build log next to the app log.
class ReleaseCmd : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    Make();
  }
  // Apart from SetUp because limit is copied into the command here: a test that changes limit has
  // to call Make again for it to count.
  void Make() {
    cmd = std::make_unique<ReleaseCommand>(ReleaseCommand::Uses{
        .log = base::Logger(),
        .store = [this] { return &store; },
        .runtime = &rt,
        .up = [] { return true; },
        .engine_down = nullptr,
        .describe = [this](const base::Context&, const std::string& app, const std::string& rel) {
          return Describe(app, rel);
        },
        .mask_err = nullptr,
        .mask_line = [](const std::string&, const std::string& t) {
          std::string s = t;
          for (size_t at; (at = s.find("hunter2")) != std::string::npos;) s.replace(at, 7, "•••");
          return s;
        },
        .open_app_log = [this](const std::string& app) { return OpenLog(app); },
        .reload_schema = nullptr,
        .limit = limit,
    });
  }
  // What one run leaves behind: the command's own status, the finished job with its steps, and the
  // build log without stamps.
  struct Outcome {
    base::Status st = base::Ok();
    jobs::Job job;
    std::vector<std::string> build;
  };
  Outcome Run(const std::string& rel) {
    Outcome o;
    auto build = applog::Create(dir / "build.log");
    EXPECT_TRUE(build);
    o.job = RunInJob(
        jobs, [&](const base::Context& ctx, jobs::Run& run) { return cmd->RunRelease(ctx, run, kApp, rel, build->get(), true); },
        &o.st);
    // The build log is closed before it is read back, so that every line written is in the file.
    EXPECT_TRUE((*build)->Close());
    std::ifstream in(dir / "build.log");
    for (std::string l; std::getline(in, l);) o.build.push_back(l.substr(l.find(' ') + 1));
    return o;
  }

  std::chrono::nanoseconds limit = 0ns;
  jobs::Registry jobs;
  std::unique_ptr<ReleaseCommand> cmd;
};

// With no release command the engine must not be called at all, not even for the stop that
// otherwise comes before a run.
TEST_F(ReleaseCmd, NoCommandTouchesNothing) {
  const std::string one = Release("one", {});
  auto o = Run(one);
  EXPECT_TRUE(o.st);
  // Only the registry's own closing step: no "starting", no detail.
  ASSERT_EQ(o.job.steps.size(), 1u);
  EXPECT_EQ(o.job.steps[0].step, "live");
  EXPECT_TRUE(engine.Events().empty());
}

// First a successful run whose output is compared in both logs, then a failing one while another
// release is live, and last a run the engine couldn't start.
TEST_F(ReleaseCmd, ItsOutputGoesToBothLogsAndAFailureKeepsTheLiveRelease) {
  const std::string one = Release("one", {}, "npm run migrate");
  std::string command;
  engine.on_run = [&](const base::Context&, const runtime::Spec& s, const runtime::Writer& out) {
    command = s.Args.back();
    out("migrating with hunter2\n");
    // This piece has no newline. It must still appear as a line of its own, ahead of the closing
    // summary.
    out("half a line");
    return runtime::ExitResult{0, {}};
  };
  auto o = Run(one);
  ASSERT_TRUE(IsOk(o.st));
  EXPECT_EQ(command, "npm run migrate");
  // A stop of the same container id comes before the run.
  EXPECT_THAT(engine.Events(), ElementsAre("stop " + runtime::OnceID(kApp, one, "release"),
                                           "run " + runtime::OnceID(kApp, one, "release")));
  ASSERT_EQ(o.job.steps.size(), 2u);  // and the registry's "live"
  EXPECT_EQ(o.job.steps[0].step, "starting");
  EXPECT_EQ(o.job.steps[0].detail, "Runs your Procfile's release: line (npm run migrate) before going live.");
  // Both logs must hold the same three lines, with the secret masked in each.
  for (const auto& lines : {o.build, AppLog()}) {
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[release] migrating with hunter2");
    EXPECT_EQ(lines[1], "[release] half a line");
    // The recorded engine may finish so quickly that the time rounds to nothing, hence the second
    // form, 0s.
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("\\[release\\] finished in ([0-9]+ms|0s), exit 0"));
  }

  // A failing command while release one is live.
  ASSERT_TRUE(store.Switch(kApp, one));
  const std::string two = Release("two", {}, "false");
  engine.on_run = [&](const base::Context&, const runtime::Spec&, const runtime::Writer& out) {
    for (int i = 1; i <= 20; ++i) out("line " + std::to_string(i) + "\n");
    out("token hunter2 " + std::string(5000, 'y'));
    return runtime::ExitResult{3, {}};
  };
  o = Run(two);
  ASSERT_FALSE(o.st);
  const auto* e = base::As<errors::Error>(o.st.error());
  ASSERT_NE(e, nullptr) << o.st.error().Message();
  EXPECT_EQ(e->id, "QV-START-009");
  EXPECT_THAT(e->sentence, HasSubstr("release: line (`false`) exited with code 3, so this release didn't go live; "
                                     "the release that was live still is."));
  ASSERT_EQ(e->evidence.log_lines.size(), 15u);
  EXPECT_EQ(e->evidence.log_lines[0], "[release] line 7");
  const std::string last = e->evidence.log_lines.back();
  EXPECT_THAT(last, ::testing::StartsWith("[release] token ••• yyy"));
  // The line of over 5000 characters was cut, and the secret near its start was masked as well.
  EXPECT_THAT(last, ::testing::EndsWith("…"));
  EXPECT_EQ(store.CurrentID(kApp), one);
  EXPECT_THAT(o.build.back(), ::testing::MatchesRegex("\\[release\\] finished in ([0-9]+ms|0s), exit 3"));

  // A first release: the app didn't go live; a failed start is internal.
  engine.on_run = [&](const base::Context&, const runtime::Spec&, const runtime::Writer&) {
    // An error beside the exit code means the command didn't run to an exit, so it is reported
    // under another id than a command that ran and failed.
    return runtime::ExitResult{-1, base::New("engine: no room")};
  };
  o = Run(two);
  ASSERT_FALSE(o.st);
  e = base::As<errors::Error>(o.st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-MACHINE-004");
}

// Tells a run stopped at its limit from one that merely ended with the same exit code, 137, which
// by convention is 128 plus signal 9.
TEST_F(ReleaseCmd, OverItsLimitItIsStopped) {
  limit = 1s;
  // Builds the command anew so that it picks up the one-second limit.
  Make();
  const std::string one = Release("one", {}, "sleep 100");
  engine.on_run = [&](const base::Context&, const runtime::Spec& s, const runtime::Writer&) {
    EXPECT_EQ(s.Args[4], "1");  // the runner's own limit
    // Sleeps past the limit of 1 s, so that both signs of a stopped run are there: the time used
    // and the code 137.
    std::this_thread::sleep_for(1100ms);
    return runtime::ExitResult{137, {}};
  };
  auto o = Run(one);
  ASSERT_FALSE(o.st);
  const auto* e = base::As<errors::Error>(o.st.error());
  ASSERT_NE(e, nullptr) << o.st.error().Message();
  EXPECT_THAT(e->sentence, HasSubstr("(`sleep 100`) was still running after 1 second, so it was stopped, so the app "
                                     "didn't go live."));
  // The notice is the only line: a run that was stopped gets no summary with an exit code.
  EXPECT_THAT(o.build, ElementsAre("[release] stopped: it was still running after 1 second"));

  // 137 before the limit is an ordinary exit code.
  engine.on_run = [&](const base::Context&, const runtime::Spec&, const runtime::Writer&) {
    return runtime::ExitResult{137, {}};
  };
  // The engine now returns at once, well inside the limit, so the same 137 is reported as the
  // command's own code.
  o = Run(one);
  e = base::As<errors::Error>(o.st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(e->sentence, HasSubstr("exited with code 137"));
}

TEST(JobOutput, TheCapPrefixesAndTheTail) {
  testing::TempDir dir("qvjobout");
  auto w = applog::Create(dir / "out.log");
  ASSERT_TRUE(w);
  {
    JobOut out(w->get(), "[job x] ");
    // One byte short of the cap; the next write fills it exactly and must still be kept. The third
    // write goes over and causes the single notice, and the fourth adds nothing more.
    out.Write(std::string(kRunOutputCap - 1, 'a'));
    out.Write("b");  // exactly the cap: no cut
    out.Write("c");
    out.Write("d");
    // Lines of the runner's own are written even after the cap, so a cut log still shows how the
    // run ended.
    out.Line("finished");
    // out is closed before the writer it writes to.
    out.Close();
  }
  ASSERT_TRUE((*w)->Close());
  std::ifstream in(dir / "out.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
  ASSERT_EQ(lines.size(), 3u);
  // The prefix isn't counted against the cap: the line is the prefix plus the full capped output.
  EXPECT_EQ(lines[0].size(), std::string("[job x] ").size() + kRunOutputCap);
  EXPECT_EQ(lines[1], "[job x] output cut: only the first 10 MB of a run is kept");
  EXPECT_EQ(lines[2], "[job x] finished");

  // Lines are put together across writes: "tw" and "o" become one, and the carriage return before
  // a newline is removed.
  LineTail t;
  t.Write("one\r\ntw");
  t.Write("o\n\xff");
  t.Write(std::string(5000, 'z'));
  auto got = t.Lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2], std::string(1999, 'z'));  // 2000 bytes kept, the invalid one dropped

  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {{0ns, "0s"},       {-5s, "0s"},        {250ms, "250ms"},  {999600us, "1s"}, {45s, "45s"},
               {60s, "1m0s"},     {65s, "1m5s"},      {3603s, "1h0m3s"}, {1500ms, "2s"},   {300s, "5m0s"}};
  for (const auto& c : cases) EXPECT_EQ(JobDuration(c.d), c.want) << c.d.count();
  // Text that is too long comes out at 200 characters, the ellipsis included.
  EXPECT_EQ(ReleaseCmdText(std::string(250, 'q')), std::string(199, 'q') + "…");
}

// The scheduler on a test clock; its runs are threads the test joins.
class Sched : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    // Ten seconds into 01:59, so the first full hour is less than a minute ahead.
    clock = Parse("2026-12-16T01:59:10Z");
    sched = std::make_unique<JobScheduler>(JobScheduler::Uses{
        .log = base::Logger(),
        .now = [this] {
          // The clock is locked because runs on their own threads may read it while a test moves
          // it.
          std::lock_guard l(clock_mu);
          return clock;
        },
        .apps = registry,
        .store = [this] { return &store; },
        .runtime = &rt,
        .execer = [this]() -> runtime::Execer* { return &engine; },
        .serves_live = nullptr,
        .open_app_log = [this](const std::string& app) { return OpenLog(app); },
        .go =
            [this](std::function<void(const base::Context&)> f) {
              // Each run gets a thread that is kept in tasks, so a test can wait for all of them
              // with Join before it looks at results.
              std::lock_guard l(tasks_mu);
              tasks.emplace_back([f] { f(base::Context::Background()); });
            },
        .ctx = daemon_ctx,
        .tick = 50ms,
    });
  }
  void TearDown() override {
    // The order counts: cancel first, then join the threads, and only then destroy the scheduler
    // they may still be using.
    cancel();
    Join();
    sched.reset();
  }
  static Time Parse(const std::string& s) { return *base::ParseRFC3339(s); }
  void At(const std::string& s) {
    std::lock_guard l(clock_mu);
    clock = Parse(s);
  }
  void Join() {
    std::vector<std::thread> t;
    {
      std::lock_guard l(tasks_mu);
      // The list is taken out under the lock and joined outside it, so a run that starts another
      // task meanwhile doesn't block on the lock.
      t.swap(tasks);
    }
    for (auto& x : t) x.join();
  }
  // The app running release rel with one live copy.
  std::string LiveWithJobs(const std::string& jobs) {
    const std::string rel = Release("j", {}, "", R"({"jobs": )" + jobs + "}");
    EXPECT_TRUE(store.Switch(kApp, rel));
    auto desc = Describe(kApp, rel);
    // A running copy is needed because scheduled commands are executed inside the live copy and
    // not in a container of their own.
    auto copy = rt.Start(base::Context::Background(), *desc);
    EXPECT_TRUE(IsOk(copy));
    return rel;
  }
  ScheduledJob JobView(const std::string& name) {
    auto v = sched->View(kApp);
    EXPECT_TRUE(v);
    for (const auto& j : v->jobs)
      if (j.name == name) return j;
    ADD_FAILURE() << "no job " << name;
    return {};
  }

  std::mutex clock_mu;
  Time clock;
  // Declared ahead of daemon_ctx and cancel, which are initialised from it.
  base::Context::WithCancelResult made = base::Context::WithCancel(base::Context::Background());
  base::Context daemon_ctx = made.ctx;
  base::CancelFunc cancel = made.cancel;
  std::mutex tasks_mu;
  std::vector<std::thread> tasks;
  std::unique_ptr<JobScheduler> sched;
};

// Takes the clock through a day's typical events: the start-up minute, a repeated tick, a late
// tick, a gap of hours and a step back.
TEST_F(Sched, JobsRunAtTheirMinutesOnceEachAndAreRecorded) {
  LiveWithJobs(R"([{"name": "hourly", "schedule": "@hourly", "command": "echo hour"},
                   {"name": "nightly", "schedule": "30 2 * * *", "command": "echo night"}])");
  engine.on_exec = [](const base::Context&, const std::string&, const runtime::Exec& e) {
    if (e.Stdout) e.Stdout("working\n");
    // Each run makes a second call with "-end". It answers 0 here while the run itself answers 4,
    // so a recorded 4 proves that the run's own code was kept.
    return runtime::ExitResult{e.Args[1] == "-end" ? 0 : 4, {}};
  };
  sched->Begin();  // 01:59 is the start-up minute: never handled
  At("2026-12-16T01:59:50Z");
  sched->Tick();
  At("2026-12-16T02:00:05Z");
  sched->Tick();
  sched->Tick();  // a second tick in the same minute starts nothing
  Join();
  // JobCommands lists the runs without their "-end" calls, which appear in execs.
  EXPECT_THAT(engine.JobCommands(), ElementsAre("echo hour"));
  ASSERT_FALSE(engine.execs.empty());
  const auto& first = engine.execs.front();
  EXPECT_EQ(first.first, rt.Current(kApp)->ID);  // inside the live copy
  ASSERT_EQ(first.second.size(), 7u);
  EXPECT_EQ(first.second[0], "/.quorvane/jobrun");
  // The limit of one hour, handed to the runner in seconds.
  EXPECT_EQ(first.second[4], "3600");
  // The closing call names the run by the same id that the first call carried as its third
  // argument.
  EXPECT_EQ(engine.execs[1].second, (std::vector<std::string>{"/.quorvane/jobrun", "-end", first.second[2]}));

  // This tick comes a minute after 02:30. The job still starts, since a tick covers the minutes
  // since the one before.
  At("2026-12-16T02:31:00Z");
  sched->Tick();
  Join();
  EXPECT_THAT(engine.JobCommands(), ElementsAre("echo hour", "echo night"));

  // Busy for hours: the hourly job runs once, not three times.
  At("2026-12-16T05:45:00Z");
  sched->Tick();
  Join();
  EXPECT_THAT(engine.JobCommands(), ElementsAre("echo hour", "echo night", "echo hour"));

  Project p = *registry.Get(kApp);
  ASSERT_EQ(p.job_runs.count("hourly"), 1u);
  // The recorded start is the time of the tick, 05:45, not one of the full hours that were missed.
  EXPECT_EQ(p.job_runs["hourly"].started_at, Parse("2026-12-16T05:45:00Z"));
  EXPECT_EQ(p.job_runs["hourly"].exit, 4);
  EXPECT_EQ(p.job_runs["nightly"].exit, 4);
  auto lines = AppLog();
  EXPECT_THAT(lines, ::testing::Contains("[job hourly] working"));
  // The test clock stood still during the run, so its length is exactly 0s.
  EXPECT_THAT(lines, ::testing::Contains("[job nightly] finished in 0s, exit 4"));

  auto v = sched->View(kApp);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->runs);
  auto hourly = JobView("hourly");
  // The next full hour after 05:45. The nightly job's 02:30 has passed for the day, so its next
  // run falls on the following day.
  EXPECT_EQ(hourly.next_run, Parse("2026-12-16T06:00:00Z"));
  EXPECT_EQ(hourly.last_exit, 4);
  api::Json j = ToJSON(*v);
  EXPECT_EQ(j["jobs"][1]["next_run"], "2026-12-17T02:30:00Z");
  EXPECT_FALSE(j["jobs"][0].contains("running"));

  // The clock stepping back: no start at that tick, the minutes again later.
  At("2026-12-16T04:45:00Z");
  sched->Tick();
  At("2026-12-16T05:00:30Z");
  sched->Tick();
  Join();
  // Going back to 04:45 starts nothing. 05:00 then comes round again and adds the fourth run.
  EXPECT_EQ(engine.JobCommands().size(), 4u);
}

// The job is due at 02:00 and 02:01 and its first run doesn't end by itself, so the second is
// skipped and a later tick has to stop the first.
TEST_F(Sched, AStillRunningJobIsSkippedAndTheLoopStopsOneOverTheHour) {
  LiveWithJobs(R"([{"name": "slow", "schedule": "0,1 2 * * *", "command": "sleep 5000"}])");
  std::atomic<bool> ended{false};
  engine.on_exec = [&](const base::Context& ctx, const std::string&, const runtime::Exec& e) {
    if (e.Args[1] == "-end") return runtime::ExitResult{0, {}};
    // Waits until the scheduler cancels the context; the 30 s only keep a failing test from
    // hanging.
    ctx.WaitFor(30s);
    ended = true;
    return runtime::ExitResult{-1, ctx.Error()};
  };
  sched->Begin();
  At("2026-12-16T02:00:00Z");
  sched->Tick();
  At("2026-12-16T02:01:30Z");
  sched->Tick();
  EXPECT_THAT(AppLog(), ::testing::Contains("[job slow] skipped: the run that started at 02:00 UTC is still going"));
  EXPECT_TRUE(log.Has("qvd: abcdefghjkmn: job \"slow\" skipped: its last run is still going"));
  EXPECT_TRUE(JobView("slow").running);
  // No earlier run has finished, so there is no exit code to show yet.
  EXPECT_FALSE(JobView("slow").last_exit);

  // The hour's limit is passed on the test clock, so this tick cancels the run's context and the
  // wait above ends.
  At("2026-12-16T03:01:00Z");  // 61 minutes after its start
  sched->Tick();
  Join();
  EXPECT_TRUE(ended);
  EXPECT_THAT(AppLog(), ::testing::Contains("[job slow] stopped: it was still running after 1 hour"));
  // 02:00 to 03:01 on the test clock. The exit is noted as 137, not as the -1 the cancelled call
  // returned.
  EXPECT_THAT(AppLog(), ::testing::Contains("[job slow] finished in 1h1m0s, exit 137"));
  EXPECT_EQ(registry.Get(kApp)->job_runs["slow"].exit, 137);
  // The skipped run never reached the engine.
  EXPECT_EQ(engine.JobCommands().size(), 1u);
}

// Each case puts the app into one state that forbids runs while its every-minute job is due, so
// the state alone can explain why nothing starts.
TEST_F(Sched, AppsThatMayNotRunAndDeletedAppsStartNothing) {
  LiveWithJobs(R"([{"name": "tick", "schedule": "* * * * *", "command": "true"}])");
  struct Case {
    std::string name;
    std::function<void(Project&)> edit;
  } cases[] = {
      {"offline", [](Project& p) { p.offline = true; }},
      {"waiting for keys", [](Project& p) { p.keys_wait = KeysWait{}; }},
      {"crashed", [](Project& p) { p.crash = errors::Error{}; }},
      {"a website", [](Project& p) { p.kind = "static"; }},
  };
  sched->Begin();
  int minute = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole record is kept and put back after the case, so no state carries over into the
    // next.
    Project saved = *registry.Get(kApp);
    ASSERT_TRUE(registry.Update(kApp, c.edit));
    // A minute of its own for each case, 02:01 to 02:04; a minute already handled would start
    // nothing anyway and prove nothing.
    At(fmt::format("2026-12-16T02:{:02}:00Z", ++minute));
    sched->Tick();
    Join();
    EXPECT_TRUE(engine.JobCommands().empty());
    auto v = sched->View(kApp);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->runs);
    // The job is still listed for an app that may not run, but without a next run.
    EXPECT_FALSE(v->jobs.at(0).next_run);
    ASSERT_TRUE(registry.Update(kApp, [&](Project& p) { p = saved; }));
  }
  // The counter-check: with its record restored the same app runs its job, and once only for all
  // the minutes since 02:04.
  At("2026-12-16T02:10:00Z");
  sched->Tick();
  Join();
  EXPECT_EQ(engine.JobCommands().size(), 1u);

  registry.Remove(kApp);
  At("2026-12-16T02:11:00Z");
  // The copy and the release files are still there; the missing registry record is enough to keep
  // the job from starting.
  sched->Tick();
  Join();
  EXPECT_EQ(engine.JobCommands().size(), 1u);
  EXPECT_FALSE(sched->View(kApp));
}

}  // namespace
}  // namespace qv::daemon
