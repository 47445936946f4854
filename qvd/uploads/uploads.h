// The upload store: code users send to the daemon, kept as one folder per
// upload under the data root. The daemon runs as root but never unpacks an
// upload itself: it makes an empty folder owned by the uploader and a run
// function unpacks the stream into it as that user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/io.h"
#include "base/result.h"

namespace qv::base::json {
class Decoder;
}

namespace qv::uploads {

// Entry and byte limits of one unpacked upload.
struct Limits {
  int64_t entries = 0;
  int64_t bytes = 0;
};
inline constexpr Limits kDefaultLimits{20000, int64_t{2} << 30};

// What an upload holds once unpacked.
struct Info {
  std::string kind;  // "folder", "page", "files" or "zip"; empty while it arrives
  std::string source_name;
  std::string title;
};
// Reads an Info from a result line.
void DecodeFields(base::json::Decoder& d, Info& i);

const base::Err& ErrRoot();      // "uploads: never for root"
const base::Err& ErrNotFound();  // "uploads: no such upload"
const base::Err& ErrLowDisk();   // "uploads: low on disk space"
const base::Err& ErrStalled();   // "uploads: upload stopped arriving"
const base::Err& ErrNoPage();    // "uploads: can't tell which page to show"

class QuotaError : public base::ErrorBase {
 public:
  explicit QuotaError(int64_t n) : n(n) {}
  std::string Message() const override { return "uploads: " + std::to_string(n) + " uploads waiting"; }
  int64_t n;
};

class TooBigError : public base::ErrorBase {
 public:
  explicit TooBigError(std::string limit) : limit(std::move(limit)) {}
  std::string Message() const override { return "upload too big: " + limit; }
  std::string limit;  // "20000 files" or "2147483648 bytes"
};

class RejectError : public base::ErrorBase {
 public:
  RejectError(std::string reason, std::string name) : reason(std::move(reason)), name(std::move(name)) {}
  std::string Message() const override;
  std::string reason;
  std::string name;
};

// The helper, running as uid with gid as its only group, can't reach the
// upload's folder: folder is the first one on the way that it can't pass.
class UnreachableError : public base::ErrorBase {
 public:
  UnreachableError(std::string folder, int64_t uid, base::Err cause)
      : folder(std::move(folder)), uid(uid), cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override;
  std::string folder;
  int64_t uid;
  base::Err cause;  // what the helper said
};

// The first place on the way to path that uid, with gid as its only group
// (as the helpers run), may not pass: a folder without search
// permission for it, or path itself when it is a file it may not execute.
// Only the part of path that exists is looked at; folders with an access
// control list are taken as passable, since their bits don't tell.
std::optional<std::string> Unpassable(const std::string& path, int64_t uid, int64_t gid);

base::Err TooBigFiles(int64_t entries);
base::Err TooBigBytes(int64_t bytes);
base::Err Reject(std::string reason, std::string name = "");

// Unpacks one upload's stream into dir as uid and gid within the limits.
using RunFunc = std::function<base::Result<Info>(const base::Context& ctx, int64_t uid, int64_t gid,
                                                 const std::string& dir, Limits limits, base::Reader& body)>;

struct DiskStat {
  uint64_t total = 0;
  uint64_t available = 0;
};
using StatfsFunc = std::function<base::Result<DiskStat>(const std::string& path)>;
// The file system's size, from statfs: blocks and blocks free to users.
base::Result<DiskStat> Statfs(const std::string& path);

// True when some app still uses that upload folder. Called with the store's
// lock held: it must not call back into the store.
using InUse = std::function<bool(const std::string& dir)>;

struct Config {
  std::string dir;
  Limits limits;
  int64_t per_uid_bytes = 0;  // default 4 GiB
  int64_t per_uid_count = 0;  // default 10
  double max_disk_use = 0;    // default 0.85
  std::chrono::nanoseconds stall{0};  // default 60 s
  std::chrono::nanoseconds ttl{0};    // default 24 h
  std::function<std::chrono::system_clock::time_point()> now;
  StatfsFunc statfs;
  RunFunc run;
  // Gives a path to a user without following a final link.
  std::function<base::Status(const std::string& path, int64_t uid, int64_t gid)> chown;
};

struct Upload {
  std::string id;  // 32 lower-case hex digits
  int64_t uid = 0;
  int64_t gid = 0;
  std::string maker;
  int64_t bytes = 0;
  std::chrono::system_clock::time_point created;
  std::string dir;
  Info info;
};

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> New(Config cfg);

  struct Created {
    std::string id;
    Info info;
  };
  // Takes in one upload; returns once it is unpacked or refused.
  base::Result<Created> Create(const base::Context& ctx, int64_t uid, int64_t gid, const std::string& maker,
                               int64_t declared, base::Reader& body);
  base::Result<Upload> Get(int64_t uid, const std::string& maker, const std::string& id) const;
  base::Status Remove(int64_t uid, const std::string& maker, const std::string& id, const InUse& in_use);
  // Frees the upload whose folder is dir or dir's parent.
  base::Status Release(const std::string& dir, const InUse& in_use);
  std::optional<int64_t> Owner(const std::string& dir) const;
  void GC(const InUse& in_use);

  const Config& config() const { return cfg_; }

 private:
  explicit Manager(Config cfg) : cfg_(std::move(cfg)) {}
  base::Result<Info> Extract(const base::Context& ctx, const Upload& u, Limits limits, base::Reader& body);
  // What the uploads of uid and maker other than except hold; mu_ held.
  struct Held {
    int64_t n = 0;
    int64_t bytes = 0;
  };
  Held HeldBy(int64_t uid, const std::string& maker, const std::string& except) const;
  const Upload* FindByFolder(const std::string& dir) const;

  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, Upload> uploads_;
};

// The folder an app takes as its source: the lone sub-folder when the
// upload holds exactly one entry and it is a folder, else the upload folder.
std::string ProjectDir(const std::string& upload_dir);

// The default run function: the daemon's own program as
// "internal-extract", as the uploader (groups cleared) when that is not us.
RunFunc CommandRunner(std::string self);

}  // namespace qv::uploads
