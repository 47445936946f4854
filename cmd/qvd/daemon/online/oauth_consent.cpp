/*
 * Shows the owner a pending OAuth request and turns the answer into a redirect back to the client,
 * with a fresh code or with access_denied. The choices follow from the parent, the access token
 * the consent runs under if there is one: the same functions compute what OAuthRequest offers and
 * what ApproveOAuth accepts. Requests and codes live in st_ under its mu_; a handler looks its
 * request up and copies it in one hold of the lock, then builds the JSON from the copy.
 */
#include "cmd/qvd/daemon/online/oauth_consent.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "core/api/grants.h"
#include "core/api/oauth.h"
#include "core/api/server.h"
#include "core/errors/errors.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;
using Time = std::chrono::system_clock::time_point;

constexpr auto kPendingLife = std::chrono::minutes(10);
// Ordered from narrowest to widest, because Rank's index is the measure of a scope: ConsentScopes
// offers each entry up to the parent's, so a parent of "deploy" (1) gives "read" and "deploy".
constexpr std::string_view kScopes[] = {"read", "deploy", "admin"};
constexpr std::string_view kAction = "connect an app";

int Rank(std::string_view s) {
  for (size_t i = 0; i < std::size(kScopes); ++i)
    if (kScopes[i] == s) return static_cast<int>(i);
  return -1;
}

base::Err Catalogued(errors::Id id, const std::map<std::string, std::string>& fill = {}) {
  auto e = errors::New(id);
  if (!e) return e.error();
  e->Fill(fill);
  return base::Err::Make<errors::Error>(std::move(*e));
}

