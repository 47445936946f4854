// Every route of the local API by name: the one place a route's method and
// pattern are written. The daemon's table gives each its handler and rules;
// the typed client (core/api/client.h) builds its calls from the same
// constants, so a route renamed here is renamed for both, and one dropped
// from the table is caught by the client's test rather than by a user.
#pragma once

#include <span>

#include "core/api/routes.h"

// X(name, method, pattern), in the table's matching order.
#define QV_API_ROUTES(X) \
  X(DaemonStatus, "GET", "/v1/status") \
  X(UITicket, "POST", "/v1/ui/ticket") \
  X(UITicketState, "POST", "/v1/ui/ticket/state") \
  X(Notice, "GET", "/v1/notice") \
  X(Selftest, "GET", "/v1/selftest") \
  X(Alerts, "GET", "/v1/alerts") \
  X(AcceptNotice, "POST", "/v1/notice") \
  X(AddProject, "POST", "/v1/projects") \
  X(Upload, "POST", "/v1/uploads") \
  X(UploadRemove, "DELETE", "/v1/uploads/{id}") \
  X(PartsStart, "POST", "/v1/uploads/parts") \
  X(PartsPut, "PUT", "/v1/uploads/parts/{id}/{n}") \
  X(PartsGet, "GET", "/v1/uploads/parts/{id}") \
  X(PartsDone, "POST", "/v1/uploads/parts/{id}/done") \
  X(PartsDelete, "DELETE", "/v1/uploads/parts/{id}") \
  X(Projects, "GET", "/v1/projects") \
  X(Project, "GET", "/v1/projects/{id}") \
  X(ProjectPassword, "GET", "/v1/projects/{id}/password") \
  X(Publish, "POST", "/v1/projects/{id}/publish") \
  X(Undo, "POST", "/v1/projects/{id}/undo") \
  X(Preview, "GET", "/v1/projects/{id}/preview") \
  X(Releases, "GET", "/v1/projects/{id}/releases") \
  X(Logs, "GET", "/v1/projects/{id}/logs") \
  X(ScheduledJobs, "GET", "/v1/projects/{id}/jobs") \
  X(ProjectHealth, "GET", "/v1/projects/{id}/health") \
  X(Visitors, "GET", "/v1/projects/{id}/visitors") \
  X(Blocked, "GET", "/v1/projects/{id}/blocked") \
  X(Unblock, "DELETE", "/v1/projects/{id}/blocked/{address...}") \
  X(SetShield, "PUT", "/v1/projects/{id}/shield") \
  X(AddDomain, "POST", "/v1/projects/{id}/domains") \
  X(Domains, "GET", "/v1/projects/{id}/domains") \
  X(SaveDomain, "PUT", "/v1/projects/{id}/domain") \
  X(ApproveDomain, "POST", "/v1/projects/{id}/domain/approve") \
  X(RemoveDomain, "DELETE", "/v1/projects/{id}/domains/{name}") \
  X(SetTailscaleAddress, "PUT", "/v1/projects/{id}/tailscale") \
  X(ListDomainMove, "POST", "/v1/domains/move") \
  X(ApplyDomainMove, "POST", "/v1/domains/move/{id}") \
  X(Visibility, "PUT", "/v1/projects/{id}/visibility") \
  X(Offline, "POST", "/v1/projects/{id}/offline") \
  X(Online, "POST", "/v1/projects/{id}/online") \
  X(DeleteProject, "DELETE", "/v1/projects/{id}") \
  X(SetKey, "PUT", "/v1/projects/{id}/keys/{name}") \
  X(ListKeys, "GET", "/v1/projects/{id}/keys") \
  X(DeleteKey, "DELETE", "/v1/projects/{id}/keys/{name}") \
  X(Job, "GET", "/v1/jobs/{id}") \
  X(CancelJob, "POST", "/v1/jobs/{id}/cancel") \
  X(Activity, "GET", "/v1/activity") \
  X(Approvals, "GET", "/v1/approvals") \
  X(Approval, "GET", "/v1/approvals/{id}") \
  X(ApproveAsk, "POST", "/v1/approvals/{id}/approve") \
  X(RefuseAsk, "POST", "/v1/approvals/{id}/refuse") \
  X(Events, "GET", "/v1/events") \
  X(Frontdoors, "GET", "/v1/frontdoor") \
  X(AgentPrompt, "GET", "/v1/agents/prompt") \
  X(SetResources, "PUT", "/v1/projects/{id}/resources") \
  X(SetPriority, "PUT", "/v1/projects/{id}/priority") \
  X(SetHostService, "PUT", "/v1/projects/{id}/host-service") \
  X(LAN, "GET", "/v1/lan") \
  X(LANOn, "PUT", "/v1/lan") \
  X(LANOff, "DELETE", "/v1/lan") \
  X(LANCA, "GET", "/v1/lan/ca") \
  X(LANMount, "POST", "/v1/lan/mount") \
  X(LANUnmount, "POST", "/v1/lan/unmount") \
  X(MakeRoom, "PUT", "/v1/projects/{id}/make-room") \
  X(EndMakeRoom, "DELETE", "/v1/projects/{id}/make-room") \
  X(DefaultResources, "PUT", "/v1/resources/default") \
  X(SetDatabase, "PUT", "/v1/projects/{id}/database") \
  X(SQL, "POST", "/v1/projects/{id}/sql") \
  X(DBConnect, "GET", "/v1/projects/{id}/db/connect") \
  X(Backend, "GET", "/v1/projects/{id}/backend") \
  X(SetBackend, "PUT", "/v1/projects/{id}/backend") \
  X(BackendKeys, "GET", "/v1/projects/{id}/backend/keys") \
  X(RotateBackendKey, "POST", "/v1/projects/{id}/backend/keys/rotate") \
  X(BackendAuth, "GET", "/v1/projects/{id}/backend/auth") \
  X(SetBackendAuth, "PUT", "/v1/projects/{id}/backend/auth") \
  X(SetBackendProvider, "PUT", "/v1/projects/{id}/backend/auth/{provider}") \
  X(RemoveBackendProvider, "DELETE", "/v1/projects/{id}/backend/auth/{provider}") \
  X(BackendStorage, "GET", "/v1/projects/{id}/backend/storage") \
  X(SetBackendStorage, "PUT", "/v1/projects/{id}/backend/storage") \
  X(BackendRealtime, "GET", "/v1/projects/{id}/backend/realtime") \
  X(SetBackendRealtime, "PUT", "/v1/projects/{id}/backend/realtime") \
  X(BackendFunctions, "GET", "/v1/projects/{id}/backend/functions") \
  X(SetBackendFunctions, "PUT", "/v1/projects/{id}/backend/functions") \
  X(Studio, "GET", "/v1/projects/{id}/backend/studio") \
  X(BackendImport, "POST", "/v1/projects/{id}/backend/import") \
  X(BackendImportStatus, "GET", "/v1/projects/{id}/backend/import") \
  X(SetUpdates, "PUT", "/v1/projects/{id}/updates") \
  X(Remote, "GET", "/v1/remote") \
  X(SetRemote, "PUT", "/v1/remote") \
  X(DisableRemote, "DELETE", "/v1/remote") \
  X(SetRemoteDomain, "PUT", "/v1/remote/domain") \
  X(RemoveRemoteDomain, "DELETE", "/v1/remote/domain") \
  X(ApproveRemoteDomain, "POST", "/v1/remote/domain/approve") \
  X(Tokens, "GET", "/v1/tokens") \
  X(CreateToken, "POST", "/v1/tokens") \
  X(RevokeToken, "DELETE", "/v1/tokens/{name}") \
  X(RevokedTokens, "GET", "/v1/tokens/revoked") \
  X(DismissRevoked, "POST", "/v1/tokens/revoked/dismiss") \
  X(OAuthRequest, "GET", "/v1/oauth/requests/{id}") \
  X(ApproveOAuth, "POST", "/v1/oauth/requests/{id}/approve") \
  X(RefuseOAuth, "POST", "/v1/oauth/requests/{id}/refuse") \
  X(AppGitToken, "GET", "/v1/projects/{id}/git-token") \
  X(SetAppGitToken, "PUT", "/v1/projects/{id}/git-token") \
  X(DeleteAppGitToken, "DELETE", "/v1/projects/{id}/git-token") \
  X(Places, "GET", "/v1/places") \
  X(AddPlace, "POST", "/v1/places") \
  X(RemovePlace, "DELETE", "/v1/places/{id}") \
  X(RecoveryKey, "GET", "/v1/recovery-key") \
  X(RecoveryKeySaved, "POST", "/v1/recovery-key/saved") \
  X(Protection, "GET", "/v1/projects/{id}/protection") \
  X(SetProtection, "PUT", "/v1/projects/{id}/protection") \
  X(Backups, "GET", "/v1/projects/{id}/backups") \
  X(BackUpNow, "POST", "/v1/projects/{id}/backups") \
  X(CheckBackups, "POST", "/v1/projects/{id}/backups/check") \
  X(Restore, "POST", "/v1/projects/{id}/restore") \
  X(Machines, "GET", "/v1/machines") \
  X(Health, "GET", "/v1/health") \
  X(MachineCode, "POST", "/v1/machines/code") \
  X(JoinMachine, "POST", "/v1/machines/join") \
  X(SetMachine, "PUT", "/v1/machines/{name}") \
  X(RemoveMachine, "DELETE", "/v1/machines/{name}") \
  X(MachineCard, "GET", "/v1/machine") \
  X(SetPairing, "PUT", "/v1/pairing") \
  X(UpdateMachines, "POST", "/v1/machines/update") \
  X(MachineUpdate, "POST", "/v1/machine/update") \
  X(Unpaired, "DELETE", "/v1/machine/pair") \
  X(PutMachineBackup, "PUT", "/v1/machine-backups/{name...}") \
  X(GetMachineBackup, "GET", "/v1/machine-backups/{name...}") \
  X(DeleteMachineBackup, "DELETE", "/v1/machine-backups/{name...}") \
  X(ListMachineBackups, "GET", "/v1/machine-backups") \
  X(MachineBackupsFree, "GET", "/v1/machine-backups-free") \
  X(DeleteStored, "DELETE", "/v1/stored-backups/{host_id}") \
  X(EnterRecoveryKey, "POST", "/v1/recovery-key") \
  X(FoundBackups, "GET", "/v1/backups/found") \
  X(RemoveFoundBackups, "DELETE", "/v1/backups/found/{project_id}") \
  X(RestoreNew, "POST", "/v1/restores") \
  X(Login, "POST", "/v1/frontdoor/edge/login") \
  X(LoginState, "GET", "/v1/frontdoor/edge/login") \
  X(CloudflareKey, "PUT", "/v1/frontdoor/cloudflare/key") \
  X(TailscaleKey, "PUT", "/v1/frontdoor/tailscale/key") \
  X(FrontdoorSetup, "POST", "/v1/frontdoor/{provider}/setup") \
  X(FrontdoorSignOut, "DELETE", "/v1/frontdoor/{provider}") \
  X(Update, "GET", "/v1/update") \
  X(StartUpdate, "POST", "/v1/update") \
  X(Email, "GET", "/v1/email") \
  X(SetEmail, "PUT", "/v1/email") \
  X(TestEmail, "POST", "/v1/email/test") \
  X(RemoveEmail, "DELETE", "/v1/email") \
  X(SendingDomains, "GET", "/v1/email/domains") \
  X(AddSendingDomain, "POST", "/v1/email/domains") \
  X(CheckSendingDomain, "POST", "/v1/email/domains/{name}/check") \
  X(RemoveSendingDomain, "DELETE", "/v1/email/domains/{name}") \
  X(AppMailDomain, "GET", "/v1/projects/{id}/email-domain") \
  X(SetAppMailDomain, "PUT", "/v1/projects/{id}/email-domain") \
  X(SetAlertKind, "PUT", "/v1/alerts/{kind}") \
  X(TestAlert, "POST", "/v1/alerts/test") \
  X(SendAlert, "POST", "/v1/alerts/send") \
  X(Watch, "GET", "/v1/watch") \
  X(WatchOn, "PUT", "/v1/watch") \
  X(WatchOff, "DELETE", "/v1/watch")

namespace qv::api {
namespace route {

#define QV_API_ROUTE_CONSTANT(name, method, pattern) inline constexpr Route name{method, pattern};
QV_API_ROUTES(QV_API_ROUTE_CONSTANT)
#undef QV_API_ROUTE_CONSTANT

// All of the above, in the same order.
#define QV_API_ROUTE_ITEM(name, method, pattern) name,
inline constexpr Route kAll[] = {QV_API_ROUTES(QV_API_ROUTE_ITEM)};
#undef QV_API_ROUTE_ITEM

}  // namespace route

// Routes other parts recognise by value.
inline constexpr Route DBConnectRoute = route::DBConnect;
inline constexpr Route StudioRoute = route::Studio;
inline constexpr Route BackendImportRoute = route::BackendImport;
inline constexpr Route BackendImportStatusRoute = route::BackendImportStatus;

}  // namespace qv::api
