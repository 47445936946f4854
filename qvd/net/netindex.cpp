/*
 * Gives each app a lasting network index and lends out a spare one for a time. Alloc searches up
 * from 0 and records its choice in the store, while Lend searches down from the top and keeps the
 * loan only in memory. FileIndexStore has its own lock and rewrites its JSON file on each change.
 */
#include "qvd/net/netindex.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"

namespace qv::net {

const base::Err ErrNoFreeNetwork = base::New("no free app network (253 apps on this host)");
const base::Err ErrNoApp = base::New("not found");
const base::Err ErrNoCheckNetwork = base::New("no free network for the check");

NetIndexes::NetIndexes(IndexStore& store, std::function<int()> borrowed)
    : store_(store), borrowed_(std::move(borrowed)) {}

Allocation NetIndexes::Alloc(const std::string& app) {
  std::lock_guard lock(mu_);
  Allocation out;
  auto have = store_.Lookup(app);
  if (!have) {
    out.err = have.error();
    return out;
  }
  // The outer result says whether the lookup worked, the inner optional whether the app has an
  // index yet.
  if (*have) {
    out.index = **have;
    return out;
  }
  std::set<int> taken;
  for (const auto& [_, i] : store_.Taken()) taken.insert(i);
  // The callback runs with mu_ held, so it must not call back into this object: the mutex is not
  // recursive.
  if (borrowed_) {
    if (int b = borrowed_(); b >= 0) taken.insert(b);
  }
  if (lent_ >= 0) taken.insert(lent_);
  for (int i = 0; i <= kMaxNetIndex; i++) {
    if (taken.count(i)) continue;
    base::Status st = store_.Put(app, i);
    out.index = i;
    out.fresh = true;
    // After a failed save the index is still returned along with the error, because Put keeps it
    // in memory and the next call will find it.
    if (!st) out.err = st.error();
    return out;
  }
  out.err = ErrNoFreeNetwork;
  return out;
}

base::Result<int> NetIndexes::Lend() {
  std::lock_guard lock(mu_);
  if (lent_ >= 0) return base::New("a backup check holds network " + std::to_string(lent_) + " already");
  std::set<int> taken;
  for (const auto& [_, i] : store_.Taken()) taken.insert(i);
  if (borrowed_) {
    if (int b = borrowed_(); b >= 0) taken.insert(b);
  }
  for (int i = kMaxNetIndex; i >= 0; i--) {
    if (taken.count(i)) continue;
    lent_ = i;
    return i;
  }
  return ErrNoCheckNetwork;
}

void NetIndexes::GiveBack(int index) {
  std::lock_guard lock(mu_);
  // An index that is not the one on loan changes nothing, so giving back twice does no harm.
  if (lent_ == index) lent_ = -1;
}

int NetIndexes::Lent() {
  std::lock_guard lock(mu_);
  return lent_;
}

base::Result<std::unique_ptr<FileIndexStore>> FileIndexStore::Open(std::string path) {
  std::unique_ptr<FileIndexStore> s(new FileIndexStore(path));
  struct stat st{};
  // Only a missing file means an empty store. Other lstat failures go on to ReadFile.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return s;
  QV_ASSIGN(std::string text, base::ReadFile(path, 1 << 20));
  auto doc = base::json::ParseStrict(text);
  if (!doc) return base::Wrap(doc.error(), "network indexes " + path);
  if (!doc->is_object()) return base::New("network indexes " + path + ": not a JSON object");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_number_integer()) continue;
    int64_t i = it.value().get<int64_t>();
    // The range is checked before narrowing to int, where 4294967297 would usually turn into 1. A
    // dropped entry leaves its app without an index.
    if (i < 0 || i > kMaxNetIndex) continue;
    s->idx_[it.key()] = int(i);
  }
  return s;
}

std::map<std::string, int> FileIndexStore::Taken() {
  std::lock_guard lock(mu_);
  return idx_;
}

base::Result<std::optional<int>> FileIndexStore::Lookup(const std::string& app) {
  std::lock_guard lock(mu_);
  if (auto it = idx_.find(app); it != idx_.end()) return std::optional<int>(it->second);
  return std::optional<int>();
}

base::Status FileIndexStore::Put(const std::string& app, int index) {
  std::lock_guard lock(mu_);
  idx_[app] = index;
  return save();
}

base::Status FileIndexStore::Forget(const std::string& app) {
  std::lock_guard lock(mu_);
  if (!idx_.erase(app)) return base::Ok();
  return save();
}

// Callers hold mu_ already; locking it here again would deadlock.
base::Status FileIndexStore::save() {
  base::json::Value o = base::json::Value::object();
  for (const auto& [k, v] : idx_) o[k] = v;
  return base::WriteFileAtomic(path_, base::json::MarshalIndent(o) + "\n", 0600);
}

}  // namespace qv::net
