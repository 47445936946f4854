// The machine's access tokens: bearer strings shown once when made, of
// which only the SHA-256 is kept, in the encrypted store of generated
// secrets. Whatever a token makes dies with it: every operation first
// prunes the records whose maker chain has ended.
#pragma once

#include <array>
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
#include "core/api/backend.h"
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

// The maker chain, as pure functions of a list and the time.
std::string RootName(const Record& r);
bool Live(const Record& r, Time now);
bool MadeLive(const std::vector<Record>& list, const Record& r, Time now);
bool MakerLive(const std::vector<Record>& list, std::string_view id, Time now);
int MadeCount(const std::vector<Record>& list, std::string_view id, Time now);
bool AskFirstOf(const std::vector<Record>& list, const Record& r);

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

class Store final : public api::TokenStore {
 public:
  explicit Store(Options opts);

  base::Result<base::json::Value> Create(const base::Context& ctx, const api::TokenSpec& spec,
                                         const api::Cred& cred) override;
  base::Result<base::json::Value> List(const base::Context& ctx) override;
  base::Status Revoke(const base::Context& ctx, const std::string& name) override;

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

 private:
  base::Result<std::vector<Record>> Load();           // mu_ held
  base::Status Save(const std::vector<Record>& list);  // mu_ held
  base::Result<std::vector<Record>> Prune();          // mu_ held
  base::Err Internal(std::string_view action, const base::Err& err) const;
  base::json::Value AppsView(const std::vector<std::string>& ids) const;
  void AddAddresses(base::json::Value& v) const;
  void SyncRemote(const base::Context& ctx);

  Options opts_;
  std::mutex mu_;  // every read-modify-write of the list and its cache
  std::vector<Record> cache_;
  bool loaded_ = false;
};

}  // namespace qv::tokens
