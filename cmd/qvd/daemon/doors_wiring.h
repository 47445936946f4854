// The doors part of this build over the four front doors (Tailscale,
// Cloudflare, the relay, the LAN door): it makes each door from the
// Daemon's services when the start opens it, and is how the composition
// root finds a door once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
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
// The LAN door of a daemon whose doors part has one; null otherwise.
LANDoor* LANDoorOf(const Daemon& d);
// The Cloudflare door of such a daemon; null otherwise.
CloudflareDoor* CloudflareDoorOf(const Daemon& d);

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
