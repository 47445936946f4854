/*
 * Checks admission against made-up memory files and cgroup trees in temporary folders, so no real
 * kernel figure takes part. The plain tests cover the parsing, the computed budget and the
 * configuration check. The AdmitTest fixture sets the budget to an exact number and lets each test
 * choose what runs, so the limits can be tried to the MB. An admitted start is confirmed by
 * reading memory.low back, a refused one by its catalogued error.
 */
#include "cmd/qvd/daemon/run/admission.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/errors/errors.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

// The cgroup files hold bytes, while admission counts in MB.
constexpr int64_t kMiB = 1048576;

// The MemFree and Buffers lines are there to be skipped by the reader. Within this namespace the
// function hides the struct of the same name, which is why the tests write daemon::Meminfo for the
// type.
std::string Meminfo(int64_t total_kb, int64_t available_kb) {
  return "MemTotal:       " + std::to_string(total_kb) +
         " kB\nMemFree:          123456 kB\nMemAvailable:   " + std::to_string(available_kb) +
         " kB\nBuffers:           2048 kB\n";
}

// A cgroup version 2 tree whose hosted parent holds in_use_mb of memory
// beyond 300 MB of page cache and reclaimable slab.
void CgroupTree(const testing::TempDir& dir, int64_t in_use_mb) {
  dir.Write("cg/cgroup.controllers", "cpu memory pids\n");
  dir.Write("cg/quorvane/memory.current", std::to_string((in_use_mb + 300) * kMiB) + "\n");
  // The 100, 150 and 50 MB here are the 300 added to memory.current. For 2048 in use the tree
  // reads 2348 MB, and the budget cases expect 2048 to be counted.
  dir.Write("cg/quorvane/memory.stat", "anon " + std::to_string(in_use_mb * kMiB) + "\nactive_file " +
                                           std::to_string(100 * kMiB) + "\ninactive_file " +
                                           std::to_string(150 * kMiB) + "\nslab_reclaimable " +
                                           std::to_string(50 * kMiB) + "\n");
}

// The catalogued error a refusal carries, copied out of the status.
std::optional<errors::Error> Catalogued(const base::Status& st) {
  if (st) return std::nullopt;
  const errors::Error* e = base::As<errors::Error>(st.error());
  // An error of another kind also gives nullopt, so a test that asserts a value here fails both on
  // an admitted start and on an uncatalogued error.
  if (e == nullptr) return std::nullopt;
  // The pointer leads into the status, which is often a temporary of the calling expression; a
  // copy outlives it.
  return *e;
}

TEST(AdmissionTest, ReadMeminfo) {
  testing::TempDir dir("qv-admission");
  struct Case {
    const char* what;
    const char* text;
    int64_t total, available;
  };
  // The cases fix the edges of the format: a blank before the key is allowed, a longer key or a
  // missing colon is not, "12x" counts as 0 rather than 12, and a key without a value is passed
  // over.
  const Case cases[] = {
      {"usual", "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388608 kB\n", 16777216, 8388608},
      {"last line wins", "MemTotal: 1 kB\nMemTotal: 2 kB\nMemAvailable: 3 kB\nMemAvailable: 4 kB\n", 2, 4},
      {"not a number", "MemTotal: lots kB\nMemAvailable: 12x kB\n", 0, 0},
      {"first field exactly", "MemTotalX: 5 kB\n MemTotal: 7 kB\nMemAvailable 9 kB\n", 7, 0},
      {"one field", "MemTotal:\nMemAvailable: 10\n", 0, 10},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("meminfo", c.text);
    daemon::Meminfo m = ReadMeminfo(dir / "meminfo");
    EXPECT_EQ(m.total_kb, c.total);
    EXPECT_EQ(m.available_kb, c.available);
  }
  // A missing file must read like an empty one, as the budget and the configuration check both
  // take a total of 0 for unknown.
  daemon::Meminfo none = ReadMeminfo(dir / "missing");
  EXPECT_EQ(none.total_kb, 0);
  EXPECT_EQ(none.available_kb, 0);
}

