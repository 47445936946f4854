/*
 * Opens an app's Studio on demand and stops it once it goes unused. A connect takes a stream slot,
 * cancels the pending idle stop, checks the caller's token, starts the missing containers under
 * the app's lock, dials the Studio and hands the socket to the stream. When the open count is back
 * at 0, a timer is armed that later stops both containers. The idle stop reads the count again
 * under the app's lock, so a connect that lost the race with the timer still keeps its containers.
 */
#include "cmd/qvd/daemon/hosted/studio/studio.h"

#include <arpa/inet.h>



#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/model/service_rules.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "qvd/backend/secrets.h"
#include "qvd/backend/tokens.h"
#include "qvd/keys/keys.h"
#include "qvd/signin/gatekeeper.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kTokenLife = 3650LL * 24 * 3600;

}  // namespace

AppStudio::~AppStudio() {
  std::map<std::string, std::function<void()>> left;
  {
    // The cancels are moved out under the lock and run after it: StopIdle takes timers_mu_ too, so
    // a cancel that waited for a running stop would deadlock.
    std::lock_guard l(timers_mu_);
    left.swap(timers_);
  }
  for (auto& [_, stop] : left) stop();
}

std::chrono::nanoseconds AppStudio::Idle() const { return u_.idle > 0ns ? u_.idle : std::chrono::nanoseconds(30min); }

api::R<api::Json> AppStudio::BackendStudio(const api::Ctx& ctx, const std::string& app) {
  QV_ASSIGN(Project p, BackendFeatureOn(u_.svc.apps, "QV-DATABASE-024", app));
  QV_TRY(u_.database_up(ctx, app));
  return View(ctx, p);
}

base::json::Value AppStudio::View(const base::Context& ctx, const Project& p) {
  base::json::Value v = base::json::Value::object();
  // running is asked only when up() holds, and only the studio container counts, not meta.
  v["running"] = u_.svc.up() && u_.svc.running(ctx, p.id, "studio");
  // What the owner is told, whatever the daemon was set to.
  v["idle_minutes"] = 30;
  return v;
}

api::R<std::shared_ptr<api::DBStream>> AppStudio::StudioConnect(const api::Ctx& ctx, const std::string& app) {
  QV_ASSIGN(Project p, BackendFeatureOn(u_.svc.apps, "QV-DATABASE-024", app));
  QV_TRY(u_.database_up(ctx, app));
  StudioStreamArgs a;
  a.app = app;
  if (api::PeerInfo peer = api::PeerFrom(ctx); peer.session.starts_with(api::kSessionToken)) {
    a.token = peer.session.substr(api::kSessionToken.size());
    if (auto [g, has] = api::GrantFrom(ctx); has) a.expires = g.expires;
  }
  a.now = u_.svc.now;
  a.idle = Idle();
  // Under the daemon's context, not the request's: the stream outlives
  // the request that opened it and ends at shut-down.
  auto [sctx, cancel] = base::Context::WithCancel(u_.ctx());
  a.ctx = sctx;
  // Captures this, so the AppStudio has to outlive its streams. cancel is copied in, which leaves
  // it usable below after a has been moved away.
  a.released = [this, app, cancel] {
    cancel();
    Left(app);
  };
  std::shared_ptr<StudioStream> stream = DBTakeStudio(std::move(a));
  if (!stream) {
    cancel();
    return Catalogued(CatalogErr("QV-DATABASE-025", {{"app", p.name}}, ""));
  }
  // Has to follow the taking of the slot: if the timer has already fired, StopIdle counts this
  // stream and gives up. If it is past its count, Start waits for the app's lock and starts the
  // containers again.
  Hold(app);
  const std::string token = api::PeerFrom(ctx).session.starts_with(api::kSessionToken)
                                ? api::PeerFrom(ctx).session.substr(api::kSessionToken.size())
                                : std::string();
  // Sessions without the token prefix skip this check. With a token, an unset token_live refuses
  // as well.
  if (!token.empty() && !(u_.token_live && u_.token_live(token))) {
    stream->End();
    return Catalogued(CatalogErr("QV-TOKENS-001", {}, ""));
  }
  auto address = Start(ctx, app);
  if (!address) {
    stream->End();
    return address.error();
  }
  const int port = runtime::KindOf("studio").first.Port;
  auto fd = u_.dial ? u_.dial(ctx, *address, port) : signin::DialTCP(ctx, *address, port, 10s);
  if (!fd) {
    // Start may have launched containers that no stream will use; ending this one lets the idle
    // timer be armed for them.
    stream->End();
    u_.svc.log.Logf("qvd: studio: {}'s Studio didn't answer: {}", app, fd.error().Message());
    errors::Error e = CatalogErr("QV-DATABASE-008", {{"service", runtime::ServiceLabel("studio")}}, "");
    if (u_.tail) e.evidence.log_lines = u_.tail(app, "studio");
    return Catalogued(std::move(e));
  }
  // Release gives up ownership of the descriptor, so from here on it is the stream's to close.
  stream->Connect(fd->Release());
  return std::shared_ptr<api::DBStream>(stream);
}

