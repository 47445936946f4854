// The daemon's Backend gateway part: the gateway service handed what it
// reads of the daemon (the app records, the apps' disk use, their Backend
// keys and the sandbox's running services) and its address handed to the
// routes.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/gateway_wiring.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_cache.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/serve/serving.h"

namespace qv::daemon {

namespace {

// The sandbox's table of running services: none while no sandbox runs.
std::optional<std::string> RunningService(AppServices* s, const std::string& app, const std::string& service) {
  if (s == nullptr || (s->uses().up && !s->uses().up())) return std::nullopt;
  auto inst = s->Tracked(app, service);
  return inst ? inst->IP : std::string();
}

}  // namespace

GatewayWiring::GatewayWiring(GatewaySeams seams) : seams_(std::move(seams)) {}
GatewayWiring::~GatewayWiring() = default;

void GatewayWiring::Use(GatewayUses u) { u_.emplace(std::move(u)); }

base::Status GatewayWiring::Start() {
  const GatewayUses& u = *u_;
  svc_ = std::make_unique<GatewayService>(GatewayService::Uses{
      .log = u.log,
      .now = u.now,
      .secrets = u.stores.secrets(),
      .apps = u.apps,
      .disk = u.disk,
      .storage_hold = u.storage_hold,
      .storage = u.storage,
      .storage_images = u.storage_images,
      .functions = u.functions,
      .service = seams_.service ? seams_.service
                                : [services = u.services](const std::string& app, const std::string& service) {
                                    return RunningService(services(), app, service);
                                  },
      .reach = seams_.reach,
      .front_uid = u.routes.FrontUID(),
      .front_gid = u.routes.FrontGID(),
      .run_dir = u.run_dir,
  });
  QV_TRY(svc_->Start());
  u.serving.gateway_front = svc_->FrontAddress();
  u.serving.gateway_port.store(svc_->gateway()->Port());
  return base::Ok();
}

void GatewayWiring::Close() {
  if (!svc_ || !svc_->gateway()) return;
  u_->serving.gateway_port.store(0);
  svc_->Close();
}

Gateway* GatewayWiring::gateway() const { return svc_ ? svc_->gateway() : nullptr; }
GwKeys* GatewayWiring::keys() const { return svc_ ? svc_->keys() : nullptr; }

std::shared_ptr<GatewayPart> GatewayServicePart(GatewaySeams seams) {
  return std::make_shared<GatewayWiring>(std::move(seams));
}

GatewayWiring* UseGateway(GatewayPart* part, Daemon& d) {
  auto* own = dynamic_cast<GatewayWiring*>(part);
  if (own == nullptr) return nullptr;
  own->Use(GatewayUses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .stores = d.stores(),
      .apps = d.apps(),
      .disk = d.disk(),
      .storage_hold = d.storage_hold(),
      .storage = d.storage(),
      .storage_images = d.storage_images(),
      .functions = d.functions(),
      .routes = d.routes(),
      .serving = d.serving(),
      .run_dir = d.cfg().run_dir,
      .services = [&d]() -> AppServices* { return d.parts().sandbox ? d.parts().sandbox->Services() : nullptr; },
  });
  return own;
}

Gateway* GatewayOf(const Daemon& d) { return d.gateway() ? d.gateway()->gateway() : nullptr; }

void GwCacheDrop(const Daemon& d, const std::string& app) {
  if (Gateway* gw = GatewayOf(d)) gw->cache().Drop(app);
}

GwKeys* GwKeysOf(const Daemon& d) { return d.gateway() ? d.gateway()->keys() : nullptr; }

}  // namespace qv::daemon
