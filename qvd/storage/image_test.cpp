#include "qvd/storage/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "testing/loop_images.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::RunResult Sh(const std::string& script) {
  base::Command c;
  c.argv = {"sh", "-c", script};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = 120s;
  auto r = c.Run(base::Context::Background());
  return r ? *r : base::RunResult{};
}

class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::LoopMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  std::string Img() const { return t / "storage.img"; }
  std::string Dir() const { return t / "storage"; }
  // A made and mounted image of disk limit mb.
  void Mounted(int64_t mb) {
    ASSERT_TRUE(IsOk(MakeImage(h, Img(), ImageSize(mb))));
    ASSERT_TRUE(fs::create_directories(Dir()) || fs::is_directory(Dir()));
    ASSERT_TRUE(IsOk(MountImage(h, Img(), Dir())));
  }
  std::string Source() {
    auto s = MountSource(Dir());
    return s ? *s : "";
  }

  testing::TempDir t;
  testing::LoopCleanup clean{t.path()};
  Host h;
};

// An image is sparse and holds the file system the storage needs, mounted
// without set-uid, devices or programs; unmounting frees its loop device,
// and a mount of the same folder again is one, not two.
TEST_F(Images, MakeMountAndUnmount) {
  Mounted(4096);
  struct stat st {};
  ASSERT_EQ(::stat(Img().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4908384256);
  EXPECT_LT(st.st_blocks * 512, 64 << 20) << "the image is sparse and initialised lazily";
  EXPECT_FALSE(fs::exists(Img() + ".new"));
  const std::string dev = Source();
  ASSERT_TRUE(dev.starts_with("/dev/loop")) << dev;
  auto fsinfo = Sh("dumpe2fs -h " + Img() + " 2>/dev/null");
  EXPECT_NE(fsinfo.out.find("Block size:               1024"), std::string::npos) << fsinfo.out;
  EXPECT_NE(fsinfo.out.find("Inode size:\t          512"), std::string::npos) << fsinfo.out;
  EXPECT_NE(fsinfo.out.find("Reserved block count:     0"), std::string::npos);
  EXPECT_NE(fsinfo.out.find("inline_data"), std::string::npos);
  EXPECT_NE(fsinfo.out.find("ea_inode"), std::string::npos);
  auto opts = Sh("findmnt -n -o OPTIONS " + Dir());
  for (const char* o : {"nosuid", "nodev", "noexec"}) EXPECT_NE(opts.out.find(o), std::string::npos) << opts.out;
  EXPECT_TRUE(fs::is_directory(Dir() + "/lost+found"));
  // Already mounted: nothing more is mounted.
  ASSERT_TRUE(IsOk(MountImage(h, Img(), Dir())));
  EXPECT_EQ(testing::MountsBelow(t.path()).size(), 1u);
  t.Write("storage/kept.txt", "kept");
  ASSERT_TRUE(IsOk(UnmountImage(h, Dir())));
  EXPECT_EQ(Source(), "");
  EXPECT_TRUE(testing::LoopsBelow(t.path()).empty());
  EXPECT_FALSE(fs::exists(Dir() + "/kept.txt"));
  // Nothing mounted is nothing to do.
  ASSERT_TRUE(IsOk(UnmountImage(h, Dir())));
  ASSERT_TRUE(IsOk(MountImage(h, Img(), Dir())));
  EXPECT_EQ(t.Read("storage/kept.txt"), "kept");
  EXPECT_TRUE(FolderEmpty(t / "none"));
  EXPECT_FALSE(FolderEmpty(Dir()));
}

// A make that fails leaves neither the image nor its ".new" behind.
TEST_F(Images, AFailedMakeLeavesNothing) {
  auto st = MakeImage(h, Img(), 4096);  // far too small for a file system
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("make the storage image: mkfs.ext4: exit status 1: "))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(Img()));
  EXPECT_FALSE(fs::exists(Img() + ".new"));
}

