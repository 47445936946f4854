/*
 * Answers a daemon's OAuth endpoints and its connect page. Authorize checks a client's request and
 * stores it in pending_; ServeConnect binds a signed-in session and a parent token to it; Token
 * trades an entry of codes_ for a grant, or rotates a refresh token. pending_, codes_ and docs_
 * are shared between requests and guarded by mu_, which is released before slow work such as a
 * fetch, a pause or a call into the session table. A RemoteGuard counts failed tries for each
 * visitor and is asked before a request is worked on.
 */
#include "cmd/qvd/daemon/online/oauth_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/online/oauth_consent.h"
#include "core/api/grants.h"
#include "core/api/oauth.h"
#include "core/api/server.h"
#include "core/errors/errors.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;
using Params = std::vector<std::pair<std::string, std::string>>;

// Requests waiting for an answer. At the cap Authorize drops the oldest one to make room instead
// of refusing the newcomer.
constexpr size_t kMaxPending = 64;
constexpr size_t kMaxDocs = 64;
// Counts for pending requests and for codes alike. A code outlives its 60 seconds of use on
// purpose: while its entry is still here, a second try is recognised as reuse and not as an
// unknown code.
constexpr auto kPendingLife = std::chrono::minutes(10);
// Measured from the code's creation, with the end excluded: a code made at 12:00:00 is fresh at
// 12:00:59 and expired at 12:01:00.
constexpr auto kCodeUse = std::chrono::seconds(60);
constexpr auto kDocFresh = std::chrono::hours(24);
constexpr size_t kMaxState = 1024;
constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxConnectBody = 2048;

// FullMatch needs the whole text to fit, so patterns used with this helper carry no ^ or $.
bool Match(std::string_view s, const re2::RE2& re) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// A query or form's values by name, in the order sent. ok is false when a
// pair's escapes don't decode.
struct Form {
  // A name is present only with at least one value, since ParseForm creates entries by pushing
  // one. One and First index [0] on the strength of that.
  std::map<std::string, std::vector<std::string>> values;
  bool ok = true;

  // One value: "" when absent; twice counts as sent twice and gives "".
  std::string One(const std::string& k, bool* twice = nullptr) const {
    // The flag is only ever set, never cleared, so a caller can pass the same bool through several
    // calls and test it once at the end.
    auto it = values.find(k);
    if (it == values.end()) return "";
    if (it->second.size() > 1) {
      if (twice) *twice = true;
      return "";
    }
    return it->second[0];
  }
  // Takes the first value without noticing repeats. Token refuses a form for which Repeated() is
  // true before anything reads it this way.
  std::string First(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second[0];
  }
  bool Repeated() const {
    return std::any_of(values.begin(), values.end(), [](const auto& kv) { return kv.second.size() > 1; });
  }
};

// Splits on & and then on the first = of each pair, so "a=b=c" gives a the value "b=c" and a bare
// "a" gives it "". A bad pair clears ok but parsing goes on, so the other values are still there
// for callers that don't look at ok.
Form ParseForm(std::string_view q) {
  Form f;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Stray separators are harmless: "a=1&&b=2" reads as two pairs.
    if (pair.empty()) continue;
    // A semicolon was once used as a separator too. Refusing a raw one avoids reading a pair
    // differently from another parser; an escaped %3B passes, because this test runs before
    // unescaping.
    if (pair.find(';') != std::string_view::npos) {
      f.ok = false;
      continue;
    }
    size_t eq = pair.find('=');
    auto k = base::PercentUnescape(pair.substr(0, eq), base::Plus::kSpace);
    auto v = base::PercentUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), base::Plus::kSpace);
    if (!k || !v) {
      f.ok = false;
      continue;
    }
    f.values[*k].push_back(*v);
  }
  return f;
}

// The standard form encoding of one value.
std::string FormEscape(std::string_view s) { return base::PercentEscape(s, base::Plus::kSpace); }

// Splits on runs of ASCII white space and never yields an empty word: " read  deploy " gives
// "read" and "deploy", and blank text gives an empty list.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Reads at most limit bytes of the body; none when there are more or the
// read fails.
std::optional<std::string> ReadBody(http::Exchange& w, size_t limit) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = w.Read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return got;
    got.append(buf, *n);
    // The limit is inclusive: with 4096, a body of 4096 bytes is returned and one of 4097 gives
    // none. It is tested after each chunk, so an endless body is dropped early instead of being
    // gathered whole.
    if (got.size() > limit) return std::nullopt;
  }
}

// The starting headers for the answers here, which can carry tokens, codes or session ids that no
// cache may keep.
http::Headers NoStore() {
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  return h;
}

void Bare(http::Exchange& w, int status, const http::Headers& h) { online::Answer(w, status, h, ""); }

// Keys in alphabetical order, as the OAuth answers are written.
std::string Sorted(const Json& v) {
  // The round trip does the sorting: nlohmann::json keeps object members in a std::map, so dump()
  // writes them by key.
  nlohmann::json plain = nlohmann::json::parse(base::json::Marshal(v));
  return plain.dump();
}

