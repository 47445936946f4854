// The machines this one is paired with, kept in machines.json. It is the
// only record of which signing key belongs to which host id, so it decides
// who may make signed calls here and where this machine sends its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace qv::pairing {

extern const base::Err ErrNameTaken;  // "pairing: a paired machine already has that name"

struct Machine {
  std::string name;  // unique within the store
  std::string host_id;  // the record's key
  std::string sign_key;
  std::string address;  // where calls to it go, in normal form
  std::chrono::system_clock::time_point paired{};
  int64_t uid = 0;  // the local user who paired it, and their group
  int64_t gid = 0;
  std::chrono::system_clock::time_point last_seen{};  // zero: never seen
  bool elsewhere = false;  // stands in another place

  // The decoded signing key, by the rules of a hello's.
  base::Result<std::string> Key() const;
  bool operator==(const Machine&) const = default;
};

class Store {
 public:
  // An empty store when nothing is at path; the file is made by the first
  // change. A file others may read or write, or that is not a plain file,
  // is refused unread.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  std::vector<Machine> List() const;
  size_t Len() const;
  // The first machine with exactly this name (case counts).
  std::optional<Machine> Get(const std::string& name) const;
  std::optional<Machine> ByHost(const std::string& host_id) const;
  // The signing key of a paired machine; nothing also when its stored key
  // does not decode.
  std::optional<std::string> KeyOf(const std::string& host_id) const;
  // Adds m, or replaces the machine with its host id in its place.
  base::Status Put(const Machine& m);
  // Whether no machine other than host_id has this name.
  bool NameFree(const std::string& name, const std::string& host_id) const;
  // The removed machine, when there was one; on a failed write it stays.
  base::Result<std::optional<Machine>> Remove(const std::string& host_id);
  // Runs change on the machine's record under the store's lock (change
  // must not call the store) and saves it; false for an unknown host id.
  base::Result<bool> Update(const std::string& host_id, const std::function<void(Machine&)>& change);
  // Records a call accepted from host_id: at most one write a minute,
  // unless it comes from a new online address, which is followed at once.
  // An address not in normal form is ignored.
  base::Status Seen(const std::string& host_id, const std::string& address,
                    std::chrono::system_clock::time_point now);

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Writes list to the file and, once it is there, makes it current.
  base::Status SaveLocked(std::vector<Machine> list);
  const Machine* FindLocked(const std::string& host_id) const;

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<Machine> list_;
};

// OpenStore(path): the same as Store::Open.
inline base::Result<std::unique_ptr<Store>> OpenStore(const std::string& path) { return Store::Open(path); }

}  // namespace qv::pairing
