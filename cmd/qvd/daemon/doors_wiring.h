// The doors part of this build over the four front doors (Tailscale,
// Cloudflare, the relay, the LAN door): it makes each door from the
// Daemon's services when the start opens it, and is how the composition
// root finds a door once made.
#pragma once

#include <memory>

#include "cmd/qvd/daemon/parts.h"

namespace qv::daemon {

// The doors part with the LAN door built.
std::shared_ptr<DoorsPart> LANDoorsPart();

}  // namespace qv::daemon
