#include "core/api/client.h"

#include "base/hex.h"

namespace qv::api {
namespace {

constexpr bool Named(const Route& r) {
  for (const Route& n : route::kAll)
    if (n == r) return true;
  return false;
}

// One call of R: the parameters' count and the route itself are checked
// when the function is compiled, so a call can't name a route the table
// doesn't know by name or leave a parameter out.
template <const Route& R, typename... P>
base::Status Send(remotes::API& api, const base::json::Value* in, base::json::Value* out, std::string_view query,
                  P... params) {
  static_assert(Named(R), "a typed call must use a route of route_list.h");
  static_assert(ParamCount(R.path) == sizeof...(P), "a typed call must fill each of its route's parameters");
  const std::string_view values[] = {std::string_view(params)..., std::string_view()};
  return api.Do(R.method, CallPath(R, std::span(values, sizeof...(P)), query), in, out);
}

}  // namespace

std::string CallPath(const Route& r, std::span<const std::string_view> params, std::string_view query) {
  std::string_view pattern = r.path;
  if (pattern.starts_with("/v1/")) pattern.remove_prefix(4);
  std::string out;
  size_t next = 0;
  while (!pattern.empty()) {
    size_t slash = pattern.find('/');
    std::string_view seg = pattern.substr(0, slash);
    if (seg.starts_with('{')) {
      if (next < params.size()) out += base::PercentEscape(params[next]);
      ++next;
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    pattern.remove_prefix(slash + 1);
  }
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

namespace call {

base::Status DaemonStatus(API& api, Out out, Query query) {
  return Send<route::DaemonStatus>(api, nullptr, out, query);
}

base::Status UITicket(API& api, In in, Out out, Query query) {
  return Send<route::UITicket>(api, in, out, query);
}

base::Status UITicketState(API& api, In in, Out out, Query query) {
  return Send<route::UITicketState>(api, in, out, query);
}

base::Status Notice(API& api, Out out, Query query) {
  return Send<route::Notice>(api, nullptr, out, query);
}

base::Status Selftest(API& api, Out out, Query query) {
  return Send<route::Selftest>(api, nullptr, out, query);
}

base::Status Alerts(API& api, Out out, Query query) {
  return Send<route::Alerts>(api, nullptr, out, query);
}

base::Status AcceptNotice(API& api, In in, Out out, Query query) {
  return Send<route::AcceptNotice>(api, in, out, query);
}

base::Status AddProject(API& api, In in, Out out, Query query) {
  return Send<route::AddProject>(api, in, out, query);
}

base::Status Projects(API& api, Out out, Query query) {
  return Send<route::Projects>(api, nullptr, out, query);
}

base::Status Project(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Project>(api, nullptr, out, query, id);
}

base::Status ProjectPassword(API& api, std::string_view id, Out out, Query query) {
  return Send<route::ProjectPassword>(api, nullptr, out, query, id);
}

base::Status Publish(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::Publish>(api, in, out, query, id);
}

base::Status Undo(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::Undo>(api, in, out, query, id);
}

base::Status Preview(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Preview>(api, nullptr, out, query, id);
}

base::Status Releases(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Releases>(api, nullptr, out, query, id);
}

base::Status Logs(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Logs>(api, nullptr, out, query, id);
}

base::Status ScheduledJobs(API& api, std::string_view id, Out out, Query query) {
  return Send<route::ScheduledJobs>(api, nullptr, out, query, id);
}

base::Status ProjectHealth(API& api, std::string_view id, Out out, Query query) {
  return Send<route::ProjectHealth>(api, nullptr, out, query, id);
}

base::Status Blocked(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Blocked>(api, nullptr, out, query, id);
}

base::Status Unblock(API& api, std::string_view id, std::string_view address, Out out, Query query) {
  return Send<route::Unblock>(api, nullptr, out, query, id, address);
}

base::Status SetShield(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetShield>(api, in, out, query, id);
}

base::Status SaveDomain(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SaveDomain>(api, in, out, query, id);
}

base::Status ApproveDomain(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::ApproveDomain>(api, in, out, query, id);
}

base::Status RemoveDomain(API& api, std::string_view id, std::string_view name, Out out, Query query) {
  return Send<route::RemoveDomain>(api, nullptr, out, query, id, name);
}

base::Status SetTailscaleAddress(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetTailscaleAddress>(api, in, out, query, id);
}

base::Status ListDomainMove(API& api, In in, Out out, Query query) {
  return Send<route::ListDomainMove>(api, in, out, query);
}

base::Status ApplyDomainMove(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::ApplyDomainMove>(api, in, out, query, id);
}

base::Status Visibility(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::Visibility>(api, in, out, query, id);
}

base::Status Offline(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::Offline>(api, in, out, query, id);
}

base::Status Online(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::Online>(api, in, out, query, id);
}

base::Status DeleteProject(API& api, std::string_view id, Out out, Query query) {
  return Send<route::DeleteProject>(api, nullptr, out, query, id);
}

base::Status SetKey(API& api, std::string_view id, std::string_view name, In in, Out out, Query query) {
  return Send<route::SetKey>(api, in, out, query, id, name);
}

base::Status ListKeys(API& api, std::string_view id, Out out, Query query) {
  return Send<route::ListKeys>(api, nullptr, out, query, id);
}

base::Status DeleteKey(API& api, std::string_view id, std::string_view name, Out out, Query query) {
  return Send<route::DeleteKey>(api, nullptr, out, query, id, name);
}

base::Status Job(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Job>(api, nullptr, out, query, id);
}

base::Status Activity(API& api, Out out, Query query) {
  return Send<route::Activity>(api, nullptr, out, query);
}

base::Status Approvals(API& api, Out out, Query query) {
  return Send<route::Approvals>(api, nullptr, out, query);
}

base::Status Approval(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Approval>(api, nullptr, out, query, id);
}

base::Status ApproveAsk(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::ApproveAsk>(api, in, out, query, id);
}

base::Status RefuseAsk(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::RefuseAsk>(api, in, out, query, id);
}

base::Status Events(API& api, Out out, Query query) {
  return Send<route::Events>(api, nullptr, out, query);
}

base::Status Frontdoors(API& api, Out out, Query query) {
  return Send<route::Frontdoors>(api, nullptr, out, query);
}

base::Status AgentPrompt(API& api, Out out, Query query) {
  return Send<route::AgentPrompt>(api, nullptr, out, query);
}

base::Status SetResources(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetResources>(api, in, out, query, id);
}

base::Status SetHostService(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetHostService>(api, in, out, query, id);
}

base::Status LAN(API& api, Out out, Query query) {
  return Send<route::LAN>(api, nullptr, out, query);
}

base::Status LANOn(API& api, In in, Out out, Query query) {
  return Send<route::LANOn>(api, in, out, query);
}

base::Status LANOff(API& api, Out out, Query query) {
  return Send<route::LANOff>(api, nullptr, out, query);
}

base::Status LANCA(API& api, Out out, Query query) {
  return Send<route::LANCA>(api, nullptr, out, query);
}

base::Status LANMount(API& api, In in, Out out, Query query) {
  return Send<route::LANMount>(api, in, out, query);
}

base::Status LANUnmount(API& api, In in, Out out, Query query) {
  return Send<route::LANUnmount>(api, in, out, query);
}

base::Status DefaultResources(API& api, In in, Out out, Query query) {
  return Send<route::DefaultResources>(api, in, out, query);
}

base::Status SetDatabase(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetDatabase>(api, in, out, query, id);
}

base::Status SQL(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SQL>(api, in, out, query, id);
}

base::Status Backend(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Backend>(api, nullptr, out, query, id);
}

base::Status SetBackend(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetBackend>(api, in, out, query, id);
}

base::Status BackendKeys(API& api, std::string_view id, Out out, Query query) {
  return Send<route::BackendKeys>(api, nullptr, out, query, id);
}

base::Status RotateBackendKey(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::RotateBackendKey>(api, in, out, query, id);
}

base::Status BackendAuth(API& api, std::string_view id, Out out, Query query) {
  return Send<route::BackendAuth>(api, nullptr, out, query, id);
}

base::Status SetBackendAuth(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetBackendAuth>(api, in, out, query, id);
}

base::Status SetBackendProvider(API& api, std::string_view id, std::string_view provider, In in, Out out,
    Query query) {
  return Send<route::SetBackendProvider>(api, in, out, query, id, provider);
}

base::Status RemoveBackendProvider(API& api, std::string_view id, std::string_view provider, Out out, Query query) {
  return Send<route::RemoveBackendProvider>(api, nullptr, out, query, id, provider);
}

base::Status BackendStorage(API& api, std::string_view id, Out out, Query query) {
  return Send<route::BackendStorage>(api, nullptr, out, query, id);
}

base::Status SetBackendStorage(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetBackendStorage>(api, in, out, query, id);
}

base::Status BackendRealtime(API& api, std::string_view id, Out out, Query query) {
  return Send<route::BackendRealtime>(api, nullptr, out, query, id);
}

base::Status SetBackendRealtime(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetBackendRealtime>(api, in, out, query, id);
}

base::Status BackendFunctions(API& api, std::string_view id, Out out, Query query) {
  return Send<route::BackendFunctions>(api, nullptr, out, query, id);
}

base::Status SetBackendFunctions(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetBackendFunctions>(api, in, out, query, id);
}

base::Status BackendImport(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::BackendImport>(api, in, out, query, id);
}

base::Status SetUpdates(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetUpdates>(api, in, out, query, id);
}

base::Status Remote(API& api, Out out, Query query) {
  return Send<route::Remote>(api, nullptr, out, query);
}

base::Status SetRemote(API& api, In in, Out out, Query query) {
  return Send<route::SetRemote>(api, in, out, query);
}

base::Status DisableRemote(API& api, Out out, Query query) {
  return Send<route::DisableRemote>(api, nullptr, out, query);
}

base::Status SetRemoteDomain(API& api, In in, Out out, Query query) {
  return Send<route::SetRemoteDomain>(api, in, out, query);
}

base::Status RemoveRemoteDomain(API& api, Out out, Query query) {
  return Send<route::RemoveRemoteDomain>(api, nullptr, out, query);
}

base::Status ApproveRemoteDomain(API& api, In in, Out out, Query query) {
  return Send<route::ApproveRemoteDomain>(api, in, out, query);
}

base::Status Tokens(API& api, Out out, Query query) {
  return Send<route::Tokens>(api, nullptr, out, query);
}

base::Status CreateToken(API& api, In in, Out out, Query query) {
  return Send<route::CreateToken>(api, in, out, query);
}

base::Status RevokeToken(API& api, std::string_view name, Out out, Query query) {
  return Send<route::RevokeToken>(api, nullptr, out, query, name);
}

base::Status RevokedTokens(API& api, Out out, Query query) {
  return Send<route::RevokedTokens>(api, nullptr, out, query);
}

base::Status DismissRevoked(API& api, In in, Out out, Query query) {
  return Send<route::DismissRevoked>(api, in, out, query);
}

base::Status SetAppGitToken(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetAppGitToken>(api, in, out, query, id);
}

base::Status DeleteAppGitToken(API& api, std::string_view id, Out out, Query query) {
  return Send<route::DeleteAppGitToken>(api, nullptr, out, query, id);
}

base::Status Places(API& api, Out out, Query query) {
  return Send<route::Places>(api, nullptr, out, query);
}

base::Status AddPlace(API& api, In in, Out out, Query query) {
  return Send<route::AddPlace>(api, in, out, query);
}

base::Status RemovePlace(API& api, std::string_view id, Out out, Query query) {
  return Send<route::RemovePlace>(api, nullptr, out, query, id);
}

base::Status RecoveryKey(API& api, Out out, Query query) {
  return Send<route::RecoveryKey>(api, nullptr, out, query);
}

base::Status RecoveryKeySaved(API& api, In in, Out out, Query query) {
  return Send<route::RecoveryKeySaved>(api, in, out, query);
}

base::Status Protection(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Protection>(api, nullptr, out, query, id);
}

base::Status SetProtection(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetProtection>(api, in, out, query, id);
}

base::Status Backups(API& api, std::string_view id, Out out, Query query) {
  return Send<route::Backups>(api, nullptr, out, query, id);
}

base::Status BackUpNow(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::BackUpNow>(api, in, out, query, id);
}

base::Status CheckBackups(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::CheckBackups>(api, in, out, query, id);
}

base::Status Restore(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::Restore>(api, in, out, query, id);
}

base::Status Machines(API& api, Out out, Query query) {
  return Send<route::Machines>(api, nullptr, out, query);
}

base::Status Health(API& api, Out out, Query query) {
  return Send<route::Health>(api, nullptr, out, query);
}

base::Status MachineCode(API& api, In in, Out out, Query query) {
  return Send<route::MachineCode>(api, in, out, query);
}

base::Status JoinMachine(API& api, In in, Out out, Query query) {
  return Send<route::JoinMachine>(api, in, out, query);
}

base::Status SetMachine(API& api, std::string_view name, In in, Out out, Query query) {
  return Send<route::SetMachine>(api, in, out, query, name);
}

base::Status RemoveMachine(API& api, std::string_view name, Out out, Query query) {
  return Send<route::RemoveMachine>(api, nullptr, out, query, name);
}

base::Status MachineCard(API& api, Out out, Query query) {
  return Send<route::MachineCard>(api, nullptr, out, query);
}

base::Status SetPairing(API& api, In in, Out out, Query query) {
  return Send<route::SetPairing>(api, in, out, query);
}

base::Status UpdateMachines(API& api, In in, Out out, Query query) {
  return Send<route::UpdateMachines>(api, in, out, query);
}

base::Status EnterRecoveryKey(API& api, In in, Out out, Query query) {
  return Send<route::EnterRecoveryKey>(api, in, out, query);
}

base::Status FoundBackups(API& api, Out out, Query query) {
  return Send<route::FoundBackups>(api, nullptr, out, query);
}

base::Status RemoveFoundBackups(API& api, std::string_view project_id, Out out, Query query) {
  return Send<route::RemoveFoundBackups>(api, nullptr, out, query, project_id);
}

base::Status RestoreNew(API& api, In in, Out out, Query query) {
  return Send<route::RestoreNew>(api, in, out, query);
}

base::Status CloudflareKey(API& api, In in, Out out, Query query) {
  return Send<route::CloudflareKey>(api, in, out, query);
}

base::Status TailscaleKey(API& api, In in, Out out, Query query) {
  return Send<route::TailscaleKey>(api, in, out, query);
}

base::Status FrontdoorSetup(API& api, std::string_view provider, In in, Out out, Query query) {
  return Send<route::FrontdoorSetup>(api, in, out, query, provider);
}

base::Status FrontdoorSignOut(API& api, std::string_view provider, Out out, Query query) {
  return Send<route::FrontdoorSignOut>(api, nullptr, out, query, provider);
}

base::Status Update(API& api, Out out, Query query) {
  return Send<route::Update>(api, nullptr, out, query);
}

base::Status StartUpdate(API& api, In in, Out out, Query query) {
  return Send<route::StartUpdate>(api, in, out, query);
}

base::Status Email(API& api, Out out, Query query) {
  return Send<route::Email>(api, nullptr, out, query);
}

base::Status SetEmail(API& api, In in, Out out, Query query) {
  return Send<route::SetEmail>(api, in, out, query);
}

base::Status TestEmail(API& api, In in, Out out, Query query) {
  return Send<route::TestEmail>(api, in, out, query);
}

base::Status RemoveEmail(API& api, Out out, Query query) {
  return Send<route::RemoveEmail>(api, nullptr, out, query);
}

base::Status AddSendingDomain(API& api, In in, Out out, Query query) {
  return Send<route::AddSendingDomain>(api, in, out, query);
}

base::Status CheckSendingDomain(API& api, std::string_view name, In in, Out out, Query query) {
  return Send<route::CheckSendingDomain>(api, in, out, query, name);
}

base::Status RemoveSendingDomain(API& api, std::string_view name, Out out, Query query) {
  return Send<route::RemoveSendingDomain>(api, nullptr, out, query, name);
}

base::Status AppMailDomain(API& api, std::string_view id, Out out, Query query) {
  return Send<route::AppMailDomain>(api, nullptr, out, query, id);
}

base::Status SetAppMailDomain(API& api, std::string_view id, In in, Out out, Query query) {
  return Send<route::SetAppMailDomain>(api, in, out, query, id);
}

base::Status SetAlertKind(API& api, std::string_view kind, In in, Out out, Query query) {
  return Send<route::SetAlertKind>(api, in, out, query, kind);
}

base::Status TestAlert(API& api, In in, Out out, Query query) {
  return Send<route::TestAlert>(api, in, out, query);
}

base::Status SendAlert(API& api, In in, Out out, Query query) {
  return Send<route::SendAlert>(api, in, out, query);
}

base::Status Watch(API& api, Out out, Query query) {
  return Send<route::Watch>(api, nullptr, out, query);
}

base::Status WatchOn(API& api, In in, Out out, Query query) {
  return Send<route::WatchOn>(api, in, out, query);
}

base::Status WatchOff(API& api, Out out, Query query) {
  return Send<route::WatchOff>(api, nullptr, out, query);
}

}  // namespace call
}  // namespace qv::api