TEST(AdmissionTest, Budget) {
  struct Case {
    const char* what;
    std::string meminfo;  // "" for no file
    int64_t in_use_mb;    // what the hosted cgroup holds
    MemorySettings settings;
    bool test_engine;
    int64_t kept_free, budget;
  };
  // Worked figures: a quarter of 16 GiB is 4096, so 2048 + 8192 - 4096 = 6144, and with a test
  // engine the 2048 drops out. For 64 GiB, 32768 - 12288 = 20480. A configured reserve gives 2048
  // + 8192 - 1000 = 9240. On 4 GiB, 1024 - 1024 leaves 0, which is raised to 2048. Without a file
  // the budget is 2048 whatever the cgroup holds, but a configured reserve still shows as what is
  // kept free.
  const Case cases[] = {
      {"16 GiB, 8 GiB available, 2048 MB in use", Meminfo(16777216, 8388608), 2048, {}, false, 4096, 6144},
      {"a test engine counts no use", Meminfo(16777216, 8388608), 2048, {}, true, 4096, 4096},
      {"64 GiB keeps 12288 free", Meminfo(67108864, 33554432), 0, {}, false, 12288, 20480},
      {"configured budget", Meminfo(16777216, 8388608), 2048, {3000, std::nullopt}, false, 0, 3000},
      {"configured budget beats reserve", Meminfo(16777216, 8388608), 2048, {3000, 500}, false, 0, 3000},
      {"configured reserve", Meminfo(16777216, 8388608), 2048, {0, 1000}, false, 1000, 9240},
      {"never below 2048", Meminfo(4194304, 1048576), 0, {}, false, 1024, 2048},
      {"no memory file", "", 2048, {}, false, 12288, 2048},
      {"no memory file, configured reserve", "", 2048, {0, 100}, false, 100, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps an earlier memory file from being found by the cases that
    // want none.
    testing::TempDir dir("qv-admission");
    CgroupTree(dir, c.in_use_mb);
    if (!c.meminfo.empty()) dir.Write("meminfo", c.meminfo);
    AdmissionSeams seams;
    seams.meminfo_path = dir / "meminfo";
    seams.cgroup_root = dir / "cg";
    seams.test_engine = c.test_engine;
    Admission a(c.settings, seams, base::Logger::Discard());
    EXPECT_EQ(a.KeptFreeMB(), c.kept_free);
    EXPECT_EQ(a.HostedBudgetMB(), c.budget);
  }
}

// Admission over a fake memory file and cgroup tree, the other apps' live
// parts set by each test.
class AdmitTest : public ::testing::Test {
 protected:
  // Only the controllers file is made here. The quorvane folder comes into being when admission
  // writes memory.low, so Low() has something to read only after a start passed.
  void SetUp() override {
    dir_.Write("meminfo", Meminfo(16777216, 8388608));
    dir_.Write("cg/cgroup.controllers", "memory\n");
    seams_.meminfo_path = dir_ / "meminfo";
    seams_.cgroup_root = dir_ / "cg";
    // The provider looks at live_ on each call, so a test may change it after the Admission is
    // made.
    seams_.live = [this] { return live_; };
  }
  // A budget above 0 is used as it is, without the memory file. The seams are copied here, so a
  // change to seams_ reaches only an Admission made afterwards.
  Admission Make(int64_t budget) { return Admission({budget, std::nullopt}, seams_, base::Logger("")); }
  std::string Low() const { return dir_.Read("cg/quorvane/memory.low"); }

  testing::TempDir dir_{"qv-admission"};
  AdmissionSeams seams_;
  std::map<std::string, LiveParts> live_;
};

TEST_F(AdmitTest, Refusals) {
  struct Case {
    const char* what;
    int64_t budget;
    std::map<std::string, LiveParts> live;
    int64_t copies, workers;
    std::string id;  // "" when admitted
    std::string sentence;
    std::string evidence;
  };
  // Six copies hold 3072 MB, which leaves room for exactly two more in 4096.
  const std::map<std::string, LiveParts> three_twos = {{"b", {2, 0}}, {"c", {2, 0}}, {"d", {2, 0}}};
  // In "apps counted by their copies" the four units of b, c and w fill 2048 MB, but w has no
  // copy, so 2 apps are named. Two copies are asked for there, yet none fits, so the refusal is
  // QV-RESOURCES-002 and not a range of copies. In "own copies left out" the six units of a are
  // ignored, and its 4 new copies fill 2048 exactly.
  const Case cases[] = {
      {"two copies fill the budget exactly", 4096, three_twos, 2, 0, "", "", ""},
      {"three copies: how many fit", 4096, three_twos, 3, 0, "QV-RESOURCES-003",
       "Copies must be between 1 and 2 on this computer.",
       "reserves 3072 MB in use + 3 x 512 MB + services and 0 workers 0 MB > budget 4096 MB"},
      {"one copy that does not fit",
       2048,
       {{"b", {4, 0}}},
       1,
       0,
       "QV-RESOURCES-002",
       "This computer doesn't have enough memory reserved for another app (1 app already use 2.0 GB). "
       "Take an app offline, then try again.",
       "reserves 2048 MB in use + 1 x 512 MB + services and 0 workers 0 MB > budget 2048 MB"},
      // An app that only runs workers holds memory but is not one of the apps.
      {"apps counted by their copies",
       2048,
       {{"b", {1, 0}}, {"c", {1, 1}}, {"w", {0, 1}}},
       2,
       0,
       "QV-RESOURCES-002",
       "This computer doesn't have enough memory reserved for another app (2 apps already use 2.0 GB). "
       "Take an app offline, then try again.",
       "reserves 2048 MB in use + 2 x 512 MB + services and 0 workers 0 MB > budget 2048 MB"},
      {"GB with one decimal",
       2048,
       {{"b", {3, 0}}},
       1,
       2,
       "QV-RESOURCES-002",
       "This computer doesn't have enough memory reserved for another app (1 app already use 1.5 GB). "
       "Take an app offline, then try again.",
       "reserves 1536 MB in use + 1 x 512 MB + services and 2 workers 1024 MB > budget 2048 MB"},
      // The app's own running copies are what the new start replaces.
      {"own copies left out", 2048, {{"a", {4, 2}}}, 4, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    live_ = c.live;
    base::Status st = Make(c.budget).AdmitN("a", nullptr, c.copies, c.workers);
    if (c.id.empty()) {
      EXPECT_TRUE(IsOk(st));
      // The admitted cases have different budgets, 4096 and 2048, so a value left by the first
      // can't satisfy the last.
      EXPECT_EQ(Low(), std::to_string(c.budget * kMiB));
      continue;
    }
    std::optional<errors::Error> e = Catalogued(st);
    ASSERT_TRUE(e) << (st ? "admitted" : st.error().Message());
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->sentence, c.sentence);
    EXPECT_EQ(e->evidence.log_lines, std::vector<std::string>{c.evidence});
  }
}

TEST_F(AdmitTest, ServicesAndCopiesSeams) {
  live_ = {{"b", {4, 0}}};
  seams_.live_services_mb = [] { return std::map<std::string, int64_t>{{"a", 1000}, {"b", 256}}; };
  // This provider looks only at whether there is a setting, not at what it switches on.
  seams_.services_mb = [](const DatabaseConf* db) -> int64_t { return db == nullptr ? 0 : 256; };
  seams_.copies = [](const std::string&) -> int64_t { return 3; };
  Admission a = Make(4096);
  // b's copies and service; a's own running service is left out.
  EXPECT_EQ(a.ReservesInUse("a").mb, 2304);
  // b holds 4 x 512 + 256 = 2304 MB. With no app left out, the 1000 MB of a's service come on top,
  // although a has no live copy.
  EXPECT_EQ(a.ReservesInUse("").mb, 3304);
  DatabaseConf db;
  db.postgres = true;
  // The provider gives 3 copies. 2304 + 1536 + 768 is 4608, past 4096; without the 768 for the
  // service and the worker, 1024 MB would be free after b and they hold 2 copies.
  base::Status st = a.AdmitWith("a", &db, 1);
  std::optional<errors::Error> e = Catalogued(st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "QV-RESOURCES-003");
  EXPECT_EQ(e->sentence, "Copies must be between 1 and 2 on this computer.");
  EXPECT_EQ(e->evidence.log_lines,
            std::vector<std::string>{"reserves 2304 MB in use + 3 x 512 MB + services and 1 workers 768 MB > budget "
                                     "4096 MB"});
  // Without services and workers the same 3 copies need 2304 + 1536 = 3840 MB and pass.
  EXPECT_TRUE(a.AdmitWith("a", nullptr, 0));
}

TEST_F(AdmitTest, BootPendingAppsCountTheirWholeShare) {
  live_ = {{"late", {1, 0}}, {"b", {1, 0}}};
  seams_.boot_pending = [] { return std::vector<BootPending>{{"late", false}, {"site", true}}; };
  seams_.copies = [](const std::string& app) -> int64_t { return app == "late" ? 2 : 1; };
  seams_.release_workers = [](const std::string& app) -> int64_t { return app == "late" ? 1 : 0; };
  seams_.app_services_mb = [](const std::string& app) -> int64_t { return app == "site" ? 256 : 0; };
  Admission a = Make(4096);
  // late: 1 live copy of a share of 2 copies and 1 worker; site: its
  // Backend's services, nothing live.
  Admission::Counted other = a.ReservesInUse("new");
  // late is counted once, by its live copy, though it also stands on the waiting list; b and site
  // make three.
  EXPECT_EQ(other.apps, 3);
  // In order: the live copies of late and b, the 1024 MB late has still to take of its 1536, and
  // the services of site.
  EXPECT_EQ(other.mb, 512 + 512 + 1024 + 256);
  // Leaving late out must drop both its live copy and its waiting share, or its own start would be
  // counted against itself.
  Admission::Counted for_late = a.ReservesInUse("late");
  EXPECT_EQ(for_late.apps, 2);
  EXPECT_EQ(for_late.mb, 512 + 256);
  // The waiting app's share leaves room for 3 copies, not 4.
  std::optional<errors::Error> e = Catalogued(a.AdmitN("new", nullptr, 4, 0));
  ASSERT_TRUE(e);
  // 4096 - 2304 leaves 1792 MB, which is 3 whole reserves and 256 MB over.
  EXPECT_EQ(e->sentence, "Copies must be between 1 and 3 on this computer.");
}

TEST_F(AdmitTest, BootStartsPassBeyondTheBudget) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink is set before the first start, so the count of lines below also shows that the
  // refused AdmitN logged nothing.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // The sink refers to lines and mu of this function. The guard takes it away before they are
  // destroyed, also when an ASSERT returns early.
  struct Unsink {
    ~Unsink() { base::SetLogSink(nullptr); }
  } unsink;

  live_ = {{"b", {4, 0}}};
  Admission a = Make(2048);
  // The same start is tried both ways: 2048 + 512 is past the budget, which stops AdmitN but not
  // KeepReserve.
  EXPECT_FALSE(a.AdmitN("a", nullptr, 1, 0));
  ASSERT_TRUE(a.KeepReserve("a", nullptr, 1, 0));
  // memory.low follows the total here, not the budget of 2048.
  EXPECT_EQ(Low(), std::to_string(2560 * kMiB));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qvd: a ran before this start: started again with the reserves at 2560 MB, past the "
                          "budget 2048 MB now\n"),
            std::string::npos)
      << lines[0];

  // Within the budget: no line, and memory.low is the budget.
  live_ = {};
  lines.clear();
  ASSERT_TRUE(a.KeepReserve("a", nullptr, 2, 1));
  // Three units need 1536 MB. The value must come back down from the 2560 written before, so a
  // skipped write would show.
  EXPECT_EQ(Low(), std::to_string(2048 * kMiB));
  EXPECT_TRUE(lines.empty());

  // Alone larger than the whole budget: refused like any start.
  std::optional<errors::Error> e = Catalogued(a.KeepReserve("a", nullptr, 5, 0));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sentence, "Copies must be between 1 and 4 on this computer.");
}

