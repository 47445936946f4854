// The daemon's gateway part and the lookups the rest of the daemon makes
// of the running gateway.
#pragma once

#include <memory>
#include <string>

#include "cmd/qvd/daemon/hosted/gateway/gateway.h"

namespace qv::daemon {

class Daemon;

// What a test puts in place of the sandbox's running services.
struct GatewaySeams {
  decltype(Gateway::Uses::service) service;
  decltype(Gateway::Uses::reach) reach;
};
// The daemon's gateway: started right after the static-site server, closed
// after the sandbox, the front and the static-site server.
std::shared_ptr<GatewayPart> GatewayServicePart(GatewaySeams seams = {});
// The running gateway; none before it starts.
Gateway* GatewayOf(const Daemon& d);
// Forgets every kept answer of the app's Backend; nothing without a
// gateway. A storage start or stop calls it.
void GwCacheDrop(const Daemon& d, const std::string& app);
// The keys the running gateway keeps; none before it starts. A deleted
// app's are forgotten here.
GwKeys* GwKeysOf(const Daemon& d);

}  // namespace qv::daemon
