/*
 * Serves apps and the online dashboard under their own domain names through Cloudflare, sitting
 * between the daemon's API and the cloudflare::Door it owns. API calls go down into that door; the
 * door calls back up into this class for secrets, names to route, state changes and events. The
 * app registry holds each name with its door and route state, while the inner door holds the live
 * connection, and View merges the two into what the user sees. A name saved without a token waits
 * in the registry until MoveWaiting hands it over. Removing an app's last live name first turns
 * its Tailscale address back on.
 */
#include "cmd/qvd/daemon/doors/cloudflare_door.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "cmd/qvd/daemon/doors/door_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "core/api/asks.h"
#include "core/api/domain.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "core/api/grants.h"
#include "qvd/frontdoor/cloudflare/front_run.h"
#include "qvd/front/front.h"
#include "qvd/keys/keys.h"
#include "qvd/pairing/store.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHost = "host";
constexpr std::string_view kPrivate = "private";
constexpr const char* kRemoteDomain = "REMOTE_DOMAIN";

bool IsDashboard(const std::string& id) { return id == kDashboardID; }


// Builds a catalogue error as a returnable Err: the values fill in the message, and the evidence
// carries the underlying detail, empty when there is none.
base::Err Cat(errors::Id id, const std::map<std::string, std::string>& values, std::string_view evidence = "") {
  return Catalogued(CatalogErr(id, values, evidence));
}

// Views and events hold their errors by value, so the shared error is copied out; null becomes an
// empty optional.
std::optional<errors::Error> Copy(const std::shared_ptr<const errors::Error>& e) {
  if (!e) return std::nullopt;
  return *e;
}

}  // namespace

CloudflareDoor::CloudflareDoor(Uses u) : u_(std::move(u)) {
  cloudflare::DoorConfig c;
  c.dir = u_.cfg.data_root + "/frontdoor/cloudflare";
  c.api_base = u_.hooks.cloudflare_api;
  c.http.ca_file = u_.hooks.cloudflare_ca;
  c.host_id = u_.host_id;
  // The connector and the held ports live in the front. The door is closed
  // before the daemon closes its front, so the front outlives every call.
  c.run = std::make_shared<cloudflare::FrontRun>([&serving = u_.serving]() -> std::shared_ptr<front::Front> {
    front::Front* p = nullptr;
    serving.front.With([&](front::Front& f) { p = &f; });
    if (p == nullptr) return nullptr;
    return std::shared_ptr<front::Front>(p, [](front::Front*) {});
  });
  c.probe = u_.hooks.cloudflare_probe;
  c.poll = u_.hooks.cloudflare_poll;
  c.root = u_.ctx;
  // The inner door receives this object as its host, so its callbacks land in the methods further
  // down.
  door_ = std::make_unique<cloudflare::Door>(std::move(c), *this);
}

CloudflareDoor::~CloudflareDoor() = default;

void CloudflareDoor::Start() { door_->StartAtBoot(); }
void CloudflareDoor::Close() {
  door_->Close();
  // A live online dashboard's own name is connecting again.
  if (RemoteDomain* own = u_.dashboard_domain()) own->Stopped();
}

bool CloudflareDoor::Ready() { return door_->Ready() != nullptr; }

api::Json CloudflareDoor::State() {
  cloudflare::DoorView v = door_->View();
  api::Json j = api::Json::object();
  j["provider"] = std::string(Provider());
  j["state"] = v.state;
  if (v.err) j["error"] = errors::ToJSON(*v.err);
  return j;
}

api::R<api::Json> CloudflareDoor::Connect(const api::Ctx& ctx, const std::string& token) {
  auto v = door_->Connect(ctx, token);
  if (!v) return Internal(u_.log, "connect Cloudflare", v.error());
  return State();
}

