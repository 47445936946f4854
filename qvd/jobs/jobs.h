// The daemon's long operations on apps: publishes, backups, restores and
// checks. The Registry queues them per app so that one job of an app works
// at a time, lets a repeated publish of the same source join the one that
// is already under way, reports every change through a hook, cancels, and
// keeps the last 20 jobs of each app for reading back. Records live in
// memory only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "core/errors/errors.h"
#include "qvd/releases/record.h"

namespace qv::jobs {

using Time = std::chrono::system_clock::time_point;

// How many ended jobs of an app are kept for reading back.
inline constexpr size_t kKeptPerApp = 20;

struct StepRec {
  std::string step;
  Time started_at{};
  std::optional<Time> ended_at;
  std::string detail;
};

struct Job {
  std::string id;       // "j_" and 12 characters of a-z2-7
  std::string project;  // the app id
  std::string state;    // "queued", "running", "done", "failed", "cancelled"
  std::string step;
  Time started_at{};
  std::optional<Time> ended_at;
  bool first_time = false;
  std::vector<StepRec> steps;
  std::string release_id;
  std::optional<errors::Error> error;  // set only by the error hook
  std::optional<releases::Safety> safety;
};

// The record's JSON form.
nlohmann::ordered_json ToJSON(const Job& j);

// What the registry reports on every change: the whole record after it, and
// the detail text just set.
struct Event {
  Job job;
  std::string detail;
};

// "jobs: no such job" and "jobs: job already finished".
const base::Err& ErrNotFound();
const base::Err& ErrFinished();

struct Hooks {
  // Called after every change. May be empty.
  std::function<void(const Event&)> emit;
  // Turns a failed job's plain error into a catalogued one (or nothing).
  std::function<std::optional<errors::Error>(const std::string& app, const base::Err& err)> map_error;
  // Called with the final record when a job ends, before it is stored; the
  // next job of the app starts only after it returns.
  std::function<void(const Job&)> ending;
  // The clock; the system clock when empty.
  std::function<Time()> now;
};

class Registry;
struct RegistryState;

// The handle a job's work reports through.
class Run {
 public:
  // Ends the current step and begins a new one; the job is "running" from
  // its first step.
  void Step(std::string_view step, std::string_view detail = {});
  // Replaces the current step's detail.
  void Detail(std::string_view detail);
  // Names the step that success appends instead of "live".
  void EndAt(std::string_view step);
  // Records the release the job produced and its website summary.
  void Release(std::string_view release_id, std::optional<releases::Safety> safety);
  const std::string& ID() const { return id_; }

 private:
  friend struct RegistryState;
  Run(std::shared_ptr<RegistryState> s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}
  std::shared_ptr<RegistryState> s_;
  std::string id_;
};

// The work of a job. It should return soon after its context ends.
using Work = std::function<base::Status(const base::Context& ctx, Run& run)>;

struct Started {
  Job job;
  bool made = false;  // false when the request joined an existing job
};

struct Cancelled {
  Job job;
  base::Err err;  // ErrNotFound, ErrFinished or nil
};

class Registry {
 public:
  explicit Registry(Hooks hooks = {});
  // Cancels what is left and waits a while for it; work that ignores its
  // context is then left to finish on its own.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Queues a publish of the app, or joins the app's newest queued or
  // running publish when it would do the same: that job is not preview-only
  // (or this one is too), and either it has not begun, or its source key
  // equals this one. A request with an empty source key is not a publish
  // and never joins: it queues behind the app's active job.
  Started StartPublish(const std::string& app, const std::string& source, bool first_time, bool preview_only,
                       Work work);
  Started StartJob(const std::string& app, bool first_time, bool preview_only, Work work);
  Started Start(const std::string& app, bool first_time, Work work);

  std::optional<Job> Get(const std::string& id) const;
  // The app's newest queued or running job, or "".
  std::string Active(const std::string& app) const;
  // Cancels the job and the earlier publishes of the app it waits for, and
  // waits (about 30 s at most) for them to end.
  Cancelled Cancel(const std::string& id);
  // Cancels every queued or running job of the app and waits for them.
  void CancelProject(const std::string& app);
  // Refuses new work, cancels every job and waits up to limit; returns the
  // sorted ids still queued or running then.
  std::vector<std::string> Close(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<RegistryState> s_;
};

}  // namespace qv::jobs
