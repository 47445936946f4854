// Uploads in parts: a caller away from this computer sends a big upload in
// parts of a fixed size, so that a broken connection costs one part. Each
// upload is one sparse file in the parts folder with every part written at
// its offset; once all parts are there the whole file goes to the daemon's
// upload intake in a background task. Uploads in parts live in memory and
// in that folder only, so a restart forgets them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/identity.h"
#include "core/api/records.h"
#include "core/errors/errors.h"

namespace qv::api {

class Server;
struct Req;
struct Answer;

// The answer of every route of uploads in parts.
struct UploadParts {
  std::string id;
  int64_t size = 0;
  int64_t part_size = 0;
  int64_t parts = 0;
  std::vector<int64_t> received;
  std::string state;  // "receiving", "unpacking", "ready" or "failed"
  std::optional<Upload> upload;
  std::optional<errors::Error> error;
};
Json ToJSON(const UploadParts& v);

// A size the way the catalogue's sentences show it: "2 GB", "500 MB",
// "1000 bytes" (rounded down).
std::string SizeText(int64_t bytes);

inline constexpr int64_t kDefaultPartSize = int64_t{16} << 20;
// Uploads of one owner that may be receiving or unpacking at once.
inline constexpr int kPartsPerOwner = 2;

class PartsStore {
 public:
  explicit PartsStore(Server& s) : s_(s) {}

  Answer Start(Req& r);
  Answer Put(Req& r);
  Answer Get(Req& r);
  Answer Done(Req& r);
  Answer Delete(Req& r);

 private:
  struct Entry {
    std::string owner;
    std::string path;
    UploadParts view;
    std::vector<bool> got;
    Time last{};
    int busy = 0;
  };
  void SweepLocked(Time now);
  // The caller's upload under id, with the lock held; nullptr (lock
  // released) when it is not the caller's or not there.
  Entry* Find(Req& r, const std::string& id, std::unique_lock<std::mutex>& lock);
  void Unpack(const base::Context& ctx, const Cred& cred, const std::string& id, const std::string& path,
              int64_t size);
  int64_t PartSize() const;

  Server& s_;
  std::mutex mu_;
  std::map<std::string, Entry> by_;
};

}  // namespace qv::api
