// Whole-file helpers: the atomic writer behind every state file, bounded
// reads, folder creation and the private modes of secrets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::base {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces path with data so that a reader (or a crash, or a power loss)
// sees either the old file whole or the new one whole. The bytes go to a
// fresh ".tmp-<random>" file in path's folder, which gets exactly mode
// (the umask does not apply), is written, flushed to disk, renamed over
// path, and then the folder is flushed so the rename itself survives a
// power loss. On any failure the temporary file is removed and path is left
// as it was. The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The file's contents; a file larger than max bytes is refused with an
// error naming the limit rather than read in part.
Result<std::string> ReadFile(const std::string& path, size_t max);

// Makes path and any missing parents with mode (subject to the umask, as
// mkdir is); folders that already exist are left as they are. A path
// component that exists and is not a folder fails.
Status MkdirAll(const std::string& path, mode_t mode);

// Makes path (and its parents) if missing and sets it to 0700. Fails when
// path exists as something other than a folder, a symbolic link included.
Status EnsurePrivateDir(const std::string& path);

// Removes path with everything below it, as rm -r would, but safe against
// a tree whose owner changes it meanwhile: every folder is opened beneath
// the descriptor of the one that holds it, never through a link (a link is
// removed, not followed), and nothing on another file system is entered.
// path's own parent folder is reached as given, so it must be a folder that
// only we control. A missing path is no error; the first failure is
// returned after everything else that could go has gone.
Status RemoveTree(const std::string& path);
// The same for the entry name of the open folder dirfd.
Status RemoveTreeAt(int dirfd, const std::string& name);

namespace testing {
// Called by RemoveTree before it opens each folder below the top one, with
// the folder's path as shown in errors. Tests only, like the hook below.
void SetRemoveTreeHook(std::function<void(const std::string& path)> hook);

// Called by WriteFileAtomic before each step ("write", "sync", "rename",
// "syncdir") with the temporary file's path; a failed Status makes that step
// fail. Pass nullptr to remove. Tests only: not thread-safe against writers
// running at the same time.
using AtomicWriteHook = std::function<Status(std::string_view step, const std::string& tmp_path)>;
void SetAtomicWriteHook(AtomicWriteHook hook);
}  // namespace testing

}  // namespace qv::base
