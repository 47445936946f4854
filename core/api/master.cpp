/*
 * Decides what becomes of a request made with a full-control grant, and holds it back where the
 * owner must agree first. MasterPolicy looks up the route's rule and either returns nullopt, so
 * the request goes on, or an answer: a refusal or the result of MasterAskFirst. That function
 * reads and checks the body, gets a sentence from the route's ask function and files an ask, in
 * most cases with a replay of the held request. The OK mark travels in the context, so a marked
 * request passes MasterPolicy without a second ask.
 */
#include "core/api/master.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json_value.h"
#include "core/api/asks.h"
#include "core/api/route_families.h"
#include "core/api/route_list.h"
#include "core/api/domain.h"
#include "core/api/email_check.h"
#include "core/api/handler_kit.h"
#include "core/api/identity.h"
#include "core/api/policies.h"
#include "core/api/route_table.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

// Context values are looked up by type, so keeping this type in the unnamed namespace leaves
// WithMasterOK and MasterApproved as the only ways to set and read the mark.
struct MasterOKKey {
  bool ok = false;
};

}  // namespace

MasterRule MasterRuleOf(const Route& r) { return RulesOf(r).master; }

bool MasterAskOptional(const Route& r) {
  const RouteRules& rs = RulesOf(r);
  // A row with ask_optional but another rule still gives false here.
  return rs.master == MasterRule::kAsk && rs.ask_optional;
}

std::pair<Grant, bool> IsMaster(const base::Context& ctx) {
  auto [g, has] = GrantFrom(ctx);
  return {g, has && g.kind == kKindMaster};
}

base::Context WithMasterOK(const base::Context& ctx) { return base::Context::WithValue(ctx, MasterOKKey{true}); }

bool MasterApproved(const base::Context& ctx) {
  const MasterOKKey* v = ctx.Value<MasterOKKey>();
  // The mark counts only beside a full-control grant in the same context. Without a mark the
  // lookup gives null, which is tested before ok is read.
  return IsMaster(ctx).second && v && v->ok;
}

}  // namespace qv::api

// ---- asking the owner first --------------------------------------------------


