// The machine's access tokens: bearer strings shown once when made, of
// which only the SHA-256 is kept, in the encrypted store of generated
// secrets. Whatever a token makes dies with it: every operation first
// prunes the records whose maker chain has ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"
#include "core/api/grants.h"
#include "core/api/identity.h"

namespace qv::keys {
class Store;
}

namespace qv::tokens {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kOwner = "host";
inline constexpr std::string_view kKey = "TOKENS";
inline constexpr int kMaxEntries = 20;
inline constexpr int kMaxMadeByLimited = 3;

// One stored token. sum is the digest in bytes, kept only in memory.
struct Record {
  std::string name;
  std::string hash;
  Time created{};
  Time last_used{};
  int64_t uid = 0;
  int64_t gid = 0;
  std::vector<std::string> origins;
  std::string scope;
  Time expires{};
  std::string kind;
  std::vector<std::string> apps;
  std::string made_by;
  std::string made_via;
  std::string root;
  std::string id;
  int64_t max_apps = 0;
  int64_t max_memory_mb = 0;
  std::string made_by_id;
  std::optional<bool> ask_first;

  std::array<uint8_t, 32> sum{};
};
void DecodeFields(base::json::Decoder& d, Record& r);
// The stored form of a list: one JSON array, keys in their fixed order.
std::string EncodeList(const std::vector<Record>& list);
// The stored list read and checked; any damaged record fails the whole list.
base::Result<std::vector<Record>> DecodeList(std::string_view text);

// What a checked bearer string allows.
struct Grant {
  std::string name;
  api::Cred cred;
  std::vector<std::string> origins;
  std::string scope;
  Time expires{};
  bool oauth = false;
  std::string kind;
  std::vector<std::string> apps;
  std::string parent;
  std::string codev;
  std::string codev_name;
  int64_t max_apps = 0;
  int64_t max_mem = 0;
  std::string root;
  bool ask_first = false;
  std::string id;

  // The grant as the local API applies it.
  api::Grant ApiGrant(std::string agent) const;
  // "oauth" for a connected app's grant, else empty.
  std::string Auth() const { return oauth ? "oauth" : ""; }
};

// The token text's form; anything else is never looked up.
bool TokenForm(std::string_view text);
// "qvt_" and the unpadded base64url form of 32 random bytes.
std::string NewTokenText();
// The lower-case hex SHA-256 of text.
std::string Digest(std::string_view text);

// A connected app: an OAuth grant the owner gave an AI app. Its access and
// refresh tokens are kept only as digests.
struct GrantRec {
  std::string name;
  std::string client_id;
  std::string client_name;
  std::string scope;
  Time created{};
  Time expires{};
  Time last_used{};
  int64_t uid = 0;
  int64_t gid = 0;
  std::string access;
  Time access_expires{};
  std::string refresh;
  std::vector<std::string> used;
  std::string kind;
  std::vector<std::string> apps;
  std::string parent;
  std::string parent_hash;
};
void DecodeFields(base::json::Decoder& d, GrantRec& g);
std::string MakerID(const GrantRec& g);

// A registered OAuth client.
struct ClientRec {
  std::string client_id;
  std::string client_name;
  std::vector<std::string> redirect_uris;
  Time created{};
  Time last_used{};
};
void DecodeFields(base::json::Decoder& d, ClientRec& c);

// The maker chain, as pure functions of the lists and the time.
std::string RootName(const Record& r);
bool Live(const Record& r, Time now);
bool MadeLive(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const Record& r, Time now);
bool GrantLive(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const GrantRec& g, Time now);
bool MakerLive(const std::vector<Record>& list, const std::vector<GrantRec>& grants, std::string_view id, Time now);
int MadeCount(const std::vector<Record>& list, const std::vector<GrantRec>& grants, std::string_view id, Time now);
bool AskFirstOf(const std::vector<Record>& list, const std::vector<GrantRec>& grants, const Record& r);

// ---- OAuth ---------------------------------------------------------------------

inline constexpr std::string_view kGrantsKey = "OAUTH_GRANTS";
inline constexpr std::string_view kClientsKey = "OAUTH_CLIENTS";
inline constexpr int kMaxClients = 20;
inline constexpr size_t kMaxUsed = 20;

// The access token with which the owner signed in to approve a request.
struct OAuthParent {
  std::string name;
  std::string hash;
  std::string kind;
  std::string scope;
  std::vector<std::string> apps;
  Time ends_by{};
};

// One authorization code, as the owner's approval left it.
struct OAuthCode {
  std::string client_id;
  std::string client_name;
  std::string redirect_uri;
  std::string challenge;
  std::string scope;
  std::string name;
  std::string session;
  std::chrono::nanoseconds life{0};
  api::Cred cred;
  Time created{};
  bool used = false;
  std::string grant;
  std::optional<OAuthParent> parent;
  std::vector<std::string> apps;
};

// The token endpoint's answer of a new pair.
struct Issued {
  std::string access_token;
  std::string token_type = "Bearer";
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string scope;
};
base::json::Value ToJSON(const Issued& i);

enum class Rotation { kNotFound, kRotated, kExpired, kWrongClient, kReused, kScopeTooWide };
struct Rotated {
  Rotation outcome = Rotation::kNotFound;
  Issued issued;
  GrantRec grant;
  base::Status status = base::Ok();  // a failure behind a not found
};

extern const base::Err ErrTooManyClients;  // "too many registered apps"

// A new bearer text with the prefix ("qvo_", "qvr_") and its digest.
std::pair<std::string, std::string> Credential(std::string_view prefix);
// Whether a connected app covers the scope asked for.
bool GrantCovers(std::string_view scope, const GrantRec& g);
// A new access and refresh pair for g, their digests written into it.
Issued NewPair(GrantRec& g, Time now);

// Where the online address is, for the answers that show it.
struct Addresses {
  std::string address;
  std::string tailscale_address;
  std::string mcp_address;
  std::string mcp_also;
  // Held by pointer: this header leaves the JSON type incomplete.
  std::shared_ptr<const base::json::Value> error;

};

struct Options {
  keys::Store* secrets = nullptr;
  std::function<Time()> now;
  base::Logger log = base::Logger::Discard();
  // An app's current name; none when no such app exists.
  std::function<std::optional<std::string>(const std::string& id)> app_name;
  // Asked after every creation and revocation: the online address opens
  // while there are tokens. A failure is only logged.
  std::function<base::Status(const base::Context& ctx)> sync_remote;
  std::function<Addresses()> addresses;
  // Called after every revocation, with the store's lock released: what
  // was opened with a token that is gone ends too.
  std::function<void()> revoked;
};

class Store final : public api::TokenStore, public api::TokenSweep {
 public:
  explicit Store(Options opts);

