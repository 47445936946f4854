// What an app's change reaches of the daemon's parts, for the app
// lifecycle below them.
#pragma once

#include <memory>

#include "cmd/qvd/daemon/publish/app_lifecycle.h"

namespace qv::daemon {

struct Parts;

// The doors, the shield and the app tokens as the lifecycle asks them,
// looked up in parts at each call; parts outlives it.
std::unique_ptr<LifecycleParts> LifecyclePartsOn(const Parts& parts);

}  // namespace qv::daemon