// Addresses that were switched off come back on before Cloudflare goes away, so those apps aren't
// left without one. The first failure stops here with Cloudflare still connected; apps already
// handled keep their address.
base::Status CloudflareDoor::Disconnect() {
  std::vector<std::string> off;
  for (const Project& p : u_.apps.All())
    if (p.frontdoor.tailscale_address_off) off.push_back(p.id);
  for (const std::string& app : off) QV_TRY(u_.front_doors.AddressOn(app));
  QV_TRY(door_->Disconnect());
  return base::Ok();
}

api::St CloudflareDoor::SignOut(const api::Ctx&) {
  if (auto st = Disconnect(); !st) return Internal(u_.log, "disconnect Cloudflare", st.error());
  u_.log.Log("qvd: Cloudflare disconnected");
  return base::Ok();
}

DoorView CloudflareDoor::AppView(const Project& p) {
  for (const DomainConf& dc : p.domains) {
    if (dc.frontdoor != "cloudflare") continue;
    // View fills in an address only for a live name on a ready door, so a stored "live" alone
    // doesn't make the app online. With several such names, the first in the app's order gives the
    // address.
    if (api::Domain v = View(p, dc); v.route_state == "live" && !v.address.empty())
      return DoorView{"online", v.address, std::nullopt, false};
  }
  return DoorView{"offline", "", std::nullopt, false};
}

// Tells whether a token is kept, not whether it works or the door is connected. An unreadable key
// store counts as no token.
bool CloudflareDoor::TokenStored() {
  auto t = Secret(cloudflare::kTokenSecret);
  return t && t->has_value() && !(*t)->empty();
}

bool CloudflareDoor::OwnDomainFirst(const Project& p) {
  if (!FirstCFDomain(p)) return false;
  // A stored token is enough, so the own domain keeps its precedence while the door is still
  // connecting after a start.
  return Ready() || TokenStored();
}

std::vector<std::string> CloudflareDoor::FullZones() {
  std::string remote;
  if (auto r = Secret(kRemoteDomain); r && r->has_value()) remote = **r;
  // A remote domain whose zone can be told decides alone, and the apps' names are then not looked
  // at. Otherwise the set merges names that share a zone: two names in one zone give one entry.
  if (!remote.empty())
    if (auto z = cloudflare::ZoneName(remote)) return {*z};
  std::set<std::string> zones;
  for (const Project& p : u_.apps.All())
    for (const DomainConf& dc : p.domains)
      if (dc.frontdoor == "cloudflare" && !dc.name.empty())
        if (auto z = cloudflare::ZoneName(dc.name)) zones.insert(*z);
  return {zones.begin(), zones.end()};
}

api::Domain CloudflareDoor::View(const Project& p, const DomainConf& dc) {
  api::Domain v;
  v.name = dc.name;
  v.route_state = dc.route_state;
  // Cloudflare's edge ends the visitor's TLS for a name on the tunnel, so
  // such a name usually has none here; the proxy's own store is what is
  // told, whichever door serves the name.
  v.cert = u_.has_certificate(dc.name);
  // A name on another door, or still waiting, stops here with its stored state and certificate;
  // the inner door knows nothing to add.
  if (dc.frontdoor != "cloudflare") return v;
  const cloudflare::DoorView door = door_->View();
  const auto info = door_->InfoOf(p.id, dc.name);
  if (info) {
    v.nameservers = info->ns;
    v.registrar = info->registrar;
    v.error = Copy(info->err);
  }
  v.only_address = NoAddressAfter(p, dc.name);
  // The order of these cases matters. An offline app hides everything else, its errors and
  // nameservers included. Next, a door in error shows its own error on the names, except those
  // waiting for nameservers, which keep that state and their own details. Last, a stored "live" is
  // believed only while the door is ready; otherwise it reads "connecting" with no address.
  if (p.offline) {
    v.route_state = "offline";
    v.error.reset();
    v.nameservers.clear();
  } else if (door.state == "error" && door.err && dc.route_state != "nameservers") {
    v.route_state = "connecting";
    v.error = Copy(door.err);
  } else if (dc.route_state == "live") {
    if (door.state != "ready") {
      v.route_state = "connecting";
    } else {
      v.address = info && !info->addr.empty() ? info->addr : "https://" + base::Lower(dc.name);
    }
  }
  return v;
}

