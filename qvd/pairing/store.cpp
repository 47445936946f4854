/*
 * Keeps a list of machines in memory and mirrors it in one JSON file. Open checks and reads that
 * file once; after that, lookups are answered from list_ under mu_ and hand out copies. Put,
 * Remove, Update and Seen each build a changed copy of the list and pass it to SaveLocked, which
 * replaces list_ only after the file is written, so a failed write leaves the old list in force.
 * Helpers ending in Locked expect the caller to hold mu_, which is not recursive.
 */
#include "qvd/pairing/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "qvd/pairing/pairing.h"

namespace qv::pairing {

using base::Err;
using base::Result;
using base::Status;

const Err ErrNameTaken = base::New("pairing: a paired machine already has that name");

namespace {

// A list of paired machines is a few kilobytes; anything near this is not one.
constexpr size_t kMaxFile = 16 << 20;

struct File {
  std::vector<Machine> machines;
};

template <class V>
void Fields(V& v, File& f) {
  v.Field("machines", f.machines);
}

}  // namespace

// These keys are the file format: reading is lenient, so after a rename here the old key in
// existing files would be skipped silently. The two kOmitEmpty members are missing from the file
// while they hold their zero value.
template <class V>
void Fields(V& v, Machine& m) {
  namespace json = base::json;
  v.Field("name", m.name)
      .Field("host_id", m.host_id)
      .Field("sign_key", m.sign_key)
      .Field("address", m.address)
      .Field("paired", m.paired)
      .Field("uid", m.uid)
      .Field("gid", m.gid)
      .Field("last_seen", m.last_seen, json::kOmitEmpty)
      .Field("elsewhere", m.elsewhere, json::kOmitEmpty);
}
void DecodeFields(base::json::Decoder& d, Machine& m) { base::json::ReadFields(d, m); }
namespace {
void DecodeFields(base::json::Decoder& d, File& f) { base::json::ReadFields(d, f); }
}  // namespace

Result<std::string> Machine::Key() const { return DecodeSignKey(sign_key); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> s(new Store(path));
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the S_ISREG test below even when its
  // target is a proper 0600 file.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file means a new store. Any other failure is returned, since an empty store
    // in its place would let the next change write over the existing list.
    if (errno == ENOENT) return s;
    return base::New(fmt::format("pairing: lstat {}: {}", path, std::strerror(errno)));
  }
  // The mask 077 covers every group and other bit: 0640 leaves 040 and is refused, 0400 leaves 0
  // and passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
    return base::New(fmt::format("pairing: {} must be a file only its owner can read (0600)", path));
  auto data = base::ReadFile(path, kMaxFile);
  if (!data) return base::Wrap(data.error(), "pairing");
  File f;
  if (auto st2 = base::json::Unmarshal(*data, f, base::json::Mode::kLenient); !st2)
    return base::Wrap(st2.error(), fmt::format("pairing: {}", path));
  s->list_ = std::move(f.machines);
  return s;
}

std::vector<Machine> Store::List() const {
  std::lock_guard lock(mu_);
  return list_;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

std::optional<Machine> Store::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : list_)
    if (m.name == name) return m;
  return std::nullopt;
}

// The pointer leads into list_, so it holds only while mu_ is held and until SaveLocked replaces
// the list.
const Machine* Store::FindLocked(const std::string& host_id) const {
  for (const auto& m : list_)
    if (m.host_id == host_id) return &m;
  return nullptr;
}

std::optional<Machine> Store::ByHost(const std::string& host_id) const {
  std::lock_guard lock(mu_);
  if (const Machine* m = FindLocked(host_id)) return *m;
  return std::nullopt;
}

std::optional<std::string> Store::KeyOf(const std::string& host_id) const {
  std::lock_guard lock(mu_);
  const Machine* m = FindLocked(host_id);
  if (m == nullptr) return std::nullopt;
  auto key = m->Key();
  if (!key) return std::nullopt;
  return *key;
}

bool Store::NameFree(const std::string& name, const std::string& host_id) const {
  std::lock_guard lock(mu_);
  for (const auto& m : list_)
    if (m.name == name && m.host_id != host_id) return false;
  return true;
}

Status Store::Put(const Machine& m) {
  std::lock_guard lock(mu_);
  // The machine's own record is exempt, so it can be stored again under the name it already has.
  for (const auto& o : list_)
    if (o.name == m.name && o.host_id != m.host_id) return ErrNameTaken;
  std::vector<Machine> next = list_;
  bool replaced = false;
  for (auto& o : next)
    if (o.host_id == m.host_id) {
      o = m;
      replaced = true;
      break;
    }
  if (!replaced) next.push_back(m);
  return SaveLocked(std::move(next));
}

Result<std::optional<Machine>> Store::Remove(const std::string& host_id) {
  std::lock_guard lock(mu_);
  const Machine* found = FindLocked(host_id);
  if (found == nullptr) return std::optional<Machine>();
  // Copied before saving, because SaveLocked replaces list_ and found would then dangle.
  Machine gone = *found;
  std::vector<Machine> next;
  for (const auto& o : list_)
    if (o.host_id != host_id) next.push_back(o);
  QV_TRY(SaveLocked(std::move(next)));
  return std::optional<Machine>(std::move(gone));
}

Result<bool> Store::Update(const std::string& host_id, const std::function<void(Machine&)>& change) {
  std::lock_guard lock(mu_);
  if (FindLocked(host_id) == nullptr) return false;
  std::vector<Machine> next = list_;
  for (auto& o : next)
    if (o.host_id == host_id) {
      // Runs on the copy, so its edits are dropped if the save fails.
      change(o);
      break;
    }
  QV_TRY(SaveLocked(std::move(next)));
  return true;
}

Status Store::Seen(const std::string& host_id, const std::string& address,
                   std::chrono::system_clock::time_point now) {
  std::string addr = address;
  if (!addr.empty()) {
    auto normal = CheckAddress(addr);
    if (!normal || *normal != addr) addr.clear();
  }
  std::lock_guard lock(mu_);
  const Machine* m = FindLocked(host_id);
  if (m == nullptr) return base::Ok();
  // A machine never seen has last_seen at the epoch, so its first call gets past this test.
  if (now - m->last_seen < std::chrono::seconds(60) && (addr.empty() || addr == m->address)) return base::Ok();
  std::vector<Machine> next = list_;
  for (auto& o : next)
    if (o.host_id == host_id) {
      o.last_seen = std::chrono::floor<std::chrono::seconds>(now);
      if (!addr.empty()) o.address = addr;
      break;
    }
  return SaveLocked(std::move(next));
}

Status Store::SaveLocked(std::vector<Machine> list) {
  File f{list};
  auto doc = base::json::Encode(f);
  // An empty list is still a list.
  if (!doc["machines"].is_array()) doc["machines"] = base::json::Value::array();
  std::string text = base::json::MarshalIndent(doc) + "\n";
  // "root/data/machines.json" gives "root/data"; a path without a slash gives an empty dir, and no
  // folder is made.
  std::string dir = path_.substr(0, path_.find_last_of('/') == std::string::npos ? 0 : path_.find_last_of('/'));
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0755); !st) return base::Wrap(st.error(), "pairing");
  }
  // Open refuses a file with wider permissions than this, so the mode here and the mask there
  // belong together.
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st) return base::Wrap(st.error(), "pairing");
  list_ = std::move(list);
  return base::Ok();
}

}  // namespace qv::pairing
