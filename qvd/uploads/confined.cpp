/*
 * Resolves paths beneath a root handle with openat2, so the kernel itself enforces the confinement
 * during the walk. Mkdir and Create first open the parent this way, then act on the bare last name
 * relative to that handle.
 */
#include "qvd/uploads/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qv::uploads::confined {
namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// "a/b/c" gives {"a/b", "c"} and "c" gives {".", "c"}, so the leaf never holds a slash.
std::pair<std::string, std::string> SplitParent(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

base::Result<base::Fd> Open(int root, const std::string& rel, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a nonzero mode when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return base::Fd(static_cast<int>(fd));
    // EAGAIN means a rename or mount raced with the resolution of "..", so the lookup is retried.
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::SysErr("open " + rel, errno);
  }
}

base::Status Mkdir(int root, const std::string& rel, mode_t mode) {
  auto [parent, leaf] = SplitParent(rel);
  QV_ASSIGN(base::Fd dir, Open(root, parent, O_PATH | O_DIRECTORY));
  if (::mkdirat(dir.Get(), leaf.c_str(), mode) != 0) return base::SysErr("mkdir " + rel, errno);
  // mkdir honours the umask; the folder's mode must not depend on it.
  QV_ASSIGN(base::Fd made, Open(dir.Get(), leaf, O_RDONLY | O_DIRECTORY));
  // Needs the O_RDONLY handle: fchmod fails with EBADF on an O_PATH one.
  if (::fchmod(made.Get(), mode) != 0) return base::SysErr("chmod " + rel, errno);
  return base::Ok();
}

base::Result<base::Fd> Create(int root, const std::string& rel, mode_t mode) {
  auto [parent, leaf] = SplitParent(rel);
  QV_ASSIGN(base::Fd dir, Open(root, parent, O_PATH | O_DIRECTORY));
  // O_EXCL makes an existing leaf, even a dangling link, fail with EEXIST.
  int fd = ::openat(dir.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::SysErr("create " + rel, errno);
  base::Fd f(fd);
  if (::fchmod(fd, mode) != 0) return base::SysErr("chmod " + rel, errno);
  return f;
}

}  // namespace qv::uploads::confined
