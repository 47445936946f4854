#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "base/users.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/names.h"
#include "qvd/backup/place.h"
#include "qvd/safefs/safefs.h"

namespace qv::backup {
namespace {

base::Err SysErr(const std::string& what, int code) {
  return base::Err::Make<base::SysError>(what, code);
}

base::Result<dev_t> StatDev(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return SysErr("data: examine " + p, errno);
  return st.st_dev;
}

// Opens the absolute, clean folder path with no link anywhere on the way,
// its last step included: whoever may add a place could otherwise name a
// folder of their own that leads into someone else's. A mount point is no
// link and is crossed.
base::Result<base::Fd> OpenNoLinks(const std::string& dir) {
  base::Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return SysErr("data: open /", errno);
  if (dir == "/") return root;
  const std::string_view rel = std::string_view(dir).substr(1);
  auto fd = safefs::OpenBeneath(root.Get(), rel, O_RDONLY | O_DIRECTORY);
  if (fd || base::ErrnoOf(fd.error()) != ENOTDIR) return fd;
  // A link at the last step reads as no folder: say it is a link.
  auto path = safefs::OpenBeneath(root.Get(), rel, O_PATH);
  struct stat st {};
  if (!path) return path;
  if (::fstat(path->Get(), &st) == 0 && S_ISLNK(st.st_mode)) return SysErr("data: open " + dir, ELOOP);
  return fd;
}

// Names the first step of dir that is a link and where dir really leads:
// the owner can then give the place as that folder in one step.
base::Err ThroughLink(const std::string& id, const std::string& dir, base::Err cause) {
  std::string link;
  for (size_t s = dir.find('/', 1);; s = dir.find('/', s + 1)) {
    const std::string step = dir.substr(0, s);
    struct stat st {};
    if (::lstat(step.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      link = step;
      break;
    }
    if (s == std::string::npos) break;
  }
  std::string folders;
  // None when it is gone since the open found it.
  if (!link.empty()) {
    folders = ", " + link;
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real) != nullptr) folders += ": use " + std::string(real) + " instead";
  }
  return base::Err::Make<PlaceError>(id, "its path goes through a symbolic link", std::move(cause), folders);
}

base::Err Replaced(const std::string& id, const std::string& dir) {
  return PlaceErr(id, "the folder was replaced by another one",
                  base::New("data: " + dir + " is no longer the folder the place was made on"));
}

// "alice", or "user 1234" for a uid with no login.
std::string UserCalled(uid_t uid) {
  std::string name = base::LoginName(uid);
  return name.empty() ? "user " + std::to_string(uid) : name;
}

// Refuses a folder the user the place is for can't search and write: the
// daemon writes as root, so it would otherwise fill someone else's private
// folder for them. The check is made by a process running as that user,
// with their groups, as a published folder is read as its publisher: the
// kernel's own rules decide (modes, access lists, a read-only mount, every
// folder on the way).
base::Status WritableAs(const std::string& id, const std::string& dir, const FolderPin& pin, uid_t owner) {
  // A daemon running as that user writes only where they may.
  if (pin.uid == 0 || pin.uid == ::geteuid()) return base::Ok();
  base::Command c;
  c.argv = {"/usr/bin/test", "-w", dir, "-a", "-x", dir};
  c.env = {"PATH=/usr/bin:/bin"};
  c.uid = pin.uid;
  c.gid = pin.gid;
  c.groups = base::LoginGroups(pin.uid, pin.gid);
  c.end_with_parent = true;
  c.err = base::Output::Capture(1024);
  c.timeout = std::chrono::seconds(20);
  auto r = c.Run(base::Context::Background());
  if (r && r->exit.Success()) return base::Ok();
  const std::string as = " as uid " + std::to_string(pin.uid);
  if (!r || r->exit.code != 1)
    return PlaceErr(id, "the folder can't be opened",
                    base::New("data: check " + dir + as + ": " + (r ? r->exit.String() + " " + r->err : r.error().Message())));
  const std::string user = UserCalled(pin.uid);
  const std::string reason = owner == pin.uid ? user + " can't write in it"
                                              : "it's " + UserCalled(owner) + "'s folder, not " + user + "'s, and " +
                                                    user + " can't write in it";
  return PlaceErr(id, reason, base::New("data: " + dir + " can't be searched and written" + as));
}

// The type the mount table gives the file system on device dev; empty
// when it names none.
std::string MountType(dev_t dev) {
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno;
    fields >> id >> parent >> devno;
    if (devno != want) continue;
    size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return "";
}

// Refuses a folder whose copies would not outlive the system's next start
// (NotOnADisk), by the type the open folder's file system reports.
base::Status OnADisk(const std::string& id, const std::string& dir, int fd, const struct stat& st) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return PlaceErr(id, "the folder can't be opened", SysErr("data: examine the folder", errno));
  const int64_t magic = int64_t(fs.f_type);
  // devtmpfs reports itself as tmpfs: only the mount table tells them apart.
  const bool shmem = magic == int64_t(TMPFS_MAGIC) || magic == int64_t(RAMFS_MAGIC);
  const std::string why = NotOnADisk(magic, shmem ? MountType(st.st_dev) : "", dir);
  if (why.empty()) return base::Ok();
  return PlaceErr(id, why);
}

