// Connected apps and registered OAuth clients: kept beside the access
// tokens, under the same lock, with only digests of their bearer texts.
#include <openssl/crypto.h>

#include <algorithm>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/kit.h"
#include "qvd/tokens/tokens.h"

namespace qv::tokens {
namespace {

using Json = base::json::Value;
using std::chrono::seconds;

// The longest an access token lives; NewPair cuts it shorter when the connected app itself ends
// sooner.
constexpr auto kAccessLife = std::chrono::hours(1);
// last_used is stored again only after this long, so frequent requests don't each rewrite the
// list.
constexpr auto kLastUseEvery = seconds(60);

const base::Err kGrantsDamaged = base::New("the stored connected apps are damaged");
const base::Err kClientsDamaged = base::New("the stored app registrations are damaged");

using kit::Secs;

// Equal digests: both exactly 64 characters, compared in constant time.
bool SameHash(std::string_view a, std::string_view b) {
  // The length checks come first because CRYPTO_memcmp reads 64 bytes from both sides. An empty
  // stored digest matches nothing, not even another empty one.
  return a.size() == 64 && b.size() == 64 && CRYPTO_memcmp(a.data(), b.data(), 64) == 0;
}

using kit::Catalogued;
using kit::CataloguedAs;

// Scopes in rising order, so that one covers another when its rank is no lower. Any other text,
// "full" included, gives -1, which GrantCovers refuses on either side.
int ScopeRank(std::string_view s) {
  if (s == "read") return 0;
  if (s == "deploy") return 1;
  if (s == "admin") return 2;
  return -1;
}

std::string IssuedScope(const GrantRec& g) { return g.kind == api::kKindMaster ? "deploy" : g.scope; }

template <class List>
base::Result<List> DecodeStored(const std::map<std::string, std::string>& values, std::string_view key,
                                const base::Err& damaged) {
  List out;
  auto it = values.find(std::string(key));
  // A missing key or blank text is an empty list, not damage. Text that doesn't parse gives the
  // caller's error instead, so an unreadable list is not taken for an empty one and then
  // overwritten.
  if (it == values.end() || base::TrimSpace(it->second).empty()) return out;
  if (!base::json::Unmarshal(it->second, out, base::json::Mode::kLenient)) return damaged;
  return out;
}

using kit::EncodeStored;

}  // namespace

// The stored key order of each record, for writing and reading both.
template <class V>
void Fields(V& v, GrantRec& g) {
  constexpr base::json::Opt kOmit = base::json::kOmitEmpty;
  v.Field("name", g.name)
      .Field("client_id", g.client_id)
      .Field("client_name", g.client_name)
      .Field("scope", g.scope)
      .Field("created", g.created)
      .Field("expires", g.expires)
      .Field("last_used", g.last_used, kOmit)
      .Field("uid", g.uid)
      .Field("gid", g.gid)
      .Field("access", g.access)
      .Field("access_expires", g.access_expires)
      .Field("refresh", g.refresh)
      .Field("used", g.used, kOmit)
      .Field("kind", g.kind, kOmit)
      .Field("apps", g.apps, kOmit)
      .Field("parent", g.parent, kOmit)
      .Field("parent_hash", g.parent_hash, kOmit);
}
void DecodeFields(base::json::Decoder& d, GrantRec& g) { base::json::ReadFields(d, g); }

template <class V>
void Fields(V& v, ClientRec& c) {
  v.Field("client_id", c.client_id)
      .Field("client_name", c.client_name)
      .Field("redirect_uris", c.redirect_uris)
      .Field("created", c.created)
      .Field("last_used", c.last_used);
}
void DecodeFields(base::json::Decoder& d, ClientRec& c) { base::json::ReadFields(d, c); }

// Name and creation time identify a connected app because its digests change with every rotation;
// a token's digest stays the same and serves as its id in tokens.cpp.
std::string MakerID(const GrantRec& g) { return "grant:" + g.name + "@" + base::FormatRFC3339(g.created); }

Json ToJSON(const Issued& i) {
  Json v = Json::object();
  v["access_token"] = i.access_token;
  v["token_type"] = i.token_type;
  v["expires_in"] = i.expires_in;
  v["refresh_token"] = i.refresh_token;
  v["scope"] = i.scope;
  return v;
}

const base::Err ErrTooManyClients = base::New("too many registered apps");

// 32 random bytes are 256 bits, which at 6 bits a character take 43 characters, the length the
// patterns in Rotate and GrantAuth demand after the prefix. The text goes to the client and the
// digest to the record.
std::pair<std::string, std::string> Credential(std::string_view prefix) {
  std::string text = std::string(prefix) + base::Base64URL(base::RandomBytes(32));
  return {text, Digest(text)};
}

bool GrantCovers(std::string_view scope, const GrantRec& g) {
  if (g.kind == api::kKindMaster) return scope == "read" || scope == "deploy";
  int have = ScopeRank(g.scope), want = ScopeRank(scope);
  // A "deploy" grant (1) covers "read" (0) and "deploy" (1) but not "admin" (2). Both ranks must
  // be known, or an unknown scope at -1 would pass as less than "read".
  return have >= 0 && want >= 0 && have >= want;
}

// Puts two new digests into g and returns the texts they belong to, which are kept nowhere else.
// The old digests are overwritten, so a caller that still needs one must save it first, and g must
// be stored before the pair is handed out.
Issued NewPair(GrantRec& g, Time now) {
  auto [access, access_hash] = Credential("qvo_");
  auto [refresh, refresh_hash] = Credential("qvr_");
  // With 20 minutes left to the connected app, end is 20 minutes away rather than an hour, and
  // expires_in comes out as 1200.
  Time end = std::min(now + std::chrono::duration_cast<Time::duration>(kAccessLife), g.expires);
  g.access = access_hash;
  g.access_expires = end;
  g.refresh = refresh_hash;
  Issued out;
  out.access_token = std::move(access);
  out.expires_in = std::max<int64_t>(0, std::chrono::duration_cast<seconds>(end - now).count());
  out.refresh_token = std::move(refresh);
  out.scope = IssuedScope(g);
  return out;
}

// ---- the store's lists -------------------------------------------------------------

base::Status Store::LoadOAuth() {
  if (oauth_loaded_) return base::Ok();
  QV_ASSIGN(auto values, opts_.secrets->Values(kOwner, "private"));
  QV_ASSIGN(auto grants, DecodeStored<std::vector<GrantRec>>(values, kGrantsKey, kGrantsDamaged));
  QV_ASSIGN(auto clients, DecodeStored<std::vector<ClientRec>>(values, kClientsKey, kClientsDamaged));
  // Both lists are decoded before either member changes, so a failure leaves the store as it was,
  // with oauth_loaded_ still false, and the next call reads again.
  grants_ = std::move(grants);
  clients_ = std::move(clients);
  oauth_loaded_ = true;
  return base::Ok();
}

base::Status Store::SaveSecretJSON(std::string_view key, size_t n, const std::string& text) {
  // A list that becomes empty is deleted rather than written empty.
  if (n == 0) return opts_.secrets->Delete(kOwner, key);
  return opts_.secrets->Set(kOwner, key, "private", text);
}

base::Status Store::SaveGrants(const std::vector<GrantRec>& list) {
  // grants_ changes only once the write has succeeded, so a failed save leaves the list in memory
  // as it was. Callers therefore edit a copy and pass that in.
  QV_TRY(SaveSecretJSON(kGrantsKey, list.size(), EncodeStored(list)));
  grants_ = list;
  return base::Ok();
}

base::Status Store::SaveClients(const std::vector<ClientRec>& list) {
  QV_TRY(SaveSecretJSON(kClientsKey, list.size(), EncodeStored(list)));
  clients_ = list;
  return base::Ok();
}

// Gives an empty string when the name can be used and a catalogue id when it can't; the error side
// is for lists that can't be read. Tokens and connected apps share one set of names and one limit,
// so both lists are searched and counted together. Takes no lock: mu_ must be held.
base::Result<std::string> Store::NameFree(const std::string& name) {
  QV_ASSIGN(auto list, Load());
  QV_TRY(LoadOAuth());
  auto named = [&](const auto& r) { return r.name == name; };
  if (std::any_of(list.begin(), list.end(), named) || std::any_of(grants_.begin(), grants_.end(), named))
    return std::string("QV-TOKENS-003");
  if (list.size() + grants_.size() >= static_cast<size_t>(kMaxEntries)) return std::string("QV-TOKENS-004");
  return std::string();
}

base::Result<bool> Store::RevokeGrant(const std::string& name) {
  QV_TRY(LoadOAuth());
  auto it = std::find_if(grants_.begin(), grants_.end(), [&](const GrantRec& g) { return g.name == name; });
  if (it == grants_.end()) return false;
  std::vector<GrantRec> copy = grants_;
  copy.erase(copy.begin() + (it - grants_.begin()));
  QV_TRY(SaveGrants(copy));
  return true;
}

base::Result<std::string> Store::FreeName(const std::string& name) {
  // The lock is let go on return, so the answer may be out of date when the name is used.
  // GrantFromCode and Create ask NameFree again under the lock that also covers their save.
  std::lock_guard lk(mu_);
  return NameFree(name);
}

base::Result<bool> Store::RevokeGrantNamed(const std::string& name) {
  std::lock_guard lk(mu_);
  return RevokeGrant(name);
}

std::optional<OAuthParent> Store::TokenParent(const std::string& name) {
  std::lock_guard lk(mu_);
  auto list = Prune();
  if (!list) {
    opts_.log.Logf("qvd: access tokens: {}", list.error().Message());
    return std::nullopt;
  }
  auto it = std::find_if(list->begin(), list->end(), [&](const Record& r) { return r.name == name; });
  if (it == list->end()) return std::nullopt;
  OAuthParent p;
  p.name = it->name;
  p.hash = it->hash;
  p.kind = it->kind;
  p.scope = it->scope;
  p.apps = it->apps;
  p.ends_by = it->expires;
  // A limited token's "full" lets its connected app deploy, never more.
  if ((p.kind == api::kKindApp || p.kind == api::kKindCodev) && p.scope != "read") p.scope = "deploy";
  if (!it->made_by.empty()) {
    // A grant can't outlast the token's maker, whose end may come first.
    Time maker{};
    bool found = false;
    for (const auto& r : *list)
      if (!found && r.name == it->made_by) {
        maker = r.expires;
        found = true;
      }
    for (const auto& g : grants_)
      if (!found && g.name == it->made_by) {
        maker = g.expires;
        found = true;
      }
    // A zero time means no end, so a zero maker cuts nothing and a zero ends_by yields to a real
    // end: a token without an end whose maker ends at 10:00 gives 10:00.
    if (found && maker != Time{} && (p.ends_by == Time{} || maker < p.ends_by)) p.ends_by = maker;
  }
  return p;
}

base::Result<std::vector<GrantRec>> Store::Grants() {
  std::lock_guard lk(mu_);
  QV_TRY(LoadOAuth());
  return grants_;
}

// ---- codes, rotation and bearer checks ----------------------------------------------

base::Result<Issued> Store::GrantFromCode(const OAuthCode& c) {
  Time now = Secs(opts_.now());
  GrantRec g;
  g.name = c.name;
  g.client_id = c.client_id;
  g.client_name = c.client_name;
  g.scope = c.scope;
  g.created = now;
  g.expires = now + std::chrono::duration_cast<Time::duration>(c.life);
  g.uid = c.cred.uid;
  g.gid = c.cred.gid;
  if (c.parent) {
    g.kind = c.parent->kind;
    g.apps = c.apps;
    g.parent = c.parent->name;
    g.parent_hash = c.parent->hash;
    // A life of 30 days under a parent that ends in 7 becomes 7 days. This has to come before
    // NewPair, which caps the access token by g.expires.
    if (c.parent->ends_by != Time{} && c.parent->ends_by < g.expires) g.expires = c.parent->ends_by;
  }
  Issued pair = NewPair(g, now);

  std::lock_guard lk(mu_);
  QV_ASSIGN(auto list, Prune());
  // The clock is read again because waiting for the lock can take time. The parent may have ended
  // or been revoked since the code was given out, which GrantLive finds from the pruned list.
  Time at = opts_.now();
  if (!GrantLive(list, grants_, g, at)) return Catalogued("QV-OAUTH-004");
  QV_ASSIGN(std::string taken, NameFree(g.name));
  if (!taken.empty()) return CataloguedAs(taken, {{"name", g.name}});
  if ((g.kind == api::kKindApp || g.kind == api::kKindCodev) &&
      MadeCount(list, grants_, "token:" + g.parent_hash, at) > 2)
    return Catalogued("QV-TOKENS-021");
  std::vector<GrantRec> copy = grants_;
  copy.push_back(g);
  // The pair is returned only if this succeeds; otherwise its digests are stored nowhere and the
  // texts match no record.
  QV_TRY(SaveGrants(copy));
  opts_.log.Logf("qvd: connected app {} made", base::Quote(g.name));
  return pair;
}

Rotated Store::Rotate(std::string_view text, const std::string& client_id, const std::string& scope) {
  static const re2::RE2 refresh_re("qvr_[A-Za-z0-9_-]{43}");
  Rotated out;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), refresh_re)) return out;
  const std::string d = Digest(text);
  Time now = opts_.now();
  std::lock_guard lk(mu_);
  if (auto pruned = Prune(); !pruned) {
    out.status = pruned.error();
    return out;
  }
  // Every record is compared, with no early exit.
  int current = -1, earlier = -1;
  for (size_t i = 0; i < grants_.size(); ++i) {
    if (SameHash(grants_[i].refresh, d)) current = static_cast<int>(i);
    bool old = false;
    for (const auto& u : grants_[i].used) old = SameHash(u, d) || old;
    if (old) earlier = static_cast<int>(i);
  }
  // A current token is dealt with before an old one. The refusals below change nothing in grants_,
  // so a request with the wrong client or too wide a scope doesn't use up the token.
  if (current >= 0) {
    const GrantRec& g = grants_[current];
    out.grant = g;
    if (g.client_id != client_id) {
      out.outcome = Rotation::kWrongClient;
      return out;
    }
    if (!(now < g.expires)) {
      out.outcome = Rotation::kExpired;
      return out;
    }
    if (!scope.empty() && !GrantCovers(scope, g)) {
      out.outcome = Rotation::kScopeTooWide;
      return out;
    }
    std::vector<GrantRec> copy = grants_;
    GrantRec& c = copy[current];
    // The outgoing digest is remembered before NewPair overwrites it; without this a second use of
    // the old token would look like an unknown one.
    c.used.push_back(c.refresh);
    // Keeps the newest kMaxUsed digests by cutting from the front, where the oldest are. A token
    // older than those is simply unknown and no longer ends the connected app.
    if (c.used.size() > kMaxUsed) c.used.erase(c.used.begin(), c.used.end() - kMaxUsed);
    Issued pair = NewPair(c, now);
    c.last_used = Secs(now);
    // When the save fails the new pair is dropped, and grants_ still holds the old refresh digest,
    // so the client's present token goes on matching.
    if (base::Status st = SaveGrants(copy); !st) {
      out.grant = {};
      out.status = st;
      return out;
    }
    out.outcome = Rotation::kRotated;
    out.issued = std::move(pair);
    out.grant = copy[current];
    return out;
  }
  if (earlier < 0) return out;
  // A refresh token that was already swapped came back: whoever holds it
  // may be a thief, so the whole connected app ends.
  GrantRec gone = grants_[earlier];
  std::vector<GrantRec> copy = grants_;
  copy.erase(copy.begin() + earlier);
  if (base::Status st = SaveGrants(copy); !st) {
    out.status = st;
    return out;
  }
  opts_.log.Logf("qvd: connected app {}: an old refresh token was used again, so it is revoked",
                 base::Quote(gone.name));
  out.outcome = Rotation::kReused;
  out.grant = std::move(gone);
  return out;
}

