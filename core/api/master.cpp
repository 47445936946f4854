#include "core/api/master.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json_value.h"
#include "core/api/asks.h"
#include "core/api/backend.h"
#include "core/api/domain.h"
#include "core/api/email_check.h"
#include "core/api/identity.h"
#include "core/api/policies.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

struct MasterOKKey {
  bool ok = false;
};

}  // namespace

MasterRule MasterRuleOf(const Route& r) { return RulesOf(r).master; }

bool MasterAskOptional(const Route& r) {
  const RouteRules& rs = RulesOf(r);
  return rs.master == MasterRule::kAsk && rs.ask_optional;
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

// ---- asking the owner first --------------------------------------------------


namespace qv::api {
namespace {

struct Summary {
  std::string text;
  bool found = true;
};
using SummaryFunc = Summary (*)(Server& s, Req& r, const Grant& g, const Json& body);

struct MasterAsk {
  Route route;
  std::string_view action;
  SummaryFunc summary;
};

bool Full(const char* pattern, const std::string& s) {
  re2::RE2 re(pattern);
  return re2::RE2::FullMatch(s, re);
}

std::string Text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
  return body[key].get<std::string>();
}

std::string Display(const std::string& provider) {
  if (provider == "tailscale") return "Tailscale";
  if (provider == "cloudflare") return "Cloudflare";
  if (provider == "edge") return "the Edge";
  return "";
}

// The name of the object in list whose key equals id, searched at any depth.
std::string NameBy(const Json& v, const char* key, const std::string& id, const char* name_key) {
  if (v.is_object()) {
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

const std::string_view kAlertKinds[] = {"crash", "start", "backup", "place", "disk", "key", "update"};

const MasterAsk kAsks[] = {
    {{"DELETE", "/v1/places/{id}"}, "remove_place",
     [](Server& s, Req& r, const Grant&, const Json&) -> Summary {
       std::string id = r.Param("id");
       if (!Full("[a-z0-9_-]{1,40}", id)) return {"", false};
       auto* backups = s.config().families.Get<BackupsBackend>();
       if (!backups) return {"", false};
       auto places = backups->Places(r.ctx);
       if (!places) return {"", false};
       for (const auto& p : *places)
         if (p.is_object() && p.value("id", "") == id) return {MasterSummary("remove_place", AgentName(p.value("label", "")))};
       return {"", false};
     }},
    {{"DELETE", "/v1/stored-backups/{host_id}"}, "delete_stored_backups",
     [](Server& s, Req& r, const Grant&, const Json&) -> Summary {
       std::string id = r.Param("host_id");
       if (!Full("[0-9a-f]{64}", id)) return {"", false};
       std::string name;
       if (auto* m = s.config().machines) {
         if (auto list = m->List(r.ctx)) name = AgentName(NameBy(*list, "host_id", id, "name"));
       }
       return {MasterSummary("delete_stored_backups", name.empty() ? id : name)};
     }},
    {{"DELETE", "/v1/backups/found/{project_id}"}, "delete_found_backups",
     [](Server& s, Req& r, const Grant&, const Json&) -> Summary {
       std::string id = r.Param("project_id");
       if (!Full("[A-Za-z0-9_-]{1,128}", id)) return {"", false};
       std::string name;
       if (auto* fb = s.config().families.Get<FreshRestoreBackend>()) {
         if (auto found = fb->FoundBackups(r.ctx)) name = AgentName(NameBy(*found, "project_id", id, "name"));
       }
       return {MasterSummary("delete_found_backups", name.empty() ? id : name)};
     }},
    {{"DELETE", "/v1/frontdoor/{provider}"}, "frontdoor_sign_out",
     [](Server&, Req& r, const Grant&, const Json&) -> Summary {
       std::string p = r.Param("provider");
       if (p == "cloudflare") return {"Disconnect Cloudflare from this machine"};
       if (p == "tailscale" || p == "edge") return {"Sign " + Display(p) + " out of this machine"};
       return {"", false};
     }},
    {{"PUT", "/v1/frontdoor/tailscale/key"}, "frontdoor_key",
     [](Server&, Req&, const Grant&, const Json&) -> Summary { return {"Replace the Tailscale key"}; }},
    {{"PUT", "/v1/frontdoor/cloudflare/key"}, "frontdoor_key",
     [](Server&, Req&, const Grant&, const Json&) -> Summary { return {"Connect Cloudflare with a new key"}; }},
    {{"POST", "/v1/frontdoor/{provider}/setup"}, "frontdoor_sign_in",
     [](Server&, Req& r, const Grant&, const Json&) -> Summary {
       std::string d = Display(r.Param("provider"));
       if (d.empty()) return {"", false};
       return {"Sign this machine in to " + d + " (the sign-in link is shown only to you)"};
     }},
    {{"POST", "/v1/frontdoor/edge/login"}, "frontdoor_sign_in",
     [](Server&, Req&, const Grant&, const Json&) -> Summary {
       return {"Sign this machine in to the Edge (the sign-in link is shown only to you)"};
     }},
    {{"GET", "/v1/frontdoor/edge/login"}, "frontdoor_sign_in",
     [](Server&, Req&, const Grant&, const Json&) -> Summary { return {"Show the Edge sign-in state"}; }},
    {{"POST", "/v1/machines/code"}, "pair",
     [](Server&, Req&, const Grant&, const Json&) -> Summary {
       return {"Make a code to pair another machine with this one (the code is shown only to you)"};
     }},
    {{"POST", "/v1/machines/join"}, "pair",
     [](Server&, Req&, const Grant&, const Json& body) -> Summary {
       return {"Pair this machine with the one at " + AgentName(Text(body, "address"))};
     }},
    {{"DELETE", "/v1/machines/{name}"}, "unpair",
     [](Server&, Req& r, const Grant&, const Json&) -> Summary {
       std::string n = r.Param("name");
       if (!Full("[A-Za-z0-9._-]{1,40}", n)) return {"", false};
       return {MasterSummary("unpair", n)};
     }},
    {{"GET", "/v1/recovery-key"}, "show_recovery_key",
     [](Server&, Req&, const Grant& g, const Json&) -> Summary { return {MasterSummary("show_recovery_key", g.name)}; }},
    {{"POST", "/v1/recovery-key"}, "enter_recovery_key",
     [](Server&, Req&, const Grant&, const Json&) -> Summary { return {"Enter a recovery key on this machine"}; }},
    {{"PUT", "/v1/remote/domain"}, "dashboard_domain",
     [](Server&, Req&, const Grant&, const Json& body) -> Summary {
       return {"Put the online dashboard and the AI address on " + AgentName(Text(body, "name"))};
     }},
    {{"DELETE", "/v1/remote/domain"}, "dashboard_domain",
     [](Server&, Req&, const Grant&, const Json&) -> Summary {
       return {"Take the online dashboard and the AI address off their own name"};
     }},
    {{"PUT", "/v1/email"}, "email",
     [](Server&, Req&, const Grant&, const Json& body) -> Summary {
       std::string key = Text(body, "key"), to = Text(body, "to");
       if (LooksLikeAddress(to) && !key.empty()) return {"Send this machine's alerts to " + to + " with a new Resend key"};
       if (LooksLikeAddress(to)) return {"Send this machine's alerts to " + to};
       if (!key.empty() && to.empty()) return {"Use a new Resend key for this machine's alerts"};
       return {"Change where this machine's alerts are emailed"};
     }},
    {{"DELETE", "/v1/email"}, "email",
     [](Server&, Req&, const Grant&, const Json&) -> Summary { return {"Turn this machine's email alerts off"}; }},
    {{"DELETE", "/v1/email/domains/{name}"}, "email",
     [](Server&, Req& r, const Grant&, const Json&) -> Summary {
       auto d = NormalizeDomain(r.Param("name"));
       if (!d) return {"", false};
       return {"Stop sending this machine's email from " + *d};
     }},
    {{"PUT", "/v1/alerts/{kind}"}, "alert_kind",
     [](Server&, Req& r, const Grant&, const Json& body) -> Summary {
       std::string kind = r.Param("kind");
       if (std::find(std::begin(kAlertKinds), std::end(kAlertKinds), kind) == std::end(kAlertKinds)) return {"", false};
       if (body.is_object() && body.contains("on") && body["on"] == true) return {"Email this machine's " + kind + " alerts again"};
       return {"Stop emailing this machine's " + kind + " alerts"};
     }},
    {{"PUT", "/v1/watch"}, "watch",
     [](Server&, Req&, const Grant&, const Json&) -> Summary {
       return {"Watch this machine from outside (a small checker in your Cloudflare account)"};
     }},
    {{"DELETE", "/v1/watch"}, "watch",
     [](Server&, Req&, const Grant&, const Json&) -> Summary { return {"Stop watching this machine from outside"}; }},
    {{"PUT", "/v1/projects/{id}/shield"}, "shield_off",
     [](Server& s, Req& r, const Grant&, const Json&) -> Summary {
       auto* projects = s.config().families.Get<ProjectsBackend>();
       if (!projects) return {"", false};
       auto p = projects->GetProject(r.ctx, r.Param("id"));
       if (!p) return {"", false};
       return {MasterSummary("shield_off", AgentName(p->name))};
     }},
};

// Routes whose body must hold "on" before anything is asked.
bool NeedsOn(const Route& r) {
  return r == Route{"PUT", "/v1/alerts/{kind}"} || r == Route{"PUT", "/v1/projects/{id}/shield"};
}

// A request's body played back to a handler, with its answer discarded
// (the handler's Answer carries it).
class Replayed final : public http::Exchange {
 public:
  explicit Replayed(std::string body) : in_(std::move(body)) {}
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

std::string MasterSummary(std::string_view action, std::string_view name) {
  std::string n(name);
  if (action == "remove_place") return "Remove the backup place " + n;
  if (action == "delete_stored_backups") return "Delete the backups kept here for " + n;
  if (action == "delete_found_backups") return "Delete every backup of the deleted app " + n;
  if (action == "unpair") return "Unpair the machine " + n;
  if (action == "show_recovery_key") return "Show the recovery key to the token " + n;
  if (action == "shield_off") return "Turn the bot shield off for " + n;
  return n;
}

Answer MasterAskFirst(Server& s, Req& r, Handler h, const Grant& g) {
  // Deleting an app is asked as any agent's deletion is.
  if (r.route == Route{"DELETE", "/v1/projects/{id}"}) {
    r.ctx = WithAskFirst(r.ctx, g.agent);
    return AuditPolicy(s, r, h);
  }
  const MasterAsk* ask = nullptr;
  for (const auto& a : kAsks)
    if (a.route == r.route) ask = &a;
  if (!ask) return Server::Refuse(403, "QV-MACHINE-003");
  auto text = r.body.ReadAll();
  if (!text) return Server::Refuse(400, "QV-MACHINE-003");
  Json body;
  if (!text->empty()) {
    auto v = base::json::ParseLenient(*text);
    if (!v) return Server::Refuse(400, "QV-MACHINE-003");
    body = std::move(*v);
  }
  if (r.route == Route{"PUT", "/v1/email"}) {
    // A body the handler would refuse is refused before the owner is asked.
    if (!body.is_object()) return Server::Refuse(400, "QV-MACHINE-003");
    if (int st = EmailCheck(Text(body, "key"), Text(body, "to")); st != 0) {
      return Server::Refuse(st, st == 422 ? errors::Id("QV-EMAIL-005") : errors::Id("QV-MACHINE-003"));
    }
  }
  if (NeedsOn(r.route) && !(body.is_object() && body.contains("on") && body["on"].is_boolean()))
    return Server::Refuse(400, "QV-MACHINE-003");
  if (r.route == Route{"PUT", "/v1/projects/{id}/shield"} && body["on"] == true) {
    // Turning the shield on needs nobody's approval.
    Replayed w(*text);
    Body again(&w, r.body.limit());
    Req copy{s, r.http, WithMasterOK(r.ctx), r.route, r.params, again, w};
    return AuditPolicy(s, copy, h);
  }
  Summary sum = ask->summary(s, r, g, body);
  if (!sum.found) return Server::Refuse(404, "QV-MACHINE-003");
  std::string target = r.http.method + " " + r.http.path;

  // What the approval replays: the held-back request as this caller.
  auto held = std::make_shared<http::Request>(r.http);
  held->headers.Del("X-Quorvane-Ask-First");
  PeerInfo peer = PeerFrom(r.ctx);
  Route route = r.route;
  Params params = r.params;
  int64_t limit = r.body.limit();
  std::string bytes = *text;
  auto replay = [&s, held, peer, g, route, params, limit, bytes, h](const base::Context& approving) {
    base::Context ctx = WithPeer(approving, peer.cred, peer.session);
    ctx = WithMasterOK(WithGrant(ctx, g));
    Replayed w(bytes);
    Body body(&w, limit);
    Req req{s, *held, ctx, route, params, body, w};
    Answer a = AuditPolicy(s, req, h);
    return std::pair<int, Json>{a.status, a.json()};
  };

  R<Json> rec;
  if (ask->action == "show_recovery_key") {
    if (s.asks().Consume(g.name, std::string(ask->action), target)) {
      auto [status, value] = replay(r.ctx);
      Answer a = Answer::Value(status, std::move(value));
      return a;
    }
    // Approving only records the OK; the same call by the token then shows
    // the key to it, once.
    rec = s.FileAsk(std::string(ask->action), "", target, sum.text, g,
                  [](const base::Context&) -> base::Status { return base::Ok(); }, nullptr);
  } else {
    rec = s.FileAsk(std::string(ask->action), "", target, sum.text, g, nullptr, replay);
  }
  if (!rec) return s.Fail(rec.error());
  return Answer::Value(202, Json{{"approval_required", std::move(*rec)}});
}

std::optional<Answer> MasterPolicy(Server& s, Req& r, Handler h) {
  auto [g, master] = IsMaster(r.ctx);
  if (!master || MasterApproved(r.ctx)) return std::nullopt;
  switch (MasterRuleOf(r.route)) {
    case MasterRule::kAllow:
      return std::nullopt;
    case MasterRule::kDeny:
      return Server::Refuse(403, "QV-MACHINE-003");
    case MasterRule::kAsk:
      if (MasterAskOptional(r.route) && !g.ask_first) {
        r.ctx = WithMasterOK(r.ctx);
        return std::nullopt;
      }
      return MasterAskFirst(s, r, h, g);
  }
  return std::nullopt;
}

}  // namespace qv::api
