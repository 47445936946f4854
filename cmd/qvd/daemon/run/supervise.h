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
// Supervisor stands on its own: the daemon hands it functions, so its tests
// run it on the real app runtime over a recording engine with a fake clock.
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
#include "cmd/qvd/daemon/run/crash.h"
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
    // The apps to look at in this pass: node and image apps that are
    // online, not paused and have a current release.
    std::function<std::vector<std::string>()> selected;
    // Whether the app should run now (its record reads, online, not
    // paused, a current release).
    std::function<bool(const std::string& app)> should_run;
    // The app's lock when it is free at once; nullopt when it is held.
    std::function<std::optional<Unlock>(const std::string& app)> try_lock;
    // Whether the app's record holds a stored crash record.
    std::function<bool(const std::string& app)> has_crash;
    // One web probe of a copy: whether it answered below 500. Empty: GET /
    // at its upstream without following redirects.
    std::function<bool(const base::Context& ctx, const runtime::Instance& copy, std::chrono::nanoseconds limit)>
        probe;
    // Starts the whole app from its current release (its lock held).
    std::function<base::Status(const base::Context& ctx, const std::string& app)> start_app;
    // Starts copy k of the current release, checks it and promotes it
    // beside the other live copies (the app's lock held).
    std::function<base::Status(const base::Context& ctx, const std::string& app, int k)> start_copy;
    // Takes a copy out of the app's upstreams, so visitors go to the others.
    std::function<void(const std::string& app, const runtime::Instance& copy)> drop_upstream;
    // Hides the app's secrets in an error's text.
    std::function<base::Err(const std::string& app, const base::Err& err)> mask;
    // The workers of the app's current release, in release order.
    std::function<std::vector<runtime::Worker>(const std::string& app)> release_workers;
    // The app's current release id; "" when it has none.
    std::function<std::string(const std::string& app)> current_release;
    // Starts one worker of release rel with the app's live start
    // parameters (its own when it has none).
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& rel,
                               const runtime::Worker& w)>
        start_worker;
    // Stops every worker of the app; failures are logged.
    std::function<void(const base::Context& ctx, const std::string& app)> stop_workers;
    CrashRecords* crashes = nullptr;
    // The app's services that its record turns on (service order), whether
    // this daemon started one (tracked), and the start and stop of one.
    // Empty: the app has no services to mind.
    std::function<std::vector<std::string>(const std::string& app)> services;
    std::function<bool(const std::string& app, const std::string& service)> service_tracked;
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& service)>
        start_service;
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& service)>
        stop_service;
    // Leaves a note to the app's owner (the events log and a "progress"
    // event).
    std::function<void(const std::string& app, const Note& note)> note;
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

  Uses u_;
  std::map<std::string, SupApp> table_;  // touched by the loop's task alone
};

}  // namespace qv::daemon
