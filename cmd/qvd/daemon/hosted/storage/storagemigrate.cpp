/*
 * Copies an app's storage folder into a mounted disk image and puts that image in the folder's
 * place. MigrateAll picks and orders the folders, and MigrateApp checks the room, makes the image
 * and runs the live copy. Switch then does the rest under the app's lock and the write hold. A
 * Move carries the paths, the folder's identity and the copy table from step to step, so its
 * methods must run in order: Prepare, CopyLive, Final, Last, SwitchTo. Recover works from what is
 * on disk alone and must run before a new move starts.
 */
#include "cmd/qvd/daemon/hosted/storage/storagemigrate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "qvd/backup/errors.h"
#include "qvd/runtime/services.h"
#include "qvd/safefs/safefs.h"
#include "qvd/storage/image.h"

namespace qv::daemon {

namespace {

// Recover finds leftovers by these names alone, so renaming one would strand what an interrupted
// move left under the old name. The first two live in the app's services folder, the third under
// the data root.
constexpr const char* kTempImage = "storage-migrate.img";
constexpr const char* kOldFolder = "storage.migrated";
constexpr const char* kMountsDir = "storage-migrate";

// Uses lstat, so a symlink counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::SysErr("rename " + from + " " + to, errno);
  return base::Ok();
}

// A missing file counts as removed, so callers can clear a leftover without checking for it first.
base::Status Unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + path, errno);
  return base::Ok();
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The order matters: Switch collects the running services in it, then stops and restarts them in
// that same order.
const std::vector<std::string>& StorageMoves::Kinds() {
  static const std::vector<std::string> kinds = {"storage", "imgproxy"};
  return kinds;
}

// One move of one app: the folder, the temporary image and where it is
// mounted, and the copy table its passes share.
struct StorageMoves::Move {
  explicit Move(const storage::Host& h) : host(h) {}
  // Held by reference, so the host must outlive the move.
  const storage::Host& host;
  std::string src, img, mnt, services;
  int64_t size = 0;
  uint32_t uid = 0;
  // Identity of the folder as Prepare found it; Same compares against it before the switch.
  dev_t dev = 0;
  ino_t ino = 0;
  // Made by CopyLive and dereferenced by Sync, so Final and Last can't run before CopyLive.
  std::unique_ptr<storage::CopyTable> tbl;

  storage::SyncResult Sync(const base::Context& ctx, storage::SyncOpts o) {
    return storage::Sync(ctx, src, mnt, o, uid, *tbl);
  }

  // Clears what an earlier try left, then makes and mounts a fresh image. It may fail halfway with
  // the image made or mounted, so the caller must call Abort on an error.
  base::Status Prepare() {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return base::SysErr("lstat " + src, errno);
    // Recorded before any copying, so a folder replaced at any time during the live passes is
    // noticed.
    dev = st.st_dev;
    ino = st.st_ino;
    QV_TRY(storage::UnmountImage(host, mnt));
    QV_TRY(Unlink(img));
    QV_TRY(base::MkdirAll(mnt, 0700));
    // For a mount point ending in storage-migrate/a1 this is the storage-migrate directory. The
    // chmod sets its mode whatever the umask or an existing directory had, which keeps other users
    // away from the half copy.
    const std::string parent = mnt.substr(0, mnt.rfind('/'));
    if (::chmod(parent.c_str(), 0700) != 0) return base::SysErr("chmod " + parent, errno);
    QV_TRY(storage::MakeImage(host, img, size));
    return storage::MountImage(host, img, mnt);
  }

