/*
 * Carries an app's storage image from its making to its unmounting, and reads and writes the
 * folder it is mounted on. A service start goes through StorageDir, which calls Mount, which makes
 * the image if need be, mounts it and grows it. The record in mounted_ decides elsewhere whether
 * the image or a plain folder is measured, so each change of a mount is followed by Mark. ops_
 * isn't recursive: Mount, Unmount and Grow take it themselves and must not be called by a holder
 * of LockOps. Where both locks are needed, ops_ is taken first and mu_ only briefly inside it.
 */
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/files.h"
#include "base/io.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/runtime/services.h"
#include "qvd/safefs/safefs.h"

namespace qv::daemon {

using namespace std::chrono_literals;

std::string StorageImages::ImagePath(const std::string& app) const {
  return ServicesDir(u_.data_root, app) + "/storage.img";
}

std::string StorageImages::Folder(const std::string& app) const {
  return ServiceDataDir(u_.data_root, app, "storage");
}

// For a limit of 4096 MB the image is 4908384256 bytes, which is 4681 MiB: 4096 and a seventh
// more, in whole MiB.
int64_t StorageImages::ImageSize(const Project& p) { return storage::ImageSize(ResourcesOf(p).disk_mb); }

bool StorageImages::Imaged(const std::string& app) {
  std::lock_guard l(mu_);
  auto it = mounted_.find(app);
  return it != mounted_.end() && it->second;
}

void StorageImages::Mark(const std::string& app, bool mounted) {
  std::lock_guard l(mu_);
  if (mounted) {
    mounted_[app] = true;
  } else {
    mounted_.erase(app);
  }
}

// False is not a failure: the caller then works with the plain folder. An app without a record is
// an error, but only while images are on.
base::Result<bool> StorageImages::Mount(const std::string& app) {
  if (!u_.on) return false;
  QV_ASSIGN(Project p, u_.apps.Get(app));
  QV_TRY(storage::CheckTools(u_.host));
  std::lock_guard ops(ops_);
  const int64_t size = ImageSize(p);
  const std::string img = ImagePath(app), folder = Folder(app);
  struct stat st {};
  if (::stat(img.c_str(), &st) != 0) {
    // Only a missing image may lead to a new one. On another stat error an image may well exist,
    // so nothing is made.
    if (errno != ENOENT) return base::SysErr("stat " + img, errno);
    // Files of a plain folder stay where they are until they move in.
    if (!storage::FolderEmpty(folder)) return false;
    QV_TRY(base::MkdirAll(ServicesDir(u_.data_root, app), 0700));
    QV_TRY(storage::MakeImage(u_.host, img, size));
  }
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return base::SysErr("mkdir " + folder, errno);
  QV_TRY(storage::MountImage(u_.host, img, folder));
  Mark(app, true);
  // A failed grow is only logged, since the image still serves at its old size. The exception is
  // an image left unmounted, which GrowLocked shows by clearing the record, hence the check after
  // it.
  GrowLocked(app, img, folder, size);
  if (!Imaged(app)) return base::New("mount the storage image: it didn't mount again after its grow");
  return true;
}

void StorageImages::GrowLocked(const std::string& app, const std::string& img, const std::string& folder,
                               int64_t size) {
  auto g = storage::GrowImage(u_.host, img, folder, size, Offline(app));
  if (g) return;
  u_.log.Log("qvd: ERROR growing " + app + "'s storage image to its disk limit: " + g.error().Message());
  // A grow offline that couldn't mount the image again leaves it
  // unmounted: once more, else it counts as not mounted.
  auto source = storage::MountSource(folder, u_.host.mountinfo);
  // Still mounted means only the grow failed, and the record stays true. When the mount table
  // can't be read, the mount is tried as well.
  if (source && !source->empty()) return;
  if (auto again = storage::MountImage(u_.host, img, folder); !again) {
    u_.log.Log("qvd: ERROR mounting " + app + "'s storage image after its grow: " + again.error().Message());
    Mark(app, false);
  }
}

// The record is cleared only after the unmount succeeded; on an error it stays as it was.
base::Status StorageImages::Unmount(const std::string& app) {
  std::lock_guard ops(ops_);
  QV_TRY(storage::UnmountImage(u_.host, Folder(app)));
  Mark(app, false);
  return base::Ok();
}

base::Status StorageImages::DeleteUnmount(const std::string& app) {
  base::Status st = Unmount(app);
  if (st) return st;
  const auto* busy = base::As<storage::LoopBusyError>(st.error());
  if (busy == nullptr) return st;
  // Unmount returned before its own Mark, so the record is cleared here. It has also let go of
  // ops_, so the wait of up to 15 s below doesn't block other apps' mounts.
  Mark(app, false);
  if (!storage::LoopFreed(u_.host, busy->Dev(), busy->Backing(), 15s))
    u_.log.Log("qvd: " + app + "'s storage image is unmounted; its loop device " + busy->Dev() +
               " is still held and frees itself when let go");
  return base::Ok();
}

void StorageImages::Grow(const std::string& app) {
  auto p = u_.apps.Get(app);
  if (!p || !Imaged(app)) return;
  std::lock_guard ops(ops_);
  GrowLocked(app, ImagePath(app), Folder(app), ImageSize(*p));
}

void StorageImages::Sweep() {
  if (!u_.on) return;
  auto points = storage::MountPoints(u_.host.mountinfo);
  if (!points) {
    u_.log.Log("qvd: ERROR reading the mounts for the storage sweep: " + points.error().Message());
    return;
  }
  const std::string prefix = u_.data_root + "/projects/";
  for (const std::string& m : *points) {
    if (!m.starts_with(prefix)) continue;
    // For the mount point data_root/projects/a1/services/storage the rest is "a1/services/storage"
    // and the app "a1". Mounts elsewhere under projects are passed over.
    const std::string rest = m.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash + 1) != "services/storage") continue;
    const std::string app = rest.substr(0, slash);
    auto p = u_.apps.Get(app);
    // An app with no database record, or one whose storage isn't marked off, keeps its mount. An
    // app the registry doesn't give counts as deleted.
    if (p && !(p->database && p->database->storage_off)) {
      Mark(app, true);
      continue;
    }
    // A failure is logged and the loop goes on, so one stuck image doesn't keep the others from
    // being swept.
    if (auto st = Unmount(app); st) {
      u_.log.Log("qvd: unmounted the storage image of " + app + " (deleted or storage off)");
    } else {
      u_.log.Log("qvd: ERROR unmounting " + app + "'s storage image: " + st.error().Message());
    }
  }
}

