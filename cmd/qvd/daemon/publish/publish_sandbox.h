// What a publish asks of the sandbox part: whether a publish may go on, and
// the app copies, images, services, workers and release commands it works
// with. The part sits above every family and is filled in at the daemon's
// start (or is a test's own) after the publish flow is made, so it is asked
// for at each call and never kept. Implemented on top, over the Parts.
#pragma once

#include <string>

#include "base/err.h"

namespace qv::daemon {

class AppImages;
class AppServices;
class AppStarts;
class AppWorkers;
class ReleaseCommand;
struct Config;

class PublishSandbox {
 public:
  // Why a publish can't go on with the sandbox switched on; none when it can.
  virtual base::Err PublishRefusal(const Config& cfg) const = 0;
  // The user acted on the app: a start still owed since the daemon's
  // restart is forgotten.
  virtual void UserTook(const std::string& app) const = 0;
  // Each none while the part has no runtime.
  virtual AppStarts* Starts() const = 0;
  virtual AppImages* Images() const = 0;
  virtual AppServices* Services() const = 0;
  virtual AppWorkers* Workers() const = 0;
  virtual ReleaseCommand* ReleaseCommands() const = 0;

 protected:
  ~PublishSandbox() = default;
};

}  // namespace qv::daemon
