// Scheduled jobs: the jobs an app's settings file declares, run on their
// cron schedules (UTC) inside the app's live copy through the job runner
// with a one-hour limit. Each whole minute is handled once, so minutes
// missed while the daemon was stopped or busy start each job once at the
// next tick; runs of one job never overlap. The start and exit code of
// each job's last run are kept in the app record, the output goes to the
// app's log.
//
// The scheduler's state is in memory only, under `mu_`, which is never
// held while a job starts, a record is read or a process runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/records.h"

namespace qv::applog {
class Writer;
}
namespace qv::releases {
class Store;
struct Job;
}  // namespace qv::releases
namespace qv::runtime {
class Apps;
class Execer;
}  // namespace qv::runtime

namespace qv::daemon {

class AppRegistry;
class JobOut;
struct Project;

// The loop's period when none is set.
inline constexpr std::chrono::seconds kJobsTick{15};
// The job runner's limit of one run.
inline constexpr std::chrono::seconds kJobLimit{3600};
// A run still going at this age is stopped by the loop.
inline constexpr std::chrono::seconds kJobStopAge{3660};

// One job of the live release as the API shows it.
struct ScheduledJob {
  std::string name, schedule, command;
  std::optional<std::chrono::system_clock::time_point> next_run, last_run;
  std::optional<int64_t> last_exit;
  bool running = false;
};
struct ScheduledJobs {
  bool runs = false;
  std::vector<ScheduledJob> jobs;
};
// {"runs", "jobs": [...]}, absent fields left out.
api::Json ToJSON(const ScheduledJobs& s);

class JobScheduler {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    AppRegistry& apps;
    std::function<releases::Store*()> store;
    runtime::Apps* runtime = nullptr;
    // The engine that runs a process in a running container, when the
    // runtime is there and answering; null otherwise.
    std::function<runtime::Execer*()> execer;
    // Whether the app serves its live release to visitors.
    std::function<bool(const Project& p)> serves_live;
    std::function<base::Result<std::unique_ptr<applog::Writer>>(const std::string& app)> open_app_log;
    // Runs a task in the daemon's task group; the daemon's close waits.
    std::function<void(std::function<void(const base::Context&)>)> go;
    // The daemon's own context: runs end with it.
    base::Context ctx = base::Context::Background();
    // The period; zero or less: kJobsTick.
    std::chrono::nanoseconds tick{0};
  };

  explicit JobScheduler(Uses u);
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Ticks until ctx ends; the minute it starts in is never handled.
  void Loop(const base::Context& ctx);
  // Notes the current minute as handled (the loop's first step).
  void Begin();
  void Tick();
  bool MayRun(const Project& p) const;
  std::vector<releases::Job> LiveJobs(const std::string& app) const;
  void StartJob(const std::string& app, const std::string& name, const std::string& schedule,
                const std::string& command, Time now);
  // The jobs of the app and when they run: the jobs route's answer.
  base::Result<ScheduledJobs> View(const std::string& app) const;

 private:
  struct SchedRun;
  // The exit code and whether the run finished (false: processes may
  // remain as the daemon stops; nothing is recorded).
  std::pair<int, bool> RunJob(const base::Context& rctx, const std::string& app, const std::shared_ptr<SchedRun>& r,
                              const std::string& name, const std::string& command);
  bool JobGone(runtime::Execer* e, const std::string& id, const std::string& app, const std::string& name,
               const std::string& run, JobOut& w);
  void RecordJob(const std::string& app, const std::string& name, Time started, std::optional<int> exit);
  std::unique_ptr<JobOut> JobWriter(const std::string& app, const std::string& name);
  void JobLine(const std::string& app, const std::string& name, const std::string& text);
  std::chrono::nanoseconds Period() const;

  Uses u_;
  mutable std::mutex mu_;  // guards last_, running_ and every run's stopped
  Time last_{};
  std::map<std::string, std::shared_ptr<SchedRun>> running_;
};

}  // namespace qv::daemon
