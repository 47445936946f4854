/*
 * Wires the daemon's services into one API server and passes its hosted-backend calls on to the
 * services that do the work. ApiServerPart::Start collects route families from services and
 * optional parts, adds callbacks that reach back into the daemon, and starts the server from the
 * finished config. ApiBackend supplies some of those families, sending key calls to the keyring it
 * owns and the rest through the daemon. The families are given raw pointers, so the objects behind
 * them must outlive the server. Optional parts are looked up while Start runs, so one that appears
 * later is not picked up by a running server.
 */
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/machines_wiring.h"

#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/health/health.h"

#include "base/json.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"
#include "cmd/qvd/daemon/hosted/keys/backend_keys.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/hosted/import/import.h"
#include "cmd/qvd/daemon/hosted/realtime/realtime.h"
#include "cmd/qvd/daemon/hosted/sites/sites.h"
#include "cmd/qvd/daemon/hosted/storage/storage.h"
#include "cmd/qvd/daemon/hosted/studio/studio.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health_wiring.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/online/remote_access.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/apps/resources.h"
#include "cmd/qvd/daemon/run/room.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/online/ui_server.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "core/api/server.h"
#include "qvd/tokens/tokens.h"
#include "qvd/watch/watch.h"

namespace qv::daemon {

namespace {

// The daemon's OAuth state, made with the API server that answers the
// consent routes.
std::shared_ptr<OAuthState> MakeOAuthState(Daemon& d) {
  // The callbacks below hold the daemon by reference, so it must outlive this state and whoever
  // shares it.
  OAuthDeps deps;
  if (auto* stored = TokensOf(d)) deps.tokens = stored->store();
  deps.now = [&d] { return d.Now(); };
  deps.log = d.log();
  // Looked up at each call because the state is made before the server exists: the result is null
  // until Start has succeeded, and null again after Close.
  deps.api = [&d]() -> api::Server* {
    auto* part = d.api_server();
    return part ? part->server() : nullptr;
  };
  // A machine_name hook, when set, wins over the system's own answer.
  deps.machine_name = [&d] { return d.hooks().machine_name ? d.hooks().machine_name() : MachineName(); };
  deps.admin_uid = d.cfg().api_user_uid;
  deps.app_name = [&d](const std::string& id) -> std::optional<std::string> {
    auto p = d.apps().Get(id);
    if (!p) return std::nullopt;
    return p->name;
  };
  return std::make_shared<OAuthState>(std::move(deps));
}

}  // namespace

ApiBackend::ApiBackend(Daemon& d) : d_(d) {
  // The keyring gets callbacks in place of most services, so the sandbox, sites and storage are
  // looked up when a key operation needs them and not while this object is built.
  keyring_ = std::make_unique<BackendKeyring>(BackendKeyring::Uses{
      .log = d.log(),
      .apps = d.apps(),
      .secrets = [&d] { return &d.secrets(); },
      .address = [&d](const daemon::Project& p) { return d.views().View(p).address; },
      .restart_live = [&d](const base::Context& ctx, const std::string& app, const std::string& why) -> base::Status {
        // With no sandbox, no starts or starts that are not up, this returns Ok without restarting
        // anything. The caller can't tell that from a restart that was done.
        AppStarts* starts = d.parts().sandbox ? d.parts().sandbox->Starts() : nullptr;
        if (starts == nullptr || !starts->Up()) return base::Ok();
        return starts->RestartLive(ctx, app, why);
      },
      .republish = [&d](const daemon::Project& p) { return d.sites().RepublishCommand(p); },
      .restart_storage = [&d](const base::Context& ctx, const std::string& app) {
        return d.storage().KeysChanged(ctx, app);
      },
  });
}

// Defined here, where BackendKeyring is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
ApiBackend::~ApiBackend() = default;

api::R<api::Json> ApiBackend::BackendKeys(const Ctx& ctx, const std::string& id, bool secret) {
  return keyring_->BackendKeys(ctx, id, secret);
}

api::R<api::Json> ApiBackend::RotateBackendKey(const Ctx& ctx, const std::string& id, const std::string& which) {
  return keyring_->RotateBackendKey(ctx, id, which);
}

// The storage, realtime, functions and sign-in calls from here on add no checks of their own: the
// arguments go through unchanged and the service's result or error is the answer.
api::R<api::Json> ApiBackend::BackendStorage(const Ctx& ctx, const std::string& id) {
  return d_.storage().BackendStorage(ctx, id);
}
api::R<api::Json> ApiBackend::SetBackendStorage(const Ctx& ctx, const std::string& id, bool on) {
  return d_.storage().SetBackendStorage(ctx, id, on);
}
api::R<api::Json> ApiBackend::BackendRealtime(const Ctx& ctx, const std::string& id) {
  return d_.realtime().BackendRealtime(ctx, id);
}
api::R<api::Json> ApiBackend::SetBackendRealtime(const Ctx& ctx, const std::string& id, bool on) {
  return d_.realtime().SetBackendRealtime(ctx, id, on);
}
api::R<api::Json> ApiBackend::BackendFunctions(const Ctx& ctx, const std::string& id) {
  return d_.functions().BackendFunctions(ctx, id);
}
api::R<api::Json> ApiBackend::SetBackendFunctions(const Ctx& ctx, const std::string& id, bool on) {
  return d_.functions().SetBackendFunctions(ctx, id, on);
}

api::R<api::Json> ApiBackend::BackendAuth(const Ctx& ctx, const std::string& id) {
  return d_.signin().BackendAuth(ctx, id);
}

api::R<api::Json> ApiBackend::SetBackendAuth(const Ctx& ctx, const std::string& id, const Json& in) {
  return d_.signin().SetBackendAuth(ctx, id, in);
}

api::R<api::Json> ApiBackend::SetBackendProvider(const Ctx& ctx, const std::string& id, const std::string& provider,
                                                 const std::optional<Json>& settings) {
  return d_.signin().SetBackendProvider(ctx, id, provider, settings);
}

// The daemon:: prefix is needed: inside the class, plain Admin or ReachApp would find the member
// of that name and not the free function.
bool ApiBackend::Admin(const Ctx& ctx) { return daemon::Admin(ctx, d_.cfg().api_user_uid); }
std::string ApiBackend::JobProject(const std::string& job_id) { return d_.jobs().Project(job_id); }
bool ApiBackend::ReachApp(const Ctx& ctx, const std::string& app_id) {
  // Upload owners are passed beside the app registry, so the decision can draw on both.
  return daemon::ReachApp(ctx, d_.apps(), app_id, d_.uploads().owners());
}

api::R<api::Json> ApiBackend::Status(const Ctx&) {
  api::Json v = d_.views().HostStatus();
  // The tokens_revoked key is present only when there is a token sweeper with a non-empty line to
  // report; readers must take its absence as nothing to tell.
  if (auto* stored = TokensOf(d_); stored && stored->sweeper()) {
    if (std::string line = stored->sweeper()->RevokedLine(); !line.empty()) v["tokens_revoked"] = line;
  }
  return v;
}

api::St ApiBackend::AcceptNotice(const Ctx&, int64_t version, const std::string& via) {
  return d_.host().AcceptNotice(version, via);
}
api::R<api::Json> ApiBackend::Notice(const Ctx&) { return d_.host().Notice(); }

ApiServerPart::ApiServerPart(Daemon& d) : d_(d) {}
// Members are destroyed in reverse order of declaration, so server_, declared last, goes before
// the backend, door list and notices it was given pointers to. Keep that order in the header.
ApiServerPart::~ApiServerPart() = default;

base::Status ApiServerPart::Start(const api::Config& cfg) {
  Daemon& d = d_;
  // A server from an earlier Start must be closed first, since this replaces the backend it points
  // to.
  backend_ = std::make_unique<ApiBackend>(d);
  // A copy, because cfg is const and the families, callbacks and stores are filled in below.
  api::Config c = cfg;
  // Each family comes from the service that does its work.
  c.families.Offer(backend_.get());
  c.families.Offer(&d.lifecycle());
  c.families.Offer(&d.publishing());
  c.families.Offer(&d.jobs());
  c.families.Offer(&d.views());
  c.families.Offer(&d.git_tokens());
  c.families.Offer(&d.app_keys());
  c.families.Offer(&d.sizes());
  c.families.Offer(&d.room());
  c.families.Offer(&d.backups());
  c.families.Offer(&d.health());
  c.families.Offer(&d.alerts());
  c.families.Offer(&d.email());
  c.families.Offer(&d.updates());
  c.families.Offer(&d.imports());
  // Set names the interface to register, where Offer is handed the service as a whole.
  c.families.Set<api::StudioBackend>(&d.studio());
  c.families.Set<api::HostServiceBackend>(&d.net());
  if (api::ShieldBackend* shields = ShieldRoutesOf(d)) c.families.Set<api::ShieldBackend>(shields);
  if (d.parts().doors) d.parts().doors->OfferRoutes(c.families);
  // The list is built only when there is at least one door. With no doors part, or an empty one,
  // no DoorList is registered here as the front-door family.
  if (std::vector<FrontDoor*> doors = d.parts().doors ? d.parts().doors->Doors() : std::vector<FrontDoor*>{};
      !doors.empty()) {
    doors_ = std::make_unique<DoorList>(std::move(doors));
    c.families.Set<api::FrontdoorBackend>(doors_.get());
  }
  // One RemoteAccess object serves both remote families; the domain family has its own object. The
  // online pointer is also captured for later calls, so the dashboard must outlive the server.
  if (OnlineDashboard* online = OnlineOf(d)) {
    RemoteAccess& remote = online->Access();
    c.families.Set<api::RemoteBackend>(&remote);
    c.families.Set<api::RemoteMarker>(&remote);
    c.families.Set<api::RemoteDomainBackend>(&online->Domain());
    c.approve_base = [online] { return online->ApproveBase(); };
  }
  // The watcher, and the two changes that may leave a notice about it,
  // given the online dashboard and the front doors offered above.
  c.families.Offer(&d.watcher());
  // Get reads the families as they stand at this line, so the remote and front-door registrations
  // must stay above it.
  notices_ = std::make_unique<watch::Notices>(d.watcher(), c.families.Get<api::RemoteBackend>(),
                                              c.families.Get<api::FrontdoorBackend>());
  c.families.Set<api::WatchNoticer>(notices_.get());
  c.now = [&d] { return d.Now(); };
  c.log = d.log();
  c.events = &d.events();
  // Uploads come in through the adding service but are removed through the uploads service.
  c.upload = [&d](const api::Ctx& ctx, const api::Cred& cred, int64_t size,
                  api::BodyReader& body) -> api::R<api::Upload> {
    return d.adding().Upload(ctx, cred, size, body);
  };
  c.upload_remove = [&d](const api::Ctx& ctx, const api::Cred& cred, const std::string& id) {
    return d.uploads().Remove(ctx, cred, id);
  };
  // Without a token part, c.tokens keeps whatever the caller's config held.
  if (auto* stored = TokensOf(d)) c.tokens = stored->store();
  // The machine list, forwarding and machine name are set together or not at all, all from the
  // same object.
  if (PairedMachines* m = MachinesOf(d)) {
    c.machines = m;
    c.forward = [m](http::Exchange& w, const http::Request& r, const base::Context& ctx, const std::string& machine,
                    const std::string& target) { m->Forward(w, r, ctx, machine, target); };
    c.machine_name = [m] { return m->Name(); };
  }
  // Made once and kept through Close, so a later Start goes on with the same OAuth state, and
  // holders of the shared pointer from oauth() still see the current one.
  if (!oauth_) oauth_ = MakeOAuthState(d);
  c.oauth = &oauth_->consent();
  // Dashboard tickets come from the local dashboard, which starts after
  // this server and is read through the daemon at each ask.
  c.ui_ticket = [&d](const api::Cred& cred) { return UITicketOf(d, cred); };
  c.ui_redeemed = [&d](const std::string& ticket) { return UIRedeemedOf(d, ticket); };
  // Must come last, as it moves the config away. If the server fails to start, the error returns
  // from here and the backend, notices and OAuth state already made stay in place.
  QV_ASSIGN(server_, api::Server::Start(std::move(c)));
  return base::Ok();
}

base::Status ApiServerPart::Close() {
  // Closing before Start, or a second time, is a successful no-op.
  if (!server_) return base::Ok();
  base::Status st = server_->Close();
  // The server is dropped even when its Close reported an error, so server() turns null and a
  // repeated Close returns Ok; only this call's result carries the failure.
  server_.reset();
  return st;
}

}  // namespace qv::daemon
