// The daemon's gateway part and the lookups the rest of the daemon makes
// of the running gateway.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/parts.h"

namespace qv::daemon {

class Daemon;

// What a test puts in place of the sandbox's running services.
struct GatewaySeams {
  decltype(Gateway::Uses::service) service;
  decltype(Gateway::Uses::reach) reach;
};

// The daemon's gateway: started right after the static-site server, closed
// after the sandbox, the front and the static-site server.
class GatewayWiring final : public GatewayPart {
 public:
  explicit GatewayWiring(GatewaySeams seams);
  ~GatewayWiring() override;
  // Handed once, when the daemon takes its parts: what the gateway service
  // is made with as it starts (its seams go in place of the sandbox's), and
  // where the front finds it.
  void Use(std::function<GatewayService::Uses()> uses, Serving& serving);
  base::Status Start() override;
  void Close() override;
  // The gateway once started and the keys it holds for the apps; none
  // before.
  Gateway* gateway() const;
  GwKeys* keys() const;

 private:
  GatewaySeams seams_;
  std::function<GatewayService::Uses()> uses_;
  Serving* serving_ = nullptr;
  std::unique_ptr<GatewayService> svc_;
};

std::shared_ptr<GatewayPart> GatewayServicePart(GatewaySeams seams = {});
// This build's gateway among the daemon's parts, handed what it reads of
// the daemon; none when the part is a test's own.
GatewayWiring* UseGateway(GatewayPart* part, Daemon& d);
// The running gateway; none before it starts.
Gateway* GatewayOf(const Daemon& d);
// Forgets every kept answer of the app's Backend; nothing without a
// gateway. A storage start or stop calls it.
void GwCacheDrop(const Daemon& d, const std::string& app);
// The keys the running gateway keeps; none before it starts. A deleted
// app's are forgotten here.
GwKeys* GwKeysOf(const Daemon& d);

}  // namespace qv::daemon
