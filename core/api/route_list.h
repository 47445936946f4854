// Every route of the local API by name: the one place a route is written,
// its method, pattern, handler and every caller's rule. The daemon's table
// (route_table.cpp) is made of these rows; the typed client
// (core/api/client.h) builds its calls from the same constants, so a route
// renamed here is renamed for both.
#pragma once

#include <span>

#include "core/api/routes.h"

// X(name, method, pattern, handler, rules...), in the table's matching
// order: the route, the daemon's handler of it and its RouteRules, written
// as designated initializers (routes.h). Only the daemon's table
// (route_table.cpp) expands what follows the pattern; every other
// expansion stops at it, so the handler, ask and filter names there are
// the daemon's alone and the client never compiles them.
#define QV_API_ROUTES(X) \
  X(DaemonStatus, "GET", "/v1/status", hDaemonStatus, .master = kAllow, .online = kOnline) \
  X(UITicket, "POST", "/v1/ui/ticket", hUITicket, .master = kDeny, .online = kHereOnly) \
  X(UITicketState, "POST", "/v1/ui/ticket/state", hUITicketState, .master = kDeny, .online = kHereOnly) \
  X(Notice, "GET", "/v1/notice", hNotice, .master = kAllow, .online = kOnline) \
  X(Selftest, "GET", "/v1/selftest", hSelftest, .master = kAllow, .online = kOnline) \
  X(Alerts, "GET", "/v1/alerts", hAlerts, .master = kAllow, .limited = "read", .app = kLists, \
      .filter = filter::Alerts, .online = kOnline) \
  X(AcceptNotice, "POST", "/v1/notice", hAcceptNotice, .master = kAllow, .online = kOnline) \
  X(AddProject, "POST", "/v1/projects", hAddProject, .master = kAllow, .token = "deploy", .app = kAdd, \
      .machine = kCall, .online = kNoPath) \
  X(Upload, "POST", "/v1/uploads", hUpload, .master = kAllow, .token = "deploy", .app = kUpload, .machine = kCall, \
      .online = kOnline) \
  X(UploadRemove, "DELETE", "/v1/uploads/{id}", hUploadRemove, .master = kAllow, .token = "deploy", .app = kUpload, \
      .machine = kCall, .online = kOnline) \
  X(PartsStart, "POST", "/v1/uploads/parts", hPartsStart, .master = kAllow, .token = "deploy", .app = kUpload, \
      .machine = kCall, .online = kOnline) \
  X(PartsPut, "PUT", "/v1/uploads/parts/{id}/{n}", hPartsPut, .master = kAllow, .token = "deploy", .app = kUpload, \
      .machine = kCall, .online = kOnline) \
  X(PartsGet, "GET", "/v1/uploads/parts/{id}", hPartsGet, .master = kAllow, .token = "deploy", .app = kUpload, \
      .machine = kCall, .online = kOnline) \
  X(PartsDone, "POST", "/v1/uploads/parts/{id}/done", hPartsDone, .master = kAllow, .token = "deploy", \
      .app = kUpload, .machine = kCall, .online = kOnline) \
  X(PartsDelete, "DELETE", "/v1/uploads/parts/{id}", hPartsDelete, .master = kAllow, .token = "deploy", \
      .app = kUpload, .machine = kCall, .online = kOnline) \
  X(Projects, "GET", "/v1/projects", hProjects, .master = kAllow, .token = "read", .app = kLists, \
      .filter = filter::Projects, .machine = kCall, .online = kOnline) \
  X(Project, "GET", "/v1/projects/{id}", hProject, .master = kAllow, .token = "read", .app = kApp, .machine = kCall, \
      .online = kOnline) \
  X(ProjectPassword, "GET", "/v1/projects/{id}/password", hProjectPassword, .master = kAllow, .token = "read", \
      .app = kApp, .machine = kCall, .online = kOnline) \
  X(Publish, "POST", "/v1/projects/{id}/publish", hPublish, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .audit = kUserChange, .own_checked = true, .online = kOnline) \
  X(Undo, "POST", "/v1/projects/{id}/undo", hUndo, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .audit = kUserChange, .own_checked = true, .online = kOnline) \
  X(Preview, "GET", "/v1/projects/{id}/preview", hPreview, .master = kDeny, .online = kOnline) \
  X(Releases, "GET", "/v1/projects/{id}/releases", hReleases, .master = kAllow, .token = "read", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(Logs, "GET", "/v1/projects/{id}/logs", hLogs, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(ScheduledJobs, "GET", "/v1/projects/{id}/jobs", hScheduledJobs, .master = kAllow, .token = "read", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(ProjectHealth, "GET", "/v1/projects/{id}/health", hProjectHealth, .master = kAllow, .token = "read", \
      .app = kApp, .online = kOnline) \
  X(Visitors, "GET", "/v1/projects/{id}/visitors", hVisitors, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(Blocked, "GET", "/v1/projects/{id}/blocked", hBlocked, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(Unblock, "DELETE", "/v1/projects/{id}/blocked/{address...}", \
      (Calls<&ShieldBackend::UnblockVisitor, "id", "address">), .master = kAllow, .limited = "deploy", .app = kApp, \
      .online = kOnline) \
  X(SetShield, "PUT", "/v1/projects/{id}/shield", hSetShield, .master = kAsk, .ask_optional = true, \
      .ask = {"shield_off", ask::SetShield}, .limited = "deploy", .app = kApp, .online = kOnline) \
  X(AddDomain, "POST", "/v1/projects/{id}/domains", hAddDomain, .master = kAllow, .limited = "deploy", .app = kApp, \
      .online = kHereOnly) \
  X(Domains, "GET", "/v1/projects/{id}/domains", hDomains, .master = kAllow, .limited = "read", .app = kApp, \
      .online = kHereOnly) \
  X(SaveDomain, "PUT", "/v1/projects/{id}/domain", hSaveDomain, .master = kAllow, .limited = "deploy", .app = kApp, \
      .audit = kUserChange, .min_client = "1.0.11", .online = kOnline) \
  X(ApproveDomain, "POST", "/v1/projects/{id}/domain/approve", hApproveDomain, .master = kAllow, \
      .online = kHereOnly) \
  X(RemoveDomain, "DELETE", "/v1/projects/{id}/domains/{name}", hRemoveDomain, .master = kAllow, \
      .limited = "deploy", .app = kApp, .audit = kUserChange, .min_client = "1.0.9", .online = kOnline) \
  X(SetTailscaleAddress, "PUT", "/v1/projects/{id}/tailscale", hSetTailscaleAddress, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(ListDomainMove, "POST", "/v1/domains/move", hListDomainMove, .master = kAllow, .online = kHereOnly) \
  X(ApplyDomainMove, "POST", "/v1/domains/move/{id}", hApplyDomainMove, .master = kAllow, .audit = kMachineChange, \
      .online = kHereOnly) \
  X(Visibility, "PUT", "/v1/projects/{id}/visibility", hVisibility, .master = kAllow, .online = kOnline) \
  X(Offline, "POST", "/v1/projects/{id}/offline", hOffline, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .audit = kUserChange, .online = kOnline) \
  X(Online, "POST", "/v1/projects/{id}/online", hOnline, .master = kAllow, .token = "admin", .app = kApp, \
      .machine = kCall, .audit = kUserChange, .online = kOnline) \
  X(DeleteProject, "DELETE", "/v1/projects/{id}", hDeleteProject, .master = kAsk, .ask_optional = true, \
      .token = "deploy", .app = kApp, .machine = kCall, .online = kOnline) \
  X(SetKey, "PUT", "/v1/projects/{id}/keys/{name}", hSetKey, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(ListKeys, "GET", "/v1/projects/{id}/keys", hListKeys, .master = kAllow, .token = "read", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(DeleteKey, "DELETE", "/v1/projects/{id}/keys/{name}", hDeleteKey, .master = kAllow, .token = "deploy", \
      .app = kApp, .machine = kCall, .online = kOnline) \
  X(Job, "GET", "/v1/jobs/{id}", hJob, .master = kAllow, .token = "read", .app = kJob, .machine = kCall, \
      .online = kOnline) \
  X(CancelJob, "POST", "/v1/jobs/{id}/cancel", hCancelJob, .master = kAllow, .token = "deploy", .app = kJob, \
      .machine = kCall, .online = kOnline) \
  X(Activity, "GET", "/v1/activity", hActivity, .master = kAllow, .token = "read", .app = kLists, \
      .filter = filter::Activity, .online = kOnline) \
  X(Approvals, "GET", "/v1/approvals", hApprovals, .master = kAllow, .token = "read", .app = kLists, \
      .filter = filter::Approvals, .online = kOnline) \
  X(Approval, "GET", "/v1/approvals/{id}", hApproval, .master = kAllow, .token = "read", .app = kApproval, \
      .online = kOnline) \
  X(ApproveAsk, "POST", "/v1/approvals/{id}/approve", hApproveAsk, .master = kDeny, .online = kOnline) \
  X(RefuseAsk, "POST", "/v1/approvals/{id}/refuse", hRefuseAsk, .master = kDeny, .online = kOnline) \
  X(Events, "GET", "/v1/events", hEvents, .master = kAllow, .token = "read", .app = kLists, \
      .filter = filter::Events, .machine = kCall, .online = kOnline) \
  X(Frontdoors, "GET", "/v1/frontdoor", hFrontdoors, .master = kAllow, .online = kOnline) \
  X(AgentPrompt, "GET", "/v1/agents/prompt", hAgentPrompt, .master = kDeny, .online = kHereOnly) \
  X(SetResources, "PUT", "/v1/projects/{id}/resources", hSetResources, .master = kAllow, .limited = "deploy", \
      .app = kApp, .online = kOnline) \
  X(SetPriority, "PUT", "/v1/projects/{id}/priority", hSetPriority, .master = kDeny, .owner_only = true, \
      .online = kOnline) \
  X(SetHostService, "PUT", "/v1/projects/{id}/host-service", hSetHostService, .master = kDeny, .own_checked = true, \
      .online = kOnline) \
  X(LAN, "GET", "/v1/lan", hLAN, .master = kDeny, .online = kHereOnly) \
  X(LANOn, "PUT", "/v1/lan", hLANOn, .master = kDeny, .audit = kMachineChange, .online = kHereOnly) \
  X(LANOff, "DELETE", "/v1/lan", hLANOff, .master = kDeny, .audit = kMachineChange, .online = kHereOnly) \
  X(LANCA, "GET", "/v1/lan/ca", hLANCA, .master = kDeny, .online = kHereOnly) \
  X(LANMount, "POST", "/v1/lan/mount", hLANMount, .master = kDeny, .audit = kMachineChange, .online = kHereOnly) \
  X(LANUnmount, "POST", "/v1/lan/unmount", hLANUnmount, .master = kDeny, .audit = kMachineChange, \
      .online = kHereOnly) \
  X(MakeRoom, "PUT", "/v1/projects/{id}/make-room", hMakeRoom, .master = kDeny, .owner_only = true, \
      .online = kOnline) \
  X(EndMakeRoom, "DELETE", "/v1/projects/{id}/make-room", hEndMakeRoom, .master = kDeny, .owner_only = true, \
      .online = kOnline) \
  X(DefaultResources, "PUT", "/v1/resources/default", hDefaultResources, .master = kAllow, .audit = kMachineChange, \
      .online = kOnline) \
  X(SetDatabase, "PUT", "/v1/projects/{id}/database", hSetDatabase, .master = kAllow, .token = "deploy", \
      .app = kApp, .audit = kUserChange, .online = kOnline) \
  X(SQL, "POST", "/v1/projects/{id}/sql", hSQL, .master = kAllow, .token = "deploy", .app = kApp, .online = kOnline) \
  X(DBConnect, "GET", "/v1/projects/{id}/db/connect", hDBConnect, .master = kAllow, .limited = "deploy", \
      .app = kApp, .online = kOnline) \
  X(Backend, "GET", "/v1/projects/{id}/backend", hBackend, .master = kAllow, .limited = "read", .app = kApp, \
      .online = kOnline) \
  X(SetBackend, "PUT", "/v1/projects/{id}/backend", hSetBackend, .master = kAllow, .limited = "deploy", .app = kApp, \
      .online = kOnline) \
  X(BackendKeys, "GET", "/v1/projects/{id}/backend/keys", hBackendKeys, .master = kAllow, .token = "read", \
      .app = kApp, .online = kOnline) \
  X(RotateBackendKey, "POST", "/v1/projects/{id}/backend/keys/rotate", hRotateBackendKey, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(BackendAuth, "GET", "/v1/projects/{id}/backend/auth", hBackendAuth, .master = kAllow, .limited = "read", \
      .app = kApp, .online = kOnline) \
  X(SetBackendAuth, "PUT", "/v1/projects/{id}/backend/auth", hSetBackendAuth, .master = kAllow, .limited = "deploy", \
      .app = kApp, .online = kOnline) \
  X(SetBackendProvider, "PUT", "/v1/projects/{id}/backend/auth/{provider}", hSetBackendProvider, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(RemoveBackendProvider, "DELETE", "/v1/projects/{id}/backend/auth/{provider}", hSetBackendProvider, \
      .master = kAllow, .limited = "deploy", .app = kApp, .online = kOnline) \
  X(BackendStorage, "GET", "/v1/projects/{id}/backend/storage", hBackendStorage, .master = kAllow, \
      .limited = "read", .app = kApp, .online = kOnline) \
  X(SetBackendStorage, "PUT", "/v1/projects/{id}/backend/storage", hSetBackendStorage, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(BackendRealtime, "GET", "/v1/projects/{id}/backend/realtime", hBackendRealtime, .master = kAllow, \
      .limited = "read", .app = kApp, .online = kOnline) \
  X(SetBackendRealtime, "PUT", "/v1/projects/{id}/backend/realtime", hSetBackendRealtime, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(BackendFunctions, "GET", "/v1/projects/{id}/backend/functions", hBackendFunctions, .master = kAllow, \
      .limited = "read", .app = kApp, .online = kOnline) \
  X(SetBackendFunctions, "PUT", "/v1/projects/{id}/backend/functions", hSetBackendFunctions, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(Studio, "GET", "/v1/projects/{id}/backend/studio", hStudio, .master = kAllow, .limited = "deploy", .app = kApp, \
      .online = kOnline) \
  X(BackendImport, "POST", "/v1/projects/{id}/backend/import", hBackendImport, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(BackendImportStatus, "GET", "/v1/projects/{id}/backend/import", hBackendImportStatus, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(SetUpdates, "PUT", "/v1/projects/{id}/updates", hSetUpdates, .master = kAllow, .limited = "deploy", .app = kApp, \
      .online = kOnline) \
  X(Remote, "GET", "/v1/remote", hRemote, .master = kAllow, .online = kHereOnly) \
  X(SetRemote, "PUT", "/v1/remote", hSetRemote, .master = kAllow, .audit = kUserChange, .online = kHereOnly) \
  X(DisableRemote, "DELETE", "/v1/remote", hDisableRemote, .master = kDeny, .audit = kMachineChange, \
      .online = kHereOnly) \
  X(SetRemoteDomain, "PUT", "/v1/remote/domain", hSetRemoteDomain, .master = kAsk, .ask_optional = true, \
      .ask = {"dashboard_domain", ask::SetRemoteDomain}, .audit = kMachineChange, .online = kHereOnly) \
  X(RemoveRemoteDomain, "DELETE", "/v1/remote/domain", hRemoveRemoteDomain, .master = kAsk, .ask_optional = true, \
      .ask = {"dashboard_domain", ask::RemoveRemoteDomain}, .audit = kMachineChange, .online = kHereOnly) \
  X(ApproveRemoteDomain, "POST", "/v1/remote/domain/approve", hApproveRemoteDomain, .master = kAllow, \
      .audit = kMachineChange, .online = kHereOnly) \
  X(Tokens, "GET", "/v1/tokens", hTokens, .master = kAllow, .limited = "read", .app = kTokens, .online = kOnline) \
  X(CreateToken, "POST", "/v1/tokens", hCreateToken, .master = kAllow, .limited = "read", .app = kTokens, \
      .online = kOnline) \
  X(RevokeToken, "DELETE", "/v1/tokens/{name}", hRevokeToken, .master = kAllow, .limited = "read", .app = kTokens, \
      .online = kOnline) \
  X(RevokeTokenNamed, "DELETE", "/v1/tokens", hRevokeTokenNamed, .master = kAllow, .limited = "read", \
      .app = kTokens, .online = kOnline) \
  X(RevokedTokens, "GET", "/v1/tokens/revoked", hRevokedTokens, .master = kAllow, .online = kOnline) \
  X(DismissRevoked, "POST", "/v1/tokens/revoked/dismiss", hDismissRevoked, .master = kAllow, .online = kOnline) \
  X(OAuthRequest, "GET", "/v1/oauth/requests/{id}", hOAuthRequest, .master = kDeny, .online = kOnline) \
  X(ApproveOAuth, "POST", "/v1/oauth/requests/{id}/approve", hApproveOAuth, .master = kDeny, .online = kOnline) \
  X(RefuseOAuth, "POST", "/v1/oauth/requests/{id}/refuse", hRefuseOAuth, .master = kDeny, .online = kOnline) \
  X(AppGitToken, "GET", "/v1/projects/{id}/git-token", hAppGitToken, .master = kAllow, .token = "read", .app = kApp, \
      .online = kOnline) \
  X(SetAppGitToken, "PUT", "/v1/projects/{id}/git-token", hSetAppGitToken, .master = kAllow, .token = "deploy", \
      .app = kApp, .git_admin = true, .online = kOnline) \
  X(DeleteAppGitToken, "DELETE", "/v1/projects/{id}/git-token", hDeleteAppGitToken, .master = kAllow, \
      .token = "deploy", .app = kApp, .git_admin = true, .online = kOnline) \
  X(Places, "GET", "/v1/places", hPlaces, .master = kAllow, .token = "read", .machine = kCall, .online = kOnline) \
  X(AddPlace, "POST", "/v1/places", hAddPlace, .master = kAllow, .audit = kMachineChange, .online = kNoFolder) \
  X(RemovePlace, "DELETE", "/v1/places/{id}", hRemovePlace, .master = kAsk, .ask_optional = true, \
      .ask = {"remove_place", ask::RemovePlace}, .audit = kMachineChange, .online = kHereOnly) \
  X(RecoveryKey, "GET", "/v1/recovery-key", hRecoveryKey, .master = kAsk, \
      .ask = {"show_recovery_key", ask::RecoveryKey}, .online = kHereOnly) \
  X(RecoveryKeySaved, "POST", "/v1/recovery-key/saved", hRecoveryKeySaved, .master = kDeny, .online = kHereOnly) \
  X(Protection, "GET", "/v1/projects/{id}/protection", hProtection, .master = kAllow, .token = "read", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(SetProtection, "PUT", "/v1/projects/{id}/protection", hSetProtection, .master = kAllow, .token = "deploy", \
      .app = kApp, .machine = kCall, .online = kOnline) \
  X(Backups, "GET", "/v1/projects/{id}/backups", hBackups, .master = kAllow, .token = "read", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(BackUpNow, "POST", "/v1/projects/{id}/backups", hBackUpNow, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(CheckBackups, "POST", "/v1/projects/{id}/backups/check", hCheckBackups, .master = kAllow, .token = "deploy", \
      .app = kApp, .machine = kCall, .online = kOnline) \
  X(Restore, "POST", "/v1/projects/{id}/restore", hRestore, .master = kAllow, .token = "deploy", .app = kApp, \
      .machine = kCall, .online = kOnline) \
  X(Machines, "GET", "/v1/machines", hMachines, .master = kAllow, .token = "read", .app = kCard, \
      .filter = filter::Machines, .online = kOnline) \
  X(Health, "GET", "/v1/health", hHealth, .master = kAllow, .token = "read", .online = kOnline) \
  X(MachineCode, "POST", "/v1/machines/code", hMachineCode, .master = kAsk, .ask = {"pair", ask::MachineCode}, \
      .online = kHereOnly) \
  X(JoinMachine, "POST", "/v1/machines/join", hJoinMachine, .master = kAsk, .ask = {"pair", ask::JoinMachine}, \
      .online = kHereOnly) \
  X(SetMachine, "PUT", "/v1/machines/{name}", hSetMachine, .master = kAllow, .audit = kMachineChange, \
      .online = kOnline) \
  X(RemoveMachine, "DELETE", "/v1/machines/{name}", hRemoveMachine, .master = kAsk, .ask_optional = true, \
      .ask = {"unpair", ask::RemoveMachine}, .online = kOnline) \
  X(RemoveMachineNamed, "DELETE", "/v1/machines", hRemoveMachineNamed, .master = kAsk, .ask_optional = true, \
      .ask = {"unpair", ask::RemoveMachine}, .online = kOnline) \
  X(MachineCard, "GET", "/v1/machine", hMachineCard, .master = kDeny, .machine = kCall, .online = kOnline) \
  X(SetPairing, "PUT", "/v1/pairing", hSetPairing, .master = kDeny, .online = kHereOnly) \
  X(UpdateMachines, "POST", "/v1/machines/update", hUpdateMachines, .master = kAllow, .audit = kMachineChange, \
      .online = kOnline) \
  X(MachineUpdate, "POST", "/v1/machine/update", hMachineUpdate, .master = kDeny, .machine = kCall, \
      .online = kHereOnly) \
  X(Unpaired, "DELETE", "/v1/machine/pair", hUnpaired, .master = kDeny, .machine = kCall, .online = kHereOnly) \
  X(PutMachineBackup, "PUT", "/v1/machine-backups/{name...}", hPutMachineBackup, .master = kDeny, \
      .machine = kStream, .online = kHereOnly) \
  X(GetMachineBackup, "GET", "/v1/machine-backups/{name...}", hGetMachineBackup, .master = kDeny, .machine = kCall, \
      .online = kHereOnly) \
  X(DeleteMachineBackup, "DELETE", "/v1/machine-backups/{name...}", hDeleteMachineBackup, .master = kDeny, \
      .machine = kCall, .online = kHereOnly) \
  X(ListMachineBackups, "GET", "/v1/machine-backups", hListMachineBackups, .master = kDeny, .machine = kCall, \
      .online = kHereOnly) \
  X(MachineBackupsFree, "GET", "/v1/machine-backups-free", hMachineBackupsFree, .master = kDeny, .machine = kCall, \
      .online = kHereOnly) \
  X(DeleteStored, "DELETE", "/v1/stored-backups/{host_id}", hDeleteStored, .master = kAsk, .ask_optional = true, \
      .ask = {"delete_stored_backups", ask::DeleteStored}, .online = kOnline) \
  X(EnterRecoveryKey, "POST", "/v1/recovery-key", hEnterRecoveryKey, .master = kAsk, \
      .ask = {"enter_recovery_key", ask::EnterRecoveryKey}, .online = kHereOnly) \
  X(FoundBackups, "GET", "/v1/backups/found", hFoundBackups, .master = kAllow, .online = kOnline) \
  X(RemoveFoundBackups, "DELETE", "/v1/backups/found/{project_id}", hRemoveFoundBackups, .master = kAsk, \
      .ask_optional = true, .ask = {"delete_found_backups", ask::RemoveFoundBackups}, .online = kOnline) \
  X(RestoreNew, "POST", "/v1/restores", hRestoreNew, .master = kAllow, .audit = kMachineChange, .online = kHereOnly) \
  X(Login, "POST", "/v1/frontdoor/edge/login", hLogin, .master = kAsk, .ask = {"frontdoor_sign_in", ask::Login}, \
      .audit = kMachineChange, .online = kHereOnly) \
  X(LoginState, "GET", "/v1/frontdoor/edge/login", hLoginState, .master = kAsk, \
      .ask = {"frontdoor_sign_in", ask::LoginState}, .online = kOnline) \
  X(CloudflareKey, "PUT", "/v1/frontdoor/cloudflare/key", hCloudflareKey, .master = kAsk, \
      .ask = {"frontdoor_key", ask::CloudflareKey}, .audit = kMachineChange, .online = kHereOnly) \
  X(TailscaleKey, "PUT", "/v1/frontdoor/tailscale/key", hTailscaleKey, .master = kAsk, \
      .ask = {"frontdoor_key", ask::TailscaleKey}, .audit = kMachineChange, .online = kHereOnly) \
  X(FrontdoorSetup, "POST", "/v1/frontdoor/{provider}/setup", hFrontdoorSetup, .master = kAsk, \
      .ask = {"frontdoor_sign_in", ask::FrontdoorSetup}, .audit = kMachineChange, .online = kHereOnly) \
  X(FrontdoorSignOut, "DELETE", "/v1/frontdoor/{provider}", hFrontdoorSignOut, .master = kAsk, .ask_optional = true, \
      .ask = {"frontdoor_sign_out", ask::FrontdoorSignOut}, .audit = kMachineChange, .online = kHereOnly) \
  X(Update, "GET", "/v1/update", hUpdate, .master = kAllow, .online = kOnline) \
  X(StartUpdate, "POST", "/v1/update", hStartUpdate, .master = kAllow, .audit = kUserChange, .online = kOnline) \
  X(Email, "GET", "/v1/email", hEmail, .master = kAllow, .online = kOnline) \
  X(SetEmail, "PUT", "/v1/email", hSetEmail, .master = kAsk, .ask_optional = true, .ask = {"email", ask::SetEmail}, \
      .audit = kMachineChange, .online = kOnline) \
  X(TestEmail, "POST", "/v1/email/test", hTestEmail, .master = kAllow, .online = kOnline) \
  X(RemoveEmail, "DELETE", "/v1/email", hRemoveEmail, .master = kAsk, .ask_optional = true, \
      .ask = {"email", ask::RemoveEmail}, .audit = kMachineChange, .online = kOnline) \
  X(SendingDomains, "GET", "/v1/email/domains", hSendingDomains, .master = kAllow, .online = kOnline) \
  X(AddSendingDomain, "POST", "/v1/email/domains", hAddSendingDomain, .master = kAllow, .audit = kMachineChange, \
      .online = kOnline) \
  X(CheckSendingDomain, "POST", "/v1/email/domains/{name}/check", hCheckSendingDomain, .master = kAllow, \
      .online = kOnline) \
  X(RemoveSendingDomain, "DELETE", "/v1/email/domains/{name}", hRemoveSendingDomain, .master = kAsk, \
      .ask_optional = true, .ask = {"email", ask::RemoveSendingDomain}, .audit = kMachineChange, .online = kOnline) \
  X(AppMailDomain, "GET", "/v1/projects/{id}/email-domain", hAppMailDomain, .master = kAllow, .limited = "read", \
      .app = kApp, .online = kOnline) \
  X(SetAppMailDomain, "PUT", "/v1/projects/{id}/email-domain", hSetAppMailDomain, .master = kAllow, \
      .limited = "deploy", .app = kApp, .online = kOnline) \
  X(SetAlertKind, "PUT", "/v1/alerts/{kind}", hSetAlertKind, .master = kAsk, .ask_optional = true, \
      .ask = {"alert_kind", ask::SetAlertKind}, .audit = kMachineChange, .online = kOnline) \
  X(TestAlert, "POST", "/v1/alerts/test", hTestAlert, .master = kAllow, .online = kOnline) \
  X(SendAlert, "POST", "/v1/alerts/send", hSendAlert, .master = kAllow, .online = kOnline) \
  X(Watch, "GET", "/v1/watch", hWatch, .master = kAllow, .online = kOnline) \
  X(WatchOn, "PUT", "/v1/watch", hWatchOn, .master = kAsk, .ask_optional = true, .ask = {"watch", ask::WatchOn}, \
      .audit = kMachineChange, .online = kOnline) \
  X(WatchOff, "DELETE", "/v1/watch", hWatchOff, .master = kAsk, .ask_optional = true, \
      .ask = {"watch", ask::WatchOff}, .audit = kMachineChange, .online = kOnline)

namespace qv::api {
namespace route {

// The row's fourth argument onward lands in the unnamed variadic part, which the body never uses,
// so the preprocessor drops names such as hUndo, kAllow or ask::SetShield before they need a
// declaration. X(Undo, "POST", "/v1/projects/{id}/undo", hUndo, ...) becomes inline constexpr
// Route Undo{"POST", "/v1/projects/{id}/undo"}; with the method first and the pattern second, the
// order the braces hand them to Route. The semicolon belongs in the body because the list puts
// nothing between its rows. Being inline, each constant may be defined in every source file that
// includes this header.
#define QV_API_ROUTE_CONSTANT(name, method, pattern, ...) inline constexpr Route name{method, pattern};
// Each row's name becomes an identifier in namespace route, so a name used twice stops the build
// as a redefinition. Routes that share a pattern therefore need a name per method: GET, PUT and
// DELETE on "/v1/remote" are Remote, SetRemote and DisableRemote. The compiler doesn't object to
// two names with the same method and pattern, but MatchRoute and RulesOf both stop at the first
// row that fits, so the later row's handler and rules would never be reached. This expansion has
// to stay ahead of kAll and the daemon's table, which refer to the constants by name.
QV_API_ROUTES(QV_API_ROUTE_CONSTANT)
#undef QV_API_ROUTE_CONSTANT

// All of the above, in the same order.
#define QV_API_ROUTE_ITEM(name, method, pattern, ...) name,
inline constexpr Route kAll[] = {QV_API_ROUTES(QV_API_ROUTE_ITEM)};
#undef QV_API_ROUTE_ITEM

}  // namespace route

// Routes other parts recognise by value.
inline constexpr Route DBConnectRoute = route::DBConnect;
// Copied from the list's constant instead of spelling the pattern again, so an edited pattern
// reaches this name too, while a renamed or removed row stops the build here. The value holds the
// pattern, not a path as requested: RouteOf("GET", "/v1/projects/a1/backend/studio") returns the
// route whose path is "/v1/projects/{id}/backend/studio", and that result equals this constant.
// Compare with the result of RouteOf or MatchRoute, since a raw request path still has the
// project's id in it.
inline constexpr Route StudioRoute = route::Studio;
// This is the POST on "/v1/projects/{id}/backend/import". The GET below has the very same pattern,
// so code that must tell the two apart has to compare the whole Route, or the method as well; the
// path alone fits both. RulesOf given this value finds the BackendImport row, because it looks
// rows up by equality and not by the constant's name.
inline constexpr Route BackendImportRoute = route::BackendImport;
// The GET on the import pattern. Its row has the same rules as the POST's, .limited = "deploy"
// included, where the other backend GET rows that set .limited mostly say "read"; don't assume a
// lower rule from the method. A change to one import row's rules doesn't carry over to the other,
// as each row spells out its own.
inline constexpr Route BackendImportStatusRoute = route::BackendImportStatus;

}  // namespace qv::api
