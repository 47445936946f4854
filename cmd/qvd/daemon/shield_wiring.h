// The bot shield in the daemon: its store, visitor log and routes found by
// the daemon's parts, the loops that write the blocks and prune the log,
// the blocks the front reports, and the shield routes of the API.
#pragma once

#include <memory>

#include "base/context.h"
#include "cmd/qvd/daemon/serve/shield_store.h"
#include "core/api/route_families.h"
#include "qvd/proxy/shield.h"

namespace qv::proxy {
class VisitorLog;
}

namespace qv::daemon {

class Daemon;
struct Parts;

// The daemon's shield store, visitor log and shield routes, found by the
// daemon's parts; each set when its part opens it, null before.
ShieldStore* ShieldsOf(const Parts& parts);
void SetShields(const Parts& parts, std::shared_ptr<ShieldStore> s);
proxy::VisitorLog* VisitsOf(const Parts& parts);
void SetVisits(const Parts& parts, std::shared_ptr<proxy::VisitorLog> log);
api::ShieldBackend* ShieldRoutesOf(Daemon& d);

// The daemon's loops: writing changed blocks, and pruning the visitor
// log at start and every hour.
void ShieldLoop(Daemon& d, const base::Context& ctx);

// A block the front reported, stored and logged when it holds by the
// daemon's clock; one that is not valid or has already ended is dropped
// without a word. Whether its app exists with the shield on is the
// front's own check (its proxy shields only the apps the route refresh
// names), so the proxy's loop that reports it never waits for the
// registry.
void OnBlock(Daemon& d, const proxy::Block& b);
void VisitorPruneLoop(Daemon& d, const base::Context& ctx);

// The API's shield routes over the store, the app records and the front.
std::unique_ptr<api::ShieldBackend> NewShieldBackend(Daemon& d, ShieldStore& store);

}  // namespace qv::daemon