base::Status StorageImages::Owned(const std::string& folder, int index) {
  // O_NOFOLLOW refuses a symbolic link in the folder's place, and the mode and owner are then
  // changed through this descriptor. A path swapped after the open therefore can't redirect fchmod
  // or fchown.
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) return base::New("storage folder " + folder + " is not a directory");
    return base::SysErr("open " + folder, errno);
  }
  if (::fchmod(dir.Get(), 0750) != 0) return base::SysErr("chmod " + folder, errno);
  if (u_.keep_owner) return base::Ok();
  const uid_t uid = runtime::ServiceUID(index, "storage");
  const gid_t gid = runtime::ServiceUID(index, "imgproxy");
  struct stat st {};
  // Nothing is changed when both ids already match, which also skips the chown replacement below.
  // That one gets only the user id, not the group.
  if (::fstat(dir.Get(), &st) == 0 && st.st_uid == uid && st.st_gid == gid) return base::Ok();
  if (u_.chown) return u_.chown(folder, uid);
  if (::fchown(dir.Get(), uid, gid) != 0) return base::SysErr("chown " + folder, errno);
  return base::Ok();
}

base::Result<std::string> StorageImages::StorageDir(const std::string& app, int index) {
  QV_TRY(Mount(app));
  const std::string folder = Folder(app);
  // Mount returns before making the folder when images are off, so it is made here too; one that
  // exists is fine.
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return base::SysErr("mkdir " + folder, errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::SysErr("lstat " + folder, errno);
  if (!S_ISDIR(st.st_mode)) return base::New("storage folder " + folder + " is not a directory");
  QV_TRY(Owned(folder, index));
  return folder;
}

// When the room can't be told, known stays false and the zeros in the other fields mean nothing.
// Full tests known first for that reason.
StorageRoom StorageImages::Room(const std::string& app) {
  if (u_.room) return u_.room(app);
  if (!Imaged(app)) return {};
  auto f = storage::Figures(Folder(app));
  if (!f) return {};
  return {f->free, f->free_inodes, true};
}

std::pair<int64_t, bool> StorageImages::Full(const std::string& app, std::string_view method, int status,
                                            int64_t sent) {
  if (status < 500 || method == "GET" || method == "HEAD" || method == "DELETE") return {0, false};
  StorageRoom r = Room(app);
  if (!r.known) return {0, false};
  if (r.inodes == 0) return {0, true};
  // The change needs its own size and 1 MiB to spare. With 2621440 bytes sent, 3670016 must be
  // free: 3 MiB (3145728) counts as full, 5 MiB doesn't.
  return {r.free, r.free < sent + 1048576};
}

base::Result<int64_t> StorageImages::Use(const std::string& app) {
  if (Imaged(app)) {
    QV_ASSIGN(storage::FsFigures f, storage::Figures(Folder(app)));
    return f.used;
  }
  struct stat st {};
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this gives the
  // space allocated to the image and not its length.
  if (::stat(ImagePath(app).c_str(), &st) == 0) return int64_t(st.st_blocks) * 512;
  return DiskBlocks(Folder(app));
}

int64_t StorageImages::Overhead(const std::string& app) { return Imaged(app) ? 1024 : 12288; }

// The image is mounted before the pause and unmounted after the resume. The result is that of the
// copy alone: failures to resume or unmount are logged and don't spoil a finished tar.
base::Status StorageImages::Archive(const base::Context& ctx, const std::string& app, const storage::TarSink& out) {
  bool mounted_here = false;
  struct stat st {};
  if (::stat(ImagePath(app).c_str(), &st) == 0 && !Imaged(app)) {
    QV_ASSIGN(mounted_here, Mount(app));
  }
  bool paused = false;
  const std::string container = runtime::ServiceID(app, "storage");
  // When the pause fails, paused stays false: the copy is made with the container running and
  // nothing is resumed. Whoever sets pause must set resume too, as it is called without a test.
  if (u_.pause && u_.storage_running && u_.storage_running(ctx, app)) paused = static_cast<bool>(u_.pause(ctx, container));
  base::Status st2 = storage::WriteStorageTar(ctx, Folder(app), out);
  if (paused) {
    // WithoutCancel lets the resume run even when the backup was cancelled; with ctx itself the
    // container could stay paused.
    if (auto r = u_.resume(base::Context::WithoutCancel(ctx), container); !r)
      u_.log.Log("qvd: ERROR resuming " + app + "'s file storage after its backup copy: " + r.error().Message());
  }
  if (mounted_here) {
    if (auto r = Unmount(app); !r)
      u_.log.Log("qvd: ERROR unmounting " + app + "'s storage image after its backup copy: " + r.error().Message());
  }
  return st2;
}

base::Status StorageImages::Place(const std::string& app, const std::string& tar, const std::string& folder,
                                  int index) {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  base::Fd f(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return base::SysErr("open " + tar, errno);
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return base::SysErr("stat " + tar, errno);
  const uid_t uid = runtime::ServiceUID(index, "storage");
  storage::TarOwner owner;
  if (u_.chown) {
    owner = [this, folder, uid](int, const std::string& name) { return u_.chown(folder + "/" + name, uid); };
  } else if (!u_.keep_owner) {
    // For "t/b/photo.jpg" the parent "t/b" is opened beneath root and "photo.jpg" changed inside
    // it; a name without a slash is changed in root directly. AT_SYMLINK_NOFOLLOW changes a link
    // itself, not its target. The storage user's id serves as the group as well, unlike on the
    // storage folder, whose group is imgproxy's.
    owner = [uid](int root, const std::string& name) -> base::Status {
      const size_t slash = name.rfind('/');
      base::Fd parent;
      if (slash != std::string::npos) {
        QV_ASSIGN(parent, safefs::OpenBeneath(root, name.substr(0, slash), O_RDONLY | O_DIRECTORY));
      }
      const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
      if (::fchownat(parent ? parent.Get() : root, base.c_str(), uid, uid, AT_SYMLINK_NOFOLLOW) != 0)
        return base::SysErr("chown " + name, errno);
      return base::Ok();
    };
  }
  base::FdReader r(f.Get());
  const int64_t disk_mb = ResourcesOf(p).disk_mb;
  QV_TRY(storage::ExtractStorageTar(r, folder, st.st_size, storage::StorageTarEntries(disk_mb, folder), owner));
  return base::Ok();
}

// Uses the same reader and entry limit as Place, but takes the disk limit as an argument, so it
// needs no app record. It sets no owners.
base::Result<int64_t> StorageImages::Check(const std::string& tar, int64_t disk_mb) {
  base::Fd f(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return base::SysErr("open " + tar, errno);
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return base::SysErr("stat " + tar, errno);
  base::FdReader r(f.Get());
  return storage::ExtractStorageTar(r, "", st.st_size, storage::StorageTarEntries(disk_mb, ""), nullptr);
}

}  // namespace qv::daemon