// A device another process takes between the free number and the
// configuration is skipped; two images get two devices.
TEST_F(Images, ABusyDeviceIsSkipped) {
  ASSERT_TRUE(IsOk(MakeImage(h, Img(), ImageSize(16))));
  t.Write("other.img", "");
  ASSERT_EQ(::truncate((t / "other.img").c_str(), 1 << 20), 0);
  int taken = -1;
  h.before_configure = [&](int n) {
    if (taken >= 0) return;
    taken = n;
    auto r = Sh("losetup /dev/loop" + std::to_string(n) + " " + t / "other.img");
    // Under a parallel run another test's image may have taken it first:
    // taken either way.
    ASSERT_TRUE(r.exit.Success() || r.err.find("Device or resource busy") != std::string::npos) << r.err;
  };
  ASSERT_TRUE(fs::create_directories(Dir()));
  ASSERT_TRUE(IsOk(MountImage(h, Img(), Dir())));
  ASSERT_GE(taken, 0);
  EXPECT_NE(Source(), "/dev/loop" + std::to_string(taken));
  h.before_configure = nullptr;
  ASSERT_TRUE(IsOk(MakeImage(h, t / "second.img", ImageSize(16))));
  ASSERT_TRUE(fs::create_directories(t / "second"));
  ASSERT_TRUE(IsOk(MountImage(h, t / "second.img", t / "second")));
  auto second = MountSource(t / "second");
  ASSERT_TRUE(IsOk(second));
  EXPECT_NE(*second, Source());
}

// Without the control device the loop module is asked for; when that
// fails too, the user reads both causes.
TEST_F(Images, MissingLoopSupport) {
  h.loop_control = t / "loop-control";
  h.modprobe = {"sh", "-c", "echo 'modprobe: FATAL: Module loop not found in directory /lib/modules' >&2; exit 1"};
  t.Write("img", "");
  base::Fd f(::open((t / "img").c_str(), O_RDWR | O_CLOEXEC));
  auto r = LoopAttach(h, f.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file storage needs loop devices: open " + h.loop_control +
                                     ": no such file or directory (modprobe loop: modprobe: FATAL: Module loop not "
                                     "found in directory /lib/modules)");
}

