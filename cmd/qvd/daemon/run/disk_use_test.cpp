#include "cmd/qvd/daemon/run/disk_use.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/releases/store.h"
#include "qvd/safefs/safefs.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kGiB = int64_t{1} << 30;
const std::chrono::system_clock::time_point kStart{std::chrono::hours(500000)};

class DiskUseTest : public ::testing::Test {
 protected:
  DiskUseTest() {
    releases_.Set(std::make_unique<releases::Store>(projects_));
    disk_ = std::make_unique<DiskUse>(DiskUse::Uses{
        base::Logger(), [this] { return kStart + std::chrono::nanoseconds(clock_.load()); }, projects_, apps_,
        releases_,
        [this](std::function<void(const base::Context&)> task) {
          std::lock_guard lk(tmu_);
          ++started_;
          threads_.emplace_back([task = std::move(task)] { task(base::Context::Background()); });
        },
        [this](const base::Context& ctx, std::chrono::nanoseconds d) { return wait_(ctx, d); }});
  }
  ~DiskUseTest() override { Drain(); }

  // Waits for every background task started so far.
  void Drain() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(tmu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  int Started() {
    std::lock_guard lk(tmu_);
    return started_;
  }
  void Advance(std::chrono::nanoseconds d) { clock_ += d.count(); }

  void AddApp(const std::string& id, const std::string& kind, int64_t disk_mb) {
    Project p;
    p.id = id;
    p.name = id;
    p.slug = id;
    p.kind = kind;
    if (disk_mb > 0) p.resources = api::Resources{0, 0, disk_mb};
    ASSERT_TRUE(apps_.Lock().Insert(p));
  }
  std::string AppDir(const std::string& id) const { return projects_ + "/" + id; }
  // A file of size bytes that holds no blocks (a sparse file).
  void Sparse(const std::string& path, int64_t size) {
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::optional<errors::Error> Warning(const std::string& id) { return apps_.Get(id)->disk_warning; }

  testing::TempDir tmp_;
  std::string projects_ = tmp_ / "projects";
  AppRegistry apps_{projects_, base::Logger()};
  LiveReleases releases_;
  std::atomic<int64_t> clock_{0};
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> wait_ = [](const base::Context&,
                                                                               std::chrono::nanoseconds) {
    return false;
  };
  std::mutex tmu_;
  std::vector<std::thread> threads_;
  int started_ = 0;
  std::unique_ptr<DiskUse> disk_;
};

TEST_F(DiskUseTest, WarnsOnlyPastTheSizeAndSavesOnlyWhatChanged) {
  AddApp("app1", "node", 2048);
  const std::string big = AppDir("app1") + "/data/big";
  const std::string file = AppDir("app1") + "/project.json";
  // Exactly at its size: the data folder counts apparent sizes only, not
  // the folder's own blocks.
  Sparse(big, 2 * kGiB);
  disk_->CheckDisk("app1");
  EXPECT_FALSE(Warning("app1"));
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 2 * kGiB);

  Sparse(big, 2 * kGiB + 1);
  disk_->CheckDisk("app1");
  auto w = Warning("app1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, "QV-DATA-001");
  EXPECT_EQ(w->project_id, "app1");
  EXPECT_THAT(w->sentence, HasSubstr(" use 2.0 GB of its 2.0 GB disk."));
  EXPECT_THAT(tmp_.Read("projects/app1/project.json"), HasSubstr("QV-DATA-001"));

  // The same use again: the record is not written.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  disk_->CheckDisk("app1");
  EXPECT_TRUE(Warning("app1"));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  // Back within its size: the warning goes, on disk too.
  Sparse(big, kGiB);
  disk_->CheckDisk("app1");
  EXPECT_FALSE(Warning("app1"));
  EXPECT_THAT(tmp_.Read("projects/app1/project.json"), Not(HasSubstr("QV-DATA-001")));
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), kGiB);
}

TEST_F(DiskUseTest, OnlyNodeAndImageAppsAreChecked) {
  struct Case {
    std::string kind;
    bool checked;
  };
  for (const Case& c : {Case{"static", false}, Case{"website", false}, Case{"node", true}, Case{"image", true}}) {
    SCOPED_TRACE(c.kind);
    const std::string id = "k" + c.kind;
    AddApp(id, c.kind, 1);
    Sparse(AppDir(id) + "/data/big", 3 * kGiB);
    disk_->CheckDisk(id);
    EXPECT_EQ(Warning(id).has_value(), c.checked);
    // An app never measured has nothing counted against its room.
    EXPECT_EQ(disk_->ReserveDisk(id, 100, 0).room, c.checked ? 0 : 100);
  }
}

