// An app's workers as the daemon runs them: the background processes a
// release declares, each a container of its own beside the app's copies.
// A publish replaces them before its switch and watches the new ones for a
// settle time, so a worker that dies at once fails the publish and the old
// release's workers come back; a promotion brings them in line with the
// live release; the app's view reads their states.
//
// AppWorkers keeps no state: the runtime lists the running workers, and
// what it needs of other services (the start description, the live start
// parameters, masking, the app log) comes in as functions, so its tests
// run it on the real runtime over a recording engine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "core/api/grants.h"
#include "core/api/records.h"
#include "qvd/runtime/description.h"

namespace qv::runtime {
class Apps;
struct App;
struct Worker;
}  // namespace qv::runtime
namespace qv::releases {
class Store;
}
namespace qv::jobs {
class Run;
}

namespace qv::daemon {

class AppRegistry;
struct Project;

// How long new workers must keep running before a publish switches.
inline constexpr std::chrono::seconds kWorkerSettle{10};

// Puts the old release's workers back after a replacement; doing it twice
// does it twice, so the caller calls it once.
using WorkersUndo = std::function<void()>;

// A worker the detection could not make out.
struct WorkerDetectErr {
  std::string Name;
  std::string Why;
  std::string Fix;
  std::string What;
};
// QV-DETECT-004 for it; logs the raw reason.
base::Err WorkersCatalogErr(const base::Logger& log, const WorkerDetectErr& e);

// The workers of the app's release in store (empty id: its current
// release); none without a store, a release or a readable record.
std::vector<runtime::Worker> StoredWorkers(releases::Store* store, const std::string& app, const std::string& rel);

class AppWorkers final : public WorkerSet {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    std::function<releases::Store*()> store;
    runtime::Apps* runtime = nullptr;  // absent with the sandbox off
    // Whether the runtime is ready; the engine-down error for a cause.
    std::function<bool()> up;
    std::function<base::Err(base::Err cause)> engine_down;
    // The start description of the app's release with the given
    // parameters (none: its own), as for a copy.
    std::function<base::Result<runtime::App>(const base::Context& ctx, const std::string& app, const std::string& rel,
                                             const std::optional<AppParams>& params)>
        describe;
    // The environment and resources of the app's last start, if any.
    std::function<std::optional<AppParams>(const std::string& app)> live_params;
    // The app's secrets hidden in an error's text and in a line.
    std::function<base::Err(const std::string& app, const base::Err& err)> mask_err;
    std::function<std::string(const std::string& app, const std::string& text)> mask_line;
    // The last n lines of the app's output log, oldest first.
    std::function<std::vector<std::string>(const std::string& app, int n)> log_lines;
    // The co-developer grant that made the app, or none.
    std::function<std::optional<api::Grant>(const std::string& app)> maker_limits;
    // The settle time; zero or less: kWorkerSettle.
    std::chrono::nanoseconds settle{0};
  };

  explicit AppWorkers(Uses u) : u_(std::move(u)) {}
  AppWorkers(const AppWorkers&) = delete;
  AppWorkers& operator=(const AppWorkers&) = delete;

  // The release's workers (empty id: the current release); none when
  // there is no release or its record can't be read.
  std::vector<runtime::Worker> ReleaseWorkers(const std::string& app, const std::string& rel) const;
  base::Result<runtime::Instance> StartWorker(const base::Context& ctx, const std::string& app, const std::string& rel,
                                              const std::optional<AppParams>& params, const runtime::Worker& w);
  // Every worker of the release in order; at the first failure all of the
  // app's workers are stopped and the masked failure returned.
  base::Result<std::vector<runtime::Instance>> StartWorkers(const base::Context& ctx, const std::string& app,
                                                            const std::string& rel,
                                                            const std::optional<AppParams>& params);
  // Stops all of the app's workers; failures are logged.
  void StopWorkers(const base::Context& ctx, const std::string& app) override;
  // Whether exactly the release's workers run, each from that release.
  bool WorkersRunning(const std::string& app, const std::string& rel) const;
  // The publish's replacement, with the app lock held, after the new copies
  // answered and before the switch: the undo, or the failure (already
  // undone).
  base::Result<WorkersUndo> ReplaceWorkers(const base::Context& ctx, const std::string& app, const std::string& rel);
  // Watches started workers for the settle time; QV-START-008 for the first
  // that stops.
  base::Status SettleWorkers(const base::Context& ctx, const std::string& app,
                             const std::vector<runtime::Instance>& started);
  base::Err WorkerStopped(const std::string& app, const std::string& name, std::chrono::nanoseconds ran) const;
  std::vector<std::string> WorkerTail(const std::string& app, const std::string& name) const;
  // Brings the running workers in line with the release after a promotion.
  void EnsureWorkers(const base::Context& ctx, const std::string& app, const std::string& rel) override;
  std::vector<runtime::Worker> CurrentWorkers(const std::string& app) override { return ReleaseWorkers(app, ""); }
  base::Status RestartWorker(const base::Context& ctx, const std::string& app, const std::string& rel,
                             const runtime::Worker& w) override;
  // The note about /data on the job's current step, when it applies.
  void WorkerDetails(jobs::Run& run, const std::string& app, const std::string& rel) const;
  // The memory the app holds at its top, in MB.
  int64_t HeldMB(const Project& p, const std::string& rel) const;
  // QV-TOKENS-015 when the co-developer who made the app (or the caller)
  // has no room for the release's workers.
  base::Status WorkersFitHeld(const std::string& app, const std::string& rel, const std::optional<api::Grant>& caller,
                              int64_t held_mb);
  // The rows of the app's view.
  std::vector<api::Worker> WorkersView(const Project& p, const std::string& rel) const;

  bool Ready() const { return u_.runtime != nullptr && (!u_.up || u_.up()); }

 private:
  // The undo of a replacement: the app's workers stopped, the old
  // release's started again unless the app is offline.
  void PutBack(const std::string& app, const std::string& old, const std::optional<AppParams>& params);
  base::Err Mask(const std::string& app, const base::Err& err) const;

  Uses u_;
};

}  // namespace qv::daemon
