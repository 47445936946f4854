// The owner's answer to an AI app that asks to connect: the dashboard shows
// the pending request and approves or refuses it. The requests, codes and
// grants are the daemon's; these routes only check who asks and the form.
#include <re2/re2.h>

#include "base/json_fields.h"
#include "base/json_value.h"
#include "core/api/grants.h"
#include "core/api/handler_kit.h"
#include "core/api/oauth.h"

namespace qv::api {

const base::Err ErrOAuthGone = base::New("authorization request unknown, expired or answered");
const base::Err ErrOAuthNotYours = base::New("authorization request opened by another session");
const base::Err ErrOAuthAdmin = base::New("only the admin connects an app with no token");

bool OAuthRequestIDOK(std::string_view id) {
  static const re2::RE2 re("oar_[0-9a-f]{32}");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

void AuditGrant(Server& s, const GrantChange& c) {
  AuditLine l;
  l.time = s.config().now();
  l.action = c.action;
  l.uid = c.cred.uid;
  l.session = c.session;
  l.token_name = c.name;
  l.token_grant = c.grant;
  l.client = AgentName(c.client);
  l.host = AgentName(c.client_id);
  l.parent = c.parent;
  l.via = "oauth";
  l.auth = "oauth";
  l.result = "ok";
  s.WriteAudit(l);
}

namespace kit {
namespace {

struct Consenter {
  Cred cred;
  std::string session;
};

// Consent is given on a dashboard only: a local or online session that
// carries no token's grant.
std::optional<Consenter> ConsentCaller(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  if (!p.present || HasGrant(r)) return std::nullopt;
  CallerKind k = Classify(p.session);
  if (k != CallerKind::kUI && k != CallerKind::kRemote) return std::nullopt;
  return Consenter{p.cred, p.session};
}

// An online session while the online password was one a token set: such a
// session may have been opened by whoever holds that token, not the owner.
bool PasswordByToken(Req& r, const std::string& session) {
  if (Classify(session) != CallerKind::kRemote) return false;
  auto* m = Want<RemoteMarker>(r);
  return m && m->RemoteSetByToken();
}

Answer OAuthFail(Req& r, const base::Err& err) {
  if (base::Is(err, ErrOAuthGone)) return Refuse(404, "QV-OAUTH-001");
  if (base::Is(err, ErrOAuthNotYours)) return Refuse(403, "QV-OAUTH-001");
  if (base::Is(err, ErrOAuthAdmin)) return Refuse(403, "QV-TOKENS-022");
  return r.s.Fail(err);
}

struct Choice {
  std::string scope;
  std::string expires;
  std::string name;
  std::vector<std::string> apps;
  bool full_control = false;
};
template <class V>
void Fields(V& v, Choice& c) {
  constexpr base::json::Opt kOmit = base::json::kOmitEmpty;
  v.Field("scope", c.scope)
      .Field("expires", c.expires)
      .Field("name", c.name)
      .Field("apps", c.apps, kOmit)
      .Field("full_control", c.full_control, kOmit);
}
void DecodeFields(base::json::Decoder& d, Choice& c) { base::json::ReadFields(d, c); }

template <size_t N>
bool OneOf(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

}  // namespace

Answer hOAuthRequest(Req& r) {
  OAuthConsent* oauth = r.s.config().oauth;
  if (!oauth) return NotFound();
  auto who = ConsentCaller(r);
  if (!who) return Forbidden();
  std::string id = r.Param("id");
  if (!OAuthRequestIDOK(id)) return OAuthFail(r, ErrOAuthGone);
  auto v = oauth->OAuthRequest(r.ctx, id, who->session);
  if (!v) return OAuthFail(r, v.error());
  return Answer::Value(200, *v);
}

Answer hApproveOAuth(Req& r) {
  OAuthConsent* oauth = r.s.config().oauth;
  if (!oauth) return NotFound();
  auto who = ConsentCaller(r);
  if (!who) return Forbidden();
  if (PasswordByToken(r, who->session)) return Refuse(403, "QV-APPROVAL-008");
  Choice c;
  if (!r.Decode(c)) return BadRequest();
  if (!TokenNameOK(c.name)) return Refuse(400, "QV-TOKENS-005");
  if ((!c.scope.empty() && !OneOf(kTokenScopes, c.scope)) || !OneOf(kOAuthExpiries, c.expires) ||
      c.apps.size() > 20)
    return BadRequest();
  if (who->cred.uid == 0) return Refuse(403, "QV-TOKENS-006");
  std::string id = r.Param("id");
  if (!OAuthRequestIDOK(id)) return OAuthFail(r, ErrOAuthGone);
  // The consent part reads the choice as checked here, in its own form.
  auto v = oauth->ApproveOAuth(r.ctx, id, who->session, who->cred, base::json::Encode(c));
  if (!v) return OAuthFail(r, v.error());
  return Answer::Value(200, *v);
}

Answer hRefuseOAuth(Req& r) {
  OAuthConsent* oauth = r.s.config().oauth;
  if (!oauth) return NotFound();
  auto who = ConsentCaller(r);
  if (!who) return Forbidden();
  if (PasswordByToken(r, who->session)) return Refuse(403, "QV-APPROVAL-008");
  std::string id = r.Param("id");
  if (!OAuthRequestIDOK(id)) return OAuthFail(r, ErrOAuthGone);
  auto v = oauth->RefuseOAuth(r.ctx, id, who->session);
  if (!v) return OAuthFail(r, v.error());
  AuditLine l = CallerLine(r, "oauth_refused");
  l.via = "dashboard";
  l.pid = 0;
  l.auth = "oauth";
  l.result = "ok";
  r.s.WriteAudit(l);
  return Answer::Value(200, *v);
}

}  // namespace kit
}  // namespace qv::api
