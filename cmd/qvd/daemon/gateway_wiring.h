// The daemon's gateway part and the lookups the rest of the daemon makes
// of the running gateway.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/parts.h"

namespace qv::daemon {

class Daemon;
class KeyStores;

// What a test puts in place of the sandbox's running services.
struct GatewaySeams {
  decltype(Gateway::Uses::service) service;
  decltype(Gateway::Uses::reach) reach;
};

// What the gateway reads of the daemon.
struct GatewayUses {
  const base::Logger& log;
  std::function<std::chrono::system_clock::time_point()> now;
  KeyStores& stores;  // open by the time the gateway starts
  AppRegistry& apps;
  DiskUse& disk;
  StorageFreeze& storage_hold;
  FileStorage& storage;
  StorageImages& storage_images;
  AppFunctions& functions;
  AppServing& routes;  // the front's user and group
  Serving& serving;    // where the front finds the gateway
  std::string run_dir;
  // The sandbox's running services; none while no sandbox runs.
  std::function<AppServices*()> services;
};

// The daemon's gateway: started right after the static-site server, closed
// after the sandbox, the front and the static-site server.
class GatewayWiring final : public GatewayPart {
 public:
  explicit GatewayWiring(GatewaySeams seams);
  ~GatewayWiring() override;
  // Handed once, when the daemon takes its parts.
  void Use(GatewayUses u);
  base::Status Start() override;
  void Close() override;
  // The gateway once started and the keys it holds for the apps; none
  // before.
  Gateway* gateway() const;
  GwKeys* keys() const;

 private:
  GatewaySeams seams_;
  std::optional<GatewayUses> u_;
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
