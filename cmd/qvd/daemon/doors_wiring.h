// The doors part of this build over the four front doors (Tailscale,
// Cloudflare, the relay, the LAN door): given the Daemon's services for
// each door when it is made, it makes each door with them when the start
// opens it, and is how the composition root finds a door once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/parts.h"

namespace qv::daemon {

// The doors part with the LAN door built, over d's services.
std::shared_ptr<DoorsPart> LANDoorsPart(Daemon& d);

// The door of type D among the doors part's doors, or nullptr when it has
// none (a relay door is made only when relay nodes are configured).
template <class D>
D* DoorIn(const Parts& parts) {
  if (!parts.doors) return nullptr;
  for (FrontDoor* door : parts.doors->Doors())
    if (auto* d = dynamic_cast<D*>(door)) return d;
  return nullptr;
}
// The same of a daemon.
template <class D>
D* DoorOf(const auto& daemon) {
  return DoorIn<D>(daemon.parts());
}

// The LAN loop: renewal and a push every tick, while the daemon runs.
void LANLoop(Daemon& d, const base::Context& ctx);
// The loopback ports the separate front process may reach, each once, in
// this order: DNS, the online address's server while it runs, the ports its
// user listens on, the targets of the mounts last pushed. Worked out whether
// or not the LAN door is on: an empty list would cut the front off from the
// online address's server too. None with the front inside the daemon, where
// there is no front user for a limit to name.
std::optional<std::vector<uint16_t>> FrontLoopback(Daemon& d);

}  // namespace qv::daemon
