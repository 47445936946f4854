// The tree copy engine: one pass makes a destination folder tree match a
// source tree that its owner may be changing meanwhile. It makes missing
// folders, copies new and changed regular files (contents, kept
// attributes, the source's modification time as both times, and an owner
// of the caller's choosing), and removes what the source no longer has.
// Links, devices, pipes, sockets and files with a second hard link are
// never copied and never followed, and nothing outside the two trees is
// reached: every folder is opened beneath its tree's top through no link.
//
// Later passes of one move copy only what changed, which they find through
// a copy table in memory that remembers each file's inode and status-change
// time at its last copy, without reading file contents. A pass walks up to
// eight folders at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/err.h"
#include "qvd/storage/keyed_hash.h"

namespace qv::storage {

struct SyncOpts {
  bool fix = true;      // repair what differs (every pass of this system does)
  bool attrs = false;   // compare the kept attributes of files that look unchanged
  bool verify = false;  // check every copy made, and the attributes of files not checked yet
};

// A tally of regular files.
struct TreeCount {
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const TreeCount&) const = default;
};

// What the passes of one move know of the files they copied: path key to
// state, in 64 parts with a lock each. Bit 0 of a state means checked.
class CopyTable {
 public:
  CopyTable();
  CopyTable(const CopyTable&) = delete;
  CopyTable& operator=(const CopyTable&) = delete;

  // The key of a path relative to the tree's top.
  uint64_t Key(std::string_view rel) const;
  // A source file's state: its inode and status-change time, bit 0 clear.
  uint64_t State(const struct stat& st) const;
  std::optional<uint64_t> Get(uint64_t key);
  void Set(uint64_t key, uint64_t value);

 private:
  struct Part {
    std::mutex mu;  // guards m
    std::unordered_map<uint64_t, uint64_t> m;
  };
  HashKey seed_;
  std::array<Part, 64> parts_;
};

struct SyncResult {
  TreeCount src, dst;
  base::Err err;
};

// One pass from src into dst (both folders). The tops themselves are never
// changed; in dst's top, "lost+found" (the image's own) is never touched
// or counted, and the source's top-level "lost+found" is left out alike.
// uid owns every folder made and file copied when this process is root.
// The first error of any walker ends the pass; the others stop at their
// next folder.
SyncResult Sync(const base::Context& ctx, const std::string& src, const std::string& dst, const SyncOpts& o,
                uint32_t uid, CopyTable& tbl);

}  // namespace qv::storage
