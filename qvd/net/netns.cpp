/*
 * Makes a network namespace that a file keeps alive, and takes it down again. NewNetNS creates an
 * empty file, then a short-lived thread mounts its new namespace over it. RemoveNetNS unmounts
 * first and unlinks after.
 */
#include "qvd/net/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"

namespace qv::net {

namespace {
std::string errnoText(int e) { return std::strerror(e); }
}  // namespace

base::Result<std::string> NewNetNS(const std::string& dir) {
  std::string r = base::RandomHex(16);
  std::string path = fmt::format("{}/cni-{}-{}-{}-{}-{}", dir, r.substr(0, 8), r.substr(8, 4), r.substr(12, 4),
                                 r.substr(16, 4), r.substr(20, 12));
  // The file is only a mount point. O_EXCL turns a name already in use into an error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return base::New(fmt::format("create {}: {}", path, errnoText(errno)));
  ::close(fd);

  // The namespace is made by a thread that does nothing else and ends right
  // after: unshare moves only the calling thread, so the caller's threads
  // keep the namespace they had.
  std::string failure;
  // The thread writes failure and the caller reads it only after join, so no lock is needed.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + errnoText(errno);
      return;
    }
    // /proc/self would name the main thread's namespace, which unshare here did not change.
    if (::mount("/proc/thread-self/ns/net", path.c_str(), "none", MS_BIND, nullptr) != 0) {
      failure = fmt::format("mount {}: {}", path, errnoText(errno));
    }
  });
  t.join();
  if (!failure.empty()) {
    ::unlink(path.c_str());
    return base::New(failure);
  }
  return path;
}

base::Status RemoveNetNS(const std::string& path) {
  std::string failure;
  // EINVAL is what a file that is not a mount point gives, so a leftover plain file can still be
  // unlinked below.
  if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
    failure = fmt::format("unmount {}: {}", path, errnoText(errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (!failure.empty()) failure += "; ";
    failure += fmt::format("remove {}: {}", path, errnoText(errno));
  }
  if (!failure.empty()) return base::New("runtime: netns: " + failure);
  return base::Ok();
}

}  // namespace qv::net
