#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/status.h"

namespace qv::base {
namespace {

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/qv-files-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomic, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  UmaskGuard um(077);
  for (mode_t mode : {0600, 0644, 0755, 0666, 0400}) {
    std::string p = dir.path() + "/f" + std::to_string(mode);
    ASSERT_TRUE(WriteFileAtomic(p, "one", mode));
    EXPECT_EQ(ModeOf(p), mode);
    // A replacement takes the mode it is given, not the old file's.
    ASSERT_TRUE(WriteFileAtomic(p, "two", 0640));
    EXPECT_EQ(ModeOf(p), 0640u);
    EXPECT_EQ(ReadFile(p, 100).value(), "two");
  }
  EXPECT_EQ(dir.Entries().size(), 5u) << "temporary files left behind";
}

// A failure at any step, the last one being the moment just before the
// rename, leaves the old file whole and no temporary file behind.
TEST(WriteFileAtomic, FailureLeavesOldFileWhole) {
  for (std::string step : {"write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    std::string p = dir.path() + "/state.json";
    ASSERT_TRUE(WriteFileAtomic(p, "old content", 0600));
    std::string seen_tmp;
    testing::SetAtomicWriteHook([&](std::string_view s, const std::string& tmp) -> Status {
      if (s != step) return Ok();
      seen_tmp = tmp;
      if (step == "rename") {
        // Everything but the rename is done: the new bytes sit complete in
        // the temporary file beside the target, with the final mode.
        EXPECT_EQ(ReadFile(tmp, 100).value(), "new content");
        EXPECT_EQ(ModeOf(tmp), 0600u);
      }
      return New("injected");
    });
    Status s = WriteFileAtomic(p, "new content", 0600);
    testing::SetAtomicWriteHook(nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "injected");
    EXPECT_EQ(seen_tmp.rfind(dir.path() + "/.tmp-", 0), 0u) << seen_tmp;
    EXPECT_EQ(ReadFile(p, 100).value(), "old content");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomic, RealFailuresCleanUp) {
  TempDir dir;
  // No folder: nothing is created.
  Status s = WriteFileAtomic(dir.path() + "/missing/f", "x", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("files: "), std::string::npos);
  EXPECT_TRUE(dir.Entries().empty());
  // The rename itself fails (a non-empty folder is in the way).
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/d/keep", "k", 0600));
  s = WriteFileAtomic(dir.path() + "/d", "x", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("rename"), std::string::npos) << s.error().Message();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"d"});
}

TEST(ReadFile, RefusesWhatIsOverTheLimit) {
  TempDir dir;
  std::string p = dir.path() + "/f";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(1000, 'a'), 0600));
  EXPECT_EQ(ReadFile(p, 1000).value().size(), 1000u);
  auto r = ReadFile(p, 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "files: " + p + " is larger than 999 bytes");
  // /proc files report size 0: the limit must hold on what is read.
  EXPECT_FALSE(ReadFile("/proc/self/maps", 10));
  auto missing = ReadFile(dir.path() + "/nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "files: open " + dir.path() + "/nope: no such file or directory");
}

TEST(MkdirAll, MakesParentsAndRefusesFilesInTheWay) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "/a/b//c/", 0755));
  EXPECT_EQ(ModeOf(dir.path() + "/a/b/c") & 0700, 0700u);
  EXPECT_TRUE(MkdirAll(dir.path() + "/a/b", 0755)) << "existing folders are fine";
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/file", "", 0600));
  EXPECT_FALSE(MkdirAll(dir.path() + "/file", 0755));
  EXPECT_FALSE(MkdirAll(dir.path() + "/file/sub", 0755));
}

