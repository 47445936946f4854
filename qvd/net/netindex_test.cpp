#include "qvd/net/netindex.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qv::net {
namespace {

TEST(NetIndexes, LowestFreeReusedAfterDeleteAndSurvivesARestart) {
  testing::TempDir dir("qvnet");
  const std::string path = dir / "net-indexes.json";
  {
    auto store = FileIndexStore::Open(path);
    ASSERT_TRUE(store);
    NetIndexes idx(**store);
    Allocation a = idx.Alloc("app-a");
    EXPECT_EQ(a.index, 0);
    EXPECT_TRUE(a.fresh);
    EXPECT_FALSE(a.err);
    Allocation b = idx.Alloc("app-b");
    EXPECT_EQ(b.index, 1);
    // Asked again, an app keeps its index and nothing is allocated.
    Allocation again = idx.Alloc("app-a");
    EXPECT_EQ(again.index, 0);
    EXPECT_FALSE(again.fresh);
    ASSERT_TRUE((*store)->Forget("app-a"));
    EXPECT_EQ(idx.Alloc("app-c").index, 0);
  }
  // A new process reads what the old one stored.
  auto store = FileIndexStore::Open(path);
  ASSERT_TRUE(store);
  NetIndexes idx(**store);
  Allocation b = idx.Alloc("app-b");
  EXPECT_EQ(b.index, 1);
  EXPECT_FALSE(b.fresh);
  EXPECT_EQ(idx.Alloc("app-c").index, 0);
  EXPECT_EQ(idx.Alloc("app-d").index, 2);
}

TEST(NetIndexes, ExhaustionWhileABackupCheckBorrowsTheLast) {
  testing::TempDir dir("qvnet");
  auto store = FileIndexStore::Open(dir / "idx.json");
  ASSERT_TRUE(store);
  int borrowed = 252;
  NetIndexes idx(**store, [&] { return borrowed; });
  for (int i = 0; i < 252; i++) ASSERT_EQ(idx.Alloc("app-" + std::to_string(i)).index, i);
  Allocation full = idx.Alloc("app-last");
  EXPECT_EQ(full.index, -1);
  ASSERT_TRUE(full.err);
  EXPECT_TRUE(base::Is(full.err, ErrNoFreeNetwork));
  EXPECT_EQ(full.err.Message(), "no free app network (253 apps on this host)");
  borrowed = -1;  // the check ended
  EXPECT_EQ(idx.Alloc("app-last").index, 252);
  EXPECT_TRUE(base::Is(idx.Alloc("app-one-more").err, ErrNoFreeNetwork));
}

// A check's network counts down from the top while apps count up; an app
// made meanwhile never gets the lent index, a second loan is refused while
// the first is out, and so is a loan with every index taken.
TEST(NetIndexes, ACheckBorrowsTheHighestFreeIndex) {
  testing::TempDir dir("qvnet");
  auto store = FileIndexStore::Open(dir / "idx.json");
  ASSERT_TRUE(store);
  NetIndexes idx(**store);
  ASSERT_EQ(idx.Alloc("app-a").index, 0);
  auto lent = idx.Lend();
  ASSERT_TRUE(lent);
  EXPECT_EQ(*lent, 252);
  EXPECT_EQ(idx.Lent(), 252);
  EXPECT_FALSE(idx.Lend());
  idx.GiveBack(*lent);
  EXPECT_EQ(idx.Lent(), -1);

  for (int i = 1; i < 252; i++) ASSERT_EQ(idx.Alloc("app-" + std::to_string(i)).index, i);
  lent = idx.Lend();
  ASSERT_TRUE(lent);
  EXPECT_EQ(*lent, 252);
  EXPECT_TRUE(base::Is(idx.Alloc("app-last").err, ErrNoFreeNetwork));
  idx.GiveBack(*lent);
  EXPECT_EQ(idx.Alloc("app-last").index, 252);
  auto none = idx.Lend();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoCheckNetwork));
  EXPECT_EQ(none.error().Message(), "no free network for the check");

  // The highest free one, not the top: a gap below the top is taken.
  ASSERT_TRUE((*store)->Forget("app-7"));
  ASSERT_TRUE((*store)->Forget("app-9"));
  lent = idx.Lend();
  ASSERT_TRUE(lent);
  EXPECT_EQ(*lent, 9);
}

// A store whose app records may be missing and whose saves may fail, as the
// daemon's records can.
class RecordStore : public IndexStore {
 public:
  std::map<std::string, std::optional<int>> apps;
  bool fail_save = false;
  std::map<std::string, int> Taken() override {
    std::map<std::string, int> out;
    for (const auto& [k, v] : apps)
      if (v) out[k] = *v;
    return out;
  }
  base::Result<std::optional<int>> Lookup(const std::string& app) override {
    auto it = apps.find(app);
    if (it == apps.end()) return ErrNoApp;
    return it->second;
  }
  base::Status Put(const std::string& app, int index) override {
    apps[app] = index;
    if (fail_save) return base::New("disk full");
    return base::Ok();
  }
};

TEST(NetIndexes, MissingAppAndAFailedSave) {
  RecordStore store;
  store.apps["a"] = std::nullopt;
  store.apps["b"] = 0;
  NetIndexes idx(store);
  Allocation missing = idx.Alloc("nobody");
  EXPECT_TRUE(base::Is(missing.err, ErrNoApp));
  EXPECT_EQ(missing.err.Message(), "not found");
  store.fail_save = true;
  Allocation a = idx.Alloc("a");
  EXPECT_EQ(a.index, 1);
  EXPECT_TRUE(a.fresh);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message(), "disk full");
  // The index stayed in the record: the next call returns it.
  store.fail_save = false;
  Allocation again = idx.Alloc("a");
  EXPECT_EQ(again.index, 1);
  EXPECT_FALSE(again.fresh);
  EXPECT_FALSE(again.err);
}

}  // namespace
}  // namespace qv::net