  // Files changing inside the folder don't matter here, as later passes pick them up. Another
  // folder under the same name has a different device or inode and fails the test.
  bool Same() const {
    struct stat st {};
    return ::lstat(src.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  // The second pass picks up what changed while the first one ran. Both can be cancelled through
  // ctx, since nothing waits for them yet.
  base::Status CopyLive(const base::Context& ctx) {
    tbl = std::make_unique<storage::CopyTable>();
    if (auto r = Sync(ctx, {true, false, false}); r.err) return r.err;
    if (auto r = Sync(ctx, {true, true, false}); r.err) return r.err;
    // Flushes the bulk of the copy now, while writes still flow, rather than during the pause.
    return storage::SyncFs(mnt);
  }

  // The pass under the hold, then the checked one with storage stopped:
  // neither is cut short once writes wait for them.
  base::Status Final() {
    if (base::Err e = Sync(base::Context::Background(), {true, false, false}).err) return e;
    return base::Ok();
  }

  base::Result<storage::TreeCount> Last() {
    storage::SyncResult r = Sync(base::Context::Background(), {true, false, true});
    if (r.err) return r.err;
    // A difference in the tallies is an error, so the swap isn't reached and the folder stays in
    // use.
    if (r.src != r.dst) {
      return base::New(fmt::format("the copy doesn't match the folder (folder {} files, {} bytes; image {} files, {} "
                                   "bytes)",
                                   r.src.files, r.src.bytes, r.dst.files, r.dst.bytes));
    }
    return r.src;
  }

  // Swaps the image in for the folder F at the image path I, undoing each
  // step when a later one fails.
  base::Status SwitchTo(const std::string& F, const std::string& I, const std::function<void(std::string_view)>& at) {
    // The image leaves its temporary mount point first, because it is mounted again at F below.
    QV_TRY(storage::UnmountImage(host, mnt));
    const std::string aside = services + "/" + kOldFolder;
    QV_TRY(Rename(F, aside));
    at("switch:aside");
    // Each failure inside undoes its own steps and returns, so the folder's way back from aside is
    // written once, after the lambda.
    base::Status st = [&]() -> base::Status {
      int r;
      do r = ::mkdir(F.c_str(), 0750);
      while (r != 0 && errno == EINTR);
      if (r != 0) return base::SysErr("mkdir " + F, errno);
      // The deciding step: once the image stands at I, Recover keeps it and deletes the old
      // folder. Before that, Recover brings the folder back.
      if (auto moved = Rename(img, I); !moved) {
        (void)::rmdir(F.c_str());
        return moved;
      }
      at("switch:image");
      if (auto mounted = storage::MountImage(host, I, F); !mounted) {
        (void)::rename(I.c_str(), img.c_str());
        (void)::rmdir(F.c_str());
        return mounted;
      }
      return base::Ok();
    }();
    if (!st) {
      (void)::rename(aside.c_str(), F.c_str());
      return st;
    }
    (void)::rmdir(mnt.c_str());
    (void)::rmdir(mnt.substr(0, mnt.rfind('/')).c_str());
    return base::Ok();
  }

  // Gives the move up: the half image goes, the folder is never touched.
  void Abort(const base::Logger& log) {
    // When the unmount fails, the image file and mount point are left alone, and Recover tries
    // them again at the next start.
    if (auto st = storage::UnmountImage(host, mnt); !st) {
      log.Log("qvd: ERROR unmounting a storage move's half image: " + st.error().Message());
      return;
    }
    (void)::rmdir(mnt.c_str());
    (void)::rmdir(mnt.substr(0, mnt.rfind('/')).c_str());
    if (auto st = Unlink(img); !st) log.Log("qvd: ERROR removing a storage move's half image: " + st.error().Message());
  }
};

std::string StorageMoves::Mask(const std::string& app, std::string_view text) const {
  return u_.mask ? u_.mask(app, text) : std::string(text);
}

void StorageMoves::Note(const std::string& app, const std::string& text) { SupNote(u_.notes, app, "File storage", text); }

// Masks before cutting to 500 code points; the other way round, a secret split by the cut might no
// longer be recognised. The log gets the whole masked text.
void StorageMoves::Failed(const std::string& app, const base::Err& err) {
  const std::string masked = Mask(app, err.Message());
  u_.log.Log("qvd: ERROR moving " + app + "'s storage folder into an image: " + masked);
  Note(app, "File storage stays in its folder for now: its move into its own disk image didn't finish (" +
                base::CutCodePoints(masked, 500) + "). Nothing changed; it tries again at the next start.");
}

void StorageMoves::Recover() {
  if (!u_.images.On()) return;
  const storage::Host& host = u_.images.host();
  const std::string dir = u_.data_root + "/" + kMountsDir;
  // A missing directory just means there are no mounts to clear.
  if (DIR* d = ::opendir(dir.c_str())) {
    // The names are collected and the directory closed first, so entries aren't removed while it
    // is being read.
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& e : entries) {
      const std::string path = dir + "/" + e;
      if (auto st = storage::UnmountImage(host, path); !st) {
        u_.log.Log("qvd: ERROR unmounting a storage move's leftover image at " + path + ": " + st.error().Message());
        continue;
      }
      (void)::rmdir(path.c_str());
    }
  }
  (void)::rmdir(dir.c_str());
  // Goes through all apps, not just those with a mount point above, since a crash after the
  // unmount leaves an image or an old folder with no mount.
  for (const Project& p : u_.apps.All()) {
    const std::string services = ServicesDir(u_.data_root, p.id);
    for (const std::string& half : {services + "/" + kTempImage, services + "/" + kTempImage + ".new"}) {
      if (auto st = Unlink(half); !st)
        u_.log.Log("qvd: ERROR removing " + p.id + "'s half storage image: " + st.error().Message());
    }
    const std::string aside = services + "/" + kOldFolder;
    if (!Exists(aside)) continue;
    base::Status st = base::Ok();
    if (!Exists(services + "/storage.img")) {
      // The switch didn't get as far as placing the image: the folder comes
      // back. What stands at its name is the new, empty mount point.
      const std::string folder = ServiceDataDir(u_.data_root, p.id, "storage");
      // rmdir removes only an empty directory, so a folder with files in it stops the rollback
      // with an error instead of being lost. ENOENT is fine: the crash came before the mount point
      // was made.
      if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        st = base::SysErr("remove " + folder, errno);
      } else {
        st = Rename(aside, folder);
      }
    } else {
      st = base::RemoveTree(aside);
    }
    if (!st) u_.log.Log("qvd: ERROR finishing " + p.id + "'s storage move: " + st.error().Message());
  }
}

