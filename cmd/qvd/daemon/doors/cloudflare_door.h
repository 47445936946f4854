// The daemon's side of the Cloudflare door: the door (qvd/frontdoor/cloudflare/door.h)
// given the daemon's key store, app records and event stream; its provider
// drives the connector through the front, in-process or separate. Here too
// are the owner's own domains: saving one, listing them as users see them,
// approving clashing records, removing one, and moving names that still
// point at a replaced machine's tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/route_families.h"
#include "qvd/frontdoor/cloudflare/door.h"

namespace qv::api {
class Events;
}
namespace qv::pairing {
class Store;
}

namespace qv::daemon {

class AppRegistry;
class AppServing;
class AppViews;
class DoorSet;
class FrontDoors;
class KeyStores;
class LiveReleases;
class RemoteDomain;
struct Serving;

class CloudflareDoor final : public cloudflare::DoorHost,
                             public api::DomainsBackend,
                             public api::DomainRemoveBackend,
                             public api::DomainMover,
                             public FrontDoor,
                             public OwnDomainDoor {
 public:
  // The door is made closed; Start opens it with a stored token.
  struct Uses {
    base::Logger log;
    const Config& cfg;  // its data root, where the door keeps its files
    // Its cloudflare_api, cloudflare_ca, cloudflare_probe and
    // cloudflare_poll.
    const Hooks& hooks;
    // The daemon's own context: the door's work ends with it.
    const base::Context& ctx;
    api::Events& events;
    AppRegistry& apps;
    LiveReleases& releases;
    KeyStores& stores;  // the host's private secrets, the token among them
    Serving& serving;   // the front the connector runs in
    AppServing& routes;
    FrontDoors& front_doors;
    AppViews& views;
    const DoorSet& doors;  // the Tailscale door's view of an app
    // The machine identity's host id, "" without one.
    std::string host_id;
    // Whether the front's certificate store holds one for a name; the
    // online dashboard's own domain, none without the dashboard; the
    // paired-machine store, none without one. Their parts sit above the
    // door.
    std::function<bool(const std::string& name)> has_certificate;
    std::function<RemoteDomain*()> dashboard_domain;
    std::function<pairing::Store*()> paired;
  };

  // The door is made closed; Start opens it with a stored token.
  explicit CloudflareDoor(Uses u);
  ~CloudflareDoor() override;

  void Start();
  void Close();
  cloudflare::Door& door() { return *door_; }

  api::R<api::Json> Connect(const api::Ctx& ctx, const std::string& token);
  // Every app's Tailscale address comes back on first; the first failure
  // ends the disconnect there.
  base::Status Disconnect();
  // FrontDoor: "cloudflare", set up by Connect; signing out is Disconnect.
  // An app's view is its first Cloudflare domain that is live.
  std::string_view Provider() const override { return kCloudflareDoor; }
  bool Ready() override;
  std::optional<api::Json> Entry() override { return State(); }
  api::St SignOut(const api::Ctx& ctx) override;
  DoorView AppView(const Project& p) override;
  // Coming while ready or while its token is stored. Its routes remove and
  // move domains; listing and adding them join the relay's
  // (OwnDomainRoutes), which whoever holds both doors offers.
  bool Coming() override { return Ready() || TokenStored(); }
  void OfferRoutes(api::Families& f) override {
    f.Set<api::DomainRemoveBackend>(this);
    f.Set<api::DomainMover>(this);
  }
  // It connects with a stored token once everything it leads to runs, and
  // is closed first at the shut-down.
  DoorStep OpensAt() const override { return DoorStep::kLast; }
  base::Status OpenAtStart() override {
    Start();
    return base::Ok();
  }
  base::Status CloseAtStop() override {
    Close();
    return base::Ok();
  }
  // An app's own domain goes before its Tailscale address.
  bool OwnDomainFirst(const Project& p) override;
  std::vector<std::string> FullZones();
  api::Domain View(const Project& p, const DomainConf& dc);
  base::Status Save(const base::Context& ctx, const std::string& app, const std::string& name);

  // OwnDomainDoor: the door's own calls, with the full zones.
  api::Domain DomainView(const Project& p, const DomainConf& domain) override { return View(p, domain); }
  void KickApp(const std::string& app) override { door_->Kick(app); }
  void StopApp(const base::Context& ctx, const std::string& app) override { door_->Stop(ctx, app); }
  void RemoveApp(const base::Context& ctx, const std::string& app) override { door_->Remove(ctx, app); }
  void SetDomainState(const std::string& app, const std::string& domain, const std::string& state) override {
    door_->SetState(app, domain, state);
  }
  std::vector<std::string> Zones() override { return FullZones(); }
  base::Status GiveDomain(const base::Context& ctx, const std::string& app, const std::string& name) override {
    return Save(ctx, app, name);
  }
  base::Status ApproveClash(const std::string& app, const std::string& name) override {
    return door_->Approve(app, name);
  }

  // DoorHost.
  base::Result<std::optional<std::string>> Secret(const std::string& name) override;
  base::Status SetSecret(const std::string& name, const std::string& value) override;
  base::Status DeleteSecret(const std::string& name) override;
  std::vector<cloudflare::Target> Targets(const std::string& app) override;
  std::vector<cloudflare::Target> Names(const std::string& app) override;
  bool NoNewZone(const std::string& app, const std::string& name) override;
  void SetRouteState(const std::string& app, const std::string& name, const std::string& state) override;
  std::string AppState(const std::string& app) override;
  std::vector<std::string> CloudflareApps() override;
  void MoveWaiting() override;
  void DropToWaiting() override;
  void Emit(const std::string& type, const nlohmann::ordered_json& fields) override;
  void Log(const std::string& line) override;
  std::map<std::string, std::pair<std::string, std::string>> RoutedNames() override;
  std::optional<std::string> PairedHostID(const std::string& name) override;

  // DomainsBackend.
  api::R<std::vector<api::Domain>> Domains(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> AddDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;
  api::R<api::Domain> SaveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;
  api::R<api::Domain> ApproveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;
  // DomainRemoveBackend.
  api::R<api::Project> RemoveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;
  // DomainMover.
  api::R<api::Json> ListDomainMove(const api::Ctx& ctx, const std::string& ref) override;
  api::R<api::Json> ApplyDomainMove(const api::Ctx& ctx, const std::string& move) override;

  // The owner's Cloudflare token is kept: the door connects at each start.
  bool TokenStored();

 private:
  base::Result<api::Domain> SaveName(const base::Context& ctx, const std::string& app, const std::string& typed);
  api::Json State();
  bool OtherLive(const Project& p, const std::string& name);
  bool NoAddressAfter(const Project& p, const std::string& name);
  void TailscaleBack(const std::string& app, std::chrono::nanoseconds limit);

  Uses u_;
  std::unique_ptr<cloudflare::Door> door_;
};

}  // namespace qv::daemon
