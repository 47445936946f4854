// The last step of a publish: putting the app where visitors reach it, or
// holding it offline until the owner agrees to make it public. The front
// doors themselves are other services; this one only drives them and
// reads their state, and remembers which ended jobs wait for an approval.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/grants.h"
#include "core/api/records.h"

namespace qv::jobs {
class Run;
}

namespace qv::daemon {

class AppRegistry;
class FrontDoors;
struct ExposeRun;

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
  // What going online works with. The app's life and the API's asks are
  // services built after this one, so they come as functions the daemon
  // reaches them through when called.
  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    FrontDoors& doors;
    std::function<void()> refresh_routes;
    // Takes the app offline or brings it back online (its serving and its
    // addresses); a wait for keys stays.
    std::function<base::Result<api::Project>(const base::Context& ctx, const std::string& app, bool online)>
        set_online;
    // Files an agent ask for the owner whose approval runs work: the
    // "approval_required" record ("id", "summary", "approve_url",
    // "expires_at"), or the filing's failure.
    std::function<base::Result<api::Json>(const std::string& action, const std::string& app,
                                          const std::string& summary,
                                          std::function<base::Status(const base::Context&)> work,
                                          const api::Grant& g)>
        ask;
  };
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

  // Starts putting the app on its doors in the background, as a publish
  // that waits for nothing does.
  void Expose(const std::string& app);

  HeldJobs& held() { return held_; }

 private:
  // Waits until one of the app's Cloudflare domains is live: ErrOffline,
  // ErrNoCF, the first domain's error when every one has one, or the
  // context's.
  base::Status WaitDomain(const base::Context& ctx, const std::string& app);
  // Waits for the exposure run, showing the tailnet door's step that
  // waits for the user; ErrLANOnly once the LAN door may stand in.
  base::Status WaitOnline(const base::Context& ctx, jobs::Run& run, const std::shared_ptr<ExposeRun>& er);
  bool LANEnough(const std::string& app);
  // The app on its slug in the user's only Cloudflare zone; "" when that
  // can't be.
  std::string FullDomain(const base::Context& ctx, const Project& rec);
  base::Err FullPorts(const Project& rec);
  // The Cloudflare road: the domain, else the tailnet address.
  base::Status ViaDomain(const base::Context& ctx, jobs::Run& run, const std::string& app, const DomainConf& cf);

  std::unique_ptr<Uses> u_;
  HeldJobs held_;
};

}  // namespace qv::daemon
