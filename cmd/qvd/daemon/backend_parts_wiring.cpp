// The Backend's on-demand services and websites' Backends handed the
// daemon's services: the sandbox's service starts and stops (looked up when
// used, since the sandbox is made after them), the app's lock, the stores
// of secrets and keys, the storage images and the release store; and the
// other way, what the sandbox's service starts are given of those parts.
#include "base/files.h"
#include "cmd/qvd/daemon/gateway_wiring.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"
#include "cmd/qvd/daemon/backend_parts.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/hosted/realtime/realtime.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "cmd/qvd/daemon/hosted/sites/sites.h"
#include "cmd/qvd/daemon/hosted/storage/storage.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "cmd/qvd/daemon/hosted/studio/studio.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

namespace {

AppServices* ServicesOf(const Daemon& d) { return d.parts().sandbox ? d.parts().sandbox->Services() : nullptr; }

SandboxService* SandboxOf(const Daemon& d) { return d.sandbox(); }

// A task of the daemon's that runs fire after d unless cancelled first.
std::function<void()> DaemonAfter(Daemon& d, std::chrono::nanoseconds wait, std::function<void()> fire) {
  auto [ctx, cancel] = base::Context::WithCancel(d.ctx());
  d.Go([ctx = ctx, wait, fire = std::move(fire)](const base::Context&) {
    if (!ctx.WaitFor(wait)) fire();
  });
  return cancel;
}

}  // namespace

// What every Backend part is given of the daemon: the log and clock, the
// apps and their locks, and the sandbox's services asked at each call.
ServiceSeams Daemon::BackendSeams() {
  return ServiceSeams{
      .log = log_,
      .now = [this] { return Now(); },
      .apps = *apps_,
      .secrets = [this]() -> keys::Store* { return stores_ ? &stores_->secrets() : nullptr; },
      .lock_app = [this](const std::string& app) -> std::function<void()> {
        AppUnlock unlock = locks_->LockApp(app);
        return [unlock] { unlock(); };
      },
      .net_index = [this](const std::string& app) { return net_->NetIndex(app); },
      .up = [this] {
        AppServices* s = ServicesOf(*this);
        return s != nullptr && s->uses().up && s->uses().up();
      },
      .running = [this](const base::Context& ctx, const std::string& app, const std::string& service) {
        AppServices* s = ServicesOf(*this);
        return s != nullptr && s->ServiceRunning(ctx, app, service);
      },
      .start = [this](const base::Context& ctx, const std::string& app, int index,
                      const std::string& service) -> base::Status {
        AppServices* s = ServicesOf(*this);
        if (s == nullptr) return base::New("the sandbox is down");
        return s->StartServiceAs(ctx, app, index, service, false);
      },
      .stop = [this](const base::Context& ctx, const std::string& app,
                     std::vector<std::string> services) -> base::Status {
        AppServices* s = ServicesOf(*this);
        if (s == nullptr) return base::Ok();
        return s->StopServices(ctx, app, std::move(services));
      },
      .live = [this](const Project& p) {
        AppServices* s = ServicesOf(*this);
        if (s != nullptr && s->uses().copies && s->uses().copies->Live(p)) return true;
        return sites_ && sites_->SiteServices(p);
      },
      .admit = [this](const std::string& app, const DatabaseConf& db) -> base::Status {
        auto p = apps_->Get(app);
        if (p && p->kind == "static") {
          SandboxService* sb = SandboxOf(*this);
          if (sb == nullptr || sb->admission() == nullptr) return base::Ok();
          return sb->admission()->AdmitN(app, &db, 0, 0);
        }
        AppServices* s = ServicesOf(*this);
        if (s == nullptr || s->uses().copies == nullptr) return base::Ok();
        return s->uses().copies->Admit(app, db);
      },
      .mask = [this](const std::string& app, std::string_view text) { return MaskText(app, text); },
  };
}

