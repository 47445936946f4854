#include "core/api/master.h"

#include <map>

#include "core/api/identity.h"

namespace qv::api {
namespace {

struct Entry {
  Route route;
  MasterRule rule;
  bool optional;
};

const Entry kRules[] = {
    {{"GET", "/v1/status"}, MasterRule::kAllow, false},
    {{"GET", "/v1/notice"}, MasterRule::kAllow, false},
    {{"GET", "/v1/selftest"}, MasterRule::kAllow, false},
    {{"GET", "/v1/alerts"}, MasterRule::kAllow, false},
    {{"POST", "/v1/notice"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects"}, MasterRule::kAllow, false},
    {{"POST", "/v1/uploads"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/uploads/{id}"}, MasterRule::kAllow, false},
    {{"POST", "/v1/uploads/parts"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/uploads/parts/{id}/{n}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/uploads/parts/{id}"}, MasterRule::kAllow, false},
    {{"POST", "/v1/uploads/parts/{id}/done"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/uploads/parts/{id}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/password"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/publish"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/undo"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/releases"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/logs"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/jobs"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/health"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/visitors"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/domains"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/domains"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/domain"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/projects/{id}/domains/{name}"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/tailscale"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/domain/approve"}, MasterRule::kAllow, false},
    {{"POST", "/v1/domains/move"}, MasterRule::kAllow, false},
    {{"POST", "/v1/domains/move/{id}"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/visibility"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/offline"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/online"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/keys/{name}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/keys"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/projects/{id}/keys/{name}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/jobs/{id}"}, MasterRule::kAllow, false},
    {{"POST", "/v1/jobs/{id}/cancel"}, MasterRule::kAllow, false},
    {{"GET", "/v1/activity"}, MasterRule::kAllow, false},
    {{"GET", "/v1/approvals"}, MasterRule::kAllow, false},
    {{"GET", "/v1/approvals/{id}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/events"}, MasterRule::kAllow, false},
    {{"GET", "/v1/frontdoor"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/resources"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/resources/default"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/database"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/backend"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/keys"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/backend/keys/rotate"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/auth"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/backend/auth"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/backend/auth/{provider}"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/projects/{id}/backend/auth/{provider}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/storage"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/backend/storage"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/realtime"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/backend/realtime"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/functions"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/backend/functions"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/studio"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/backend/import"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backend/import"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/sql"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/db/connect"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/updates"}, MasterRule::kAllow, false},
    {{"GET", "/v1/remote"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/remote"}, MasterRule::kAllow, false},
    {{"POST", "/v1/remote/domain/approve"}, MasterRule::kAllow, false},
    {{"GET", "/v1/tokens"}, MasterRule::kAllow, false},
    {{"POST", "/v1/tokens"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/tokens/{name}"}, MasterRule::kAllow, false},
    {{"GET", "/v1/tokens/revoked"}, MasterRule::kAllow, false},
    {{"POST", "/v1/tokens/revoked/dismiss"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/git-token"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/git-token"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/projects/{id}/git-token"}, MasterRule::kAllow, false},
    {{"GET", "/v1/places"}, MasterRule::kAllow, false},
    {{"POST", "/v1/places"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/protection"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/protection"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/backups"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/backups"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/backups/check"}, MasterRule::kAllow, false},
    {{"POST", "/v1/projects/{id}/restore"}, MasterRule::kAllow, false},
    {{"GET", "/v1/machines"}, MasterRule::kAllow, false},
    {{"GET", "/v1/health"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/machines/{name}"}, MasterRule::kAllow, false},
    {{"POST", "/v1/machines/update"}, MasterRule::kAllow, false},
    {{"GET", "/v1/backups/found"}, MasterRule::kAllow, false},
    {{"POST", "/v1/restores"}, MasterRule::kAllow, false},
    {{"GET", "/v1/update"}, MasterRule::kAllow, false},
    {{"POST", "/v1/update"}, MasterRule::kAllow, false},
    {{"GET", "/v1/email"}, MasterRule::kAllow, false},
    {{"POST", "/v1/email/test"}, MasterRule::kAllow, false},
    {{"GET", "/v1/email/domains"}, MasterRule::kAllow, false},
    {{"POST", "/v1/email/domains"}, MasterRule::kAllow, false},
    {{"POST", "/v1/email/domains/{name}/check"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/email-domain"}, MasterRule::kAllow, false},
    {{"PUT", "/v1/projects/{id}/email-domain"}, MasterRule::kAllow, false},
    {{"POST", "/v1/alerts/test"}, MasterRule::kAllow, false},
    {{"POST", "/v1/alerts/send"}, MasterRule::kAllow, false},
    {{"GET", "/v1/watch"}, MasterRule::kAllow, false},
    {{"GET", "/v1/projects/{id}/blocked"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/projects/{id}/blocked/{address...}"}, MasterRule::kAllow, false},
    {{"DELETE", "/v1/projects/{id}"}, MasterRule::kAsk, true},
    {{"PUT", "/v1/remote/domain"}, MasterRule::kAsk, true},
    {{"DELETE", "/v1/remote/domain"}, MasterRule::kAsk, true},
    {{"DELETE", "/v1/places/{id}"}, MasterRule::kAsk, true},
    {{"GET", "/v1/recovery-key"}, MasterRule::kAsk, false},
    {{"POST", "/v1/machines/code"}, MasterRule::kAsk, false},
    {{"POST", "/v1/machines/join"}, MasterRule::kAsk, false},
    {{"DELETE", "/v1/machines/{name}"}, MasterRule::kAsk, true},
    {{"DELETE", "/v1/stored-backups/{host_id}"}, MasterRule::kAsk, true},
    {{"POST", "/v1/recovery-key"}, MasterRule::kAsk, false},
    {{"DELETE", "/v1/backups/found/{project_id}"}, MasterRule::kAsk, true},
    {{"POST", "/v1/frontdoor/edge/login"}, MasterRule::kAsk, false},
    {{"GET", "/v1/frontdoor/edge/login"}, MasterRule::kAsk, false},
    {{"PUT", "/v1/frontdoor/cloudflare/key"}, MasterRule::kAsk, false},
    {{"PUT", "/v1/frontdoor/tailscale/key"}, MasterRule::kAsk, false},
    {{"POST", "/v1/frontdoor/{provider}/setup"}, MasterRule::kAsk, false},
    {{"DELETE", "/v1/frontdoor/{provider}"}, MasterRule::kAsk, true},
    {{"PUT", "/v1/email"}, MasterRule::kAsk, true},
    {{"DELETE", "/v1/email"}, MasterRule::kAsk, true},
    {{"DELETE", "/v1/email/domains/{name}"}, MasterRule::kAsk, true},
    {{"PUT", "/v1/alerts/{kind}"}, MasterRule::kAsk, true},
    {{"PUT", "/v1/watch"}, MasterRule::kAsk, true},
    {{"DELETE", "/v1/watch"}, MasterRule::kAsk, true},
    {{"PUT", "/v1/projects/{id}/shield"}, MasterRule::kAsk, true},
    {{"POST", "/v1/ui/ticket"}, MasterRule::kDeny, false},
    {{"POST", "/v1/ui/ticket/state"}, MasterRule::kDeny, false},
    {{"GET", "/v1/projects/{id}/preview"}, MasterRule::kDeny, false},
    {{"POST", "/v1/approvals/{id}/approve"}, MasterRule::kDeny, false},
    {{"POST", "/v1/approvals/{id}/refuse"}, MasterRule::kDeny, false},
    {{"GET", "/v1/agents/prompt"}, MasterRule::kDeny, false},
    {{"PUT", "/v1/projects/{id}/priority"}, MasterRule::kDeny, false},
    {{"PUT", "/v1/projects/{id}/host-service"}, MasterRule::kDeny, false},
    {{"GET", "/v1/lan"}, MasterRule::kDeny, false},
    {{"PUT", "/v1/lan"}, MasterRule::kDeny, false},
    {{"DELETE", "/v1/lan"}, MasterRule::kDeny, false},
    {{"GET", "/v1/lan/ca"}, MasterRule::kDeny, false},
    {{"POST", "/v1/lan/mount"}, MasterRule::kDeny, false},
    {{"POST", "/v1/lan/unmount"}, MasterRule::kDeny, false},
    {{"PUT", "/v1/projects/{id}/make-room"}, MasterRule::kDeny, false},
    {{"DELETE", "/v1/projects/{id}/make-room"}, MasterRule::kDeny, false},
    {{"DELETE", "/v1/remote"}, MasterRule::kDeny, false},
    {{"GET", "/v1/oauth/requests/{id}"}, MasterRule::kDeny, false},
    {{"POST", "/v1/oauth/requests/{id}/approve"}, MasterRule::kDeny, false},
    {{"POST", "/v1/oauth/requests/{id}/refuse"}, MasterRule::kDeny, false},
    {{"POST", "/v1/recovery-key/saved"}, MasterRule::kDeny, false},
    {{"GET", "/v1/machine"}, MasterRule::kDeny, false},
    {{"PUT", "/v1/pairing"}, MasterRule::kDeny, false},
    {{"POST", "/v1/machine/update"}, MasterRule::kDeny, false},
    {{"DELETE", "/v1/machine/pair"}, MasterRule::kDeny, false},
    {{"PUT", "/v1/machine-backups/{name...}"}, MasterRule::kDeny, false},
    {{"GET", "/v1/machine-backups/{name...}"}, MasterRule::kDeny, false},
    {{"DELETE", "/v1/machine-backups/{name...}"}, MasterRule::kDeny, false},
    {{"GET", "/v1/machine-backups"}, MasterRule::kDeny, false},
    {{"GET", "/v1/machine-backups-free"}, MasterRule::kDeny, false},
};

const Entry* Find(const Route& r) {
  for (const auto& e : kRules)
    if (e.route == r) return &e;
  return nullptr;
}

struct MasterOKKey {
  bool ok = false;
};

}  // namespace

MasterRule MasterRuleOf(const Route& r) {
  const Entry* e = Find(r);
  return e ? e->rule : MasterRule::kDeny;
}

bool MasterAskOptional(const Route& r) {
  const Entry* e = Find(r);
  return e && e->rule == MasterRule::kAsk && e->optional;
}

std::pair<Grant, bool> IsMaster(const base::Context& ctx) {
  auto [g, has] = GrantFrom(ctx);
  return {g, has && g.kind == kKindMaster};
}

base::Context WithMasterOK(const base::Context& ctx) { return base::Context::WithValue(ctx, MasterOKKey{true}); }

bool MasterApproved(const base::Context& ctx) {
  const MasterOKKey* v = ctx.Value<MasterOKKey>();
  return IsMaster(ctx).second && v && v->ok;
}

}  // namespace qv::api
