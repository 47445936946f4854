/*
 * Feeds hand-written mount tables from a temporary folder to the parser, so no result depends on
 * what the machine has mounted. One test covers decoding and the lookup of a single folder, the
 * other the listing of mounts below a folder in unmount order.
 */
#include "qvd/storage/mounts.h"

#include <gtest/gtest.h>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::storage {
namespace {

TEST(Mounts, DecodesEscapesAndFindsTheTopMount) {
  EXPECT_EQ(UnescapeMount("/srv/my\\040storage"), "/srv/my storage");
  // Octal 011 is byte 9, a tab, and 134 is byte 92, the backslash itself.
  EXPECT_EQ(UnescapeMount("tab\\011and\\134back"), "tab\tand\\back");
  // Not three octal digits, or above 377: kept as written.
  EXPECT_EQ(UnescapeMount("a\\08b\\400c\\"), "a\\08b\\400c\\");
  testing::TempDir t;
  // Two lines share one mount point, so the later, /dev/loop3, is on top. The last line has the
  // separator but no source after it, so it yields no pair.
  t.Write("mountinfo",
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
          "30 22 7:0 / /data/projects/a1/services/my\\040storage rw,nosuid - ext4 /dev/loop0 rw\n"
          "a line that isn't one\n"
          "31 30 7:3 / /data/projects/a1/services/my\\040storage rw shared:9 master:2 - ext4 /dev/loop3 rw\n"
          "32 22 0:5 / /short rw - \n");
  const std::string table = t / "mountinfo";
  auto src = MountSource("/data/projects/a1/services/my storage/", table);
  ASSERT_TRUE(IsOk(src));
  EXPECT_EQ(*src, "/dev/loop3");
  // Only an exact mount point counts: this parent folder lies on the "/" mount, yet gets "" rather
  // than /dev/vda.
  auto none = MountSource("/data/projects/a1/services", table);
  ASSERT_TRUE(IsOk(none));
  EXPECT_EQ(*none, "");
  auto points = MountPoints(table);
  ASSERT_TRUE(IsOk(points));
  EXPECT_EQ(*points, (std::vector<std::string>{"/", "/data/projects/a1/services/my storage",
                                               "/data/projects/a1/services/my storage"}));
  EXPECT_FALSE(MountSource("/x", t / "missing"));
}

TEST(Mounts, PointsUnderAFolderComeDeepestFirst) {
  testing::TempDir t;
  // /data/buildah-other shares the folder's leading characters but isn't below it, so a bare
  // prefix comparison would fail here.
  t.Write("mountinfo",
          "22 1 0:21 / /proc rw - proc proc rw\n"
          "90 22 0:50 / /data/buildah/overlay/abc/merged rw - overlay overlay rw,lowerdir=x\n"
          "91 90 0:51 / /data/buildah/overlay-containers/c1/userdata/shm rw - tmpfs shm rw\n"
          "92 22 0:52 / /data/buildah/overlay/my\\040layer/merged rw - overlay overlay rw\n"
          "93 22 0:53 / /data/buildah-other/overlay/x/merged rw - overlay overlay rw\n"
          "94 22 0:54 / /data/buildah rw - ext4 /dev/vda rw\n"
          "short line\n");
  const std::string table = t / "mountinfo";
  auto under = MountPointsUnder("/data/buildah", table);
  ASSERT_TRUE(IsOk(under));
  // The shm mount is six names deep and the other two five; of those, the later table line is
  // expected first.
  EXPECT_EQ(*under, (std::vector<std::string>{"/data/buildah/overlay-containers/c1/userdata/shm",
                                              "/data/buildah/overlay/my layer/merged",
                                              "/data/buildah/overlay/abc/merged"}));
  EXPECT_EQ(*MountPointsUnder("/data/buildah/", table), *under);
  // Nothing mounted below is a success with an empty list; only an unreadable table is an error.
  EXPECT_TRUE(MountPointsUnder("/elsewhere", table)->empty());
  EXPECT_FALSE(MountPointsUnder("/data", t / "missing"));
}

}  // namespace
}  // namespace qv::storage
