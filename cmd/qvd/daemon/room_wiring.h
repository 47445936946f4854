// The room rules and the usage loop over the daemon's own parts.
#pragma once

#include <memory>

#include "base/context.h"
#include "cmd/qvd/daemon/run/room.h"

namespace qv::daemon {

class Daemon;

// The daemon's priority and make-room service.
std::unique_ptr<AppRoom> MakeDaemonRoom(Daemon& d);
// The usage loop, until ctx ends.
void RoomUsageLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
