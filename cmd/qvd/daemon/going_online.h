// The last step of a publish: putting the app where visitors reach it, or
// holding it offline until the owner agrees to make it public. The front
// doors themselves are other services; this one only drives them and
// reads their state, and remembers which ended jobs wait for an approval.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/record.h"
#include "core/api/grants.h"
#include "core/api/records.h"

namespace qv::jobs {
class Run;
}

namespace qv::daemon {

// The approvals that ended jobs left when they held their app for the
// owner's OK, by job id. Lost when the daemon stops.
class HeldJobs {
 public:
  // Replaces an earlier approval of the job.
  void Put(const std::string& job, api::Json approval);
  // The approval the job left, if any.
  std::optional<api::Json> Get(const std::string& job) const;
  void Forget(const std::string& job);

 private:
  mutable std::mutex mu_;  // guards held_
  std::map<std::string, std::shared_ptr<const api::Json>> held_;
};

class GoingOnline {
 public:
  struct Uses;
  explicit GoingOnline(std::unique_ptr<Uses> u);
  ~GoingOnline();
  GoingOnline(const GoingOnline&) = delete;
  GoingOnline& operator=(const GoingOnline&) = delete;

  // Puts the app online through its doors, reporting on run. Success also
  // means the app was taken offline meanwhile (the job then ends
  // "offline") or is online on the local network only. name is used when
  // the record is gone by the time a message needs it.
  base::Status GoOnline(const base::Context& ctx, jobs::Run& run, const std::string& app, const std::string& name);
  // Holds the app offline for the owner's approval to make it public; the
  // job ends "offline" with a detail saying how to approve.
  base::Status HoldForOK(const base::Context& ctx, jobs::Run& run, const std::string& app, const api::Grant& g);
  // Takes the app offline with its tailnet door "on" for when it goes
  // online.
  base::Status Hold(const base::Context& ctx, const std::string& app);
  // Files the "make_public" approval; its record.
  base::Result<api::Json> AskPublic(const Project& rec, const api::Grant& g);

  HeldJobs& held() { return held_; }

 private:
  std::unique_ptr<Uses> u_;
  HeldJobs held_;
};

}  // namespace qv::daemon
