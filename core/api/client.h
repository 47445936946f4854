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

// GET /v1/status
base::Status DaemonStatus(API& api, Out out, Query query = {});
// POST /v1/ui/ticket
base::Status UITicket(API& api, In in, Out out, Query query = {});
// POST /v1/ui/ticket/state
base::Status UITicketState(API& api, In in, Out out, Query query = {});
// GET /v1/notice
base::Status Notice(API& api, Out out, Query query = {});
// GET /v1/selftest
base::Status Selftest(API& api, Out out, Query query = {});
// GET /v1/alerts
base::Status Alerts(API& api, Out out, Query query = {});
// POST /v1/notice
base::Status AcceptNotice(API& api, In in, Out out, Query query = {});
// POST /v1/projects
base::Status AddProject(API& api, In in, Out out, Query query = {});
// GET /v1/projects
base::Status Projects(API& api, Out out, Query query = {});
// GET /v1/projects/{id}
base::Status Project(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/projects/{id}/password
base::Status ProjectPassword(API& api, std::string_view id, Out out, Query query = {});
// POST /v1/projects/{id}/publish
base::Status Publish(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/undo
base::Status Undo(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/projects/{id}/preview
base::Status Preview(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/projects/{id}/releases
base::Status Releases(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/projects/{id}/logs
base::Status Logs(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/projects/{id}/jobs
base::Status ScheduledJobs(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/projects/{id}/health
base::Status ProjectHealth(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/projects/{id}/blocked
base::Status Blocked(API& api, std::string_view id, Out out, Query query = {});
// DELETE /v1/projects/{id}/blocked/{address...}
base::Status Unblock(API& api, std::string_view id, std::string_view address, Out out, Query query = {});
// PUT /v1/projects/{id}/shield
base::Status SetShield(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/domain
base::Status SaveDomain(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/domain/approve
base::Status ApproveDomain(API& api, std::string_view id, In in, Out out, Query query = {});
// DELETE /v1/projects/{id}/domains/{name}
base::Status RemoveDomain(API& api, std::string_view id, std::string_view name, Out out, Query query = {});
// PUT /v1/projects/{id}/tailscale
base::Status SetTailscaleAddress(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/domains/move
base::Status ListDomainMove(API& api, In in, Out out, Query query = {});
// POST /v1/domains/move/{id}
base::Status ApplyDomainMove(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/visibility
base::Status Visibility(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/offline
base::Status Offline(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/online
base::Status Online(API& api, std::string_view id, In in, Out out, Query query = {});
// DELETE /v1/projects/{id}
base::Status DeleteProject(API& api, std::string_view id, Out out, Query query = {});
// PUT /v1/projects/{id}/keys/{name}
base::Status SetKey(API& api, std::string_view id, std::string_view name, In in, Out out, Query query = {});
// GET /v1/projects/{id}/keys
base::Status ListKeys(API& api, std::string_view id, Out out, Query query = {});
// DELETE /v1/projects/{id}/keys/{name}
base::Status DeleteKey(API& api, std::string_view id, std::string_view name, Out out, Query query = {});
// GET /v1/jobs/{id}
base::Status Job(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/activity
base::Status Activity(API& api, Out out, Query query = {});
// GET /v1/approvals
base::Status Approvals(API& api, Out out, Query query = {});
// GET /v1/approvals/{id}
base::Status Approval(API& api, std::string_view id, Out out, Query query = {});
// POST /v1/approvals/{id}/approve
base::Status ApproveAsk(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/approvals/{id}/refuse
base::Status RefuseAsk(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/events
base::Status Events(API& api, Out out, Query query = {});
// GET /v1/frontdoor
base::Status Frontdoors(API& api, Out out, Query query = {});
// GET /v1/agents/prompt
base::Status AgentPrompt(API& api, Out out, Query query = {});
// PUT /v1/projects/{id}/resources
base::Status SetResources(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/host-service
base::Status SetHostService(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/lan
base::Status LAN(API& api, Out out, Query query = {});
// PUT /v1/lan
base::Status LANOn(API& api, In in, Out out, Query query = {});
// DELETE /v1/lan
base::Status LANOff(API& api, Out out, Query query = {});
// GET /v1/lan/ca
base::Status LANCA(API& api, Out out, Query query = {});
// POST /v1/lan/mount
base::Status LANMount(API& api, In in, Out out, Query query = {});
// POST /v1/lan/unmount
base::Status LANUnmount(API& api, In in, Out out, Query query = {});
// PUT /v1/resources/default
base::Status DefaultResources(API& api, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/database
base::Status SetDatabase(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/sql
base::Status SQL(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/projects/{id}/backend
base::Status Backend(API& api, std::string_view id, Out out, Query query = {});
// PUT /v1/projects/{id}/backend
base::Status SetBackend(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/projects/{id}/backend/keys
base::Status BackendKeys(API& api, std::string_view id, Out out, Query query = {});
// POST /v1/projects/{id}/backend/keys/rotate
base::Status RotateBackendKey(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/projects/{id}/backend/auth
base::Status BackendAuth(API& api, std::string_view id, Out out, Query query = {});
// PUT /v1/projects/{id}/backend/auth
base::Status SetBackendAuth(API& api, std::string_view id, In in, Out out, Query query = {});
// DELETE /v1/projects/{id}/backend/auth/{provider}
base::Status RemoveBackendProvider(API& api, std::string_view id, std::string_view provider, Out out,
    Query query = {});
// PUT /v1/projects/{id}/backend/storage
base::Status SetBackendStorage(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/backend/realtime
base::Status SetBackendRealtime(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/backend/functions
base::Status SetBackendFunctions(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/backend/import
base::Status BackendImport(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/updates
base::Status SetUpdates(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/remote
base::Status Remote(API& api, Out out, Query query = {});
// PUT /v1/remote
base::Status SetRemote(API& api, In in, Out out, Query query = {});
// DELETE /v1/remote
base::Status DisableRemote(API& api, Out out, Query query = {});
// PUT /v1/remote/domain
base::Status SetRemoteDomain(API& api, In in, Out out, Query query = {});
// DELETE /v1/remote/domain
base::Status RemoveRemoteDomain(API& api, Out out, Query query = {});
// POST /v1/remote/domain/approve
base::Status ApproveRemoteDomain(API& api, In in, Out out, Query query = {});
// GET /v1/tokens
base::Status Tokens(API& api, Out out, Query query = {});
// POST /v1/tokens
base::Status CreateToken(API& api, In in, Out out, Query query = {});
// DELETE /v1/tokens/{name}
base::Status RevokeToken(API& api, std::string_view name, Out out, Query query = {});
// GET /v1/tokens/revoked
base::Status RevokedTokens(API& api, Out out, Query query = {});
// POST /v1/tokens/revoked/dismiss
base::Status DismissRevoked(API& api, In in, Out out, Query query = {});
// PUT /v1/projects/{id}/git-token
base::Status SetAppGitToken(API& api, std::string_view id, In in, Out out, Query query = {});
// DELETE /v1/projects/{id}/git-token
base::Status DeleteAppGitToken(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/places
base::Status Places(API& api, Out out, Query query = {});
// POST /v1/places
base::Status AddPlace(API& api, In in, Out out, Query query = {});
// DELETE /v1/places/{id}
base::Status RemovePlace(API& api, std::string_view id, Out out, Query query = {});
// GET /v1/recovery-key
base::Status RecoveryKey(API& api, Out out, Query query = {});
// POST /v1/recovery-key/saved
base::Status RecoveryKeySaved(API& api, In in, Out out, Query query = {});
// GET /v1/projects/{id}/protection
base::Status Protection(API& api, std::string_view id, Out out, Query query = {});
// PUT /v1/projects/{id}/protection
base::Status SetProtection(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/projects/{id}/backups
base::Status Backups(API& api, std::string_view id, Out out, Query query = {});
// POST /v1/projects/{id}/backups
base::Status BackUpNow(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/backups/check
base::Status CheckBackups(API& api, std::string_view id, In in, Out out, Query query = {});
// POST /v1/projects/{id}/restore
base::Status Restore(API& api, std::string_view id, In in, Out out, Query query = {});
// GET /v1/machines
base::Status Machines(API& api, Out out, Query query = {});
// GET /v1/health
base::Status Health(API& api, Out out, Query query = {});
// POST /v1/machines/code
base::Status MachineCode(API& api, In in, Out out, Query query = {});
// POST /v1/machines/join
base::Status JoinMachine(API& api, In in, Out out, Query query = {});
// PUT /v1/machines/{name}
base::Status SetMachine(API& api, std::string_view name, In in, Out out, Query query = {});
// DELETE /v1/machines/{name}
base::Status RemoveMachine(API& api, std::string_view name, Out out, Query query = {});
// GET /v1/machine
base::Status MachineCard(API& api, Out out, Query query = {});
// PUT /v1/pairing
base::Status SetPairing(API& api, In in, Out out, Query query = {});
// POST /v1/machines/update
base::Status UpdateMachines(API& api, In in, Out out, Query query = {});
// POST /v1/recovery-key
base::Status EnterRecoveryKey(API& api, In in, Out out, Query query = {});
// GET /v1/backups/found
base::Status FoundBackups(API& api, Out out, Query query = {});
// DELETE /v1/backups/found/{project_id}
base::Status RemoveFoundBackups(API& api, std::string_view project_id, Out out, Query query = {});
// POST /v1/restores
base::Status RestoreNew(API& api, In in, Out out, Query query = {});
// PUT /v1/frontdoor/cloudflare/key
base::Status CloudflareKey(API& api, In in, Out out, Query query = {});
// PUT /v1/frontdoor/tailscale/key
base::Status TailscaleKey(API& api, In in, Out out, Query query = {});
// POST /v1/frontdoor/{provider}/setup
base::Status FrontdoorSetup(API& api, std::string_view provider, In in, Out out, Query query = {});
// DELETE /v1/frontdoor/{provider}
base::Status FrontdoorSignOut(API& api, std::string_view provider, Out out, Query query = {});
// GET /v1/update
base::Status Update(API& api, Out out, Query query = {});
// POST /v1/update
base::Status StartUpdate(API& api, In in, Out out, Query query = {});
// GET /v1/email
base::Status Email(API& api, Out out, Query query = {});
// PUT /v1/email
base::Status SetEmail(API& api, In in, Out out, Query query = {});
// POST /v1/email/test
base::Status TestEmail(API& api, In in, Out out, Query query = {});
// DELETE /v1/email
base::Status RemoveEmail(API& api, Out out, Query query = {});
// POST /v1/email/domains
base::Status AddSendingDomain(API& api, In in, Out out, Query query = {});
// POST /v1/email/domains/{name}/check
base::Status CheckSendingDomain(API& api, std::string_view name, In in, Out out, Query query = {});
// DELETE /v1/email/domains/{name}
base::Status RemoveSendingDomain(API& api, std::string_view name, Out out, Query query = {});
// GET /v1/projects/{id}/email-domain
base::Status AppMailDomain(API& api, std::string_view id, Out out, Query query = {});
// PUT /v1/projects/{id}/email-domain
base::Status SetAppMailDomain(API& api, std::string_view id, In in, Out out, Query query = {});
// PUT /v1/alerts/{kind}
base::Status SetAlertKind(API& api, std::string_view kind, In in, Out out, Query query = {});
// POST /v1/alerts/test
base::Status TestAlert(API& api, In in, Out out, Query query = {});
// POST /v1/alerts/send
base::Status SendAlert(API& api, In in, Out out, Query query = {});
// GET /v1/watch
base::Status Watch(API& api, Out out, Query query = {});
// PUT /v1/watch
base::Status WatchOn(API& api, In in, Out out, Query query = {});
// DELETE /v1/watch
base::Status WatchOff(API& api, Out out, Query query = {});

}  // namespace call
}  // namespace qv::api
