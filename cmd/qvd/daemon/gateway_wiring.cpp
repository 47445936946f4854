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
std::optional<std::string> RunningService(Daemon& d, const std::string& app, const std::string& service) {
  AppServices* s = d.parts().sandbox ? d.parts().sandbox->Services() : nullptr;
  if (s == nullptr || (s->uses().up && !s->uses().up())) return std::nullopt;
  auto inst = s->Tracked(app, service);
  return inst ? inst->IP : std::string();
}

}  // namespace

GatewayWiring::GatewayWiring(GatewaySeams seams) : seams_(std::move(seams)) {}
GatewayWiring::~GatewayWiring() = default;

void GatewayWiring::Use(std::function<GatewayService::Uses()> uses, Serving& serving) {
  uses_ = std::move(uses);
  serving_ = &serving;
}

base::Status GatewayWiring::Start() {
  GatewayService::Uses u = uses_();
  if (seams_.service) u.service = seams_.service;
  u.reach = seams_.reach;
  svc_ = std::make_unique<GatewayService>(std::move(u));
  QV_TRY(svc_->Start());
  serving_->gateway_front = svc_->FrontAddress();
  serving_->gateway_port.store(svc_->gateway()->Port());
  return base::Ok();
}

void GatewayWiring::Close() {
  if (!svc_ || !svc_->gateway()) return;
  serving_->gateway_port.store(0);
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
  own->Use(
      [&d] {
        return GatewayService::Uses{
            .log = d.log(),
            .now = [&d] { return d.Now(); },
            .secrets = d.secrets(),
            .apps = d.apps(),
            .disk = d.disk(),
            .storage_hold = d.storage_hold(),
            .storage = d.storage(),
            .storage_images = d.storage_images(),
            .functions = d.functions(),
            .service = [&d](const std::string& app,
                            const std::string& service) { return RunningService(d, app, service); },
            .reach = nullptr,
            .front_uid = d.routes().FrontUID(),
            .front_gid = d.routes().FrontGID(),
            .run_dir = d.cfg().run_dir,
        };
      },
      d.serving());
  return own;
}

Gateway* GatewayOf(const Daemon& d) { return d.gateway() ? d.gateway()->gateway() : nullptr; }

void GwCacheDrop(const Daemon& d, const std::string& app) {
  if (Gateway* gw = GatewayOf(d)) gw->cache().Drop(app);
}

GwKeys* GwKeysOf(const Daemon& d) { return d.gateway() ? d.gateway()->keys() : nullptr; }

}  // namespace qv::daemon
