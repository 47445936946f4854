// What a test of storage images leaves on the machine, taken away when it
// ends, also when it fails: every mount below its folder (the deepest
// first) and every loop device whose backing file is in it. CanLoop tells
// whether this machine lets a test make them at all.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "qvd/storage/mounts.h"

namespace qv::testing {

// Root, a loop-control device and the e2fsprogs tools: what a real image
// needs. Tests skip with this reason otherwise.
inline std::string LoopMissing() {
  if (::geteuid() != 0) return "needs root for loop devices and mounts";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "needs /dev/loop-control";
  for (const char* t : {"/sbin/mkfs.ext4", "/sbin/resize2fs", "/sbin/e2fsck"})
    if (::access(t, X_OK) != 0) return std::string("needs e2fsprogs (") + t + ")";
  return "";
}

// The loop devices whose backing file lies below dir.
inline std::vector<std::string> LoopsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("loop")) continue;
    std::ifstream f(e.path() / "loop" / "backing_file");
    std::string backing;
    if (!std::getline(f, backing)) continue;
    if (backing.starts_with(dir + "/")) out.push_back("/dev/" + name);
  }
  return out;
}

// The mount points below dir (dir itself included), deepest first.
inline std::vector<std::string> MountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  auto points = storage::MountPoints();
  if (!points) return out;
  for (const auto& p : *points)
    if (p == dir || p.starts_with(dir + "/")) out.push_back(p);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

inline void DetachLoop(const std::string& dev) {
  base::Command c;
  c.argv = {"/sbin/losetup", "-d", dev};
  c.out = base::Output::Null();
  c.err = base::Output::Null();
  c.timeout = std::chrono::seconds(30);
  (void)c.Run(base::Context::Background());
}

// Unmounts and detaches everything of dir's; what stays is reported.
class LoopCleanup {
 public:
  explicit LoopCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~LoopCleanup() { Clean(); }
  LoopCleanup(const LoopCleanup&) = delete;
  LoopCleanup& operator=(const LoopCleanup&) = delete;

  // True when nothing was left.
  bool Clean() const {
    for (int round = 0; round < 3; round++) {
      for (const auto& m : MountsBelow(dir_)) ::umount2(m.c_str(), MNT_DETACH);
      for (const auto& d : LoopsBelow(dir_)) DetachLoop(d);
      if (MountsBelow(dir_).empty() && LoopsBelow(dir_).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  std::string dir_;
};

}  // namespace qv::testing
