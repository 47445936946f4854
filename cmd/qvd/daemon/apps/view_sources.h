// What the views read from above their family, apart from the front doors
// (serve/door_set.h): the sandbox part's app copies, workers and scheduled
// jobs, the visitor log, whether update on push is polled, and the apps'
// git tokens. The parts are opened at the daemon's start (or are a test's
// own) after the views are made, so each is asked for at each read and
// never kept. Implemented on top, over the Parts and the git tokens.
#pragma once

#include <optional>
#include <string>

#include "core/api/records.h"

namespace qv::proxy {
class VisitorLog;
}

namespace qv::daemon {

class AppStarts;
class AppWorkers;
class JobScheduler;

class ViewSources {
 public:
  // Each none while the sandbox part has no runtime (or no part at all).
  virtual AppStarts* Starts() const = 0;
  virtual AppWorkers* Workers() const = 0;
  virtual JobScheduler* Jobs() const = 0;
  // The visitor log; none until the front part opened it.
  virtual proxy::VisitorLog* Visits() const = 0;
  // Whether this build has the loop that polls git apps for pushes.
  virtual bool PushPolled() const = 0;
  // The app's git token as its page shows it; none without one.
  virtual std::optional<api::AppGitToken> GitToken(const std::string& app) const = 0;

 protected:
  ~ViewSources() = default;
};

}  // namespace qv::daemon
