// Turning a folder, a page or a zip on this computer into one uncompressed
// tar archive in a temporary file with no name, ready to be sent in parts.
// What may be sent is decided here, so a refusal costs no transfer; the
// receiving server checks everything again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace qv::remotes {

inline constexpr int64_t kMaxEntries = 20000;
inline constexpr int64_t kMaxBytes = int64_t{1} << 31;

struct Entry {
  std::string name;  // "/"-separated, never starting with "/"
  bool dir = false;
  int64_t size = 0;
  std::string src;  // where the bytes come from; "" for folders
};

// An archive that exists only while its file is open.
struct Packed {
  base::Fd f;
  int64_t size = 0;
  int64_t entries = 0;
  void Remove() { f.Reset(); }
};

base::Result<Packed> Pack(const std::string& source);
// Nil when this user can read the folder or file at abs, else
// QV-BUILD-028 naming it: the daemon can't say why it can't see a path
// without telling the caller about files only root may see.
base::Err Unreadable(const std::string& abs);
// The entries to send for an absolute path, in archive order.
base::Result<std::vector<Entry>> ScanSource(const std::string& abs);
// The entries below root, names relative to it.
base::Result<std::vector<Entry>> ScanFolder(const std::string& root);
bool SafeName(std::string_view name);
// One POSIX tar stream of the entries onto fd.
base::Status WriteTar(int fd, const std::vector<Entry>& entries);
// An app name (1 to 40 of a-z, 0-9 and "-") from a folder or file path.
std::string ProjectName(std::string_view path);

}  // namespace qv::remotes