class FdOwnedReader final : public base::Reader {
 public:
  explicit FdOwnedReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_.Get(), buf, n);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) return SysErr("data: read the backup", errno);
    }
  }

 private:
  base::Fd fd_;
};

// Opens every folder of rel below dir (making missing ones 0700), each a
// real folder.
base::Result<int> MakeDirs(int root, const std::string& rel) {
  int cur = ::dup(root);
  if (cur < 0) return SysErr("data: open the backup folder", errno);
  base::Fd hold(cur);
  std::string sofar;
  size_t s = 0;
  while (s < rel.size()) {
    size_t e = rel.find('/', s);
    std::string comp = rel.substr(s, e == std::string::npos ? std::string::npos : e - s);
    sofar += (sofar.empty() ? "" : "/") + comp;
    if (::mkdirat(hold.Get(), comp.c_str(), 0700) == 0) ::fchmodat(hold.Get(), comp.c_str(), 0700, 0);
    int next = ::openat(hold.Get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::New("data: " + sofar + " in the backup folder is not a folder");
    hold.Reset(next);
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return hold.Release();
}

// The temporary files of the writes in flight in this process. A write
// names its file here before it makes it, so a temporary file that is not
// named here is one no write of this process will ever finish: a write of
// an earlier run, cut short with it.
class Writing {
 public:
  explicit Writing(std::string name) : name_(std::move(name)) {
    std::lock_guard l(Mu());
    Names().insert(name_);
  }
  ~Writing() {
    std::lock_guard l(Mu());
    Names().erase(name_);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  static bool InFlight(const std::string& name) {
    std::lock_guard l(Mu());
    return Names().count(name) > 0;
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::set<std::string>& Names() {
    static std::set<std::string> names;
    return names;
  }
  std::string name_;
};

// ".tmp-" and 16 lower-case hex digits: the temporary files Put makes, and
// nothing else.
bool TempName(std::string_view n) {
  if (n.size() != 21 || !n.starts_with(".tmp-")) return false;
  return std::all_of(n.begin() + 5, n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names in the folder open at dir; the handle stays the caller's.
std::vector<std::string> Entries(int dir) {
  std::vector<std::string> out;
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Removes the temporary files in the folder open at dir that no write in
// flight is filling. A failure leaves the file for the next write.
void SweepTemps(int dir) {
  for (const std::string& n : Entries(dir)) {
    if (!TempName(n) || Writing::InFlight(n)) continue;
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ::unlinkat(dir, n.c_str(), 0);
  }
}

// Sweeps the folders the leftovers of a write of name may lie in (below the
// place's folder open at root): every app folder of a backup object's
// host, or the object's own folder.
void SweepLeftovers(int root, const std::string& name, int own) {
  const std::string scope = LeftoverScope(name);
  const size_t s = name.find_last_of('/');
  if ((s == std::string::npos ? "" : name.substr(0, s)) == scope) return SweepTemps(own);
  auto host = MakeDirs(root, scope);
  if (!host) return;
  base::Fd h(*host);
  for (const std::string& n : Entries(h.Get())) {
    if (n.empty() || n[0] == '.') continue;
    int fd = ::openat(h.Get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    base::Fd app(fd);
    SweepTemps(app.Get());
  }
}

}  // namespace

std::string SystemFileSystem(int64_t magic, const std::string& fstype) {
  if (fstype == "devtmpfs") return "devtmpfs";
  static const std::pair<int64_t, const char*> kinds[] = {
      {PROC_SUPER_MAGIC, "proc"},         {SYSFS_MAGIC, "sysfs"},
      {CGROUP_SUPER_MAGIC, "cgroup"},     {CGROUP2_SUPER_MAGIC, "cgroup2"},
      {DEVPTS_SUPER_MAGIC, "devpts"},     {DEBUGFS_MAGIC, "debugfs"},
      {TRACEFS_MAGIC, "tracefs"},         {SECURITYFS_MAGIC, "securityfs"},
      {int64_t(SELINUX_MAGIC), "selinuxfs"}, {SMACK_MAGIC, "smackfs"},
      {PSTOREFS_MAGIC, "pstore"},         {int64_t(BPF_FS_MAGIC), "bpf"},
      {int64_t(EFIVARFS_MAGIC), "efivarfs"}, {BINFMTFS_MAGIC, "binfmt_misc"},
      {NSFS_MAGIC, "nsfs"},               {USBDEVICE_SUPER_MAGIC, "usbfs"},
      {0x62656570, "configfs"},           {0x65735543, "fusectl"},
      {0x19800202, "mqueue"},             {int64_t(HUGETLBFS_MAGIC), "hugetlbfs"},
  };
  // statfs gives f_type as a signed word: a magic with its top bit set
  // may come back negative.
  const int64_t m = magic & 0xffffffff;
  for (const auto& [k, name] : kinds)
    if ((k & 0xffffffff) == m) return name;
  return "";
}

std::string NotOnADisk(int64_t magic, const std::string& fstype, const std::string& dir) {
  if (std::string sys = SystemFileSystem(magic, fstype); !sys.empty())
    return "it's on the system's own " + sys + " file system, not on a disk";
  const int64_t m = magic & 0xffffffff;
  static const std::pair<int64_t, const char*> memory[] = {{TMPFS_MAGIC, "tmpfs"}, {RAMFS_MAGIC, "ramfs"}};
  for (const auto& [k, name] : memory)
    if ((k & 0xffffffff) == m)
      return std::string("it's on ") + name +
             ", a file system kept in memory: its copies would be gone at the next reboot or power cut";
  for (const std::string top : {"/proc", "/sys"})
    if (dir == top || dir.starts_with(top + "/"))
      return "it's inside " + top + ", which the system makes anew at every start: its copies would be gone at the next reboot";
  return "";
}

base::Result<std::unique_ptr<Folder>> NewLocal(const std::string& id, const std::string& kind, const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::New("data: " + dir + " is not a folder");
  if (::chmod(dir.c_str(), 0700) != 0) return SysErr("data: set the mode of " + dir, errno);
  std::unique_ptr<Folder> f(new Folder());
  f->id_ = id;
  f->kind_ = kind;
  f->dir_ = dir;
  return f;
}

base::Result<std::unique_ptr<Folder>> NewComputer(const std::string& data_root) {
  return NewLocal("computer", "computer", data_root + "/backups");
}

base::Result<std::unique_ptr<Folder>> NewFolderDev(const std::string& id, const std::string& dir,
                                                   const std::string& data_root, DeviceFunc dev,
                                                   const FolderPin& pin) {
  if (dir.empty() || dir[0] != '/' || base::CleanSlashPath(dir) != dir)
    return base::New("data: " + base::Quote(dir) + " is not an absolute folder path");
  auto opened = OpenNoLinks(dir);
  if (!opened) {
    const int code = base::ErrnoOf(opened.error());
    if (code == ELOOP) return ThroughLink(id, dir, opened.error());
    if (code == ENOTDIR) return base::New("data: " + dir + " is not a folder");
    return PlaceErr(id, "the folder can't be opened", opened.error());
  }
  struct stat st {};
  if (::fstat(opened->Get(), &st) != 0) return PlaceErr(id, "the folder can't be opened", SysErr("data: examine " + dir, errno));
  QV_TRY(OnADisk(id, dir, opened->Get(), st));
  if (!dev) dev = StatDev;
  QV_ASSIGN(dev_t d, dev(dir));
  QV_ASSIGN(dev_t root, dev(data_root));
  if (d == root) return ErrSameDisk();
  if ((pin.dev != 0 || pin.ino != 0) && (st.st_dev != pin.dev || st.st_ino != pin.ino)) return Replaced(id, dir);
  QV_TRY(WritableAs(id, dir, pin, st.st_uid));
  std::string kind = "other_disk";
  std::error_code ec;
  auto sys = std::filesystem::canonical(
      "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d)), ec);
  if (!ec) {
    if (sys.string().find("/usb") != std::string::npos) {
      kind = "usb";
    } else {
      auto disk = std::filesystem::exists(sys / "partition") ? sys.parent_path() : sys;
      std::ifstream rm(disk / "removable");
      std::string v;
      if (rm >> v && base::TrimSpace(v) == "1") kind = "usb";
    }
  }
  std::unique_ptr<Folder> f(new Folder());
  f->id_ = id;
  f->kind_ = kind;
  f->dir_ = dir;
  f->data_root_ = data_root;
  f->dev_ = dev;
  f->pinned_ = true;
  f->pin_dev_ = st.st_dev;
  f->pin_ino_ = st.st_ino;
  return f;
}

base::Result<int> Folder::OpenDir() const {
  if (!data_root_.empty()) {
    auto a = dev_(dir_);
    auto b = dev_(data_root_);
    if (!a || !b || *a == *b)
      return PlaceErr(id_, "the drive isn't plugged in",
                   !a ? a.error() : !b ? b.error() : base::New("the folder is on the apps' disk"));
  }
  if (!pinned_) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return PlaceErr(id_, "the folder can't be opened (is the drive plugged in?)", SysErr("data: open " + dir_, errno));
    return fd;
  }
  auto fd = OpenNoLinks(dir_);
  if (!fd) {
    if (base::ErrnoOf(fd.error()) == ELOOP) return ThroughLink(id_, dir_, fd.error());
    return PlaceErr(id_, "the folder can't be opened (is the drive plugged in?)", fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0)
    return PlaceErr(id_, "the folder can't be opened (is the drive plugged in?)", SysErr("data: examine " + dir_, errno));
  if (st.st_dev != pin_dev_ || st.st_ino != pin_ino_) return Replaced(id_, dir_);
  return fd->Release();
}

base::Err Folder::WriteErr(base::Err e) const {
  int code = base::ErrnoOf(e);
  if (code == ENOSPC) return PlaceErr(id_, "the disk is full", e);
  if (code == EIO || code == ENODEV || code == EROFS) return PlaceErr(id_, "the drive can't be written", e);
  return e;
}

base::Status Folder::Put(const base::Context& ctx, const std::string& name, base::Reader& r) {
  if (!NameOK(name)) return base::New("data: bad backup name " + base::Quote(name));
  QV_ASSIGN(int root, OpenDir());
  base::Fd hold_root(root);
  size_t slash = name.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  QV_ASSIGN(int dfd, MakeDirs(root, folder));
  base::Fd dir(dfd);
  std::string tmp = ".tmp-" + base::RandomHex(8);
  Writing writing(tmp);
  SweepLeftovers(root, name, dir.Get());
  int fd = ::openat(dir.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return WriteErr(SysErr("data: create " + tmp, errno));
  base::Fd file(fd);
  auto fail = [&](base::Err e) -> base::Status {
    file.Reset();
    ::unlinkat(dir.Get(), tmp.c_str(), 0);
    return e;
  };
  if (::fchmod(file.Get(), 0600) != 0) return fail(SysErr("data: set the mode of " + tmp, errno));
  std::string buf(1 << 20, '\0');
  // The disk writes what has come while the rest is made: left to itself
  // the kernel holds a backup's pages until the flush below (they fit under
  // its dirty limits), which then waits for all of them at once.
  constexpr off_t kWriteBehind = 8 << 20;
  off_t written = 0, started = 0;
  for (;;) {
    if (ctx.Done()) return fail(ctx.Error());
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = base::WriteAll(file.Get(), std::string_view(buf.data(), *n)); !st) return fail(WriteErr(st.error()));
    written += off_t(*n);
    if (written - started >= kWriteBehind) {
      // Only a start: the flush below is what makes it durable.
      (void)::sync_file_range(file.Get(), started, written - started, SYNC_FILE_RANGE_WRITE);
      started = written;
    }
  }
  if (::fsync(file.Get()) != 0) return fail(WriteErr(SysErr("data: flush " + tmp, errno)));
  if (::close(file.Release()) != 0) return fail(WriteErr(SysErr("data: close " + tmp, errno)));
  if (::renameat(dir.Get(), tmp.c_str(), dir.Get(), base.c_str()) != 0) return fail(SysErr("data: rename " + tmp, errno));
  if (::fsync(dir.Get()) != 0) return SysErr("data: flush the backup folder", errno);
  return base::Ok();
}

base::Result<std::unique_ptr<base::Reader>> Folder::Get(const base::Context&, const std::string& name) {
  if (!NameOK(name)) return base::New("data: bad backup name " + base::Quote(name));
  QV_ASSIGN(int root, OpenDir());
  base::Fd hold(root);
  // No link inside the place is followed either, at any step of the name.
  auto opened = safefs::OpenBeneath(root, name, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    const int code = base::ErrnoOf(opened.error());
    if (code == ENOENT) return ErrNoBackup();
    if (code == ELOOP) return base::New("data: " + name + " is not a backup file");
    return SysErr("data: open " + name, code);
  }
  base::Fd file = std::move(*opened);
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::New("data: " + name + " is not a backup file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<base::Reader>(new FdOwnedReader(file.Release()));
}

base::Result<std::vector<Object>> Folder::List(const base::Context& ctx, const std::string& prefix) {
  std::vector<Object> out;
  size_t slash = prefix.find_last_of('/');
  std::string start = (slash == std::string::npos || slash == 0) ? "" : prefix.substr(0, slash);
  if (!start.empty() && !NameOK(start)) return base::New("data: bad prefix " + base::Quote(prefix));
  QV_ASSIGN(int root, OpenDir());
  base::Fd hold(root);
  base::Fd top;
  if (start.empty()) {
    top.Reset(::dup(root));
    if (top.Get() < 0) return SysErr("data: list " + dir_, errno);
  } else {
    // A start folder that is missing, or is no folder (a link is none),
    // holds nothing.
    auto s = safefs::OpenBeneath(root, start, O_RDONLY | O_DIRECTORY);
    if (!s) {
      const int code = base::ErrnoOf(s.error());
      if (code == ENOENT || code == ENOTDIR || code == ELOOP) return out;
      return SysErr("data: list " + dir_ + "/" + start, code);
    }
    top = std::move(*s);
  }
  // Depth first in byte order; hidden folders are not entered, and every
  // folder is opened from the one above it without following a link.
  std::function<base::Status(int, const std::string&)> walk = [&](int at, const std::string& rel) -> base::Status {
    const std::string where = rel.empty() ? dir_ : dir_ + "/" + rel;
    int dfd = ::dup(at);
    if (dfd < 0) return SysErr("data: list " + where, errno);
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      return SysErr("data: list " + where, errno);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      errno = 0;
    }
    const int rerr = errno;
    ::closedir(d);
    if (rerr != 0) return SysErr("data: list " + where, rerr);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (ctx.Done()) return ctx.Error();
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (n[0] == '.') continue;
        int sub = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return SysErr("data: list " + where + "/" + n, errno);
        base::Fd hold_sub(sub);
        QV_TRY(walk(sub, r));
      } else if (S_ISREG(st.st_mode) && NameOK(r) && r.rfind(prefix, 0) == 0) {
        out.push_back({r, int64_t(st.st_size), std::chrono::system_clock::from_time_t(st.st_mtime) +
                                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec))});
      }
    }
    return base::Ok();
  };
  if (auto st = walk(top.Get(), start); !st) return st.error();
  return out;
}

base::Status Folder::Delete(const base::Context&, const std::string& name) {
  if (!NameOK(name)) return base::New("data: bad backup name " + base::Quote(name));
  QV_ASSIGN(int root, OpenDir());
  base::Fd hold(root);
  // The folder that holds rel's last step, reached without following a
  // link; root itself for a name with no folder.
  auto parent_of = [&](const std::string& rel, base::Fd& held) -> base::Result<int> {
    const size_t s = rel.find_last_of('/');
    if (s == std::string::npos) return root;
    QV_ASSIGN(held, safefs::OpenBeneath(root, std::string_view(rel).substr(0, s), O_RDONLY | O_DIRECTORY));
    return held.Get();
  };
  const auto leaf = [](const std::string& rel) {
    const size_t s = rel.find_last_of('/');
    return s == std::string::npos ? rel : rel.substr(s + 1);
  };
  base::Fd held;
  auto at = parent_of(name, held);
  if (!at) {
    const int code = base::ErrnoOf(at.error());
    if (code == ENOENT) return base::Ok();
    return SysErr("data: remove " + name, code);
  }
  if (::unlinkat(*at, leaf(name).c_str(), 0) != 0 && errno != ENOENT) return SysErr("data: remove " + name, errno);
  if (size_t s = name.find_last_of('/'); s != std::string::npos) {
    const std::string folder = name.substr(0, s);
    base::Fd up;
    if (auto a = parent_of(folder, up)) ::unlinkat(*a, leaf(folder).c_str(), AT_REMOVEDIR);
  }
  return base::Ok();
}

base::Result<Folder::Space> Folder::GetSpace() const {
  struct statvfs v {};
  if (pinned_) {
    // No drive check here: an unplugged drive's figures are its mount
    // folder's, on the system disk.
    QV_ASSIGN(base::Fd fd, OpenNoLinks(dir_));
    if (::fstatvfs(fd.Get(), &v) != 0) return SysErr("data: read the free space of " + dir_, errno);
  } else if (::statvfs(dir_.c_str(), &v) != 0) {
    return SysErr("data: read the free space of " + dir_, errno);
  }
  return Space{int64_t(v.f_bavail) * int64_t(v.f_frsize), int64_t(v.f_blocks) * int64_t(v.f_frsize)};
}

std::optional<int64_t> Folder::Free(const base::Context&) {
  auto s = GetSpace();
  if (!s) return std::nullopt;
  return s->free;
}

base::Status HasRoom(const base::Context& ctx, Place& p, int64_t need) {
  if (p.Kind() == "computer") {
    if (auto* f = dynamic_cast<Folder*>(&p)) {
      auto s = f->GetSpace();
      if (!s) return PlaceErr(p.ID(), "its free space can't be read", s.error());
      if (s->free - need >= s->total * 10 / 100) return base::Ok();
      return NoSpace(s->free, need);
    }
  }
  auto free = p.Free(ctx);
  if (!free || *free >= need) return base::Ok();
  return NoSpace(*free, need);
}

namespace {

// A pipe without a buffer between the backup writer and a place's Put: a
// write returns once the reader has taken all of it.
class MemPipe {
 public:
  base::Status Write(std::string_view d) {
    std::unique_lock l(mu_);
    if (read_closed_) return read_err_;
    data_ = d;
    cv_.notify_all();
    cv_.wait(l, [&] { return data_.empty() || read_closed_; });
    if (!data_.empty()) {
      data_ = {};
      return read_err_;
    }
    return base::Ok();
  }
  void CloseWrite(base::Err e) {
    std::lock_guard l(mu_);
    write_closed_ = true;
    write_err_ = std::move(e);
    cv_.notify_all();
  }
  base::Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !data_.empty() || write_closed_; });
    if (data_.empty()) {
      if (write_err_) return write_err_;
      return size_t{0};
    }
    size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    if (data_.empty()) cv_.notify_all();
    return k;
  }
  void CloseRead(base::Err e) {
    std::lock_guard l(mu_);
    if (!read_closed_) {
      read_closed_ = true;
      read_err_ = std::move(e);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view data_;
  bool read_closed_ = false, write_closed_ = false;
  base::Err read_err_, write_err_;
};

struct PipeWriter : Writer {
  MemPipe& p;
  explicit PipeWriter(MemPipe& p) : p(p) {}
  base::Status Write(std::string_view d) override { return p.Write(d); }
};
struct PipeReader : base::Reader {
  MemPipe& p;
  explicit PipeReader(MemPipe& p) : p(p) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return p.Read(buf, n); }
};

}  // namespace

base::Result<Manifest> Save(const base::Context& ctx, Place& p, const std::string& name, const Identity& key,
                            const Input& in) {
  MemPipe pipe;
  std::promise<base::Result<Manifest>> done;
  auto result = done.get_future();
  std::thread writer([&] {
    PipeWriter w(pipe);
    auto m = Write(ctx, w, key, in);
    pipe.CloseWrite(m ? base::Err() : m.error());
    done.set_value(std::move(m));
  });
  PipeReader r(pipe);
  base::Status put = p.Put(ctx, name, r);
  pipe.CloseRead(ErrPlaceStopped());
  auto m = result.get();
  writer.join();
  if (!m && !base::Is(m.error(), ErrPlaceStopped())) return m.error();
  if (!put) return put.error();
  // A place that said yes without reading to the end has not stored this
  // backup: that is the writer's stop error, not a success.
  return m;
}

SaveAllResult SaveAll(const base::Context& ctx, const std::vector<Place*>& places, const std::string& name,
                      const Identity& key, const Input& in) {
  SaveAllResult out;
  for (Place* p : places) {
    auto m = Save(ctx, *p, name, key, in);
    if (m) out.manifest = std::move(*m);
    else out.failed[p->ID()] = m.error();
  }
  return out;
}

}  // namespace qv::backup
