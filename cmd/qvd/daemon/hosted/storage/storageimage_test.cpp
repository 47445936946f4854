// The apps' storage images on this machine's real loop devices.
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/storage_fixture_test.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

class Images : public fixture::StorageFixture {};

// An app's first mount makes its image at the size of its disk limit and
// its folder ready for the storage service; a folder that already holds
// files stays a plain folder; two apps mounted at once get a device each.
TEST_F(Images, MountMakesTheImageOfTheDiskLimit) {
  AddApp("a1", 4096);
  AddApp("a2", 16);
  AddApp("old", 16);
  Put("old", "t/b/photo.jpg", "from before images");
  StorageImages img(ImageUses());
  std::thread other([&] { EXPECT_TRUE(IsOk(img.Mount("a2"))); });
  auto mounted = img.Mount("a1");
  other.join();
  ASSERT_TRUE(IsOk(mounted));
  EXPECT_TRUE(*mounted);
  EXPECT_EQ(fs::file_size(img.ImagePath("a1")), 4908384256u);
  EXPECT_TRUE(img.Imaged("a1"));
  EXPECT_FALSE(Source(Folder("a1")).empty());
  EXPECT_NE(Source(Folder("a1")), Source(Folder("a2")));
  auto plain = img.Mount("old");
  ASSERT_TRUE(IsOk(plain));
  EXPECT_FALSE(*plain);
  EXPECT_FALSE(fs::exists(img.ImagePath("old")));
  EXPECT_FALSE(img.Imaged("old"));

  auto dir = img.StorageDir("a2", 3);
  ASSERT_TRUE(IsOk(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, runtime::ServiceUID(3, "storage"));
  EXPECT_EQ(st.st_gid, runtime::ServiceUID(3, "imgproxy"));
  EXPECT_EQ(img.Overhead("a2"), 1024);
  EXPECT_EQ(img.Overhead("old"), 12288);

  // What disk accounting counts: a mounted image's use, an unmounted
  // one's allocated blocks, a plain folder's files.
  auto used = img.Use("a2");
  ASSERT_TRUE(IsOk(used));
  EXPECT_GT(*used, 0);
  ASSERT_TRUE(IsOk(img.Unmount("a2")));
  EXPECT_FALSE(img.Imaged("a2"));
  auto allocated = img.Use("a2");
  ASSERT_TRUE(IsOk(allocated));
  EXPECT_GT(*allocated, 0);
  auto files = img.Use("old");
  ASSERT_TRUE(IsOk(files));
  EXPECT_GT(*files, 0);
  AddApp("none");
  auto none = img.Use("none");
  ASSERT_FALSE(none);
  EXPECT_EQ(base::ErrnoOf(none.error()), ENOENT);
}

// After a restart the record is rebuilt from the mount table: a running
// app's image counts as mounted again, a deleted app's and one whose
// storage was turned off are unmounted.
TEST_F(Images, TheSweepAtStart) {
  AddApp("keep", 16);
  AddApp("off", 16);
  AddApp("gone", 16);
  {
    StorageImages before(ImageUses());
    for (const char* a : {"keep", "off", "gone"}) ASSERT_TRUE(IsOk(before.Mount(a)));
  }
  ASSERT_TRUE(IsOk(apps.Update("off", [](Project& p) {
    p.database->storage = false;
    p.database->storage_off = true;
  })));
  apps.Remove("gone");
  fixture::LogLines log;
  StorageImages after(ImageUses());
  EXPECT_FALSE(after.Imaged("keep"));
  after.Sweep();
  EXPECT_TRUE(after.Imaged("keep"));
  EXPECT_FALSE(Source(Folder("keep")).empty());
  EXPECT_EQ(Source(Folder("off")), "");
  EXPECT_EQ(Source(Folder("gone")), "");
  EXPECT_TRUE(log.Has("qvd: unmounted the storage image of off (deleted or storage off)"));
  EXPECT_TRUE(log.Has("qvd: unmounted the storage image of gone (deleted or storage off)"));
  // A test's engine: nothing is swept.
  auto u = ImageUses();
  u.on = false;
  StorageImages off(u);
  off.Sweep();
  EXPECT_FALSE(off.Imaged("keep"));
  auto m = off.Mount("keep");
  ASSERT_TRUE(IsOk(m));
  EXPECT_FALSE(*m);
}

// A raised disk limit grows the mounted image; storage not in use lets
// the daemon grow it offline where the kernel refuses a mounted grow. A
// lower limit changes nothing.
TEST_F(Images, GrowsWithTheDiskLimit) {
  AddApp("a1", 64);
  StorageImages img(ImageUses());
  ASSERT_TRUE(IsOk(img.Mount("a1")));
  Put("a1", "t/kept.txt", "kept");
  ASSERT_TRUE(IsOk(apps.Update("a1", [](Project& p) { p.resources->disk_mb = 128; })));
  img.Grow("a1");
  EXPECT_EQ(fs::file_size(img.ImagePath("a1")), uint64_t(storage::ImageSize(128)));
  auto fs_size = storage::FsSize(img.ImagePath("a1"));
  ASSERT_TRUE(IsOk(fs_size));
  EXPECT_GT(fs_size->bytes, storage::ImageSize(100));
  EXPECT_TRUE(img.Imaged("a1"));
  EXPECT_EQ(t.Read("data root/projects/a1/services/storage/t/kept.txt"), "kept");
  ASSERT_TRUE(IsOk(apps.Update("a1", [](Project& p) { p.resources->disk_mb = 32; })));
  img.Grow("a1");
  EXPECT_EQ(fs::file_size(img.ImagePath("a1")), uint64_t(storage::ImageSize(128)));
}

// The gateway turns a storage server error into "file too large" only
// for a change that no longer fits, or when no inode is left.
TEST_F(Images, TheFullDecision) {
  AddApp("a1");
  auto u = ImageUses();
  StorageRoom room{3 << 20, 100, true};
  u.room = [&](const std::string&) { return room; };
  StorageImages img(u);
  const int64_t sent = (5 << 20) / 2;
  EXPECT_EQ(img.Full("a1", "POST", 507, sent), (std::pair<int64_t, bool>{3 << 20, true}));
  room.free = 5 << 20;
  EXPECT_EQ(img.Full("a1", "POST", 507, sent), (std::pair<int64_t, bool>{5 << 20, false}));
  EXPECT_FALSE(img.Full("a1", "GET", 500, 0).second);
  EXPECT_FALSE(img.Full("a1", "DELETE", 500, 0).second);
  EXPECT_FALSE(img.Full("a1", "PUT", 413, sent).second);
  room.inodes = 0;
  EXPECT_EQ(img.Full("a1", "PUT", 500, 10), (std::pair<int64_t, bool>{0, true}));
  room.known = false;
  EXPECT_FALSE(img.Full("a1", "PUT", 500, 10).second);
}

// A deleted app's image whose loop device someone still holds counts as
// unmounted; the log says the device frees itself.
TEST_F(Images, DeletionCarriesOnPastAHeldDevice) {
  AddApp("a1", 16);
  StorageImages img(ImageUses());
  ASSERT_TRUE(IsOk(img.Mount("a1")));
  const std::string dev = Source(Folder("a1"));
  base::Fd held(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  fixture::LogLines log;
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    held.Reset();
  });
  EXPECT_TRUE(IsOk(img.DeleteUnmount("a1")));
  let_go.join();
  EXPECT_FALSE(img.Imaged("a1"));
  EXPECT_EQ(Source(Folder("a1")), "");
  EXPECT_FALSE(log.Contains("is still held")) << "freed within the longer wait";
}

}  // namespace
}  // namespace qv::daemon
