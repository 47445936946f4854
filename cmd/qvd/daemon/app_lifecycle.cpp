// An app's life as users change it (app_lifecycle.h): the apps family's
// reads and adds, updates on push, its visibility, taking it offline and back
// online, and deleting it. Deleting stops the app's copies and workers (each
// copy's stop takes down its network and namespace), then its host service
// leaves the firewall with its record. Its jobs are cancelled and its
// Tailscale node removed before its lock is asked for.

#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/tailscale_door.h"
#include "cmd/qvd/daemon/run/images.h"
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/app_lifecycle.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/publish/job_errors.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/jobs/jobs.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"
#include "qvd/proxy/preview.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

api::R<std::vector<api::Project>> AppLifecycle::Projects(const api::Ctx&) { return u_.views.All(); }

api::R<api::Project> AppLifecycle::GetProject(const api::Ctx&, const std::string& id) { return u_.views.One(id); }

api::R<std::string> AppLifecycle::ProjectPassword(const api::Ctx&, const std::string& id) {
  return u_.views.Password(id);
}

api::R<api::Project> AppLifecycle::AddProject(const api::Ctx& ctx, const api::Json& req) {
  api::AddRequest in;
  if (!base::json::Decoder::Decode(req, in, base::json::Mode::kLenient)) return api::ErrBadRequest;
  return u_.add.Add(ctx, in);
}

api::R<api::Project> AppLifecycle::SetUpdates(const api::Ctx&, const std::string& id, bool on) {
  bool git = false;
  QV_TRY(u_.apps.UpdateIf(id, [&](Project& p) {
    if (p.source.kind != kSourceGit) return false;
    git = true;
    p.updates.git_push = on;
    p.updates.set = true;
    return true;
  }));
  if (!git) return api::ErrBadRequest;
  return u_.views.One(id);
}

api::R<api::Project> AppLifecycle::SetVisibility(const api::Ctx&, const std::string& id,
                                                 const std::string& visibility) {
  QV_TRY(u_.apps.Update(id, [&](Project& p) { p.visibility = visibility; }));
  u_.routes.RefreshRoutes();
  return u_.views.One(id);
}

api::R<api::Project> AppLifecycle::SetOnline(const api::Ctx& ctx, const std::string& id, bool online) {
  QV_TRY(u_.apps.UpdateIf(id, [](Project& p) {
    if (!p.keys_wait) return false;
    p.keys_wait.reset();
    return true;
  }));
  return SetOnlineKeepWait(ctx, id, online);
}

base::Result<api::Project> AppLifecycle::SetOnlineKeepWait(const base::Context& ctx, const std::string& id,
                                                            bool online) {
  QV_ASSIGN(Project rec, u_.apps.Get(id));
  AppStarts* starts = u_.parts.sandbox ? u_.parts.sandbox->Starts() : nullptr;
  if (u_.parts.sandbox) u_.parts.sandbox->UserTook(id);
  if (online) {
    if (base::Status st = u_.apps.Update(id, [](Project& p) { p.offline = false; }); !st) {
      return Internal(u_.log, "put the app back online", st.error());
    }
    u_.routes.RefreshRoutes();
    // An app that runs copies starts again from its live release.
    if (starts != nullptr && IsApp(rec.kind) && !starts->runtime()->Current(id)) {
      base::Status st = starts->StartApp(ctx, id);
      if (!st && !base::Is(st.error(), releases::ErrNoRelease()))
        return Catalogued(*u_.errors.As(id, st.error(), "putting the app back online"));
    }
    if (rec.kind == "static" && site_start_)
      if (base::Status st = site_start_(ctx, id); !st)
        return Catalogued(*u_.errors.As(id, st.error(), "putting the app back online"));
    if (TailscaleDoor* ts = TailscaleDoorIn(u_.parts)) ts->ExposeAgain(id);
    u_.parts.doors->CloudflareKick(id);
  } else {
    // Everything from here runs to its end whoever waits for it: an app
    // left half offline would still be served through some door.
    if (base::Status st = u_.apps.Update(id, [](Project& p) { p.offline = true; }); !st) {
      return Internal(u_.log, "take the app offline", st.error());
    }
    u_.routes.RefreshRoutes();
    if (TailscaleDoor* ts = TailscaleDoorIn(u_.parts))
      if (base::Status st = ts->Unexpose(base::Context::WithoutCancel(ctx), id); !st)
        return Internal(u_.log, "take the app offline", st.error());
    u_.parts.doors->CloudflareStop(base::Context::WithoutCancel(ctx), id);
    // A copy or service still running is an app still partly up: the owner
    // is told, and the offline mark stays so that trying again finishes it.
    if (starts != nullptr) {
      if (base::Status st = starts->StopApp(base::Context::WithoutCancel(ctx), id); !st)
        return Internal(u_.log, "take the app offline", st.error());
      u_.routes.RefreshRoutes();
    }
    api::Event e;
    e.type = "project_offline";
    e.project = id;
    u_.events.Emit(std::move(e));
  }
  return u_.views.One(id);
}

