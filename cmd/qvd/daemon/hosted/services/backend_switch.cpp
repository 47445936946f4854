/*
 * Turns an app's Backend on or off and works out the environment variables its copies and builds
 * get from it. Turning on goes secrets, then database, then services; the backend flag in the
 * app's record is stored in the last step, so a failure before it leaves the app recorded as off.
 * BackendEnv builds the variables from that flag, the kept keys and the app's address, and the
 * build variables and the check for a missing address both filter its result. When the address
 * becomes known later, AddressKnown records it and restarts the copies that lack it.
 */
#include "cmd/qvd/daemon/hosted/services/backend_switch.h"

#include <algorithm>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/hosted/services/postgis.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/server.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

const std::vector<std::string>& BackendKinds() {
  static const std::vector<std::string> k = {"rest", "auth", "storage", "imgproxy", "realtime", "functions", "meta",
                                             "studio"};
  return k;
}

// The order is fixed: BackendEnv pairs these names by index with its own array of values, so a
// name added or moved here needs the same change there.
const std::vector<std::string>& BackendVars() {
  static const std::vector<std::string> v = {"SUPABASE_URL", "NEXT_PUBLIC_SUPABASE_URL", "SUPABASE_ANON_KEY",
                                             "NEXT_PUBLIC_SUPABASE_ANON_KEY", "SUPABASE_SERVICE_ROLE_KEY"};
  return v;
}

// The variables whose value is the app's address, which CopiesLackURL compares with what the
// copies run with.
const std::vector<std::string>& BackendURLVars() {
  static const std::vector<std::string> v = {"SUPABASE_URL", "NEXT_PUBLIC_SUPABASE_URL"};
  return v;
}

// What a build may see. The service role key is left out, so BackendBuildEnv never passes it on.
const std::vector<std::string>& BackendBuildVars() {
  static const std::vector<std::string> v = {"NEXT_PUBLIC_SUPABASE_URL", "NEXT_PUBLIC_SUPABASE_ANON_KEY"};
  return v;
}

// Works on a copy and changes only the one flag, so the postgres, supabase and postgis settings
// outlive a switch in either direction. A null db starts from the defaults.
DatabaseConf WithBackend(const DatabaseConf* db, bool on) {
  DatabaseConf out = db ? *db : DatabaseConf{};
  out.backend = on;
  return out;
}

