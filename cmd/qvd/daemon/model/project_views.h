// What the services that answer with an app's view need of the views: the
// view of a record, of an app by its id, and whether the app serves its
// live release. The views themselves read the serving state and the
// daemon's parts, which sit above every family.

#pragma once

#include <string>

#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/records.h"

namespace qv::daemon {

class ProjectViews {
 public:
  virtual api::Project View(const Project& p) const = 0;
  virtual base::Result<api::Project> One(const std::string& id) const = 0;
  // Whether the app serves its live release to visitors.
  virtual bool ServesLive(const Project& p) const = 0;

 protected:
  ~ProjectViews() = default;
};

}  // namespace qv::daemon