namespace qv::api {
namespace {

// The whole string must match, so the patterns passed in need no anchors. The pattern is compiled
// again on each call.
bool Full(const char* pattern, const std::string& s) {
  re2::RE2 re(pattern);
  return re2::RE2::FullMatch(s, re);
}

// A body that is no object, a missing key and a value of another type all read as "", so callers
// cannot tell them from an empty string.
std::string Text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
  return body[key].get<std::string>();
}

// An unknown provider gives "", which FrontdoorSetup turns into "not found".
std::string Display(const std::string& provider) {
  if (provider == "tailscale") return "Tailscale";
  if (provider == "cloudflare") return "Cloudflare";
  if (provider == "edge") return "the Edge";
  return "";
}

// The name of the object in list whose key equals id, searched at any depth.
std::string NameBy(const Json& v, const char* key, const std::string& id, const char* name_key) {
  if (v.is_object()) {
    // An object's own match is tried before its children. One that matches but has no string under
    // name_key does not end the search; its children are still looked through. For id "ab",
    // {"x":[{"host_id":"ab","name":"nas"}]} gives "nas".
    if (v.contains(key) && v[key] == id && v.contains(name_key) && v[name_key].is_string())
      return v[name_key].get<std::string>();
    for (const auto& [k, child] : v.items())
      if (auto n = NameBy(child, key, id, name_key); !n.empty()) return n;
  } else if (v.is_array()) {
    for (const auto& child : v)
      if (auto n = NameBy(child, key, id, name_key); !n.empty()) return n;
  }
  return "";
}

bool LooksLikeAddress(const std::string& a) {
  return Full(R"([^\s@]+@[^\s@]+\.[^\s@]+)", a);
}

// SetAlertKind puts the kind from the path into its sentence only when it is listed here.
const std::string_view kAlertKinds[] = {"crash", "start", "backup", "place", "disk", "key", "update"};


// Routes whose body must hold "on" before anything is asked.
bool NeedsOn(const Route& r) { return r == route::SetAlertKind || r == route::SetShield; }

// A request's body played back to a handler, with its answer discarded
// (the handler's Answer carries it).
class Replayed final : public http::Exchange {
 public:
  explicit Replayed(std::string body) : in_(std::move(body)) {}
  // Gives at most what is left and then 0, which marks the end: five bytes read through a buffer
  // of four come as 4, 1, 0.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, in_.size() - at_);
    std::copy_n(in_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  base::Status WriteHeader(int, const http::Headers&) override { return base::Ok(); }
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Result<http::Hijacked> Hijack() override { return base::New("api: a replayed request has no connection"); }

 private:
  std::string in_;
  size_t at_ = 0;
};

}  // namespace

namespace ask {

// The id's shape is checked before the backend is asked. A missing backend, a failed listing and
// an unknown id all end as not found, so no ask is filed for a place that cannot be named.
AskSentence RemovePlace(Server& s, Req& r, const Grant&, const Json&) {
  std::string id = r.Param("id");
  if (!Full("[a-z0-9_-]{1,40}", id)) return {"", false};
  auto* backups = s.config().families.Get<BackupsBackend>();
  if (!backups) return {"", false};
  auto places = backups->Places(r.ctx);
  if (!places) return {"", false};
  for (const auto& p : *places)
    if (p.is_object() && p.value("id", "") == id) return {MasterSummary("remove_place", AgentName(p.value("label", "")))};
  return {"", false};
}

AskSentence DeleteStored(Server& s, Req& r, const Grant&, const Json&) {
  std::string id = r.Param("host_id");
  if (!Full("[0-9a-f]{64}", id)) return {"", false};
  std::string name;
  // Here the listing only serves to find a friendlier name. With no machines backend, a failed
  // listing or an unknown host, the ask is still made and shows the id.
  if (auto* m = s.config().machines) {
    if (auto list = m->List(r.ctx)) name = AgentName(NameBy(*list, "host_id", id, "name"));
  }
  return {MasterSummary("delete_stored_backups", name.empty() ? id : name)};
}

AskSentence RemoveFoundBackups(Server& s, Req& r, const Grant&, const Json&) {
  std::string id = r.Param("project_id");
  if (!Full("[A-Za-z0-9_-]{1,128}", id)) return {"", false};
  std::string name;
  // As in DeleteStored, a name that cannot be found is replaced by the id and does not stop the
  // ask.
  if (auto* fb = s.config().families.Get<FreshRestoreBackend>()) {
    if (auto found = fb->FoundBackups(r.ctx)) name = AgentName(NameBy(*found, "project_id", id, "name"));
  }
  return {MasterSummary("delete_found_backups", name.empty() ? id : name)};
}

AskSentence FrontdoorSignOut(Server&, Req& r, const Grant&, const Json&) {
  std::string p = r.Param("provider");
  if (p == "cloudflare") return {"Disconnect Cloudflare from this machine"};
  if (p == "tailscale" || p == "edge") return {"Sign " + Display(p) + " out of this machine"};
  return {"", false};
}

AskSentence TailscaleKey(Server&, Req&, const Grant&, const Json&) { return {"Replace the Tailscale key"}; }

AskSentence CloudflareKey(Server&, Req&, const Grant&, const Json&) { return {"Connect Cloudflare with a new key"}; }

AskSentence FrontdoorSetup(Server&, Req& r, const Grant&, const Json&) {
  std::string d = Display(r.Param("provider"));
  if (d.empty()) return {"", false};
  return {"Sign this machine in to " + d + " (the sign-in link is shown only to you)"};
}

AskSentence Login(Server&, Req&, const Grant&, const Json&) {
  return {"Sign this machine in to the Edge (the sign-in link is shown only to you)"};
}

AskSentence LoginState(Server&, Req&, const Grant&, const Json&) { return {"Show the Edge sign-in state"}; }

AskSentence MachineCode(Server&, Req&, const Grant&, const Json&) {
  return {"Make a code to pair another machine with this one (the code is shown only to you)"};
}

AskSentence JoinMachine(Server&, Req&, const Grant&, const Json& body) {
  return {"Pair this machine with the one at " + AgentName(Text(body, "address"))};
}

AskSentence RemoveMachine(Server&, Req& r, const Grant&, const Json&) {
  // DELETE /v1/machines names its machine in the query.
  std::string n = r.route == route::RemoveMachineNamed ? kit::Query(r, "name").value_or("") : r.Param("name");
  // A query without a name gives "", which the pattern refuses, so the caller gets 404 and nobody
  // is asked.
  if (!Full("[A-Za-z0-9._-]{1,40}", n)) return {"", false};
  return {MasterSummary("unpair", n)};
}

AskSentence RecoveryKey(Server&, Req&, const Grant& g, const Json&) { return {MasterSummary("show_recovery_key", g.name)}; }

AskSentence EnterRecoveryKey(Server&, Req&, const Grant&, const Json&) { return {"Enter a recovery key on this machine"}; }

AskSentence SetRemoteDomain(Server&, Req&, const Grant&, const Json& body) {
  return {"Put the online dashboard and the AI address on " + AgentName(Text(body, "name"))};
}

AskSentence RemoveRemoteDomain(Server&, Req&, const Grant&, const Json&) {
  return {"Take the online dashboard and the AI address off their own name"};
}

AskSentence SetEmail(Server&, Req&, const Grant&, const Json& body) {
  std::string key = Text(body, "key"), to = Text(body, "to");
  // The sentence says that a new key comes along but never shows it. The tests run from the most
  // specific case to the general sentence at the end.
  if (LooksLikeAddress(to) && !key.empty()) return {"Send this machine's alerts to " + to + " with a new Resend key"};
  if (LooksLikeAddress(to)) return {"Send this machine's alerts to " + to};
  if (!key.empty() && to.empty()) return {"Use a new Resend key for this machine's alerts"};
  return {"Change where this machine's alerts are emailed"};
}

AskSentence RemoveEmail(Server&, Req&, const Grant&, const Json&) { return {"Turn this machine's email alerts off"}; }

AskSentence RemoveSendingDomain(Server&, Req& r, const Grant&, const Json&) {
  auto d = NormalizeDomain(r.Param("name"));
  if (!d) return {"", false};
  return {"Stop sending this machine's email from " + *d};
}

AskSentence SetAlertKind(Server&, Req& r, const Grant&, const Json& body) {
  std::string kind = r.Param("kind");
  if (std::find(std::begin(kAlertKinds), std::end(kAlertKinds), kind) == std::end(kAlertKinds)) return {"", false};
  // Only true reads as turning on. MasterAskFirst has already made sure that "on" is a boolean, so
  // the other sentence means false.
  if (body.is_object() && body.contains("on") && body["on"] == true) return {"Email this machine's " + kind + " alerts again"};
  return {"Stop emailing this machine's " + kind + " alerts"};
}

AskSentence WatchOn(Server&, Req&, const Grant&, const Json&) {
  return {"Watch this machine from outside (a small checker in your Cloudflare account)"};
}

AskSentence WatchOff(Server&, Req&, const Grant&, const Json&) { return {"Stop watching this machine from outside"}; }

// Only turning the shield off gets this far, since MasterAskFirst runs a request to turn it on at
// once. That is why the body is not looked at.
AskSentence SetShield(Server& s, Req& r, const Grant&, const Json&) {
  auto* projects = s.config().families.Get<ProjectsBackend>();
  if (!projects) return {"", false};
  auto p = projects->GetProject(r.ctx, r.Param("id"));
  if (!p) return {"", false};
  return {MasterSummary("shield_off", AgentName(p->name))};
}

}  // namespace ask

std::string MasterSummary(std::string_view action, std::string_view name) {
  std::string n(name);
  if (action == "remove_place") return "Remove the backup place " + n;
  if (action == "delete_stored_backups") return "Delete the backups kept here for " + n;
  if (action == "delete_found_backups") return "Delete every backup of the deleted app " + n;
  if (action == "unpair") return "Unpair the machine " + n;
  if (action == "show_recovery_key") return "Show the recovery key to the token " + n;
  if (action == "shield_off") return "Turn the bot shield off for " + n;
  // An action not listed above gives the bare name.
  return n;
}

// The order matters: each check that can refuse the request comes before FileAsk, so the owner is
// not shown an ask for a request already turned down.
Answer MasterAskFirst(Server& s, Req& r, Handler h, const Grant& g) {
  // Deleting an app is asked as any agent's deletion is.
  if (r.route == route::DeleteProject) {
    // The new context is stored in r itself, because AuditPolicy is handed r.
    r.ctx = WithAskFirst(r.ctx, g.agent);
    return AuditPolicy(s, r, h);
  }
  const AskRule& ask = RulesOf(r.route).ask;
  if (!ask.text) return Server::Refuse(403, "QV-MACHINE-003");
  // This uses up the request's body. The raw text is kept beside the parsed value, since a later
  // run must be given the same bytes.
  auto text = r.body.ReadAll();
  if (!text) return Server::Refuse(400, "QV-MACHINE-003");
  Json body;
  // An empty body is allowed and leaves body null, so the ask functions must cope with a value
  // that is no object.
  if (!text->empty()) {
    auto v = base::json::ParseLenient(*text);
    if (!v) return Server::Refuse(400, "QV-MACHINE-003");
    body = std::move(*v);
  }
  if (r.route == route::SetEmail) {
    // A body the handler would refuse is refused before the owner is asked.
    if (!body.is_object()) return Server::Refuse(400, "QV-MACHINE-003");
    // Zero means the pair is acceptable; otherwise the value is the status to answer. Two
    // addresses in "to" give 422 with its own id.
    if (int st = EmailCheck(Text(body, "key"), Text(body, "to")); st != 0) {
      return Server::Refuse(st, st == 422 ? errors::Id("QV-EMAIL-005") : errors::Id("QV-MACHINE-003"));
    }
  }
  // This runs before the sentence is made, so an unknown alert kind sent without a body gets 400
  // and not 404.
  if (NeedsOn(r.route) && !(body.is_object() && body.contains("on") && body["on"].is_boolean()))
    return Server::Refuse(400, "QV-MACHINE-003");
  if (r.route == route::SetShield && body["on"] == true) {
    // Turning the shield on needs nobody's approval.
    Replayed w(*text);
    // The original body has been read to its end, so the handler gets a new one over the same
    // bytes, with the same limit.
    Body again(&w, r.body.limit());
    Req copy{s, r.http, WithMasterOK(r.ctx), r.route, r.params, again, w};
    return AuditPolicy(s, copy, h);
  }
  // The ask function may query backends, and its found flag decides between 404 and filing the
  // ask.
  AskSentence sum = ask.text(s, r, g, body);
  if (!sum.found) return Server::Refuse(404, "QV-MACHINE-003");
  std::string target = r.http.method + " " + r.http.path;

  // What the approval replays: the held-back request as this caller.
  auto held = std::make_shared<http::Request>(r.http);
  held->headers.Del("X-Quorvane-Ask-First");
  // The replay may run long after this call has returned, so it owns copies of all it needs from
  // r. Only the server is held by reference and must outlive the ask.
  PeerInfo peer = PeerFrom(r.ctx);
  Route route = r.route;
  Params params = r.params;
  int64_t limit = r.body.limit();
  std::string bytes = *text;
  auto replay = [&s, held, peer, g, route, params, limit, bytes, h](const base::Context& approving) {
    // The approver's context comes in, but the peer and the grant are set back to the token's, so
    // the call runs as the caller who asked and not as the one who approved.
    base::Context ctx = WithPeer(approving, peer.cred, peer.session);
    ctx = WithMasterOK(WithGrant(ctx, g));
    // Reading moves the position in the exchange, so each run builds its own from the kept bytes.
    Replayed w(bytes);
    Body body(&w, limit);
    Req req{s, *held, ctx, route, params, body, w};
    Answer a = AuditPolicy(s, req, h);
    return std::pair<int, Json>{a.status, a.json()};
  };

  R<Json> rec;
  if (ask.action == "show_recovery_key") {
    // An approval already given is spent here, matched by token name, action and target such as
    // "GET /v1/recovery-key". The call then runs within the token's own request, so the key goes
    // to the token and not to the approver. With no approval to spend, an ask is filed below.
    if (s.asks().Consume(g.name, std::string(ask.action), target)) {
      auto [status, value] = replay(r.ctx);
      Answer a = Answer::Value(status, std::move(value));
      return a;
    }
    // Approving only records the OK; the same call by the token then shows
    // the key to it, once.
    rec = s.FileAsk(std::string(ask.action), "", target, sum.text, g,
                  [](const base::Context&) -> base::Status { return base::Ok(); }, nullptr);
  } else {
    // For the other actions the approval itself runs the held request through replay; the token
    // need not call again.
    rec = s.FileAsk(std::string(ask.action), "", target, sum.text, g, nullptr, replay);
  }
  if (!rec) return s.Fail(rec.error());
  // 202 tells the token that nothing has run yet; the record carries the id and summary of the
  // ask.
  return Answer::Value(202, Json{{"approval_required", std::move(*rec)}});
}

std::optional<Answer> MasterPolicy(Server& s, Req& r, Handler h) {
  auto [g, master] = IsMaster(r.ctx);
  // A marked request must pass before the rule is looked at, or an approved replay would file
  // another ask.
  if (!master || MasterApproved(r.ctx)) return std::nullopt;
  switch (MasterRuleOf(r.route)) {
    case MasterRule::kAllow:
      return std::nullopt;
    case MasterRule::kDeny:
      return Server::Refuse(403, "QV-MACHINE-003");
    case MasterRule::kAsk:
      if (MasterAskOptional(r.route) && !g.ask_first) {
        // The mark is set although nobody was asked, so a later MasterApproved on this request
        // also says yes.
        r.ctx = WithMasterOK(r.ctx);
        return std::nullopt;
      }
      return MasterAskFirst(s, r, h, g);
  }
  return std::nullopt;
}

}  // namespace qv::api
