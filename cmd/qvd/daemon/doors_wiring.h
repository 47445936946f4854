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

// The Tailscale door of the daemon's doors part, or nullptr when it has
// none.
TailscaleDoor* TailscaleDoorOf(const Daemon& d);
TailscaleDoor* TailscaleDoorIn(const Parts& parts);
// The daemon's relay door, or nullptr when no relay node is configured.
RelayDoor* RelayDoorOf(const Daemon& d);
// The own-domain routes, or nullptr when the daemon's doors have none.
api::DomainsBackend* DomainRoutesOf(const Daemon& d);

}  // namespace qv::daemon
