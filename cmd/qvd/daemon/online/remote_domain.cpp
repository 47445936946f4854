/*
 * Keeps the dashboard's own domain name in the host secrets and its reported route state in
 * memory, and joins the two into one view. Set, remove and approve requests change the secret or
 * call the door, then answer with the access view. In the other direction, the worker asks Targets
 * what to serve and its reports arrive through SetDashCF, which passes liveness on to the guard
 * and the online part. The in-memory state sits under cf_mu_, which is released before calls into
 * the guard, the doors or the online part.
 */
#include "cmd/qvd/daemon/online/remote_domain.h"

#include <algorithm>

#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "cmd/qvd/daemon/online/remote_access.h"
#include "cmd/qvd/daemon/online/remote_seams.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "core/api/domain.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kHost = "host";
constexpr std::string_view kGiveName = "give the online dashboard its own name";
constexpr std::string_view kTakeName = "take the online dashboard off its own name";


// The zone of the connected account that name lies in; "" for none.
std::string ZoneOf(const std::string& name, const std::vector<std::string>& zones) {
  // The longest matching zone wins: with zones example.com and dev.example.com, a.dev.example.com
  // gives dev.example.com. The zones are lowercased here but name is not, so callers pass it in
  // lower case.
  std::string best;
  for (const std::string& z : zones) {
    std::string zone = base::Lower(z);
    // The added dot keeps the match on a label boundary, so shopexample.com does not lie in
    // example.com.
    const bool under = name == zone || (name.size() > zone.size() && name.ends_with("." + zone));
    if (under && zone.size() > best.size()) best = zone;
  }
  return best;
}

}  // namespace

std::string RemoteDomain::DashCF() {
  std::lock_guard lk(cf_mu_);
  return cf_dash_;
}

std::optional<api::Domain> RemoteDomain::View() {
  const std::string name = u_.online->Access().StoredDomain();
  if (name.empty()) return std::nullopt;
  std::string state;
  CFDetails info;
  {
    // State and details are copied under one lock so that they belong to the same report.
    std::lock_guard lk(cf_mu_);
    state = cf_dash_;
    if (info_) info = *info_;
  }
  const bool ready = u_.doors->Ready(kCloudflareDoor);
  api::Domain v;
  v.name = name;
  v.route_state = state.empty() ? "connecting" : state;
  v.nameservers = info.ns;
  v.registrar = info.registrar;
  v.error = info.err;
  // A missing token outranks whatever was last reported: the error and nameservers are dropped
  // from the view, while the stored state stays as it was.
  if (!u_.front_doors->CloudflareToken()) {
    v.route_state = "waiting";
    v.error.reset();
    v.nameservers.clear();
  } else if (v.route_state == "live") {
    if (ready) {
      v.address = info.addr.empty() ? "https://" + name : info.addr;
      v.error.reset();
    } else {
      // A reported "live" counts only while the door is ready; until then the view says connecting
      // and carries no address.
      v.route_state = "connecting";
    }
  }
  return v;
}

std::string RemoteDomain::Suggest() {
  std::vector<std::string> names;
  {
    auto apps = u_.apps->Lock();
    for (const auto& [id, p] : apps.apps()) {
      for (const DomainConf& dc : p.domains) {
        if (dc.frontdoor != "cloudflare") continue;
        names.push_back(base::Lower(dc.name));
        // One name per app is enough: its first domain on Cloudflare.
        break;
      }
    }
  }
  // Sorting makes the suggestion independent of registry order. With blog.a.com and shop.b.com,
  // both in connected zones, the answer is console.a.com; a name outside the zones is passed over.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> zones = u_.doors->CloudflareZones();
  for (const std::string& n : names) {
    if (std::string zone = ZoneOf(n, zones); !zone.empty()) return "console." + zone;
  }
  return "";
}

void RemoteDomain::SetDashCF(const std::string& name, const std::string& state, const CFDetails& details) {
  const std::string stored = u_.online->Access().StoredDomain();
  if (stored.empty() || base::Lower(name) != stored) return;
  {
    std::lock_guard lk(cf_mu_);
    cf_dash_ = state;
    info_ = details;
  }
  // Empty unless the state is "live", even if the details carry an address. The guard's flag and
  // the published address both derive from this string, so they agree.
  const std::string live = state != "live" ? "" : details.addr.empty() ? "https://" + stored : details.addr;
  if (auto g = u_.online->Guard()) g->SetDomain(stored, !live.empty());
  // The outside watcher that would be told of a new address is not part of
  // this build.
  (void)u_.online->SetDomLive(live);
}

void RemoteDomain::ClearDashCF() {
  {
    std::lock_guard lk(cf_mu_);
    cf_dash_.clear();
    info_.reset();
  }
  if (auto g = u_.online->Guard()) g->SetDomain("", false);
  (void)u_.online->SetDomLive("");
}