TEST(EnsurePrivateDir, TightensModeAndRefusesNonFolders) {
  TempDir dir;
  std::string d = dir.path() + "/keys";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(d));
  EXPECT_EQ(ModeOf(d), kPrivateDirMode);
  ASSERT_TRUE(EnsurePrivateDir(dir.path() + "/new/deeper"));
  EXPECT_EQ(ModeOf(dir.path() + "/new/deeper"), kPrivateDirMode);

  ASSERT_EQ(::symlink(d.c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_FALSE(EnsurePrivateDir(dir.path() + "/link"));
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/plain", "", 0644));
  EXPECT_FALSE(EnsurePrivateDir(dir.path() + "/plain"));
  EXPECT_EQ(ModeOf(dir.path() + "/plain"), 0644u);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder outside the tree being removed, which must come through whole.
struct Outside {
  explicit Outside(const std::string& dir) : dir(dir) {
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_TRUE(WriteFileAtomic(dir + "/keep", "precious", 0644));
    EXPECT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    EXPECT_TRUE(WriteFileAtomic(dir + "/sub/keep", "precious", 0644));
  }
  bool Whole() const {
    auto a = ReadFile(dir + "/keep", 100), b = ReadFile(dir + "/sub/keep", 100);
    return a && *a == "precious" && b && *b == "precious";
  }
  std::string dir;
};

TEST(RemoveTree, RemovesLinksAndOddEntriesWithoutFollowingThem) {
  TempDir dir;
  Outside out(dir.path() + "/outside");
  const std::string t = dir.path() + "/tree";
  ASSERT_TRUE(MkdirAll(t + "/a/b/c", 0755));
  ASSERT_TRUE(WriteFileAtomic(t + "/a/b/c/file", "x", 0644));
  ASSERT_TRUE(WriteFileAtomic(t + "/a/locked", "x", 0000));
  ASSERT_EQ(::symlink(out.dir.c_str(), (t + "/a/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((out.dir + "/keep").c_str(), (t + "/a/b/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (t + "/relative").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/a/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((t + "/closed").c_str(), 0), 0);
  ASSERT_TRUE(WriteFileAtomic(t + "/closed/inside", "x", 0644));

  ASSERT_TRUE(RemoveTree(t));
  EXPECT_FALSE(Exists(t));
  EXPECT_TRUE(out.Whole());
  EXPECT_TRUE(RemoveTree(t)) << "a missing path is no error";

  // A link given as the tree itself goes, its target stays.
  ASSERT_EQ(::symlink(out.dir.c_str(), t.c_str()), 0);
  ASSERT_TRUE(RemoveTree(t));
  EXPECT_FALSE(Exists(t));
  EXPECT_TRUE(out.Whole());
}

// The owner of a tree swaps a folder for a link to another folder just as
// it is about to be entered: the link is removed, the other folder is not
// touched, and the folder that was moved aside goes with the rest.
TEST(RemoveTree, AFolderSwappedForALinkMidwayLeavesTheOutsideAlone) {
  for (std::string at : {"", "/a", "/a/b"}) {
    SCOPED_TRACE("swapped: tree" + at);
    TempDir dir;
    Outside out(dir.path() + "/outside");
    const std::string t = dir.path() + "/tree";
    ASSERT_TRUE(MkdirAll(t + "/a/b/c", 0755));
    ASSERT_TRUE(WriteFileAtomic(t + "/a/b/c/file", "x", 0644));
    ASSERT_TRUE(WriteFileAtomic(t + "/a/b/file", "x", 0644));
    const std::string victim = t + at;
    const std::string aside = at.empty() ? dir.path() + "/aside" : t + "/aside";
    bool swapped = false;
    testing::SetRemoveTreeHook([&](const std::string& shown) {
      if (swapped || shown != victim) return;
      swapped = true;
      EXPECT_EQ(::rename(victim.c_str(), aside.c_str()), 0);
      EXPECT_EQ(::symlink(out.dir.c_str(), victim.c_str()), 0);
    });
    Status st = RemoveTree(t);
    testing::SetRemoveTreeHook(nullptr);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(IsOk(st));
    EXPECT_TRUE(out.Whole());
    EXPECT_FALSE(Exists(t));
    if (at.empty()) {
      EXPECT_TRUE(Exists(aside + "/a/b/file")) << "what was moved out of reach is not ours to remove";
    }
  }
}

TEST(RemoveTree, TreesDeeperThanTheFoldersItHoldsOpen) {
  TempDir dir;
  const std::string t = dir.path() + "/deep";
  ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
  // 400 levels of 200-byte names: far longer than a path may be.
  const std::string name(200, 'd');
  int fd = ::open(t.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int f = ::openat(fd, "file", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);
  Status st = RemoveTree(t);
  EXPECT_TRUE(IsOk(st));
  EXPECT_FALSE(Exists(t));
}

// A file system mounted inside the tree (a user can do so with FUSE) is
// not entered: its contents stay and the removal says so.
TEST(RemoveTree, StopsAtAnotherFileSystem) {
  TempDir dir;
  const std::string t = dir.path() + "/tree";
  ASSERT_TRUE(MkdirAll(t + "/mnt", 0755));
  ASSERT_TRUE(WriteFileAtomic(t + "/file", "x", 0644));
  if (::mount("qvtest", (t + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "can't mount a tmpfs here";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{t + "/mnt"};
  ASSERT_TRUE(WriteFileAtomic(t + "/mnt/theirs", "x", 0644));
  Status st = RemoveTree(t);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(t + "/mnt"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(Exists(t + "/mnt/theirs"));
  EXPECT_FALSE(Exists(t + "/file")) << "the rest still goes";
}

}  // namespace
}  // namespace qv::base
