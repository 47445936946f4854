#include <linux/magic.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/process.h"
#include "base/text.h"
#include "base/users.h"
#include "qvd/backup/bucket.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/place.h"
#include "qvd/backup/run.h"
#include "testing/loopback.h"
#include "testing/s3_peer.h"
#include "testing/loop_disk.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

base::RunResult Sh(const std::string& script) {
  base::Command c;
  c.argv = {"sh", "-c", script};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(kBg);
  return r ? *r : base::RunResult{};
}

// Bytes that come in pieces, then fail: a backup whose writer gave up.
class Source : public base::Reader {
 public:
  Source(int64_t total, bool fail_at_end) : left_(total), fail_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      if (fail_) return base::New("the writer stopped");
      return size_t{0};
    }
    size_t k = size_t(std::min<int64_t>(left_, int64_t(std::min<size_t>(n, 100000))));
    std::memset(buf, 'x', k);
    left_ -= int64_t(k);
    return k;
  }

 private:
  int64_t left_;
  bool fail_;
};

// A backup still being written: some bytes, then a wait until Go, then
// the rest. Waiting says when the write has reached the wait.
class Held : public base::Reader {
 public:
  Held(int64_t first, int64_t rest) : first_(first), rest_(rest), go_(gate_.get_future().share()) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    int64_t& left = first_ > 0 ? first_ : rest_;
    if (first_ == 0 && !waited_) {
      waited_ = true;
      waiting_.set_value();
      go_.wait();
    }
    size_t k = size_t(std::min<int64_t>(left, int64_t(n)));
    std::memset(buf, 'h', k);
    left -= int64_t(k);
    return k;
  }
  std::future<void> Waiting() { return waiting_.get_future(); }
  void Go() { gate_.set_value(); }

 private:
  int64_t first_, rest_;
  bool waited_ = false;
  std::promise<void> gate_, waiting_;
  std::shared_future<void> go_;
};

std::string ReadAll(base::Reader& r) {
  std::string s;
  char b[65536];
  for (;;) {
    auto n = r.Read(b, sizeof b);
    if (!n || *n == 0) return s;
    s.append(b, *n);
  }
}

std::vector<std::string> Names(const std::vector<Object>& os) {
  std::vector<std::string> n;
  for (const auto& o : os) n.push_back(o.name);
  return n;
}

