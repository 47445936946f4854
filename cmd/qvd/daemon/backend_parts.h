// What the sandbox's service starts are given of the Backend's on-demand
// parts (backend_parts_wiring.cpp).
#pragma once

#include "cmd/qvd/daemon/hosted/services.h"

namespace qv::daemon {

class Daemon;

// Sets the seams of the storage, live-updates, functions and Studio starts,
// the tracking and stop notices, and the websites' Backend switch.
void WireBackendParts(Daemon& d, AppServices::Uses& u);

}  // namespace qv::daemon
