// The route push: the registry's picture of what is served, built and sent
// to the front by publish::RoutePusher, one push at a time.
#include "base/http/server.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serving.h"
#include "qvd/front/front.h"
#include "qvd/front/front_socket.h"
#include "qvd/proxy/preview.h"
#include "qvd/publish/routes.h"

namespace qv::daemon {

namespace {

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
  explicit FrontSink(Serving& s) : s_(s) {}
  void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) override {
    With([&](front::Front& f) { f.SetUpstreams(app, urls); });
  }
  void SetShielded(const std::vector<std::string>& apps) override {
    With([&](front::Front& f) { f.SetShielded(apps); });
  }
  void SetBackend(const std::vector<std::string>& apps, const std::string& gateway) override {
    With([&](front::Front& f) { f.SetBackend(apps, gateway); });
  }
  void SetProjects(const std::map<std::string, publish::Route>& projects) override {
    auto routes = ToProxy(projects);
    With([&](front::Front& f) { f.SetProjects(routes); });
  }
  void SetRoutes(const std::map<std::string, publish::Route>& routes) override {
    auto hosts = ToProxy(routes);
    With([&](front::Front& f) { f.SetRoutes(hosts); });
  }

 private:
  template <class F>
  void With(F&& f) {
    std::lock_guard lk(s_.front_mu);
    if (s_.front != nullptr) f(*s_.front);
  }
  Serving& s_;
};

}  // namespace

Serving::Serving() = default;
Serving::~Serving() = default;

void Daemon::RefreshRoutes() {
  Serving& s = *serving_;
  {
    std::lock_guard lk(s.front_mu);
    if (!s.pusher) {
      s.sink = std::make_unique<FrontSink>(s);
      publish::RouteHooks h;
      h.snapshot = [this] {
        publish::RouteState st;
        std::lock_guard lk(mu_);
        for (const auto& [id, p] : projects_) {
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
        // No relay client, online address or backend gateway is built yet.
        st.relay_signed_in = false;
        st.fixed_upstreams = test_up_;
        st.sandbox_disabled = cfg_.sandbox.disabled;
        return st;
      };
      h.store = releases_.get();
      h.gate_hashes = [this](const std::vector<std::string>& ids) { return GateHashes(ids); };
      h.set_sites = [this](const std::map<std::string, std::vector<releases::Rewrite>>& sites) {
        std::lock_guard lk(serving_->sites_mu);
        serving_->sites = sites;
      };
      h.front = s.sink.get();
      s.pusher = std::make_unique<publish::RoutePusher>(std::move(h));
    }
  }
  s.pusher->Refresh();
}

}  // namespace qv::daemon