void StorageMoves::MigrateAll(const base::Context& ctx) {
  if (!u_.images.On()) return;
  struct Folder {
    std::string app;
    int64_t files = 0, bytes = 0;
  };
  std::vector<Folder> todo;
  for (const Project& p : u_.apps.All()) {
    if (Exists(ServicesDir(u_.data_root, p.id) + "/storage.img")) continue;
    const std::string folder = ServiceDataDir(u_.data_root, p.id, "storage");
    if (storage::FolderEmpty(folder)) continue;
    safefs::Usage use = safefs::Size(folder);
    if (use.err) {
      u_.log.Log("qvd: ERROR sizing " + p.id + "'s storage folder for its move into an image: " + use.err.Message());
      continue;
    }
    todo.push_back({p.id, int64_t(use.files), int64_t(use.bytes)});
  }
  // The tools are checked only when there is something to move, so other machines don't log an
  // error about them.
  if (todo.empty()) return;
  if (auto st = storage::CheckTools(u_.images.host()); !st) {
    u_.log.Log("qvd: ERROR storage folders stay folders: " + st.error().Message());
    return;
  }
  // Orders by bytes, then by file count: a folder of 10 bytes goes before one of 200000.
  std::sort(todo.begin(), todo.end(), [](const Folder& a, const Folder& b) {
    return a.bytes != b.bytes ? a.bytes < b.bytes : a.files < b.files;
  });
  for (const Folder& f : todo) {
    // Looked at between apps, so no new move begins once ctx has ended.
    if (ctx.Done()) return;
    MigrateApp(ctx, f.app, f.files, f.bytes);
  }
}

void StorageMoves::MigrateApp(const base::Context& ctx, const std::string& app, int64_t files, int64_t bytes) {
  auto p = u_.apps.Get(app);
  if (!p) return;
  const std::string services = ServicesDir(u_.data_root, app);
  base::Result<int64_t> free = [&]() -> base::Result<int64_t> {
    if (u_.free) return u_.free(services);
    QV_ASSIGN(storage::FsFigures f, storage::Figures(services));
    return f.free;
  }();
  if (!free) return Failed(app, free.error());
  // Room for the data, 3072 bytes a file and a flat 536870912 bytes. One file of 1000 bytes needs
  // 1000 + 3072 + 536870912 = 536874984 bytes free; exactly that much is enough.
  const int64_t needed = bytes + files * 3072 + 536870912;
  if (*free < needed) {
    Note(app, "File storage stays in its folder for now: moving its " + std::to_string(files) +
                  " files into its own disk image needs " + backup::Bytes(needed) + " free and this computer has " +
                  backup::Bytes(*free) + ". It tries again at the next start.");
    return;
  }
  auto index = u_.net_index(app);
  if (!index) return Failed(app, index.error());
  Move m(u_.images.host());
  m.services = services;
  m.src = ServiceDataDir(u_.data_root, app, "storage");
  m.img = services + "/" + kTempImage;
  m.mnt = u_.data_root + "/" + kMountsDir + "/" + app;
  m.size = StorageImages::ImageSize(*p);
  m.uid = runtime::ServiceUID(*index, "storage");
  Note(app, "Moving file storage (" + std::to_string(files) + " files) into its own disk image; the app keeps serving.");
  const Time began = Now();
  if (auto st = m.Prepare(); !st) {
    m.Abort(u_.log);
    return Failed(app, st.error());
  }
  At("prepared");
  if (auto st = m.CopyLive(ctx); !st) {
    m.Abort(u_.log);
    return Failed(app, st.error());
  }
  At("copied");
  auto switched = Switch(ctx, app, *index, m);
  // Switch has already called Abort on its own failures, so only the report is left to do.
  if (!switched) return Failed(app, switched.error());
  const auto& [pause, tally] = *switched;
  Note(app, fmt::format("File storage is in its own disk image: {} files ({}) copied and checked in {}; changes waited "
                        "{:.1f} s, and storage was stopped {:.1f} s for the switch.",
                        tally.files, backup::Bytes(tally.bytes), WaitWords(Now() - began), Seconds(pause.writes),
                        Seconds(pause.stopped)));
  // Done after the services are back and the lock is released, so a large delete holds nobody up.
  // If it fails, the move still counts, and Recover removes the folder at the next start.
  if (auto st = base::RemoveTree(services + "/" + kOldFolder); !st)
    u_.log.Log("qvd: ERROR removing " + app + "'s old storage folder: " + st.error().Message());
  At("done");
}