// A loop device someone still holds after the unmount is reported, and
// frees itself when let go.
TEST_F(Images, AHeldDeviceIsBusy) {
  Mounted(16);
  const std::string dev = Source();
  base::Fd held(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  auto st = UnmountImage(h, Dir(), 300ms);
  ASSERT_FALSE(st);
  const auto* busy = base::As<LoopBusyError>(st.error());
  ASSERT_NE(busy, nullptr) << st.error().Message();
  EXPECT_EQ(busy->Dev(), dev);
  EXPECT_EQ(st.error().Message(), "the storage image's loop device " + dev + " wasn't freed");
  EXPECT_EQ(busy->Backing(), Img());
  held.Reset();
  EXPECT_TRUE(LoopFreed(h, dev, busy->Backing(), 5s));
}

// Device names are handed out again at once: one that holds another file
// now has let go of the image; one that holds the image (deleted or not),
// or is letting go of it (its attribute reads empty), hasn't.
TEST_F(Images, AFreedDeviceTakenAgainIsFreed) {
  h.sys_block = t / "block";
  ASSERT_TRUE(fs::create_directories(t / "block/loop3/loop"));
  struct {
    const char* holds;  // nullptr: holds nothing
    bool freed;
  } cases[] = {{nullptr, true}, {"", false}, {"/srv/a/storage.img\n", false}, {"/srv/a/storage.img (deleted)\n", false},
               {"/srv/b/storage.img\n", true}};
  for (const auto& c : cases) {
    fs::remove(t / "block/loop3/loop/backing_file");
    if (c.holds) t.Write("block/loop3/loop/backing_file", c.holds);
    EXPECT_EQ(LoopFreed(h, "/dev/loop3", "/srv/a/storage.img", 0ms), c.freed) << (c.holds ? c.holds : "nothing");
  }
  t.Write("block/loop3/loop/backing_file", "/srv/a/storage.img\n");
  EXPECT_EQ(LoopBacking(h, "/dev/loop3"), "/srv/a/storage.img");
}

TEST(ImageTools, VersionsAndSizes) {
  struct {
    std::string v;
    int major, minor;
    bool want;
  } cases[] = {{"1.47.0", 1, 44, true},   {"1.44", 1, 44, true},   {"1.43.4", 1, 44, false},
               {"6.8.0-45-generic", 4, 13, true}, {"4.12.14", 4, 13, false}, {"v1.47", 1, 44, false},
               {"2", 1, 44, false},        {"10.0", 4, 13, true},    {"4.13-rc1", 4, 13, true}};
  for (const auto& c : cases) EXPECT_EQ(VersionAtLeast(c.v, c.major, c.minor), c.want) << c.v;
  EXPECT_EQ(ImageSize(1024), int64_t(1170) << 20);
  EXPECT_EQ(ImageSize(4096), int64_t(4681) << 20);
  EXPECT_EQ(ImageSize(0), int64_t(4681) << 20);
  EXPECT_EQ(ImageSize(10240), 12270436352);
}

// The tools and kernel the images need, each missing one worded for the
// user; fakes on a search path of the test's own stand in for them.
TEST(ImageTools, MissingOrOldToolsAreNamed) {
  testing::TempDir t;
  Host h;
  h.tool_path = t.path();
  auto tool = [&](const std::string& name, const std::string& says) {
    t.Write(name, "#!/bin/sh\necho '" + says + "'\n", 0755);
  };
  auto st = CheckTools(h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "file storage needs e2fsprogs (mkfs.ext4 is missing): run the Quorvane installer again, which installs it");
  tool("mkfs.ext4", "");
  tool("resize2fs", "");
  st = CheckTools(h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "file storage needs e2fsprogs (e2fsck is missing): run the Quorvane installer again, which installs it");
  tool("e2fsck", "");
  tool("mke2fs", "mke2fs 1.43.4 (31-Jan-2017)");
  st = CheckTools(h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "file storage needs e2fsprogs 1.44 or newer (this computer has mke2fs 1.43.4 (31-Jan-2017)): update it, "
            "then run the Quorvane installer again");
  tool("mke2fs", "mke2fs 1.47.0 (5-Feb-2023)");
  h.kernel = [] { return std::string("4.9.0-19-amd64"); };
  st = CheckTools(h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file storage needs Linux 4.13 or newer (this computer runs 4.9.0-19-amd64)");
  h.kernel = [] { return std::string(); };  // can't be read: passes
  EXPECT_TRUE(IsOk(CheckTools(h)));
  EXPECT_TRUE(IsOk(CheckTools(Host{}))) << "this machine's own tools";
}

// Growing follows the disk limit and never shrinks. Where the kernel
// refuses to grow a mounted ext4 (a daemon without CAP_SYS_RESOURCE), a
// grow that may not unmount leaves the image longer than its file system
// and says why; the next grow that may unmount finishes it offline, with
// the files kept.
TEST_F(Images, GrowsAndNeverShrinks) {
  Mounted(64);
  t.Write("storage/a/file.bin", std::string(100000, 'g'));
  const int64_t big = ImageSize(128);
  base::Status online = GrowImage(h, Img(), Dir(), big, false);
  auto fs_size = FsSize(Img());
  ASSERT_TRUE(IsOk(fs_size));
  if (online) {
    EXPECT_GT(fs_size->bytes + fs_size->group, big);
  } else {
    EXPECT_NE(online.error().Message().find("resize2fs: exit status 1: "), std::string::npos)
        << online.error().Message();
    EXPECT_EQ(fs::file_size(Img()), uint64_t(big));
    EXPECT_LE(fs_size->bytes, ImageSize(64));
    EXPECT_FALSE(Source().empty()) << "a refused grow leaves storage mounted";
    ASSERT_TRUE(IsOk(GrowImage(h, Img(), Dir(), big, true)));
  }
  fs_size = FsSize(Img());
  ASSERT_TRUE(IsOk(fs_size));
  EXPECT_GT(fs_size->bytes + fs_size->group, big);
  EXPECT_GT(fs_size->bytes, ImageSize(100));
  struct statvfs s {};
  ASSERT_EQ(::statvfs(Dir().c_str(), &s), 0);
  EXPECT_GT(int64_t(s.f_blocks * s.f_frsize), ImageSize(100));
  EXPECT_EQ(t.Read("storage/a/file.bin"), std::string(100000, 'g'));
  EXPECT_FALSE(Source().empty());
  // A lower limit changes nothing.
  ASSERT_TRUE(IsOk(GrowImage(h, Img(), Dir(), ImageSize(64), true)));
  EXPECT_EQ(fs::file_size(Img()), uint64_t(big));
  // Not mounted: nothing to grow.
  ASSERT_TRUE(IsOk(UnmountImage(h, Dir())));
  auto st = GrowImage(h, Img(), Dir(), ImageSize(256), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the storage image isn't mounted");
}

// Where the kernel lets a mounted ext4 grow, it grows in place.
TEST_F(Images, GrowsOnlineWhereTheKernelAllows) {
  Mounted(64);
  const std::string dev = Source();
  base::Status st = GrowImage(h, Img(), Dir(), ImageSize(128), false);
  if (!st && st.error().Message().find("Permission denied to resize filesystem") != std::string::npos)
    GTEST_SKIP() << "this kernel refuses to grow a mounted ext4 here (no CAP_SYS_RESOURCE): " << st.error().Message();
  ASSERT_TRUE(IsOk(st));
  EXPECT_EQ(Source(), dev) << "grown without a remount";
  auto fs_size = FsSize(Img());
  ASSERT_TRUE(IsOk(fs_size));
  EXPECT_GT(fs_size->bytes, ImageSize(100));
}

}  // namespace
}  // namespace qv::storage