// Whether the app would still be reachable through Cloudflare without this name. The name itself
// is left out of the search, and an offline app or a door that isn't ready has no live name at
// all.
bool CloudflareDoor::OtherLive(const Project& p, const std::string& name) {
  if (p.offline || !Ready()) return false;
  return std::any_of(p.domains.begin(), p.domains.end(), [&](const DomainConf& dc) {
    return dc.frontdoor == "cloudflare" && dc.name != name && dc.route_state == "live";
  });
}

bool CloudflareDoor::NoAddressAfter(const Project& p, const std::string& name) {
  // Another live name, or a Tailscale address already online, means the app keeps an address.
  if (OtherLive(p, name) || u_.doors.AppView(kTailscaleDoor, p).state == "online") return false;
  if (!u_.doors.Ready(kTailscaleDoor) || p.frontdoor.tailscale != "on") return true;
  // Stays -1 when there is no front to ask, so an unknown count isn't taken for zero. With
  // Tailscale ready and on for the app, only exactly 0 free addresses means it would end up with
  // none.
  int free = -1;
  u_.serving.front.With([&](front::Front& f) { free = f.TailscaleFreeAddresses(); });
  return free == 0;
}

// ---- what the door asks of the daemon -------------------------------------------

base::Result<std::optional<std::string>> CloudflareDoor::Secret(const std::string& name) {
  // Two levels of answer: an error when the store can't be read, an empty optional when nothing is
  // stored under the name. Callers therefore test both before reading the value with a double
  // dereference.
  QV_ASSIGN(auto values, u_.stores.keys().Values(kHost, kPrivate));
  auto it = values.find(name);
  if (it == values.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
base::Status CloudflareDoor::SetSecret(const std::string& name, const std::string& value) {
  return u_.stores.keys().Set(kHost, name, kPrivate, value);
}
base::Status CloudflareDoor::DeleteSecret(const std::string& name) { return u_.stores.keys().Delete(kHost, name); }

std::vector<cloudflare::Target> CloudflareDoor::Targets(const std::string& app) {
  std::vector<cloudflare::Target> out;
  if (IsDashboard(app)) {
    if (RemoteDomain* own = u_.dashboard_domain())
      if (auto t = own->Targets())
        for (const CFTarget& x : *t) out.push_back({x.name, x.state});
    return out;
  }
  auto p = u_.apps.Get(app);
  // An app that is offline or has no current release has nothing to serve, so it yields no targets
  // although its names stay in the registry; Names still lists them.
  if (!p || p->offline || u_.releases.CurrentID(app).empty()) return out;
  for (const DomainConf& dc : p->domains)
    if (dc.frontdoor == "cloudflare") out.push_back({dc.name, dc.route_state});
  return out;
}

std::vector<cloudflare::Target> CloudflareDoor::Names(const std::string& app) {
  if (IsDashboard(app)) return Targets(app);
  std::vector<cloudflare::Target> out;
  auto p = u_.apps.Get(app);
  if (!p) return out;
  for (const DomainConf& dc : p->domains)
    if (dc.frontdoor == "cloudflare") out.push_back({dc.name, dc.route_state});
  return out;
}

// Gives back the choice SaveName stored with the name, since the caller's context is gone by the
// time the door connects it. An unknown app or name gives false.
bool CloudflareDoor::NoNewZone(const std::string& app, const std::string& name) {
  auto p = u_.apps.Get(app);
  if (!p) return false;
  for (const DomainConf& dc : p->domains)
    if (dc.frontdoor == "cloudflare" && dc.name == name) return dc.no_new_zone;
  return false;
}

void CloudflareDoor::SetRouteState(const std::string& app, const std::string& name, const std::string& state) {
  if (IsDashboard(app)) {
    RemoteDomain* own = u_.dashboard_domain();
    if (!own) return;
    // The dashboard has no record in the app registry, so its state goes to the RemoteDomain,
    // together with the address, nameservers, registrar and error the door holds for it.
    CFDetails det;
    if (auto info = door_->InfoOf(app, name)) {
      det.addr = info->addr;
      det.ns = info->ns;
      det.registrar = info->registrar;
      det.err = Copy(info->err);
    }
    own->SetDashCF(name, state, det);
    return;
  }
  auto st = u_.apps.UpdateIf(app, [&](Project& p) {
    bool changed = false;
    for (DomainConf& dc : p.domains)
      if (dc.frontdoor == "cloudflare" && dc.name == name && dc.route_state != state) {
        dc.route_state = state;
        changed = true;
      }
    return changed;
  });
  // An app deleted while the door was still working on its name is expected, so that error isn't
  // logged.
  if (!st && !base::Is(st.error(), api::ErrNotFound))
    u_.log.Logf("qvd: {}: keep the state of {}: {}", app, name, st.error().Message());
}

std::string CloudflareDoor::AppState(const std::string& app) {
  auto p = u_.apps.Get(app);
  return p ? u_.views.View(*p).state : "";
}

std::vector<std::string> CloudflareDoor::CloudflareApps() {
  std::vector<std::string> out;
  for (const Project& p : u_.apps.All())
    if (FirstCFDomain(p)) out.push_back(p.id);
  // The dashboard's name lives in the key store rather than in the registry, so it is added by
  // hand under the dashboard's id.
  if (auto r = Secret(kRemoteDomain); r && r->has_value() && !(*r)->empty()) out.emplace_back(kDashboardID);
  return out;
}

void CloudflareDoor::MoveWaiting() {
  auto st = u_.apps.UpdateEach([](Project& p) {
    bool changed = false;
    // Takes over each waiting name, whether it was saved without a token or put back by
    // DropToWaiting. A name that was live before a disconnect returns as "connecting" and has to
    // become live again.
    for (DomainConf& dc : p.domains)
      if (dc.route_state == "waiting") {
        dc.frontdoor = "cloudflare";
        dc.route_state = "connecting";
        changed = true;
      }
    return changed;
  });
  if (!st) u_.log.Logf("qvd: cloudflare: keep the waiting domains: {}", st.error().Message());
}

void CloudflareDoor::DropToWaiting() {
  auto st = u_.apps.UpdateEach([](Project& p) {
    bool changed = false;
    for (DomainConf& dc : p.domains)
      if (dc.frontdoor == "cloudflare") {
        // Clearing the door as well as the state takes the name out of Targets, Names and
        // RoutedNames, while the app keeps it in its list, ready for MoveWaiting.
        dc.frontdoor.clear();
        dc.route_state = "waiting";
        changed = true;
      }
    return changed;
  });
  if (!st) u_.log.Logf("qvd: cloudflare: keep the domains waiting: {}", st.error().Message());
}

void CloudflareDoor::Emit(const std::string& type, const nlohmann::ordered_json& fields) {
  api::Event ev;
  ev.type = type;
  // Missing fields read as empty strings, so an event may carry only some of them.
  ev.provider = fields.value("provider", "");
  ev.project = fields.value("project", "");
  // The online dashboard's name reports through its own state only.
  if (IsDashboard(ev.project)) return;
  ev.state = fields.value("state", "");
  ev.address = fields.value("address", "");
  if (auto it = fields.find("error"); it != fields.end()) {
    errors::Error e;
    // Read leniently; an error that can't be parsed is left out and the event still goes out.
    if (base::json::Unmarshal(it->dump(), e, base::json::Mode::kLenient)) ev.error = std::move(e);
  }
  u_.events.Emit(std::move(ev));
}

void CloudflareDoor::Log(const std::string& line) { u_.log.Log(line); }

std::map<std::string, std::pair<std::string, std::string>> CloudflareDoor::RoutedNames() {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const Project& p : u_.apps.All())
    for (const DomainConf& dc : p.domains)
      if (dc.frontdoor == "cloudflare") out[dc.name] = {p.id, p.name};
  if (auto r = Secret(kRemoteDomain); r && r->has_value() && !(*r)->empty())
    out[**r] = {std::string(kDashboardID), ""};
  return out;
}

std::optional<std::string> CloudflareDoor::PairedHostID(const std::string& name) {
  pairing::Store* store = u_.paired();
  if (store == nullptr) return std::nullopt;
  std::optional<pairing::Machine> found = store->Get(name);
  if (!found) return std::nullopt;
  return found->host_id;
}

// ---- own domains --------------------------------------------------------------

base::Status CloudflareDoor::Save(const base::Context& ctx, const std::string& app, const std::string& name) {
  auto r = SaveName(ctx, app, name);
  if (!r) return r.error();
  return base::Ok();
}

// Checks the name against the other apps and the dashboard before storing anything, then saves it
// once. With a token the name starts as "connecting" on Cloudflare, without one as "waiting" on no
// door. Saving a name the app already has changes nothing and returns its present state.
base::Result<api::Domain> CloudflareDoor::SaveName(const base::Context& ctx, const std::string& app,
                                                   const std::string& typed) {
  auto name = api::NormalizeDomain(typed);
  if (!name) return Cat("QV-DOMAIN-008", {{"domain", api::ShownDomain(typed)}}, name.error().Message());
  QV_ASSIGN(Project p, u_.apps.Get(app));
  for (const Project& other : u_.apps.All()) {
    if (other.id == app) continue;
    const bool holds = std::any_of(other.domains.begin(), other.domains.end(),
                                   [&](const DomainConf& dc) { return dc.name == *name; });
    if (!holds) continue;
    // A caller limited to certain apps learns that the name is taken, but not which app has it.
    const bool limited = api::AppsOnly(ctx).second;
    return Cat("QV-DOMAIN-009", {{"domain", *name}}, limited ? "" : "used by " + other.name);
  }
  if (auto r = Secret(kRemoteDomain); r && r->has_value() && **r == *name)
    return Cat("QV-DOMAIN-012", {{"domain", *name}});
  const bool no_new_zone = api::NoNewZone(ctx);
  // When no new zone may be made, a ready door looks the zone up now, so a name without one is
  // refused before it is stored. If the door isn't ready the lookup is skipped, and the stored
  // flag carries the choice on.
  if (no_new_zone) {
    if (auto prov = door_->Ready()) {
      auto z = prov->Zone(cloudflare::WithoutNewZone(ctx), *name);
      if (!z) return Catalogued(cloudflare::Door::CFError(z.error(), *name));
    }
  }
  DomainConf dc;
  dc.name = *name;
  dc.route_state = "waiting";
  dc.no_new_zone = no_new_zone;
  const bool token = TokenStored();
  if (token) {
    dc.frontdoor = "cloudflare";
    dc.route_state = "connecting";
  }
  std::string state = dc.route_state;
  // The search for an existing entry runs inside the update, on the record being changed, rather
  // than on the copy read earlier. Only an app's first name becomes its main one.
  QV_TRY(u_.apps.Update(app, [&](Project& rec) {
    for (const DomainConf& have : rec.domains)
      if (have.name == dc.name) {
        state = have.route_state;
        return;
      }
    dc.main = rec.domains.empty();
    rec.domains.push_back(dc);
  }));
  // Comes after the update, because the door reads its names from the registry.
  if (token) door_->Kick(app);
  api::Domain out;
  out.name = *name;
  out.route_state = state;
  return out;
}

api::R<std::vector<api::Domain>> CloudflareDoor::Domains(const api::Ctx&, const std::string& id) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  std::vector<api::Domain> out;
  for (const DomainConf& dc : p.domains) out.push_back(u_.doors.DomainView(p, dc));
  return out;
}

