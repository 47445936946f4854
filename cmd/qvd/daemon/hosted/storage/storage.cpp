/*
 * Turns an app's file storage on and off and runs its two services. Wake starts it in the
 * background, with busy_ and failed_ under mu_ to prevent parallel starts and quick retries;
 * SetBackendStorage does it at the owner's request. Both go through Start, which holds the app's
 * lock, records the setting, starts the services and takes everything back if one fails. The
 * storage_off flag remembers a deliberate switch-off, which Wake respects and the owner's request
 * overrides.
 */
#include "cmd/qvd/daemon/hosted/storage/storage.h"

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/backend/secrets.h"
#include "qvd/backend/tokens.h"
#include "qvd/keys/keys.h"
#include "qvd/safefs/safefs.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// Start walks this in order, so storage comes before imgproxy; the same list is what gets stopped.
const std::vector<std::string>& StorageKinds() {
  static const std::vector<std::string> k = {"storage", "imgproxy"};
  return k;
}

// 3650 days in seconds, 315,360,000; the LL keeps the product in 64 bits.
constexpr int64_t kTokenLife = 3650LL * 24 * 3600;

DatabaseConf WithStorage(const DatabaseConf* db, bool on) {
  DatabaseConf c = db ? *db : DatabaseConf{};
  c.storage = on;
  // Turning storage on clears the deliberate off, so the two flags are never both set by these
  // helpers.
  if (on) c.storage_off = false;
  return c;
}

// Off passes true, while the rollback in Start passes the earlier value, so a failed start isn't
// mistaken for the owner's choice.
DatabaseConf WithStorageOff(const DatabaseConf* db, bool off) {
  DatabaseConf c = db ? *db : DatabaseConf{};
  c.storage = false;
  c.storage_off = off;
  return c;
}

}  // namespace

// One shared error, so SetBackendStorage can recognise it with base::Is.
const base::Err& ErrStorageAppDown() {
  static const base::Err e = base::New("the app isn't running");
  return e;
}

base::Result<runtime::StorageRun> FileStorage::Run(const std::string& app, const std::string& jwt) {
  keys::Store* store = u_.svc.secrets ? u_.svc.secrets() : nullptr;
  if (store == nullptr) return base::New("read the app's S3 key");
  QV_ASSIGN(auto pair, backend::S3Keys(*store, app, true));
  runtime::StorageRun r;
  r.S3KeyID = pair.first;
  r.S3Secret = pair.second;
  // One reading of the clock serves both tokens, so their lifetimes match.
  const auto now = u_.svc.now();
  r.AnonKey = backend::MintJWT(jwt, "anon", now, kTokenLife);
  r.ServiceKey = backend::MintJWT(jwt, "service_role", now, kTokenLife);
  r.CPUs = u_.cpus ? u_.cpus(app) : 0;
  return r;
}

bool FileStorage::Running(const base::Context& ctx, const std::string& app) {
  for (const std::string& s : StorageKinds())
    if (!u_.svc.running(ctx, app, s)) return false;
  return true;
}

// True means a start is under way, false that none will be made now. A keyed call may turn storage
// on for the first time; any other needs it on already.
bool FileStorage::Wake(const std::string& app, bool keyed) {
  auto p = u_.svc.apps.Get(app);
  if (!p || !p->database || !p->database->backend || p->database->storage_off) return false;
  if (!keyed && !p->database->storage) return false;
  {
    std::lock_guard l(mu_);
    if (busy_[app]) return true;
    // A failure at second 100 refuses calls until second 130, when the next one may try again.
    if (auto f = failed_.find(app); f != failed_.end() && u_.svc.now() - f->second < 30s) return false;
    busy_[app] = true;
  }
  // mu_ is released by now, because the task takes it again when it ends.
  u_.go([this, app](const base::Context& ctx) {
    base::Status st = Start(ctx, app, false);
    std::lock_guard l(mu_);
    // The busy mark goes and the failure is noted under one lock, so no Wake can slip in between
    // and start again at once.
    busy_.erase(app);
    if (st) {
      failed_.erase(app);
    } else {
      failed_[app] = u_.svc.now();
      u_.svc.log.Logf("qvd: file storage of {} didn't start: {}", app, u_.svc.mask(app, st.error().Message()));
    }
  });
  return true;
}

