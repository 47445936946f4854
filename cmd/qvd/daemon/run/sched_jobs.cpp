/*
 * Starts the jobs of apps' live releases when their cron times pass, and keeps each run's start
 * and exit code in the app record. A tick cancels runs that are too old, moves `last_` forward,
 * then starts the jobs that came due between the old and the new minute. StartJob enters the run
 * in `running_`, records its start and hands the work to the daemon's task group, where the exit
 * is recorded before the entry goes. Begin has to come before the first Tick: with `last_` still
 * zero, any job with a past time would start at once.
 */
#include "cmd/qvd/daemon/run/sched_jobs.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/run/release_cmd.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/releases/schedule.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/jobexec.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Bounds one try at ending a run's processes, not the whole wait: JobGone tries again after it.
constexpr auto kGoneLimit = 60s;

Time Minute(Time t) { return std::chrono::floor<std::chrono::minutes>(t); }

std::string HourMinute(Time t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

}  // namespace

// Shared by `running_` and the run's task. `started` and `cancel` are set before the entry can be
// seen by others, and `started` isn't changed after that, so the task reads it without the lock.
struct JobScheduler::SchedRun {
  Time started;
  base::CancelFunc cancel;
  bool stopped = false;  // under mu_
};

// Optional fields are tested for presence, not value, so a last exit of 0 is still written.
api::Json ToJSON(const ScheduledJobs& s) {
  api::Json jobs = api::Json::array();
  for (const auto& j : s.jobs) {
    api::Json o = api::Json::object();
    o["name"] = j.name;
    o["schedule"] = j.schedule;
    o["command"] = j.command;
    if (j.next_run) o["next_run"] = base::FormatRFC3339(*j.next_run);
    if (j.last_run) o["last_run"] = base::FormatRFC3339(*j.last_run);
    if (j.last_exit) o["last_exit"] = *j.last_exit;
    if (j.running) o["running"] = true;
    jobs.push_back(std::move(o));
  }
  api::Json out = api::Json::object();
  out["runs"] = s.runs;
  out["jobs"] = std::move(jobs);
  return out;
}

JobScheduler::JobScheduler(Uses u) : u_(std::move(u)) {}

// Cancels the runs without waiting for them. Their tasks use this object, so the owner has to let
// the task group finish first.
JobScheduler::~JobScheduler() {
  std::lock_guard l(mu_);
  for (auto& [key, r] : running_) r->cancel();
}

// Also the pause between JobGone's tries.
std::chrono::nanoseconds JobScheduler::Period() const { return u_.tick > 0ns ? u_.tick : std::chrono::nanoseconds(kJobsTick); }

void JobScheduler::Begin() {
  std::lock_guard l(mu_);
  last_ = Minute(u_.now());
}

void JobScheduler::Loop(const base::Context& ctx) {
  Begin();
  while (!ctx.WaitFor(Period())) Tick();
}

void JobScheduler::Tick() {
  const Time now = u_.now();
  const Time minute = Minute(now);
  Time old;
  {
    std::lock_guard l(mu_);
    // Done ahead of the minute check, so ages are looked at on each tick and not once a minute.
    // The limit is 3660 seconds against the job runner's 3600, which leaves the runner a minute to
    // end the job itself.
    for (auto& [key, r] : running_) {
      if (!r->stopped && now - r->started >= kJobStopAge) {
        // Set before the cancel, so RunJob can tell a run that got too old from a daemon that is
        // stopping.
        r->stopped = true;
        r->cancel();
      }
    }
    // With a 15-second period about four ticks fall in one minute; the first goes on and the
    // others return here.
    if (minute <= last_) {
      // The clock went back: the repeated minutes are handled again.
      if (minute < last_) last_ = minute;
      return;
    }
    old = last_;
    last_ = minute;
  }
  for (const Project& p : u_.apps.All()) {
    if (!MayRun(p)) continue;
    for (const auto& job : LiveJobs(p.id)) {
      auto sched = releases::ParseSchedule(job.schedule);
      if (!sched) continue;
      // Asking from the old minute gives one start however many times were missed: with old 10:00,
      // minute 10:05 and a job due every minute, Next gives 10:01, which is due, and the job
      // starts once.
      Time next = sched->Next(old);
      if (next == Time{} || next > minute) continue;
      StartJob(p.id, job.name, job.schedule, job.command, now);
    }
  }
}

