// The process's mount table, read from /proc/self/mountinfo: which source is
// mounted on a folder, and every mount point. Paths in the table are
// escaped (a space is "\040"); they are decoded before they are compared.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::storage {

inline constexpr const char* kMountinfo = "/proc/self/mountinfo";

struct MountPair {
  std::string point;
  std::string source;
};

// A field of the table decoded: a backslash and three octal digits up to
// 377 stand for that byte; any other backslash is kept.
std::string UnescapeMount(std::string_view field);

// The decoded (mount point, source) pairs in table order. Lines that don't
// have the table's shape are skipped. A read error comes back with the
// pairs read so far.
struct Mountinfo {
  std::vector<MountPair> pairs;
  base::Err err;
};
Mountinfo ReadMountinfo(const std::string& path = kMountinfo);

// The source of the top mount on folder (the path cleaned first); "" when
// nothing is mounted there. A table that can't be read is the error.
base::Result<std::string> MountSource(const std::string& folder, const std::string& table = kMountinfo);
// Every mount point, in table order.
base::Result<std::vector<std::string>> MountPoints(const std::string& table = kMountinfo);
// The mount points below folder (not folder itself), the deepest first, so
// that undoing them in this order never meets one that still holds another.
base::Result<std::vector<std::string>> MountPointsUnder(const std::string& folder,
                                                        const std::string& table = kMountinfo);

}  // namespace qv::storage
