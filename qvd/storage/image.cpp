/*
 * Keeps storage in an ext4 file system inside an ordinary file. MakeImage formats the file,
 * MountImage attaches it to a loop device and mounts that, UnmountImage undoes both, and GrowImage
 * enlarges file, device and file system in turn, online if it can. The ext4 work is left to
 * e2fsprogs, run as separate processes whose output ends up in the errors. Nothing is remembered
 * between calls: what is mounted and which file a device holds are read anew from the mount table
 * and sysfs.
 */
#include "qvd/storage/image.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/split.h"
#include "base/text.h"

namespace qv::storage {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string SearchPath(const Host& h) {
  if (!h.tool_path.empty()) return h.tool_path;
  const char* p = std::getenv("PATH");
  return p != nullptr && *p != '\0' ? std::string(p) : std::string(kSystemPath);
}

// The tool's path in the search path; "" when it is in none of its folders.
std::string LookPath(const Host& h, const std::string& tool) {
  const std::string path = SearchPath(h);
  for (std::string_view dir : base::SplitOn(path, ':')) {
    // POSIX reads an empty element as the current folder; it is skipped, so no tool is looked up
    // there.
    if (dir.empty()) continue;
    std::string p = std::string(dir) + "/" + tool;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A tool's words as a message quotes them: trimmed, at most 500 code points.
std::string CutLine(std::string_view s) { return base::CutCodePoints(base::TrimSpace(s), 500); }

struct Ran {
  bool ok = false;
  base::Err err;    // why it didn't run, or how it ended
  std::string out;  // standard output and standard error together
  // Stays -1 if the tool didn't start or couldn't be waited for. Otherwise callers can accept some
  // failures by their code, as GrowImage does with e2fsck's 1.
  int code = -1;
};

Ran RunTool(const Host& h, const std::string& tool, const std::vector<std::string>& args) {
  Ran r;
  std::string path = LookPath(h, tool);
  if (path.empty()) {
    r.err = base::New("exec: \"" + tool + "\": executable file not found in $PATH");
    return r;
  }
  base::Command c;
  c.argv = {path};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"PATH=" + SearchPath(h), "LC_ALL=C"};
  auto pipe = base::MakePipe();
  if (!pipe) {
    r.err = pipe.error();
    return r;
  }
  // One pipe for both streams keeps the tool's lines in the order it wrote
  // them.
  c.out = base::Output::ToFd(pipe->write.Get());
  c.err = base::Output::ToFd(pipe->write.Get());
  auto p = c.Start(base::Context::Background());
  // Our copy of the write end has to go before the loop below, or read would wait for ever after
  // the tool has ended.
  pipe->write.Reset();
  if (!p) {
    r.err = p.error();
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe->read.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 1 MiB the text is dropped but still read, since a tool facing a full pipe would block
    // and never end.
    if (r.out.size() < (1 << 20)) r.out.append(buf, static_cast<size_t>(n));
  }
  auto w = (*p)->Wait();
  if (!w) {
    r.err = w.error();
    return r;
  }
  r.code = w->exit.code;
  if (!w->exit.Success()) {
    r.err = base::New(w->exit.String());
    return r;
  }
  r.ok = true;
  return r;
}

base::Err ToolErr(const std::string& tool, const Ran& r) {
  return base::WrapWith(r.err, tool + ": " + r.err.Message() + ": " + CutLine(r.out));
}

base::Err Sys(std::string what, int code) { return base::SysErr(std::move(what), code); }

// Leaves errno from f's last try for the caller to report. close isn't put through it, because on
// Linux the descriptor is gone even after EINTR.
int Retry(const std::function<int()>& f) {
  int r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// Adds a seventh to the limit, rounded down to whole MiB: 1024 gives 1024 + 146 = 1170 MiB. Zero
// or less counts as 4096, which gives 4681 MiB.
int64_t ImageSize(int64_t disk_mb) {
  if (disk_mb <= 0) disk_mb = 4096;
  return (disk_mb + disk_mb / 7) * 1048576;
}

// Cuts the text at dots and dashes and compares the first two parts as numbers: "4.13.0-generic"
// meets 4.13, "5.0" does by its major number, and "4" or "4.x" never does.
bool VersionAtLeast(std::string_view version, int major, int minor) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= version.size(); i++) {
    if (i == version.size() || version[i] == '.' || version[i] == '-') {
      parts.push_back(version.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2) return false;
  auto number = [](std::string_view s, long& out) {
    if (s.empty() || s.size() > 9) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  long a = 0, b = 0;
  if (!number(parts[0], a) || !number(parts[1], b)) return false;
  return a > major || (a == major && b >= minor);
}

base::Status CheckTools(const Host& h) {
  for (const char* tool : {"mkfs.ext4", "resize2fs", "e2fsck"}) {
    if (LookPath(h, tool).empty()) {
      return base::New(std::string("file storage needs e2fsprogs (") + tool + " is missing): run the " + kProduct +
                       " installer again, which installs it");
    }
  }
  // mke2fs prints its version on standard error, which RunTool puts into out. v.ok needs no test:
  // a tool that didn't run leaves no second field, which is refused below.
  Ran v = RunTool(h, "mke2fs", {"-V"});
  std::vector<std::string> fields;
  {
    std::string_view s = v.out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
      if (j > i) fields.emplace_back(s.substr(i, j - i));
      i = j;
    }
  }
  if (fields.size() < 2 || !VersionAtLeast(fields[1], 1, 44)) {
    return base::New("file storage needs e2fsprogs 1.44 or newer (this computer has " + CutLine(v.out) +
                     "): update it, then run the " + kProduct + " installer again");
  }
  std::string release;
  if (h.kernel) {
    release = h.kernel();
  } else if (struct utsname u {}; ::uname(&u) == 0) {
    release = u.release;
  }
  if (!release.empty() && !VersionAtLeast(release, 4, 13))
    return base::New("file storage needs Linux 4.13 or newer (this computer runs " + release + ")");
  return base::Ok();
}

base::Status RunE2fs(const Host& h, const std::string& tool, const std::vector<std::string>& args) {
  Ran r = RunTool(h, tool, args);
  if (r.ok) return base::Ok();
  return ToolErr(tool, r);
}

// Builds the image under a name of its own and renames it once it is formatted, so path never
// holds a half-made one. A left-over from a broken run is removed first, since O_EXCL would fail
// on it.
base::Status MakeImage(const Host& h, const std::string& path, int64_t size) {
  const std::string fresh = path + ".new";
  (void)::unlink(fresh.c_str());
  base::Status st = [&]() -> base::Status {
    int fd = Retry([&] { return ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd < 0) return Sys("open " + fresh, errno);
    base::Status grown = base::Ok();
    if (Retry([&] { return ::ftruncate(fd, size); }) != 0) grown = Sys("truncate " + fresh, errno);
    if (::close(fd) != 0 && grown) grown = Sys("close " + fresh, errno);
    QV_TRY(grown);
    // -F lets mkfs work on a plain file, ea_inode gives large attribute values inodes of their
    // own, -i 4096 sets the inode count StorageTarEntries reckons with, and -m 0 keeps no blocks
    // back. The lazy settings leave inode tables and journal unwritten, so the image stays sparse.
    QV_TRY(RunE2fs(h, "mkfs.ext4",
                   {"-q", "-F", "-b", "1024", "-I", "512", "-O", "inline_data,ea_inode", "-i", "4096", "-m", "0", "-E",
                    "lazy_itable_init=1,lazy_journal_init=1", fresh}));
    if (::rename(fresh.c_str(), path.c_str()) != 0) return Sys("rename " + fresh + " " + path, errno);
    return base::Ok();
  }();
  if (st) return st;
  (void)::unlink(fresh.c_str());
  return base::Wrap(st.error(), "make the storage image");
}

base::Result<base::Fd> LoopAttach(const Host& h, int image_fd) {
  int ctl = ::open(h.loop_control.c_str(), O_RDWR | O_CLOEXEC);
  // ENOENT suggests that the loop module isn't loaded, so it is loaded and the open tried once
  // more. The first error is kept before modprobe can change errno.
  if (ctl < 0 && errno == ENOENT) {
    base::Err open_err = Sys("open " + h.loop_control, errno);
    base::Command c;
    c.argv = h.modprobe;
    c.env = {"PATH=" + std::string(kSystemPath), "LC_ALL=C"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = std::chrono::seconds(30);
    auto r = c.Run(base::Context::Background());
    if (!r || !r->exit.Success()) {
      std::string said = r ? r->out + r->err : r.error().Message();
      return base::WrapWith(open_err, "file storage needs loop devices: " + open_err.Message() + " (modprobe loop: " +
                                          CutLine(said) + ")");
    }
    ctl = ::open(h.loop_control.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (ctl < 0) return base::Wrap(Sys("open " + h.loop_control, errno), "file storage needs loop devices");
  base::Fd control(ctl);
  // The kernel only names a free device here and doesn't reserve it, so another process can win it
  // before LOOP_CONFIGURE; each round asks for a new number.
  for (int tries = 0; tries < 10; tries++) {
    int n = ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
    if (n < 0) return base::Wrap(Sys("ioctl LOOP_CTL_GET_FREE", errno), "find a free loop device");
    if (h.before_configure) h.before_configure(n);
    const std::string dev = h.loop_prefix + std::to_string(n);
    int fd = Retry([&] { return ::open(dev.c_str(), O_RDWR | O_CLOEXEC); });
    if (fd < 0) return Sys("open " + dev, errno);
    base::Fd device(fd);
    struct loop_config cfg {};
    cfg.fd = static_cast<uint32_t>(image_fd);
    cfg.block_size = 0;
    // Frees the device when its last user is gone. Until something mounts it that user is our
    // descriptor, so the caller must keep it open.
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(device.Get(), LOOP_CONFIGURE, &cfg) == 0) return device;
    if (errno == EBUSY) continue;  // another process took it first
    return base::Wrap(Sys("ioctl LOOP_CONFIGURE " + dev, errno), "set up a loop device");
  }
  return base::New("no free loop device");
}

base::Status LoopMount(const Host& h, const std::string& image, const std::string& folder) {
  int fd = Retry([&] { return ::open(image.c_str(), O_RDWR | O_CLOEXEC); });
  if (fd < 0) return Sys("open " + image, errno);
  base::Fd img(fd);
  QV_ASSIGN(base::Fd device, LoopAttach(h, img.Get()));
  // The device's own name, for the mount table and for the kernel.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", device.Get());
  char dev[256] = {};
  ssize_t n = ::readlink(link, dev, sizeof dev - 1);
  if (n <= 0) return Sys("readlink " + std::string(link), errno);
  dev[n] = '\0';
  // The mount holds the device and the image from here; closing ours lets
  // autoclear detach the device with the last unmount.
  if (::mount(dev, folder.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_NOEXEC, "noinit_itable") != 0)
    return Sys("mount " + std::string(dev) + " " + folder, errno);
  return base::Ok();
}

base::Status MountImage(const Host& h, const std::string& image, const std::string& folder) {
  auto source = MountSource(folder, h.mountinfo);
  // Something already mounted there is success, so a second call changes nothing. If the mount
  // table can't be read, the mount itself is tried.
  if (source && !source->empty()) return base::Ok();
  base::Status st = LoopMount(h, image, folder);
  // EBUSY means in use, not damaged, so the image isn't handed to e2fsck then.
  if (!st && base::ErrnoOf(st.error()) != EBUSY) {
    Ran fixed = RunTool(h, "e2fsck", {"-p", image});
    if (fixed.code == 0) st = LoopMount(h, image, folder);
  }
  if (!st) return base::Wrap(st.error(), "mount the storage image");
  return base::Ok();
}

namespace {
// Where sysfs shows the file a loop device holds; gone once it is freed.
std::string BackingAttr(const Host& h, const std::string& dev) {
  return h.sys_block + "/" + dev.substr(dev.find_last_of('/') + 1) + "/loop/backing_file";
}
}  // namespace

std::string LoopBacking(const Host& h, const std::string& dev) {
  auto read = base::ReadFile(BackingAttr(h, dev), 4096);
  if (!read) return "";
  std::string backing = std::move(*read);
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  return backing;
}

bool LoopFreed(const Host& h, const std::string& dev, const std::string& backing, std::chrono::milliseconds wait) {
  const std::string attr = BackingAttr(h, dev);
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Freed once its loop attributes are gone. While it lets go they read
    // empty, and the device can't be taken yet. One that holds another
    // file was freed and taken again; the kernel marks a file deleted
    // while held with a suffix: still ours.
    struct stat st {};
    if (::stat(attr.c_str(), &st) != 0 && errno == ENOENT) return true;
    const std::string now = LoopBacking(h, dev);
    // Compares the start only, so "/img (deleted)" still matches "/img". An empty backing says
    // nothing about whose file it is, and then just the missing attribute counts as freed.
    if (!now.empty() && !backing.empty() && now.compare(0, backing.size(), backing) != 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

base::Status UnmountImage(const Host& h, const std::string& folder, std::chrono::milliseconds wait) {
  QV_ASSIGN(std::string source, MountSource(folder, h.mountinfo));
  if (source.empty()) return base::Ok();
  // Read before the unmount, as afterwards the device may already hold nothing or another file.
  const std::string backing = LoopBacking(h, source);
  // EINVAL says the folder is no longer a mount point, so another unmount came first and only the
  // wait is left.
  if (::umount2(folder.c_str(), 0) != 0 && errno != EINVAL)
    return base::Wrap(Sys("unmount " + folder, errno), "unmount the storage image");
  if (!LoopFreed(h, source, backing, wait)) return base::Err::Make<LoopBusyError>(source, backing);
  return base::Ok();
}

base::Result<FsExtent> FsSize(const std::string& image) {
  int fd = Retry([&] { return ::open(image.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Sys("open " + image, errno);
  base::Fd f(fd);
  unsigned char sb[1024];
  // The ext4 superblock lies 1024 bytes into the file system, is 1024 bytes long and stores its
  // numbers low byte first.
  ssize_t n = ::pread(f.Get(), sb, sizeof sb, 1024);
  if (n != static_cast<ssize_t>(sizeof sb)) return base::New("read the superblock of " + image + ": too short");
  auto le32 = [&](size_t at) {
    return uint64_t(sb[at]) | uint64_t(sb[at + 1]) << 8 | uint64_t(sb[at + 2]) << 16 | uint64_t(sb[at + 3]) << 24;
  };
  if ((le32(0x38) & 0xffff) != 0xEF53) return base::New(image + " holds no ext4 file system");
  uint64_t blocks = le32(0x4);
  // With this feature flag the block count has a high half at 0x150; without it that field is left
  // out of the count.
  if (le32(0x60) & 0x80) blocks |= le32(0x150) << 32;  // 64bit
  const uint64_t log = le32(0x18);
  // Block size is 1024 shifted by log: 0 gives 1024, 2 gives 4096, 6 gives the largest, 65536. The
  // limit also keeps the shift in range.
  if (log > 6) return base::New(image + ": bad block size");
  const uint64_t block = uint64_t{1024} << log;
  return FsExtent{static_cast<int64_t>(blocks * block), static_cast<int64_t>(le32(0x20) * block)};
}

base::Status GrowImage(const Host& h, const std::string& image, const std::string& folder, int64_t size,
                       bool offline) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return Sys("stat " + image, errno);
  // fs.group is the slack in the test below, as less than one block group may be left over at the
  // end. With groups of 8 MiB, a file system of 1165 MiB fills an image of 1170, while one of 1160
  // is grown.
  QV_ASSIGN(FsExtent fs, FsSize(image));
  // Done once the file system fills an image of at least the size; one that
  // a refused grow left larger than its file system is finished here.
  if (st.st_size >= size && fs.bytes + fs.group > st.st_size) return base::Ok();
  const int64_t want = std::max<int64_t>(size, st.st_size);
  QV_ASSIGN(std::string dev, MountSource(folder, h.mountinfo));
  if (dev.empty()) return base::New("the storage image isn't mounted");
  if (st.st_size < want) {
    int fd = Retry([&] { return ::open(image.c_str(), O_WRONLY | O_CLOEXEC); });
    if (fd < 0) return Sys("open " + image, errno);
    base::Fd f(fd);
    if (Retry([&] { return ::ftruncate(f.Get(), want); }) != 0) return Sys("truncate " + image, errno);
  }
  {
    int fd = Retry([&] { return ::open(dev.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Sys("open " + dev, errno);
    base::Fd d(fd);
    // The device keeps the size it had when attached until told to look again, and resize2fs,
    // given no size, fills what the device shows.
    if (::ioctl(d.Get(), LOOP_SET_CAPACITY, 0) != 0)
      return base::Wrap(Sys("ioctl LOOP_SET_CAPACITY " + dev, errno), "give the loop device its new size");
  }
  base::Status online = RunE2fs(h, "resize2fs", {dev});
  if (online) return base::Ok();
  // Growing a mounted ext4 needs a right the daemon may lack
  // (CAP_SYS_RESOURCE): then it grows while nothing has it mounted.
  if (!offline) return online;
  base::Status st2 = [&]() -> base::Status {
    QV_TRY(UnmountImage(h, folder));
    // resize2fs wants a freshly checked file system when it isn't mounted, hence -f. Exit code 1
    // means that errors were found and corrected.
    Ran checked = RunTool(h, "e2fsck", {"-f", "-p", image});
    if (checked.code != 0 && checked.code != 1) return ToolErr("e2fsck", checked);
    base::Status grown = RunE2fs(h, "resize2fs", {image});
    // Mounted again even if resize2fs failed, so the storage comes back; that failure is still the
    // one reported.
    base::Status mounted = MountImage(h, image, folder);
    QV_TRY(grown);
    return mounted;
  }();
  if (st2) return base::Ok();
  return base::WrapWith(st2.error(), "grow the storage image offline (" + CutLine(online.error().Message()) +
                                         "): " + st2.error().Message());
}

bool FolderEmpty(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  // A folder that doesn't exist counts as empty; one that can't be opened counts as not empty.
  if (d == nullptr) return errno == ENOENT;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

base::Status SyncFs(const std::string& folder) {
  int fd = Retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Sys("open " + folder, errno);
  base::Fd f(fd);
  if (::syncfs(f.Get()) != 0) return Sys("syncfs " + folder, errno);
  return base::Ok();
}

base::Result<FsFigures> Figures(const std::string& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return Sys("statfs " + folder, errno);
  // free is what ordinary users may still take, so it and used need not add up to the whole. With
  // 1000 blocks of 1024 bytes, 400 free and 350 available, used is 614400 and free 358400.
  FsFigures f;
  f.free = static_cast<int64_t>(s.f_bavail * s.f_frsize);
  f.free_inodes = s.f_ffree;
  f.inodes = s.f_files;
  f.used = static_cast<int64_t>((s.f_blocks - s.f_bfree) * s.f_frsize);
  return f;
}

}  // namespace qv::storage