std::optional<std::vector<CFTarget>> RemoteDomain::Targets() {
  const std::string stored = u_.online->Access().StoredDomain();
  if (stored.empty() || !u_.online->Guard()) return std::nullopt;
  return std::vector<CFTarget>{{stored, DashCF()}};
}

void RemoteDomain::Stopped() {
  if (DashCF() == "live") {
    CFDetails kept;
    {
      // Copied in a scope of its own because SetDashCF locks cf_mu_ again, and a std::mutex must
      // not be locked twice by one thread. Nameservers, registrar and error survive; the address
      // does not.
      std::lock_guard lk(cf_mu_);
      if (info_) kept = *info_;
    }
    kept.addr.clear();
    SetDashCF(u_.online->Access().StoredDomain(), "connecting", kept);
  }
  u_.doors->CloudflareKick(std::string(kDashboardID));
}

api::R<api::Json> RemoteDomain::SetRemoteDomain(const api::Ctx& ctx, const std::string& typed) {
  RemoteAccess& access = u_.online->Access();
  auto name = api::NormalizeDomain(typed);
  if (!name)
    return Catalogued(CatalogErr("QV-DOMAIN-008", {{"domain", api::ShownDomain(typed)}}, name.error().Message()));
  // The checks from here to the zone test come before the first write, so a refused name leaves
  // the stored one and its state untouched.
  if (!u_.doors->Ready(kCloudflareDoor)) return Catalogued(CatalogErr("QV-DOMAIN-010", {}, ""));
  if (!access.Creds()) return Catalogued(CatalogErr("QV-DOMAIN-011", {}, ""));
  {
    auto apps = u_.apps->Lock();
    for (const auto& [id, p] : apps.apps()) {
      for (const DomainConf& dc : p.domains) {
        // Only an exact match clashes, whatever front door the app's domain uses: an app on
        // shop.example.com does not block console.example.com.
        if (base::Lower(dc.name) == *name)
          return Catalogued(CatalogErr("QV-DOMAIN-009", {{"domain", *name}}, "used by " + p.name));
      }
    }
  }
  if (ZoneOf(*name, u_.doors->CloudflareZones()).empty())
    return Catalogued(CatalogErr("QV-DOMAIN-013", {{"domain", *name}}, ""));

  const std::string stored = access.StoredDomain();
  if (*name != stored) {
    // The old name leaves with its state; the worker restarted below puts
    // only the new one on the tunnel.
    if (!stored.empty()) ClearDashCF();
    if (base::Status st = u_.secrets->Set(kHost, kRemoteDomain, keys::kPrivate, *name); !st)
      return Internal(u_.log, kGiveName, st.error());
  }
  // Runs for an unchanged name too, so repeating the request after a failure here tries again
  // without another write.
  if (base::Status st = u_.online->Sync(ctx); !st) return Internal(u_.log, kGiveName, st.error());
  if (auto g = u_.online->Guard()) {
    // Saving the same name again keeps a live domain live. After a change from a live name,
    // ClearDashCF has emptied the live address, so the new name starts as not live until the
    // worker reports it.
    const bool same = g->AllHosts().domain == *name;
    g->SetDomain(*name, same && !u_.online->State().dom_live.empty());
  }
  u_.doors->CloudflareKick(std::string(kDashboardID));
  return access.View();
}

api::R<api::Json> RemoteDomain::RemoveRemoteDomain(const api::Ctx&) {
  RemoteAccess& access = u_.online->Access();
  // With nothing stored this is a no-op that still answers with the view, so removing twice
  // succeeds.
  if (!access.StoredDomain().empty()) {
    ClearDashCF();
    if (base::Status st = u_.secrets->Delete(kHost, kRemoteDomain); !st)
      return Internal(u_.log, kTakeName, st.error());
    // With no name stored the worker finds nothing to put on the tunnel.
    u_.doors->CloudflareKick(std::string(kDashboardID));
  }
  return access.View();
}

api::R<api::Json> RemoteDomain::ApproveRemoteDomain(const api::Ctx&, const std::string& typed) {
  RemoteAccess& access = u_.online->Access();
  auto name = api::NormalizeDomain(typed);
  if (!name)
    return Catalogued(CatalogErr("QV-DOMAIN-008", {{"domain", api::ShownDomain(typed)}}, name.error().Message()));
  // The approval must repeat the stored name after normalising; a mismatch gets the same answer as
  // a door that is not ready.
  if (!u_.doors->Ready(kCloudflareDoor) || *name != access.StoredDomain())
    return Catalogued(CatalogErr("QV-DOMAIN-018", {{"domain", *name}}, ""));
  // The door treats the online address as one more app: the approval sets
  // the name connecting (through the state it reports for the dashboard)
  // and restarts its worker.
  QV_TRY(u_.doors->CloudflareApprove(std::string(kDashboardID), *name));
  return access.View();
}

}  // namespace qv::daemon