std::optional<Grant> Store::GrantAuth(std::string_view bearer) {
  static const re2::RE2 access_re("qvo_[A-Za-z0-9_-]{43}");
  if (!re2::RE2::FullMatch(re2::StringPiece(bearer.data(), bearer.size()), access_re)) return std::nullopt;
  const std::string d = Digest(bearer);
  std::lock_guard lk(mu_);
  auto list = Prune();
  if (!list) {
    opts_.log.Logf("qvd: connected apps: {}", list.error().Message());
    return std::nullopt;
  }
  int found = -1;
  for (size_t i = 0; i < grants_.size(); ++i)
    if (SameHash(grants_[i].access, d)) found = static_cast<int>(i);
  if (found < 0) return std::nullopt;
  GrantRec r = grants_[found];
  // The sooner of the two ends. A grant past it is still returned, with this time in expires for
  // the caller to judge by.
  Time end = std::min(r.access_expires, r.expires);
  Time now = opts_.now();
  if (now < end && now - r.last_used >= kLastUseEvery) {
    std::vector<GrantRec> copy = grants_;
    copy[found].last_used = Secs(now);
    if (base::Status st = SaveGrants(copy); !st) opts_.log.Logf("qvd: connected apps: {}", st.error().Message());
  }
  Grant g;
  g.name = r.name;
  g.cred = api::Cred{r.uid, r.gid, 0, 0};
  g.scope = r.scope;
  g.expires = end;
  g.oauth = true;
  g.kind = r.kind.empty() ? "machine" : r.kind;
  g.apps = r.apps;
  g.parent = r.parent;
  g.id = MakerID(r);
  const Record* parent = nullptr;
  for (const auto& t : *list)
    if (t.name == r.parent && SameHash(t.hash, r.parent_hash)) {
      parent = &t;
      break;
    }
  // The parent token's rule decides while that token is found; without one, only a kKindMaster app
  // asks first.
  g.ask_first = parent ? AskFirstOf(*list, grants_, *parent) : r.kind == api::kKindMaster;
  if (g.kind == api::kKindCodev) {
    // A co-developer's connected app reaches what its co-developer made.
    if (parent == nullptr || parent->kind != api::kKindCodev) return std::nullopt;
    g.apps.clear();
    // The identity and limits are read from the parent at each check, not from the app's own
    // record, so a change to the parent shows at once.
    g.codev = parent->id;
    g.codev_name = parent->name;
    g.max_apps = parent->max_apps;
    g.max_mem = parent->max_memory_mb;
  }
  return g;
}

