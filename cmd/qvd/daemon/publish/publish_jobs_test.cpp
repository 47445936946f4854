// The job registry's hooks as the daemon sets them: the events every change
// makes, what an ending records on the app and in its build log, and the
// job routes' reads with a held approval.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "core/api/job_finished.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "abcdefghjkmn";

class JobHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    Project p;
    p.id = kApp;
    p.name = "shop";
    p.kind = "node";
    p.last_error = CatalogErr("QV-START-001", {{"port", "8080"}}, "");
    ASSERT_TRUE(apps.Lock().Insert(p));
    jobs = std::make_unique<PublishJobs>(PublishJobs::Uses{
        .log = base::Logger(),
        .now = [] { return std::chrono::system_clock::now(); },
        .data_root = dir / "data",
        .events = events,
        .apps = apps,
        .held = [this](const std::string& job) -> std::optional<api::Json> {
          std::lock_guard l(mu);
          if (job != held_job) return std::nullopt;
          return api::Json{{"id", "ask1"}, {"summary", "make shop public"}};
        },
        .forget_held =
            [this](const std::string& job) {
              std::lock_guard l(mu);
              if (job == held_job) held_job.clear();
            },
        .ask_pending = [this](const std::string& ask) { return ask == "ask1" && pending.load(); },
        .error_as = nullptr,
        .failed_commit =
            [this](const std::string& job, const std::string& app, bool failed) {
              std::lock_guard l(mu);
              commits.push_back(job + " " + app + (failed ? " failed" : " ok"));
            },
        .forget_commit =
            [this](const std::string& job, const std::string& app) {
              std::lock_guard l(mu);
              commits.push_back(job + " " + app + " forget");
            },
    });
  }

  // Runs work as a publish of the app and waits for it to end.
  jobs::Job RunJob(jobs::Work work) {
    auto s = jobs->registry().StartPublish(kApp, "src", false, false, std::move(work));
    for (int i = 0; i < 1000; ++i) {
      auto j = jobs->registry().Get(s.job.id);
      if (j && j->state != "queued" && j->state != "running") return *j;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  std::string BuildLog(const std::string& job) {
    std::ifstream f(applog::BuildPath(dir / "data", kApp, job));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  testing::TempDir dir{"qvjobhooks"};
  fixture::LogLines log;
  api::Events events;
  AppRegistry apps{dir / "projects", base::Logger()};
  std::mutex mu;
  std::vector<std::string> commits;  // what update on push was told, in order
  std::string held_job;
  std::atomic<bool> pending{true};
  std::unique_ptr<PublishJobs> jobs;
};

// A failed publish: every change is an event, the failure also a
// project_error; the build log gets the stop note; the app's last error is
// the job's without its log lines, unless only its doors failed.
TEST_F(JobHooks, AFailedPublishTellsTheStreamTheBuildLogAndTheApp) {
  const struct {
    std::string name;
    std::function<base::Err()> err;
    std::string want_id;
    bool kept_on_app;
  } cases[] = {
      {"a start that listened on nothing",
       [] { return Catalogued(CatalogErr("QV-START-001", {{"port", "8080"}}, "secret evidence")); }, "QV-START-001",
       true},
      {"a plain failure", [] { return base::New("qvd: something broke\nsecond line"); }, "QV-MACHINE-004", true},
      {"a front door's failure", [] { return Catalogued(CatalogErr("QV-FRONTDOOR-001", {}, "")); },
       "QV-FRONTDOOR-001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t from = events.Last();
    jobs::Job j = RunJob([&](const base::Context&, jobs::Run& run) -> base::Status {
      auto w = applog::Create(applog::BuildPath(dir / "data", kApp, run.ID()));
      if (!w) return w.error();
      (void)(*w)->Write("building\n");
      (void)(*w)->Close();
      run.Step("getting-files");
      return c.err();
    });
    ASSERT_EQ(j.state, "failed");
    ASSERT_TRUE(j.error);
    EXPECT_EQ(j.error->id, c.want_id);

    // The app's error event follows the job's end on the job's own thread:
    // wait for it (a bound, not a speed check).
    auto got = events.Since(from).events;
    for (int i = 0; i < 500 && got.size() < 4; ++i) {
      std::this_thread::sleep_for(10ms);
      got = events.Since(from).events;
    }
    std::vector<std::string> seen;
    for (const api::Event& e : got) {
      seen.push_back(e.type + " " + e.state + " " + e.step + (e.error ? " " + e.error->id : ""));
      if (!e.job_id.empty()) {
        EXPECT_EQ(e.job_id, j.id);
      }
      EXPECT_EQ(e.project, kApp);
    }
    const std::vector<std::string> want = {"project_progress queued ", "project_progress running getting-files",
                                           "project_progress failed getting-files " + c.want_id,
                                           "project_error   " + c.want_id};
    EXPECT_EQ(seen, want);

    const std::string text = BuildLog(j.id);
    EXPECT_NE(text.find(" building\n"), std::string::npos) << text;
    const std::string note = "Publish stopped: " + j.error->sentence + " (" + c.want_id + ")\n";
    ASSERT_GE(text.size(), note.size()) << text;
    EXPECT_EQ(text.substr(text.size() - note.size()), note) << text;

    auto rec = apps.Get(kApp);
    ASSERT_TRUE(rec);
    if (c.kept_on_app) {
      ASSERT_TRUE(rec->last_error);
      EXPECT_EQ(rec->last_error->id, c.want_id);
      EXPECT_TRUE(rec->last_error->evidence.log_lines.empty());
    } else {
      EXPECT_FALSE(rec->last_error);
    }
    // Update on push hears of the commit as failed only when the release
    // didn't go live.
    std::lock_guard l(mu);
    ASSERT_FALSE(commits.empty());
    EXPECT_EQ(commits.back(), j.id + " " + kApp + (c.kept_on_app ? " failed" : " ok"));
  }
  // The plain failure's cause reached the daemon's log only.
  EXPECT_TRUE(log.Contains("something broke"));
}

TEST_F(JobHooks, ASuccessfulPublishClearsTheLastErrorAndAMissingBuildLogGetsNoNote) {
  jobs::Job ok = RunJob([](const base::Context&, jobs::Run& run) -> base::Status {
    run.Step("getting-files");
    return base::Ok();
  });
  EXPECT_EQ(ok.state, "done");
  EXPECT_EQ(ok.step, "live");
  EXPECT_FALSE(apps.Get(kApp)->last_error);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(commits, std::vector<std::string>{ok.id + " " + kApp + " ok"});
  }

  jobs::Job failed = RunJob([](const base::Context&, jobs::Run&) -> base::Status { return base::New("no log"); });
  EXPECT_EQ(failed.state, "failed");
  EXPECT_FALSE(std::filesystem::exists(applog::BuildPath(dir / "data", kApp, failed.id)));
}

TEST_F(JobHooks, ReadingAndCancellingJobs) {
  const api::Ctx bg = base::Context::Background();
  EXPECT_TRUE(base::Is(jobs->GetJob(bg, "j_nosuchjob123").error(), api::ErrNotFound));
  EXPECT_TRUE(base::Is(jobs->CancelJob(bg, "j_nosuchjob123").error(), api::ErrNotFound));

  // A running job is cancelled, and its work sees it.
  std::atomic<bool> began{false};
  auto s = jobs->registry().StartPublish(kApp, "src", false, false, [&](const base::Context& ctx, jobs::Run& run) {
    run.Step("building");
    began = true;
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    return base::Status(ctx.Error());
  });
  while (!began) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(jobs->Active(kApp), s.job.id);
  EXPECT_EQ(jobs->Project(s.job.id), kApp);
  auto c = jobs->CancelJob(bg, s.job.id);
  ASSERT_TRUE(IsOk(c));
  EXPECT_EQ(c->state, "cancelled");
  EXPECT_EQ(jobs->Active(kApp), "");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(commits, std::vector<std::string>{s.job.id + " " + kApp + " forget"});
  }
  // A finished one answers that it had finished, with its record, also
  // when it ended cancelled.
  auto finished = [&](const std::string& id) -> api::Job {
    auto r = jobs->CancelJob(bg, id);
    EXPECT_FALSE(r);
    const auto* f = r ? nullptr : base::As<api::JobFinished>(r.error());
    EXPECT_NE(f, nullptr) << (r ? "no error" : r.error().Message());
    if (f == nullptr) return {};
    EXPECT_EQ(r.error().Message(), "api: job already finished");
    return f->job();
  };
  EXPECT_EQ(finished(s.job.id).state, "cancelled");
  jobs::Job done = RunJob([](const base::Context&, jobs::Run&) { return base::Ok(); });
  api::Job late = finished(done.id);
  EXPECT_EQ(late.state, "done");
  ASSERT_FALSE(late.steps.empty());
  EXPECT_EQ(late.steps.back().step, "live");

  // A job that ended holding for the owner's OK shows the approval while
  // it waits; once it no longer does, the approval is forgotten.
  {
    std::lock_guard l(mu);
    held_job = done.id;
  }
  auto j = jobs->GetJob(bg, done.id);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->approval_required);
  EXPECT_EQ((*j->approval_required)["id"], "ask1");
  pending = false;
  j = jobs->GetJob(bg, done.id);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->approval_required);
  std::lock_guard l(mu);
  EXPECT_EQ(held_job, "");
}

}  // namespace
}  // namespace qv::daemon
