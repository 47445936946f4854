#include "cmd/qvd/daemon/doors_wiring.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/backend_parts.h"
#include "cmd/qvd/daemon/doors/cloudflare_door.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "cmd/qvd/daemon/front_wiring.h"
#include "cmd/qvd/daemon/doors/lan_door.h"
#include "cmd/qvd/daemon/machines/machines.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/doors/relay_door.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/frontdoor/relay/relay.h"
#include "qvd/pairing/store.h"

namespace qv::daemon {

namespace {

// The Tailscale door over the Daemon's services.
TailscaleDoor::Uses TailscaleUses(Daemon& d) {
  return TailscaleDoor::Uses{
      .log = d.log(),
      .cfg = d.cfg(),
      .ctx = d.ctx(),
      .now = [&d] { return d.Now(); },
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .events = d.events(),
      .apps = d.apps(),
      .releases = d.releases(),
      .serving = d.serving(),
      .front_doors = d.front_doors(),
      .views = d.views(),
      .address_seen = [&d](const std::string& app) { AddressSeen(d, app); },
  };
}

// The Cloudflare door over the same.
// Its host id is filled in as the door is made, once the identity is open.
CloudflareDoor::Uses CloudflareUses(Daemon& d) {
  return CloudflareDoor::Uses{
      .log = d.log(),
      .cfg = d.cfg(),
      .hooks = d.hooks(),
      .ctx = d.ctx(),
      .events = d.events(),
      .apps = d.apps(),
      .releases = d.releases(),
      .stores = d.stores(),
      .serving = d.serving(),
      .routes = d.routes(),
      .front_doors = d.front_doors(),
      .views = d.views(),
      .doors = d.door_set(),
      .host_id = {},
      .has_certificate = [&d](const std::string& name) {
        return d.parts().front && d.parts().front->HasCertificate(name);
      },
      .dashboard_domain = [&d]() -> RemoteDomain* {
        OnlineDashboard* online = OnlineOf(d);
        return online != nullptr ? &online->Domain() : nullptr;
      },
      .paired = [&d]() -> pairing::Store* {
        PairedMachines* m = MachinesOf(d);
        return m != nullptr ? m->store() : nullptr;
      },
  };
}

// The relay door over the same.
RelayDoor::Uses RelayUses(Daemon& d) {
  auto client_cert = [](base::Result<TLSCert> c) -> base::Result<relay::ClientCert> {
    if (!c) return c.error();
    return relay::ClientCert{c->cert_pem, c->key_pem};
  };
  return RelayDoor::Uses{
      .log = d.log(),
      .cfg = d.cfg(),
      .hooks = d.hooks(),
      .ctx = d.ctx(),
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .host = d.host(),
      .stores = d.stores(),
      .apps = d.apps(),
      .routes = d.routes(),
      .views = d.views(),
      .device_cert = [&d, client_cert] { return client_cert(d.DeviceCert()); },
      .public_keys = [&d] { return d.parts().machine->PublicKeys(); },
      .certificate = [&d, client_cert](const std::string& name) {
        return client_cert(d.parts().machine->Certificate(name));
      },
      .local_front = [&d] { return LocalFrontOf(d); },
      .front_core = [&d] { return FrontCoreOf(d); },
      .certs = [&d] { return CertsOf(d); },
  };
}

// The LAN door over the same.
LANDoor::Uses LANUses(Daemon& d) {
  return LANDoor::Uses{
      .log = d.log(),
      .cfg = d.cfg(),
      .hooks = d.hooks(),
      .ctx = d.ctx(),
      .now = [&d] { return d.Now(); },
      .apps = d.apps(),
      .releases = d.releases(),
      .serving = d.serving(),
      .routes = d.routes(),
      .net = d.net(),
      .dashboard_address = [&d](const std::string& url) {
        if (OnlineDashboard* online = OnlineOf(d)) online->SetAddress(url);
      },
      .address_seen = [&d](const std::string& app) { AddressSeen(d, app); },
  };
}

class LANDoors final : public DoorsPart {
 public:
  explicit LANDoors(Daemon& d)
      : log_(d.log()),
        cfg_(d.cfg()),
        hooks_(d.hooks()),
        routes_(d.routes()),
        host_id_([&d] {
          std::string id;
          if (d.parts().machine)
            if (auto got = d.parts().machine->HostID()) id = *got;
          return id;
        }),
        ts_uses_(TailscaleUses(d)),
        cf_uses_(CloudflareUses(d)),
        relay_uses_(RelayUses(d)),
        lan_uses_(LANUses(d)) {}

  base::Status OpenLAN(const std::string& dir) override {
    // The Tailscale and Cloudflare doors are there before the API server
    // offers their routes.
    if (!ts_) ts_ = std::make_unique<TailscaleDoor>(ts_uses_);
    if (!cf_) {
      CloudflareDoor::Uses u = cf_uses_;
      u.host_id = host_id_();
      cf_ = std::make_unique<CloudflareDoor>(std::move(u));
    }
    auto door = std::make_unique<LANDoor>(lan_uses_);
    QV_TRY(door->Open(dir));
    door_ = std::move(door);
    return base::Ok();
  }