base::Status FileStorage::Start(const base::Context& ctx, const std::string& app, bool by_user) {
  const AppHold hold(u_.svc, app);
  QV_ASSIGN(Project p, u_.svc.apps.Get(app));
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  if (db == nullptr || !db->backend || !ServiceOn(db, "postgres")) return base::Ok();
  // Checked again under the app's hold, as the owner may have switched storage off since Wake
  // looked.
  if (!by_user && db->storage_off) return base::Ok();
  const bool live = u_.svc.live && u_.svc.live(p);
  // Remembers whether this call changes the setting, since the rollback must not turn off a
  // storage that was on before.
  const bool turned = !db->storage;
  const bool was_off = db->storage_off;
  if (turned) {
    // Admitted with the setting as it would become, before it is recorded, so a refusal changes
    // nothing.
    if (live && u_.svc.admit) QV_TRY(u_.svc.admit(app, WithStorage(db, true)));
    if (base::Status st = u_.svc.apps.Update(app, [](Project& r) {
          r.database = WithStorage(r.database ? &*r.database : nullptr, true);
        });
        !st)
      return Internal(u_.svc.log, "turn file storage on", st.error());
  }
  // The setting stays on for an app that isn't live. SetBackendStorage accepts this error, but for
  // Wake it counts as a failure and begins the 30-second pause.
  if (!live) return ErrStorageAppDown();
  QV_ASSIGN(int index, u_.svc.net_index(app));
  base::Status started = base::Ok();
  for (const std::string& s : StorageKinds()) {
    if (u_.svc.running(ctx, app, s)) continue;
    started = u_.svc.start(ctx, app, index, s);
    if (!started) break;
  }
  if (started) return base::Ok();
  // No half-started storage is left behind.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  // Stops both kinds, including one that was already running before this call.
  if (base::Status st = u_.svc.stop(keep, app, StorageKinds()); !st)
    u_.svc.log.Logf("qvd: ERROR stopping {}'s file storage: {}", app, st.error().Message());
  if (turned)
    if (base::Status st = u_.svc.apps.Update(app, [was_off](Project& r) {
          r.database = WithStorageOff(r.database ? &*r.database : nullptr, was_off);
        });
        !st)
      u_.svc.log.Logf("qvd: ERROR turning {}'s file storage back off: {}", app, st.error().Message());
  return started;
}

base::Status FileStorage::Off(const base::Context& ctx, const std::string& app) {
  const AppHold hold(u_.svc, app);
  // Recorded before the stop, so a Wake arriving meanwhile is refused by storage_off.
  if (base::Status st = u_.svc.apps.Update(app, [](Project& r) {
        r.database = WithStorageOff(r.database ? &*r.database : nullptr, true);
      });
      !st)
    return Internal(u_.svc.log, "turn file storage off", st.error());
  const base::Context keep = base::Context::WithoutCancel(ctx);
  if (base::Status st = u_.svc.stop(keep, app, StorageKinds()); !st)
    return Internal(u_.svc.log, "stop file storage", st.error());
  // Its files stay in the image.
  if (u_.unmount)
    if (base::Status st = u_.unmount(app); !st) return Internal(u_.svc.log, "stop file storage", st.error());
  return base::Ok();
}

base::Status FileStorage::KeysChanged(const base::Context& ctx, const std::string& app) {
  const AppHold hold(u_.svc, app);
  // A stopped storage needs nothing here, since Run reads the S3 key and mints the tokens anew at
  // each call.
  if (!u_.svc.running(ctx, app, "storage")) return base::Ok();
  QV_ASSIGN(int index, u_.svc.net_index(app));
  return u_.svc.start(ctx, app, index, "storage");
}

base::json::Value FileStorage::View(const base::Context& ctx, const Project& p) {
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  base::json::Value v = base::json::Value::object();
  v["on"] = db && db->storage;
  v["turned_off"] = db && db->storage_off;
  v["running"] = Running(ctx, p.id);
  int64_t bytes = 0;
  if (u_.folder) {
    safefs::Usage use = safefs::Size(u_.folder(p.id));
    // A size that can't be read is shown as 0 and doesn't fail the view.
    if (!use.err) bytes = static_cast<int64_t>(use.bytes);
  }
  v["files_bytes"] = bytes;
  return v;
}

api::R<api::Json> FileStorage::BackendStorage(const api::Ctx& ctx, const std::string& app) {
  QV_ASSIGN(Project p, BackendFeatureOn(u_.svc.apps, "QV-DATABASE-021", app));
  return View(ctx, p);
}

api::R<api::Json> FileStorage::SetBackendStorage(const api::Ctx& ctx, const std::string& app, bool on) {
  QV_TRY(BackendFeatureOn(u_.svc.apps, "QV-DATABASE-021", app));
  if (on) {
    // With the app down the request still succeeds: the setting is saved, and the view shows on as
    // true and running as false.
    if (base::Status st = Start(ctx, app, true); !st && !base::Is(st.error(), ErrStorageAppDown())) return st.error();
  } else {
    QV_TRY(Off(ctx, app));
  }
  // Read again, because Start or Off has changed the record.
  QV_ASSIGN(Project p, u_.svc.apps.Get(app));
  return View(ctx, p);
}

}  // namespace qv::daemon
