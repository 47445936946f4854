// The daemon's job registry and what stands around it: every change of a job
// goes to the event stream, every ending of a publish is recorded on its app
// (its last error and a stop note in the build log), and the job routes read
// and cancel jobs. The registry holds its own lock; this service adds only
// the hooks and the reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/err.h"
#include "base/log.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"

namespace qv::jobs {
class Registry;
struct Job;
struct Event;
}  // namespace qv::jobs
namespace qv::api {
class Events;
}

namespace qv::daemon {

class AppRegistry;

class PublishJobs final : public api::JobBackend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Uses {
    base::Logger log;
    Clock now;
    std::string data_root;
    api::Events& events;
    AppRegistry& apps;
    // The approval an ended job left while it holds its app for the
    // owner's OK, and its forgetting; unset: no job holds.
    std::function<std::optional<api::Json>(const std::string& job)> held;
    std::function<void(const std::string& job)> forget_held;
    // Whether an ask still waits for its answer; unset: none does.
    std::function<bool(const std::string& ask)> ask_pending;
    // The one mapping of a failed job's error to the catalogue; unset: a
    // catalogued error as it is, anything else QV-MACHINE-004 ("publish").
    std::function<std::optional<errors::Error>(const std::string& app, const base::Err& err)> error_as;
    // Told how a publish's commit fared when the job ended done or failed,
    // and told to forget it when the job was cancelled; unset: nothing
    // keeps the commits of jobs.
    std::function<void(const std::string& job, const std::string& app, bool failed)> failed_commit;
    std::function<void(const std::string& job, const std::string& app)> forget_commit;
    // Whether a job is a backup, check or restore (none of which is a
    // publish of the app), told once when it ends; unset: every job is a
    // publish.
    std::function<bool(const std::string& job)> not_publish = nullptr;
  };

  explicit PublishJobs(Uses u);
  ~PublishJobs() override;
  PublishJobs(const PublishJobs&) = delete;
  PublishJobs& operator=(const PublishJobs&) = delete;

  jobs::Registry& registry() { return *reg_; }
  // The app's queued or running job, or "".
  std::string Active(const std::string& app) const;
  // The app a kept job belongs to, or "".
  std::string Project(const std::string& job) const;
  // Refuses new jobs, cancels the running ones and waits up to limit; the
  // ids of those still running then.
  std::vector<std::string> Close(std::chrono::milliseconds limit);

  api::R<api::Job> GetJob(const api::Ctx& ctx, const std::string& id) override;
  // A finished job answers its record with its final state.
  api::R<api::Job> CancelJob(const api::Ctx& ctx, const std::string& id) override;

  // The registry's record as the API shows it.
  static api::Job ToAPIJob(const jobs::Job& j);

  // Records a publish's outcome on the app: its last error (without the
  // error's log lines), or none.
  void PublishResult(const std::string& app, const std::optional<errors::Error>& err);

 private:
  void Emit(const jobs::Event& e);
  void Ending(const jobs::Job& j);
  void LogPublishStopped(const std::string& app, const std::string& job, const errors::Error& err);
  std::optional<errors::Error> MapError(const std::string& app, const base::Err& err);

  Uses u_;
  std::unique_ptr<jobs::Registry> reg_;
};

}  // namespace qv::daemon
