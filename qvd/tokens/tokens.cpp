/*
 * Makes, lists, checks and revokes access tokens, whose records are kept as one JSON list in the
 * secrets store, with a digest in place of the token's text. Operations on the list take mu_, get
 * a copy from Load or Prune, edit it and hand it to Save, which writes it out before replacing the
 * cache. Load, Save and Prune take no lock themselves. Prune applies MadeLive and GrantLive, so
 * tokens and connected apps go once what made them has ended. Auth turns a bearer text into a
 * Grant, passing those of connected apps to GrantAuth.
 */
#include "qvd/tokens/tokens.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <re2/re2.h>
#include <set>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/kit.h"

namespace qv::tokens {
namespace {

using Json = base::json::Value;
using std::chrono::seconds;

const base::Err kDamaged = base::New("tokens: a stored token record is damaged");

using kit::Secs;
bool Zero(Time t) { return t == Time{}; }

// Fails on a length other than 64 or a character LowerHexDigit doesn't know, and out may then be
// partly filled. The high digit comes first: "2f" gives 2 << 4 | 15 = 47.
bool Unhex(std::string_view s, std::array<uint8_t, 32>& out) {
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = base::LowerHexDigit(s[2 * i]), lo = base::LowerHexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Equal digests, every byte compared whatever the input.
bool SameSum(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string MakerID(const Record& r) { return "token:" + r.hash; }

using kit::Catalogued;
using kit::CataloguedAs;

// DecodeList refuses the whole list when one record breaks these rules, so code that writes
// records must keep to them. A kKindApp token must have apps and the other kinds must not;
// kKindMaster has no scope or maker; kKindCodev needs an id and the scope "read" or "full".
bool RecordOK(const Record& r) {
  if (r.kind == api::kKindMaster) return r.scope.empty() && r.apps.empty() && r.made_by.empty();
  if (r.kind == "machine") return r.apps.empty();
  if (r.kind == api::kKindApp) return !r.apps.empty();
  if (r.kind == api::kKindCodev)
    return r.apps.empty() && r.made_by.empty() && !r.id.empty() && (r.scope == "read" || r.scope == "full");
  return false;
}


}  // namespace

// A record's fields, once, in the stored key order: the writer and the
// reader of the list both go by these.
template <class V>
void Fields(V& v, Record& r) {
  constexpr base::json::Opt kOmit = base::json::kOmitEmpty;
  v.Field("name", r.name)
      .Field("hash", r.hash)
      .Field("created", r.created)
      .Field("last_used", r.last_used, kOmit)
      .Field("uid", r.uid)
      .Field("gid", r.gid)
      .Field("origins", r.origins, kOmit)
      .Field("scope", r.scope, kOmit)
      .Field("expires", r.expires, kOmit)
      .Field("kind", r.kind, kOmit)
      .Field("apps", r.apps, kOmit)
      .Field("made_by", r.made_by, kOmit)
      .Field("made_via", r.made_via, kOmit)
      .Field("root", r.root, kOmit)
      .Field("id", r.id, kOmit)
      .Field("max_apps", r.max_apps, kOmit)
      .Field("max_memory_mb", r.max_memory_mb, kOmit)
      .Field("made_by_id", r.made_by_id, kOmit)
      .Field("ask_first", r.ask_first, kOmit);  // a set false is written
}

void DecodeFields(base::json::Decoder& d, Record& r) { base::json::ReadFields(d, r); }

std::string EncodeList(const std::vector<Record>& list) { return kit::EncodeStored(list); }

base::Result<std::vector<Record>> DecodeList(std::string_view text) {
  std::vector<Record> list;
  if (base::TrimSpace(text).empty()) return list;
  QV_TRY(base::json::Unmarshal(text, list, base::json::Mode::kLenient));
  for (auto& r : list) {
    // sum is not among the stored fields; it is worked out from hash here so that Auth can compare
    // bytes.
    if (!Unhex(r.hash, r.sum)) return kDamaged;
    // The defaults go in before RecordOK looks: a record with neither kind nor scope becomes
    // "machine" with "admin", while kKindMaster keeps the empty scope that RecordOK requires.
    if (r.kind.empty()) r.kind = "machine";
    if (r.scope.empty() && r.kind != api::kKindMaster) r.scope = "admin";
    if (!RecordOK(r)) return kDamaged;
  }
  return list;
}

api::Grant Grant::ApiGrant(std::string agent) const {
  api::Grant g;
  g.scope = scope;
  g.name = name;
  g.agent = std::move(agent);
  g.uid = cred.uid;
  g.expires = expires;
  g.root = root;
  g.ask_first = ask_first;
  // A grant without an id is known by its token's name, under a prefix of its own so that it can't
  // equal a "token:" or "grant:" id.
  g.id = id.empty() ? "token-name:" + name : id;
  g.origins = origins;
  if (kind == api::kKindApp || kind == api::kKindCodev || kind == api::kKindMaster) {
    g.kind = kind;
    g.apps = apps;
  }
  if (kind == api::kKindCodev) {
    g.codev = codev;
    g.codev_name = codev_name;
    g.max_apps = max_apps;
    g.max_memory_mb = max_mem;
  }
  return g;
}

bool TokenForm(std::string_view text) {
  static const re2::RE2 re("qvt_[A-Za-z0-9_-]{43}");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string NewTokenText() { return "qvt_" + base::Base64URL(base::RandomBytes(32)); }

// The 32 bytes of a SHA-256 sum as 64 hex characters, the length that Unhex, SameHash and ParentOf
// insist on.
std::string Digest(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string RootName(const Record& r) {
  // root counts as soon as root or made_via is set, even if root is then empty. Only a record with
  // neither falls back to made_by, so its maker is also its root.
  if (!r.root.empty() || !r.made_via.empty()) return r.root;
  return r.made_by;
}

// No end means live for good, and the end itself is outside the life: a token with expires at
// 12:00:00 is no longer live at 12:00:00.
bool Live(const Record& r, Time now) { return Zero(r.expires) || now < r.expires; }

namespace {

// The first token named like a connected app's parent whose digest is the
// one it was made under: a new token under an old name is not its parent.
const Record* ParentOf(const std::vector<Record>& list, const GrantRec& g) {
  for (const auto& t : list)
    if (t.name == g.parent && t.hash.size() == 64 && g.parent_hash.size() == 64 && SameText(t.hash, g.parent_hash))
      return &t;
  return nullptr;
}

// The chain climbs from a token to its root and from a connected app to
// its parent; depth bounds it against stored lists that loop.
bool MadeLiveIn(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const Record& r, Time now,
                size_t depth);
bool GrantLiveIn(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const GrantRec& g, Time now,
                 size_t depth) {
  // A connected app without a parent depends on nothing, so it counts as live here even past its
  // own expires; MadeLiveIn checks that date itself.
  if (g.parent.empty()) return true;
  const Record* t = ParentOf(list, g);
  if (t == nullptr || !Live(*t, now) || depth == 0) return false;
  return MadeLiveIn(list, grants, *t, now, depth - 1);
}

bool MadeLiveIn(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const Record& r, Time now,
                size_t depth) {
  std::string root = RootName(r);
  if (root.empty()) return true;
  // A kKindMaster or kKindCodev token ends the climb, since RecordOK lets neither have a made_by,
  // and its own end decides. A token of that name but another kind is passed over.
  for (const auto& t : list)
    if (t.name == root && (t.kind == api::kKindMaster || t.kind == api::kKindCodev)) return Live(t, now);
  // Otherwise the root may be a kKindMaster connected app; its own end and the chain above it must
  // both hold.
  for (const auto& g : grants) {
    if (g.name != root || g.kind != api::kKindMaster) continue;
    if (!(now < g.expires) || depth == 0) return false;
    return GrantLiveIn(list, grants, g, now, depth - 1);
  }
  // A root that is named but found in neither list is gone, so what it made is not live.
  return false;
}

}  // namespace

// The starting depth is one more than the number of records, so a chain that repeats none can't
// use it up: 3 tokens and 2 connected apps give 6.
bool MadeLive(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const Record& r, Time now) {
  return MadeLiveIn(list, grants, r, now, list.size() + grants.size() + 1);
}

bool GrantLive(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const GrantRec& g, Time now) {
  return GrantLiveIn(list, grants, g, now, list.size() + grants.size() + 1);
}

// Goes by id rather than name, so a new token under a reused name is not taken for the maker.
bool MakerLive(const std::vector<Record>& list, const std::vector<GrantRec>& grants, std::string_view id, Time now) {
  for (const auto& t : list)
    if (SameText(MakerID(t), id) && Live(t, now)) return true;
  for (const auto& g : grants)
    if (SameText(MakerID(g), id) && now < g.expires) return true;
  return false;
}

int MadeCount(const std::vector<Record>& list, const std::vector<GrantRec>& grants, std::string_view id, Time now) {
  // Records without a maker have an empty made_by_id and would all match an empty id.
  if (id.empty()) return 0;
  int n = 0;
  for (const auto& t : list)
    if (t.made_by_id == id && Live(t, now)) ++n;
  // A connected app counts against its parent token: two live tokens and one live app made through
  // the same token give 3. Ended ones drop out of the count, which makes room again.
  for (const auto& g : grants)
    if (!g.parent.empty() && "token:" + g.parent_hash == id && now < g.expires) ++n;
  return n;
}

bool AskFirstOf(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const Record& start) {
  const Record* r = &start;
  for (size_t steps = 0; steps < list.size() + grants.size() + 1; ++steps) {
    // The climb stops at a record that settles the question itself: a stored ask_first wins, and
    // without one only kKindMaster asks. It goes on from a record that has made_by alone, with no
    // ask_first, made_via or root.
    if (r->kind == api::kKindMaster || r->ask_first || !r->made_via.empty() || !r->root.empty() ||
        r->made_by.empty())
      return r->ask_first.value_or(r->kind == api::kKindMaster);
    const Record* next = nullptr;
    for (const auto& t : list)
      if (t.name == r->made_by && t.kind == api::kKindMaster) {
        next = &t;
        break;
      }
    if (!next) {
      // Made through a full-control connected app: its parent token decides.
      for (const auto& g : grants)
        if (g.name == r->made_by && g.kind == api::kKindMaster) {
          next = ParentOf(list, g);
          break;
        }
    }
    // When the maker can't be found the answer is to ask, as it is when the step limit runs out.
    if (!next) return true;
    r = next;
  }
  return true;
}

// ---- the store ---------------------------------------------------------------

Store::Store(Options opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
}

base::Err Store::Internal(std::string_view action, const base::Err& err) const {
  // A catalogued error goes out as it is. The text of any other goes to the log, and the caller
  // gets a general refusal that names the action.
  if (base::As<errors::Error>(err)) return err;
  opts_.log.Logf("qvd: {}: {}", action, err.Message());
  return Catalogued("QV-MACHINE-004", {{"action", std::string(action)}});
}

// Reads the secrets store once and answers from cache_ after that. The result is a copy, so
// editing it changes nothing until Save. An error leaves loaded_ false, and the next call tries
// again.
base::Result<std::vector<Record>> Store::Load() {
  if (loaded_) return cache_;
  QV_ASSIGN(auto values, opts_.secrets->Values(kOwner, "private"));
  std::vector<Record> list;
  if (auto it = values.find(std::string(kKey)); it != values.end()) {
    QV_ASSIGN(list, DecodeList(it->second));
  }
  cache_ = list;
  loaded_ = true;
  return list;
}

base::Status Store::Save(const std::vector<Record>& list) {
  if (list.empty()) {
    QV_TRY(opts_.secrets->Delete(kOwner, kKey));
  } else {
    QV_TRY(opts_.secrets->Set(kOwner, kKey, "private", EncodeList(list)));
  }
  // Reached only after the write has succeeded, so a failed save leaves the cached list as it was.
  cache_ = list;
  loaded_ = true;
  return base::Ok();
}

// Returns the tokens that are left, while grants_ holds the connected apps that are left, so
// callers read it after this call. A record's own expiry drops nothing: an expired kKindMaster
// token stays in the list, but the tokens that have it as their root go.
base::Result<std::vector<Record>> Store::Prune() {
  QV_ASSIGN(auto list, Load());
  QV_TRY(LoadOAuth());
  std::vector<GrantRec> grants = grants_;
  Time now = opts_.now();
  std::vector<Record> removed;
  std::vector<GrantRec> ended;
  // Passes repeat until one drops nothing, so whatever hung from a record dropped in this pass is
  // caught in the next. A pass judges all records against the same two lists, so their order
  // doesn't matter.
  for (;;) {
    std::vector<Record> kept;
    std::vector<GrantRec> kept_grants;
    for (const auto& r : list) {
      if (MadeLive(list, grants, r, now)) {
        kept.push_back(r);
      } else {
        removed.push_back(r);
      }
    }
    for (const auto& g : grants) {
      if (GrantLive(list, grants, g, now)) {
        kept_grants.push_back(g);
      } else {
        ended.push_back(g);
      }
    }
    if (kept.size() == list.size() && kept_grants.size() == grants.size()) break;
    list = std::move(kept);
    grants = std::move(kept_grants);
  }
  for (const auto& r : removed)
    opts_.log.Logf("qvd: access token {} revoked with {}, which made it", base::Quote(r.name), base::Quote(r.made_by));
  for (const auto& g : ended)
    opts_.log.Logf("qvd: connected app {} ended with access token {}", base::Quote(g.name), base::Quote(g.parent));
  // Nothing is written when nothing fell, which keeps the calls from Auth and List cheap.
  if (!ended.empty()) QV_TRY(SaveGrants(grants));
  if (!removed.empty()) QV_TRY(Save(list));
  return list;
}

Json Store::AppsView(const std::vector<std::string>& ids) const {
  Json out = Json::array();
  for (const auto& id : ids) {
    Json a = {{"id", id}};
    if (opts_.app_name) {
      if (auto n = opts_.app_name(id); n && !n->empty()) a["name"] = *n;
    }
    out.push_back(std::move(a));
  }
  return out;
}

void Store::AddAddresses(Json& v) const {
  Addresses a = opts_.addresses ? opts_.addresses() : Addresses{};
  v["address"] = a.address;
  if (!a.tailscale_address.empty()) v["tailscale_address"] = a.tailscale_address;
  v["mcp_address"] = a.mcp_address;
  if (!a.mcp_also.empty()) v["mcp_also"] = a.mcp_also;
}

void Store::SyncRemote(const base::Context& ctx) {
  // A failure is only logged: the token change that led here is already saved and stands.
  if (!opts_.sync_remote) return;
  if (base::Status st = opts_.sync_remote(ctx); !st)
    opts_.log.Logf("qvd: online address for access tokens: {}", st.error().Message());
}

base::Result<Json> Store::Create(const base::Context& ctx, const api::TokenSpec& in, const api::Cred& cred) {
  constexpr std::string_view kAction = "make an access token";
  // 1 to 8: the request itself.
  if (!api::TokenNameOK(in.name)) return Catalogued("QV-TOKENS-005");
  const bool master = in.kind == api::kKindMaster;
  const bool codev = in.kind == api::kKindCodev;
  const bool limited = codev || !in.apps.empty();
  std::string scope = in.scope;
  // For limited tokens "deploy" means the same as "full" and is stored as "full", one of the two
  // scopes RecordOK accepts for kKindCodev. "admin" is left alone here and refused below.
  if (limited && (scope == "read" || scope == "full" || scope == "deploy")) scope = scope == "read" ? "read" : "full";
  if (master && !in.made_by.empty()) return Catalogued("QV-TOKENS-012");
  if (codev && !in.made_by.empty()) return Catalogued("QV-TOKENS-017");
  if (master && (!scope.empty() || !in.apps.empty())) return Catalogued("QV-TOKENS-013");
  if (limited && scope == "admin") return Catalogued("QV-TOKENS-011");
  if ((codev && !in.apps.empty()) || in.max_apps < 0 || in.max_memory_mb < 0 ||
      (!codev && (in.max_apps != 0 || in.max_memory_mb != 0)))
    return base::WrapWith(api::ErrBadRequest, "tokens: malformed request");
  if (in.life.count() < 0) return Catalogued("QV-TOKENS-008");
  if (limited) {
    // A life of 0 asks for no end, which a limited token may not have; among the plain tokens
    // below only "admin" may.
    if ((scope != "read" && scope != "full") || in.life.count() == 0) return Catalogued("QV-TOKENS-008");
  } else if (!master) {
    if (scope != "read" && scope != "deploy" && scope != "admin") return Catalogued("QV-TOKENS-008");
    if (in.life.count() == 0 && scope != "admin") return Catalogued("QV-TOKENS-008");
  }
  // 9, 10: the kind and the co-developer id.
  std::string kind = master ? std::string(api::kKindMaster) : codev ? std::string(api::kKindCodev) : "machine";
  if (!in.apps.empty()) {
    for (const auto& id : in.apps)
      if (!opts_.app_name || !opts_.app_name(id)) return base::WrapWith(api::ErrNotFound, "tokens: no app " + id);
    kind = api::kKindApp;
  }
  // 11 to 15: the secret and the record.
  std::string text = NewTokenText();
  Record r;
  r.name = in.name;
  r.hash = Digest(text);
  (void)Unhex(r.hash, r.sum);
  r.created = Secs(opts_.now());
  r.uid = cred.uid;
  r.gid = cred.gid;
  r.origins = in.origins;
  r.scope = master ? "" : scope;
  r.kind = kind;
  r.apps = in.apps;
  r.made_by = in.made_by;
  r.made_via = in.made_via;
  r.root = in.root;
  if (codev) r.id = "cd_" + base::RandomHex(8);
  r.max_apps = in.max_apps;
  r.max_memory_mb = in.max_memory_mb;
  r.made_by_id = in.made_by_id;
  // made_by without made_via is taken as made by a kKindMaster token, with the maker as root. Both
  // are set together because RootName goes by root alone once made_via is there.
  if (!r.made_by.empty() && r.made_via.empty()) {
    r.made_via = api::kKindMaster;
    r.root = r.made_by;
  }
  if (in.life.count() > 0) r.expires = r.created + std::chrono::duration_cast<Time::duration>(in.life);
  if (master) {
    r.ask_first = in.ask_first;
  } else if (!in.made_by.empty() && in.ask_first) {
    r.ask_first = true;
  }
  // A life of 30 days with ends_by 7 days away gives 7 days, and a token without an end takes
  // ends_by. Rounding down to whole seconds can't move the end past ends_by.
  if (!Zero(in.ends_by) && (Zero(r.expires) || r.expires > in.ends_by)) r.expires = Secs(in.ends_by);

  // 16 to 21, under the lock.
  {
    // The checks and the save share one hold of the lock; otherwise two requests could both find
    // the same name free, or both take the last free place.
    std::lock_guard lk(mu_);
    auto list = Prune();
    if (!list) return Internal(kAction, list.error());
    Time now = opts_.now();
    auto taken = NameFree(r.name);
    if (!taken) return Internal(kAction, taken.error());
    // r is not in the list yet, so it is passed on its own. This comes before the answer about the
    // name, so a request whose maker has ended gets that refusal first.
    if (!r.made_by.empty() && !MadeLive(*list, grants_, r, now)) return Catalogued("QV-TOKENS-001");
    if (!r.made_by_id.empty() && !MakerLive(*list, grants_, r.made_by_id, now)) return Catalogued("QV-TOKENS-001");
    if (!taken->empty()) return CataloguedAs(*taken, {{"name", r.name}});
    if ((r.made_via == api::kKindApp || r.made_via == api::kKindCodev) &&
        MadeCount(*list, grants_, r.made_by_id, now) >= kMaxMadeByLimited)
      return Catalogued("QV-TOKENS-021");
    list->push_back(r);
    if (base::Status st = Save(*list); !st) return Internal(kAction, st.error());
  }
  opts_.log.Logf("qvd: access token {} made", base::Quote(r.name));
  SyncRemote(ctx);

  Json out = Json::object();
  out["name"] = r.name;
  // The record keeps only the digest, so the text goes out here and can't be shown again.
  out["token"] = text;
  out["created"] = base::FormatRFC3339(r.created);
  AddAddresses(out);
  if (!r.origins.empty()) out["origins"] = r.origins;
  out["scope"] = r.scope;
  if (!Zero(r.expires)) out["expires"] = base::FormatRFC3339(r.expires);
  out["kind"] = r.kind;
  if (!r.apps.empty()) out["apps"] = AppsView(r.apps);
  if (!r.made_by.empty()) out["made_by"] = r.made_by;
  if (r.ask_first.value_or(false)) out["ask_first"] = true;
  if (r.max_apps != 0) out["max_apps"] = r.max_apps;
  if (r.max_memory_mb != 0) out["max_memory_mb"] = r.max_memory_mb;
  return out;
}

base::Result<Json> Store::List(const base::Context&) {
  std::vector<Record> list;
  std::vector<GrantRec> grants;
  {
    std::lock_guard lk(mu_);
    auto kept = Prune();
    if (!kept) return Internal("list access tokens", kept.error());
    // Both lists are copied so that the JSON is built after the lock is released; the app_name and
    // addresses hooks then run without mu_.
    list = std::move(*kept);
    grants = grants_;
  }
  Json tokens = Json::array();
  for (const auto& r : list) {
    Json t = Json::object();
    t["name"] = r.name;
    t["created"] = base::FormatRFC3339(r.created);
    if (!Zero(r.last_used)) t["last_used"] = base::FormatRFC3339(r.last_used);
    if (!r.origins.empty()) t["origins"] = r.origins;
    t["scope"] = r.scope;
    if (!Zero(r.expires)) t["expires"] = base::FormatRFC3339(r.expires);
    t["kind"] = r.kind;
    if (!r.apps.empty()) t["apps"] = AppsView(r.apps);
    if (!r.made_by.empty()) t["made_by"] = r.made_by;
    // Read by the routes to filter the list by caller; they drop both.
    if (!r.made_by_id.empty()) t["made_by_id"] = r.made_by_id;
    t["uid"] = r.uid;
    if (r.max_apps != 0) t["max_apps"] = r.max_apps;
    if (r.max_memory_mb != 0) t["max_memory_mb"] = r.max_memory_mb;
    if (AskFirstOf(list, grants, r)) t["ask_first"] = true;
    tokens.push_back(std::move(t));
  }
  // Connected apps are listed beside the tokens, in the same shape.
  for (const auto& g : grants) {
    Json t = Json::object();
    t["name"] = g.name;
    t["created"] = base::FormatRFC3339(g.created);
    if (!Zero(g.last_used)) t["last_used"] = base::FormatRFC3339(g.last_used);
    t["scope"] = g.scope;
    t["expires"] = base::FormatRFC3339(g.expires);
    t["kind"] = "oauth";
    t["client"] = g.client_name;
    t["client_id"] = g.client_id;
    // kind is "oauth" for every connected app here, so the record's own kind goes out as via, with
    // "password" when it has none.
    t["via"] = g.kind.empty() ? "password" : g.kind;
    if (!g.apps.empty()) t["apps"] = AppsView(g.apps);
    if (!g.parent.empty()) {
      t["made_by"] = g.parent;
      // The same form as a token's MakerID, so tokens and connected apps made through one token
      // can be filtered by one value.
      t["made_by_id"] = "token:" + g.parent_hash;
    }
    t["uid"] = g.uid;
    tokens.push_back(std::move(t));
  }
  Json out = Json::object();
  out["tokens"] = std::move(tokens);
  AddAddresses(out);
  Addresses a = opts_.addresses ? opts_.addresses() : Addresses{};
  if (a.error) out["error"] = *a.error;
  return out;
}

base::Status Store::Revoke(const base::Context& ctx, const std::string& name) {
  QV_TRY(RevokeToken(name));
  // The revocation is already stored, so the sync goes ahead even if the caller has cancelled.
  SyncRemote(base::Context::WithoutCancel(ctx));
  return base::Ok();
}

base::Status Store::RevokeToken(const std::string& name) {
  constexpr std::string_view kAction = "revoke an access token";
  std::vector<std::string> collected;
  bool was_grant = false;
  base::Status done = [&]() -> base::Status {
    std::lock_guard lk(mu_);
    auto loaded = Load();
    if (!loaded) return Internal(kAction, loaded.error());
    std::vector<Record> list = std::move(*loaded);
    auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.name == name; });
    if (it == list.end()) {
      auto removed = RevokeGrant(name);
      if (!removed) return Internal(kAction, removed.error());
      if (!*removed) return base::WrapWith(api::ErrNotFound, "tokens: no token " + name);
      if (auto pr = Prune(); !pr) return Internal(kAction, pr.error());
      was_grant = true;
      return base::Ok();
    }
    const Record gone = *it;
    std::set<std::string> names;
    // What names this token as its root goes with it. names prevents double entries and later
    // tells which records to leave out.
    if (gone.kind == api::kKindMaster || gone.kind == api::kKindCodev) {
      for (const auto& r : list)
        if (&r != &*it && RootName(r) == gone.name && names.insert(r.name).second) collected.push_back(r.name);
    }
    // Then made_by_id is followed in rounds: if A made B and B made C, makers is {A}, {B}, {C},
    // then empty. Skipping what is already in names also ends a loop in the stored list. An empty
    // made_by_id matches nothing, as a MakerID has at least its prefix.
    std::set<std::string> makers = {MakerID(gone)};
    while (!makers.empty()) {
      std::set<std::string> next;
      for (const auto& r : list) {
        if (r.name == gone.name || names.count(r.name) || !makers.count(r.made_by_id)) continue;
        names.insert(r.name);
        collected.push_back(r.name);
        next.insert(MakerID(r));
      }
      makers = std::move(next);
    }
    std::vector<Record> kept;
    bool first = true;
    for (const auto& r : list) {
      if (first && r.name == gone.name) {
        first = false;
        continue;
      }
      if (!names.count(r.name)) kept.push_back(r);
    }
    if (base::Status st = Save(kept); !st) return Internal(kAction, st.error());
    // Connected apps made under the dropped tokens are still in grants_; Prune ends them, since
    // their parent is no longer in the saved list.
    if (auto pr = Prune(); !pr) return Internal(kAction, pr.error());
    return base::Ok();
  }();
  if (!done) return done;
  if (was_grant) {
    opts_.log.Logf("qvd: connected app {} revoked", base::Quote(name));
  } else {
    opts_.log.Logf("qvd: access token {} revoked", base::Quote(name));
  }
  for (const auto& c : collected)
    opts_.log.Logf("qvd: access token {} revoked with token {}, which made it", base::Quote(c), base::Quote(name));
  // Runs after the lock is released and only once the revocation is saved, for tokens and
  // connected apps alike.
  if (opts_.revoked) opts_.revoked();
  return base::Ok();
}

base::Status Store::Inspect(
    const std::function<void(const std::vector<Record>&, const std::vector<GrantRec>&)>& f) {
  std::lock_guard lk(mu_);
  QV_ASSIGN(auto list, Load());
  QV_TRY(LoadOAuth());
  // f runs with mu_ held and may use the lists only during the call, as list is local. They are
  // not pruned, so records whose maker has ended can be among them.
  f(list, grants_);
  return base::Ok();
}

base::Result<Json> Store::RevokedAtUpdate(const base::Context& ctx) {
  api::TokenSweep* s = sweep_.load();
  if (s == nullptr) return base::Err(api::ErrNotFound);
  return s->RevokedAtUpdate(ctx);
}

base::Status Store::DismissRevoked(const base::Context& ctx) {
  api::TokenSweep* s = sweep_.load();
  if (s == nullptr) return base::Err(api::ErrNotFound);
  return s->DismissRevoked(ctx);
}

std::optional<std::set<std::string>> Store::Names() {
  std::lock_guard lk(mu_);
  auto list = Load();
  // No value, rather than an empty set, lets the caller tell an unreadable list from one without
  // tokens. Connected apps are not among the names.
  if (!list) return std::nullopt;
  std::set<std::string> out;
  for (const auto& r : *list) out.insert(r.name);
  return out;
}

std::optional<Grant> Store::Auth(std::string_view bearer) {
  // OAuth access tokens belong to connected apps: never compared with
  // access tokens.
  if (bearer.size() >= 4 && bearer.starts_with("qvo_")) return GrantAuth(bearer);
  if (!TokenForm(bearer)) return std::nullopt;
  std::array<uint8_t, 32> sum{};
  (void)Unhex(Digest(bearer), sum);
  std::lock_guard lk(mu_);
  auto list = Prune();
  if (!list) {
    opts_.log.Logf("qvd: access tokens: {}", list.error().Message());
    return std::nullopt;
  }
  int found = -1;
  for (size_t i = 0; i < list->size(); ++i) {
    // No early exit: the scan takes the same time whichever record matches.
    bool same = SameSum((*list)[i].sum, sum);
    found = same ? static_cast<int>(i) : found;
  }
  if (found < 0) return std::nullopt;
  Time now = opts_.now();
  Record r = (*list)[found];
  // At most one write a minute for a token in steady use: with last_used at 12:00:00, a request at
  // 12:00:40 writes nothing and one at 12:01:05 does.
  if (Live(r, now) && now - r.last_used >= std::chrono::seconds(60)) {
    std::vector<Record> copy = *list;
    copy[found].last_used = Secs(now);
    if (base::Status st = Save(copy); !st) opts_.log.Logf("qvd: access tokens: {}", st.error().Message());
  }
  Grant g;
  g.name = r.name;
  g.cred = api::Cred{r.uid, r.gid, 0, 0};
  g.origins = r.origins;
  g.scope = r.scope;
  // An ended token also gets this far and yields a Grant, with its end here for the caller to
  // judge by.
  g.expires = r.expires;
  g.kind = r.kind;
  if (r.kind == api::kKindApp) g.apps = r.apps;
  if (r.kind == api::kKindCodev) {
    g.codev = r.id;
    g.codev_name = r.name;
    g.max_apps = r.max_apps;
    g.max_mem = r.max_memory_mb;
  }
  g.root = RootName(r);
  g.ask_first = AskFirstOf(*list, grants_, r);
  g.id = MakerID(r);
  return g;
}

bool Store::OriginListed(std::string_view origin) {
  std::lock_guard lk(mu_);
  // Load rather than Prune, so the question changes nothing in the store. Origins must match
  // character for character.
  auto list = Load();
  if (!list) {
    opts_.log.Logf("qvd: access tokens: {}", list.error().Message());
    return false;
  }
  for (const auto& r : *list)
    for (const auto& o : r.origins)
      if (o == origin) return true;
  return false;
}

int Store::Count() {
  std::lock_guard lk(mu_);
  int n = 0;
  // The two lists are counted apart: one that can't be read is logged and adds 0, and the other
  // still counts.
  if (auto list = Load(); list) {
    n += static_cast<int>(list->size());
  } else {
    opts_.log.Logf("qvd: access tokens: {}", list.error().Message());
  }
  if (base::Status st = LoadOAuth(); st) {
    n += static_cast<int>(grants_.size());
  } else {
    opts_.log.Logf("qvd: connected apps: {}", st.error().Message());
  }
  return n;
}

int Store::AppTokenCount(const std::string& app) {
  std::lock_guard lk(mu_);
  auto list = Load();
  if (!list) return 0;
  return static_cast<int>(std::count_if(list->begin(), list->end(), [&](const Record& r) {
    return r.kind == api::kKindApp && std::find(r.apps.begin(), r.apps.end(), app) != r.apps.end();
  }));
}

std::optional<api::Grant> Store::CodevGrant(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  // Load would go through the null secrets pointer here, so an unloaded store without one answers
  // that there is no such token.
  if (!loaded_ && opts_.secrets == nullptr) return std::nullopt;
  auto list = Load();
  if (!list) return std::nullopt;
  for (const Record& r : *list) {
    if (r.kind != api::kKindCodev || r.id != id) continue;
    // Only the identity and the limits are filled in; scope, name and expiry keep their defaults,
    // and the token's own end is not checked.
    api::Grant g;
    g.kind = api::kKindCodev;
    g.codev = r.id;
    g.codev_name = r.name;
    g.max_apps = r.max_apps;
    g.max_memory_mb = r.max_memory_mb;
    return g;
  }
  return std::nullopt;
}

void Store::DropDeletedApp(const std::string& app) {
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(mu_);
    base::Status st = [&]() -> base::Status {
      QV_ASSIGN(auto list, Load());
      bool changed = false;
      std::vector<Record> kept;
      for (auto r : list) {
        auto it = std::find(r.apps.begin(), r.apps.end(), app);
        if (it != r.apps.end()) {
          r.apps.erase(it);
          changed = true;
          // A kKindApp token must not be stored without apps: RecordOK would refuse it at the next
          // read and with it the whole list. With apps {a, b}, deleting b leaves {a}, and deleting
          // a then drops the token.
          if (r.kind == api::kKindApp && r.apps.empty()) {
            dropped.push_back(r.name);
            continue;
          }
        }
        kept.push_back(std::move(r));
      }
      if (changed) QV_TRY(Save(kept));
      QV_TRY(LoadOAuth());
      bool grants_changed = false;
      std::vector<GrantRec> kept_grants;
      for (auto g : grants_) {
        auto it = std::find(g.apps.begin(), g.apps.end(), app);
        if (it != g.apps.end()) {
          g.apps.erase(it);
          grants_changed = true;
          // Only a connected app that has just lost its last app is dropped; one that listed none
          // doesn't get here and is kept.
          if (g.apps.empty()) {
            dropped.push_back(g.name);
            continue;
          }
        }
        kept_grants.push_back(std::move(g));
      }
      if (grants_changed) QV_TRY(SaveGrants(kept_grants));
      // Ends the connected apps whose parent token was dropped above.
      QV_TRY(Prune());
      return base::Ok();
    }();
    if (!st) opts_.log.Logf("qvd: the deleted app's tokens: {}", st.error().Message());
  }
  for (const auto& n : dropped) opts_.log.Logf("qvd: access token {} revoked: its apps are deleted", base::Quote(n));
}

}  // namespace qv::tokens
