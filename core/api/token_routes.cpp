// Access tokens: made, listed and revoked by this computer's users and,
// within strict limits, by tokens themselves; and the one-time review of
// the tokens an update revoked.

#include <set>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/handler_kit.h"

namespace qv::api::kit {
namespace {

// A local user or the owner at the online address, without a grant.
bool TokenOwner(const Req& r, Cred* cred) {
  // A request that carries a grant is turned down here even when its peer credentials are a local
  // user's, so a token cannot pass as the user it runs under. TokenManager deals with grants
  // before it calls this.
  PeerInfo p = PeerFrom(r.ctx);
  if (!p.present || HasGrant(r)) return false;
  if (!OwnPeople(Classify(p))) return false;
  *cred = p.cred;
  return true;
}

// With granter empty the manager is a person, judged by uid and LocalAdmin. A full-control granter
// is set but not limited(), so Visible shows it every token and RevokeNamed skips the lookup in
// the list.
struct Manager {
  Cred cred;
  std::optional<Grant> granter;
  bool limited() const { return granter && (granter->kind == kKindApp || granter->kind == kKindCodev); }
};

// Who manages tokens: a full-control, app or co-developer token as itself,
// or a local user or owner. A Server token never does.
std::optional<Manager> TokenManager(const Req& r) {
  // A request with a grant is settled in this branch: a kind that may not manage tokens ends with
  // nullopt and never falls through to the check for people.
  auto [g, has] = GrantFrom(r.ctx);
  if (has) {
    PeerInfo p = PeerFrom(r.ctx);
    if (!p.present || !(g.kind == kKindMaster || g.kind == kKindApp || g.kind == kKindCodev)) return std::nullopt;
    return Manager{p.cred, g};
  }
  Manager m;
  if (!TokenOwner(r, &m.cred)) return std::nullopt;
  return m;
}

// With no AppGate to ask, the answer is true, and the own-tokens filter in Visible then does not
// apply.
bool LocalAdmin(Req& r) {
  auto* gate = Want<AppGate>(r);
  return !gate || gate->Admin(r.ctx);
}

// The maker is matched by id, not by name. An empty made_by_id never matches, so a token without a
// recorded maker belongs to no grant, not even to one whose own id is empty.
bool MadeByIt(const Json& t, const Grant& g) {
  std::string id = t.is_object() ? t.value("made_by_id", "") : "";
  return !id.empty() && id == g.id;
}

// The tokens a manager sees, without the fields that stay in the store.
Json Visible(Req& r, const Manager& m, const Json& tokens) {
  // Three views come out of this: a limited token sees what it made, a person who is not the admin
  // sees tokens of their own uid, and the admin or a full-control token sees everything.
  bool own_only = !m.granter && !LocalAdmin(r);
  Json out = Json::array();
  if (!tokens.is_array()) return out;
  for (Json t : tokens) {
    if (m.limited() && !MadeByIt(t, *m.granter)) continue;
    if (own_only) {
      // A missing or non-integer uid reads as 0 and is dropped below, so a token without a known
      // owner shows up for no ordinary user.
      int64_t uid = t.is_object() && t.contains("uid") && t["uid"].is_number_integer() ? t["uid"].get<int64_t>() : 0;
      if (uid == 0 || uid != m.cred.uid) continue;
    }
    // The fields go only after the filters above have read them. The loop variable is a copy, so
    // the caller's list keeps them.
    if (t.is_object()) {
      t.erase("made_by_id");
      t.erase("uid");
    }
    out.push_back(std::move(t));
  }
  return out;
}

void AuditTokenChange(Req& r, std::string action, const std::string& name, const std::string& grant) {
  AuditLine l = CallerLine(r, std::move(action));
  CallerKind k = Classify(l.session);
  l.via = k == CallerKind::kRemote ? "online" : ViaWord(k);
  l.token_name = name;
  l.token_grant = grant;
  l.result = "ok";
  r.s.WriteAudit(l);
}

// scope and expires are optional so that hCreateToken can tell an absent field, which takes the
// default of the kind, from one that was sent. A full-control request is refused for sending any
// scope at all.
struct CreateBody {
  std::string name;
  std::vector<std::string> origins;
  std::optional<std::string> scope;
  std::optional<std::string> expires;
  std::string kind;
  std::vector<std::string> apps;
  int64_t max_apps = 0;
  int64_t max_memory_mb = 0;
  bool ask_first = false;
};
void DecodeFields(base::json::Decoder& d, CreateBody& b) {
  d.Field("name", b.name)
      .Field("origins", b.origins)
      .Field("scope", b.scope)
      .Field("expires", b.expires)
      .Field("kind", b.kind)
      .Field("apps", b.apps)
      .Field("max_apps", b.max_apps)
      .Field("max_memory_mb", b.max_memory_mb)
      .Field("ask_first", b.ask_first);
}

// App references (ids, or names in any letter case) as app ids, each once.
R<std::vector<std::string>> TokenAppsIn(Req& r, const std::vector<std::string>& refs,
                                        const std::vector<std::string>* allowed) {
  std::vector<std::string> ids;
  // Kinds that name no apps leave here, before a ProjectsBackend is needed.
  if (refs.empty()) return ids;
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return ErrNotFound;
  auto all = projects->Projects(r.ctx);
  if (!all) return all.error();
  std::vector<Project> apps;
  // The allowed list is applied before any matching. An app outside it therefore looks
  // nonexistent, and cannot make a name inside the list ambiguous either.
  for (const auto& p : *all)
    if (!allowed || std::find(allowed->begin(), allowed->end(), p.id) != allowed->end()) apps.push_back(p);
  // An exact id wins over a name, and a name must fit exactly one app. With p1 "Shop", p2 "Blog"
  // and p3 "blog", "sHoP" gives p1, while "BLOG" counts two matches and fails.
  for (const auto& ref : refs) {
    std::string id;
    for (const auto& p : apps)
      if (p.id == ref) id = p.id;
    if (id.empty()) {
      int n = 0;
      for (const auto& p : apps)
        if (base::Lower(p.name) == base::Lower(ref)) {
          id = p.id;
          ++n;
        }
      if (n != 1) return base::WrapWith(ErrNotFound, "api: no single app " + ref);
    }
    // Naming an app twice, say as "p1" and "Shop", leaves one id at the place of its first
    // mention.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

Answer hTokens(Req& r) {
  auto* store = r.s.config().tokens;
  if (!store) return NotFound();
  auto m = TokenManager(r);
  if (!m) return Forbidden();
  auto list = store->List(r.ctx);
  if (!list) return r.s.Fail(list.error());
  // Other keys the store returns beside "tokens" are passed on as they are; only the token list is
  // replaced by the filtered one.
  Json j = list->is_object() ? *list : Json::object();
  j["tokens"] = Visible(r, *m, j.contains("tokens") ? j["tokens"] : Json::array());
  return Answer::Value(200, std::move(j));
}

// Every check runs before the store's Create is called, and the first that fails decides the
// status and id, so moving a check changes what callers see. CreateChecksInOrder pins much of this
// order.
Answer hCreateToken(Req& r) {
  auto* store = r.s.config().tokens;
  if (!store) return NotFound();
  auto m = TokenManager(r);
  if (!m) return Forbidden();
  CreateBody in;
  if (!r.Decode(in)) return BadRequest();
  if (in.ask_first && in.kind != kKindMaster) return BadRequest();
  if (!TokenNameOK(in.name)) return Refuse(400, "QV-TOKENS-005");
  auto origins = TokenOrigins(in.origins);
  if (!origins) return BadRequest();
  // Sending apps alone implies an app token. This has to come before the kind checks below, or a
  // limited token that leaves out kind would be refused as asking for something other than an app
  // token.
  if (in.kind.empty() && !in.apps.empty()) in.kind = kKindApp;
  bool limited = m->limited();
  if (limited) {
    for (const auto& o : *origins)
      if (std::find(m->granter->origins.begin(), m->granter->origins.end(), o) == m->granter->origins.end())
        return Refuse(403, "QV-TOKENS-018");
  }
  if (in.kind == kKindMaster) {
    if (m->granter) return Refuse(403, "QV-TOKENS-012");
    if (Classify(PeerFrom(r.ctx).session) == CallerKind::kRemote) return Refuse(403, "QV-TOKENS-014");
    if (in.scope || !in.apps.empty()) return Refuse(400, "QV-TOKENS-013");
  }
  if (in.kind == kKindCodev && m->granter) return Refuse(403, "QV-TOKENS-017");
  if (limited && in.kind != kKindApp) return Refuse(403, "QV-TOKENS-018");
  // The two limits belong to co-developer tokens, and 0 counts as not given. Such a token in turn
  // may not list apps.
  if (((in.max_apps != 0 || in.max_memory_mb != 0) && in.kind != kKindCodev) || in.max_apps < 0 ||
      in.max_memory_mb < 0 || (!in.apps.empty() && in.kind == kKindCodev))
    return BadRequest();
  // Tokens were judged above, so this concerns people: one who is not the admin may make app
  // tokens only.
  if (!m->granter && in.kind != kKindApp && !LocalAdmin(r)) return Refuse(403, "QV-TOKENS-022");

  std::string scope, expires;
  // A limited token hands down its own scope by default, so a read token gets a read token without
  // asking. A person's default here is "full".
  if (in.kind == kKindApp || in.kind == kKindCodev) {
    scope = limited ? m->granter->scope : "full";
    expires = "90d";
  } else if (in.kind == kKindMaster) {
    expires = "30d";
  } else {
    scope = "deploy";
    expires = "90d";
  }
  if (in.scope) scope = *in.scope;
  if (in.expires) expires = *in.expires;
  auto life = TokenLife(expires);
  if (!life) return BadRequest();

  if ((in.kind == kKindApp && !in.apps.empty()) || in.kind == kKindCodev) {
    if (scope == "admin") return Refuse(400, "QV-TOKENS-011");
    // "deploy" is turned into "full" before the comparison with the granter, so a read token
    // asking for "deploy" is refused just as if it had asked for "full".
    if (scope == "deploy") scope = "full";
    if (scope != "full" && scope != "read") return BadRequest();
    if (limited && m->granter->scope == "read" && scope == "full") return Refuse(403, "QV-TOKENS-018");
  } else if (in.kind == kKindApp) {
    return BadRequest();
  } else if (in.kind == kKindMaster) {
  } else if (in.kind.empty() || in.kind == "machine") {
    if (!in.apps.empty() || (scope != "read" && scope != "deploy" && scope != "admin")) return BadRequest();
  } else {
    return BadRequest();
  }
  // A life of zero is a token that does not expire. "never" with the default "deploy" scope stops
  // here; with "admin" scope, or for a full-control token, it passes.
  if (life->count() == 0 && scope != "admin" && in.kind != kKindMaster) return Refuse(400, "QV-TOKENS-008");

  // A limited token resolves names among its own apps only, so any other app is answered as not
  // found, not as forbidden.
  auto ids = TokenAppsIn(r, in.apps, limited ? &m->granter->apps : nullptr);
  if (!ids) return r.s.Fail(ids.error());
  if (!m->granter) {
    for (const auto& id : *ids)
      if (!r.s.LocalReaches(r.ctx, id)) return NotFound();
  }
  // Root is refused last, so a faulty request from root gets the more specific error first.
  if (m->cred.uid == 0) return Refuse(403, "QV-TOKENS-006");

  TokenSpec spec;
  spec.name = in.name;
  spec.origins = *origins;
  spec.scope = scope;
  spec.life = *life;
  spec.kind = in.kind.empty() ? "machine" : in.kind;
  spec.apps = *ids;
  spec.max_apps = in.max_apps;
  spec.max_memory_mb = in.max_memory_mb;
  spec.ask_first = in.ask_first;
  // This must follow the checks and precede Create, since both the store and the audit text below
  // use the spec with its maker filled in.
  if (m->granter) spec = MadeBy(*m->granter, spec);
  auto made = store->Create(r.ctx, spec, m->cred);
  if (!made) return r.s.Fail(made.error());

  // The audit text reads like "full 90d app p1" or "read 90d app p1 made_by site". A full-control
  // token has no scope, so its text starts with "master" and the lifetime.
  std::string grant;
  if (spec.kind == kKindMaster) {
    grant = "master " + expires + (spec.ask_first ? " ask_first" : "");
  } else {
    if (spec.kind == kKindCodev) {
      grant = scope + " " + expires + " codev";
    } else if (!spec.apps.empty()) {
      grant = scope + " " + expires + " app " + Join(spec.apps);
    } else {
      grant = scope + " " + expires;
    }
    if (spec.ask_first) grant += " ask_first";
  }
  if (!spec.made_by.empty()) grant += " made_by " + spec.made_by;
  AuditTokenChange(r, "token_create", spec.name, grant);
  return Answer::Value(201, *made);
}

namespace {

// The path form names every token but one called "." or "..", made before
// such names were refused, which no path can carry: the query form names
// those alone.
Answer RevokeNamed(Req& r, const std::string& name, bool by_query) {
  auto* store = r.s.config().tokens;
  if (!store) return NotFound();
  auto m = TokenManager(r);
  if (!m) return Forbidden();
  // The two forms do not overlap, and a name that does not fit its form is answered 404 before the
  // store is asked.
  if (by_query ? !DotName(name) : !TokenNameOK(name)) return NotFound();
  // These callers may revoke only what Visible would list for them, so another's token gets the
  // same 404 as a name that does not exist. The admin and full-control tokens go straight to
  // Revoke.
  if (m->limited() || (!m->granter && !LocalAdmin(r))) {
    auto list = store->List(r.ctx);
    if (!list) return r.s.Fail(list.error());
    Json seen = Visible(r, *m, list->is_object() && list->contains("tokens") ? (*list)["tokens"] : Json::array());
    bool found = std::any_of(seen.begin(), seen.end(), [&](const Json& t) { return t.value("name", "") == name; });
    if (!found) return NotFound();
  }
  // Asks are ended and the audit line written only after the store reports success; a failed
  // revoke changes neither.
  St st = store->Revoke(r.ctx, name);
  if (st) {
    // A revoked full-control token's asks can no longer be approved or used.
    r.s.asks().EndMaster(name);
    AuditTokenChange(r, "token_revoke", name, "");
  }
  return MapStatus(r, "", st);
}

}  // namespace

Answer hRevokeToken(Req& r) { return RevokeNamed(r, r.Param("name"), false); }

Answer hRevokeTokenNamed(Req& r) { return RevokeNamed(r, Query(r, "name").value_or(""), true); }

Answer hRevokedTokens(Req& r) {
  if (!SweepAdmin(r)) return NotFound();
  auto v = dynamic_cast<TokenSweep*>(r.s.config().tokens)->RevokedAtUpdate(r.ctx);
  // A null "items" from the store reaches the client as an empty array.
  if (v && v->is_object()) ListIn(*v, "items");
  return Map(r, "", v);
}

Answer hDismissRevoked(Req& r) {
  if (!SweepAdmin(r)) return NotFound();
  return MapStatus(r, "", dynamic_cast<TokenSweep*>(r.s.config().tokens)->DismissRevoked(r.ctx));
}

}  // namespace qv::api::kit