base::Err Internal(const base::Logger& log, const base::Err& err) {
  log.Logf("qvd: {}: {}", kAction, err.Message());
  return Catalogued("QV-MACHINE-004", {{"action", std::string(kAction)}});
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Runs of characters outside A-Z a-z 0-9 . _ - become one "-", and the ends
// lose their "-" and ".".
std::string NameFrom(std::string_view raw) {
  std::string out;
  bool run = false;
  // Unsigned, as isalnum is undefined for negative values. "Agent (Desk)" becomes "Agent-Desk-"
  // here, since the space and the bracket form one run, and the trim below makes it "Agent-Desk".
  for (unsigned char c : raw) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

std::string Stamp(Time t) { return base::FormatRFC3339(t); }

}  // namespace

// Without a parent, admin isn't on offer. A master parent gives an empty list, as its grant
// carries no scope, and so does a parent whose scope has no rank, for which ConsentOK then accepts
// none.
std::vector<std::string> ConsentScopes(const Parent& p) {
  if (!p) return {"read", "deploy"};
  if (p->kind == api::kKindMaster) return {};
  std::vector<std::string> out;
  int have = Rank(p->scope);
  if (have < 0) return out;
  for (int i = 0; i <= have; ++i) out.emplace_back(kScopes[i]);
  return out;
}

std::vector<std::string> ConsentExpiries(const Parent& p, Time now) {
  std::vector<std::string> all(std::begin(api::kOAuthExpiries), std::end(api::kOAuthExpiries));
  if (!p || p->ends_by == Time{}) return all;
  std::vector<std::string> out;
  for (const auto& w : all) {
    auto life = api::TokenLife(w);
    // A lifetime stays when it ends no later than the parent: with ten days left, one of 7 days
    // fits and one of 30 doesn't.
    if (life && now + std::chrono::duration_cast<Time::duration>(*life) <= p->ends_by) out.push_back(w);
  }
  // Too short for any: one day is offered, and the grant is cut to the
  // token's end when it is made.
  if (out.empty()) out.push_back("1d");
  return out;
}

// An engaged but empty result means accepted without an app list; only nullopt refuses. The lists
// are computed afresh at now, so an answer is held to the time the parent has left then, not to
// what the page showed.
std::optional<std::vector<std::string>> ConsentOK(const Parent& p, Time now, const OAuthChoice& c) {
  if (p && p->kind == api::kKindMaster) {
    if (!c.scope.empty()) return std::nullopt;
  } else if (!Contains(ConsentScopes(p), c.scope)) {
    return std::nullopt;
  }
  if (!Contains(ConsentExpiries(p, now), c.expires)) return std::nullopt;
  std::string kind = p ? p->kind : "";
  if (!p || kind == "machine" || kind == api::kKindCodev) {
    if (!c.apps.empty()) return std::nullopt;
    return std::vector<std::string>{};
  }
  if (kind == api::kKindMaster) {
    if (!c.apps.empty() || !c.full_control) return std::nullopt;
    return std::vector<std::string>{};
  }
  // No apps named means the parent's whole list. Otherwise each must be the parent's and repeats
  // drop out: under {a, b}, the choice {b, b} gives {b} and {b, c} is refused.
  if (kind == api::kKindApp) {
    if (c.apps.empty()) return p->apps;
    std::vector<std::string> out;
    for (const auto& a : c.apps) {
      if (!Contains(p->apps, a)) return std::nullopt;
      if (!Contains(out, a)) out.push_back(a);
    }
    return out;
  }
  // A kind not handled above gets no grant, so a new kind needs its own branch here.
  return std::nullopt;
}

std::string FreeGrantName(tokens::Store* store, std::string_view client_name, std::string_view client_host) {
  std::string base = NameFrom(client_name);
  if (base.empty()) base = NameFrom(client_host);
  if (base.empty()) base = "connected-app";
  // Cut to 36 so that a suffix such as "-98" ends at 39 characters at most; the cut can leave a
  // "-" or "." at the end, which goes too.
  if (base.size() > 36) {
    base.resize(36);
    size_t e = base.find_last_not_of("-.");
    base = e == std::string::npos ? "connected-app" : base.substr(0, e + 1);
  }
  if (!store) return base;
  for (int n = 1; n < 99; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    auto taken = store->FreeName(candidate);
    // Only the id for a taken name moves on to "-2", "-3" and so on. A failing store ends the
    // search with the candidate, as this is a suggestion and ApproveOAuth asks FreeName again.
    if (!taken || *taken != errors::Id("QV-TOKENS-003")) return candidate;
  }
  return base + "-99";
}

std::string URLHost(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return "";
  auto u = boost::urls::parse_uri(text);
  if (!u) return "";
  // For the authority "user:pw@host:80" the user info is 7 characters and the "@" one more, so
  // "host:80" is left: the owner sees the host really reached, not a name put before the "@".
  return std::string(u->encoded_authority().substr(u->has_userinfo() ? u->encoded_userinfo().size() + 1 : 0));
}

api::R<api::Json> OAuthConsentPart::OAuthRequest(const api::Ctx&, const std::string& id, const std::string& session) {
  Time now = st_.Now();
  OAuthPending p;
  {
    std::lock_guard lk(st_.mu_);
    auto found = st_.PendingFor(id, session, now);
    if (!found) return found.error();
    p = **found;
  }
  std::string client_host = URLHost(p.client_id);
  std::vector<std::string> scopes = ConsentScopes(p.parent);
  Json v = Json::object();
  v["id"] = p.id;
  v["client_name"] = p.client_name;
  v["client_host"] = client_host;
  v["redirect_host"] = URLHost(p.redirect_uri);
  v["scope"] = p.scope;
  v["name"] = FreeGrantName(st_.deps_.tokens, p.client_name, client_host);
  v["expires_at"] = Stamp(p.created + kPendingLife);
  std::string machine = st_.deps_.machine_name ? st_.deps_.machine_name() : "";
  if (!machine.empty()) v["machine"] = machine;
  v["scopes"] = scopes;
  v["expiries"] = ConsentExpiries(p.parent, now);
  if (p.parent) {
    if (p.parent->ends_by != Time{}) v["ends_by"] = Stamp(p.parent->ends_by);
    Json t = Json::object();
    t["name"] = p.parent->name;
    t["kind"] = p.parent->kind;
    if (p.parent->kind == api::kKindApp && !p.parent->apps.empty()) {
      Json apps = Json::array();
      for (const auto& a : p.parent->apps) {
        Json one = Json::object();
        one["id"] = a;
        std::string name = st_.deps_.app_name ? st_.deps_.app_name(a).value_or("") : "";
        if (!name.empty()) one["name"] = name;
        apps.push_back(std::move(one));
      }
      t["apps"] = std::move(apps);
    }
    v["token"] = std::move(t);
    // The scope asked for is preselected unless the parent can't give it: "deploy" asked under a
    // "read" parent shows "read".
    if (!Contains(scopes, p.scope)) v["scope"] = p.parent->scope;
  }
  return v;
}

api::R<api::Json> OAuthConsentPart::ApproveOAuth(const api::Ctx&, const std::string& id, const std::string& session,
                                                 const api::Cred& cred, const api::Json& in) {
  OAuthChoice c;
  if (!in.is_object()) return api::ErrBadRequest;
  c.scope = in.value("scope", "");
  c.expires = in.value("expires", "");
  c.name = in.value("name", "");
  c.full_control = in.value("full_control", false);
  if (auto it = in.find("apps"); it != in.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) c.apps.push_back(a.get<std::string>());
  auto life = api::TokenLife(c.expires);
  if (!life || life->count() == 0) return api::ErrBadRequest;
  tokens::Store* store = st_.deps_.tokens;
  if (!store) return Internal(st_.deps_.log, base::New("no token store"));
  auto taken = store->FreeName(c.name);
  if (!taken) return Internal(st_.deps_.log, taken.error());
  if (!taken->empty()) return Catalogued(errors::Id::Find(*taken).value_or(errors::Id("QV-MACHINE-004")), {{"name", c.name}});
  // The code is made before the lock: no random work under it.
  auto random = base::TryRandomBytes(32);
  if (!random) return Internal(st_.deps_.log, random.error());
  std::string code = base::Base64URL(*random);
  std::string digest = tokens::Digest(code);

  Time now = st_.Now();
  OAuthPending p;
  {
    std::lock_guard lk(st_.mu_);
    auto found = st_.PendingFor(id, session, now);
    if (!found) return found.error();
    OAuthPending& req = **found;
    // Without a parent only root or the configured admin may approve, and an admin_uid of 0 or
    // less admits root alone. With a parent, ConsentOK's limits apply instead.
    if (!req.parent && cred.uid != 0 && !(st_.deps_.admin_uid > 0 && cred.uid == st_.deps_.admin_uid))
      return api::ErrOAuthAdmin;
    auto apps = ConsentOK(req.parent, now, c);
    if (!apps) return api::ErrBadRequest;
    // Set only after the choice passed, so a refused choice leaves the request unanswered, and in
    // the same hold of the lock as the lookup, so no other answer comes between.
    req.answered = true;
    tokens::OAuthCode oc;
    oc.client_id = req.client_id;
    oc.client_name = req.client_name;
    oc.redirect_uri = req.redirect_uri;
    oc.challenge = req.challenge;
    oc.scope = c.scope;
    oc.name = c.name;
    oc.session = session;
    oc.life = *life;
    oc.cred = cred;
    oc.created = now;
    oc.parent = req.parent;
    oc.apps = std::move(*apps);
    // Kept under the digest: the raw code leaves only in the redirect below.
    st_.codes_[digest] = std::move(oc);
    p = req;
  }
  Json v = Json::object();
  v["redirect"] = WithQuery(p.redirect_uri, {{"code", code}, {"state", p.state}, {"iss", p.issuer}});
  return v;
}

api::R<api::Json> OAuthConsentPart::RefuseOAuth(const api::Ctx&, const std::string& id, const std::string& session) {
  OAuthPending p;
  {
    std::lock_guard lk(st_.mu_);
    auto found = st_.PendingFor(id, session, st_.Now());
    if (!found) return found.error();
    (*found)->answered = true;
    p = **found;
  }
  std::string sentence = api::Server::Catalog("QV-OAUTH-005").value("sentence", "");
  Json v = Json::object();
  v["redirect"] = WithQuery(p.redirect_uri, {{"error", "access_denied"},
                                             {"error_description", sentence},
                                             {"state", p.state},
                                             {"iss", p.issuer}});
  return v;
}

}  // namespace qv::daemon
