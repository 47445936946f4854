// The typed client of the local API: one function per route the
// command-line client and the MCP server call, each built from the route's
// constant in route_list.h (its method and pattern are never spelled here).
// Each fills the pattern's parameters in order, escaped so that a name with
// "/", "%" or a space stays one parameter, appends the query when one is
// given, and makes the call through api as the caller made it before.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/api/route_list.h"
#include "core/remotes/remotes.h"

namespace qv::api {

// How many parameters a pattern binds.
constexpr size_t ParamCount(std::string_view pattern) {
  size_t n = 0;
  for (char c : pattern) n += c == '{';
  return n;
}

// The path a call of route r sends, relative to "/v1/" as remotes::API
// takes it: each "{name}" (and a last "{name...}") replaced by its value
// from params, escaped; then "?" and query, already escaped, when query
// isn't empty.
std::string CallPath(const Route& r, std::span<const std::string_view> params, std::string_view query = {});

namespace call {

using API = remotes::API;
using In = const base::json::Value*;
using Out = base::json::Value*;
// A query string without its "?", its values already escaped.
using Query = std::string_view;

// Each function is its route's name in route_list.h and takes the route's
// parameters in the pattern's order, then the body (not for GET and DELETE),
// where to put the answer (may be null) and an optional query.
base::Status DaemonStatus(API& api, Out out, Query query = {});
base::Status UITicket(API& api, In in, Out out, Query query = {});
base::Status UITicketState(API& api, In in, Out out, Query query = {});
base::Status Notice(API& api, Out out, Query query = {});
base::Status Selftest(API& api, Out out, Query query = {});
base::Status Alerts(API& api, Out out, Query query = {});
base::Status AcceptNotice(API& api, In in, Out out, Query query = {});
base::Status AddProject(API& api, In in, Out out, Query query = {});
base::Status Projects(API& api, Out out, Query query = {});
base::Status Project(API& api, std::string_view id, Out out, Query query = {});
base::Status ProjectPassword(API& api, std::string_view id, Out out, Query query = {});
base::Status Publish(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Undo(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Preview(API& api, std::string_view id, Out out, Query query = {});
base::Status Releases(API& api, std::string_view id, Out out, Query query = {});
base::Status Logs(API& api, std::string_view id, Out out, Query query = {});
base::Status ScheduledJobs(API& api, std::string_view id, Out out, Query query = {});
base::Status ProjectHealth(API& api, std::string_view id, Out out, Query query = {});
base::Status Blocked(API& api, std::string_view id, Out out, Query query = {});
base::Status Unblock(API& api, std::string_view id, std::string_view address, Out out, Query query = {});
base::Status SetShield(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status SaveDomain(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status ApproveDomain(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status RemoveDomain(API& api, std::string_view id, std::string_view name, Out out, Query query = {});
base::Status SetTailscaleAddress(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status ListDomainMove(API& api, In in, Out out, Query query = {});
base::Status ApplyDomainMove(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Visibility(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Offline(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Online(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status DeleteProject(API& api, std::string_view id, Out out, Query query = {});
base::Status SetKey(API& api, std::string_view id, std::string_view name, In in, Out out, Query query = {});
base::Status ListKeys(API& api, std::string_view id, Out out, Query query = {});
base::Status DeleteKey(API& api, std::string_view id, std::string_view name, Out out, Query query = {});
base::Status Job(API& api, std::string_view id, Out out, Query query = {});
base::Status Activity(API& api, Out out, Query query = {});
base::Status Approvals(API& api, Out out, Query query = {});
base::Status Approval(API& api, std::string_view id, Out out, Query query = {});
base::Status ApproveAsk(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status RefuseAsk(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Events(API& api, Out out, Query query = {});
base::Status Frontdoors(API& api, Out out, Query query = {});
base::Status AgentPrompt(API& api, Out out, Query query = {});
base::Status SetResources(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status SetHostService(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status LAN(API& api, Out out, Query query = {});
base::Status LANOn(API& api, In in, Out out, Query query = {});
base::Status LANOff(API& api, Out out, Query query = {});
base::Status LANCA(API& api, Out out, Query query = {});
base::Status LANMount(API& api, In in, Out out, Query query = {});
base::Status LANUnmount(API& api, In in, Out out, Query query = {});
base::Status DefaultResources(API& api, In in, Out out, Query query = {});
base::Status SetDatabase(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status SQL(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Backend(API& api, std::string_view id, Out out, Query query = {});
base::Status SetBackend(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status BackendKeys(API& api, std::string_view id, Out out, Query query = {});
base::Status RotateBackendKey(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status BackendAuth(API& api, std::string_view id, Out out, Query query = {});
base::Status SetBackendAuth(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status SetBackendProvider(API& api, std::string_view id, std::string_view provider, In in, Out out,
    Query query = {});
base::Status RemoveBackendProvider(API& api, std::string_view id, std::string_view provider, Out out,
    Query query = {});
base::Status BackendStorage(API& api, std::string_view id, Out out, Query query = {});
base::Status SetBackendStorage(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status BackendRealtime(API& api, std::string_view id, Out out, Query query = {});
base::Status SetBackendRealtime(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status BackendFunctions(API& api, std::string_view id, Out out, Query query = {});
base::Status SetBackendFunctions(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status BackendImport(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status SetUpdates(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Remote(API& api, Out out, Query query = {});
base::Status SetRemote(API& api, In in, Out out, Query query = {});
base::Status DisableRemote(API& api, Out out, Query query = {});
base::Status SetRemoteDomain(API& api, In in, Out out, Query query = {});
base::Status RemoveRemoteDomain(API& api, Out out, Query query = {});
base::Status ApproveRemoteDomain(API& api, In in, Out out, Query query = {});
base::Status Tokens(API& api, Out out, Query query = {});
base::Status CreateToken(API& api, In in, Out out, Query query = {});
base::Status RevokeToken(API& api, std::string_view name, Out out, Query query = {});
base::Status RevokedTokens(API& api, Out out, Query query = {});
base::Status DismissRevoked(API& api, In in, Out out, Query query = {});
base::Status SetAppGitToken(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status DeleteAppGitToken(API& api, std::string_view id, Out out, Query query = {});
base::Status Places(API& api, Out out, Query query = {});
base::Status AddPlace(API& api, In in, Out out, Query query = {});
base::Status RemovePlace(API& api, std::string_view id, Out out, Query query = {});
base::Status RecoveryKey(API& api, Out out, Query query = {});
base::Status RecoveryKeySaved(API& api, In in, Out out, Query query = {});
base::Status Protection(API& api, std::string_view id, Out out, Query query = {});
base::Status SetProtection(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Backups(API& api, std::string_view id, Out out, Query query = {});
base::Status BackUpNow(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status CheckBackups(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Restore(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status Machines(API& api, Out out, Query query = {});
base::Status Health(API& api, Out out, Query query = {});
base::Status MachineCode(API& api, In in, Out out, Query query = {});
base::Status JoinMachine(API& api, In in, Out out, Query query = {});
base::Status SetMachine(API& api, std::string_view name, In in, Out out, Query query = {});
base::Status RemoveMachine(API& api, std::string_view name, Out out, Query query = {});
base::Status MachineCard(API& api, Out out, Query query = {});
base::Status SetPairing(API& api, In in, Out out, Query query = {});
base::Status UpdateMachines(API& api, In in, Out out, Query query = {});
base::Status EnterRecoveryKey(API& api, In in, Out out, Query query = {});
base::Status FoundBackups(API& api, Out out, Query query = {});
base::Status RemoveFoundBackups(API& api, std::string_view project_id, Out out, Query query = {});
base::Status RestoreNew(API& api, In in, Out out, Query query = {});
base::Status CloudflareKey(API& api, In in, Out out, Query query = {});
base::Status TailscaleKey(API& api, In in, Out out, Query query = {});
base::Status FrontdoorSetup(API& api, std::string_view provider, In in, Out out, Query query = {});
base::Status FrontdoorSignOut(API& api, std::string_view provider, Out out, Query query = {});
base::Status Update(API& api, Out out, Query query = {});
base::Status StartUpdate(API& api, In in, Out out, Query query = {});
base::Status Email(API& api, Out out, Query query = {});
base::Status SetEmail(API& api, In in, Out out, Query query = {});
base::Status TestEmail(API& api, In in, Out out, Query query = {});
base::Status RemoveEmail(API& api, Out out, Query query = {});
base::Status AddSendingDomain(API& api, In in, Out out, Query query = {});
base::Status CheckSendingDomain(API& api, std::string_view name, In in, Out out, Query query = {});
base::Status RemoveSendingDomain(API& api, std::string_view name, Out out, Query query = {});
base::Status AppMailDomain(API& api, std::string_view id, Out out, Query query = {});
base::Status SetAppMailDomain(API& api, std::string_view id, In in, Out out, Query query = {});
base::Status SetAlertKind(API& api, std::string_view kind, In in, Out out, Query query = {});
base::Status TestAlert(API& api, In in, Out out, Query query = {});
base::Status SendAlert(API& api, In in, Out out, Query query = {});
base::Status Watch(API& api, Out out, Query query = {});
base::Status WatchOn(API& api, In in, Out out, Query query = {});
base::Status WatchOff(API& api, Out out, Query query = {});

}  // namespace call
}  // namespace qv::api