// Each place behaves the same to its callers.
void CommonPlaceChecks(Place& p) {
  std::string a = "quorvane-backups/h1/app1/20260302T030007Z-nightly.backup";
  std::string b = "quorvane-backups/h1/app1/20260303T030007Z-nightly.backup";
  std::string other = "quorvane-backups/h1/app2/20260303T030007Z-nightly.backup";
  for (const auto& n : {a, b, other}) {
    base::StringReader r("content of " + n);
    auto st = p.Put(kBg, n, r);
    ASSERT_TRUE(IsOk(st)) << n;
  }
  auto got = p.Get(kBg, a);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(ReadAll(**got), "content of " + a);
  auto miss = p.Get(kBg, "quorvane-backups/h1/app1/20990303T030007Z-nightly.backup");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(base::Is(miss.error(), ErrNoBackup())) << miss.error().Message();
  auto l = p.List(kBg, Prefix("h1", "app1"));
  ASSERT_TRUE(IsOk(l));
  EXPECT_EQ(Names(*l), (std::vector<std::string>{a, b}));
  EXPECT_EQ((*l)[0].size, int64_t(("content of " + a).size()));
  auto none = p.List(kBg, Prefix("h9", "app1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(p.Delete(kBg, a));
  ASSERT_TRUE(p.Delete(kBg, a));  // twice is fine
  base::StringReader bad("x");
  auto st = p.Put(kBg, "quorvane-backups/.hidden/x", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "data: bad backup name \"quorvane-backups/.hidden/x\"");
}

TEST(FolderPlace, StoresListsAndNeverShowsAHalfWrittenObject) {
  testing::TempDir t("qv-place");
  auto c = NewComputer(t.path());
  ASSERT_TRUE(IsOk(c));
  EXPECT_EQ((*c)->Kind(), "computer");
  CommonPlaceChecks(**c);
  // A write that fails half way leaves neither the object nor its
  // temporary file.
  std::string n = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  Source src(5 << 20, true);
  ASSERT_FALSE((*c)->Put(kBg, n, src));
  EXPECT_FALSE(fs::exists(t / ("backups/" + n)));
  for (const auto& e : fs::recursive_directory_iterator(t / "backups"))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  // A cancelled one too.
  auto cc = base::Context::WithCancel(kBg);
  cc.cancel();
  Source src2(1 << 20, false);
  ASSERT_FALSE((*c)->Put(cc.ctx, n, src2));
  EXPECT_FALSE(fs::exists(t / ("backups/" + n)));
  // A link in the object's path is not followed.
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", t / "backups/quorvane-backups/h2");
  base::StringReader r("x");
  auto st = (*c)->Put(kBg, "quorvane-backups/h2/a/20260304T030007Z-now.backup", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "data: quorvane-backups/h2 in the backup folder is not a folder");
  // The same disk as the apps is refused.
  auto same = NewFolderDev("folder", t / "elsewhere", t.path());
  ASSERT_FALSE(same);
  EXPECT_TRUE(base::Is(same.error(), ErrSameDisk()));
  auto rel = NewFolderDev("folder", "relative/dir", t.path());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "data: \"relative/dir\" is not an absolute folder path");
}

// What writes cut short by an earlier run left goes at the next write to
// the place, among the writer's own app folders only, and never the file
// of a write still in flight.
TEST(FolderPlace, AWriteRemovesTheTemporaryFilesOfEarlierRunsOnly) {
  testing::TempDir t("qv-leftover");
  auto c = NewComputer(t.path());
  ASSERT_TRUE(IsOk(c));
  const fs::path top = t / "backups/quorvane-backups";
  struct Left {
    std::string path;
    bool goes;
  };
  const Left lefts[] = {
      {"h1/app1/.tmp-0123456789abcdef", true},
      {"h1/app2/.tmp-fedcba9876543210", true},
      {"h2/app1/.tmp-00000000000000aa", false},  // another computer's, on a shared folder
      {"h1/app1/.tmp-0123456789ABCDEF", false},  // not a name the writer makes
      {"h1/app1/.tmp-notours", false},
      {"h1/app1/.tmp-0123456789abcdef0", false},
  };
  for (const Left& l : lefts) {
    fs::create_directories((top / l.path).parent_path());
    std::ofstream(top / l.path) << std::string(1 << 16, 'p');
  }
  // A directory of that name is nobody's temporary file.
  fs::create_directories(top / "h1/app2/.tmp-aaaaaaaaaaaaaaaa");

  const std::string busy = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  Held held(1 << 20, 1 << 20);
  auto waiting = held.Waiting();
  base::Status first = base::Ok();
  auto names = [&] {
    std::set<fs::path> n;
    for (const auto& e : fs::directory_iterator(top / "h1/app1")) n.insert(e.path());
    return n;
  };
  const auto before = names();
  std::thread writer([&] { first = (*c)->Put(kBg, busy, held); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<fs::path> in_flight;
  for (const auto& p : names())
    if (!before.count(p)) in_flight.push_back(p);
  ASSERT_EQ(in_flight.size(), 1u);

  base::StringReader r("next");
  EXPECT_TRUE(IsOk((*c)->Put(kBg, "quorvane-backups/h1/app3/20260305T030007Z-now.backup", r)));
  for (const Left& l : lefts) EXPECT_EQ(fs::exists(top / l.path), !l.goes) << l.path;
  EXPECT_TRUE(fs::is_directory(top / "h1/app2/.tmp-aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(fs::exists(in_flight[0])) << "the sweep took a write in flight";
  held.Go();
  writer.join();
  EXPECT_TRUE(IsOk(first));
  EXPECT_EQ(fs::file_size(t / ("backups/" + busy)), uintmax_t(2 << 20));
}

// A device function that puts the apps' data root on one disk and every
// other folder on another, so that folder places can be made in a temp
// folder.
DeviceFunc TwoDisks(const std::string& data_root) {
  return [data_root](const std::string& p) -> base::Result<dev_t> { return p.starts_with(data_root) ? 1 : 2; };
}

std::string Sentence(const base::Err& e) {
  auto c = CatalogError(e, "that folder", "");
  return c ? c->id + " " + c->sentence : "uncatalogued: " + e.Message();
}

// Whoever may add a place could name a folder of their own that leads,
// through a link, into another user's: no step of the place's path is
// followed through a link, when the place is added and at every use, and
// the place stays the very folder it was made on. Links inside the place
// are not followed either.
TEST(FolderPlace, NoLinkOnThePathAndTheFolderItWasMadeOn) {
  testing::TempDir t("qv-links");
  const std::string apps = t / "apps";
  fs::create_directories(apps);
  fs::create_directories(t / "victim/inner");
  ::chmod((t / "victim").c_str(), 0700);
  fs::create_symlink(t / "victim", t / "mine");
  fs::create_symlink(t / "victim", t / "hop");
  fs::create_directories(t / "media/usb/backups");
  fs::create_symlink(t / "media", t / "mnt");
  fs::create_symlink(t / "nowhere", t / "dangling");
  // The refusal names the link and the folder to give instead.
  const auto through = [](const std::string& link, const std::string& real) {
    return "QV-BACKUP-001 That folder can't be reached: its path goes through a symbolic link, " + link +
           (real.empty() ? "" : ": use " + real + " instead") + ". Backups still go to your other places.";
  };
  const std::string name = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  auto victim_untouched = [&] {
    std::vector<std::string> in;
    for (const auto& e : fs::recursive_directory_iterator(t / "victim")) in.push_back(e.path().string());
    return in == std::vector<std::string>{t / "victim/inner"};
  };

  // Adding one.
  const struct {
    std::string dir, link, real;
  } linked[] = {
      {t / "mine", t / "mine", t / "victim"},
      {t / "hop/inner", t / "hop", t / "victim/inner"},
      {t / "mnt/usb/backups", t / "mnt", t / "media/usb/backups"},
      {t / "dangling", t / "dangling", ""},
  };
  for (const auto& c : linked) {
    auto f = NewFolderDev("folder", c.dir, apps, TwoDisks(apps));
    ASSERT_FALSE(f) << c.dir;
    EXPECT_EQ(Sentence(f.error()), through(c.link, c.real)) << c.dir;
  }

  // Using one whose folder is swapped after it was made: for a link, then
  // for another real folder; the place works again once its own folder
  // is back.
  fs::create_directories(t / "real");
  auto f = NewFolderDev("folder", t / "real", apps, TwoDisks(apps));
  ASSERT_TRUE(IsOk(f));
  base::StringReader first("first");
  ASSERT_TRUE(IsOk((*f)->Put(kBg, name, first)));
  fs::rename(t / "real", t / "real.old");
  fs::create_symlink(t / "victim", t / "real");
  base::StringReader r1("sneaked");
  auto st = (*f)->Put(kBg, name, r1);
  ASSERT_FALSE(st);
  EXPECT_EQ(Sentence(st.error()), through(t / "real", t / "victim"));
  auto l = (*f)->List(kBg, "quorvane-backups/");
  ASSERT_FALSE(l);
  EXPECT_EQ(Sentence(l.error()), through(t / "real", t / "victim"));
  EXPECT_TRUE(victim_untouched());
  fs::remove(t / "real");
  fs::create_directories(t / "real");
  const std::string replaced =
      "QV-BACKUP-001 That folder can't be reached: the folder was replaced by another one. "
      "Backups still go to your other places.";
  base::StringReader r2("sneaked");
  st = (*f)->Put(kBg, name, r2);
  ASSERT_FALSE(st);
  EXPECT_EQ(Sentence(st.error()), replaced);
  // Made again from its record, which names the folder it was made on.
  const FolderPin pin{0, 0, (*f)->PinnedDev(), (*f)->PinnedIno()};
  auto again = NewFolderDev("folder", t / "real", apps, TwoDisks(apps), pin);
  ASSERT_FALSE(again);
  EXPECT_EQ(Sentence(again.error()), replaced);
  EXPECT_TRUE(fs::is_empty(t / "real"));
  fs::remove(t / "real");
  fs::rename(t / "real.old", t / "real");
  auto back = (*f)->Get(kBg, name);
  ASSERT_TRUE(IsOk(back));
  EXPECT_EQ(ReadAll(**back), "first");
  EXPECT_TRUE(IsOk(NewFolderDev("folder", t / "real", apps, TwoDisks(apps), pin)));

  // A link inside the place, to a folder of someone else's that holds a
  // file named like a backup: not read, listed or removed.
  const std::string theirs = "quorvane-backups/h2/app1/20260304T030007Z-now.backup";
  t.Write("victim/qb/h2/app1/20260304T030007Z-now.backup", "someone else's");
  fs::create_symlink(t / "victim/qb/h2", t / "real/quorvane-backups/h2");
  auto g = (*f)->Get(kBg, theirs);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "data: " + theirs + " is not a backup file");
  auto listed = (*f)->List(kBg, "quorvane-backups/h2/app1/");
  ASSERT_TRUE(IsOk(listed));
  EXPECT_TRUE(listed->empty()) << listed->front().name;
  listed = (*f)->List(kBg, "quorvane-backups/");
  ASSERT_TRUE(IsOk(listed));
  EXPECT_EQ(Names(*listed), std::vector<std::string>{name});
  (void)(*f)->Delete(kBg, theirs);
  EXPECT_TRUE(fs::exists(t / "victim/qb/h2/app1/20260304T030007Z-now.backup"));
}

// The daemon writes as root, so a folder place is for the user who adds
// it: its folder must be one that user can reach and write, as a process
// running as them finds, whether it is named directly or through a bind
// mount, when the place is made and whenever it is made again from its
// record.
TEST(FolderPlace, OnlyAFolderItsUserCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the folders of other users";
  testing::TempDir t("qv-users");
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string apps = t / "apps";
  constexpr uid_t kAdmin = 4343, kOther = 4242;
  const auto called = [](uid_t u) {
    const std::string n = base::LoginName(u);
    return n.empty() ? "user " + std::to_string(u) : n;
  };
  const auto folder = [&](const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(t / rel);
    ASSERT_EQ(::chown((t / rel).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((t / rel).c_str(), mode), 0);
  };
  folder("other", kOther, kOther, 0700);
  folder("other/open", kAdmin, kAdmin, 0777);
  folder("admin", kAdmin, kAdmin, 0700);
  folder("shared", 0, kAdmin, 0770);
  folder("readonly", kAdmin, kAdmin, 0500);
  folder("bound", 0, 0, 0755);
  ASSERT_EQ(::mount((t / "other").c_str(), (t / "bound").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const std::string theirs = "it's " + called(kOther) + "'s folder, not " + called(kAdmin) + "'s, and " +
                             called(kAdmin) + " can't write in it";
  const std::string cant = called(kAdmin) + " can't write in it";
  const struct {
    std::string dir, why;  // taken when why is empty
  } cases[] = {
      {t / "other", theirs},
      {t / "bound", theirs},
      {t / "other/open", cant},
      {t / "readonly", cant},
      {t / "admin", ""},
      {t / "shared", ""},
  };
  const FolderPin admin{kAdmin, kAdmin};
  for (const auto& c : cases) {
    auto f = NewFolderDev("folder", c.dir, apps, TwoDisks(apps), admin);
    if (c.why.empty()) {
      EXPECT_TRUE(IsOk(f)) << c.dir;
      continue;
    }
    ASSERT_FALSE(f) << c.dir << " taken for " << kAdmin;
    EXPECT_EQ(Sentence(f.error()),
              "QV-BACKUP-001 That folder can't be reached: " + c.why + ". Backups still go to your other places.")
        << c.dir;
  }
  // Root may name any folder; the place the admin added stops being theirs.
  EXPECT_TRUE(IsOk(NewFolderDev("folder", t / "other", apps, TwoDisks(apps))));
  auto mine = NewFolderDev("folder", t / "admin", apps, TwoDisks(apps), admin);
  ASSERT_TRUE(IsOk(mine));
  ASSERT_EQ(::chown((t / "admin").c_str(), kOther, kOther), 0);
  auto later =
      NewFolderDev("folder", t / "admin", apps, TwoDisks(apps), {kAdmin, kAdmin, (*mine)->PinnedDev(), (*mine)->PinnedIno()});
  ASSERT_FALSE(later);
  EXPECT_EQ(Sentence(later.error()),
            "QV-BACKUP-001 That folder can't be reached: " + theirs + ". Backups still go to your other places.");
  ::umount2((t / "bound").c_str(), MNT_DETACH);
}

// The file systems of the system itself are refused as places by their
// type, whatever their folder is called, and so are those kept in memory
// (only the mount table tells devtmpfs from a tmpfs): their copies would
// be gone at the next reboot or power cut. So is anything inside /proc or
// /sys, whatever is mounted there.
TEST(FolderPlace, NoPlaceOnTheSystemsOwnOrInMemoryFileSystems) {
  testing::TempDir t("qv-pseudo");
  const std::string system = "it's on the system's own ";
  const std::string memory = ", a file system kept in memory: its copies would be gone at the next reboot or power cut";
  const std::string inside = ", which the system makes anew at every start: its copies would be gone at the next reboot";
  const struct {
    int64_t magic;
    std::string fstype, dir, why;
  } kinds[] = {
      {EXT4_SUPER_MAGIC, "", "/media/usb/b", ""},
      {EXT4_SUPER_MAGIC, "", "/system/b", ""},
      {EXT4_SUPER_MAGIC, "", "/procedures", ""},
      {EXT4_SUPER_MAGIC, "", "/sys", "it's inside /sys" + inside},
      {EXT4_SUPER_MAGIC, "", "/sys/kernel/b", "it's inside /sys" + inside},
      {EXT4_SUPER_MAGIC, "", "/proc/b", "it's inside /proc" + inside},
      {TMPFS_MAGIC, "tmpfs", "/dev/shm", "it's on tmpfs" + memory},
      {TMPFS_MAGIC, "tmpfs", "/sys/fs/cgroup", "it's on tmpfs" + memory},
      {RAMFS_MAGIC, "", "/mnt/r", "it's on ramfs" + memory},
      {TMPFS_MAGIC, "devtmpfs", "/dev", system + "devtmpfs file system, not on a disk"},
      {SYSFS_MAGIC, "", "/sys/fs", system + "sysfs file system, not on a disk"},
  };
  for (const auto& k : kinds) EXPECT_EQ(NotOnADisk(k.magic, k.fstype, k.dir), k.why) << k.dir;

  // This machine's own, where it has them, and a tmpfs and a ramfs of the
  // test's where it may mount them.
  std::map<std::string, std::string> mounts;  // mount point -> type
  {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      f >> id >> parent >> dev >> root >> point;
      std::istringstream rest(line.substr(line.find(" - ") + 3));
      std::string type;
      rest >> type;
      mounts.emplace(point, type);
    }
  }
  std::string cgroup;
  for (const auto& [point, type] : mounts)
    if (type.starts_with("cgroup") && cgroup.empty()) cgroup = point;
  for (const char* type : {"tmpfs", "ramfs"}) {
    const std::string at = t / type;
    fs::create_directories(at);
    if (::mount(type, at.c_str(), type, 0, nullptr) == 0) mounts[at] = type;
  }
  const struct {
    std::string dir, mount, type, why;  // type: what the machine must mount there for the case
  } cases[] = {
      {"/proc", "/proc", "proc", system + "proc file system, not on a disk"},
      {"/proc/sys", "/proc", "proc", system + "proc file system, not on a disk"},
      {"/sys/fs", "/sys", "sysfs", system + "sysfs file system, not on a disk"},
      {"/dev", "/dev", "devtmpfs", system + "devtmpfs file system, not on a disk"},
      {"/dev/pts", "/dev/pts", "devpts", system + "devpts file system, not on a disk"},
      {cgroup, cgroup, mounts[cgroup], system + mounts[cgroup] + " file system, not on a disk"},
      {"/dev/shm", "/dev/shm", "tmpfs", "it's on tmpfs" + memory},
      {"/sys/fs/cgroup", "/sys/fs/cgroup", "tmpfs", "it's on tmpfs" + memory},
      {t / "tmpfs", t / "tmpfs", "tmpfs", "it's on tmpfs" + memory},
      {t / "ramfs", t / "ramfs", "ramfs", "it's on ramfs" + memory},
  };
  int tried = 0;
  for (const auto& c : cases) {
    auto it = mounts.find(c.mount);
    if (c.dir.empty() || it == mounts.end() || it->second != c.type) continue;
    tried++;
    auto f = NewFolderDev("folder", c.dir, t.path());
    ASSERT_FALSE(f) << c.dir << " taken as a place";
    EXPECT_EQ(Sentence(f.error()),
              "QV-BACKUP-001 That folder can't be reached: " + c.why + ". Backups still go to your other places.")
        << c.dir;
  }
  for (const char* type : {"tmpfs", "ramfs"}) ::umount2((t / type).c_str(), MNT_DETACH);
  EXPECT_GE(tried, 4) << "this machine mounts too few of the system's file systems to tell";
}

// A small ext4 disk on a loop device, mounted for one test.
using testing::LoopDisk;

TEST(FolderPlace, AnotherDiskAndAFullOne) {
  testing::TempDir t("qv-disk");
  LoopDisk disk(t.path(), 24);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  fs::create_directories(disk.Mount() + "/backups");
  auto f = NewFolderDev("folder", disk.Mount() + "/backups", t.path());
  ASSERT_TRUE(IsOk(f));
  EXPECT_EQ((*f)->Kind(), "other_disk");
  CommonPlaceChecks(**f);
  auto free = (*f)->Free(kBg);
  ASSERT_TRUE(free);
  EXPECT_FALSE(HasRoom(kBg, **f, *free + 1));
  EXPECT_TRUE(HasRoom(kBg, **f, *free - 1));
  // Filling it gives the place error, and no temporary file stays.
  std::string n = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  Source big(64 << 20, false);
  auto st = (*f)->Put(kBg, n, big);
  ASSERT_FALSE(st);
  auto* pe = base::As<PlaceError>(st.error());
  ASSERT_TRUE(pe) << st.error().Message();
  EXPECT_EQ(pe->reason, "the disk is full");
  for (const auto& e : fs::recursive_directory_iterator(disk.Mount() + "/backups"))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  // An unplugged drive leaves its mount folder on the apps' disk.
  auto gone = NewFolderDev("folder", disk.Mount() + "/backups", t.path(),
                           [&](const std::string& p) -> base::Result<dev_t> {
                             struct stat st {};
                             ::stat(p.rfind(disk.Mount(), 0) == 0 ? t.path().c_str() : p.c_str(), &st);
                             return st.st_dev;
                           });
  ASSERT_FALSE(gone);  // the same-disk refusal when adding it
  EXPECT_TRUE(base::Is(gone.error(), ErrSameDisk()));
}

const char* kKey = "AKIDTEST";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

BucketConfig Cfg(const testing::S3Peer& s3) {
  return {"bucket", s3.Endpoint(), "backups", "/team/", "", kKey, kSecret};
}

// libcurl's own signer: the peer checks it as it checks ours.
std::string Signed(const testing::S3Peer& s3, const std::string& how, const std::string& path) {
  return Sh(std::string("curl -s ") + how + " --aws-sigv4 aws:amz:us-east-1:s3 --user " + kKey + ":" + kSecret + " '" +
            s3.Endpoint() + path + "'")
      .out;
}

// The open uploads' listing, of the keys under a prefix (%-escaped).
std::string PendingUploads(const testing::S3Peer& s3, const std::string& prefix = "") {
  std::string out = Signed(s3, "", "/backups?" + (prefix.empty() ? "" : "prefix=" + prefix + "&") + "uploads=");
  EXPECT_NE(out.find("ListMultipartUploadsResult"), std::string::npos) << out;
  return out;
}

TEST(BucketPlace, SettingsAreCheckedBeforeAnyCall) {
  struct Case {
    BucketConfig cfg;
    std::string want;
  };
  BucketConfig ok{"bucket", "s3.example.com", "abc", "", "eu-west-1", "k", "s"};
  auto with = [&](auto f) {
    BucketConfig c = ok;
    f(c);
    return c;
  };
  std::vector<Case> cases = {
      {with([](auto& c) { c.endpoint = "http://s3.example.com"; }),
       "backup place bucket: use an https:// address of the storage service"},
      {with([](auto& c) { c.endpoint = "https://s3.example.com/path"; }),
       "backup place bucket: use an https:// address of the storage service"},
      {with([](auto& c) { c.endpoint = "https://u@s3.example.com"; }),
       "backup place bucket: use an https:// address of the storage service"},
      {with([](auto& c) { c.prefix = "a/.b"; }), "data: bad bucket folder \"a/.b\""},
      {with([](auto& c) { c.prefix = std::string(201, 'a'); }), "data: bad bucket folder \"" + std::string(201, 'a') + "\""},
      {with([](auto& c) { c.bucket = "ab"; }), "data: bad bucket name \"ab\""},
      {with([](auto& c) { c.bucket = "Abc"; }), "data: bad bucket name \"Abc\""},
      {with([](auto& c) { c.bucket = std::string(64, 'a'); }), "data: bad bucket name \"" + std::string(64, 'a') + "\""},
      {with([](auto& c) { c.region = "EU"; }), "data: bad region \"EU\""},
      {with([](auto& c) { c.secret_access_key = ""; }), "data: the storage bucket refused the sign-in"},
  };
  for (const auto& c : cases) {
    auto b = NewBucket(c.cfg);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().Message(), c.want);
  }
  for (auto f : {+[](BucketConfig& c) { c.bucket = "abc"; }, +[](BucketConfig& c) { c.bucket = std::string(63, 'a'); },
                 +[](BucketConfig& c) { c.endpoint = "http://[::1]:9000"; },
                 +[](BucketConfig& c) { c.endpoint = "http://localhost:9000/"; }}) {
    auto b = NewBucket(with(f));
    EXPECT_TRUE(IsOk(b));
  }
  auto ep = ParseEndpoint("s3.example.com:8443");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->secure);
  EXPECT_EQ(ep->host, "s3.example.com:8443");
}

TEST(BucketPlace, AgainstAnS3PeerOnLoopback) {
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, kKey, kSecret, {"backups"});
  ASSERT_GT(s3.Port(), 0);
  auto b = NewBucket(Cfg(s3));
  ASSERT_TRUE(IsOk(b));
  ASSERT_TRUE((*b)->Check(kBg));
  CommonPlaceChecks(**b);
  EXPECT_FALSE((*b)->Free(kBg));

  // A backup larger than one part goes up in parts and reads back whole.
  testing::TempDir t("qv-bucket");
  t.Write("data/big", std::string(20 << 20, 'z'));
  Input in;
  in.app = "app1";
  in.reason = "now";
  in.release = "r1";
  in.data_dir = t / "data";
  auto key = NewKey();
  std::string name = "quorvane-backups/h1/app1/20260305T030007Z-now.backup";
  auto m = Save(kBg, **b, name, key, in);
  ASSERT_TRUE(IsOk(m));
  auto g = (*b)->Get(kBg, name);
  ASSERT_TRUE(g);
  auto back = ReadManifest(**g, {}, {key});
  ASSERT_TRUE(IsOk(back));
  EXPECT_EQ(back->size, m->size);

  // A backup that stops half way leaves no object and no open upload.
  std::string cut = "quorvane-backups/h1/app1/20260306T030007Z-now.backup";
  Source src(40 << 20, true);
  ASSERT_FALSE((*b)->Put(kBg, cut, src));
  auto g2 = (*b)->Get(kBg, cut);
  ASSERT_FALSE(g2);
  EXPECT_TRUE(base::Is(g2.error(), ErrNoBackup()));
  EXPECT_EQ(PendingUploads(s3).find("<Upload>"), std::string::npos);

  // Refusals become the catalogue's reasons.
  BucketConfig wrong = Cfg(s3);
  wrong.secret_access_key = "not-it";
  auto w = NewBucket(wrong);
  ASSERT_TRUE(w);
  EXPECT_TRUE(base::Is((*w)->Check(kBg).error(), ErrSignIn()));
  BucketConfig missing = Cfg(s3);
  missing.bucket = "nope";
  auto nb = NewBucket(missing);
  ASSERT_TRUE(nb);
  auto ce = (*nb)->Check(kBg);
  ASSERT_FALSE(ce);
  EXPECT_EQ(ce.error().Message(), "backup place bucket: the bucket doesn't exist");
  BucketConfig away = Cfg(s3);
  away.endpoint = "http://127.0.0.1:1";
  auto aw = NewBucket(away);
  ASSERT_TRUE(aw);
  auto ae = (*aw)->List(kBg, "quorvane-backups/");
  ASSERT_FALSE(ae);
  EXPECT_EQ(ae.error().Message(), "backup place bucket: the storage service didn't answer");
}

// The uploads a write cut short by an earlier run left open go at the next
// write, among the writer's own app folders only, and never the upload of
// a write still in flight.
TEST(BucketPlace, AWriteAbortsTheUploadsOfEarlierRunsOnly) {
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, kKey, kSecret, {"backups"});
  ASSERT_GT(s3.Port(), 0);
  auto b = NewBucket(Cfg(s3));
  ASSERT_TRUE(IsOk(b));
  struct Left {
    std::string key;
    bool goes;
  };
  const Left lefts[] = {
      {"team/quorvane-backups/h1/app1/20260301T030007Z-now.backup", true},
      {"team/quorvane-backups/h1/app2/20260301T030007Z-now.backup", true},
      {"team/quorvane-backups/h1/app2/20260302T030007Z-nightly.backup", true},
      {"team/quorvane-backups/h2/app1/20260301T030007Z-now.backup", false},  // another computer's
      {"elsewhere/quorvane-backups/h1/app1/20260301T030007Z-now.backup", false},
  };
  auto escaped = [](const std::string& k) { return base::PercentEscape(k, base::Plus::kKept, ""); };
  for (const Left& l : lefts)
    ASSERT_NE(Signed(s3, "-X POST", "/backups/" + l.key + "?uploads=").find("<UploadId>"), std::string::npos) << l.key;

  const std::string busy = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  Held held(int64_t(kPartSize) + 1, 1 << 20);
  auto waiting = held.Waiting();
  base::Status first = base::Ok();
  std::thread writer([&] { first = (*b)->Put(kBg, busy, held); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  base::StringReader r("next");
  EXPECT_TRUE(IsOk((*b)->Put(kBg, "quorvane-backups/h1/app3/20260305T030007Z-now.backup", r)));
  for (const Left& l : lefts)
    EXPECT_EQ(PendingUploads(s3, escaped(l.key)).find("<Upload>") == std::string::npos, l.goes) << l.key;
  EXPECT_NE(PendingUploads(s3, escaped("team/" + busy)).find("<Upload>"), std::string::npos)
      << "the sweep took a write in flight";
  held.Go();
  writer.join();
  EXPECT_TRUE(IsOk(first));
  auto g = (*b)->Get(kBg, busy);
  ASSERT_TRUE(IsOk(g));
  EXPECT_EQ(ReadAll(**g).size(), kPartSize + 1 + (1 << 20));
}

// A service that takes the connection and then sends nothing holds no
// call for longer than its limits: the low-speed limit ends it when
// nothing passes for its window, the whole-call limit when the call as a
// whole runs out; either way the place says it stopped answering. The
// context's minute is only there so that a call with no limit of its own
// ends the test.
TEST(BucketPlace, AServiceThatSendsNothingEndsEveryCallWithinItsLimits) {
  int port = 0;
  auto listener = testing::ListenLoopback(&port);
  ASSERT_TRUE(IsOk(listener));
  // Every connection is taken and held, and nothing is read or sent.
  std::atomic<bool> done{false};
  std::thread taker([&] {
    std::vector<base::Fd> held;
    while (!done) {
      pollfd p{listener->Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) held.emplace_back(::accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, taker};
  BucketConfig cfg{"bucket", "http://127.0.0.1:" + std::to_string(port), "backups", "", "", kKey, kSecret};
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    BucketLimits limits;
  };
  const Case cases[] = {
      {"nothing passes for a second", {.call = 60s, .slow_bytes = 100, .slow_window = 1s}},
      {"the whole call runs out", {.call = 1500ms, .per_mib = 1ms, .slow_bytes = 1, .slow_window = 60s}},
  };
  const std::string name = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  for (const Case& c : cases) {
    auto b = NewBucket(cfg, c.limits);
    ASSERT_TRUE(IsOk(b));
    std::vector<std::pair<std::string, std::function<base::Err(const base::Context&)>>> calls = {
        {"list", [&](const base::Context& ctx) { return (*b)->List(ctx, "quorvane-backups/").error(); }},
        {"put", [&](const base::Context& ctx) {
           base::StringReader r(std::string(1 << 20, 'b'));
           return (*b)->Put(ctx, name, r).error();
         }},
        {"get", [&](const base::Context& ctx) { return (*b)->Get(ctx, name).error(); }},
    };
    for (const auto& [op, call] : calls) {
      auto guard = base::Context::WithTimeout(kBg, 60s);
      const auto start = std::chrono::steady_clock::now();
      base::Err err = call(guard.ctx);
      const auto took = std::chrono::steady_clock::now() - start;
      guard.cancel();
      ASSERT_TRUE(err) << c.what << ": " << op;
      // A put first sweeps the uploads an earlier run left (a listing),
      // which stalls as well, quietly: two calls.
      EXPECT_LT(took, op == "put" ? 12s : 6s) << c.what << ": " << op;
      auto e = CatalogError(err, "your storage bucket", "");
      ASSERT_TRUE(e) << c.what << ": " << op << ": " << err.Message();
      EXPECT_EQ(e->sentence,
                "Your storage bucket can't be reached: the storage service stopped answering. Backups still go to "
                "your other places.")
          << c.what << ": " << op;
    }
  }
}

// A download whose size the service doesn't tell (no length in its HEAD
// answer nor in the GET's) runs as long as its bytes keep coming at the
// floor rate: a large backup over a slow, steady line comes in whole,
// however far past the limit of a call without a body. The limits here
// are small so that "large" takes seconds.
TEST(BucketPlace, ASlowSteadyDownloadOfUnknownSizeComesInWhole) {
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, kKey, kSecret, {"backups"});
  ASSERT_GT(s3.Port(), 0);
  using namespace std::chrono_literals;
  // The peer sends 20 KiB a second; a call without a body gets a second.
  auto b = NewBucket(Cfg(s3), {.call = 1s, .per_mib = 1ms, .slow_bytes = 1024, .slow_window = 1s});
  ASSERT_TRUE(IsOk(b));
  const std::string name = "quorvane-backups/h1/app1/20260304T030007Z-now.backup";
  std::string data(60 << 10, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 251);
  base::StringReader in(data);
  ASSERT_TRUE(IsOk((*b)->Put(kBg, name, in)));
  ASSERT_TRUE(s3.Mode("slow"));
  auto guard = base::Context::WithTimeout(kBg, 60s);
  const auto start = std::chrono::steady_clock::now();
  auto r = (*b)->Get(guard.ctx, name);
  ASSERT_TRUE(IsOk(r));
  const std::string got = ReadAll(**r);
  const auto took = std::chrono::steady_clock::now() - start;
  guard.cancel();
  ASSERT_TRUE(s3.Mode("normal"));
  EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size() << " after "
                           << std::chrono::duration<double>(took).count() << " s";
  EXPECT_GT(took, 2s) << "the download was not slow";
}

// A listing that would go on for ever is refused, and says so: a token
// given twice, a truncated page without a token, and pages past the
// bound. None of them is taken for the whole listing.
TEST(BucketPlace, AListingThatNeverEndsIsRefused) {
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, kKey, kSecret, {"backups"});
  ASSERT_GT(s3.Port(), 0);
  auto b = NewBucket(Cfg(s3), {.list_pages = 40});
  ASSERT_TRUE(IsOk(b));
  struct Case {
    std::string mode, cause;
    int pages;  // answered by the peer for one listing
  };
  const Case cases[] = {
      {"loop", "data: the bucket's listing gives a token it gave before (page 2)", 2},
      {"notoken", "data: the bucket's listing says more follows but gives no token to go on with", 1},
      {"endless", "data: the bucket's listing goes on past 40 pages", 40},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s3.Mode(c.mode)) << c.mode;
    const int before = s3.HostilePages();
    auto guard = base::Context::WithTimeout(kBg, std::chrono::seconds(60));
    auto l = (*b)->List(guard.ctx, "quorvane-backups/");
    guard.cancel();
    ASSERT_FALSE(l) << c.mode << ": taken as a listing of " << l->size();
    auto* pe = base::As<PlaceError>(l.error());
    ASSERT_TRUE(pe) << c.mode << ": " << l.error().Message();
    EXPECT_EQ(pe->reason, "its list of backups doesn't end") << c.mode;
    EXPECT_EQ(pe->err ? pe->err.Message() : "", c.cause) << c.mode;
    EXPECT_EQ(s3.HostilePages() - before, c.pages) << c.mode;
  }
  ASSERT_TRUE(s3.Mode("normal"));
  auto l = (*b)->List(kBg, "quorvane-backups/");
  EXPECT_TRUE(IsOk(l));
}

TEST(SaveAll, AFullPlaceDoesNotStopTheNext) {
  testing::TempDir t("qv-saveall");
  LoopDisk disk(t.path(), 24);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  testing::S3Peer s3(QV_S3_PEER_SCRIPT, kKey, kSecret, {"backups"});
  ASSERT_GT(s3.Port(), 0);
  fs::create_directories(disk.Mount() + "/b");
  auto full = NewFolderDev("folder", disk.Mount() + "/b", t.path());
  ASSERT_TRUE(full);
  auto b = NewBucket(Cfg(s3));
  ASSERT_TRUE(b);
  t.Write("data/big", std::string(30 << 20, 'q'));
  Input in;
  in.app = "app1";
  in.reason = "now";
  in.data_dir = t / "data";
  auto key = NewKey();
  // The folder reports its free space, so the room check lets it try only
  // when the need is given as less than it holds: the write itself then
  // meets the full disk.
  std::vector<Place*> places = {full->get(), b->get()};
  Time now = std::chrono::system_clock::now();
  std::string name = ObjectName("h1", "app1", now, "now");
  // Older backups at the bucket, pruned after the new one is in.
  for (int days : {2, 3, 30, 31}) {
    base::StringReader old("old");
    ASSERT_TRUE((*b)->Put(kBg, ObjectName("h1", "app1", now - std::chrono::hours(24 * days), "nightly"), old));
  }
  std::vector<std::string> logged;
  auto r = SaveAndPrune(kBg, places, Prefix("h1", "app1"), name, key, in, 1, now,
                        [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(r.ok, std::vector<std::string>{"bucket"});
  ASSERT_TRUE(r.errs.count("folder"));
  auto warn = RunWarning(places, r, [](const Place& p) { return p.ID() == "folder" ? "your other disk" : "your storage bucket"; }, "Blog");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->sentence, "Your other disk can't be reached: the disk is full. Backups still go to your other places.");
  auto left = (*b)->List(kBg, Prefix("h1", "app1"));
  ASSERT_TRUE(left);
  // Kept: the new one, 2 and 3 days (separate days); 30 and 31 days are
  // past four weeks and not the newest.
  EXPECT_EQ(left->size(), 3u);
  EXPECT_TRUE(logged.empty());
  // A place that says in advance that it has no room is not written.
  auto r2 = SaveAndPrune(kBg, {full->get()}, Prefix("h1", "app1"), ObjectName("h1", "app1", now, "nightly"), key, in,
                         int64_t(1) << 40, now, [](const std::string&) {});
  ASSERT_TRUE(r2.ok.empty());
  auto nospace = CatalogError(r2.errs["folder"], "your other disk", "Blog");
  ASSERT_TRUE(nospace);
  EXPECT_EQ(nospace->id, "QV-BACKUP-005");
}

}  // namespace
}  // namespace qv::backup
