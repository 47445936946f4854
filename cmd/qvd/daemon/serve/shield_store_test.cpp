/*
 * Checks on real files, with a clock the tests move by hand, that blocks survive a restart, end on
 * time and stay within the cap. A restart is a new store opened over the same folder, so the
 * blocks it lists come from disk. No Loop runs here, so added blocks need a Flush before the store
 * is reopened.
 */
#include "cmd/qvd/daemon/serve/shield_store.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Store {
  testing::TempDir dir{"qv-shield"};
  proxy::Time now = proxy::Time(std::chrono::seconds(1'800'000'000));
  std::unique_ptr<ShieldStore> s;
  Store() {
    fs::create_directories(dir / "app");
    Open();
  }
  // As the daemon does at each start.
  void Open() {
    // The clock reads now through this at each call, so moving now moves the open store's time
    // too, and a Store must stay where it was built.
    s = std::make_unique<ShieldStore>(dir.path(), [this] { return now; });
    s->Load({"app", "gone"});
  }
};

TEST(ShieldStore, BlocksOutliveARestartUntilTheyEnd) {
  Store st;
  st.s->Add({"app", "203.0.113.7", "scanner", st.now + 1h});
  st.s->Add({"app", "2001:db8:1:2::/64", "sign-in", st.now + 15min});
  st.s->Add({"gone", "203.0.113.7", "scanner", st.now + 1h});  // its folder is not there
  st.s->Flush();
  struct stat sb{};
  ASSERT_EQ(::stat((st.dir / "app/shield/blocks.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((st.dir / "app/shield").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(st.dir / "gone")) << "no folder is made for an app that has none";

  st.Open();
  auto all = st.s->Active();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (proxy::Block{"app", "203.0.113.7", "scanner", st.now + 1h}));
  EXPECT_EQ(all[1].visitor, "2001:db8:1:2::/64");

  // Ended blocks are not given back; lifting the last one removes the file.
  st.now += 20min;
  // The 15 minute sign-in block ended 5 minutes ago; the one hour scanner block has 40 minutes
  // left.
  st.Open();
  ASSERT_EQ(st.s->List("app").size(), 1u);
  EXPECT_FALSE(st.s->Remove("app", "198.51.100.1"));
  EXPECT_TRUE(st.s->Remove("app", "203.0.113.7"));
  // No Flush comes before this: Remove itself must have updated the disk by the time it returns.
  EXPECT_FALSE(fs::exists(st.dir / "app/shield/blocks.json"));

  // A damaged file gives the app no blocks.
  ASSERT_TRUE(base::WriteFileAtomic(st.dir / "app/shield/blocks.json", "{\"blocks\": [", 0600));
  st.Open();
  EXPECT_TRUE(st.s->List("app").empty());
}

TEST(ShieldStore, KeepsTheNewestTenThousand) {
  Store st;
  for (size_t i = 0; i <= ShieldStore::kMax; ++i) {
    st.s->Add({"app", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "scanner", st.now + 1h});
    st.now += 1ms;
  }
  auto list = st.s->List("app");
  ASSERT_EQ(list.size(), ShieldStore::kMax);
  EXPECT_EQ(list.front().visitor, "10.0.0.1") << "the oldest block was dropped";
  // The same visitor blocked again keeps one block.
  st.s->Add({"app", "10.0.0.1", "sign-in", st.now + 15min});
  EXPECT_EQ(st.s->List("app").size(), ShieldStore::kMax);
  EXPECT_EQ(st.s->List("app").back().rule, "sign-in");
}

}  // namespace
}  // namespace qv::daemon