// The release is read last, after the checks that need only the record and the current id. A
// recorded error doesn't hold jobs back while the app still serves its live release; without a
// `serves_live` callback it does.
bool JobScheduler::MayRun(const Project& p) const {
  if (p.kind != "node" && p.kind != "image") return false;
  releases::Store* store = u_.store ? u_.store() : nullptr;
  if (store == nullptr) return false;
  std::string cur = store->CurrentID(p.id);
  if (cur.empty() || p.offline) return false;
  if (p.keys_wait && !p.keys_wait->behind) return false;
  if (p.crash) return false;
  if (p.last_error && !(u_.serves_live && u_.serves_live(p))) return false;
  auto read = releases::Store::Read(store->Dir(p.id, cur));
  return !read.err && !read.release.preview_only;
}

// An unknown app, no current release and a release that can't be read all give an empty list.
std::vector<releases::Job> JobScheduler::LiveJobs(const std::string& app) const {
  releases::Store* store = u_.store ? u_.store() : nullptr;
  if (store == nullptr || !u_.apps.Has(app)) return {};
  std::string cur = store->CurrentID(app);
  if (cur.empty()) return {};
  auto read = releases::Store::Read(store->Dir(app, cur));
  if (read.err) return {};
  return read.release.jobs;
}

void JobScheduler::StartJob(const std::string& app, const std::string& name, const std::string& schedule,
                            const std::string& command, Time now) {
  (void)schedule;
  const std::string key = app + "/" + name;
  std::shared_ptr<SchedRun> r;
  base::Context rctx;
  {
    // The lookup and the insert share one lock, so two calls can't both start the same job.
    std::lock_guard l(mu_);
    if (auto it = running_.find(key); it != running_.end()) {
      Time began = it->second->started;
      // Written after the lock goes: the log is a file.
      r = nullptr;
      // From here `now` is the earlier run's start, for the skip line: a run begun at 09:05 and
      // due again at 09:10 is reported as started at 09:05.
      now = began;
    } else {
      auto made = base::Context::WithCancel(u_.ctx);
      rctx = made.ctx;
      r = std::make_shared<SchedRun>();
      r->started = now;
      r->cancel = made.cancel;
      running_[key] = r;
    }
  }
  if (!r) {
    JobLine(app, name, "skipped: the run that started at " + HourMinute(now) + " UTC is still going");
    u_.log.Logf("qvd: {}: job {} skipped: its last run is still going", app, base::Quote(name));
    return;
  }
  // Recorded before the task exists; afterwards, a quick job's exit code could be overwritten by
  // this empty one.
  RecordJob(app, name, now, std::nullopt);
  u_.go([this, app, name, command, r, rctx, key](const base::Context&) {
    auto [code, finished] = RunJob(rctx, app, r, name, command);
    if (finished) RecordJob(app, name, r->started, code);
    r->cancel();
    std::lock_guard l(mu_);
    // The entry goes last, so the next run of this job can't record its start before this one's
    // exit is stored.
    if (auto it = running_.find(key); it != running_.end() && it->second == r) running_.erase(it);
  });
}

std::pair<int, bool> JobScheduler::RunJob(const base::Context& rctx, const std::string& app,
                                          const std::shared_ptr<SchedRun>& r, const std::string& name,
                                          const std::string& command) {
  std::unique_ptr<JobOut> w = JobWriter(app, name);
  std::optional<runtime::Instance> live = u_.runtime ? u_.runtime->Current(app) : std::nullopt;
  runtime::Execer* e = u_.execer ? u_.execer() : nullptr;
  std::string reason;
  // Stays -1 when the command couldn't be started.
  int code = -1;
  if (!live) {
    reason = "the app isn't running";
  } else if (e == nullptr) {
    reason = "the app's sandbox can't run it";
  } else {
    const std::string run = runtime::NewRunID();
    auto out = [&w](std::string_view b) { w->Write(b); };
    runtime::ExitResult res = e->Exec(rctx, live->ID, runtime::JobExec(command, run, kJobLimit, out, out));
    bool stopped = false;
    {
      std::lock_guard l(mu_);
      stopped = r->stopped;
    }
    // A 137 counts as the time limit only once the run is 3600 seconds old; after ten minutes it
    // is recorded as the command's own exit. `stopped` is tested before the context, which its
    // cancel has ended too.
    bool limit = stopped || (!res.Error && res.Code == 137 && u_.now() - r->started >= kJobLimit);
    if (limit) {
      w->Line("stopped: it was still running after 1 hour");
      code = 137;
    } else if (rctx.Done()) {
      w->Line("stopped: Quorvane stopped");
      code = 137;
    } else if (res.Error) {
      u_.log.Logf("qvd: {}: job {}: {}", app, base::Quote(name), res.Error.Message());
      reason = "the app's sandbox couldn't start it";
    } else {
      code = res.Code;
    }
    if (res.Error && rctx.Done())
      u_.log.Logf("qvd: {}: job {}: stop: {}", app, base::Quote(name), res.Error.Message());
    // Even a normal exit is followed by this check, since the command may have left processes
    // behind. On false, the record keeps the start without an exit.
    if (reason.empty() && !JobGone(e, live->ID, app, name, run, *w)) return {code, false};
  }
  if (!reason.empty()) w->Line("didn't run: " + reason);
  w->Line(fmt::format("finished in {}, exit {}", JobDuration(u_.now() - r->started), code));
  return {code, true};
}

