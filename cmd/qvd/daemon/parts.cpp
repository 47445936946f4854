/*
 * Gives the daemon's parts their default implementations and lets the services below the daemon
 * reach parts that are filled in later. The small part classes forward to services they hold by
 * reference, and DoorsPart works over whatever Doors() lists. The Parts* adapters keep a reference
 * to the Parts and look the part up at each call, so they can be made before the start has filled
 * it in. Where a door or runtime may be absent they mostly answer with null, false or an empty
 * value.
 */
#include <algorithm>

#include "cmd/qvd/daemon/gateway_wiring.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/front_wiring.h"
#include "cmd/qvd/daemon/shield_wiring.h"

#include "base/err.h"
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/publish/git_tokens.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/keepawake.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "core/api/identity.h"
#include "core/api/server.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace {

// The registry's records, their previews and the route push.
class StoredApps final : public RegistryPart {
 public:
  // Owns none of the four services; they must outlive this part.
  StoredApps(AppRegistry& apps, const LiveReleases& releases, PublishFlow& publishing, AppServing& routes)
      : apps_(apps), releases_(releases), publishing_(publishing), routes_(routes) {}
  base::Status LoadProjects() override { return apps_.Load(); }
  // Apps that had a live release before the record kept whether they were
  // ever public count as having been.
  base::Status MarkWasPublic() override {
    return apps_.UpdateEach([this](Project& p) {
      // The flag is only ever raised here: an app already marked keeps the mark even when it has
      // no current release any more.
      if (p.was_public) return false;
      p.was_public = !releases_.CurrentID(p.id).empty();
      return true;
    });
  }
  void EnsurePreviews() override { publishing_.EnsurePreviews(); }
  // The app's effective disk size: what the owner set, else the standard.
  int64_t ReleaseLimit(const std::string& app) override {
    auto p = apps_.Get(app);
    if (!p) return 0;
    // Fills in whatever the owner left unset, so an app without a record of its own gets the
    // standard size.
    api::Resources size = p->resources.value_or(api::Resources{}).Filled();
    // Megabytes to bytes, in 64 bits: 4096 MB gives 4294967296, which 32 bits could not hold.
    return size.disk_mb * (int64_t{1} << 20);
  }
  void PushRoutes() override { routes_.RefreshRoutes(); }
  void ClosePreviews() override { publishing_.ClosePreviews(); }

 private:
  AppRegistry& apps_;
  const LiveReleases& releases_;
  PublishFlow& publishing_;
  AppServing& routes_;
};

class ReleaseStore final : public ReleasePart {
 public:
  explicit ReleaseStore(const PartServices& s) : s_(s) {}
  base::Status Open(const std::string& projects, int64_t max_bytes,
                    std::function<int64_t(const std::string& app)> app_limit) override {
    // The store is set up and swept while still private to this function; the other services see
    // it only from the Set call on.
    auto s = std::make_unique<releases::Store>(projects, s_.now);
    s->max_bytes = max_bytes;
    s->limit_for = std::move(app_limit);
    // Releases a switch leaves behind go after it, as the daemon's tasks.
    s->later = [go = s_.go](std::function<void()> task) {
      go([task = std::move(task)](const base::Context&) { task(); });
    };
    // A failed sweep is logged and no more: leftovers on disk must not keep the daemon from
    // starting.
    if (base::Status st = s->Sweep(); !st) s_.log.Logf("qvd: releases: {}", st.error().Message());
    s_.releases.Set(std::move(s));
    return base::Ok();
  }

 private:
  PartServices s_;
};

// Source owners, the static-site server, the host services and uploads.
class AppFilesPart final : public FilesPart {
 public:
  explicit AppFilesPart(const PartServices& s) : s_(s) {}
  base::Status RecordOwners() override { return daemon::RecordOwners(s_.apps); }
  base::Status StartStatic(const std::string& socket) override {
    QV_TRY(s_.routes.StartStatic(socket));
    return base::Ok();
  }
  void CloseStatic() override { s_.routes.CloseStatic(); }
  // The interface has no result to give, so a failed push is dropped here.
  void HostNet() override { (void)s_.net.PushHostServices(s_.ctx); }
  // The clean-up runs as one of the daemon's tasks, so that Close waits for it.
  base::Status OpenUploads(const std::string& self, const std::string& dir) override {
    return s_.uploads.Open(self, dir, s_.serving.builder.root, s_.go);
  }

