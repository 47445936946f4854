// The supervisor: the one loop that keeps published apps running. Each pass
// asks the engine for the state of every copy of every app that should be
// serving, sends a plain GET / to each running copy once a minute, counts a
// crash when a copy has stopped or stopped answering (three probes in a
// row), takes it out of the app's upstreams at once, and starts it again
// when the back-off of that crash has run out. Crash counting, the stored
// crash record and the owner's notes are CrashRecords' (crash.h).
//
// The supervisor never waits for an app's lock: an app whose lock is held
// (a publish, a start, a deletion) is skipped for that pass. It holds the
// lock while it looks at the copies and restarts them, and lets go of it
// during the web probes.
//
// Supervisor stands on its own: the daemon hands it the parts it asks
// (run_seams.h, start_seams.h), so its tests run it on the real app runtime
// over a recording engine with a fake clock.
// Beside the copies, the workers of the app's current release are watched
// while the app has a live copy: one that stopped or vanished counts a crash
// in the app's one crash history and is started again after its back-off.
// The app's database services are watched the same way, before its copies:
// a tracked service found stopped counts a crash and starts again after
// its back-off; one this daemon never started is simply started.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/model/start_seams.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/run/run_seams.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {

class Supervisor {
 public:
  using Unlock = std::function<void()>;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    runtime::Apps* runtime = nullptr;   // the live copies and their stops
    runtime::Engine* engine = nullptr;  // state queries
    // The apps to look at in a pass (node and image apps that are online,
    // not paused and have a current release), whether one should run now,
    // its stored crash record and its current release. Null: none.
    RunnableApps* apps = nullptr;
    // The apps' locks, each taken only when it is free at once. Null:
    // nothing is locked.
    AppLocks* locks = nullptr;
    // One web probe of a copy: whether it answered below 500. Empty: GET /
    // at its upstream without following redirects.
    std::function<bool(const base::Context& ctx, const runtime::Instance& copy, std::chrono::nanoseconds limit)>
        probe;
    // The start of the whole app and of one copy beside the others (the
    // app's lock held), and a copy taken out of the app's upstreams so
    // visitors go to the others. Null: nothing starts.
    CopySteps* copies = nullptr;
    // Hides the app's secrets in an error's text. Null: nothing is hidden.
    StartErrors* errors = nullptr;
    // The workers of the app's current release, each started again with the
    // app's live start parameters. Null: the app has no workers to mind.
    WorkerSet* workers = nullptr;
    CrashRecords* crashes = nullptr;
    // The app's services that its record turns on, whether this daemon
    // started one, and the start and stop of one. Null: the app has no
    // services to mind.
    ServiceSet* services = nullptr;
    // The notes to the app's owner. Null: none.
    OwnerNotes* notes = nullptr;
    // Waits for d unless ctx ends first; false when it ended. Empty: a real
    // wait.
    std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
    SuperviseConfig cfg;  // filled by the constructor
  };

  explicit Supervisor(Uses u);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the loop until ctx ends.
  void Run(const base::Context& ctx);
  // One pass over every selected app: how long to wait before the next.
  std::chrono::nanoseconds Pass(const base::Context& ctx);

  // What the supervisor remembers of an app; null when it has nothing.
  const SupApp* Memory(const std::string& app) const;
  const SuperviseConfig& cfg() const { return u_.cfg; }

 private:
  std::chrono::nanoseconds SuperviseApp(const base::Context& ctx, const std::string& app, SupApp& sup);
  std::chrono::nanoseconds ProbeCopies(const base::Context& ctx, const std::string& app, SupApp& sup,
                                       const std::vector<std::pair<int, runtime::Instance>>& list,
                                       const Unlock& unlock);
  void RestartCrashed(const base::Context& ctx, const std::string& app, SupApp& sup, int k);
  // One worker of the current release rel: the wait it allows and how long
  // it has run without a break.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> SuperviseWorker(const base::Context& ctx,
                                                                                const std::string& app, SupApp& sup,
                                                                                const std::string& rel,
                                                                                const runtime::Worker& w);
  void RestartWorker(const base::Context& ctx, const std::string& app, SupApp& sup, const std::string& rel,
                     const runtime::Worker& w);
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> SuperviseService(const base::Context& ctx,
                                                                                 const std::string& app, SupApp& sup,
                                                                                 const std::string& service);
  void RestartService(const base::Context& ctx, const std::string& app, SupApp& sup, const std::string& service);
  bool Probe(const base::Context& ctx, const runtime::Instance& copy);
  bool ShouldRun(const std::string& app) const;
  // The app's lock when it is free at once; nullopt when it is held.
  std::optional<Unlock> TryLock(const std::string& app) const;
  base::Err Mask(const std::string& app, const base::Err& err) const;
  void Tell(const std::string& app, const Note& note) const;

  Uses u_;
  std::map<std::string, SupApp> table_;  // touched by the loop's task alone
};

}  // namespace qv::daemon
