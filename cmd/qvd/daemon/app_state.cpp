// An app's visibility, taking it offline and back online, and deleting it.
// In this build no app copies, services, Tailscale nodes or Cloudflare names
// exist, so those steps have nothing to stop; what is left is the mark on the record, the
// routes, the preview, the secrets, the app tokens and the app's folder.

#include "base/files.h"
#include "cmd/qvd/daemon/app_net.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/online.h"
#include "cmd/qvd/daemon/serving.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/keys/keys.h"
#include "qvd/proxy/preview.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

base::Result<api::Project> Daemon::SetVisibility(const std::string& id, const std::string& visibility) {
  QV_TRY(apps_->Update(id, [&](Project& p) { p.visibility = visibility; }));
  RefreshRoutes();
  return ProjectView(id);
}

base::Result<api::Project> Daemon::SetOnline(const base::Context& ctx, const std::string& id, bool online) {
  QV_TRY(apps_->UpdateIf(id, [](Project& p) {
    if (!p.keys_wait) return false;
    p.keys_wait.reset();
    return true;
  }));
  return SetOnlineKeepWait(ctx, id, online);
}

base::Result<api::Project> Daemon::SetOnlineKeepWait(const base::Context&, const std::string& id, bool online) {
  QV_TRY(apps_->Get(id));
  if (online) {
    if (base::Status st = apps_->Update(id, [](Project& p) { p.offline = false; }); !st) {
      return Internal(log_, "put the app back online", st.error());
    }
    RefreshRoutes();
  } else {
    // Everything from here runs to its end whoever waits for it: an app
    // left half offline would still be served through some door.
    if (base::Status st = apps_->Update(id, [](Project& p) { p.offline = true; }); !st) {
      return Internal(log_, "take the app offline", st.error());
    }
    RefreshRoutes();
    api::Event e;
    e.type = "project_offline";
    e.project = id;
    events_->Emit(std::move(e));
  }
  return ProjectView(id);
}

base::Result<std::string> Daemon::DeleteProject(const base::Context&, const std::string& id) {
  QV_ASSIGN(Project former, apps_->Get(id));
  constexpr std::string_view kAction = "delete the app";
  if (base::Status st = apps_->Update(id, [](Project& p) { p.offline = true; }); !st) return Internal(log_, kAction, st.error());
  RefreshRoutes();

  // The app's git token goes with it; the keys the owner set stay in their
  // store, as the other entries of an app there do.
  if (base::Status st = secrets_->Delete(id, "GIT_TOKEN"); !st) return Internal(log_, kAction, st.error());

  // The record goes before the preview and the gate hash: a preview or a
  // hash made meanwhile finds the app gone, or is taken here after it.
  apps_->Remove(id);
  (void)net_->PushHostServices(ctx_);
  std::unique_ptr<proxy::Preview> preview = serving_->previews.Take(id);
  serving_->gates.Forget(id);
  serving_->sites.Forget(id);
  // Closing waits for the preview's connections: never under the main lock.
  if (preview) preview->Close();

  ReleaseUpload(id, former.source);
  RefreshRoutes();
  serving_->front.With([&](front::Front& f) { f.ForgetRequests(id); });

  if (base::Status st = base::RemoveTree(apps_->Dir(id)); !st)
    return Internal(log_, kAction, base::Wrap(st.error(), "qvd"));

  // App tokens keep no id of an app that is gone.
  if (auto* stored = dynamic_cast<StoredTokens*>(parts_.tokens.get()); stored && stored->store()) {
    stored->store()->DropDeletedApp(id);
  }

  api::Event e;
  e.type = "project_deleted";
  e.project = id;
  events_->Emit(std::move(e));
  // Without a Tailscale node there is no device to tell the owner about.
  return std::string();
}

}  // namespace qv::daemon
