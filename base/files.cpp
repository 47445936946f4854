#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <vector>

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

std::mutex remove_hook_mu;  // guards remove_hook
std::function<void(const std::string&)> remove_hook;

void RunRemoveHook(const std::string& shown) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lk(remove_hook_mu);
    h = remove_hook;
  }
  if (h) h(shown);
}

// Folders held open at once on the way down; below that depth folders are
// moved up to the top one and taken from there, so a tree of any depth is
// removed without running out of descriptors.
constexpr size_t kHeldFolders = 32;
// Walks over the whole tree: a tree whose owner keeps changing it is given
// up on after kPasses that met a change (the error says what stayed), and
// any tree after kMaxPasses (a depth of some 30,000 folders).
constexpr int kPasses = 4;
constexpr int kMaxPasses = 1024;

// The names in the open folder fd, without "." and "..". Reading them all
// before removing any keeps the listing well defined.
Result<std::vector<std::string>> FolderNames(int fd, const std::string& shown) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return SysErr("files: open " + shown, errno);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int e = errno;
    ::close(own);
    return SysErr("files: list " + shown, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return SysErr("files: list " + shown, e);
  return names;
}

// Empties the open folder top. Only entries of folders reached from top
// without a link and on top's file system are removed: whoever can change
// the tree could remove those entries themselves, so swapping a folder for
// a link, or moving one away meanwhile, gains them nothing.
Status EmptyFolder(int top, const std::string& shown) {
  struct stat tst;
  if (::fstat(top, &tst) != 0) return SysErr("files: stat " + shown, errno);
  Err first;
  auto note = [&first](Err e) {
    if (!first) first = std::move(e);
  };
  uint64_t moved = 0;
  struct Frame {
    int fd;
    Fd own;  // empty for top, which the caller holds
    std::string shown, name;
    std::vector<std::string> names;
    size_t next = 0;
  };
  int changed = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    auto names = FolderNames(top, shown);
    if (!names) return names.error();
    if (names->empty()) break;
    // What this pass fails at is what stays; an earlier pass's failures
    // were undone or are met again.
    first = Err();
    bool again = false, deeper = false;
    std::vector<Frame> stack;
    stack.push_back(Frame{top, Fd(), shown, "", std::move(*names)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.names.size()) {
        Frame done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) break;
        done.own.Reset();
        if (::unlinkat(stack.back().fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          note(SysErr("files: remove " + done.shown, errno));
        continue;
      }
      const std::string n = f.names[f.next++];
      const std::string s = f.shown + "/" + n;
      const int at = f.fd;
      // Most entries are files: unlinked at once, without a look first.
      // Linux refuses a folder with EISDIR, and only then is it looked at.
      if (::unlinkat(at, n.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        note(SysErr("files: remove " + s, errno));
        continue;
      }
      struct stat st;
      if (::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(SysErr("files: lstat " + s, errno));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        // A file again by now: the next pass takes it.
        again = true;
        continue;
      }
      if (st.st_dev != tst.st_dev) {
        note(SysErr("files: remove " + s, EXDEV));
        continue;
      }
      if (stack.size() >= kHeldFolders) {
        for (;;) {
          std::string to = ".rm-" + std::to_string(moved++);
          if (::renameat2(at, n.c_str(), top, to.c_str(), RENAME_NOREPLACE) == 0) {
            deeper = true;
          } else if (errno == EEXIST) {
            continue;
          } else if (errno != ENOENT) {
            note(SysErr("files: move " + s, errno));
          }
          break;
        }
        continue;
      }
      RunRemoveHook(s);
      int cfd = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        // Swapped for a link or a file meanwhile: the next pass unlinks it.
        if (errno == ELOOP || errno == ENOTDIR) again = true;
        else if (errno != ENOENT) note(SysErr("files: open " + s, errno));
        continue;
      }
      Fd child(cfd);
      struct stat cst;
      if (::fstat(cfd, &cst) != 0) {
        note(SysErr("files: stat " + s, errno));
        continue;
      }
      if (cst.st_dev != tst.st_dev) {
        note(SysErr("files: remove " + s, EXDEV));
        continue;
      }
      auto inner = FolderNames(cfd, s);
      if (!inner) {
        note(inner.error());
        continue;
      }
      stack.push_back(Frame{cfd, std::move(child), s, n, std::move(*inner)});
    }
    // A pass that only moved deep folders up made progress; one that met a
    // change, or left something that was added meanwhile, counts.
    if (deeper && !again) continue;
    if (pass > 0 || again) {
      if (++changed >= kPasses) break;
    }
  }
  if (first) return first;
  return Ok();
}

}  // namespace

void testing::SetRemoveTreeHook(std::function<void(const std::string& path)> h) {
  std::lock_guard lk(remove_hook_mu);
  remove_hook = std::move(h);
}

namespace {

Status RemoveEntry(int dirfd, const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return New("files: remove " + shown + ": not a name in its folder");
  for (int tries = 0; tries < kPasses; ++tries) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ok();
      return SysErr("files: lstat " + shown, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
      if (errno == EISDIR) continue;
      return SysErr("files: remove " + shown, errno);
    }
    RunRemoveHook(shown);
    Fd top(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
      if (errno == ENOENT) return Ok();
      if (errno == ELOOP || errno == ENOTDIR) continue;
      return SysErr("files: open " + shown, errno);
    }
    Status emptied = EmptyFolder(top.Get(), shown);
    top.Reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      int e = errno;
      if (!emptied) return emptied;
      return SysErr("files: remove " + shown, e);
    }
    return emptied;
  }
  return New("files: remove " + shown + ": it kept changing while it was removed");
}

}  // namespace

Status RemoveTreeAt(int dirfd, const std::string& name) { return RemoveEntry(dirfd, name, name); }

Status RemoveTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) {
    if (errno == ENOENT) return Ok();
    return SysErr("files: open " + dir, errno);
  }
  return RemoveEntry(d.Get(), name, path);
}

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