api::R<std::string> AppLifecycle::DeleteProject(const api::Ctx&, const std::string& id) {
  QV_ASSIGN(Project former, u_.apps.Get(id));
  constexpr std::string_view kAction = "delete the app";
  if (base::Status st = u_.apps.Update(id, [](Project& p) { p.offline = true; }); !st) return Internal(u_.log, kAction, st.error());
  u_.routes.RefreshRoutes();
  // A start still owed since the daemon's restart must not bring it back.
  if (u_.parts.sandbox) u_.parts.sandbox->UserTook(id);
  // Its queued and running jobs end first: left going, they would only
  // fail at the lock or after the app is gone, and hold the deletion up.
  u_.jobs.registry().CancelProject(id);
  // Its Tailscale node goes for good, not only off the door: a node kept
  // would keep its name and its place on the host node.
  front::Device device;
  if (TailscaleDoor* ts = TailscaleDoorIn(u_.parts)) {
    auto removed = ts->Remove(base::Context::Background(), id);
    if (!removed) return Internal(u_.log, kAction, removed.error());
    device = *removed;
  }

  // Whoever holds the app's lock (a publish going live, a restart) finishes
  // first; whoever asks for it after this deletion finds the app gone, so
  // nothing re-creates its folder once it is removed below.
  AppUnlock unlock = u_.locks.LockApp(id);
  if (AppStarts* starts = u_.parts.sandbox ? u_.parts.sandbox->Starts() : nullptr) {
    if (base::Status st = starts->StopApp(base::Context::Background(), id); !st)
      return Internal(u_.log, kAction, st.error());
    // Its network goes with its last sandbox, then its egress rules.
    if (IsApp(former.kind) && former.net_index && starts->Up()) {
      if (base::Status st = u_.net.DropNetwork(base::Context::Background(), static_cast<int>(*former.net_index)); !st)
        return Internal(u_.log, kAction, st.error());
    }
  }

  // Its own domains' records and routes leave the Cloudflare account.
  u_.parts.doors->CloudflareRemove(base::Context::Background(), id);

  // The app's git token and its services' secrets (its Backend's keys
  // among them) go with it; the keys the owner set stay in their store, as
  // the other entries of an app there do.
  if (base::Status st = u_.keys.secrets().Delete(id, "GIT_TOKEN"); !st) return Internal(u_.log, kAction, st.error());
  if (base::Status st = backend::DeleteServiceSecrets(u_.keys.secrets(), id); !st) return Internal(u_.log, kAction, st.error());

  // The record goes before the preview and the gate hash: a preview or a
  // hash made meanwhile finds the app gone, or is taken here after it.
  u_.apps.Remove(id);
  std::unique_ptr<proxy::Preview> preview = u_.serving.previews.Take(id);
  u_.serving.gates.Forget(id);
  u_.serving.sites.Forget(id);
  // Its blocks go without a last write: the folder they would go to is
  // removed below.
  if (ShieldStore* s = ShieldsOf(u_.parts)) s->Forget(id);
  unlock();
  if (on_deleted_) on_deleted_(id);
  (void)u_.net.PushHostServices();
  // Closing waits for the preview's connections: never under the main lock.
  if (preview) preview->Close();

  u_.add.ReleaseUpload(id, former.source);
  u_.routes.RefreshRoutes();
  u_.serving.front.With([&](front::Front& f) { f.ForgetRequests(id); });

  // Its storage image is unmounted first: the folder is removed without
  // entering another file system.
  if (storage_gone_) {
    if (base::Status st = storage_gone_(id); !st) return Internal(u_.log, kAction, st.error());
  }
  if (base::Status st = base::RemoveTree(u_.apps.Dir(id)); !st)
    return Internal(u_.log, kAction, base::Wrap(st.error(), "qvd"));

  // Its images go with its releases.
  if (AppImages* images = u_.parts.sandbox ? u_.parts.sandbox->Images() : nullptr) images->GC(id);

  // App tokens keep no id of an app that is gone.
  if (auto* stored = (u_.parts.tokens ? u_.parts.tokens->Built() : nullptr); stored && stored->store()) {
    stored->store()->DropDeletedApp(id);
  }

  api::Event e;
  e.type = "project_deleted";
  e.project = id;
  u_.events.Emit(std::move(e));
  return DeviceNote(device);
}

}  // namespace qv::daemon