void StorageMoves::StartAgain(const base::Context& ctx, const std::string& app, int index,
                              const std::vector<std::string>& ran) {
  // Services that were stopped must come back even when ctx ended during the switch. One that
  // fails to start is logged and the rest are still started.
  const base::Context bg = base::Context::WithoutCancel(ctx);
  for (const std::string& s : ran) {
    if (auto st = u_.start(bg, app, index, s); !st)
      u_.log.Log("qvd: ERROR starting " + app + "'s " + s + " again after its storage move: " +
                 Mask(app, st.error().Message()));
  }
}

base::Result<std::pair<StorageMoves::Pause, storage::TreeCount>> StorageMoves::Switch(const base::Context& ctx,
                                                                                      const std::string& app,
                                                                                      int index, Move& m) {
  // Until the Let guard below exists, each early return has to call unlock itself.
  std::function<void()> unlock = u_.lock_app(app);
  // Looked up again because the app may have been removed during the live copy, which ran without
  // the lock.
  auto p = u_.apps.Get(app);
  if (!p) {
    m.Abort(u_.log);
    unlock();
    return p.error();
  }
  const std::string image = u_.images.ImagePath(app);
  if (Exists(image) || !m.Same()) {
    m.Abort(u_.log);
    unlock();
    return base::New("its storage folder changed while it was copied");
  }
  // Taken before anything is stopped; only these services are stopped and started again.
  std::vector<std::string> ran;
  for (const std::string& s : Kinds())
    if (u_.running(ctx, app, s)) ran.push_back(s);
  if (auto held = u_.freeze.Hold(ctx, app); !held) {
    m.Abort(u_.log);
    unlock();
    return held.error();
  }
  At("held");
  // From here every way out lets writes flow again, then the app's lock.
  struct Let {
    StorageFreeze& freeze;
    const std::string& app;
    std::function<void()>& unlock;
    // Runs after the return value is built, so the services have been started again before held
    // writes resume.
    ~Let() {
      freeze.Release(app);
      unlock();
    }
  } let{u_.freeze, app, unlock};
  const base::Context bg = base::Context::WithoutCancel(ctx);
  const Time t1 = Now();
  // Copies the remaining changes while the services still run, which leaves less for the pass with
  // storage stopped.
  if (auto st = m.Final(); !st) {
    m.Abort(u_.log);
    return st.error();
  }
  const Time t2 = Now();
  At("final");
  if (!ran.empty()) {
    if (auto st = u_.stop(bg, app, ran); !st) {
      m.Abort(u_.log);
      // The stop may have failed after stopping some of them, so all that ran are started.
      StartAgain(ctx, app, index, ran);
      return st.error();
    }
  }
  At("stopped");
  const Time t3 = Now();
  auto last = m.Last();
  if (last) {
    u_.log.Log(fmt::format("qvd: storage move of {}: the last copy with storage stopped took {:.2f} s", app,
                           Seconds(Now() - t3)));
    At("checked");
  }
  base::Status swapped = base::Ok();
  if (last) {
    // Covers both the swap and the Mark, so no holder of this lock sees the image in place but not
    // yet marked. It ends with the block, before the unmount and the restarts.
    auto ops = u_.images.LockOps();
    swapped = m.SwitchTo(u_.images.Folder(app), image, [this](std::string_view s) { At(s); });
    if (swapped) u_.images.Mark(app, true);
  }
  // Either the last pass failed and the folder was never moved, or SwitchTo has undone its steps,
  // so the services start on the plain folder again.
  if (!last || !swapped) {
    m.Abort(u_.log);
    StartAgain(ctx, app, index, ran);
    return last ? swapped.error() : last.error();
  }
  At("switched");
  // No service was running, so the image isn't left mounted. A failed unmount is only logged, as
  // the move itself is complete.
  if (ran.empty()) {
    if (auto st = u_.images.Unmount(app); !st)
      u_.log.Log("qvd: ERROR unmounting " + app + "'s storage image: " + st.error().Message());
  }
  StartAgain(ctx, app, index, ran);
  const Time t4 = Now();
  // Both times run until the services are started again. With t1 at 0 s, t2 at 2 s and t4 at 5 s,
  // writes waited 5 s and storage was stopped 3 s.
  return std::make_pair(Pause{t4 - t1, t4 - t2}, *last);
}

}  // namespace qv::daemon