TEST_F(DiskUseTest, ServicesCountAllocatedSizeDataCountsApparentSize) {
  AddApp("app1", "node", 0);
  const std::string pg = AppDir("app1") + "/services/postgres";
  const std::string data = AppDir("app1") + "/data";
  for (const std::string& dir : {pg, data}) {
    ASSERT_TRUE(base::MkdirAll(dir + "/base", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/base/one", "x", 0600));
    Sparse(dir + "/sparse", kGiB);
  }
  // A link is neither counted nor followed.
  ASSERT_EQ(::symlink((data + "/sparse").c_str(), (pg + "/link").c_str()), 0);

  int64_t blocks = 0;
  for (const std::string& p : {pg, pg + "/base", pg + "/base/one", pg + "/sparse"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    blocks += std::max<int64_t>(st.st_size, int64_t{st.st_blocks} * 512);
  }
  EXPECT_EQ(DiskBlocks(pg).value(), blocks);
  EXPECT_GT(blocks, kGiB + 1);  // the folders and the small file count their blocks
  EXPECT_LT(blocks, kGiB + (1 << 20));  // the sparse file its apparent size
  EXPECT_EQ(disk_->ServiceDisk("app1").value(), blocks);
  EXPECT_EQ(disk_->DiskUsed("app1").value(), blocks + kGiB + 1);

  // The file storage: none counts nothing, any other failure stops.
  struct Case {
    base::Result<int64_t> use;
    std::optional<int64_t> want;
  };
  for (const Case& c : {Case{7000, blocks + 7000}, Case{base::SysErr("storage: stat", ENOENT), blocks},
                        Case{base::SysErr("storage: stat", EIO), std::nullopt}}) {
    disk_->UseStorage([use = c.use](const std::string&) { return use; });
    auto got = disk_->ServiceDisk("app1");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // A check that can't measure logs it and keeps the figure it had.
  fixture::LogLines logs;
  disk_->SetDiskUse("app1", 5);
  disk_->CheckDisk("app1");
  EXPECT_TRUE(logs.Contains("qvd: measure app1's disk: storage: stat"));
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 5);
}

TEST_F(DiskUseTest, ReleasesSharingAnImageCountItOnce) {
  AddApp("app1", "image", 0);
  auto release = [&](const std::string& id, const std::string& json) {
    tmp_.Write("projects/app1/releases/" + id + "/release.json", json);
    tmp_.Write("projects/app1/releases/" + id + "/output/index.js", "console.log(1)\n");
  };
  release("1-aa", R"({"image": {"ref": "quorvane/app1:1", "size": 1000}})");
  release("2-bb", R"({"image": {"ref": "quorvane/app1:1", "size": 1000}})");
  release("3-cc", R"({"image": {"ref": "quorvane/app1:3", "size": 500}})");
  release("4-dd", R"({})");
  tmp_.Write("projects/app1/copies/1/cache", "0123456789");
  safefs::Usage files = safefs::Size(AppDir("app1") + "/releases");
  ASSERT_FALSE(files.err);
  EXPECT_EQ(disk_->DiskUsed("app1").value(), static_cast<int64_t>(files.bytes) + 10 + 1500);
}

TEST_F(DiskUseTest, ReservationsTakesAndRefunds) {
  // Room is what the limit leaves beside the use and what is promised; a
  // reservation that doesn't fit changes nothing.
  disk_->SetDiskUse("a", 900);
  struct Step {
    int64_t wanted;
    DiskUse::Room want;
  };
  for (const Step& s : {Step{50, {100, true}}, Step{60, {50, false}}, Step{50, {50, true}}, Step{1, {0, false}}}) {
    auto got = disk_->ReserveDisk("a", 1000, s.wanted);
    EXPECT_EQ(got.room, s.want.room) << s.wanted;
    EXPECT_EQ(got.fits, s.want.fits) << s.wanted;
  }
  // 30 of the 100 promised bytes arrive, the other 70 never come.
  disk_->SentDisk("a", 30);
  EXPECT_EQ(disk_->ReserveDisk("a", 1000, 0).room, 0);
  disk_->RefundDisk("a", 70);
  EXPECT_EQ(disk_->ReserveDisk("a", 1000, 0).room, 70);
  EXPECT_EQ(disk_->DiskUseNow("a").value(), 930);

  // Over its size: no room, not even for one byte; unknown length
  // reserves nothing and each chunk is refused.
  disk_->SetDiskUse("over", 2000);
  auto over = disk_->ReserveDisk("over", 1000, 1);
  EXPECT_EQ(over.room, 0);
  EXPECT_FALSE(over.fits);
  EXPECT_TRUE(disk_->ReserveDisk("over", 1000, 0).fits);
  EXPECT_FALSE(disk_->TakeDisk("over", 1000, 1));

  // Unknown length on an app never seen: counted chunk by chunk.
  EXPECT_EQ(disk_->ReserveDisk("new", 100, 0).room, 100);
  EXPECT_TRUE(disk_->TakeDisk("new", 100, 60));
  EXPECT_FALSE(disk_->TakeDisk("new", 100, 41));
  EXPECT_TRUE(disk_->TakeDisk("new", 100, 40));
  EXPECT_EQ(disk_->ReserveDisk("new", 100, 0).room, 0);
}

TEST_F(DiskUseTest, AddAndStaleChangeOnlyMeasuredApps) {
  AddApp("app1", "node", 0);
  tmp_.Write("projects/app1/data/f", "0123456789");
  disk_->AddDiskUse("app1", 500);
  disk_->StaleDiskUse("app1");
  // Still no figure: the first look-up measures, and waits for it.
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 10);
  EXPECT_EQ(Started(), 0);

  disk_->AddDiskUse("app1", 5);
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 15);
  disk_->AddDiskUse("app1", -2);
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 13);
  EXPECT_EQ(Started(), 0);
  // Stale: the counted figure comes back once more while the disk is
  // measured again.
  disk_->StaleDiskUse("app1");
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 13);
  Drain();
  EXPECT_EQ(Started(), 1);
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 10);
}

