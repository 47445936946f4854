/*
 * Gives an app's realtime service its secrets and its schema, and answers the API calls that show
 * and switch it. Run gathers the secrets from the store and then calls Schema, so it succeeds only
 * while the app's database is running. SetBackendRealtime leaves the switching to SetFeature, and
 * both API calls answer with View.
 */
#include "cmd/qvd/daemon/hosted/realtime/realtime.h"

#include "cmd/qvd/daemon/hosted/services/backend_db.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

base::Result<runtime::RealtimeRun> LiveUpdates::Run(const base::Context& ctx, const std::string& app) {
  keys::Store* store = u_.svc.secrets ? u_.svc.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's secret");
  // Wraps the random source as a maker, which the store's helper gets along with the name of the
  // secret.
  auto hex = [](int n) -> backend::Maker {
    return [n] { return RandomHexSecret(n); };
  };
  runtime::RealtimeRun r;
  QV_ASSIGN(r.SecretKeyBase, backend::KeptSecret(*store, app, "SERVICE_REALTIME_KEY_BASE", true, hex(32)));
  // The count is in bytes and the text is twice as long: 8 bytes give 16 hexadecimal digits here,
  // while the other two secrets have 64.
  QV_ASSIGN(r.EncKey, backend::KeptSecret(*store, app, "SERVICE_REALTIME_ENC_KEY", true, hex(8)));
  QV_ASSIGN(r.AdminSecret, backend::KeptSecret(*store, app, "SERVICE_REALTIME_ADMIN_SECRET", true, hex(32)));
  QV_TRY(Schema(ctx, app));
  return r;
}

base::Status LiveUpdates::Schema(const base::Context& ctx, const std::string& app) {
  std::optional<std::string> ip = u_.database_ip ? u_.database_ip(app) : std::nullopt;
  if (!ip) return base::New("the app's database isn't running");
  keys::Store* store = u_.svc.secrets ? u_.svc.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's secret");
  // The password is never made here: a fresh one wouldn't match the one the running database
  // already has.
  QV_ASSIGN(std::string admin, backend::KeptSecret(*store, app, backend::kAdminPassword, false, nullptr));
  if (admin.empty()) return base::New("its admin password isn't here");
  auto rec = u_.svc.apps.Get(app);
  const std::string db = PgDB(rec && rec->database ? &*rec->database : nullptr);
  // IF NOT EXISTS lets this run before every start, as a schema from an earlier one is left alone.
  return SupabaseExec(ctx, *ip, runtime::KindOf("postgres").first.Port, admin, db,
                      {"CREATE SCHEMA IF NOT EXISTS _realtime"});
}

base::json::Value LiveUpdates::View(const base::Context& ctx, const Project& p) {
  base::json::Value v = base::json::Value::object();
  v["on"] = p.database && p.database->realtime;
  v["running"] = u_.svc.running(ctx, p.id, "realtime");
  v["reserve_mb"] = runtime::KindOf("realtime").first.ReserveMB;
  return v;
}

api::R<api::Json> LiveUpdates::BackendRealtime(const api::Ctx& ctx, const std::string& app) {
  QV_ASSIGN(Project p, BackendFeatureOn(u_.svc.apps, "QV-DATABASE-022", app));
  return View(ctx, p);
}

api::R<api::Json> LiveUpdates::SetBackendRealtime(const api::Ctx& ctx, const std::string& app, bool on) {
  if (on) {
    // Turning on needs the Backend; turning off only needs the app to exist, so a feature can
    // still be switched off after the Backend was.
    QV_TRY(BackendFeatureOn(u_.svc.apps, "QV-DATABASE-022", app));
  } else {
    QV_TRY(u_.svc.apps.Get(app));
  }
  // Unlike functions and the Studio, live updates need no copy moved off
  // the services' addresses first.
  QV_TRY(SetFeature(u_.svc, ctx, app, on,
                    FeatureSwitch{.service = "realtime", .flag = &DatabaseConf::realtime, .words = "live updates"}));
  // The record is read again because the one from before the switch would show the old setting.
  QV_ASSIGN(Project p, u_.svc.apps.Get(app));
  return View(ctx, p);
}

}  // namespace qv::daemon