// Writes the OAuth error object. With an empty id it holds only "error"; with a catalog id it also
// carries that entry's sentence and the id, so a person can look the failure up.
void TokenErr(http::Exchange& w, int status, const std::string& code, std::string_view id,
              const http::Headers& base_headers) {
  Json v = Json::object();
  v["error"] = code;
  if (!id.empty()) {
    Json c = api::Server::CatalogOf(id);
    v["error_description"] = c.value("sentence", "");
    v["id"] = std::string(id);
  }
  online::Answer(w, status, base_headers, Sorted(v), "application/json");
}

// A refusal that must not go back to an unverified redirect address.
void WritePlain(http::Exchange& w, int status, std::string_view id, const http::Headers& h) {
  Json c = api::Server::CatalogOf(id);
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Quorvane</title></head>"
      "<body style=\"font-family:sans-serif;max-width:36rem;margin:3rem auto;padding:0 1rem\">"
      "<h1>Quorvane</h1><p>" +
      base::HTMLEscape(c.value("sentence", "")) + "</p><p><small>" + base::HTMLEscape(std::string(id)) +
      "</small></p></body></html>\n";
  online::Answer(w, status, h, page, "text/html; charset=utf-8");
}

void Redirect(http::Exchange& w, const std::string& to, http::Headers h) {
  h.Set("Location", to);
  // The address goes into an HTML attribute here and must be escaped, while the Location header
  // above takes it as it is.
  std::string body = "<a href=\"" + base::HTMLEscape(to) + "\">Found</a>.\n";
  online::Answer(w, 302, h, body, "text/html; charset=utf-8");
}

// The PKCE S256 transform: the SHA-256 of the verifier's text in base64url. 32 bytes make 43
// characters without padding, which is the length Authorize demands of a challenge.
std::string S256(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

bool SameText(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the texts differ, so timing doesn't tell how much
  // of a guess was right. It needs equal lengths, hence the size test first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The dashboard's host for a request that arrived on host: that host when
// it is the dashboard's or the own domain (live or not: the owner came
// through it), else the own domain once it is live, else the dashboard
// host.
std::string DashboardHostOf(RemoteGuard& guard, const std::string& host) {
  // A single snapshot serves all the tests below, so host, domain and domain_live belong together.
  // The result is empty when no host is configured, and Authorize refuses in that case.
  auto hosts = guard.AllHosts();
  std::string h = base::Lower(host);
  if ((!hosts.host.empty() && h == base::Lower(hosts.host)) || (!hosts.domain.empty() && h == hosts.domain))
    return host;
  if (!hosts.domain.empty() && hosts.domain_live) return hosts.domain;
  return hosts.host;
}

}  // namespace

// Sets params in the query of raw, replacing values of the same name and skipping empty ones. For
// the query "b=2&a=1" with b set to "3" and state set to "", the result is "a=1&b=3": the map also
// puts the names in order. A raw that doesn't parse comes back unchanged.
std::string WithQuery(const std::string& raw, const Params& params) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) return raw;
  boost::urls::url u(*parsed);
  std::map<std::string, std::vector<std::string>> q;
  if (u.has_query()) q = ParseForm(std::string(u.encoded_query())).values;
  for (const auto& [k, v] : params) {
    // Lets callers pass optional values without a test of their own: an absent state simply
    // doesn't appear in the redirect.
    if (v.empty()) continue;
    q[k] = {v};
  }
  std::string enc;
  for (const auto& [k, vs] : q)
    for (const auto& v : vs) enc += (enc.empty() ? "" : "&") + FormEscape(k) + "=" + FormEscape(v);
  if (enc.empty())
    u.remove_query();
  else
    u.set_encoded_query(enc);
  return std::string(u.buffer());
}

// The reverse of api::TokenLife: finds the listed word whose length equals life exactly. Zero and
// lengths that match no listed word both give "".
std::string LifeText(std::chrono::nanoseconds life) {
  if (life.count() == 0) return "";
  for (std::string_view w : api::kOAuthExpiries)
    if (auto l = api::TokenLife(w); l && *l == life) return std::string(w);
  return "";
}

// ---- the state ----------------------------------------------------------------------

OAuthState::OAuthState(OAuthDeps deps) : deps_(std::move(deps)) {
  // Filled in before the consent part is built, as that part is handed a reference to this object.
  // Tests can supply a clock of their own through deps.
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  consent_ = std::make_unique<OAuthConsentPart>(*this);
}

OAuthState::~OAuthState() = default;

api::OAuthConsent& OAuthState::consent() { return *consent_; }

// Drops requests and codes that are 10 minutes old or more. It takes no lock, so the caller must
// hold mu_. There is no timer: lookups call it first, so an old entry is gone before it could be
// found.
void OAuthState::Sweep(OAuthTime now) {
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.created >= kPendingLife; });
  std::erase_if(codes_, [&](const auto& kv) { return now - kv.second.created >= kPendingLife; });
}

size_t OAuthState::PendingCount() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

// Gives the keys of codes_, which are digests of the codes and not the codes themselves; TakeCode
// looks a code up by its digest.
std::vector<std::string> OAuthState::CodeKeys() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : codes_) out.push_back(k);
  return out;
}

