// The app reach of local users: a request naming an app (or a job of one)
// that the caller does not reach is refused as if the app were not there.
// Token callers are checked by their grants instead, and the routes that
// check their owner themselves are let on.

#include <optional>
#include <string>

#include "base/text.h"
#include "core/api/route_families.h"
#include "core/api/policies.h"
#include "core/api/server.h"

namespace qv::api {

bool Server::LocalReaches(const base::Context& ctx, const std::string& app_id) {
  auto* gate = cfg_.families.Get<AppGate>();
  if (!gate || gate->Admin(ctx)) return true;
  return gate->ReachApp(ctx, app_id);
}

std::optional<Answer> ReachPolicy(Server& s, Req& r) {
  auto* gate = s.config().families.Get<AppGate>();
  if (!gate) return std::nullopt;
  if (GrantFrom(r.ctx).second) return std::nullopt;
  if (RulesOf(r.route).own_checked) return std::nullopt;
  std::string app;
  if (r.route.path.starts_with("/v1/projects/{id}")) {
    app = r.Param("id");
  } else if (r.route.path.starts_with("/v1/jobs/{id}")) {
    app = gate->JobProject(r.Param("id"));
    if (app.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (gate->Admin(r.ctx)) return std::nullopt;
  if (gate->ReachApp(r.ctx, app)) return std::nullopt;
  PeerInfo p = PeerFrom(r.ctx);
  s.log().Logf("api: {} {} refused: uid {} doesn't reach app {}", r.route.method, r.route.path,
            p.present ? p.cred.uid : 0, base::Quote(app));
  return Server::Refuse(404, "QV-MACHINE-024");
}

}  // namespace qv::api
