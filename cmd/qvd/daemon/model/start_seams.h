// What the starts of an app's copies ask of the services around them, one
// small interface per service that does the work: the front (its routes
// and its counts of requests), the app's files and keys, the app's
// services and workers, the memory admission, and the mapping of a start's
// failure to what the owner reads. AppStarts holds a pointer to each; a
// null pointer is a daemon (or a test) without that service, and the step
// that needs it is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace qv::runtime {
struct Worker;
}

namespace qv::daemon {

// The visitors' side of a switch: the routes that move to new copies, and
// the front's and the daemon's own proxy's view of the requests still going
// to an upstream. Implemented by AppServing, which owns both.
class AppFront {
 public:
  virtual ~AppFront() = default;
  // Rebuilds the route table from the live upstreams and pushes it.
  virtual void RefreshRoutes() = 0;
  // The front's rotation of one app after a copy was dropped.
  virtual void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) = 0;
  // Opens the front's count of the app's dropped requests; StopCount
  // closes it and says how many there were.
  virtual int64_t StartCount(const std::string& app) = 0;
  virtual int64_t StopCount(int64_t id) = 0;
  // Upgraded connections to an upstream, through the front and the local
  // previews.
  virtual int64_t UpgradedInFlight(const std::string& upstream) = 0;
  // Whether the front's requests to an upstream ended within grace.
  virtual bool WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) = 0;
  // Requests in flight to an upstream through the daemon's own proxy (the
  // local previews).
  virtual int64_t LocalInFlight(const std::string& upstream) = 0;
  // Ends the upgraded connections to an upstream that the daemon's own
  // proxy still holds (the stop of a copy does not reach them).
  virtual void CutUpgrades(const std::string& upstream) = 0;
};

// The app's own files and keys. Implemented by AppEnvironment.
class AppFiles {
 public:
  virtual ~AppFiles() = default;
  // The app's data folder made and owned by uid: its path.
  virtual base::Result<std::string> EnsureDataDir(const std::string& app, int64_t uid) const = 0;
  // Whether the data folder holds nothing (one that can't be read is not
  // empty).
  virtual bool DataEmpty(const std::string& app) const = 0;
  // The app's environment lines (its keys).
  virtual base::Result<std::vector<std::string>> AppEnv(const std::string& app) const = 0;
};

// The app's services (its database, storage, sign-in): up before its
// copies start, named in their environment and hosts file, and stopped
// after them. Implemented by AppServices.
class ServiceSet {
 public:
  virtual ~ServiceSet() = default;
  virtual base::Status EnsureServices(const base::Context& ctx, const std::string& app, int index) = 0;
  virtual base::Result<std::vector<std::string>> ServiceEnv(const std::string& app) = 0;
  // The hosts file naming the services; "" when there are none.
  virtual base::Result<std::string> HostsFile(const std::string& app, int index) = 0;
  virtual base::Status StopAppServices(const base::Context& ctx, const std::string& app) = 0;
  // One service at a time, as the supervisor minds them: the services the
  // app's record turns on (service order), whether this daemon started one
  // (tracked), and the start and stop of one.
  virtual std::vector<std::string> ServicesOn(const std::string& app) = 0;
  virtual bool ServiceTracked(const std::string& app, const std::string& service) = 0;
  virtual base::Status StartService(const base::Context& ctx, const std::string& app, const std::string& service) = 0;
  virtual base::Status StopService(const base::Context& ctx, const std::string& app, const std::string& service) = 0;
};

// The app's workers, brought in line with a release once its copies are
// promoted. Implemented by AppWorkers.
class WorkerSet {
 public:
  virtual ~WorkerSet() = default;
  virtual void EnsureWorkers(const base::Context& ctx, const std::string& app, const std::string& rel) = 0;
  // One worker at a time, as the supervisor minds them: the workers of the
  // app's current release (release order), one of release rel started
  // again with the app's live start parameters (its own when it has none),
  // and every worker of the app stopped (failures logged).
  virtual std::vector<runtime::Worker> CurrentWorkers(const std::string& app) = 0;
  virtual base::Status RestartWorker(const base::Context& ctx, const std::string& app, const std::string& rel,
                                     const runtime::Worker& w) = 0;
  virtual void StopWorkers(const base::Context& ctx, const std::string& app) = 0;
};

// The memory admission of a copy start. Implemented over Admission by the
// sandbox, which knows the workers of a release.
class CopyAdmission {
 public:
  virtual ~CopyAdmission() = default;
  // A start of the app's copies of release rel beside everything running.
  virtual base::Status AdmitRelease(const std::string& app, const std::string& rel) = 0;
  // A start after the computer's restart: passes beyond the budget unless
  // the app alone is larger than it.
  virtual base::Status KeepReserve(const std::string& app, int copies, int workers) = 0;
  // The app with n copies, its workers left out (an automatic copy).
  virtual base::Status AdmitCopies(const std::string& app, int n) = 0;
};

// What the owner reads of a failed start. Implemented by the sandbox over
// the app's secrets and the daemon's job errors.
class StartErrors {
 public:
  virtual ~StartErrors() = default;
  // The error with the app's secrets hidden in its text.
  virtual base::Err Mask(const std::string& app, const base::Err& err) = 0;
  // The one mapping of a start's failure to the catalogue, for an action.
  virtual base::Err As(const std::string& app, const base::Err& err, const std::string& action) = 0;
};

}  // namespace qv::daemon
