// Starting the apps again after the daemon's restart. App copies do not
// outlive the daemon (the sandbox side removes what an earlier run left),
// so once the engine first answers, every app that should run is started
// again; a failed start is tried again in the background, 10 s doubling to
// 2 minutes, for as long as the app is still owed its start. A user who acts
// on the app (publishes it, takes it online or offline, deletes it) takes it
// over and the retries stop. Until they are done, admission counts the whole
// reserves of the apps still owed.
//
// BootStarts stands on its own: what it needs of the daemon comes in as
// functions, so its tests run it on fake starts and a fake sleep.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/log.h"
#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::daemon {

struct Project;

// The "didn't start" alert of one app, for the alert list.
struct StartAlert {
  std::string kind;  // "start"
  std::string project;
  std::string title;
  std::string body;
  std::chrono::system_clock::time_point first;  // when the problem began
};

class BootStarts {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Unlock = std::function<void()>;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    // The apps owed a start: kind "node" or "image", online, not paused,
    // with a current release, in the registry's order.
    std::function<std::vector<std::string>()> boot_apps;
    // The app's record; nullopt when it is gone.
    std::function<std::optional<Project>(const std::string& app)> record;
    std::function<bool(const std::string& app)> has_release;
    std::function<bool(const std::string& app)> live;  // the runtime has live copies
    std::function<Unlock(const std::string& app)> lock_app;
    // Starts the app from its current release, its lock held by the caller;
    // the context carries the boot mark.
    std::function<base::Status(const base::Context& ctx, const std::string& app)> start_locked;
    std::function<void()> refresh_routes;
    // The one mapping of a failure to the catalogue (action "publishing"),
    // for the engine-down error of a daemon that starts without it.
    std::function<base::Err(const std::string& app, const base::Err& err)> error_as;
    // Runs a retry task, counted by the daemon's close.
    std::function<void(std::function<void(const base::Context&)>)> go;
    // Waits for d unless ctx ends first; false when it ended. Empty: a real
    // wait.
    std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
    std::chrono::nanoseconds retry{0};      // first wait, 10 s
    std::chrono::nanoseconds retry_max{0};  // longest wait, 120 s
  };

  explicit BootStarts(Uses u);
  BootStarts(const BootStarts&) = delete;
  BootStarts& operator=(const BootStarts&) = delete;

  // The engine did not answer at start-up: every app owed its start is
  // noted with the engine-down error as its last failure.
  void Waiting(const base::Err& down);
  // Run once when the engine first answers, before the supervisor: starts
  // every app owed a start, one after another, and refreshes the routes.
  void RestartApps(const base::Context& ctx);
  // The user acted on the app: its pending start is forgotten, and a retry
  // under way ends at its next look.
  void UserTook(const std::string& app);
  // The apps with a pending start, without except.
  std::vector<std::string> Pending(const std::string& except = "") const;
  // The alert of an app that has failed to start for 10 minutes since it
  // was first owed its start; none while it has live copies.
  std::optional<StartAlert> Alert(const Project& p, bool sandbox_up) const;

 private:
  struct Try {
    Time first;
    std::optional<errors::Error> last;
  };
  using TryRef = std::shared_ptr<Try>;

  void Hold(const std::vector<std::string>& apps);
  void StartOne(const base::Context& ctx, const std::string& app);
  void Retry(const base::Context& ctx, const std::string& app, const TryRef& t);
  struct Once {
    bool started = false;
    bool done = false;
    base::Err err;
  };
  Once TryOnce(const base::Context& ctx, const std::string& app, const TryRef& t);
  bool Failed(const std::string& app, const TryRef& t, const base::Err& err);
  bool IsTry(const std::string& app, const TryRef& t) const;
  void EndTry(const std::string& app, const TryRef& t);

  Uses u_;
  mutable std::mutex mu_;  // guards boot_; never held across a start
  std::map<std::string, TryRef> boot_;
};

}  // namespace qv::daemon