namespace {

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Cuts at the first "=", so "A=b=c" gives "A"; an entry without one comes back whole.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// ---- the switch ----------------------------------------------------------------

base::Status AppServices::SetBackend(const base::Context& ctx, const std::string& app, bool on) {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  // An app without a database record counts as off, so turning it off does nothing.
  if (on == (p.database && p.database->backend)) return base::Ok();
  // A website's Backend runs its services without an app of its own;
  // without the part that runs them it answers as an absent family and
  // nothing changes.
  if (p.kind == "static" && u_.site == nullptr) return api::ErrNotFound;
  if (on) {
    keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
    if (store == nullptr) return Internal(u_.log, "turn Backend on", base::New("no store of generated secrets"));
    if (base::Status st = backend::BackendSecrets(*store, app); !st) return Internal(u_.log, "turn Backend on", st.error());
    QV_TRY(BackendDatabase(ctx, p));
  }
  QV_TRY(BackendServices(ctx, app, on));
  if (u_.notices) u_.notices->RefreshRoutes();
  return base::Ok();
}

// "supabase" can be true while "on" is false, since turning Backend off doesn't move the database
// back to another image.
base::json::Value AppServices::BackendView(const Project& p) {
  base::json::Value v = base::json::Value::object();
  v["on"] = p.database && p.database->backend;
  v["supabase"] = p.database && p.database->supabase;
  if (p.database && p.database->backend && u_.parts) u_.parts->AddViews(p, v);
  return v;
}

// Four cases: Postgres on with the supabase image needs nothing; off with no data, it is switched
// on directly in one call; off with data, it is switched on first and then moved; on with another
// image, it is only moved.
base::Status AppServices::BackendDatabase(const base::Context& ctx, const Project& p) {
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  const bool pg = ServiceOn(db, "postgres");
  if (pg && db->supabase) return base::Ok();
  if (!pg && !ServiceHasData(p.id, "postgres")) return ServiceOnSwitch(ctx, p, "postgres", false, true);
  if (!pg) QV_TRY(ServiceOnSwitch(ctx, p, "postgres"));
  return MoveDatabase(ctx, p.id, "supabase");
}

base::Status AppServices::BackendServices(const base::Context& ctx, const std::string& app, bool on) {
  std::function<void()> unlock = Lock(app);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Read again under the lock, because the record may have changed since SetBackend read it.
  QV_ASSIGN(Project p, u_.apps.Get(app));
  if (p.kind == "static") return u_.site ? u_.site->BackendLocked(ctx, p, on) : api::ErrNotFound;
  const bool live = u_.copies && u_.copies->Live(p);
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  // Asked with the settings as they would be, before anything is stored, so a refusal leaves the
  // record as it was.
  if (on && live) QV_TRY(u_.copies->Admit(app, WithBackend(db, true)));
  auto store = [&](bool value) {
    return u_.apps.Update(app, [&](Project& r) { r.database = WithBackend(r.database ? &*r.database : nullptr, value); });
  };
  QV_TRY(store(on));
  // Stopping services must still finish when the caller's context is cancelled, for instance after
  // a restart that failed for that very reason.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  if (live) {
    if (base::Status st = u_.copies->RestartLive(ctx, app, on ? "its Backend" : "its Backend turned off"); !st) {
      // A failed restart puts the flag back. Services are stopped only if this was a turning on;
      // after a failed turning off the Backend is on again and keeps them.
      if (base::Status back = store(!on); !back)
        u_.log.Logf("qvd: ERROR turning {}'s Backend back: {}", app, back.error().Message());
      if (on)
        if (base::Status stop = StopServices(keep, app, BackendKinds()); !stop)
          u_.log.Logf("qvd: ERROR stopping {}'s Backend services: {}", app, stop.error().Message());
      return st;
    }
  }
  // Stopped only after the copies have restarted, so live copies don't lose the services while
  // still running with the old settings.
  if (!on)
    if (base::Status st = StopServices(keep, app, BackendKinds()); !st)
      return Internal(u_.log, "stop the Backend services", st.error());
  return base::Ok();
}

// A true argument clears that flag and a false one leaves it: with both flags set, postgis true
// and supabase false leaves only supabase.
void AppServices::VariantBack(const std::string& app, bool postgis, bool supabase) {
  if (!postgis && !supabase) return;
  base::Status st = u_.apps.Update(app, [&](Project& r) {
    if (!r.database) return;
    r.database->postgis = r.database->postgis && !postgis;
    r.database->supabase = r.database->supabase && !supabase;
  });
  if (!st) u_.log.Logf("qvd: ERROR turning {}'s database image back: {}", app, st.error().Message());
}

base::Status AppServices::PostGISOnSupabase(const base::Context& ctx, const std::string& app, bool held) {
  std::function<void()> unlock = Lock(app, held);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Stored before the database is touched, so the setting remains even if making the extension
  // fails below.
  QV_TRY(u_.apps.Update(app, [](Project& r) {
    DatabaseConf c = r.database ? *r.database : DatabaseConf{};
    c.postgis = true;
    r.database = c;
  }));
  // A database that isn't running makes the extension at its next start.
  if (!ServiceTracked(app, "postgres") || !ServiceRunning(ctx, app, "postgres")) return base::Ok();
  auto pw = ServicePassword(app, "postgres", false);
  if (!pw || pw->empty())
    return Internal(u_.log, "turn PostGIS on", base::New("the database's password isn't here"));
  auto inst = Tracked(app, "postgres");
  if (!inst) return base::Ok();
  auto rec = u_.apps.Get(app);
  const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
  if (base::Status st = CreatePostGIS(ctx, inst->IP, runtime::KindOf("postgres").first.Port, PgUser(db), *pw, PgDB(db));
      !st)
    return Internal(u_.log, "turn PostGIS on", base::New(Mask(app, st.error().Message())));
  return base::Ok();
}

// ---- the app's Backend environment -----------------------------------------------

