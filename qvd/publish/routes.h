// The route table the front serves: rebuilt whole from the app records and
// the running copies after every change that affects what is served, and
// pushed to the front, the front's network access and the relay tunnel in a
// fixed order. The front keeps no decisions of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qvd/releases/record.h"

namespace qv::releases {
class Store;
}

namespace qv::publish {

// The placeholder host of a static site's upstream; the proxy knows it and
// serves such an app from the daemon's static-site socket.
inline constexpr std::string_view kStaticHost = "static.quorvane.invalid";
// The upstream of a static site that has no running copies.
std::string StaticUpstream(const std::string& app);

// The per-app ids of the online dashboard and of the MCP address.
inline constexpr std::string_view kDashboardID = "quorvane-dashboard";
inline constexpr std::string_view kMCPID = "quorvane-mcp";

struct Route {
  std::string project;
  bool gated = false;
  std::string password_hash;
  std::vector<releases::HeaderRule> headers;
  bool operator==(const Route&) const = default;
};

struct Domain {
  std::string name;
  std::string state;  // "acme-only" and "public" are routed here
};

// What the routes need of an app record.
struct RouteApp {
  std::string id;
  std::string kind;
  std::string visibility;  // "public" or "password"
  bool offline = false;
  bool backend = false;    // the app's Backend is on
  bool shield = false;     // the bot shield is on
  std::string test_host;   // the relay service's test host name; "" without relay settings
  std::vector<Domain> domains;
};

// What the daemon reads under its main lock for one push.
struct RouteState {
  std::vector<RouteApp> apps;  // every app record
  bool relay_signed_in = false;
  std::map<std::string, std::string> fixed_upstreams;  // app id -> address
  bool online_access = false;
  bool sandbox_disabled = false;
  std::string gateway;      // the backend gateway's loopback "host:port" or "unix:PATH"; "" without one
  bool has_tunnel = false;  // a relay tunnel client exists
};

// One complete picture for the front.
struct RouteTable {
  std::map<std::string, Route> projects;  // app id -> route
  std::map<std::string, Route> routes;    // host name -> route
  std::map<std::string, std::vector<std::string>> upstreams;
  std::vector<std::string> shielded;
  std::vector<std::string> backend;
  std::string gateway_url;  // "http://host:port", "unix:PATH" or ""
  std::map<std::string, std::vector<releases::Rewrite>> sites;
  std::vector<std::string> tunnel_hosts;  // sorted, each once
};

// The front process as the push sees it; each call replaces one part of
// the front's desired state.
class Front {
 public:
  virtual ~Front() = default;
  virtual void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) = 0;
  virtual void SetShielded(const std::vector<std::string>& apps) = 0;
  virtual void SetBackend(const std::vector<std::string>& apps, const std::string& gateway) = 0;
  virtual void SetProjects(const std::map<std::string, Route>& projects) = 0;
  virtual void SetRoutes(const std::map<std::string, Route>& routes) = 0;
};

// What a push reads and drives besides the front. Unset functions are
// skipped (copies and hashes then give none).
struct RouteHooks {
  std::function<RouteState()> snapshot;  // takes and releases the daemon's main lock
  const releases::Store* store = nullptr;
  // The upstream addresses of an app's running copies.
  std::function<std::vector<std::string>(const std::string& app)> copies;
  // Password-gate hashes of the given apps; an app without a password has
  // none or "".
  std::function<std::map<std::string, std::string>(const std::vector<std::string>& apps)> gate_hashes;
  // Replaces the static-site server's rewrites (under the daemon's lock).
  std::function<void(const std::map<std::string, std::vector<releases::Rewrite>>& sites)> set_sites;
  // The address and port pairs of the upstreams inside the apps' network.
  std::function<std::vector<std::string>(const std::map<std::string, std::vector<std::string>>& ups)> front_pairs;
  // Widens (grow) or sets the front's network access to the apps.
  std::function<void(const std::vector<std::string>& pairs, bool grow)> front_net;
  // Starts, on a task of its own, the restart of the sign-in service of
  // each app whose public addresses changed.
  std::function<void()> signin_check;
  std::function<void()> lan_sync;
  std::function<void(const std::vector<std::string>& hosts)> tunnel;
  Front* front = nullptr;
};

// The table for a state: every part the push sends, before any of it is
// sent.
RouteTable BuildRoutes(const RouteState& state, const RouteHooks& hooks);

// Sends a table in its order: access widened, upstreams, shield, Backend,
// the sign-in check, app and host routes, the LAN door, access narrowed,
// tunnel hosts. The front may reach old and new copies while it switches
// and loses the old ones only after it was told of the new.
void PushRoutes(const RouteTable& table, const RouteState& state, const RouteHooks& hooks);

// Runs pushes one at a time, so that an older picture never lands after a
// newer one. A call that finds another push running waits; when a push
// that began after the call was made has finished, the call's change is in
// it and the call returns without pushing again.
class RoutePusher {
 public:
  explicit RoutePusher(RouteHooks hooks) : hooks_(std::move(hooks)) {}
  void Refresh();

  // Called when a Refresh has to wait for another; a seam for tests.
  std::function<void()> on_wait;

 private:
  RouteHooks hooks_;
  std::mutex push_mu_;  // one push at a time
  std::mutex gen_mu_;   // guards the two counters
  uint64_t asked_ = 0;  // refreshes asked for
  uint64_t done_ = 0;   // every refresh up to this one is pushed
};

}  // namespace qv::publish