// Finds an open request for a session and claims it if nobody has yet. It sweeps without locking,
// so the caller must hold mu_, and must keep holding it while using the returned pointer: a later
// sweep or eviction can destroy the entry.
base::Result<OAuthPending*> OAuthState::PendingFor(const std::string& id, const std::string& session, OAuthTime now) {
  Sweep(now);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.answered) return api::ErrOAuthGone;
  // ServeConnect may already have bound a remote session to the request; any other session is then
  // turned away.
  if (!it->second.session.empty() && it->second.session != session) return api::ErrOAuthNotYours;
  // The first session that looks at a request owns it.
  it->second.session = session;
  return &it->second;
}

// Looks a code up and uses it up in one step under the lock, so of two requests racing with the
// same code only one gets kFresh. The digest is returned as well, so that Exchange can find the
// entry again and note the grant made from it.
std::tuple<std::optional<tokens::OAuthCode>, std::string, CodeTaken> OAuthState::TakeCode(const std::string& code,
                                                                                         OAuthTime now) {
  // Bounds the hashing work: an empty or overlong text is unknown without a digest being made.
  if (code.empty() || code.size() > 128) return {std::nullopt, "", CodeTaken::kUnknown};
  std::string d = tokens::Digest(code);
  std::lock_guard lk(mu_);
  Sweep(now);
  auto it = codes_.find(d);
  if (it == codes_.end()) return {std::nullopt, d, CodeTaken::kUnknown};
  if (it->second.used) return {it->second, d, CodeTaken::kUsedBefore};
  // Marked before the age test and before Exchange checks the verifier. A code is thus spent by
  // its first showing, even when that showing is late or wrong.
  it->second.used = true;
  return {it->second, d, now - it->second.created < kCodeUse ? CodeTaken::kFresh : CodeTaken::kExpired};
}

