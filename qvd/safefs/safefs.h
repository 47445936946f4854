// Safe reading of file trees that users control.
//
// The daemon runs as root and reads app folders, unpacked uploads, fetched
// repositories, build outputs, releases and restored backups. Any of them may
// hold planted symbolic links, named pipes, devices or huge files, or have
// entries swapped while we read. A Tree resolves every path inside one root
// folder that cannot be left (openat2 with RESOLVE_BENEATH and no magic
// links), never follows a link at the last step of an open, never blocks on a
// pipe, and reads or copies only regular files. Every descriptor it makes is
// close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::safefs {

// "safefs: not a regular file": a read or copy of anything but a regular
// file. Recognise it with base::Is through any wrapping.
const base::Err& ErrNotRegular();
// "safefs: file too large": a read beyond the caller's maximum.
const base::Err& ErrTooLarge();
// Returned by a Walk visitor: on a folder, leave out everything below it; on
// any other entry, leave out the rest of the folder that holds it.
const base::Err& SkipDir();

// A failed system call on a path: "safefs: <op> <path>: <reason>". A path
// that would leave its root reads "path escapes from its root" (code EXDEV).
// base::ErrnoOf finds its code.
class PathError : public base::SysError {
 public:
  PathError(std::string op, std::string path, int code)
      : base::SysError("safefs: " + op + " " + path, code), op_(std::move(op)), path_(std::move(path)) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_, path_;
};

// A mode argument with every bit set asks CopyFile to take KeptMode of the
// source's mode.
inline constexpr mode_t kModeFromSource = static_cast<mode_t>(~0u);

// The mode a copy gets: the source's permission bits made readable by all,
// executable by all when any execute bit was set, and writable only by the
// owner. Set-user-id, set-group-id and sticky never pass.
// 0600 -> 0644, 0700 -> 0755, 0777 -> 0755, 0444 -> 0444.
mode_t KeptMode(mode_t mode);

// An open file that belongs to the caller; closed when destroyed.
class File {
 public:
  File() = default;
  File(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  // What fstat said of the open file when it was opened.
  const struct stat& Info() const { return info_; }
  // Hands the descriptor over; the File no longer closes it.
  int Release();
  base::Status Close();

 private:
  int fd_ = -1;
  struct stat info_ {};
};

// One entry met by Walk, examined without following a link.
struct Entry {
  enum class Type { kDir, kRegular, kSymlink, kOther };
  std::string name;  // the last path element; "." for the root
  Type type = Type::kOther;
  struct stat info {};  // lstat-style information of the entry itself

  bool IsDir() const { return type == Type::kDir; }
  bool IsRegular() const { return type == Type::kRegular; }
  bool IsSymlink() const { return type == Type::kSymlink; }
};

// The visiting function of Walk. err is set when the entry's folder could not
// be read (the entry is then the folder itself, visited a second time);
// returning it, or any error, stops the walk; SkipDir leaves things out.
using WalkFunc = std::function<base::Status(const std::string& rel, const Entry& entry, const base::Err& err)>;

// Tells whether CopyTree leaves an entry out (a folder with all below it).
using Skip = std::function<bool(const std::string& rel, const Entry& entry)>;

// An extra destination of CopyFile's bytes (a digest, say); an error stops
// the copy.
using Writer = std::function<base::Status(std::string_view bytes)>;

// A handle on one root folder. All paths given to a Tree are relative to it.
// It has no state besides its descriptor, so several tasks may share one.
class Tree {
 public:
  Tree() = default;
  Tree(Tree&& o) noexcept;
  Tree& operator=(Tree&& o) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  // The root's descriptor, for callers that need *at calls of their own.
  int Fd() const { return fd_; }

  // Opens rel for reading as a regular file: non-blocking, close-on-exec,
  // never through a link at the last step. A link, pipe, device, socket or
  // folder fails with ErrNotRegular; a missing or escaping path with the
  // system's error.
  base::Result<File> OpenRegular(std::string_view rel) const;
  // The same answers as OpenRegular in one open and one fstat, for a tree
  // that only this process writes and that holds nothing but folders,
  // regular files and links (a release's copy): with no device or pipe
  // there, opening the entry itself is harmless, so the path-only handle
  // and the reopen are spared. The descriptor stays non-blocking, which
  // reads of a regular file ignore. Never use it on a tree a user controls.
  base::Result<File> OpenOwnRegular(std::string_view rel) const;
  // The whole content of the regular file rel; more than max bytes (also a
  // file that grows while it is read) fails with ErrTooLarge.
  base::Result<std::string> ReadRegular(std::string_view rel, uint64_t max) const;
  // Whether rel names a regular file (a link at the last step is not
  // followed); any failure reads as false.
  bool IsRegular(std::string_view rel) const;
  // The target text of the link rel (returned, not resolved).
  base::Result<std::string> Readlink(std::string_view rel) const;
  // Copies the regular file rel to the new file dst (outside the tree; it
  // must not exist) with mode (kModeFromSource: KeptMode of the source),
  // feeding extra the same bytes when given.
  base::Status CopyFile(std::string_view rel, const std::string& dst, mode_t mode,
                        const Writer& extra = nullptr) const;
  // Visits "." and then every entry below it, in byte order within each
  // folder, never following a link.
  base::Status Walk(const WalkFunc& fn) const;
  // The folder rel as a Tree of its own; no link on the way is followed.
  base::Result<Tree> OpenDir(std::string_view rel) const;

  base::Status Close();

 private:
  friend base::Result<Tree> Open(const std::string& path);
  explicit Tree(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens rel below the open folder dirfd for writing or making what the
// caller controls (open(2) flags and the mode of a file it creates): no
// link anywhere on the way, the last step included, and nothing outside.
base::Result<base::Fd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Tree::OpenRegular below any open folder: rel is resolved beneath dirfd.
base::Result<File> OpenRegularAt(int dirfd, std::string_view rel);

// Opens the folder path as a Tree. A symbolic link (also one to a folder) or
// any other non-folder fails with "<path>: not a directory".
base::Result<Tree> Open(const std::string& path);

// Opens the folder of path as a Tree and reads its last element.
base::Result<std::string> ReadRegular(const std::string& path, uint64_t max);

// Copies the folders and regular files of src into dst (folders 0755 and
// regular files with KeptMode); links and special files are left out.
base::Status CopyTree(const std::string& src, const std::string& dst, const Skip& skip = nullptr);

// The regular files below a folder: their total size and number. On an error
// the sums so far come back with it.
struct Usage {
  uint64_t bytes = 0;
  uint64_t files = 0;
  base::Err err;
};
Usage Size(const std::string& dir);

}  // namespace qv::safefs
