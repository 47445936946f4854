// The route push: the registry's picture of what is served, built and sent
// to the front by publish::RoutePusher, one push at a time.
#include "base/http/server.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/front/front.h"
#include "qvd/front/front_socket.h"
#include "qvd/proxy/preview.h"
#include "qvd/publish/routes.h"

namespace qv::daemon {

namespace {

// The braces fill proxy::Route by position, so this order has to match its member order.
proxy::Route ToProxy(const publish::Route& r) { return proxy::Route{r.project, r.gated, r.password_hash, r.headers}; }

std::map<std::string, proxy::Route> ToProxy(const std::map<std::string, publish::Route>& in) {
  std::map<std::string, proxy::Route> out;
  for (const auto& [k, r] : in) out.emplace(k, ToProxy(r));
  return out;
}

// The push's view of the daemon's front: each call goes to the front that
// runs at that moment, and to none once it is closed.
class FrontSink final : public publish::Front {
 public:
  explicit FrontSink(FrontHandle& f) : f_(f) {}
  // With's result is dropped here and in the setters below: a call made while no front is set does
  // nothing and reports nothing.
  void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) override {
    f_.With([&](front::Front& f) { f.SetUpstreams(app, urls); });
  }
  void SetShielded(const std::vector<std::string>& apps) override {
    f_.With([&](front::Front& f) { f.SetShielded(apps); });
  }
  void SetBackend(const std::vector<std::string>& apps, const std::string& gateway) override {
    f_.With([&](front::Front& f) { f.SetBackend(apps, gateway); });
  }
  void SetProjects(const std::map<std::string, publish::Route>& projects) override {
    // Converted before With, so the handle's lock is held for the front's own call and not for the
    // copying.
    auto routes = ToProxy(projects);
    f_.With([&](front::Front& f) { f.SetProjects(routes); });
  }
  void SetRoutes(const std::map<std::string, publish::Route>& routes) override {
    auto hosts = ToProxy(routes);
    f_.With([&](front::Front& f) { f.SetRoutes(hosts); });
  }

 private:
  FrontHandle& f_;
};

}  // namespace

// Waits for a With call under way, which is why LocalFront can destroy its front right after
// Set(nullptr).
void FrontHandle::Set(front::Front* f) {
  std::lock_guard lk(mu_);
  front_ = f;
  // The old callback holds a raw pointer to the front it was made for, so it goes with that front.
  // SetConnected therefore has to come after Set, as in MakeCore.
  connected_ = nullptr;
}

void FrontHandle::SetConnected(std::function<bool()> connected) {
  std::lock_guard lk(mu_);
  connected_ = std::move(connected);
}

// Without a callback a set front counts as connected, which is the case for the front inside the
// daemon. The callback runs under mu_, so it must not call back into this handle.
bool FrontHandle::Connected() const {
  std::lock_guard lk(mu_);
  return front_ != nullptr && (!connected_ || connected_());
}

// With front "socket" this is true as soon as the link's core is set, even while Connected() is
// still false.
bool FrontHandle::Present() const {
  std::lock_guard lk(mu_);
  return front_ != nullptr;
}

RoutePush::RoutePush(FrontHandle& front) : front_(front) {}
RoutePush::~RoutePush() = default;

void RoutePush::Refresh(const std::function<publish::RouteHooks()>& hooks) {
  publish::RoutePusher* pusher = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!pusher_) {
      sink_ = std::make_unique<FrontSink>(front_);
      publish::RouteHooks h = hooks();
      // Replaces whatever front the hooks carried. sink_ is declared before pusher_, so it is
      // destroyed after the pusher that points to it.
      h.front = sink_.get();
      pusher_ = std::make_unique<publish::RoutePusher>(std::move(h));
    }
    pusher = pusher_.get();
  }
  // Called with mu_ released: the snapshot hook takes mu_ again through Upstreams(), which would
  // deadlock on this thread. The pointer stays good because pusher_ is never replaced once made.
  pusher->Refresh();
}

// Changes the table only; the front learns of it from a snapshot taken by a later push.
void RoutePush::SetUpstream(const std::string& app_id, const std::string& address) {
  std::lock_guard lk(mu_);
  if (address.empty()) {
    upstreams_.erase(app_id);
  } else {
    upstreams_[app_id] = address;
  }
}

std::map<std::string, std::string> RoutePush::Upstreams() const {
  std::lock_guard lk(mu_);
  return upstreams_;
}

// push keeps a reference to front, so front has to stay declared before it in Serving.
Serving::Serving() : push(front) {}
Serving::~Serving() = default;

// The hooks are built at the first push and kept, so they capture this and look up the relay, the
// starts and the gateway at each call instead of storing what they were at first.
void AppServing::RefreshRoutes() {
  s_.push.Refresh([this] {
    publish::RouteHooks h;
    h.snapshot = [this] {
      publish::RouteState st;
      {
        // The registry stays locked for this block alone; the relay and the push's own lock are
        // used after it ends.
        auto apps = apps_.Lock();
        for (const auto& [id, p] : apps.apps()) {
          publish::RouteApp a;
          a.id = id;
          a.kind = p.kind;
          a.visibility = p.visibility;
          a.offline = p.offline;
          a.backend = p.database && p.database->backend;
          a.shield = !p.shield_off;
          if (p.edge) a.test_host = p.edge->test_hostname;
          for (const DomainConf& dc : p.domains) a.domains.push_back({dc.name, dc.route_state});
          st.apps.push_back(std::move(a));
        }
      }
      // Loaded once, so the null check and both calls see the same relay. With none, both fields
      // keep their defaults.
      if (RelayRoutes* relay = relay_.load()) {
        st.relay_signed_in = relay->SignedIn();
        st.has_tunnel = relay->HasTunnel();
      }
      st.online_access = s_.online_access.load();
      // gateway_front is a plain string written before the port is stored, so seeing a port above
      // 0 makes it fit to read. The port number itself is not passed on.
      if (s_.gateway_port.load() > 0) st.gateway = s_.gateway_front;
      st.fixed_upstreams = s_.push.Upstreams();
      st.sandbox_disabled = cfg_.sandbox.disabled;
      return st;
    };
    h.store = releases_.store();
    // Running apps are served from their live copies.
    h.copies = [this](const std::string& app) {
      const AppStarts* s = Starts();
      // Until the starts exist, an app simply has no copies.
      return s ? s->Upstreams(app) : std::vector<std::string>{};
    };
    h.gate_hashes = [this](const std::vector<std::string>& ids) { return GateHashes(ids); };
    h.set_sites = [this](const std::map<std::string, std::vector<releases::Rewrite>>& sites) {
      s_.sites.Set(sites);
    };
    h.front_pairs = [this](const std::map<std::string, std::vector<std::string>>& ups) { return net_.ReachPairs(ups); };
    h.front_net = [this](const std::vector<std::string>& pairs, bool grow) { net_.FrontNet(pairs, grow); };
    h.tunnel = [this](const std::vector<std::string>& hosts) {
      if (RelayRoutes* relay = relay_.load()) relay->TunnelRoutes(hosts);
    };
    return h;
  });
  // Runs after every refresh on the caller's thread, unlike the lambda above, which is asked once.
  for (const auto& f : after_) f();
}

}  // namespace qv::daemon