// Resolves a client id of either kind. A registered id, "qvc_" and 22 characters, is looked up in
// the token store; an id that ClientDocURL accepts stands for a document, taken from the cache for
// up to 24 hours and fetched otherwise. Anything else gives none.
std::optional<ClientDoc> OAuthState::Client(const base::Context& ctx, const std::string& id,
                                            const std::string& visitor, RemoteGuard& guard) {
  static const re2::RE2 dcr_re("qvc_[A-Za-z0-9_-]{22}");
  if (Match(id, dcr_re)) {
    if (!deps_.tokens) return std::nullopt;
    auto c = deps_.tokens->DcrClient(id);
    if (!c) return std::nullopt;
    return ClientDoc{c->client_id, c->client_name, c->redirect_uris};
  }
  if (!ClientDocURL(id)) return std::nullopt;
  OAuthTime now = Now();
  DocFetcher f;
  {
    std::lock_guard lk(mu_);
    auto it = docs_.find(id);
    if (it != docs_.end() && now - it->second.at < kDocFresh) return it->second.doc;
    // Copied under the lock so that the fetch can run without it. A slow remote host would
    // otherwise hold up every request that needs mu_.
    f = fetcher;
  }
  // A fetch costs the visitor as much as a wrong try.
  guard.Fail(visitor, now);
  auto doc = f.Fetch(ctx, id);
  if (!doc) {
    deps_.log.Logf("qvd: OAuth: a client document wasn't used: {}", doc.error().Message());
    return std::nullopt;
  }
  std::lock_guard lk(mu_);
  // Room is made before the insert, so the cache stays within kMaxDocs. The document fetched
  // longest ago goes first.
  if (docs_.size() >= kMaxDocs) {
    auto oldest = std::min_element(docs_.begin(), docs_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    docs_.erase(oldest);
  }
  // Stamped with a new reading of the clock, as the fetch itself may have taken a while since now
  // was read. Failed fetches aren't cached, so the next try fetches again and is charged again.
  docs_[id] = DocEntry{*doc, Now()};
  return *doc;
}

// Writes a grant's change to the audit trail, described in words built from the code. Without an
// API server there is nowhere to write and it returns quietly.
void OAuthState::AuditGrant(const std::string& action, const tokens::OAuthCode& c, const std::string& name) {
  api::Server* s = deps_.api ? deps_.api() : nullptr;
  if (!s) return;
  std::string life = LifeText(c.life);
  // The trim removes the trailing space left by a grant with no life: "deploy" and "" give
  // "deploy".
  std::string grant = base::TrimSpace(c.scope + " " + life);
  if (c.parent && c.parent->kind == api::kKindApp) {
    std::string apps;
    // For an app parent the apps follow the scope, joined by commas: scope deploy with apps a and
    // b reads "deploy app a,b" when no life is set.
    for (const auto& a : c.apps) apps += (apps.empty() ? "" : ",") + a;
    grant += " app " + apps;
  }
  // A master parent replaces the whole text, so neither scope nor apps show in it.
  if (c.parent && c.parent->kind == api::kKindMaster) grant = base::TrimSpace("master " + life);
  api::AuditGrant(*s, api::GrantChange{.parent = c.parent ? c.parent->name : "",
                                       .action = action,
                                       .name = name,
                                       .client = c.client_name,
                                       .client_id = c.client_id,
                                       .grant = grant,
                                       .session = c.session,
                                       .cred = c.cred});
}

// ---- the endpoints ------------------------------------------------------------------

class OAuthState::Endpoints {
 public:
  // Built for one request and gone when Serve returns; it holds references only, so it must not
  // outlive that call.
  Endpoints(OAuthState& st, const http::Request& r, http::Exchange& w, RemoteGuard& guard)
      : st_(st), r_(r), w_(w), guard_(guard), visitor_(online::VisitorIP(r)) {}

  // Serves both metadata documents. What they announce must agree with what the other methods
  // accept: S256 only, no client secret, the two grant types that Token handles, and the same
  // "/mcp" resource that Authorize compares against.
  void Discovery(const std::string& issuer, bool resource) {
    if (r_.method != "GET" && r_.method != "HEAD") return Bare(w_, 405, h_);
    Json v = Json::object();
    if (resource) {
      v["authorization_servers"] = Json::array({issuer});
      v["bearer_methods_supported"] = Json::array({"header"});
      v["resource"] = issuer + "/mcp";
      v["scopes_supported"] = Json::array({"read", "deploy"});
    } else {
      v["authorization_endpoint"] = issuer + "/oauth/authorize";
      v["authorization_response_iss_parameter_supported"] = true;
      v["client_id_metadata_document_supported"] = true;
      v["code_challenge_methods_supported"] = Json::array({"S256"});
      v["grant_types_supported"] = Json::array({"authorization_code", "refresh_token"});
      v["issuer"] = issuer;
      v["registration_endpoint"] = issuer + "/oauth/register";
      v["response_types_supported"] = Json::array({"code"});
      v["scopes_supported"] = Json::array({"read", "deploy"});
      v["token_endpoint"] = issuer + "/oauth/token";
      v["token_endpoint_auth_methods_supported"] = Json::array({"none"});
    }
    online::Answer(w_, 200, h_, Sorted(v), "application/json");
  }

  // Checks an authorization request, stores it as pending and sends the browser to the dashboard
  // to have it answered. The order matters: until the client and its redirect URI are proven,
  // failures are shown as a plain page, since redirecting to an unproven address would let anyone
  // bounce visitors through this host.
  void Authorize(const std::string& host, const std::string& issuer) {
    if (r_.method != "GET") return Bare(w_, 405, h_);
    OAuthTime now = st_.Now();
    if (guard_.Locked(visitor_, now)) return WritePlain(w_, 429, "QV-TOKENS-002", h_);
    Form q = ParseForm(r_.query);
    bool twice = false;
    std::string client_id = q.One("client_id", &twice);
    if (client_id.empty() || twice) return WritePlain(w_, 400, "QV-OAUTH-002", h_);
    auto client = st_.Client(r_.ctx, client_id, visitor_, guard_);
    if (!client) return WritePlain(w_, 400, "QV-OAUTH-002", h_);
    bool redirect_twice = false;
    std::string redirect = q.One("redirect_uri", &redirect_twice);
    if (redirect_twice || !RedirectMatch(client->redirect_uris, redirect))
      return WritePlain(w_, 400, "QV-OAUTH-003", h_);

    // The redirect URI is the client's own from here on: refusals go back
    // to it.
    bool state_twice = false;
    std::string state = q.One("state", &state_twice);
    bool state_bad = state_twice || state.size() > kMaxState;
    // A state that is too long or was sent twice isn't echoed: once cleared, WithQuery leaves it
    // out of the refusal.
    if (state_bad) state.clear();
    auto refuse = [&](const std::string& code, const std::string& why) {
      Redirect(w_,
               WithQuery(redirect, {{"error", code}, {"error_description", why}, {"state", state}, {"iss", issuer}}),
               h_);
    };
    // One flag gathers repeats from all the remaining parameters, so a single refusal covers them.
    // It starts from state_bad so that a bad state is refused too, now that refuse can be used.
    bool any_twice = state_bad;
    std::string response_type = q.One("response_type", &any_twice);
    std::string method = q.One("code_challenge_method", &any_twice);
    std::string challenge = q.One("code_challenge", &any_twice);
    std::string scope = q.One("scope", &any_twice);
    std::vector<std::string> resources;
    // Read directly instead of through One, so that the values can be counted. Leaving resource
    // out, or sending it empty, is accepted.
    if (auto it = q.values.find("resource"); it != q.values.end()) resources = it->second;
    if (resources.size() > 1) any_twice = true;
    if (any_twice) return refuse("invalid_request", "a parameter was sent twice or is too long");
    if (response_type != "code") return refuse("unsupported_response_type", "only response_type=code");
    static const re2::RE2 challenge_re("[A-Za-z0-9_-]{43}");
    if (method != "S256" || !Match(challenge, challenge_re))
      return refuse("invalid_request", "PKCE with code_challenge_method=S256 is required");
    if (!resources.empty() && !resources[0].empty() && resources[0] != issuer + "/mcp")
      return refuse("invalid_target", "the resource is " + issuer + "/mcp");
    // The widest word wins: "read" gives read, "read deploy" gives deploy, and any other word is
    // refused. With no word at all the request asks for deploy.
    std::string wanted = "read";
    bool any_word = false;
    for (const auto& word : Words(scope)) {
      any_word = true;
      if (word != "read" && word != "deploy") return refuse("invalid_scope", "scopes are read and deploy");
      if (word == "deploy") wanted = "deploy";
    }
    if (!any_word) wanted = "deploy";
    std::string dash = DashboardHostOf(guard_, host);
    // 16 random bytes become 32 hex digits, the shape that ServeConnect's id pattern expects after
    // "oar_".
    auto random = base::TryRandomBytes(16);
    if (!random || dash.empty()) return refuse("temporarily_unavailable", "try again in a minute");

    OAuthPending p;
    p.id = "oar_" + base::Hex(*random);
    p.client_id = client->id;
    p.client_name = client->name;
    p.redirect_uri = redirect;
    p.state = state;
    p.challenge = challenge;
    p.scope = wanted;
    p.issuer = issuer;
    p.created = now;
    {
      std::lock_guard lk(st_.mu_);
      st_.Sweep(now);
      // Evicts until there is a free place, so the size is at most kMaxPending after the insert.
      // The sweep comes first, so that live requests aren't evicted while stale ones still take up
      // room.
      while (st_.pending_.size() >= kMaxPending) {
        auto oldest = std::min_element(st_.pending_.begin(), st_.pending_.end(), [](const auto& a, const auto& b) {
          return a.second.created < b.second.created;
        });
        st_.pending_.erase(oldest);
      }
      st_.pending_[p.id] = p;
    }
    // The id travels in the URL's fragment, which browsers keep to themselves: the page's script
    // reads it and it isn't sent in the page request.
    Redirect(w_, "https://" + dash + "/#/authorize/" + p.id, h_);
  }

  // Checks what both grant types share and then hands the form on. Repeated fields are refused
  // here, so Exchange and Refresh can read with First and never meet an ambiguous value.
  void Token() {
    h_.Set("Pragma", "no-cache");
    if (r_.method != "POST") return Bare(w_, 405, h_);
    OAuthTime now = st_.Now();
    if (guard_.Locked(visitor_, now)) return TokenErr(w_, 429, "invalid_request", "QV-TOKENS-002", h_);
    if (MediaType(r_.headers.Get("Content-Type")) != "application/x-www-form-urlencoded")
      return TokenErr(w_, 400, "invalid_request", "", h_);
    auto body = ReadBody(w_, kMaxBody);
    if (!body) return TokenErr(w_, 400, "invalid_request", "", h_);
    Form f = ParseForm(*body);
    if (!f.ok || f.Repeated()) return TokenErr(w_, 400, "invalid_request", "", h_);
    std::string grant_type = f.First("grant_type");
    if (grant_type == "authorization_code") return Exchange(f, now);
    if (grant_type == "refresh_token") return Refresh(f);
    TokenErr(w_, 400, "unsupported_grant_type", "", h_);
  }

  // Stores a new client after checking its metadata. Only public clients are taken: a
  // client_secret, or an auth method other than "none", is refused. Absent or null fields count as
  // not given.
  void Register() {
    if (r_.method != "POST") return Bare(w_, 405, h_);
    OAuthTime now = st_.Now();
    if (guard_.Locked(visitor_, now)) return TokenErr(w_, 429, "invalid_request", "QV-TOKENS-002", h_);
    // Every registration counts, whatever comes of it: registering is free
    // for the visitor but stored here.
    guard_.Fail(visitor_, now);
    if (MediaType(r_.headers.Get("Content-Type")) != "application/json")
      return TokenErr(w_, 400, "invalid_client_metadata", "", h_);
    auto body = ReadBody(w_, kMaxBody);
    if (!body) return TokenErr(w_, 400, "invalid_client_metadata", "", h_);
    auto v = base::json::ParseLenient(*body);
    if (!v || !v->is_object()) return TokenErr(w_, 400, "invalid_client_metadata", "", h_);
    // Cleared by the two readers below when a field has the wrong type. They still return
    // something usable, so the flag has to be tested after the last field is read and before any
    // value is relied on.
    bool shaped = true;
    auto texts = [&](const char* key) {
      std::vector<std::string> out;
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) return out;
      if (!it->is_array()) {
        shaped = false;
        return out;
      }
      for (const auto& e : *it) {
        if (!e.is_string()) shaped = false;
        else out.push_back(e.get<std::string>());
      }
      return out;
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) {
        shaped = false;
        return std::nullopt;
      }
      return it->get<std::string>();
    };
    std::vector<std::string> redirects = texts("redirect_uris");
    std::string name = text("client_name").value_or("");
    auto method = text("token_endpoint_auth_method");
    auto secret = text("client_secret");
    std::vector<std::string> grants = texts("grant_types");
    std::vector<std::string> responses = texts("response_types");
    if (!shaped) return TokenErr(w_, 400, "invalid_client_metadata", "", h_);
    if (!RedirectsOK(redirects)) return TokenErr(w_, 400, "invalid_redirect_uri", "", h_);
    // all_of is true for an empty list, so a client that names no grant types or response types
    // passes; the answer tells it which ones it gets.
    bool grants_ok = std::all_of(grants.begin(), grants.end(),
                                 [](const std::string& g) { return g == "authorization_code" || g == "refresh_token"; });
    bool responses_ok =
        std::all_of(responses.begin(), responses.end(), [](const std::string& t) { return t == "code"; });
    if ((method && *method != "none") || secret || !grants_ok || !responses_ok)
      return TokenErr(w_, 400, "invalid_client_metadata", "", h_);
    if (!st_.deps_.tokens) return TokenErr(w_, 500, "server_error", "", h_);
    auto c = st_.deps_.tokens->RegisterClient(CleanClientName(name), redirects);
    if (!c) {
      // A full client table is answered as a 400 and isn't logged; other store failures are logged
      // and answered as a 500.
      if (base::Is(c.error(), tokens::ErrTooManyClients)) return TokenErr(w_, 400, "invalid_client_metadata", "", h_);
      st_.deps_.log.Logf("qvd: connected apps: {}", c.error().Message());
      return TokenErr(w_, 500, "server_error", "", h_);
    }
    Json out = Json::object();
    out["client_id"] = c->client_id;
    out["client_id_issued_at"] =
        std::chrono::duration_cast<std::chrono::seconds>(c->created.time_since_epoch()).count();
    out["client_name"] = c->client_name;
    out["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    out["redirect_uris"] = c->redirect_uris;
    out["response_types"] = Json::array({"code"});
    out["token_endpoint_auth_method"] = "none";
    online::Answer(w_, 201, h_, Sorted(out), "application/json");
  }

  http::Headers h_ = NoStore();

 private:
  // Counted, paused, then refused: a guess at a code or token costs time.
  void RefuseSlowly(std::string_view id) {
    guard_.Fail(visitor_, st_.Now());
    std::this_thread::sleep_for(st_.deps_.fail_delay);
    TokenErr(w_, 400, "invalid_grant", id, h_);
  }

  void WriteIssued(const tokens::Issued& i) { online::Answer(w_, 200, h_, Sorted(tokens::ToJSON(i)), "application/json"); }

  // Trades a code for tokens. TakeCode has already spent the code, so a failure further down can't
  // be retried with it: the client has to start again from Authorize.
  void Exchange(const Form& f, OAuthTime now) {
    auto [code, digest, taken] = st_.TakeCode(f.First("code"), now);
    switch (taken) {
      case CodeTaken::kUnknown:
        return RefuseSlowly("QV-OAUTH-004");
      // The digest matched a code issued here, so this is a late client and not a guess: no count
      // against the visitor and no pause.
      case CodeTaken::kExpired:
        return TokenErr(w_, 400, "invalid_grant", "QV-OAUTH-004", h_);
      case CodeTaken::kUsedBefore: {
        // A code that comes back was seen by someone else: what it made ends.
        if (!code->grant.empty() && st_.deps_.tokens) {
          auto removed = st_.deps_.tokens->RevokeGrantNamed(code->grant);
          if (!removed) st_.deps_.log.Logf("qvd: connected apps: {}", removed.error().Message());
          if (removed && *removed) {
            if (st_.deps_.forget_mcp) st_.deps_.forget_mcp(code->grant);
            st_.AuditGrant("oauth_grant_revoked_reuse", *code, code->grant);
          }
        }
        return RefuseSlowly("QV-OAUTH-004");
      }
      case CodeTaken::kFresh:
        break;
    }
    static const re2::RE2 verifier_re("[A-Za-z0-9._~-]{43,128}");
    std::string verifier = f.First("code_verifier");
    // The client id and redirect URI must equal the ones the code was made for, and the verifier
    // must hash to the challenge sent to Authorize. This ties the code to whoever began the flow;
    // a stolen code alone isn't enough.
    bool ok = f.First("client_id") == code->client_id && f.First("redirect_uri") == code->redirect_uri &&
              Match(verifier, verifier_re) && SameText(S256(verifier), code->challenge);
    if (!ok) return RefuseSlowly("QV-OAUTH-004");
    if (!st_.deps_.tokens) return TokenErr(w_, 500, "server_error", "", h_);
    auto issued = st_.deps_.tokens->GrantFromCode(*code);
    if (!issued) {
      // An errors::Error has a catalog id that the client may see. Other failures are only logged,
      // and the client gets a bare server_error.
      if (const auto* ce = base::As<errors::Error>(issued.error()))
        return TokenErr(w_, 400, "invalid_grant", ce->id, h_);
      st_.deps_.log.Logf("qvd: connected apps: {}", issued.error().Message());
      return TokenErr(w_, 500, "server_error", "", h_);
    }
    {
      std::lock_guard lk(st_.mu_);
      // Notes on the code's entry which grant it made; this is what the reuse case above revokes.
      // The entry is looked up anew because TakeCode returned a copy, and it may have been swept
      // in the meantime.
      if (auto it = st_.codes_.find(digest); it != st_.codes_.end()) it->second.grant = code->name;
    }
    st_.AuditGrant("oauth_grant_create", *code, code->name);
    WriteIssued(*issued);
  }

  // Swaps a refresh token for new tokens through the store's Rotate. An empty scope passes the
  // check here; a known scope wider than the grant comes back from Rotate as kScopeTooWide.
  void Refresh(const Form& f) {
    std::string scope = f.First("scope");
    if (!scope.empty() && scope != "read" && scope != "deploy" && scope != "admin")
      return TokenErr(w_, 400, "invalid_scope", "", h_);
    if (!st_.deps_.tokens) return TokenErr(w_, 500, "server_error", "", h_);
    tokens::Rotated r = st_.deps_.tokens->Rotate(f.First("refresh_token"), f.First("client_id"), scope);
    // A failed status means the store itself failed, so it is tested before the outcome is looked
    // at.
    if (!r.status) {
      st_.deps_.log.Logf("qvd: connected apps: {}", r.status.error().Message());
      return TokenErr(w_, 500, "server_error", "", h_);
    }
    switch (r.outcome) {
      case tokens::Rotation::kRotated:
        return WriteIssued(r.issued);
      case tokens::Rotation::kExpired:
        return TokenErr(w_, 400, "invalid_grant", "QV-OAUTH-006", h_);
      case tokens::Rotation::kReused: {
        // A refresh token that was already rotated has come back. The MCP side is told to forget
        // the grant, the revocation is audited, and the visitor is slowed down as for a wrong
        // guess.
        if (st_.deps_.forget_mcp) st_.deps_.forget_mcp(r.grant.name);
        // Only the revoked grant's own details: no code stands behind it.
        if (api::Server* s = st_.deps_.api ? st_.deps_.api() : nullptr) {
          api::GrantChange c;
          c.action = "oauth_grant_revoked_reuse";
          c.name = r.grant.name;
          c.client = r.grant.client_name;
          c.client_id = r.grant.client_id;
          c.cred = api::Cred{r.grant.uid, r.grant.gid, 0, 0};
          api::AuditGrant(*s, c);
        }
        return RefuseSlowly("QV-OAUTH-006");
      }
      case tokens::Rotation::kScopeTooWide:
        return TokenErr(w_, 400, "invalid_scope", "", h_);
      // Both cases get the same answer and the same pause, so a caller can't learn that a token
      // exists but belongs to another client.
      case tokens::Rotation::kNotFound:
      case tokens::Rotation::kWrongClient:
        return RefuseSlowly("QV-OAUTH-006");
    }
  }

  OAuthState& st_;
  const http::Request& r_;
  http::Exchange& w_;
  RemoteGuard& guard_;
  std::string visitor_;
};

