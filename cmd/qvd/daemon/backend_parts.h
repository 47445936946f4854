// What the sandbox's service starts are given of the Backend's on-demand
// parts, and the doors' word that an app's address may have changed
// (backend_parts_wiring.cpp).
#pragma once

#include <string>

#include "cmd/qvd/daemon/hosted/services.h"

namespace qv::daemon {

class Daemon;

// Sets the seams of the storage, live-updates, functions and Studio starts,
// the tracking and stop notices, and the websites' Backend switch.
void WireBackendParts(Daemon& d, AppServices::Uses& u);

// The app's public address may have changed (a front door or its probe
// found it online, the LAN door changed): on a task of the daemon's, the
// address is recorded and copies that lack it start again (AddressKnown,
// not from a job).
void AddressSeen(Daemon& d, const std::string& app);

}  // namespace qv::daemon
