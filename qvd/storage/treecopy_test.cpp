#include "qvd/storage/treecopy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();
constexpr uint32_t kOwner = 39004;

void SetAttr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name << " on " << path;
}

std::string AttrOf(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "(none)" : std::string(buf, size_t(n));
}

// What a tree holds, links not followed: type, mode, owner, size, times
// and contents of each entry; the fingerprint "nothing outside touched"
// is checked by.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size) +
                    " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(it->path());
      v += " <" + std::string(std::istreambuf_iterator<char>(f), {});
    }
    out[fs::relative(it->path(), root)] = v;
  }
  return out;
}

class TreeCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directories(src));
    // The destination stands for a fresh image: its own lost+found.
    ASSERT_TRUE(fs::create_directories(dst + "/lost+found"));
  }
  // Trees deeper than a path may be long are beyond std::filesystem; rm
  // takes them apart quickest.
  void TearDown() override {
    base::Command rm;
    rm.argv = {"rm", "-rf", "--one-file-system", src, dst};
    rm.env = {"PATH=/usr/bin:/bin"};
    (void)rm.Run(kBg);
  }
  SyncResult Pass(SyncOpts o = {}) { return Sync(kBg, src, dst, o, kOwner, tbl); }
  SyncResult Verify() { return Pass({true, true, true}); }

  testing::TempDir t;
  std::string src = t / "src", dst = t / "dst";
  CopyTable tbl;
};

