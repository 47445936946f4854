/*
 * Turns a snapshot of app records into one complete route table and sends it on, one push at a
 * time. Refresh takes the snapshot, BuildRoutes fills the table from it, the release store and the
 * hooks, and PushRoutes sends the result. The table is complete before the first send, so a push
 * never mixes two snapshots.
 */
#include "qvd/publish/routes.h"

#include <algorithm>
#include <set>

#include "qvd/releases/store.h"

namespace qv::publish {
namespace {

// The live release record of an app, when it can be read.
bool LiveRecord(const releases::Store* store, const std::string& app, releases::Release* out) {
  if (store == nullptr) return false;
  auto dir = store->Current(app);
  if (!dir) return false;
  releases::ReadResult r = releases::Store::Read(*dir);
  if (r.err) return false;
  *out = std::move(r.release);
  return true;
}

}  // namespace

std::string StaticUpstream(const std::string& app) { return "http://" + std::string(kStaticHost) + "/" + app; }

RouteTable BuildRoutes(const RouteState& state, const RouteHooks& hooks) {
  RouteTable t;
  std::map<std::string, std::string> kinds;
  std::vector<std::string> gated;

  for (const RouteApp& app : state.apps) {
    // Only this loop asks for a current release: the shield list and the host routes below take
    // offline and unreleased apps too.
    if (app.offline || hooks.store == nullptr || hooks.store->CurrentID(app.id).empty()) continue;
    Route r;
    // Any value but "public" gates the app, an empty or unknown one included.
    r.gated = app.visibility != "public";
    t.projects[app.id] = r;
    kinds[app.id] = app.kind;
    if (r.gated) gated.push_back(app.id);
    if (app.backend) t.backend.push_back(app.id);
  }
  for (const RouteApp& app : state.apps)
    if (app.shield) t.shielded.push_back(app.id);
  std::sort(t.backend.begin(), t.backend.end());
  std::sort(t.shielded.begin(), t.shielded.end());

  for (const RouteApp& app : state.apps) {
    if (!app.test_host.empty() && state.relay_signed_in) {
      // The test host is gated even when the app itself is public.
      t.routes[app.test_host] = Route{app.id, true, "", {}};
      gated.push_back(app.id);
    }
    for (const Domain& d : app.domains)
      if (d.state == "acme-only" || d.state == "public") t.routes[d.name] = Route{app.id, false, "", {}};
  }
  // Upstream sources run from weakest to strongest claim: running copies overwrite a fixed
  // address, and the static placeholder fills in only where neither gave one.
  for (const auto& [app, addr] : state.fixed_upstreams) t.upstreams[app] = {addr};

  // From here on nothing holds the daemon's lock.
  for (auto& [id, route] : t.projects) {
    releases::Release rel;
    if (LiveRecord(hooks.store, id, &rel)) route.headers = rel.headers;
  }
  if (hooks.copies) {
    for (const RouteApp& app : state.apps) {
      std::vector<std::string> ups = hooks.copies(app.id);
      if (!ups.empty()) t.upstreams[app.id] = std::move(ups);
    }
  }
  for (const auto& [id, kind] : kinds) {
    if (kind != "static" || t.upstreams.count(id) != 0) continue;
    t.upstreams[id] = {StaticUpstream(id)};
    releases::Release rel;
    // An unreadable release still yields an entry, with no rewrites.
    t.sites[id] = LiveRecord(hooks.store, id, &rel) ? rel.rewrites : std::vector<releases::Rewrite>{};
  }

  std::sort(gated.begin(), gated.end());
  gated.erase(std::unique(gated.begin(), gated.end()), gated.end());
  std::map<std::string, std::string> hashes;
  if (hooks.gate_hashes && !gated.empty()) hashes = hooks.gate_hashes(gated);
  auto hash = [&](Route& r, const std::string& key) {
    if (!r.gated) return;
    // Project entries leave project empty and are keyed by app id; host entries are keyed by host
    // name, so "web.test.example" finds its hash under its project "web".
    auto it = hashes.find(r.project.empty() ? key : r.project);
    // Without a hash the route stays gated, with an empty hash.
    r.password_hash = it == hashes.end() ? "" : it->second;
  };
  for (auto& [key, r] : t.projects) hash(r, key);
  for (auto& [key, r] : t.routes) hash(r, key);

  if (state.online_access) {
    t.projects[std::string(kDashboardID)] = Route{};
    t.projects[std::string(kMCPID)] = Route{};
  }
  if (!state.gateway.empty())
    t.gateway_url = state.gateway.starts_with("unix:") ? state.gateway : "http://" + state.gateway;
  for (const auto& [host, r] : t.routes) t.tunnel_hosts.push_back(host);  // a map's keys: sorted, once
  return t;
}

void PushRoutes(const RouteTable& t, const RouteState& state, const RouteHooks& hooks) {
  if (hooks.set_sites) hooks.set_sites(t.sites);
  std::vector<std::string> pairs;
  bool net = !state.sandbox_disabled && hooks.front_net;
  if (net) {
    // The same pairs serve both calls: added before the front hears of new upstreams, set as the
    // full list once it has all its routes.
    if (hooks.front_pairs) pairs = hooks.front_pairs(t.upstreams);
    hooks.front_net(pairs, true);
  }
  if (hooks.front) {
    for (const auto& [app, urls] : t.upstreams)
      if (!urls.empty()) hooks.front->SetUpstreams(app, urls);
    hooks.front->SetShielded(t.shielded);
    hooks.front->SetBackend(t.backend, t.gateway_url);
  }
  if (hooks.signin_check) hooks.signin_check();
  if (hooks.front) {
    hooks.front->SetProjects(t.projects);
    hooks.front->SetRoutes(t.routes);
  }
  if (hooks.lan_sync) hooks.lan_sync();
  if (net) hooks.front_net(pairs, false);
  if (state.has_tunnel && hooks.tunnel) hooks.tunnel(t.tunnel_hosts);
}

void RoutePusher::Refresh() {
  uint64_t mine;
  {
    std::lock_guard g(gen_mu_);
    // The number is taken before waiting. If push 1 runs while 2 and 3 wait, whichever gets the
    // lock next reads upto = 3 and pushes; the other then finds done_ = 3 and returns.
    mine = ++asked_;
  }
  std::unique_lock push(push_mu_, std::try_to_lock);
  if (!push.owns_lock()) {
    if (on_wait) on_wait();
    push.lock();
  }
  uint64_t upto;
  {
    std::lock_guard g(gen_mu_);
    if (done_ >= mine) return;
    // Every refresh asked for so far changed its state before asking, so
    // the snapshot below holds all of them.
    upto = asked_;
  }
  RouteState state = hooks_.snapshot ? hooks_.snapshot() : RouteState{};
  RouteTable table = BuildRoutes(state, hooks_);
  PushRoutes(table, state, hooks_);
  std::lock_guard g(gen_mu_);
  // Set only after the push has gone out, since waiters return on the strength of it.
  done_ = upto;
}

}  // namespace qv::publish