 private:
  PartServices s_;
};

}  // namespace

// The first door whose provider name matches answers. An unknown name, or a door not made yet,
// reads as offline.
DoorView DoorsPart::AppView(std::string_view name, const Project& p) {
  for (FrontDoor* door : Doors())
    if (door->Provider() == name) return door->AppView(p);
  return DoorView{"offline", "", std::nullopt, false};
}
bool DoorsPart::Ready(std::string_view name) {
  for (FrontDoor* door : Doors())
    if (door->Provider() == name) return door->Ready();
  return false;
}
// Does nothing, successfully, when UseShield was never called.
base::Status DoorsPart::OpenShield() {
  if (!shield_) return base::Ok();
  auto shields = std::make_shared<ShieldStore>(shield_->projects, shield_->now);
  std::vector<std::string> on;
  // Only apps whose shield is on are loaded; one with shield_off set is left out.
  for (const auto& p : shield_->apps.All())
    if (!p.shield_off) on.push_back(p.id);
  shields->Load(on);
  // Handed over only after Load, so nobody gets to see a store that is still empty.
  SetShields(shield_->parts, std::move(shields));
  return base::Ok();
}
// Opens the doors of one step in list order and returns at the first error, leaving the rest of
// that step unopened.
base::Status DoorsPart::OpenDoors(DoorStep step) {
  for (FrontDoor* door : Doors())
    if (door->OpensAt() == step) QV_TRY(door->OpenAtStart());
  return base::Ok();
}

void DoorsPart::StartDoors() {
  for (FrontDoor* door : Doors()) door->AfterStart();
}

base::Status DoorsPart::CloseDoors() {
  std::vector<FrontDoor*> doors = Doors();
  // Rebuilds the opening order, by step and then by list place, and walks it backwards. With A and
  // C at a later step and B at an earlier one, listed A, B, C, they open as B, A, C and close as
  // C, A, B. The stable sort is what keeps A before C. This relies on the DoorStep values growing
  // in the order of the start.
  std::stable_sort(doors.begin(), doors.end(),
                   [](const FrontDoor* a, const FrontDoor* b) { return a->OpensAt() < b->OpensAt(); });
  std::vector<base::Err> errs;
  // Every door is asked to close, even after another has failed and whether or not it was opened,
  // so CloseAtStop has to cope with a door that never opened.
  for (auto it = doors.rbegin(); it != doors.rend(); ++it)
    if (base::Status st = (*it)->CloseAtStop(); !st) errs.push_back(st.error());
  if (base::Err err = base::Join(errs)) return err;
  return base::Ok();
}
void DoorsPart::WriteShield() {
  if (!shield_) return;
  // There is no shield store until OpenShield has run, so an early or late call writes nothing.
  if (ShieldStore* s = ShieldsOf(shield_->parts)) s->Flush();
}

// Expects the doors part to be filled in already; unlike the sandbox getters below, this doesn't
// check for null.
DoorView PartsDoors::AppView(std::string_view door, const Project& p) const { return parts_.doors->AppView(door, p); }
bool PartsDoors::Ready(std::string_view door) const { return parts_.doors->Ready(door); }
// Without the door of the apps' own domains a domain is as its record
// keeps it, and none can be given.
api::Domain PartsDoors::DomainView(const Project& p, const DomainConf& domain) const {
  if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) return own->DomainView(p, domain);
  // Only the name and the route state are copied; the other fields keep their defaults.
  api::Domain v;
  v.name = domain.name;
  v.route_state = domain.route_state;
  return v;
}
bool PartsDoors::OwnDomainFirst(const Project& p) const {
  OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_);
  return own != nullptr && own->OwnDomainFirst(p);
}
void PartsDoors::CloudflareKick(const std::string& app) const {
  // With no such door there is nothing to wake, so the call is quietly dropped, as is a state
  // change below.
  if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) own->KickApp(app);
}
void PartsDoors::CloudflareState(const std::string& app, const std::string& domain, const std::string& state) const {
  if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) own->SetDomainState(app, domain, state);
}
std::vector<std::string> PartsDoors::CloudflareZones() const {
  OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_);
  return own != nullptr ? own->Zones() : std::vector<std::string>{};
}
base::Status PartsDoors::SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name) const {
  if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) return own->GiveDomain(ctx, app, name);
  // Saving is a request the user waits on, so the missing door is reported here and not passed
  // over.
  return base::New("qvd: the Cloudflare front door is not open");
}
base::Status PartsDoors::CloudflareApprove(const std::string& app, const std::string& name) const {
  if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) return own->ApproveClash(app, name);
  // Carries the domain's name into the catalogued message.
  return Catalogued(CatalogErr("QV-DOMAIN-018", {{"domain", name}}, ""));
}

