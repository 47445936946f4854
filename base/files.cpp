#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/fd.h"

namespace qv::base {

namespace {

std::mutex hook_mu;  // guards hook
testing::AtomicWriteHook hook;

Status RunHook(std::string_view step, const std::string& tmp) {
  std::lock_guard lk(hook_mu);
  if (!hook) return Ok();
  return hook(step, tmp);
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint64_t RandomNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("files: write " + what, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return SysErr("files: open " + dir, errno);
  if (::fsync(d.Get()) != 0) return SysErr("files: sync " + dir, errno);
  return Ok();
}

}  // namespace

void testing::SetAtomicWriteHook(AtomicWriteHook h) {
  std::lock_guard lk(hook_mu);
  hook = std::move(h);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirOf(path);
  std::string tmp;
  Fd f;
  for (int tries = 0; tries < 100; tries++) {
    tmp = fmt::format("{}/.tmp-{}", dir, RandomNumber());
    f.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (f || errno != EEXIST) break;
  }
  if (!f) return SysErr("files: create temporary file in " + dir, errno);

  // From here on every failure removes the temporary file, so the folder
  // never collects debris and path keeps its old content.
  auto fail = [&](Err e) -> Status {
    f.Reset();
    ::unlink(tmp.c_str());
    return e;
  };
  // The umask narrowed the mode given to open; fchmod sets it exactly.
  if (::fchmod(f.Get(), mode & 07777) != 0) return fail(SysErr("files: chmod " + tmp, errno));
  if (auto s = RunHook("write", tmp); !s) return fail(s.error());
  if (auto s = WriteAll(f.Get(), data, tmp); !s) return fail(s.error());
  // Without this a power loss shortly after the rename can leave an empty
  // file at path: the rename reaches the disk before the data does.
  if (auto s = RunHook("sync", tmp); !s) return fail(s.error());
  if (::fsync(f.Get()) != 0) return fail(SysErr("files: sync " + tmp, errno));
  // close can report a delayed write error on some file systems.
  if (::close(f.Release()) != 0) return fail(SysErr("files: close " + tmp, errno));
  if (auto s = RunHook("rename", tmp); !s) return fail(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysErr("files: rename " + tmp + " to " + path, errno));
  // The new file is in place; a failed flush of the folder only weakens the
  // guarantee against power loss, and path is not restorable now, so report
  // it without removing anything.
  if (auto s = RunHook("syncdir", tmp); !s) return s;
  return SyncDir(dir);
}

Result<std::string> ReadFile(const std::string& path, size_t max) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return SysErr("files: open " + path, errno);
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) return SysErr("files: stat " + path, errno);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max)
    return New(fmt::format("files: {} is larger than {} bytes", path, max));
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("files: read " + path, errno);
    }
    if (n == 0) break;
    // The size seen by fstat can change, and /proc files report 0: the
    // limit holds on what is actually read.
    if (out.size() + static_cast<size_t>(n) > max)
      return New(fmt::format("files: {} is larger than {} bytes", path, max));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return New("files: mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysErr("files: mkdir " + path, ENOTDIR);
  }
  // Each prefix ending before a slash, then the whole path.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return SysErr("files: mkdir " + part, ENOTDIR);
    }
    return SysErr("files: mkdir " + part, e);
  }
  return Ok();
}

Status EnsurePrivateDir(const std::string& path) {
  QV_TRY(MkdirAll(path, kPrivateDirMode));
  // Work on the folder through a descriptor so a swap of the path for a
  // link between the check and the chmod cannot redirect the chmod.
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return SysErr("files: open " + path, errno == ELOOP ? ENOTDIR : errno);
  struct stat st;
  if (::fstat(d.Get(), &st) != 0) return SysErr("files: stat " + path, errno);
  if ((st.st_mode & 07777) != kPrivateDirMode && ::fchmod(d.Get(), kPrivateDirMode) != 0)
    return SysErr("files: chmod " + path, errno);
  return Ok();
}

}  // namespace qv::base