void Daemon::MakeBackendParts() {
  const ServiceSeams svc = BackendSeams();
  sites_ = std::make_unique<SiteBackends>(SiteBackends::Uses{
      .svc = svc,
      .has_release = [this](const std::string& app) { return !releases_->CurrentID(app).empty(); },
      .source_dir = [this](const std::string& app) -> std::string {
        releases::Store* store = releases_->store();
        if (store == nullptr) return "";
        auto dir = store->Current(app);
        return dir ? *dir + "/source" : "";
      },
      .admit_alone = [this](const std::string& app, const DatabaseConf* db) -> base::Status {
        SandboxService* sb = SandboxOf(*this);
        if (sb == nullptr || sb->admission() == nullptr) return base::Ok();
        return sb->admission()->AdmitN(app, db, 0, 0);
      },
      .keep_reserve = [this](const std::string& app, const DatabaseConf* db) -> base::Status {
        SandboxService* sb = SandboxOf(*this);
        if (sb == nullptr || sb->admission() == nullptr) return base::Ok();
        return sb->admission()->KeepReserve(app, db, 0, 0);
      },
      .keys = [this](const std::string& app) -> base::Result<std::pair<std::string, std::string>> {
        if (!stores_) return base::New("no key store");
        QV_ASSIGN(backend::AppKeys k, backend::BackendKeysOf(stores_->secrets(), app, true));
        return std::pair{k.publishable, k.secret};
      },
      .own_keys = [this](const std::string& app,
                         std::string_view scope) -> base::Result<std::map<std::string, std::string>> {
        if (!stores_) return base::New("no key store");
        return stores_->keys().Values(app, scope);
      },
      .address = [this](const Project& p) { return views_->View(p).address; },
  });

  functions_ = std::make_unique<AppFunctions>(AppFunctions::Uses{
      .svc = svc,
      .release_id = [this](const std::string& app) { return releases_->CurrentID(app); },
      .release_dir = [this](const std::string& app) -> std::string {
        releases::Store* store = releases_->store();
        if (store == nullptr) return "";
        auto dir = store->Current(app);
        return dir ? *dir : "";
      },
      .app_env = [this](const std::string& app) { return env_->AppEnv(app); },
      .backend_env = [this](const std::string& app) -> base::Result<std::vector<std::string>> {
        AppServices* s = ServicesOf(*this);
        if (s == nullptr) return base::New("the sandbox is down");
        return s->BackendEnv(app);
      },
      .held = [this](const std::string& app) {
        std::vector<std::string> out;
        SandboxService* sb = SandboxOf(*this);
        runtime::Apps* rt = sb ? sb->runtime_apps() : nullptr;
        if (rt == nullptr) return out;
        for (const runtime::Instance& i : rt->Copies(app)) out.push_back(i.IP);
        for (const runtime::Instance& i : rt->Workers(app)) out.push_back(i.IP);
        return out;
      },
      .restart_live_locked = [this](const base::Context& ctx, const std::string& app,
                                    const std::string& why) -> base::Status {
        AppServices* s = ServicesOf(*this);
        if (s == nullptr || s->uses().copies == nullptr) return base::Ok();
        return s->uses().copies->RestartLive(ctx, app, why);
      },
  });

  realtime_ = std::make_unique<LiveUpdates>(LiveUpdates::Uses{
      .svc = svc,
      .database_ip = [this](const std::string& app) -> std::optional<std::string> {
        AppServices* s = ServicesOf(*this);
        auto inst = s ? s->Tracked(app, "postgres") : std::nullopt;
        if (!inst || inst->IP.empty()) return std::nullopt;
        if (hooks_.service_ip) return hooks_.service_ip(app, "postgres");
        return inst->IP;
      },
  });

  storage_ = std::make_unique<FileStorage>(FileStorage::Uses{
      .svc = svc,
      .dir = [this](const std::string& app, int index) { return storage_images_->StorageDir(app, index); },
      .folder = [this](const std::string& app) { return storage_images_->Folder(app); },
      .unmount = [this](const std::string& app) { return storage_images_->Unmount(app); },
      .cpus = [this](const std::string& app) -> double {
        AppServices* s = ServicesOf(*this);
        return s ? s->BackendCPUs(app) : 0;
      },
      .go = [this](std::function<void(const base::Context&)> task) { Go(std::move(task)); },
  });

  studio_ = std::make_unique<AppStudio>(AppStudio::Uses{
      .svc = svc,
      .ctx = [this] { return ctx_; },
      .idle = hooks_.studio_idle,
      .after = hooks_.studio_after ? AfterFunc(hooks_.studio_after)
                                   : AfterFunc([this](std::chrono::nanoseconds wait, std::function<void()> fire) {
                                       return DaemonAfter(*this, wait, std::move(fire));
                                     }),
      .database_up = [this](const base::Context& ctx, const std::string& app) -> base::Status {
        AppServices* s = ServicesOf(*this);
        if (s == nullptr) return base::New("the sandbox is down");
        QV_TRY(DBLoginOf(ctx, *apps_, *s, app));
        return base::Ok();
      },
      .token_live = [this](const std::string& name) -> bool {
        StoredTokens* t = TokensOf(*this);
        if (t == nullptr || t->store() == nullptr) return false;
        auto names = t->store()->Names();
        return names && names->contains(name);
      },
      .studio_ip = [this](const std::string& app) -> std::string {
        AppServices* s = ServicesOf(*this);
        auto inst = s ? s->Tracked(app, "studio") : std::nullopt;
        if (!inst) return "";
        if (hooks_.service_ip) return hooks_.service_ip(app, "studio");
        return inst->IP;
      },
      .address = [this](const Project& p) { return views_->View(p).address; },
      .tail = [this](const std::string& app, const std::string& service) {
        AppServices* s = ServicesOf(*this);
        return s ? s->ServiceTail(app, service) : std::vector<std::string>{};
      },
      .move_off = [this](const base::Context& ctx, const std::string& app) {
        return functions_->MoveOffServiceRange(ctx, app);
      },
      .wake_storage = [this](const std::string& app) { storage_->Wake(app, true); },
      .dial = hooks_.gate_dial,
  });
}

