#include "qvd/safefs/safefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"

namespace qv::safefs {

using base::Err;
using base::Result;
using base::Status;

const Err& ErrNotRegular() {
  static const Err e = base::New("safefs: not a regular file");
  return e;
}

const Err& ErrTooLarge() {
  static const Err e = base::New("safefs: file too large");
  return e;
}

const Err& SkipDir() {
  static const Err e = base::New("safefs: skip this directory");
  return e;
}

std::string PathError::Message() const {
  std::string m = "safefs: " + op_ + " " + path_ + ": ";
  m += Code() == EXDEV ? std::string("path escapes from its root") : base::ErrnoText(Code());
  return m;
}

namespace {

Err SysErr(std::string op, std::string_view path, int code) {
  return Err::Make<PathError>(std::move(op), std::string(path), code);
}

// Every path given to a Tree is resolved beneath its root: no absolute path,
// no ".." above it, no link whose target is absolute or climbs out, and no
// /proc magic link that could jump anywhere.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int Openat2(int dirfd, std::string_view path, uint64_t flags, uint64_t resolve, mode_t mode = 0) {
  std::string p(path);
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  for (int tries = 0;; ++tries) {
    long r = syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // EAGAIN: the kernel saw a rename race during a confined lookup and
    // asks for a retry; it never means the path is fine.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    return -1;
  }
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}



Entry::Type TypeOf(mode_t m) {
  if (S_ISDIR(m)) return Entry::Type::kDir;
  if (S_ISREG(m)) return Entry::Type::kRegular;
  if (S_ISLNK(m)) return Entry::Type::kSymlink;
  return Entry::Type::kOther;
}

Err NotRegular(std::string_view rel) {
  return base::WrapWith(ErrNotRegular(), std::string(rel) + ": " + ErrNotRegular().Message());
}

Status WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(SysErr("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// A link at the last step of a path: not a regular file, with the open's own
// words kept for the log.
Err LinkAtLastStep(std::string_view rel, const Err& cause) {
  return base::WrapWith(ErrNotRegular(),
                        std::string(rel) + ": " + ErrNotRegular().Message() + " (" + cause.Message() + ")");
}

}  // namespace

mode_t KeptMode(mode_t mode) {
  mode_t perm = mode & 0777;
  mode_t out = perm | 0444;
  if (perm & 0111) out |= 0111;
  return out & ~mode_t{0022};
}

// ---- File ----

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), info_(o.info_) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    CloseFd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    info_ = o.info_;
  }
  return *this;
}

File::~File() { CloseFd(fd_); }

int File::Release() { return std::exchange(fd_, -1); }

Status File::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return base::Ok();
  if (::close(fd) != 0 && errno != EINTR) return Err(SysErr("close", "", errno));
  return base::Ok();
}

// ---- Tree ----

Tree::Tree(Tree&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Tree& Tree::operator=(Tree&& o) noexcept {
  if (this != &o) {
    CloseFd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Tree::~Tree() { CloseFd(fd_); }

Status Tree::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0) ::close(fd);
  return base::Ok();
}

Result<Tree> Tree::OpenDir(std::string_view rel) const {
  int fd = Openat2(fd_, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kBeneath | RESOLVE_NO_SYMLINKS);
  if (fd < 0) return SysErr("open", rel, errno);
  return Tree(fd);
}

Result<base::Fd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  int fd = Openat2(dirfd, rel, static_cast<uint64_t>(flags) | O_NOFOLLOW, kBeneath | RESOLVE_NO_SYMLINKS, mode);
  if (fd < 0) return SysErr("open", rel, errno);
  return base::Fd(fd);
}