// ---- registered clients -------------------------------------------------------------

base::Result<ClientRec> Store::RegisterClient(const std::string& name, const std::vector<std::string>& redirect_uris) {
  ClientRec c;
  c.client_id = "qvc_" + base::Base64URL(base::RandomBytes(16));
  c.client_name = name;
  c.redirect_uris = redirect_uris;
  // A new client counts as just looked up; a zero last_used would make it the first to be dropped
  // when the list is full.
  c.created = c.last_used = Secs(opts_.now());
  std::lock_guard lk(mu_);
  QV_TRY(LoadOAuth());
  std::vector<ClientRec> copy = clients_;
  if (copy.size() >= static_cast<size_t>(kMaxClients)) {
    // Room is made only by dropping a client that no connected app uses,
    // the one least recently looked up.
    int pick = -1;
    for (size_t i = 0; i < copy.size(); ++i) {
      bool in_use = std::any_of(grants_.begin(), grants_.end(),
                                [&](const GrantRec& g) { return g.client_id == copy[i].client_id; });
      if (in_use) continue;
      if (pick < 0 || copy[i].last_used < copy[pick].last_used) pick = static_cast<int>(i);
    }
    if (pick < 0) return ErrTooManyClients;
    copy.erase(copy.begin() + pick);
  }
  copy.push_back(c);
  QV_TRY(SaveClients(copy));
  return c;
}

std::optional<ClientRec> Store::DcrClient(const std::string& id) {
  std::lock_guard lk(mu_);
  if (base::Status st = LoadOAuth(); !st) {
    opts_.log.Logf("qvd: connected apps: {}", st.error().Message());
    return std::nullopt;
  }
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const ClientRec& c) { return c.client_id == id; });
  if (it == clients_.end()) return std::nullopt;
  ClientRec found = *it;
  Time now = Secs(opts_.now());
  // found was copied before this update, so the caller gets the last_used from before the present
  // lookup. A failed save is logged and the client is still returned.
  if (now - found.last_used >= kLastUseEvery) {
    std::vector<ClientRec> copy = clients_;
    copy[it - clients_.begin()].last_used = now;
    if (base::Status st = SaveClients(copy); !st) opts_.log.Logf("qvd: connected apps: {}", st.error().Message());
  }
  return found;
}

}  // namespace qv::tokens
