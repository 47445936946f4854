// The room rules and the usage loop over the daemon's own parts.
#pragma once

#include <memory>

#include "base/context.h"
#include "cmd/qvd/daemon/run/room.h"

namespace qv::daemon {

class Daemon;

// What the daemon's room asks of the daemon's parts (the sandbox part's
// copies, its automatic copies, the events, the API server and the
// routes), each looked up when used, since the sandbox part is made only
// at start. The daemon keeps it as long as its room.
struct RoomParts {
  std::unique_ptr<RoomCopies> copies;
  std::unique_ptr<CopyGrowth> growth;
  std::unique_ptr<RoomNotices> notices;
};

// The daemon's priority and make-room service over parts, which it fills.
std::unique_ptr<AppRoom> MakeDaemonRoom(Daemon& d, RoomParts& parts);
// The usage loop, until ctx ends.
void RoomUsageLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