Result<Tree> Open(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err(SysErr("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::New(path + ": not a directory");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link or a file since the lstat above.
    if (errno == ELOOP || errno == ENOTDIR) return base::New(path + ": not a directory");
    return Err(SysErr("open", path, errno));
  }
  return Tree(fd);
}

Result<File> Tree::OpenRegular(std::string_view rel) const { return OpenRegularAt(fd_, rel); }

Result<File> OpenRegularAt(int dirfd, std::string_view rel) {
  // First a path-only handle: it names the entry without opening it, so a
  // device node is never opened and a pipe never waited on.
  base::Fd path(Openat2(dirfd, rel, O_PATH | O_NOFOLLOW, kBeneath));
  if (path.Get() < 0) {
    int code = errno;
    Err cause = SysErr("open", rel, code);
    if (code == ELOOP) return LinkAtLastStep(rel, cause);
    return cause;
  }
  struct stat pst {};
  if (::fstat(path.Get(), &pst) != 0) return Err(SysErr("stat", rel, errno));
  if (S_ISLNK(pst.st_mode)) {
    // What an open that refuses to follow a final link reports.
    return LinkAtLastStep(rel, SysErr("open", rel, ELOOP));
  }
  if (!S_ISREG(pst.st_mode)) return NotRegular(rel);

  // Reopen exactly that inode for reading through our own descriptor's
  // /proc entry; where /proc is missing, open the path again and insist on
  // the same inode below.
  const int rd_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string self = "/proc/self/fd/" + std::to_string(path.Get());
  int fd = ::open(self.c_str(), rd_flags);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    fd = Openat2(dirfd, rel, rd_flags | O_NOFOLLOW, kBeneath);
  }
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP) return NotRegular(rel);
    return Err(SysErr("open", rel, code));
  }
  base::Fd file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Err(SysErr("stat", rel, errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != pst.st_dev || st.st_ino != pst.st_ino) return NotRegular(rel);
  // Regular files ignore O_NONBLOCK, but a caller may hand the descriptor on.
  int fl = ::fcntl(file.Get(), F_GETFL);
  if (fl >= 0) ::fcntl(file.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return File(file.Release(), st);
}

Result<File> Tree::OpenOwnRegular(std::string_view rel) const {
  int fd = Openat2(fd_, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, kBeneath);
  if (fd < 0) {
    int code = errno;
    Err cause = SysErr("open", rel, code);
    if (code == ELOOP) return LinkAtLastStep(rel, cause);
    return cause;
  }
  base::Fd file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Err(SysErr("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return NotRegular(rel);
  return File(file.Release(), st);
}

Result<std::string> Tree::ReadRegular(std::string_view rel, uint64_t max) const {
  QV_ASSIGN(File f, OpenRegular(rel));
  uint64_t size = static_cast<uint64_t>(f.Info().st_size);
  if (size > max) {
    return base::WrapWith(ErrTooLarge(), std::string(rel) + ": " + ErrTooLarge().Message() + " (" +
                                             std::to_string(size) + " > " + std::to_string(max) + " bytes)");
  }
  // One byte more than allowed tells a file that grew since the fstat.
  std::string out;
  out.resize(static_cast<size_t>(size) + 1);
  uint64_t limit = max == UINT64_MAX ? max : max + 1;
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min<uint64_t>(out.size() * 2 + 4096, limit));
    ssize_t n = ::read(f.Fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysErr("read", rel, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max) return base::WrapWith(ErrTooLarge(), std::string(rel) + ": " + ErrTooLarge().Message());
  out.resize(got);
  return out;
}

bool Tree::IsRegular(std::string_view rel) const {
  base::Fd path(Openat2(fd_, rel, O_PATH | O_NOFOLLOW, kBeneath));
  if (path.Get() < 0) return false;
  struct stat st {};
  return ::fstat(path.Get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> Tree::Readlink(std::string_view rel) const {
  base::Fd path(Openat2(fd_, rel, O_PATH | O_NOFOLLOW, kBeneath));
  if (path.Get() < 0) return Err(SysErr("readlink", rel, errno));
  struct stat st {};
  if (::fstat(path.Get(), &st) != 0) return Err(SysErr("readlink", rel, errno));
  if (!S_ISLNK(st.st_mode)) return Err(SysErr("readlink", rel, EINVAL));
  std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(path.Get(), "", buf.data(), buf.size());
    if (n < 0) return Err(SysErr("readlink", rel, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // the link changed under us; read it again
  }
}

Status Tree::CopyFile(std::string_view rel, const std::string& dst, mode_t mode, const Writer& extra) const {
  QV_ASSIGN(File src, OpenRegular(rel));
  if (mode == kModeFromSource) mode = KeptMode(src.Info().st_mode);
  mode &= 07777;
  // O_EXCL never follows a link at the last step, O_NOFOLLOW says so twice.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return Err(SysErr("create", dst, errno));
  base::Fd dfd(out);
  // The creation mask must not decide the copy's mode.
  if (::fchmod(dfd.Get(), mode) != 0) return Err(SysErr("chmod", dst, errno));
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(src.Fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysErr("read", rel, errno));
    }
    if (n == 0) break;
    QV_TRY(WriteAll(dfd.Get(), dst, buf.data(), static_cast<size_t>(n)));
    if (extra) QV_TRY(extra(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  int fd = dfd.Release();
  if (::close(fd) != 0 && errno != EINTR) return Err(SysErr("close", dst, errno));
  return base::Ok();
}

namespace {

// Reads the folder rel (opened afresh, beneath the root, through no link at
// all: every step of a walk path was a real folder when we met it, so a link
// there now is a swap) and returns its entries in byte order.
Result<std::vector<Entry>> ReadDir(int root, const std::string& rel) {
  int fd = Openat2(root, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kBeneath | RESOLVE_NO_SYMLINKS);
  if (fd < 0) return Err(SysErr("open", rel, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int code = errno;
    ::close(fd);
    return Err(SysErr("opendir", rel, code));
  }
  std::vector<Entry> out;
  Err failure;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) failure = SysErr("readdir", rel, errno);
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = std::string(name);
    if (::fstatat(::dirfd(d), de->d_name, &e.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone between readdir and stat
      failure = SysErr("lstat", rel == "." ? e.name : rel + "/" + e.name, errno);
      break;
    }
    e.type = TypeOf(e.info.st_mode);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  if (failure) return failure;
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Status WalkAt(int root, const std::string& rel, const Entry& entry, const WalkFunc& fn) {
  if (auto st = fn(rel, entry, Err()); !st || !entry.IsDir()) {
    if (!st && st.error() == SkipDir() && entry.IsDir()) return base::Ok();
    return st;
  }
  auto children = ReadDir(root, rel);
  if (!children) {
    if (auto st = fn(rel, entry, children.error()); !st) {
      if (st.error() == SkipDir()) return base::Ok();
      return st;
    }
    return base::Ok();
  }
  for (const Entry& c : *children) {
    std::string crel = rel == "." ? c.name : rel + "/" + c.name;
    if (auto st = WalkAt(root, crel, c, fn); !st) {
      if (st.error() == SkipDir()) break;
      return st;
    }
  }
  return base::Ok();
}

}  // namespace

Status Tree::Walk(const WalkFunc& fn) const {
  Entry root;
  root.name = ".";
  if (::fstat(fd_, &root.info) != 0) return Err(SysErr("stat", ".", errno));
  root.type = TypeOf(root.info.st_mode);
  auto st = WalkAt(fd_, ".", root, fn);
  if (!st && st.error() == SkipDir()) return base::Ok();
  return st;
}

Result<std::string> ReadRegular(const std::string& path, uint64_t max) {
  std::string dir = ".", base = path;
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  QV_ASSIGN(Tree t, Open(dir));
  return t.ReadRegular(base, max);
}

Status CopyTree(const std::string& src, const std::string& dst, const Skip& skip) {
  QV_ASSIGN(Tree t, Open(src));
  return t.Walk([&](const std::string& rel, const Entry& e, const Err& err) -> Status {
    if (err) return err;
    if (rel != "." && skip && skip(rel, e)) {
      if (e.IsDir()) return SkipDir();
      return base::Ok();
    }
    std::string to = rel == "." ? dst : dst + "/" + rel;
    if (e.IsDir()) return base::MkdirAll(to, 0755);
    if (e.IsRegular()) return t.CopyFile(rel, to, kModeFromSource);
    return base::Ok();  // links, pipes, sockets and devices stay behind
  });
}

Usage Size(const std::string& dir) {
  Usage u;
  auto t = Open(dir);
  if (!t) {
    u.err = t.error();
    return u;
  }
  auto st = t->Walk([&](const std::string&, const Entry& e, const Err& err) -> Status {
    if (err) return err;
    if (e.IsRegular()) {
      u.bytes += static_cast<uint64_t>(e.info.st_size);
      ++u.files;
    }
    return base::Ok();
  });
  if (!st) u.err = st.error();
  return u;
}

}  // namespace qv::safefs
