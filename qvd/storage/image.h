// An app's file storage as an ext4 file system of its own: a sparse image
// file attached to a loop device (the kernel detaches it by itself once the
// file system is unmounted and nobody holds it) and mounted on the app's
// storage folder. This is the machine's side of it: the tools and kernel it
// needs, making, mounting, growing and unmounting one image. Which image
// belongs to which app, and when, is the daemon's.
//
// Error texts are lower-case clauses that complete the caller's sentence
// ("make the storage image: ..."), with the cause kept in the chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"
#include "qvd/storage/mounts.h"

namespace qv::storage {

// What the machine gives these calls; the defaults are the real ones. Tests
// point them at fakes (a missing control device, an old mke2fs) or step in
// between two steps of an attach.
struct Host {
  // The folders mkfs.ext4, resize2fs, e2fsck and mke2fs are looked up in,
  // ':'-separated; empty: the process's PATH, else the usual system folders.
  std::string tool_path;
  std::string loop_control = "/dev/loop-control";
  std::string loop_prefix = "/dev/loop";
  std::string sys_block = "/sys/block";
  std::string mountinfo = kMountinfo;
  std::vector<std::string> modprobe = {"modprobe", "loop"};
  // The kernel's release; empty: uname's. An empty answer counts as one
  // that can't be read.
  std::function<std::string()> kernel;
  // Called with the free device number, before the device is configured.
  std::function<void(int n)> before_configure;
};

// The product name the tool messages tell the user to install again.
inline constexpr const char* kProduct = "Quorvane";

// "the storage image's loop device <dev> wasn't freed": the unmount worked,
// the device is still held. Backing is the file it held when unmounted.
class LoopBusyError final : public base::ErrorBase {
 public:
  LoopBusyError(std::string dev, std::string backing) : dev_(std::move(dev)), backing_(std::move(backing)) {}
  std::string Message() const override { return "the storage image's loop device " + dev_ + " wasn't freed"; }
  const std::string& Dev() const { return dev_; }
  const std::string& Backing() const { return backing_; }

 private:
  std::string dev_;
  std::string backing_;
};

// A failed storage write that came from a full image; left is what the
// image has free.
class StorageFullError final : public base::ErrorBase {
 public:
  explicit StorageFullError(int64_t left) : left_(left) {}
  std::string Message() const override { return "the app's storage image is full"; }
  int64_t Left() const { return left_; }

 private:
  int64_t left_;
};

// The image of an app whose disk limit is disk_mb (0: 4096): that many MiB
// and a seventh more, for the file system's own blocks and inodes.
int64_t ImageSize(int64_t disk_mb);

// Whether a version text ("1.47.0", "6.8.0-45-generic") is at least
// major.minor: its first two parts, split at "." and "-", must read as
// decimal numbers.
bool VersionAtLeast(std::string_view version, int major, int minor);

// The tools (e2fsprogs 1.44 or newer) and the kernel (4.13 or newer) the
// images need; the first one missing is the error, worded for the user.
base::Status CheckTools(const Host& h);

// Runs an e2fsprogs tool; a failure is "<tool>: <failure>: <its output>".
base::Status RunE2fs(const Host& h, const std::string& tool, const std::vector<std::string>& args);

// Makes a sparse image of size bytes at path through "<path>.new", with
// the file system the storage needs.
base::Status MakeImage(const Host& h, const std::string& path, int64_t size);

// Attaches the open image to a free loop device, configured in one step
// with autoclear; the open device comes back.
base::Result<base::Fd> LoopAttach(const Host& h, int image_fd);
// Attaches the image and mounts it on folder.
base::Status LoopMount(const Host& h, const std::string& image, const std::string& folder);
// Mounts the image on folder unless something is mounted there already; a
// mount that fails is repaired once with e2fsck -p and tried again.
base::Status MountImage(const Host& h, const std::string& image, const std::string& folder);

// Unmounts whatever is mounted on folder (nothing: nothing to do) and
// waits up to wait for its loop device to free: a LoopBusyError when it
// stays held.
base::Status UnmountImage(const Host& h, const std::string& folder,
                          std::chrono::milliseconds wait = std::chrono::seconds(5));
// The file the loop device dev holds; empty when it holds none or is
// letting go of it.
std::string LoopBacking(const Host& h, const std::string& dev);
// Whether the loop device dev let go of backing (what LoopBacking said
// while it held the image) within wait: it is detached, or holds another
// file (names are handed out again at once).
bool LoopFreed(const Host& h, const std::string& dev, const std::string& backing, std::chrono::milliseconds wait);

// The size of the file system inside an image and of one of its block
// groups, read from its superblock. mkfs.ext4 and resize2fs leave out a
// last group too small to hold its own tables, so a file system that fills
// its image is up to one group smaller than it.
struct FsExtent {
  int64_t bytes = 0;
  int64_t group = 0;
};
base::Result<FsExtent> FsSize(const std::string& image);

// Grows the mounted image and its file system to size; an image never
// shrinks. When the kernel refuses to grow the file system while it is
// mounted and offline is set, it is unmounted, checked, grown and mounted
// again. Without offline the image file keeps its new length, and the next
// grow finishes the file system.
base::Status GrowImage(const Host& h, const std::string& image, const std::string& folder, int64_t size,
                       bool offline);

// True when folder is missing or holds no entry; one that can't be opened
// for another reason is not empty.
bool FolderEmpty(const std::string& folder);

// Flushes the file system that holds folder.
base::Status SyncFs(const std::string& folder);

// The figures of the file system at folder: free bytes (those open to
// unprivileged users), free inodes, and the bytes in use.
struct FsFigures {
  int64_t free = 0;
  uint64_t free_inodes = 0;
  uint64_t inodes = 0;
  int64_t used = 0;
};
base::Result<FsFigures> Figures(const std::string& folder);

}  // namespace qv::storage