  base::Result<base::json::Value> Create(const base::Context& ctx, const api::TokenSpec& spec,
                                         const api::Cred& cred) override;
  base::Result<base::json::Value> List(const base::Context& ctx) override;
  base::Status Revoke(const base::Context& ctx, const std::string& name) override;
  // Revoke without asking the online address to follow: for the daemon's
  // own revocations while it starts, before the online address exists.
  base::Status RevokeToken(const std::string& name);
  // Calls f with the stored tokens and connected apps under the store's
  // lock, unpruned; a list that can't be read is the answer and f isn't
  // called. f must not call back into the store.
  base::Status Inspect(const std::function<void(const std::vector<Record>&, const std::vector<GrantRec>&)>& f);

  // What the update's sweep revoked is kept by the daemon, which hands its
  // keeper in once made; until then the routes answer not found.
  void SetSweep(api::TokenSweep* sweep) { sweep_.store(sweep); }
  base::Result<base::json::Value> RevokedAtUpdate(const base::Context& ctx) override;
  base::Status DismissRevoked(const base::Context& ctx) override;

  // The grant of a bearer string, also for an expired token (the caller
  // compares the expiry); none when it is no live record's.
  std::optional<Grant> Auth(std::string_view bearer);
  // Whether any stored token lists exactly this browser origin.
  bool OriginListed(std::string_view origin);
  // Stored tokens, without pruning; 0 when the list can't be read.
  int Count();
  // The names of the stored tokens; none when the list can't be read.
  std::optional<std::set<std::string>> Names();
  int AppTokenCount(const std::string& app);
  // An app was deleted: its id leaves every app token.
  void DropDeletedApp(const std::string& app);
  // The limits of the co-developer token with this id, as a grant of kind
  // "codev"; none when no such token is stored or the list can't be read.
  std::optional<api::Grant> CodevGrant(const std::string& id);

  // OAuth: the connected apps and registered clients share the tokens'
  // lock, names and limit of 20.
  // Stores the connected app of an exchanged code and answers its first pair.
  base::Result<Issued> GrantFromCode(const OAuthCode& c);
  // Rotates a refresh token; an earlier one used again revokes its app.
  Rotated Rotate(std::string_view text, const std::string& client_id, const std::string& scope);
  // The grant of an OAuth access token, also an ended one.
  std::optional<Grant> GrantAuth(std::string_view bearer);
  base::Result<ClientRec> RegisterClient(const std::string& name, const std::vector<std::string>& redirect_uris);
  std::optional<ClientRec> DcrClient(const std::string& id);
  // The catalogue id that refuses a new name ("QV-TOKENS-003" taken,
  // "QV-TOKENS-004" full), empty when the name is free.
  base::Result<std::string> FreeName(const std::string& name);
  // Removes the connected app of that name; false when there is none.
  base::Result<bool> RevokeGrantNamed(const std::string& name);
  // The live token of that name as the parent of a consent, its end cut to
  // its maker's; none when there is no such token or the list can't be read.
  std::optional<OAuthParent> TokenParent(const std::string& name);
  // The stored connected apps, for the tests of what is kept.
  base::Result<std::vector<GrantRec>> Grants();

 private:
  base::Result<std::vector<Record>> Load();           // mu_ held
  base::Status Save(const std::vector<Record>& list);  // mu_ held
  base::Result<std::vector<Record>> Prune();          // mu_ held
  base::Status LoadOAuth();                            // mu_ held; fills grants_, clients_
  base::Status SaveGrants(const std::vector<GrantRec>& list);    // mu_ held
  base::Status SaveClients(const std::vector<ClientRec>& list);  // mu_ held
  base::Status SaveSecretJSON(std::string_view key, size_t n, const std::string& text);  // mu_ held
  // The catalogue id that refuses the name, empty when it is free.
  base::Result<std::string> NameFree(const std::string& name);  // mu_ held
  // Removes the connected app of that name; false when there is none.
  base::Result<bool> RevokeGrant(const std::string& name);  // mu_ held
  base::Err Internal(std::string_view action, const base::Err& err) const;
  base::json::Value AppsView(const std::vector<std::string>& ids) const;
  void AddAddresses(base::json::Value& v) const;
  void SyncRemote(const base::Context& ctx);

  Options opts_;
  std::mutex mu_;  // every read-modify-write of the list and its cache
  std::vector<Record> cache_;
  bool loaded_ = false;
  std::vector<GrantRec> grants_;
  std::vector<ClientRec> clients_;
  bool oauth_loaded_ = false;
  std::atomic<api::TokenSweep*> sweep_{nullptr};
};

}  // namespace qv::tokens