  base::Status OpenTailscale() override {
    if (!ts_) return base::Ok();
    // Without nodes the front has no provider to open: the door stays
    // signed out instead of failing the start.
    if (!hooks_.nodes && !hooks_.front_nodes) {
      log_.Log(cfg_.frontdoor.tailscale.disabled
                   ? "qvd: the Tailscale front door: turned off (frontdoor.tailscale.disabled); skipped"
                   : "qvd: the Tailscale front door: no Tailscale nodes; skipped");
      return base::Ok();
    }
    return ts_->Open(true);
  }
  base::Status CloseTailscale() override { return ts_ ? ts_->Close() : DoorsPart::CloseTailscale(); }

  api::Domain DomainView(const Project& p, const DomainConf& domain) override {
    return cf_ ? cf_->View(p, domain) : DoorsPart::DomainView(p, domain);
  }
  bool OwnDomainFirst(const Project& p) override { return cf_ && cf_->OwnDomainFirst(p); }
  void CloudflareKick(const std::string& app) override {
    if (cf_) cf_->door().Kick(app);
  }
  void CloudflareStop(const base::Context& ctx, const std::string& app) override {
    if (cf_) cf_->door().Stop(ctx, app);
  }
  void CloudflareRemove(const base::Context& ctx, const std::string& app) override {
    if (cf_) cf_->door().Remove(ctx, app);
  }
  void CloudflareState(const std::string& app, const std::string& domain, const std::string& state) override {
    if (cf_) cf_->door().SetState(app, domain, state);
  }
  std::vector<std::string> CloudflareZones() override { return cf_ ? cf_->FullZones() : std::vector<std::string>{}; }
  base::Status CloudflareApprove(const std::string& app, const std::string& name) override {
    return cf_ ? cf_->door().Approve(app, name) : DoorsPart::CloudflareApprove(app, name);
  }
  base::Status SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name) override {
    return cf_ ? cf_->Save(ctx, app, name) : base::New("qvd: the Cloudflare front door is not open");
  }
  void StartCloudflare() override {
    if (cf_) cf_->Start();
  }
  void CloseCloudflare() override {
    if (cf_) cf_->Close();
  }

  base::Status OpenRelay() override {
    relay_ = std::make_unique<RelayDoor>(relay_uses_);
    routes_.UseRelay(relay_.get());
    return base::Ok();
  }
  void StartRelay() override {
    if (relay_) relay_->Start();
  }
  void CloseTunnel() override {
    if (relay_) relay_->CloseTunnel();
  }
  DoorView AppView(std::string_view name, const Project& p) override {
    FrontDoor* door = Find(name);
    return door != nullptr ? door->AppView(p) : DoorsPart::AppView(name, p);
  }
  bool Ready(std::string_view name) override {
    FrontDoor* door = Find(name);
    return door != nullptr && door->Ready();
  }
  void OfferRoutes(api::Families& f) override {
    for (FrontDoor* door : Doors()) door->OfferRoutes(f);
    // Adding a domain at the relay joins the Cloudflare door's routes.
    if (!cf_) return;
    if (!domains_) domains_ = std::make_unique<OwnDomainRoutes>(*cf_, relay_.get());
    f.Set<api::DomainsBackend>(domains_.get());
  }
  std::vector<FrontDoor*> Doors() const override {
    std::vector<FrontDoor*> out;
    for (FrontDoor* door : std::initializer_list<FrontDoor*>{ts_.get(), relay_.get(), cf_.get(), door_.get()})
      if (door != nullptr) out.push_back(door);
    return out;
  }

 private:
  FrontDoor* Find(std::string_view name) const {
    for (FrontDoor* door : Doors())
      if (door->Provider() == name) return door;
    return nullptr;
  }

  base::Logger log_;
  const Config& cfg_;
  const Hooks& hooks_;
  AppServing& routes_;
  std::function<std::string()> host_id_;  // the identity's, "" without one
  const TailscaleDoor::Uses ts_uses_;
  const CloudflareDoor::Uses cf_uses_;
  const RelayDoor::Uses relay_uses_;
  const LANDoor::Uses lan_uses_;
  std::unique_ptr<TailscaleDoor> ts_;
  std::unique_ptr<CloudflareDoor> cf_;
  std::unique_ptr<RelayDoor> relay_;
  std::unique_ptr<OwnDomainRoutes> domains_;  // made when the routes are first offered
  std::unique_ptr<LANDoor> door_;
};

}  // namespace

std::shared_ptr<DoorsPart> LANDoorsPart(Daemon& d) { return std::make_shared<LANDoors>(d); }

void LANLoop(Daemon& d, const base::Context& ctx) {
  if (LANDoor* lan = DoorOf<LANDoor>(d)) lan->Loop(ctx);
}

std::optional<std::vector<uint16_t>> FrontLoopback(Daemon& d) {
  if (d.cfg().front != "socket") return std::nullopt;
  std::vector<uint16_t> out;
  auto add = [&](int port) {
    if (port > 0 && port <= 0xffff && std::find(out.begin(), out.end(), uint16_t(port)) == out.end())
      out.push_back(uint16_t(port));
  };
  add(53);
  add(d.serving().gateway_port.load());
  if (OnlineDashboard* online = OnlineOf(d)) add(online->Port());
  for (int port : Listening(d.cfg(), d.hooks()).second) add(port);
  if (const LANDoor* lan = DoorOf<LANDoor>(d))
    for (uint16_t port : lan->MountPorts()) add(port);
  return out;
}

}  // namespace qv::daemon