// The first pass copies every regular file and makes every folder; the
// next copies nothing; what changed since (a touch, a rewrite of the same
// size, a new file under the old name, a kept attribute) is copied again,
// and nothing else. Copies take fixed modes, the source's modification
// time for both times, and the move's owner.
TEST_F(TreeCopy, CopiesWhatChangedOnly) {
  t.Write("src/t/b/one.txt", "one", 0600);
  t.Write("src/t/b/two.txt", "two", 0755);
  t.Write("src/t/b/three.txt", "three");
  t.Write("src/t/b/four.txt", "four");
  t.Write("src/t/b/five.txt", "five");
  t.Write("src/t/empty.txt", "");
  ASSERT_TRUE(fs::create_directories(src + "/t/none"));
  SetAttr(src + "/t/b/four.txt", "user.supabase.meta", "v1");
  SetAttr(src + "/t/b/five.txt", "user.supabase.meta", "v1");
  SetAttr(src + "/t/b/five.txt", "user.other", "not kept");
  auto first = Pass();
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.src, (TreeCount{6, 3 + 3 + 5 + 4 + 4}));
  struct stat s {}, d {};
  ASSERT_EQ(::stat((src + "/t/b/two.txt").c_str(), &s), 0);
  ASSERT_EQ(::stat((dst + "/t/b/two.txt").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0644u);
  EXPECT_EQ(d.st_mtim.tv_sec, s.st_mtim.tv_sec);
  EXPECT_EQ(d.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
  EXPECT_EQ(d.st_atim.tv_sec, s.st_mtim.tv_sec);
  EXPECT_EQ(d.st_atim.tv_nsec, s.st_mtim.tv_nsec);
  for (const char* f : {"t/b/one.txt", "t/b/two.txt", "t/b/three.txt", "t/b/four.txt", "t/empty.txt"})
    EXPECT_EQ(t.Read("dst/" + std::string(f)), t.Read("src/" + std::string(f))) << f;
  EXPECT_EQ(AttrOf(dst + "/t/b/five.txt", "user.supabase.meta"), "v1");
  EXPECT_EQ(AttrOf(dst + "/t/b/five.txt", "user.other"), "(none)");
  ASSERT_EQ(::stat((dst + "/t/none").c_str(), &d), 0);
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  if (::geteuid() == 0) {
    EXPECT_EQ(d.st_uid, kOwner);
    EXPECT_EQ(d.st_gid, kOwner);
    ASSERT_EQ(::stat((dst + "/t/b/one.txt").c_str(), &d), 0);
    EXPECT_EQ(d.st_uid, kOwner);
  }

  // A copy is a new file, which has none of the marks put on the old one
  // (inode numbers may come back, marks don't).
  const std::vector<std::string> names = {"one", "two", "three", "four", "five"};
  auto copied = [&](const std::string& f) { return AttrOf(dst + "/t/b/" + f + ".txt", "user.test.mark") != "old"; };
  for (const auto& f : names) SetAttr(dst + "/t/b/" + f + ".txt", "user.test.mark", "old");
  auto second = Pass({true, true, false});
  ASSERT_FALSE(second.err) << second.err.Message();
  for (const auto& f : names) EXPECT_FALSE(copied(f)) << f << " copied again";

  // one: touched; two: rewritten in place, same size; three: replaced by
  // a new file; four: a kept attribute changed. five, with an attribute
  // that is not kept and no copy of it, stays as it was.
  ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/t/b/one.txt").c_str(), nullptr, 0), 0);
  {
    base::Fd f(::open((src + "/t/b/two.txt").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(f.Get(), "TWO", 3, 0), 3);
  }
  ASSERT_EQ(::unlink((src + "/t/b/three.txt").c_str()), 0);
  t.Write("src/t/b/three.txt", "THREE");
  SetAttr(src + "/t/b/four.txt", "user.supabase.meta", "v2");
  auto third = Pass({true, true, false});
  ASSERT_FALSE(third.err) << third.err.Message();
  for (const char* f : {"one", "two", "three", "four"}) EXPECT_TRUE(copied(f)) << f << " not copied again";
  EXPECT_FALSE(copied("five"));
  EXPECT_EQ(t.Read("dst/t/b/two.txt"), "TWO");
  EXPECT_EQ(t.Read("dst/t/b/three.txt"), "THREE");
  EXPECT_EQ(AttrOf(dst + "/t/b/four.txt", "user.supabase.meta"), "v2");

  // The last pass of a move checks everything and counts both sides alike.
  auto last = Verify();
  ASSERT_FALSE(last.err) << last.err.Message();
  EXPECT_EQ(last.src, last.dst);
  EXPECT_EQ(last.src.files, 6);
}

// The destination follows the source whatever it holds: a folder where
// the source has a file (and the reverse) is replaced whole, a link under
// a file's name is replaced by a copy, and what the source lacks goes, a
// deeper lost+found too; the image's own top lost+found stays, uncounted.
TEST_F(TreeCopy, TheDestinationFollowsTheSource) {
  t.Write("src/was-dir", "now a file");
  t.Write("src/was-file/inside.txt", "now a folder");
  t.Write("src/linked", "a copy, not a link");
  t.Write("src/keep/x", "x");
  t.Write("dst/was-dir/a/b.txt", "old");
  t.Write("dst/was-file", "old");
  t.Write("dst/gone.txt", "the source has none");
  t.Write("dst/keep/lost+found/z", "not the image's own");
  t.Write("dst/lost+found/#12", "the image's own");
  t.Symlink("dst/linked", "/etc/passwd");
  auto r = Verify();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(t.Read("dst/was-dir"), "now a file");
  EXPECT_EQ(t.Read("dst/was-file/inside.txt"), "now a folder");
  EXPECT_FALSE(fs::is_symlink(dst + "/linked"));
  EXPECT_EQ(t.Read("dst/linked"), "a copy, not a link");
  EXPECT_FALSE(fs::exists(dst + "/gone.txt"));
  EXPECT_FALSE(fs::exists(dst + "/keep/lost+found"));
  EXPECT_EQ(t.Read("dst/lost+found/#12"), "the image's own");
  EXPECT_EQ(r.src, (TreeCount{4, 10 + 12 + 18 + 1}));
  EXPECT_EQ(r.dst, r.src);
}

// A tree its owner shaped against the copy: links out (to a file, a
// folder, by absolute and by climbing paths), a device node, a pipe, a
// socket, hard links across the tree's edge and inside it, and a chain of
// folders deeper than a path may be long. Links are not followed and not
// copied, special files are never opened (the pipe would hang a read) and
// not copied, files with a second name are not copied, and each leaves no
// entry of its name in the destination; the deep chain is copied whole;
// nothing outside the two trees changes.
TEST_F(TreeCopy, AHostileTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
  t.Write("outside/secret.txt", "outside");
  t.Write("outside/dir/inner.txt", "inner");
  t.Write("outside/hard.txt", "a name outside too");
  t.Symlink("src/link-file", t / "outside/secret.txt");
  t.Symlink("src/link-dir", t / "outside/dir");
  t.Symlink("src/sub/climb", "../../outside/dir");
  t.Symlink("src/sub/etc", "/etc");
  ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((src + "/disk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  ASSERT_EQ(::mkfifo((src + "/sub/pipe").c_str(), 0666), 0);
  {
    base::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = src + "/sock";
    ASSERT_LT(p.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, p.c_str(), p.size());
    ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_EQ(::link((t / "outside/hard.txt").c_str(), (src + "/hard-out").c_str()), 0);
  t.Write("src/h1", "two names inside");
  ASSERT_EQ(::link((src + "/h1").c_str(), (src + "/sub/h2").c_str()), 0);
  t.Write("src/plain.txt", "plain");
  // Entries of those names already in the destination go.
  for (const char* n : {"link-file", "null", "sock", "hard-out", "h1"}) t.Write("dst/" + std::string(n), "stale");
  // 2100 folders deep: a path of 4200 bytes, longer than the system takes.
  constexpr int kDepth = 2100;
  {
    base::Fd at(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; i++) {
      ASSERT_EQ(::mkdirat(at.Get(), "d", 0755), 0);
      at.Reset(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
    base::Fd f(::openat(at.Get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(f.Get(), "deep", 4), 4);
  }

  const auto outside = Snapshot(t / "outside");
  auto r = Verify();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.src, (TreeCount{2, 5 + 4}));
  EXPECT_EQ(r.dst, r.src);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dst)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"d", "lost+found", "plain.txt", "sub"}));
  std::vector<std::string> sub;
  for (const auto& e : fs::directory_iterator(dst + "/sub")) sub.push_back(e.path().filename());
  EXPECT_EQ(sub, std::vector<std::string>{});
  {
    base::Fd at(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth && at; i++) at.Reset(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << "the deep chain was not copied whole";
    char buf[8] = {};
    base::Fd f(::openat(at.Get(), "bottom.txt", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f);
    EXPECT_EQ(::read(f.Get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "deep");
  }
  EXPECT_EQ(Snapshot(t / "outside"), outside);
  // A second pass over it changes nothing either.
  auto again = Verify();
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.src, r.src);
  EXPECT_EQ(Snapshot(t / "outside"), outside);
}

// A failure deep in the tree ends the pass with that error; walkers
// elsewhere stop at their next folder, and the pass still ends.
TEST_F(TreeCopy, AFailureEndsThePass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder immutable";
  for (int i = 0; i < 40; i++) t.Write("src/wide/f" + std::to_string(i) + "/x/y.txt", "y");
  t.Write("src/a/b/c/new.txt", "can't be made");
  t.Write("dst/a/b/c/.keep", "");
  base::Command c;
  c.argv = {"chattr", "+i", dst + "/a/b/c"};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto ran = c.Run(kBg);
  if (!ran || !ran->exit.Success()) GTEST_SKIP() << "chattr +i doesn't work on this file system";
  auto r = Pass();
  c.argv = {"chattr", "-i", dst + "/a/b/c"};
  (void)c.Run(kBg);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("a/b/c/new.txt"), std::string::npos) << r.err.Message();
  EXPECT_EQ(base::ErrnoOf(r.err), EPERM) << r.err.Message();
}

}  // namespace
}  // namespace qv::storage