// Adding a name through the relay service is that door's own.
api::R<api::Json> CloudflareDoor::AddDomain(const api::Ctx&, const std::string&, const std::string&) {
  return api::ErrNotFound;
}

api::R<api::Domain> CloudflareDoor::SaveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) {
  auto r = SaveName(ctx, id, name);
  // An unknown app passes through as not found; other errors go through Internal, which gets the
  // log.
  if (!r && !base::Is(r.error(), api::ErrNotFound)) return Internal(u_.log, "save the domain", r.error());
  return r;
}

api::R<api::Domain> CloudflareDoor::ApproveDomain(const api::Ctx&, const std::string& id, const std::string& typed) {
  auto name = api::NormalizeDomain(typed);
  if (!name) return Cat("QV-DOMAIN-008", {{"domain", api::ShownDomain(typed)}}, name.error().Message());
  QV_ASSIGN(Project p, u_.apps.Get(id));
  QV_TRY(door_->Approve(id, *name));
  // Describes the name as connecting without reading the registry again, since the door's work on
  // it may not have been recorded yet.
  DomainConf dc;
  dc.name = *name;
  dc.route_state = "connecting";
  dc.frontdoor = "cloudflare";
  return View(p, dc);
}

void CloudflareDoor::TailscaleBack(const std::string& app, std::chrono::nanoseconds limit) {
  auto p = u_.apps.Get(app);
  // Nothing is started once the caller's time is used up, nor for an app that has Tailscale off,
  // is offline or has no release.
  if (!p || limit <= 0ns) return;
  if (p->frontdoor.tailscale != "on" || p->offline || u_.releases.CurrentID(app).empty()) return;
  if (u_.doors.AppView(kTailscaleDoor, *p).state == "online") return;
  auto run = u_.front_doors.StartExpose(app, false);
  // The limit bounds the waiting only: the context isn't passed to StartExpose. The loop looks
  // every 100 ms, so it can overrun the limit by about that much.
  auto [ctx, cancel] = base::Context::WithTimeout(u_.ctx, limit);
  while (!run->done.IsClosed() && !ctx.Done()) (void)run->done.WaitFor(100ms);
  cancel();
}