// There is no cap on tries. Until this returns, the run stays in `running_` and later starts of
// the job are skipped.
bool JobScheduler::JobGone(runtime::Execer* e, const std::string& id, const std::string& app, const std::string& name,
                           const std::string& run, JobOut& w) {
  bool told = false;
  while (true) {
    // Once the daemon's context has ended, a child of it would be cancelled from the start, so
    // this try gets a detached one, still bounded by the time limit.
    base::Context base = u_.ctx.Done() ? base::Context::WithoutCancel(u_.ctx) : u_.ctx;
    auto [cctx, cancel] = base::Context::WithTimeout(base, kGoneLimit);
    runtime::Exec end;
    end.Args = {runtime::kJobRunnerPath, "-end", run};
    runtime::ExitResult res = e->Exec(cctx, id, end);
    cancel();
    if ((res.Code == 0 && !res.Error) || (res.Error && base::Is(res.Error, runtime::ErrGone))) return true;
    u_.log.Logf("qvd: {}: job {}: run {}: end exec answered {}, {}", app, base::Quote(name), run, res.Code,
                res.Error ? res.Error.Message() : "<nil>");
    if (u_.ctx.Done()) return false;
    if (res.Code == 1 && !res.Error && !told) {
      w.Line("some of its processes are still running; Quorvane keeps trying to stop them");
      told = true;
    }
    if (u_.ctx.WaitFor(Period())) return false;
  }
}

void JobScheduler::RecordJob(const std::string& app, const std::string& name, Time started,
                             std::optional<int> exit) {
  std::set<std::string> live;
  for (const auto& j : LiveJobs(app)) live.insert(j.name);
  auto st = u_.apps.Update(app, [&](Project& p) {
    JobRun& jr = p.job_runs[name];
    jr.started_at = started;
    jr.exit = exit ? std::optional<int64_t>(*exit) : std::nullopt;
    // Drops the records of jobs the live release no longer has. This job's own is kept, as the
    // release may have changed during its run.
    for (auto it = p.job_runs.begin(); it != p.job_runs.end();) {
      if (it->first != name && !live.count(it->first)) {
        it = p.job_runs.erase(it);
      } else {
        ++it;
      }
    }
  });
  // An app deleted during the run is expected and isn't logged.
  if (!st && !base::Is(st.error(), api::ErrNotFound))
    u_.log.Logf("qvd: {}: record job {}: {}", app, base::Quote(name), st.error().Message());
}

std::unique_ptr<JobOut> JobScheduler::JobWriter(const std::string& app, const std::string& name) {
  std::unique_ptr<applog::Writer> log;
  if (u_.open_app_log) {
    auto opened = u_.open_app_log(app);
    if (opened) {
      log = std::move(*opened);
    } else {
      // The job goes on without the app's log.
      u_.log.Logf("qvd: {}: job {}: open the app's log: {}", app, base::Quote(name), opened.error().Message());
    }
  }
  return std::make_unique<JobOut>(std::move(log), "[job " + name + "] ");
}

void JobScheduler::JobLine(const std::string& app, const std::string& name, const std::string& text) {
  auto w = JobWriter(app, name);
  w->Line(text);
  w->Close();
}

base::Result<ScheduledJobs> JobScheduler::View(const std::string& app) const {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  ScheduledJobs out;
  out.runs = MayRun(p);
  const Time now = u_.now();
  std::set<std::string> keys;
  {
    std::lock_guard l(mu_);
    // Only the keys are copied, so the release is read without the lock.
    for (const auto& [k, r] : running_) keys.insert(k);
  }
  for (const auto& j : LiveJobs(app)) {
    ScheduledJob s{j.name, j.schedule, j.command, std::nullopt, std::nullopt, std::nullopt, false};
    s.running = keys.count(app + "/" + j.name) > 0;
    if (out.runs) {
      if (auto sched = releases::ParseSchedule(j.schedule); sched) {
        Time next = sched->Next(now);
        if (next != Time{}) s.next_run = next;
      }
    }
    if (auto it = p.job_runs.find(j.name); it != p.job_runs.end()) {
      s.last_run = it->second.started_at;
      // Between StartJob's entry in `running_` and its RecordJob, the record still holds the
      // previous run's exit, which must not show as this run's.
      if (!s.running && it->second.exit) s.last_exit = *it->second.exit;
    }
    out.jobs.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::daemon