base::Result<std::vector<std::string>> AppServices::BackendEnv(const std::string& app) {
  auto rec = u_.apps.Get(app);
  if (!rec || !rec->database || !rec->database->backend) return std::vector<std::string>{};
  keys::Store* secrets = u_.secrets ? u_.secrets() : nullptr;
  if (secrets == nullptr) return base::New("read the app's Backend keys");
  QV_ASSIGN(backend::AppKeys k, backend::BackendKeysOf(*secrets, app, true));
  std::vector<std::string> own;
  if (keys::Store* ks = u_.keys ? u_.keys() : nullptr) {
    auto list = ks->List(app);
    if (!list) return base::New("read the app's keys");
    for (const keys::Info& i : *list) own.push_back(i.name);
  }
  std::string address = u_.address ? u_.address(*rec) : "";
  if (address.empty()) address = rec->address;
  // In the order of BackendVars. With no address the first two are empty and skipped, leaving
  // three variables; an app that also has its own SUPABASE_ANON_KEY gets two.
  const std::string values[] = {address, address, k.publishable, k.publishable, k.secret};
  std::vector<std::string> out;
  for (size_t i = 0; i < BackendVars().size(); ++i) {
    const std::string& name = BackendVars()[i];
    // The app's own key of the same name wins.
    if (values[i].empty() || Has(own, name)) continue;
    out.push_back(name + "=" + values[i]);
  }
  return out;
}

// A failure to read the keys is logged and the build goes on without these variables.
std::vector<std::string> AppServices::BackendBuildEnv(const Project& p) {
  if (!p.database || !p.database->backend) return {};
  auto env = BackendEnv(p.id);
  if (!env) {
    u_.log.Logf("qvd: {}'s Backend variables for its build: {}", p.id, env.error().Message());
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& e : *env)
    if (Has(BackendBuildVars(), NameOf(e))) out.push_back(e);
  return out;
}

std::vector<std::string> AppServices::SiteBuildEnv(const Project& p) {
  return u_.site ? u_.site->BuildEnv(p) : std::vector<std::string>{};
}

// Whole "name=value" entries are compared, so a copy running with an older address lacks the URL
// too. A variable the app sets itself isn't in BackendEnv's result and can't cause a restart.
// Whatever can't be read counts as not lacking.
bool AppServices::CopiesLackURL(const std::string& app) {
  auto env = BackendEnv(app);
  if (!env) return false;
  std::vector<std::string> urls;
  for (const std::string& e : *env)
    if (Has(BackendURLVars(), NameOf(e))) urls.push_back(e);
  if (urls.empty() || u_.copies == nullptr) return false;
  auto live = u_.copies->LiveEnv(app);
  if (!live) return false;
  return std::any_of(urls.begin(), urls.end(), [&](const std::string& e) { return !Has(*live, e); });
}

void AppServices::AddressKnown(const base::Context& ctx, const std::string& app, bool from_job) {
  // A job's own end tells again, with the address it leaves.
  if (!from_job && u_.copies && u_.copies->Busy(app)) return;
  auto rec = u_.apps.Get(app);
  if (!rec) return;
  const std::string address = u_.address ? u_.address(*rec) : "";
  if (address.empty()) return;
  if (base::Status st = u_.apps.UpdateIf(app,
                                         [&](Project& r) {
                                           // Returning false for an unchanged address tells
                                           // UpdateIf there is nothing to store.
                                           if (r.address == address) return false;
                                           r.address = address;
                                           return true;
                                         });
      !st)
    u_.log.Logf("qvd: {}: record its address: {}", app, st.error().Message());
  // CopiesLackURL comes last and reads the record afresh, so it sees the address just stored. Once
  // the copies run with that address it returns false, which keeps repeated calls from restarting
  // them again.
  if (!rec->database || !rec->database->backend || !IsApp(rec->kind) || !Up() || !CopiesLackURL(app)) return;
  u_.log.Logf("qvd: {}: starting its copies again with its address for Backend", app);
  if (u_.copies == nullptr) return;
  std::function<void()> unlock = Lock(app);
  base::Status st = u_.copies->RestartLive(ctx, app, "its address");
  unlock();
  if (!st) u_.log.Logf("qvd: {}: start again with its address: {}", app, Mask(app, st.error().Message()));
}

}  // namespace qv::daemon
