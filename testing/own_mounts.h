// A mount namespace of its own for a test program that mounts storage
// images and loop disks, taken as root before any thread starts. The
// machine's root here propagates nothing, so a program that makes a mount
// namespace while a test's image is mounted (another test's network
// namespace, a sandbox starting) keeps its own copy of that mount, and the
// copy holds the image's loop device until the program ends: the test's
// unmount then waits for a device that isn't let go. In a namespace of its
// own only the test and its children see its mounts, and what a failed test
// leaves mounted goes with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qv::testing {

// Empty when done or not needed; otherwise why it failed.
inline std::string TakeOwnMounts() {
  if (::geteuid() != 0) return "";
  // A test's child that runs the test program again (to be killed halfway,
  // say) must share the test's mounts: it stays where it is.
  std::error_code ec, parent_ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto parent = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", parent_ec);
  if (!ec && !parent_ec && self == parent) return "";
  // unshare moves only the calling thread; one started before would go on
  // mounting in the machine's namespace.
  const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), {});
  if (tasks != 1) return std::to_string(tasks) + " threads before the mount namespace";
  // Slave: the machine's mounts still show here, ours never go out.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    return std::string("a mount namespace of its own: ") + std::strerror(errno);
  return "";
}

}  // namespace qv::testing
