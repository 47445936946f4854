// Each app's file storage in an ext4 disk image of its own: "storage.img"
// in the app's services folder, attached to a loop device and mounted on
// the app's storage folder. Its size follows the app's disk limit (a
// seventh more for the file system's own blocks); it grows with the limit
// and never shrinks. This part makes, mounts, grows, unmounts and sweeps
// the images, keeps the record of which are mounted (rebuilt from the
// mount table at start), measures their use, tells the gateway when a
// failed write came from a full image, and writes and reads the storage
// tar a backup carries.
//
// Locks: ops_ is held through each whole make-and-mount, unmount and grow
// of every app (the storage move's switch takes it too); mu_ guards only
// mounted_, so Imaged, asked by the gateway on every storage request,
// never waits for a mount. Callers hold the app's own lock where they
// change the app's services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/storage/archive.h"
#include "qvd/storage/image.h"

namespace qv::daemon {

class AppRegistry;
struct Project;

// What the gateway learns of an image's room: free bytes (those open to
// unprivileged users) and free inodes, when they can be known.
struct StorageRoom {
  int64_t free = 0;
  uint64_t inodes = 0;
  bool known = false;
};

class StorageImages {
 public:
  struct Uses {
    base::Logger log;
    std::string data_root;
    AppRegistry& apps;
    // False under a test's sandbox engine: then no image is ever made,
    // mounted or swept, and storage folders stay plain folders.
    bool on = true;
    // The machine's loop devices and tools; tests point parts elsewhere.
    storage::Host host{};
    // In place of the image's own figures (a test of the full image).
    std::function<StorageRoom(const std::string& app)> room{};
    // Whether the app's storage or imgproxy runs: a grow that needs the
    // image unmounted waits for a moment when neither does.
    std::function<bool(const std::string& app)> in_use{};
    // The storage container: whether it runs, and pausing and resuming
    // it for a backup's copy (empty: the engine can't pause).
    std::function<bool(const base::Context&, const std::string& app)> storage_running{};
    std::function<base::Status(const base::Context&, const std::string& container)> pause{};
    std::function<base::Status(const base::Context&, const std::string& container)> resume{};
    // The owner change of the storage folder and of restored files (a
    // test's; it gets the owner id for both); empty: lchown. keep_owner:
    // none at all (a test's engine without one).
    std::function<base::Status(const std::string& path, int64_t id)> chown{};
    bool keep_owner = false;
  };

  explicit StorageImages(Uses u) : u_(std::move(u)) {}
  StorageImages(const StorageImages&) = delete;
  StorageImages& operator=(const StorageImages&) = delete;

  bool On() const { return u_.on; }
  const storage::Host& host() const { return u_.host; }
  std::string ImagePath(const std::string& app) const;
  std::string Folder(const std::string& app) const;
  // The image of the app's current disk limit.
  static int64_t ImageSize(const Project& p);

  // Makes the app's image when its storage folder is empty (or missing)
  // and mounts it there; mounted false, with no error, while images are
  // off or the folder still holds the files of a plain folder (they move
  // in later). A mounted image is grown to the disk limit.
  base::Result<bool> Mount(const std::string& app);
  // Unmounts the app's image; a storage::LoopBusyError when the loop
  // device stayed held (the record is then left as it was).
  base::Status Unmount(const std::string& app);
  // The same for app deletion: a device still held is logged and waited
  // for a while longer, and counts as done.
  base::Status DeleteUnmount(const std::string& app);
  // Grows a mounted image to the app's disk limit; failures are logged.
  void Grow(const std::string& app);
  bool Imaged(const std::string& app);
  void Mark(const std::string& app, bool mounted);
  // At start, once no storage service runs: the images of deleted apps
  // and of apps whose storage is off are unmounted, the others counted as
  // mounted again.
  void Sweep();
  // The lock of every mount, unmount and grow.
  std::unique_lock<std::mutex> LockOps() { return std::unique_lock<std::mutex>(ops_); }

  // The folder a start of storage or imgproxy mounts: the image mounted
  // when it can be, then the folder 0750, owned by the storage service's
  // user with imgproxy's as its group.
  base::Result<std::string> StorageDir(const std::string& app, int index);

  StorageRoom Room(const std::string& app);
  // After the storage service failed a request that came through the
  // gateway: whether the image is full, and what it has left.
  std::pair<int64_t, bool> Full(const std::string& app, std::string_view method, int status, int64_t sent);
  // The bytes the app's storage takes on disk; an error with ENOENT as
  // its errno when it has none.
  base::Result<int64_t> Use(const std::string& app);
  // What the gateway adds to the app's disk use for each object made.
  int64_t Overhead(const std::string& app);

  // The storage tar of the app's storage folder into out, the storage
  // container paused meanwhile when it runs and the engine can pause it,
  // and an unmounted image mounted for that time only.
  base::Status Archive(const base::Context& ctx, const std::string& app, const storage::TarSink& out);
  // Reads a restored storage tar into the app's fresh storage folder,
  // every made entry owned by the storage service's user.
  base::Status Place(const std::string& app, const std::string& tar, const std::string& folder, int index);
  // Checks a storage tar against an app's disk limit; its regular files.
  static base::Result<int64_t> Check(const std::string& tar, int64_t disk_mb);

 private:
  base::Status Owned(const std::string& folder, int index);
  // Grows the mounted image to size, logging a failure; ops_ is held.
  void GrowLocked(const std::string& app, const std::string& img, const std::string& folder, int64_t size);
  bool Offline(const std::string& app) const { return !u_.in_use || !u_.in_use(app); }

  Uses u_;
  std::mutex ops_;  // every mount, unmount and grow
  std::mutex mu_;   // guards mounted_
  std::map<std::string, bool> mounted_;
};

}  // namespace qv::daemon
