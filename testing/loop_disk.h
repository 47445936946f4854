// A small ext4 disk of its own for one test: an image file on a loop
// device, mounted under dir/mnt or at mnt; a place on it fills up for real
// (the image is sparse: only what is written takes room). Mount()
// is empty where the machine can't make one (not root, no loop device),
// and tests then skip.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"

namespace qv::testing {

class LoopDisk {
 public:
  LoopDisk(const std::string& dir, int mb, std::string mnt = "") {
    if (::geteuid() != 0) return;
    std::string img = dir + "/disk.img";
    if (mnt.empty()) mnt = dir + "/mnt";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(mnt);
    auto r = Sh("truncate -s " + std::to_string(mb) + "M " + img +
                " && mkfs.ext4 -q -m 0 -E lazy_itable_init=0,lazy_journal_init=0 " + img +
                " && losetup --find --show " + img);
    if (!r.exit.Success()) return;
    dev_ = base::TrimSpace(r.out);
    if (::mount(dev_.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return;
    mnt_ = mnt;
  }
  ~LoopDisk() {
    if (!mnt_.empty()) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!dev_.empty()) Sh("losetup -d " + dev_);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;
  const std::string& Mount() const { return mnt_; }

 private:
  static base::RunResult Sh(const std::string& script) {
    base::Command c;
    c.argv = {"sh", "-c", script};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = std::chrono::seconds(120);
    auto r = c.Run(base::Context::Background());
    return r ? *r : base::RunResult{};
  }
  std::string dev_, mnt_;
};

}  // namespace qv::testing