// Null both before the sandbox part is filled in and while that part has no runtime; callers treat
// the two alike.
AppStarts* PartsViewSources::Starts() const { return parts_.sandbox ? parts_.sandbox->Starts() : nullptr; }
AppWorkers* PartsViewSources::Workers() const { return parts_.sandbox ? parts_.sandbox->Workers() : nullptr; }
JobScheduler* PartsViewSources::Jobs() const { return parts_.sandbox ? parts_.sandbox->Jobs() : nullptr; }
proxy::VisitorLog* PartsViewSources::Visits() const { return VisitsOf(parts_); }
// Tells whether a push loop is set, not whether it is running at the moment.
bool PartsViewSources::PushPolled() const { return static_cast<bool>(parts_.loops.push); }
std::optional<api::AppGitToken> PartsViewSources::GitToken(const std::string& app) const { return git_.View(app); }

// Calls the part without a null check, as does UserTook, so neither may be used before the start
// has filled in the sandbox; the getters after them may.
base::Err PartsPublishSandbox::PublishRefusal(const Config& cfg) const { return parts_.sandbox->PublishRefusal(cfg); }
void PartsPublishSandbox::UserTook(const std::string& app) const { parts_.sandbox->UserTook(app); }
AppStarts* PartsPublishSandbox::Starts() const { return parts_.sandbox ? parts_.sandbox->Starts() : nullptr; }
AppImages* PartsPublishSandbox::Images() const { return parts_.sandbox ? parts_.sandbox->Images() : nullptr; }
AppServices* PartsPublishSandbox::Services() const { return parts_.sandbox ? parts_.sandbox->Services() : nullptr; }
AppWorkers* PartsPublishSandbox::Workers() const { return parts_.sandbox ? parts_.sandbox->Workers() : nullptr; }
ReleaseCommand* PartsPublishSandbox::ReleaseCommands() const {
  return parts_.sandbox ? parts_.sandbox->ReleaseCommands() : nullptr;
}

// Makes the parts that need nothing but the services. The machine, tokens, front, doors, dashboard
// and api parts stay null here, and so do the loops, so they have to be supplied elsewhere.
Parts DefaultParts(const PartServices& s) {
  Parts p;
  p.registry = std::make_shared<StoredApps>(s.apps, s.releases, s.publishing, s.routes);
  p.releases = std::make_shared<ReleaseStore>(s);
  p.sandbox = std::make_shared<SandboxService>();
  p.files = std::make_shared<AppFilesPart>(s);
  p.gateway = GatewayServicePart();
  // Nothing connects while the parts are being made: the connection is tried when the function is
  // called, and a failure is returned to that caller. The login manager below works the same way.
  p.polkit = []() -> base::Result<std::shared_ptr<api::Authority>> {
    QV_ASSIGN(auto polkit, api::Polkit::New());
    return std::shared_ptr<api::Authority>(std::move(polkit));
  };
  p.logind = []() -> base::Result<std::shared_ptr<Logind>> {
    QV_ASSIGN(auto bus, SystemBus());
    return std::shared_ptr<Logind>(std::move(bus));
  };
  // A stop that does nothing, so that shut-down can call it without checking whether one was set.
  p.nodes_stop = [] { return base::Ok(); };
  return p;
}

}  // namespace qv::daemon