// Returns false, with nothing written, when the path isn't an OAuth one, so the caller can go on
// routing. True means that an answer was sent, including the 404 for an unknown path under
// /oauth/.
bool OAuthState::Serve(const http::Request& r, http::Exchange& w, const std::string& host, RemoteGuard& guard) {
  const std::string& path = r.path;
  bool ours = path == "/.well-known/oauth-protected-resource" || path == "/.well-known/oauth-protected-resource/mcp" ||
              path == "/.well-known/oauth-authorization-server" || path.starts_with("/oauth/");
  if (!ours) return false;
  Endpoints e(*this, r, w, guard);
  // With remote pages switched off or no token store, the endpoints answer as if they didn't
  // exist.
  if (!guard.pages.load() || !deps_.tokens) {
    Bare(w, 404, e.h_);
    return true;
  }
  // Built from the host the request came in on. The same text ends up in the metadata, in the iss
  // parameter and in the resource check, so a client that stays on one host sees one issuer.
  std::string issuer = "https://" + host;
  if (path == "/oauth/token")
    e.Token();
  else if (path == "/oauth/register")
    e.Register();
  else if (path == "/oauth/authorize")
    e.Authorize(host, issuer);
  else if (path.starts_with("/.well-known/oauth-protected-resource"))
    e.Discovery(issuer, true);
  else if (path == "/.well-known/oauth-authorization-server")
    e.Discovery(issuer, false);
  else
    Bare(w, 404, e.h_);
  return true;
}

