#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::base