api::R<api::Project> CloudflareDoor::RemoveDomain(const api::Ctx& ctx, const std::string& id,
                                                  const std::string& typed) {
  // Started before any work, so the wait for Tailscale at the end can be shortened by what the
  // removal took.
  const auto began = std::chrono::steady_clock::now();
  QV_ASSIGN(Project p, u_.apps.Get(id));
  auto name = api::NormalizeDomain(typed);
  // Points into the local copy p, so it stays valid after the registry's own entry is erased
  // below.
  const DomainConf* held = nullptr;
  if (name)
    for (const DomainConf& dc : p.domains)
      if (dc.name == *name) held = &dc;
  bool owned = false;
  // A name can be gone from the app's list while the account still has its record, as after a
  // failed deletion. Ownership at the provider lets such a removal be asked for again.
  if (name)
    if (auto prov = door_->Ready()) owned = prov->Owns(id, *name);
  // Refused when the name can't be read, when neither the app nor the account has it, or when a
  // cleanup request names a domain the app still holds.
  if (!name || (held && api::DomainCleanup(ctx)) || (!held && !owned))
    return Cat("QV-DOMAIN-019", {{"app", p.name}, {"domain", api::ShownDomain(typed)}});
  const bool on_cf = held && held->frontdoor == "cloudflare";
  const bool last = on_cf && !OtherLive(p, *name);
  // Turned on before the name goes; if that fails, nothing has been removed yet.
  if (last)
    if (auto st = u_.front_doors.AddressOn(id); !st) return Internal(u_.log, "remove the domain", st.error());
  if (held) {
    QV_TRY(u_.apps.Update(id, [&](Project& rec) {
      std::erase_if(rec.domains, [&](const DomainConf& dc) { return dc.name == *name; });
      // Keeps one main name while names remain: removing main a from a, b, c makes b the main one.
      if (!rec.domains.empty() &&
          std::none_of(rec.domains.begin(), rec.domains.end(), [](const DomainConf& dc) { return dc.main; }))
        rec.domains.front().main = true;
    }));
  }
  base::Status removed = base::Ok();
  if (on_cf || owned) {
    // The account's record must not stay half-changed because the caller
    // went away.
    auto [rctx, rcancel] = base::Context::WithTimeout(base::Context::WithoutCancel(ctx), 15s);
    removed = door_->RemoveName(rctx, id, *name);
    rcancel();
  }
  // Runs even when the record couldn't be deleted, because the registry has already dropped the
  // name.
  u_.routes.RefreshRoutes();
  if (last) {
    const auto spent = std::chrono::steady_clock::now() - began;
    // Aims to finish within 50 seconds overall, with at most 40 for Tailscale: after 5 seconds of
    // work it may wait 40, after 15 it may wait 35, and after 50 it isn't started.
    TailscaleBack(id, std::min<std::chrono::nanoseconds>(50s - spent, 40s));
  }
  // The domain is already off the app at this point; the error tells the caller that its record at
  // Cloudflare remains, with the most exact reason known.
  if (!removed) {
    u_.log.Logf("qvd: {}: domain {} off, its record not deleted yet: {}", id, *name, removed.error().Message());
    std::string reason = "Cloudflare couldn't be reached";
    if (base::Is(removed.error(), cloudflare::ErrCFStarting))
      reason = "Cloudflare is still starting on this computer";
    else if (const auto* a = cloudflare::AsAPIError(removed.error()))
      reason = a->Message();
    return Cat("QV-DOMAIN-020", {{"domain", *name}, {"app", p.name}, {"reason", reason}}, removed.error().Message());
  }
  u_.log.Logf("qvd: {}: domain {} removed", id, *name);
  // Read again, since p still lists the removed name.
  QV_ASSIGN(Project now, u_.apps.Get(id));
  return u_.views.View(now);
}

