// Named secrets kept encrypted on disk: one folder with one master key
// (master.key, 32 random bytes) and one sealed file per owner
// (<owner>.keys: a 12-byte nonce, then the AES-256-GCM sealing of the
// owner's JSON map, bound to the owner id so that a file copied under
// another owner's name does not open). An owner is an app id or "host".
//
// Secret values never appear in an error text; callers must not log them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::keys {

// The scope of a key: "private" or "public".
using Scope = std::string;
inline constexpr std::string_view kPrivate = "private";
inline constexpr std::string_view kPublic = "public";

// One key as listed.
struct Info {
  std::string name;
  Scope scope;
  bool set = true;  // always true from the store; callers add unset names
};

// Whether name can be a key name: at most 128 bytes, a letter or
// underscore, then letters, digits and underscores.
bool NameOK(std::string_view name);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Stores value under name for owner, replacing an entry of that name in
  // either scope. Does not apply NameOK's length limit.
  base::Status Set(std::string_view owner, std::string_view name, std::string_view scope, std::string_view value);
  // Removes name; a missing name is no error. Writes the owner's file even
  // when nothing changed.
  base::Status Delete(std::string_view owner, std::string_view name);
  // Every entry of owner, sorted by name in byte order.
  base::Result<std::vector<Info>> List(std::string_view owner);
  // The names of required that have no entry, in the order given, each once.
  base::Result<std::vector<std::string>> Missing(std::string_view owner, const std::vector<std::string>& required);
  // Name to value for the entries of owner in scope.
  base::Result<std::map<std::string, std::string>> Values(std::string_view owner, std::string_view scope);

  // The owner's sealed file as it stands, empty when the owner has none.
  // It takes no lock: every write seals anew with a fresh nonce, so any
  // change gives other bytes, and a caller that keeps opened values can
  // tell by these whether they are still current.
  base::Result<std::string> Sealed(std::string_view owner) const;
  // Moves on after every write of any owner's file, once the file is in
  // place: a caller that keeps opened values, and noted this before it
  // last looked at the file, need not look again while it stands still.
  uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }

  const std::string& Dir() const { return dir_; }

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  struct Entry {
    std::string scope;
    std::string value;
  };
  using Map = std::map<std::string, Entry>;

  Store(std::string dir, const std::array<uint8_t, 32>& key);
  base::Result<Map> Load(const std::string& owner);  // mu_ held
  base::Status Save(const std::string& owner, const Map& m);  // mu_ held

  const std::string dir_;
  std::array<uint8_t, 32> key_{};
  std::mutex mu_;  // serialises every load-to-write, for all owners
  std::atomic<uint64_t> writes_{0};
};

// Opens (making it when missing) the store in dir. The folder must be 0700
// and owned by this process's effective user; master.key 0600, likewise.
base::Result<std::unique_ptr<Store>> Open(const std::string& dir);

}  // namespace qv::keys