TEST_F(DiskUseTest, OldFigureComesAtOnceWhileOneMeasurementRefreshesIt) {
  AddApp("app1", "node", 0);
  tmp_.Write("projects/app1/data/f", "0123456789");
  std::atomic<int> measured{0};
  std::atomic<bool> hold{false}, fail{false};
  std::latch entered(1), release(1);
  disk_->UseStorage([&](const std::string&) -> base::Result<int64_t> {
    ++measured;
    if (hold.exchange(false)) {
      entered.count_down();
      release.wait();
    }
    if (fail) return base::New("storage: broken");
    return 0;
  });
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 10);
  tmp_.Write("projects/app1/data/f", std::string(110, 'x'));

  Advance(10min - 1s);
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 10);
  EXPECT_EQ(Started(), 0);

  Advance(1s);
  hold = true;
  auto first = std::async(std::launch::async, [&] { return disk_->DiskUseNow("app1"); });
  bool returned = first.wait_for(10s) == std::future_status::ready;
  if (!returned) release.count_down();
  ASSERT_TRUE(returned) << "the look-up waited for the measurement";
  EXPECT_EQ(first.get().value(), 10);
  entered.wait();
  // Meanwhile a second look-up starts no second measurement.
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 10);
  EXPECT_EQ(Started(), 1);
  release.count_down();
  Drain();
  EXPECT_EQ(measured.load(), 2);
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 110);
  EXPECT_EQ(Started(), 1);

  // A refresh that fails keeps the old figure and lets the next one try.
  Advance(10min);
  fail = true;
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 110);
  Drain();
  fail = false;
  tmp_.Write("projects/app1/data/f", "x");
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 110);
  Drain();
  EXPECT_EQ(Started(), 3);
  EXPECT_EQ(disk_->DiskUseNow("app1").value(), 1);
}

TEST_F(DiskUseTest, WatchChecksTheLiveAppsAtEachTick) {
  AddApp("live", "node", 1);
  AddApp("idle", "node", 1);
  for (const char* id : {"live", "idle"}) Sparse(AppDir(id) + "/data/big", kGiB);
  std::vector<std::chrono::nanoseconds> waits;
  wait_ = [&](const base::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return waits.size() <= 2;
  };
  int rounds = 0;
  disk_->WatchDisk(base::Context::Background(), [&] {
    ++rounds;
    return std::vector<std::string>{"live"};
  });
  EXPECT_EQ(rounds, 2);
  ASSERT_EQ(waits.size(), 3u);
  // The first check comes 10 minutes after the start, not at it.
  EXPECT_GT(waits[0], 9min);
  EXPECT_LE(waits[0], 10min);
  EXPECT_TRUE(Warning("live"));
  EXPECT_FALSE(Warning("idle"));
}

}  // namespace
}  // namespace qv::daemon
