// Where backup objects are kept: this computer's folder, a folder on
// another disk, a storage bucket. Every place stores the object's bytes as
// they are, under the object's name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "qvd/backup/format.h"

namespace qv::backup {

struct Object {
  std::string name;
  int64_t size = 0;
  Time time{};
};

class Place {
 public:
  virtual ~Place() = default;
  virtual base::Status Delete(const base::Context& ctx, const std::string& name) = 0;
  // Free bytes, or nullopt when the place cannot tell.
  virtual std::optional<int64_t> Free(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<base::Reader>> Get(const base::Context& ctx, const std::string& name) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Kind() const = 0;
  virtual base::Result<std::vector<Object>> List(const base::Context& ctx, const std::string& prefix) = 0;
  // Stores the whole stream under name, reading it to its end, or fails
  // leaving nothing under the name.
  virtual base::Status Put(const base::Context& ctx, const std::string& name, base::Reader& r) = 0;
};

// The device number of a path (following links).
using DeviceFunc = std::function<base::Result<dev_t>(const std::string& path)>;

// The name of the kernel's own file system that a folder on a file system
// of type magic (statfs's f_type) lies on, the one named fstype where the
// mount table names it: proc, sysfs, devtmpfs, cgroup and the like hold no
// disk, so no backup belongs there. Empty for a file system that keeps
// files.
std::string SystemFileSystem(int64_t magic, const std::string& fstype);

// Why the folder dir, on a file system of type magic (named fstype where
// the mount table names it), keeps no copy that outlives the system's next
// start: the system's own file systems, those kept in memory (tmpfs,
// ramfs), and anything inside /proc or /sys. Empty for a folder on a disk.
std::string NotOnADisk(int64_t magic, const std::string& fstype, const std::string& dir);

// What a folder place's record keeps of who it is for and which folder it
// is: both are checked whenever the place is made from the record.
struct FolderPin {
  // The user who added it: the daemon writes anywhere, so the folder must
  // be one they can search and write themselves. 0: root, or a place
  // recorded before the user was.
  uid_t uid = 0;
  gid_t gid = 0;
  // The folder it was added on; 0 and 0 until that is known.
  dev_t dev = 0;
  ino_t ino = 0;
};

class Folder final : public Place {
 public:
  base::Status Delete(const base::Context& ctx, const std::string& name) override;
  std::optional<int64_t> Free(const base::Context& ctx) override;
  base::Result<std::unique_ptr<base::Reader>> Get(const base::Context& ctx, const std::string& name) override;
  std::string ID() const override { return id_; }
  std::string Kind() const override { return kind_; }
  base::Result<std::vector<Object>> List(const base::Context& ctx, const std::string& prefix) override;
  // First removes the temporary files that writes of an earlier run, cut
  // short, left where this write's leftovers would lie (LeftoverScope).
  base::Status Put(const base::Context& ctx, const std::string& name, base::Reader& r) override;
  const std::string& Dir() const { return dir_; }
  // The folder it is, for its record.
  dev_t PinnedDev() const { return pin_dev_; }
  ino_t PinnedIno() const { return pin_ino_; }
  struct Space {
    int64_t free = 0, total = 0;
  };
  base::Result<Space> GetSpace() const;

 private:
  friend base::Result<std::unique_ptr<Folder>> NewLocal(const std::string&, const std::string&, const std::string&);
  friend base::Result<std::unique_ptr<Folder>> NewFolderDev(const std::string&, const std::string&, const std::string&,
                                                            DeviceFunc, const FolderPin&);
  base::Result<int> OpenDir() const;
  base::Err WriteErr(base::Err e) const;
  std::string id_, kind_, dir_, data_root_;
  DeviceFunc dev_;
  // A folder place on a drive is the very folder it was made on: its path
  // is opened without following any link and must lead to the same
  // device and inode at every use.
  bool pinned_ = false;
  dev_t pin_dev_ = 0;
  ino_t pin_ino_ = 0;
};

base::Result<std::unique_ptr<Folder>> NewComputer(const std::string& data_root);
base::Result<std::unique_ptr<Folder>> NewLocal(const std::string& id, const std::string& kind, const std::string& dir);
// A folder place on another drive than data_root's. With a pin, the
// folder must also be the one it names and one its user can write.
base::Result<std::unique_ptr<Folder>> NewFolderDev(const std::string& id, const std::string& dir,
                                                   const std::string& data_root, DeviceFunc dev = nullptr,
                                                   const FolderPin& pin = {});

// Nil when the place has room for need bytes (this computer keeps a tenth
// of its disk free).
base::Status HasRoom(const base::Context& ctx, Place& p, int64_t need);

// Writes the backup straight into the place, through a pipe: nothing is
// spooled.
base::Result<Manifest> Save(const base::Context& ctx, Place& p, const std::string& name, const Identity& key,
                            const Input& in);
struct SaveAllResult {
  Manifest manifest;
  std::map<std::string, base::Err> failed;
};
SaveAllResult SaveAll(const base::Context& ctx, const std::vector<Place*>& places, const std::string& name,
                      const Identity& key, const Input& in);

}  // namespace qv::backup
