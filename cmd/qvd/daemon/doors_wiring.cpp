/*
 * Connects the daemon's doors to its services. One set of services, mostly callbacks into the
 * Daemon, is built when the doors part is constructed; the doors are made from it later, and their
 * API routes are offered after that. Free functions at the end run the LAN door's loop and gather
 * the loopback ports for a front reached over a socket. Everything here holds the Daemon by
 * reference, so it must outlive the part and its doors.
 */
#include "cmd/qvd/daemon/doors_wiring.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/backend_parts.h"
#include "cmd/qvd/daemon/doors/cloudflare_door.h"
#include "cmd/qvd/daemon/doors/door_kinds.h"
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

// What every door is made with, over the Daemon's services.
DoorServices DoorServicesOf(Daemon& d) {
  // Changes only the certificate's type; an error passes through unchanged. The callbacks below
  // capture it by copy, since this local is gone by the time they run.
  auto client_cert = [](base::Result<TLSCert> c) -> base::Result<relay::ClientCert> {
    if (!c) return c.error();
    return relay::ClientCert{c->cert_pem, c->key_pem};
  };
  // The callbacks look up the daemon's parts on each call rather than now, so a part that is set
  // after this point is still found, and one that is absent gives a null or empty answer where the
  // callback checks for it.
  return DoorServices{
      .log = d.log(),
      .cfg = d.cfg(),
      .hooks = d.hooks(),
      .ctx = d.ctx(),
      .now = [&d] { return d.Now(); },
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .events = d.events(),
      .host = d.host(),
      .stores = d.stores(),
      .apps = d.apps(),
      .releases = d.releases(),
      .serving = d.serving(),
      .routes = d.routes(),
      .net = d.net(),
      .front_doors = d.front_doors(),
      .views = d.views(),
      .doors = d.door_set(),
      .host_id = [&d] {
        // Stays empty when there is no machine part or its host ID can't be read; the error itself
        // is dropped.
        std::string id;
        if (d.parts().machine)
          if (auto got = d.parts().machine->HostID()) id = *got;
        return id;
      },
      .address_seen = [&d](const std::string& app) { AddressSeen(d, app); },
      .has_certificate = [&d](const std::string& name) {
        return d.parts().front && d.parts().front->HasCertificate(name);
      },
      .dashboard_domain = [&d]() -> RemoteDomain* {
        OnlineDashboard* online = OnlineOf(d);
        return online != nullptr ? &online->Domain() : nullptr;
      },
      .dashboard_address = [&d](const std::string& url) {
        if (OnlineDashboard* online = OnlineOf(d)) online->SetAddress(url);
      },
      .paired = [&d]() -> pairing::Store* {
        PairedMachines* m = MachinesOf(d);
        return m != nullptr ? m->store() : nullptr;
      },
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

class LANDoors final : public DoorsPart {
 public:
  explicit LANDoors(Daemon& d) : services_(DoorServicesOf(d)) {}

  void MakeDoors() override {
    // A second call keeps the existing doors: making them again would destroy the ones that
    // pointers from Doors() and the offered routes refer to.
    if (made_) return;
    made_ = true;
    doors_ = daemon::MakeDoors(services_);
  }

  void OfferRoutes(api::Families& f) override {
    // Needs MakeDoors first; before it the list is empty and no route is offered.
    for (FrontDoor* door : Doors()) door->OfferRoutes(f);
    // Adding a domain at the relay joins the Cloudflare door's routes.
    CloudflareDoor* cf = Cloudflare();
    // Without a Cloudflare door there is nothing to build the domain routes on, so that backend is
    // left unset even if a relay door exists.
    if (cf == nullptr) return;
    // Made once and reused, so the pointer given to an earlier family set stays valid. The relay
    // door may be null here, the Cloudflare door may not.
    if (!domains_) domains_ = std::make_unique<OwnDomainRoutes>(*cf, DoorOfType<RelayDoor>());
    f.Set<api::DomainsBackend>(domains_.get());
  }
  std::vector<FrontDoor*> Doors() const override {
    std::vector<FrontDoor*> out;
    // The pointers are borrowed: doors_ keeps ownership, and they last as long as this part.
    for (const auto& door : doors_) out.push_back(door.get());
    return out;
  }

 private:
  template <class D>
  D* DoorOfType() const {
    // Picks the door by its concrete type; the first match in list order wins, and none gives
    // null.
    for (const auto& door : doors_)
      if (auto* d = dynamic_cast<D*>(door.get())) return d;
    return nullptr;
  }
  CloudflareDoor* Cloudflare() const { return DoorOfType<CloudflareDoor>(); }

  // Members are destroyed in reverse order: the domain routes, which refer to a door, go first,
  // then the doors, then the services they were made with.
  const DoorServices services_;
  bool made_ = false;
  std::vector<std::unique_ptr<FrontDoor>> doors_;  // made at the start, in the front-door list's order
  std::unique_ptr<OwnDomainRoutes> domains_;       // made when the routes are first offered
};

}  // namespace

std::shared_ptr<DoorsPart> LANDoorsPart(Daemon& d) { return std::make_shared<LANDoors>(d); }

// Returns at once when there is no LAN door; otherwise runs that door's loop on the caller's
// thread.
void LANLoop(Daemon& d, const base::Context& ctx) {
  if (LANDoor* lan = DoorOf<LANDoor>(d)) lan->Loop(ctx);
}

std::optional<std::vector<uint16_t>> FrontLoopback(Daemon& d) {
  // No value means the list does not apply to this kind of front, which differs from an empty
  // list.
  if (d.cfg().front != "socket") return std::nullopt;
  std::vector<uint16_t> out;
  // Keeps the first occurrence of each port and drops what is not a valid one. If the gateway port
  // is still 0 it is skipped, and if the dashboard shares port 8443 with another listener, 8443
  // appears once. Checking the range before the cast matters: 65589 would otherwise wrap to 53.
  auto add = [&](int port) {
    if (port > 0 && port <= 0xffff && std::find(out.begin(), out.end(), uint16_t(port)) == out.end())
      out.push_back(uint16_t(port));
  };
  add(53);
  // Read at the moment of the call, so the result is a snapshot; a port that changes later needs a
  // new call.
  add(d.serving().gateway_port.load());
  if (OnlineDashboard* online = OnlineOf(d)) add(online->Port());
  for (int port : Listening(d.cfg(), d.hooks()).second) add(port);
  if (const LANDoor* lan = DoorOf<LANDoor>(d))
    for (uint16_t port : lan->MountPorts()) add(port);
  return out;
}

}  // namespace qv::daemon