base::Result<std::string> AppStudio::Start(const base::Context& given, const std::string& app) {
  const AppHold hold(u_.svc, app);
  // A caller who goes away midway would otherwise cancel the starts and could leave one container
  // up without the other.
  const base::Context ctx = base::Context::WithoutCancel(given);
  QV_ASSIGN(int index, u_.svc.net_index(app));
  for (const std::string& s : StudioServices()) {
    // A running container is left alone, so a second connect starts nothing and a half-started
    // pair gets only what it lacks.
    if (u_.svc.running(ctx, app, s)) continue;
    if (u_.move_off) QV_TRY(u_.move_off(ctx, app));
    QV_TRY(u_.svc.start(ctx, app, index, s));
  }
  // Its storage pages find the storage running.
  if (u_.wake_storage) u_.wake_storage(app);
  std::string ip = u_.studio_ip ? u_.studio_ip(app) : "";
  in_addr any{};
  if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &any) != 1)
    return Internal(u_.svc.log, "open Studio", base::New("no address"));
  return ip;
}

base::Result<runtime::StudioRun> AppStudio::Run(const std::string& app) {
  QV_ASSIGN(Project p, u_.svc.apps.Get(app));
  keys::Store* store = u_.svc.secrets ? u_.svc.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's secret");
  runtime::StudioRun r;
  QV_ASSIGN(r.CryptoKey,
            backend::KeptSecret(*store, app, "SERVICE_STUDIO_CRYPTO_KEY", true, backend::RandomSecret));
  // Unlike the other two secrets, this one is asked for without a generator: a fresh value
  // wouldn't match the password the database already has. An empty result fails the run below.
  QV_ASSIGN(r.AdminPassword, backend::KeptSecret(*store, app, backend::kAdminPassword, false, nullptr));
  if (r.AdminPassword.empty()) return base::New("the database's admin password isn't here");
  QV_ASSIGN(r.JWTSecret, backend::KeptSecret(*store, app, backend::kJWTSecret, true, backend::RandomSecret));
  const auto now = u_.svc.now();
  // Made anew at each start, never kept.
  r.AnonKey = backend::MintJWT(r.JWTSecret, "anon", now, kTokenLife);
  r.ServiceKey = backend::MintJWT(r.JWTSecret, "service_role", now, kTokenLife);
  r.PublicURL = u_.address ? u_.address(p) : "";
  if (r.PublicURL.empty()) r.PublicURL = p.address;
  r.Name = p.name;
  return r;
}

void AppStudio::CloseApp(const std::string& app) { DBCloseStudio(app); }

void AppStudio::Hold(const std::string& app) {
  std::function<void()> stop;
  {
    std::lock_guard l(timers_mu_);
    auto it = timers_.find(app);
    if (it == timers_.end()) return;
    stop = std::move(it->second);
    timers_.erase(it);
  }
  stop();
}

void AppStudio::Left(const std::string& app) {
  // Another stream still needs the containers, and its own end comes back here: with two open,
  // only the second end arms a timer.
  if (DBOpenStudio(app) > 0) return;
  auto fire = [this, app] { StopIdle(app); };
  if (!u_.after) return;
  std::function<void()> old;
  std::function<void()> stop = u_.after(Idle(), fire);
  {
    std::lock_guard l(timers_mu_);
    // An app has one pending stop at most: an older timer is replaced here and cancelled once the
    // lock is released.
    if (auto it = timers_.find(app); it != timers_.end()) old = std::move(it->second);
    timers_[app] = std::move(stop);
  }
  if (old) old();
}

void AppStudio::StopIdle(const std::string& app) {
  if (u_.ctx().Done() || !u_.svc.up()) return;
  const AppHold hold(u_.svc, app);
  if (DBOpenStudio(app) > 0) return;
  {
    std::lock_guard l(timers_mu_);
    // This timer has already fired, so its entry is dropped without calling its cancel.
    timers_.erase(app);
  }
  const base::Context ctx = base::Context::WithoutCancel(u_.ctx());
  // Either container is reason enough to go on, so a pair of which one has died is still stopped.
  if (!u_.svc.running(ctx, app, "meta") && !u_.svc.running(ctx, app, "studio")) return;
  if (base::Status st = u_.svc.stop(ctx, app, {"studio", "meta"}); !st) {
    // The timer's entry is already gone, so a failed stop isn't tried again until another stream
    // has come and ended.
    u_.svc.log.Logf("qvd: ERROR stopping {}'s Studio: {}", app, st.error().Message());
    return;
  }
  u_.svc.log.Logf("qvd: {}: Studio stopped (unused for {})", app, base::FormatDuration(Idle()));
}

}  // namespace qv::daemon