TEST_F(AdmitTest, MemoryLowFailureAndTestEngine) {
  // The hosted parent can't be made: the start is refused as an internal
  // failure naming the action.
  dir_.Write("cg/quorvane", "a file where the folder should be");
  // One copy fits easily in 4096, so only the failed write can refuse it.
  base::Status st = Make(4096).AdmitN("a", nullptr, 1, 0);
  std::optional<errors::Error> e = Catalogued(st);
  ASSERT_TRUE(e) << (st ? "admitted" : st.error().Message());
  EXPECT_EQ(e->id, "QV-MACHINE-004");
  EXPECT_NE(e->sentence.find("reserve memory for the app"), std::string::npos) << e->sentence;
  EXPECT_FALSE(Make(4096).KeepReserve("a", nullptr, 1, 0));

  // A test engine never writes it.
  seams_.test_engine = true;
  // The file still blocks the folder, so these starts can pass only if no write is tried.
  EXPECT_TRUE(Make(4096).AdmitN("a", nullptr, 1, 0));
  EXPECT_TRUE(Make(4096).KeepReserve("a", nullptr, 1, 0));
}

TEST_F(AdmitTest, FitAndOverBudget) {
  struct Case {
    std::map<std::string, LiveParts> live;
    int64_t fit, over;
  };
  // The budget of 4096 is 8 reserves. Six copies leave 2; seven copies and a worker leave 0
  // without being over; ten units hold 5120 MB, which is 1024 over, and the fit stays at 0 instead
  // of going negative.
  const Case cases[] = {
      {{}, 8, 0},
      {{{"b", {6, 0}}}, 2, 0},
      {{{"b", {7, 0}}, {"c", {0, 1}}}, 0, 0},
      {{{"b", {8, 2}}}, 0, 1024},
  };
  for (const Case& c : cases) {
    live_ = c.live;
    Admission a = Make(4096);
    EXPECT_EQ(a.ReservesFit(), c.fit);
    EXPECT_EQ(a.OverBudgetMB(), c.over);
  }
  // Without a runtime nothing is counted as in use.
  seams_.live = nullptr;
  EXPECT_EQ(Make(4096).ReservesFit(), 8);
  EXPECT_EQ(Make(4096).OverBudgetMB(), 0);
}