// ---- the connect page ---------------------------------------------------------------

void OAuthState::ServeConnect(const http::Request& r, http::Exchange& w, const std::string& origin,
                              RemoteGuard& guard, UISessions& sessions) {
  static const re2::RE2 id_re("oar_[0-9a-f]{32}");
  static const re2::RE2 token_re("qvt_[A-Za-z0-9_-]{43}");
  http::Headers h = NoStore();
  std::string visitor = online::VisitorIP(r);
  OAuthTime now = Now();
  if (guard.Locked(visitor, now)) return online::WriteErr(w, 429, "QV-TOKENS-002", h);
  // Cuts by length alone: the caller must route only paths that begin with this prefix to here.
  std::string id = r.path.substr(std::string_view("/ui/connect/").size());
  if (!Match(id, id_re)) {
    // Ids that can't exist count as wrong tries, as do well-formed ones that aren't pending, so
    // searching for a request soon locks the visitor out.
    guard.Fail(visitor, now);
    return online::WriteErr(w, 404, "QV-OAUTH-001", h);
  }
  std::string machine = deps_.machine_name ? deps_.machine_name() : "";
  if (r.method == "GET") {
    // The name is copied out under the lock, as the entry may be swept or evicted once the lock is
    // released.
    std::optional<std::string> app;
    {
      std::lock_guard lk(mu_);
      Sweep(now);
      auto it = pending_.find(id);
      if (it != pending_.end() && !it->second.answered) app = it->second.client_name;
    }
    if (!app) {
      guard.Fail(visitor, now);
      return online::WriteErr(w, 404, "QV-OAUTH-001", h);
    }
    Json v = Json::object();
    v["app"] = *app;
    v["machine"] = machine;
    return online::Answer(w, 200, h, base::json::Marshal(v), "application/json");
  }
  if (r.method != "POST") return Bare(w, 405, h);
  // Browsers send the calling page's origin with a POST, so a form or script on another site is
  // refused before its body is read.
  if (r.headers.Get("Origin") != origin) return Bare(w, 403, h);
  if (MediaType(r.headers.Get("Content-Type")) != "application/json") return Bare(w, 415, h);
  auto body = ReadBody(w, kMaxConnectBody);
  if (!body) return Bare(w, 400, h);
  auto v = base::json::ParseLenient(*body);
  if (!v || !v->is_object() || (v->contains("token") && !(*v)["token"].is_string())) return Bare(w, 400, h);
  std::optional<tokens::Grant> g;
  {
    std::string token = v->value("token", "");
    // The shape is tested first, so malformed text never reaches the store. It ends in the same
    // refusal as a wrong token, since g stays empty in both cases.
    if (Match(token, token_re) && deps_.tokens) g = deps_.tokens->Auth(token);
    // The token's text goes no further than this check.
    OPENSSL_cleanse(token.data(), token.size());
    OPENSSL_cleanse(body->data(), body->size());
    *v = Json();
  }
  if (!g) {
    guard.Fail(visitor, now);
    deps_.log.Log("qvd: connect an app: refused a sign-in with a wrong or revoked token");
    std::this_thread::sleep_for(deps_.fail_delay);
    return online::WriteErr(w, 401, "QV-TOKENS-001", h);
  }
  // A default time means that the token never expires. Otherwise the moment of expiry already
  // counts as expired. The token was genuine, so the visitor isn't charged with a wrong try.
  if (g->expires != OAuthTime{} && !(g->expires > now))
    return online::WriteErr(w, 401, "QV-TOKENS-007", h,
                            {{"date", base::FormatRFC3339Seconds(g->expires).substr(0, 10)}});
  // uid 0 is root: a token with root's credentials can't be used to sign in from this page.
  if (g->cred.uid == 0) return online::WriteErr(w, 403, "QV-TOKENS-006", h);
  auto parent = deps_.tokens->TokenParent(g->name);
  if (!parent) return online::WriteErr(w, 401, "QV-TOKENS-001", h);

  // The request is looked at before a session is made for it, and bound
  // only after, under the lock again: the session table is not ours.
  OAuthTime until;
  {
    std::lock_guard lk(mu_);
    Sweep(now);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.answered) return online::WriteErr(w, 404, "QV-OAUTH-001", h);
    if (!it->second.session.empty()) return online::WriteErr(w, 403, "QV-OAUTH-001", h);
    // The session is given the request's own end: for a request made at 12:00 it runs out at
    // 12:10, however late the sign-in came.
    until = it->second.created + kPendingLife;
  }
  auto session = sessions.AddSession(g->cred, id, until);
  if (!session) {
    deps_.log.Logf("qvd: connect an app: {}", session.error().Message());
    return Bare(w, 500, h);
  }
  // Eight characters of the session's digest name it in the log and in the pending entry, so the
  // session's own text appears in neither.
  std::string id8 = tokens::Digest(*session).substr(0, 8);
  {
    std::lock_guard lk(mu_);
    Sweep(now);
    // Everything is tested again, because the lock was free while the session was made: the
    // request may have been answered or swept, or another sign-in may have bound it first. The old
    // iterator can't be reused either.
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.answered) return online::WriteErr(w, 404, "QV-OAUTH-001", h);
    if (!it->second.session.empty()) return online::WriteErr(w, 403, "QV-OAUTH-001", h);
    // From here on PendingFor accepts only this session for the request. The parent is the token
    // that was signed in with.
    it->second.session = std::string(api::kSessionRemote) + id8;
    it->second.parent = *parent;
  }
  deps_.log.Logf("qvd: connect an app: request signed in with access token {} (session {})", base::Quote(g->name),
                 id8);
  online::Answer(w, 200, h, "{\"session\":\"" + *session + "\"}", "application/json");
}

// ---- the daemon's hooks -------------------------------------------------------------

OAuthHooks HooksOf(std::shared_ptr<OAuthState> st) {
  OAuthHooks hk;
  if (!st) return hk;
  hk.oauth = [st](const http::Request& r, http::Exchange& w, const std::string& host, RemoteGuard& guard) {
    return st->Serve(r, w, host, guard);
  };
  hk.connect = [st](const http::Request& r, http::Exchange& w, const std::string& origin, RemoteGuard& guard,
                    UISessions& sessions) { st->ServeConnect(r, w, origin, guard, sessions); };
  return hk;
}

}  // namespace qv::daemon