api::R<api::Json> CloudflareDoor::ListDomainMove(const api::Ctx& ctx, const std::string& ref) {
  auto listed = door_->ListDomainMove(ctx, ref);
  if (!listed) return Internal(u_.log, "list the names to move", listed.error());
  api::Json out = api::Json::object();
  out["tunnel"] = listed->tunnel;
  // Left out when empty, so a client can tell by the key's presence whether there is a move to
  // pass to ApplyDomainMove.
  if (!listed->move.empty()) out["move"] = listed->move;
  api::Json names = api::Json::array();
  for (const auto& n : listed->names) names.push_back({{"name", n.name}, {"app", n.app}});
  out["names"] = std::move(names);
  return out;
}

api::R<api::Json> CloudflareDoor::ApplyDomainMove(const api::Ctx& ctx, const std::string& move) {
  auto moved = door_->ApplyDomainMove(ctx, move);
  if (!moved) {
    // An unknown move is the caller's mistake, so it answers as not found instead of as an
    // internal failure.
    if (base::Is(moved.error(), cloudflare::ErrNoMove)) return api::ErrNotFound;
    return Internal(u_.log, "move the names", moved.error());
  }
  api::Json names = api::Json::array();
  for (const auto& n : *moved) names.push_back({{"name", n.name}, {"app", n.app}});
  return api::Json{{"moved", std::move(names)}};
}

// The host id is fetched once, here, while the certificate, dashboard and pairing lookups are
// passed on as functions and asked at each use. The designated initializers must follow the order
// in which Uses declares its fields.
std::unique_ptr<FrontDoor> MakeCloudflareDoor(const DoorServices& s) {
  return std::make_unique<CloudflareDoor>(CloudflareDoor::Uses{
      .log = s.log,
      .cfg = s.cfg,
      .hooks = s.hooks,
      .ctx = s.ctx,
      .events = s.events,
      .apps = s.apps,
      .releases = s.releases,
      .stores = s.stores,
      .serving = s.serving,
      .routes = s.routes,
      .front_doors = s.front_doors,
      .views = s.views,
      .doors = s.doors,
      .host_id = s.host_id(),
      .has_certificate = s.has_certificate,
      .dashboard_domain = s.dashboard_domain,
      .paired = s.paired,
  });
}

}  // namespace qv::daemon