// A backup check's copy fits when its 512 MB, its services' extra MB, every
// app's copies and workers and every running service stay within the
// budget; a fit writes the budget as memory.low, and a failed write is no fit.
TEST_F(AdmitTest, ABackupCheckFits) {
  std::map<std::string, int64_t> services;
  // Captured by reference, so each case's services are seen through the copied seams.
  seams_.live_services_mb = [&] { return services; };
  struct Case {
    const char* what;
    std::map<std::string, LiveParts> live;
    int64_t services_mb, extra, budget;
    bool fits;
  };
  // "exactly full" needs 3 x 512 + 256 + 256 + 512 = 2560 MB, and one MB less refuses it. Three
  // workers and the check's copy need 2048, one more than 2047. An extra of 1537 plus 512 is 2049,
  // one more than 2048.
  const Case cases[] = {
      {"an empty computer", {}, 0, 0, 2048, true},
      {"exactly full", {{"b", {2, 1}}}, 256, 256, 2560, true},
      {"one MB short", {{"b", {2, 1}}}, 256, 256, 2559, false},
      {"workers count as copies", {{"b", {0, 3}}}, 0, 0, 2047, false},
      {"the services' own extra", {}, 0, 1537, 2048, false},
  };
  for (const Case& c : cases) {
    live_ = c.live;
    services = c.services_mb ? std::map<std::string, int64_t>{{"b", c.services_mb}} : std::map<std::string, int64_t>{};
    EXPECT_EQ(Make(c.budget).CheckFits(c.extra), c.fits) << c.what;
    if (c.fits) {
      EXPECT_EQ(Low(), std::to_string(c.budget * kMiB)) << c.what;
    }
  }
  // With nothing running, the 512 MB of the check surely fit in 4096, which leaves the write as
  // the only reason for a refusal.
  live_.clear();
  services.clear();
  // A second tree is needed because the fits above have already made the quorvane folder in the
  // first one.
  dir_.Write("cg2/cgroup.controllers", "memory\n");
  dir_.Write("cg2/quorvane", "a file where the folder should be");
  seams_.cgroup_root = dir_ / "cg2";
  EXPECT_FALSE(Make(4096).CheckFits(0));
  seams_.test_engine = true;
  EXPECT_TRUE(Make(4096).CheckFits(0));
}

TEST(AdmissionTest, DevReserveCheck) {
  testing::TempDir dir("qv-admission");
  dir.Write("meminfo", Meminfo(8192000, 4096000));
  struct Case {
    std::optional<int64_t> value;
    std::string meminfo;
    std::string want;  // "" when it passes
  };
  // 8192000 kB is 8000 MB, the largest value that passes. The last case is far above it but
  // passes, since a missing file gives no total to compare with.
  const Case cases[] = {
      {std::nullopt, dir / "meminfo", ""},
      {0, dir / "meminfo", ""},
      {8000, dir / "meminfo", ""},
      {-1, dir / "meminfo", "config: sandbox.dev_reserve_mb is -1; it can't be below 0"},
      {8001, dir / "meminfo", "config: sandbox.dev_reserve_mb is 8001, more than this computer's 8000 MB of memory"},
      {99999999, dir / "missing", ""},
  };
  for (const Case& c : cases) {
    base::Status st = CheckDevReserve(c.value, c.meminfo);
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(st));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace qv::daemon