// ---- what the sandbox's service starts are given of the parts above ----

base::Result<std::pair<runtime::AuthRun, std::string>> DaemonServiceParts::AuthRun(const std::string& app, int index) {
  return d_.signin().AuthRun(app, index);
}

base::Result<std::string> DaemonServiceParts::StorageDir(const std::string& app, int index) {
  return d_.storage_images().StorageDir(app, index);
}

base::Result<runtime::StorageRun> DaemonServiceParts::StorageRun(const std::string& app, const std::string& jwt) {
  return d_.storage().Run(app, jwt);
}

base::Result<runtime::RealtimeRun> DaemonServiceParts::RealtimeRun(const base::Context& ctx, const std::string& app) {
  return d_.realtime().Run(ctx, app);
}

base::Result<runtime::FunctionsRun> DaemonServiceParts::FunctionsRun(const std::string& app, const std::string& dir) {
  QV_TRY(d_.functions().Prepare(app, dir));
  return d_.functions().Run(app);
}

base::Result<runtime::StudioRun> DaemonServiceParts::StudioRun(const std::string& app) { return d_.studio().Run(app); }

void DaemonServiceParts::AddViews(const Project& p, base::json::Value& v) {
  const base::Context ctx = base::Context::Background();
  // Sign-in first: the dashboard's Backend tab reads it from this view
  // alone, as it reads the other parts.
  v["auth"] = d_.signin().AuthView(ctx, p);
  v["storage"] = d_.storage().View(ctx, p);
  v["realtime"] = d_.realtime().View(ctx, p);
  v["functions"] = d_.functions().View(ctx, p);
  v["studio"] = d_.studio().View(ctx, p);
}

void DaemonServiceParts::Tracked(const std::string& app, const std::string& service, bool) {
  // The gateway asks again whether storage runs.
  if (service == "storage" || service == "imgproxy") GwCacheDrop(d_, app);
}

void DaemonServiceParts::Untracked(const std::string& app, const std::string& service) {
  if (service == "postgres") DBCloseApp(app);
  if (service == "storage") GwCacheDrop(d_, app);
}

void DaemonServiceParts::Stopped(const std::string& app, const std::string& service) {
  if (service == "auth") d_.signin_net().CloseAuthNet(app);
  if (service == "studio") d_.studio().CloseApp(app);
}

void DaemonServiceParts::AuthStarted(const std::string& app, const std::string& site) {
  d_.signin().AuthStarted(app, site);
}

void DaemonServiceParts::RefreshRoutes() { d_.routes().RefreshRoutes(); }

void AddressSeen(Daemon& d, const std::string& app) {
  d.Go([&d, app](const base::Context& ctx) {
    if (AppServices* s = d.parts().sandbox ? d.parts().sandbox->Services() : nullptr) s->AddressKnown(ctx, app, false);
  });
}

}  // namespace qv::daemon
