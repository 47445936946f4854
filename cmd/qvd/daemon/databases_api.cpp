// The database routes' side of the daemon: switching an app's Postgres,
// Redis or PostGIS, its Backend, read-only SQL and database streams.
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/hosted/services/sql.h"
#include "core/api/server.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

// Without them the routes answer as routes that are not there.
base::Result<AppServices*> ApiBackend::Services() {
  // A daemon without a sandbox and a sandbox without services both end as null here, so the routes
  // below need no check of their own: QV_ASSIGN hands the ErrNotFound straight back.
  AppServices* s = d_.parts().sandbox ? d_.parts().sandbox->Services() : nullptr;
  if (s == nullptr) return api::ErrNotFound;
  return s;
}

api::R<api::Project> ApiBackend::SetDatabase(const Ctx& ctx, const std::string& id, const std::string& service,
                                             bool on) {
  // The view is read after the switch, so the answer shows the project as the switch left it; a
  // failed switch returns its error and no view.
  QV_ASSIGN(AppServices* s, Services());
  QV_TRY(s->SetDatabase(ctx, id, service, on));
  return d_.views().One(id);
}

api::R<api::Json> ApiBackend::GetBackend(const Ctx&, const std::string& id) {
  QV_ASSIGN(AppServices* s, Services());
  QV_ASSIGN(daemon::Project p, d_.apps().Get(id));
  return s->BackendView(p);
}

api::R<api::Json> ApiBackend::SetBackend(const Ctx& ctx, const std::string& id, bool on) {
  QV_ASSIGN(AppServices* s, Services());
  QV_TRY(s->SetBackend(ctx, id, on));
  QV_ASSIGN(daemon::Project p, d_.apps().Get(id));
  return s->BackendView(p);
}

api::R<api::Json> ApiBackend::SQL(const Ctx& ctx, const std::string& id, const std::string& query) {
  QV_ASSIGN(AppServices* s, Services());
  // The first query builds the reader and later ones share it; call_once keeps two simultaneous
  // first queries from building two.
  std::call_once(sql_once_, [&] { sql_ = std::make_shared<ReadOnlySQL>(d_.apps(), *s); });
  return sql_->SQL(ctx, id, query);
}

api::R<std::shared_ptr<api::DBStream>> ApiBackend::DBConnect(const Ctx& ctx, const std::string& id) {
  QV_ASSIGN(AppServices* s, Services());
  StreamTokens tokens;
  tokens.now = [this] { return d_.Now(); };
  // Reads the names afresh on each call, so a token removed while a stream is open shows at the
  // next check. A missing store or an unreadable list counts as not live. The callback captures
  // this backend and must not outlive it.
  tokens.live = [this](const std::string& name) -> bool {
    StoredTokens* t = TokensOf(d_);
    if (t == nullptr || t->store() == nullptr) return false;
    auto names = t->store()->Names();
    return names && names->contains(name);
  };
  return DBConnectTo(ctx, d_.apps(), *s, d_.log(), tokens, id);
}

api::R<api::Json> ApiBackend::DBLogin(const Ctx& ctx, const std::string& id) {
  QV_ASSIGN(AppServices* s, Services());
  return DBLoginOf(ctx, d_.apps(), *s, id);
}

}  // namespace qv::daemon
