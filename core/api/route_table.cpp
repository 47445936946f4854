// The daemon's table: every route of route_list.h, in the order requests
// are matched against them, each with its handler and what each kind of
// caller may do with it (see RouteRules). A pattern's text is part of the
// API's contract: audit lines and the clients' calls name it.

#include "core/api/route_table.h"

#include "core/api/handlers.h"
#include "core/api/route_list.h"

namespace qv::api {
namespace {

using namespace kit;

constexpr MasterRule kAllow = MasterRule::kAllow, kAsk = MasterRule::kAsk, kDeny = MasterRule::kDeny;
constexpr AppRule kApp = AppRule::kApp, kLists = AppRule::kLists, kJob = AppRule::kJob,
                  kApproval = AppRule::kApproval, kAdd = AppRule::kAdd, kUpload = AppRule::kUpload,
                  kCard = AppRule::kCard, kTokens = AppRule::kTokens;
constexpr MachineUse kCall = MachineUse::kCall, kStream = MachineUse::kStream;
constexpr AuditRule kUserChange = AuditRule::kUserChange, kMachineChange = AuditRule::kMachineChange;

constexpr RouteRow kTable[] = {
    {route::DaemonStatus, hDaemonStatus, {.master = kAllow}},
    {route::UITicket, hUITicket, {.master = kDeny}},
    {route::UITicketState, hUITicketState, {.master = kDeny}},
    {route::Notice, hNotice, {.master = kAllow}},
    {route::Selftest, hSelftest, {.master = kAllow}},
    {route::Alerts, hAlerts, {.master = kAllow, .limited = "read", .app = kLists}},
    {route::AcceptNotice, hAcceptNotice, {.master = kAllow}},
    {route::AddProject, hAddProject, {.master = kAllow, .token = "deploy", .app = kAdd, .machine = kCall}},
    {route::Upload, hUpload, {.master = kAllow, .token = "deploy", .app = kUpload, .machine = kCall}},
    {route::UploadRemove, hUploadRemove, {.master = kAllow, .token = "deploy", .app = kUpload,
      .machine = kCall}},
    {route::PartsStart, hPartsStart, {.master = kAllow, .token = "deploy", .app = kUpload,
      .machine = kCall}},
    {route::PartsPut, hPartsPut, {.master = kAllow, .token = "deploy", .app = kUpload,
      .machine = kCall}},
    {route::PartsGet, hPartsGet, {.master = kAllow, .token = "deploy", .app = kUpload,
      .machine = kCall}},
    {route::PartsDone, hPartsDone, {.master = kAllow, .token = "deploy", .app = kUpload,
      .machine = kCall}},
    {route::PartsDelete, hPartsDelete, {.master = kAllow, .token = "deploy", .app = kUpload,
      .machine = kCall}},
    {route::Projects, hProjects, {.master = kAllow, .token = "read", .app = kLists, .machine = kCall}},
    {route::Project, hProject, {.master = kAllow, .token = "read", .app = kApp, .machine = kCall}},
    {route::ProjectPassword, hProjectPassword, {.master = kAllow, .token = "read", .app = kApp,
      .machine = kCall}},
    {route::Publish, hPublish, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall, .audit = kUserChange, .own_checked = true}},
    {route::Undo, hUndo, {.master = kAllow, .token = "deploy", .app = kApp, .machine = kCall,
      .audit = kUserChange, .own_checked = true}},
    {route::Preview, hPreview, {.master = kDeny}},
    {route::Releases, hReleases, {.master = kAllow, .token = "read", .app = kApp,
      .machine = kCall}},
    {route::Logs, hLogs, {.master = kAllow, .token = "deploy", .app = kApp, .machine = kCall}},
    {route::ScheduledJobs, hScheduledJobs, {.master = kAllow, .token = "read", .app = kApp,
      .machine = kCall}},
    {route::ProjectHealth, hProjectHealth, {.master = kAllow, .token = "read", .app = kApp}},
    {route::Visitors, hVisitors, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::Blocked, hBlocked, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::Unblock, hUnblock, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::SetShield, hSetShield, {.master = kAsk, .ask_optional = true, .limited = "deploy",
      .app = kApp}},
    {route::AddDomain, hAddDomain, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::Domains, hDomains, {.master = kAllow, .limited = "read", .app = kApp}},
    {route::SaveDomain, hSaveDomain, {.master = kAllow, .limited = "deploy", .app = kApp,
      .audit = kUserChange, .min_client = "1.0.11"}},
    {route::ApproveDomain, hApproveDomain, {.master = kAllow}},
    {route::RemoveDomain, hRemoveDomain, {.master = kAllow, .limited = "deploy",
      .app = kApp, .audit = kUserChange, .min_client = "1.0.9"}},
    {route::SetTailscaleAddress, hSetTailscaleAddress, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::ListDomainMove, hListDomainMove, {.master = kAllow}},
    {route::ApplyDomainMove, hApplyDomainMove, {.master = kAllow, .audit = kMachineChange}},
    {route::Visibility, hVisibility, {.master = kAllow}},
    {route::Offline, hOffline, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall, .audit = kUserChange}},
    {route::Online, hOnline, {.master = kAllow, .token = "admin", .app = kApp, .machine = kCall,
      .audit = kUserChange}},
    {route::DeleteProject, hDeleteProject, {.master = kAsk, .ask_optional = true, .token = "deploy",
      .app = kApp, .machine = kCall}},
    {route::SetKey, hSetKey, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::ListKeys, hListKeys, {.master = kAllow, .token = "read", .app = kApp, .machine = kCall}},
    {route::DeleteKey, hDeleteKey, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::Job, hJob, {.master = kAllow, .token = "read", .app = kJob, .machine = kCall}},
    {route::CancelJob, hCancelJob, {.master = kAllow, .token = "deploy", .app = kJob,
      .machine = kCall}},
    {route::Activity, hActivity, {.master = kAllow, .token = "read", .app = kLists}},
    {route::Approvals, hApprovals, {.master = kAllow, .token = "read", .app = kLists}},
    {route::Approval, hApproval, {.master = kAllow, .token = "read", .app = kApproval}},
    {route::ApproveAsk, hApproveAsk, {.master = kDeny}},
    {route::RefuseAsk, hRefuseAsk, {.master = kDeny}},
    {route::Events, hEvents, {.master = kAllow, .token = "read", .app = kLists, .machine = kCall}},
    {route::Frontdoors, hFrontdoors, {.master = kAllow}},
    {route::AgentPrompt, hAgentPrompt, {.master = kDeny}},
    {route::SetResources, hSetResources, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::SetPriority, hSetPriority, {.master = kDeny, .owner_only = true}},
    {route::SetHostService, hSetHostService, {.master = kDeny, .own_checked = true}},
    {route::LAN, hLAN, {.master = kDeny}},
    {route::LANOn, hLANOn, {.master = kDeny, .audit = kMachineChange}},
    {route::LANOff, hLANOff, {.master = kDeny, .audit = kMachineChange}},
    {route::LANCA, hLANCA, {.master = kDeny}},
    {route::LANMount, hLANMount, {.master = kDeny, .audit = kMachineChange}},
    {route::LANUnmount, hLANUnmount, {.master = kDeny, .audit = kMachineChange}},
    {route::MakeRoom, hMakeRoom, {.master = kDeny, .owner_only = true}},
    {route::EndMakeRoom, hEndMakeRoom, {.master = kDeny, .owner_only = true}},
    {route::DefaultResources, hDefaultResources, {.master = kAllow, .audit = kMachineChange}},
    {route::SetDatabase, hSetDatabase, {.master = kAllow, .token = "deploy", .app = kApp,
      .audit = kUserChange}},
    {route::SQL, hSQL, {.master = kAllow, .token = "deploy", .app = kApp}},
    {route::DBConnect, hDBConnect, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::Backend, hBackend, {.master = kAllow, .limited = "read", .app = kApp}},
    {route::SetBackend, hSetBackend, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::BackendKeys, hBackendKeys, {.master = kAllow, .token = "read", .app = kApp}},
    {route::RotateBackendKey, hRotateBackendKey, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::BackendAuth, hBackendAuth, {.master = kAllow, .limited = "read", .app = kApp}},
    {route::SetBackendAuth, hSetBackendAuth, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::SetBackendProvider, hSetBackendProvider, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::RemoveBackendProvider, hSetBackendProvider, {.master = kAllow,
      .limited = "deploy", .app = kApp}},
    {route::BackendStorage, hBackendStorage, {.master = kAllow, .limited = "read", .app = kApp}},
    {route::SetBackendStorage, hSetBackendStorage, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::BackendRealtime, hBackendRealtime, {.master = kAllow, .limited = "read",
      .app = kApp}},
    {route::SetBackendRealtime, hSetBackendRealtime, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::BackendFunctions, hBackendFunctions, {.master = kAllow, .limited = "read",
      .app = kApp}},
    {route::SetBackendFunctions, hSetBackendFunctions, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::Studio, hStudio, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::BackendImport, hBackendImport, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::BackendImportStatus, hBackendImportStatus, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::SetUpdates, hSetUpdates, {.master = kAllow, .limited = "deploy", .app = kApp}},
    {route::Remote, hRemote, {.master = kAllow}},
    {route::SetRemote, hSetRemote, {.master = kAllow, .audit = kUserChange}},
    {route::DisableRemote, hDisableRemote, {.master = kDeny, .audit = kMachineChange}},
    {route::SetRemoteDomain, hSetRemoteDomain, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
    {route::RemoveRemoteDomain, hRemoveRemoteDomain, {.master = kAsk, .ask_optional = true,
      .audit = kMachineChange}},
    {route::ApproveRemoteDomain, hApproveRemoteDomain, {.master = kAllow, .audit = kMachineChange}},
    {route::Tokens, hTokens, {.master = kAllow, .limited = "read", .app = kTokens}},
    {route::CreateToken, hCreateToken, {.master = kAllow, .limited = "read", .app = kTokens}},
    {route::RevokeToken, hRevokeToken, {.master = kAllow, .limited = "read", .app = kTokens}},
    {route::RevokedTokens, hRevokedTokens, {.master = kAllow}},
    {route::DismissRevoked, hDismissRevoked, {.master = kAllow}},
    {route::OAuthRequest, hOAuthRequest, {.master = kDeny}},
    {route::ApproveOAuth, hApproveOAuth, {.master = kDeny}},
    {route::RefuseOAuth, hRefuseOAuth, {.master = kDeny}},
    {route::AppGitToken, hAppGitToken, {.master = kAllow, .token = "read", .app = kApp}},
    {route::SetAppGitToken, hSetAppGitToken, {.master = kAllow, .token = "deploy", .app = kApp,
      .git_admin = true}},
    {route::DeleteAppGitToken, hDeleteAppGitToken, {.master = kAllow, .token = "deploy", .app = kApp,
      .git_admin = true}},
    {route::Places, hPlaces, {.master = kAllow, .token = "read", .machine = kCall}},
    {route::AddPlace, hAddPlace, {.master = kAllow, .audit = kMachineChange}},
    {route::RemovePlace, hRemovePlace, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
    {route::RecoveryKey, hRecoveryKey, {.master = kAsk}},
    {route::RecoveryKeySaved, hRecoveryKeySaved, {.master = kDeny}},
    {route::Protection, hProtection, {.master = kAllow, .token = "read", .app = kApp,
      .machine = kCall}},
    {route::SetProtection, hSetProtection, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::Backups, hBackups, {.master = kAllow, .token = "read", .app = kApp,
      .machine = kCall}},
    {route::BackUpNow, hBackUpNow, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::CheckBackups, hCheckBackups, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::Restore, hRestore, {.master = kAllow, .token = "deploy", .app = kApp,
      .machine = kCall}},
    {route::Machines, hMachines, {.master = kAllow, .token = "read", .app = kCard}},
    {route::Health, hHealth, {.master = kAllow, .token = "read"}},
    {route::MachineCode, hMachineCode, {.master = kAsk}},
    {route::JoinMachine, hJoinMachine, {.master = kAsk}},
    {route::SetMachine, hSetMachine, {.master = kAllow, .audit = kMachineChange}},
    {route::RemoveMachine, hRemoveMachine, {.master = kAsk, .ask_optional = true}},
    {route::MachineCard, hMachineCard, {.master = kDeny, .machine = kCall}},
    {route::SetPairing, hSetPairing, {.master = kDeny}},
    {route::UpdateMachines, hUpdateMachines, {.master = kAllow, .audit = kMachineChange}},
    {route::MachineUpdate, hMachineUpdate, {.master = kDeny, .machine = kCall}},
    {route::Unpaired, hUnpaired, {.master = kDeny, .machine = kCall}},
    {route::PutMachineBackup, hPutMachineBackup, {.master = kDeny, .machine = kStream}},
    {route::GetMachineBackup, hGetMachineBackup, {.master = kDeny, .machine = kCall}},
    {route::DeleteMachineBackup, hDeleteMachineBackup, {.master = kDeny, .machine = kCall}},
    {route::ListMachineBackups, hListMachineBackups, {.master = kDeny, .machine = kCall}},
    {route::MachineBackupsFree, hMachineBackupsFree, {.master = kDeny, .machine = kCall}},
    {route::DeleteStored, hDeleteStored, {.master = kAsk, .ask_optional = true}},
    {route::EnterRecoveryKey, hEnterRecoveryKey, {.master = kAsk}},
    {route::FoundBackups, hFoundBackups, {.master = kAllow}},
    {route::RemoveFoundBackups, hRemoveFoundBackups, {.master = kAsk, .ask_optional = true}},
    {route::RestoreNew, hRestoreNew, {.master = kAllow, .audit = kMachineChange}},
    {route::Login, hLogin, {.master = kAsk, .audit = kMachineChange}},
    {route::LoginState, hLoginState, {.master = kAsk}},
    {route::CloudflareKey, hCloudflareKey, {.master = kAsk, .audit = kMachineChange}},
    {route::TailscaleKey, hTailscaleKey, {.master = kAsk, .audit = kMachineChange}},
    {route::FrontdoorSetup, hFrontdoorSetup, {.master = kAsk, .audit = kMachineChange}},
    {route::FrontdoorSignOut, hFrontdoorSignOut, {.master = kAsk, .ask_optional = true,
      .audit = kMachineChange}},
    {route::Update, hUpdate, {.master = kAllow}},
    {route::StartUpdate, hStartUpdate, {.master = kAllow, .audit = kUserChange}},
    {route::Email, hEmail, {.master = kAllow}},
    {route::SetEmail, hSetEmail, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
    {route::TestEmail, hTestEmail, {.master = kAllow}},
    {route::RemoveEmail, hRemoveEmail, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
    {route::SendingDomains, hSendingDomains, {.master = kAllow}},
    {route::AddSendingDomain, hAddSendingDomain, {.master = kAllow, .audit = kMachineChange}},
    {route::CheckSendingDomain, hCheckSendingDomain, {.master = kAllow}},
    {route::RemoveSendingDomain, hRemoveSendingDomain, {.master = kAsk, .ask_optional = true,
      .audit = kMachineChange}},
    {route::AppMailDomain, hAppMailDomain, {.master = kAllow, .limited = "read", .app = kApp}},
    {route::SetAppMailDomain, hSetAppMailDomain, {.master = kAllow, .limited = "deploy",
      .app = kApp}},
    {route::SetAlertKind, hSetAlertKind, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
    {route::TestAlert, hTestAlert, {.master = kAllow}},
    {route::SendAlert, hSendAlert, {.master = kAllow}},
    {route::Watch, hWatch, {.master = kAllow}},
    {route::WatchOn, hWatchOn, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
    {route::WatchOff, hWatchOff, {.master = kAsk, .ask_optional = true, .audit = kMachineChange}},
};

}  // namespace

std::span<const RouteRow> Table() { return kTable; }

const RouteRules& RulesOf(const Route& r) {
  static constexpr RouteRules kNothing{};
  for (const RouteRow& row : kTable)
    if (row.route == r) return row.rules;
  return kNothing;
}

std::optional<std::string_view> MinClient(const Route& r) {
  std::string_view min = RulesOf(r).min_client;
  if (min.empty()) return std::nullopt;
  return min;
}

std::optional<Match> MatchRoute(std::string_view method, std::string_view path) {
  auto table = Table();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].route.method != method) continue;
    if (auto p = MatchPath(table[i].route.path, path)) return Match{i, table[i].route, std::move(*p)};
  }
  return std::nullopt;
}

std::optional<Route> RouteOf(std::string_view method, std::string_view path) {
  if (auto m = MatchRoute(method, path)) return m->route;
  return std::nullopt;
}

}  // namespace qv::api
