/*
 * Checks health sampling, its stored histories, the size figures and the usage loop, first on
 * fakes and last through a running daemon and its client. The fakes write proc, hwmon and cgroup
 * files into temporary folders, so the real parsers run on known input. Time is a variable handed
 * in through a clock hook: a test changes the files, moves the clock and calls a pass by hand,
 * then compares the newest sample, the points or the view. Since CPU figures come from the
 * difference of two readings, the order of those steps decides the expected numbers. The daemon
 * test instead waits for real passes and reads the machine's own cgroup tree.
 */
#include "cmd/qvd/daemon/health/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>

#include "base/files.h"
#include "core/api/server.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/runtime/services.h"
#include "core/api/health_text.h"
#include "qvd/runtime/cgroup.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;

// 28,999,995 minutes is 15 times 1,933,333, so this time opens a quarter-hour exactly. Passes at
// 0, 60 and 70 seconds after it therefore share one 15-minute point. A start that isn't a multiple
// of 15 could split them over two points and change the counts expected below.
const HealthTime kT0 = HealthTime(std::chrono::seconds(int64_t{28'999'995} * 60));

// A computer under a folder: /proc/stat, /proc/meminfo and hwmon devices.
struct FakeHost {
  testing::TempDir dir{"qv-health-host"};
  // The two per-core lines are what make the CPU count 2. Their own numbers must not reach the
  // totals, which come from the combined line alone.
  void Stat(const std::string& cpu_line) { dir.Write("proc/stat", cpu_line + "\ncpu0 1 2 3 4\ncpu1 1 2 3 4\nintr 5\n"); }
  void Mem(int64_t total_kb, int64_t avail_kb) {
    // MemFree is 1 kB so that a reader using it instead of MemAvailable would give a plainly
    // different result. With 8000000 kB in total and 500000 available, used memory is 7500000 /
    // 1024, cut down to 7324 MB.
    dir.Write("proc/meminfo", "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree: 1 kB\nMemAvailable:   " +
                                  std::to_string(avail_kb) + " kB\n");
  }
  // Readings are in thousandths of a degree, as hwmon gives them, and the input files are numbered
  // from 1.
  void Sensor(const std::string& dev, const std::string& name, std::vector<int> milli) {
    dir.Write("sys/class/hwmon/" + dev + "/name", name + "\n");
    for (size_t i = 0; i < milli.size(); ++i)
      dir.Write("sys/class/hwmon/" + dev + "/temp" + std::to_string(i + 1) + "_input", std::to_string(milli[i]) + "\n");
  }
  HostReader Reader() const {
    // Used space comes first and free space second: 3 GiB and 5 GiB read back as 3072 and 5120 MB.
    // The data root is just a name here, because the hook ignores the path.
    return HostReader{dir.path(), "/data", [](const std::string&) -> base::Result<FsUse> {
                        return FsUse{uint64_t{3} << 30, uint64_t{5} << 30};
                      }};
  }
};

TEST(HealthSampling, TheComputerFromItsFiles) {
  FakeHost h;
  // The first eight figures add up to 1000, of which 700 idle and 100 iowait are not busy, leaving
  // 200. The two trailing 9s are guest times, which Linux already counts in the user and nice
  // figures, so adding them would give 1018.
  h.Stat("cpu  100 0 100 700 100 0 0 0 9 9");
  h.Mem(8000000, 500000);
  h.Sensor("hwmon0", "coretemp", {60000, 30000});
  h.Sensor("hwmon1", "acpitz", {75000});
  HostSample s = h.Reader().Read();
  ASSERT_TRUE(s.cpu_ok);
  EXPECT_EQ(s.cpu.total, 1000u);
  EXPECT_EQ(s.cpu.busy, 200u) << "idle and iowait are not busy";
  EXPECT_EQ(s.cpu.n, 2);
  EXPECT_EQ(s.mem_total_mb, 7812);
  EXPECT_EQ(s.mem_used_mb, 7324);
  EXPECT_EQ(s.disk_used_mb, 3072);
  EXPECT_EQ(s.disk_free_mb, 5120);
  EXPECT_EQ(s.temp_c, 60) << "a CPU sensor wins over a hotter other one";

  // The first point has no CPU figure; the next one covers the time between.
  auto [first, p1] = HostPoint(std::nullopt, kT0, s);
  EXPECT_FALSE(first.cpu_pct);
  EXPECT_TRUE(IsNoData(p1[0]));
  EXPECT_EQ(p1[1], 7324);
  // The totals are now 2000 and the busy time 300. Against the first reading that is 1000 more in
  // total and 100 more busy, hence 10 %.
  h.Stat("cpu  150 0 150 1500 200 0 0 0");
  HostSample s2 = h.Reader().Read();
  auto [second, p2] = HostPoint(s.cpu, kT0 + 60s, s2);
  ASSERT_TRUE(second.cpu_pct);
  EXPECT_DOUBLE_EQ(*second.cpu_pct, 10.0);  // 100 busy of 1000
  // Counters that went backwards give no figure.
  auto [back, p3] = HostPoint(s2.cpu, kT0 + 120s, s);
  // Here the older reading is passed as the newer one, so the total falls from 2000 to 1000, as it
  // would after a restart of the computer.
  EXPECT_FALSE(back.cpu_pct);
  // A "cpu" line that isn't numbers: no CPU at all.
  h.Stat("cpu  1 x 3 4");
  EXPECT_FALSE(h.Reader().Read().cpu_ok);
}

TEST(HealthSampling, TemperatureRules) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, std::vector<int>>> devices;
    std::optional<double> want;
  } cases[] = {
      {{{"hwmon0", "acpitz", {45000}}, {"hwmon1", "nvme", {38000}}}, 45},
      {{{"hwmon0", "acpitz", {500, 200000}}}, std::nullopt},
      {{{"hwmon0", "k10temp", {1000}}, {"hwmon1", "x", {149000}}}, 1},
  };
  // The first case has no CPU sensor, so the hottest of the others wins. In the second, 0.5 and
  // 200 degrees both lie outside 1 to 150, so nothing is left. In the third, a CPU sensor at
  // exactly 1 degree is still in range and beats another device at 149.
  for (const auto& c : cases) {
    FakeHost h;
    for (const auto& [dev, name, milli] : c.devices) h.Sensor(dev, name, milli);
    EXPECT_EQ(ReadTemp(h.dir / "sys/class/hwmon"), c.want);
  }
  // This computer has neither a proc/stat nor a hwmon folder. The missing figures must come out as
  // null in the JSON, not as zero, which would read as a real measurement.
  FakeHost none;
  none.Mem(1000, 1000);
  auto [rec, pt] = HostPoint(std::nullopt, kT0, none.Reader().Read());
  EXPECT_TRUE(rec.no_sensor);
  EXPECT_TRUE(ToJSON(rec)["temp_c"].is_null());
  EXPECT_TRUE(ToJSON(rec)["cpu_pct"].is_null());
}

// Containers on a fake version 2 cgroup tree, read as the engine reads them.
struct FakeCgroups {
  testing::TempDir dir{"qv-cgroup"};
  // This file sits at the root of a version 2 hierarchy, and the tree needs it to look like one.
  FakeCgroups() { dir.Write("cgroup.controllers", "cpu memory pids\n"); }
  void Set(const std::string& id, int64_t cpu_usec, int64_t mem) {
    // usage_usec is the CPU time used so far in microseconds, so it only has meaning as a
    // difference between two passes. The user_usec line is there to be passed over.
    dir.Write("quorvane/" + id + "/cpu.stat", "usage_usec " + std::to_string(cpu_usec) + "\nuser_usec 1\n");
    dir.Write("quorvane/" + id + "/memory.current", std::to_string(mem) + "\n");
  }
  StatsFunc Stats() const {
    // The path is copied into the function, while the files are read anew at each call. A later
    // Set is therefore seen by a function made earlier.
    return [root = dir.path()](const base::Context&, const std::string& id) {
      return runtime::StatsAt(root, "/quorvane/" + id);
    };
  }
};

TEST(HealthSampling, AnAppFromItsContainersCgroups) {
  FakeCgroups cg;
  cg.Set("c1", 1'000'000, 100 << 20);
  cg.Set("c2", 5'000'000, 50 << 20);
  const auto bg = base::Context::Background();
  // c3 has no cgroup: it is left out.
  auto first = SampleApp(bg, cg.Stats(), {"c1", "c2", "c3"}, nullptr, 4, kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.memory_mb, 150);
  EXPECT_FALSE(first->first.cpu_pct);
  EXPECT_EQ(first->second.cpu.size(), 2u);
  // 60 s later with 4 CPUs: c1 used 12 s, c2's counter went down (a new
  // container with the same id) and counts nothing.
  cg.Set("c1", 13'000'000, 100 << 20);
  // The CPU share is 12 s out of 60 s times 4 CPUs, which is 5 %. c2 adds nothing to it, since a
  // negative difference would hide the work of c1, but its 10 MB still count towards the 110 MB.
  cg.Set("c2", 1'000, 10 << 20);
  auto second = SampleApp(bg, cg.Stats(), {"c1", "c2"}, &first->second, 4, kT0 + 60s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->first.cpu_pct);
  EXPECT_DOUBLE_EQ(*second->first.cpu_pct, 5.0);
  EXPECT_EQ(second->first.memory_mb, 110);
  // With no container answering there is no sample at all, rather than one with zero memory.
  EXPECT_FALSE(SampleApp(bg, cg.Stats(), {"gone"}, nullptr, 4, kT0));
}

// The service over a fake computer, fake cgroups and a registry of records.
struct ServiceRig {
  // The folder belongs to the rig and not to the service, so a second service made from the same
  // rig finds the files the first one wrote.
  testing::TempDir data{"qv-health-data"};
  FakeHost host;
  FakeCgroups cg;
  std::map<std::string, Project> apps;
  std::map<std::string, std::vector<std::string>> containers;
  std::set<std::string> running;
  HealthTime now = kT0;
  base::Logger log;

  ServiceRig() {
    host.Stat("cpu  100 0 100 700 100 0 0 0");
    host.Mem(8000000, 4000000);
  }
  // The hooks refer back to the rig, so it must outlive each service built from it. Changes to the
  // apps, containers, files or clock take effect at the next call. The hooks for services, release
  // workers, reserved memory and capacity stay empty, so passes and views have to work without
  // them.
  HealthService::Uses Uses() {
    HealthService::Uses u;
    u.log = log;
    u.now = [this] { return now; };
    u.data_root = data.path();
    u.health_root = host.dir.path();
    // 1 GiB used and 9 GiB free make the 10240 MB disk that the allocation figures show.
    u.statfs = [](const std::string&) -> base::Result<FsUse> { return FsUse{uint64_t{1} << 30, uint64_t{9} << 30}; };
    u.app_ids = [this] {
      std::vector<std::string> ids;
      for (const auto& [id, p] : apps) ids.push_back(id);
      return ids;
    };
    u.get = [this](const std::string& id) -> base::Result<Project> {
      auto it = apps.find(id);
      if (it == apps.end()) return api::ErrNotFound;
      return it->second;
    };
    u.stats = [this] { return cg.Stats(); };
    u.containers = [this](const std::string& id) { return containers[id]; };
    u.copies_now = [this](const std::string& id) { return running.count(id) != 0; };
    u.machine_name = [] { return std::string("den"); };
    u.machine_cpus = [] { return 2; };
    return u;
  }
  void Add(const std::string& id, const std::string& name, const std::string& kind) {
    Project p;
    p.id = id;
    p.name = name;
    p.kind = kind;
    apps[id] = p;
  }
};

TEST(HealthSampling, PassesWriteHistoriesAndTheViewsReadThem) {
  ServiceRig rig;
  rig.Add("node1", "beta", "node");
  rig.Add("site1", "Alpha", "static");
  rig.containers["node1"] = {"n1"};
  rig.running.insert("node1");
  rig.cg.Set("n1", 0, 64 << 20);
  HealthService hs(rig.Uses());

  // Before any pass: no sample, empty series, the machine's size read now.
  auto before = hs.Health(base::Context::Background(), "24h");
  ASSERT_TRUE(before);
  EXPECT_TRUE((*before)["machine"]["now"].is_null());
  EXPECT_TRUE((*before)["machine"]["cpu_pct"]["points"].empty());
  EXPECT_TRUE((*before)["machine"]["peaks_24h"]["cpu_pct"].is_null());
  EXPECT_EQ((*before)["allocated"]["machine_memory_mb"], 7812);
  EXPECT_EQ((*before)["allocated"]["machine_disk_mb"], 10240);

  const auto bg = base::Context::Background();
  hs.Tick(bg);
  rig.host.Stat("cpu  150 0 150 1500 200 0 0 0");
  // The share is taken over both CPUs: 6 s out of 60 s times 2.
  rig.cg.Set("n1", 6'000'000, 64 << 20);  // 6 s of 2 CPUs over a minute: 5 %
  rig.now += 60s;
  hs.Tick(bg);
  // A second pass in the same minute updates the sample, writes no point:
  // 1 s more of 2 CPUs in 10 s.
  rig.now += 10s;
  // Again 5 %, now 1 s out of 10 s times 2. The clock stands at 70 s, still inside the minute that
  // began at 60 s.
  rig.cg.Set("n1", 7'000'000, 64 << 20);
  hs.Tick(bg);

  struct stat st {};
  // Each series has two files, one with a point per minute and one with a point per quarter-hour.
  for (const char* f : {"host.1m", "host.15m", "app-node1.1m", "app-node1.15m"}) {
    EXPECT_EQ(::stat((rig.data / ("health/" + std::string(f))).c_str(), &st), 0) << f;
  }
  EXPECT_EQ(::stat((rig.data / "health/app-site1.1m").c_str(), &st), -1) << "a site is never sampled";
  ASSERT_EQ(::stat((rig.data / "health").c_str(), &st), 0);
  // Only the daemon's own user may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto h = hs.Health(bg, "24h");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["name"], "den");
  EXPECT_EQ((*h)["step"], 60);
  const Json& cpu = (*h)["machine"]["cpu_pct"]["points"];
  ASSERT_EQ(cpu.size(), 1u) << cpu.dump() << ": the first minute had no CPU figure";
  EXPECT_EQ(cpu[0]["t"].get<int64_t>() % 60, 0);
  // A minute's point is a single value, so it has no peak. Peaks come with the quarter-hour
  // points, as the 7-day view shows further down.
  EXPECT_FALSE(cpu[0].contains("peak"));
  EXPECT_EQ((*h)["machine"]["memory_used_mb"]["points"].size(), 2u);
  ASSERT_EQ((*h)["apps"].size(), 2u);
  // By name alone "Alpha" would come before "beta", so this order can only come from placing
  // websites last.
  EXPECT_EQ((*h)["apps"][0]["name"], "beta") << "apps come before sites";
  EXPECT_EQ((*h)["apps"][1]["website"], true);
  EXPECT_EQ((*h)["apps"][1]["size_line"], "website: 4 GB disk");
  const Json& app = (*h)["apps"][0];
  EXPECT_EQ(app["now"]["cpu_pct"], 5.0);
  EXPECT_EQ(app["peaks_24h"]["memory_mb"], 64.0);
  EXPECT_EQ(app["size_line"], "Standard: up to 2 CPU \u00b7 2 GB memory (512 MB reserved) \u00b7 4 GB disk");
  // The running app adds CPU and memory; the site only its disk.
  EXPECT_EQ((*h)["allocated"]["cpus"], 2.0);
  EXPECT_EQ((*h)["allocated"]["memory_mb"], 2048);
  // Disk counts whether or not an app is running: 4096 MB for the app and 4096 MB for the site.
  EXPECT_EQ((*h)["allocated"]["disk_mb"], 8192);

  auto week = hs.ProjectHealth(bg, "node1", "7d");
  ASSERT_TRUE(week);
  EXPECT_EQ((*week)["step"], 900);
  const Json& q = (*week)["app"]["memory_mb"]["points"];
  // Both minutes lie in the quarter-hour that starts at kT0, so they fold into one point.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["t"].get<int64_t>() % 900, 0);
  EXPECT_EQ(q[0]["peak"], 64.0);
  EXPECT_FALSE(hs.ProjectHealth(bg, "nope", "24h"));

  // A restarted daemon reads the history back; a deleted app's goes.
  HealthService again(rig.Uses());
  auto h2 = again.ProjectHealth(bg, "node1", "24h");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)["app"]["memory_mb"]["points"].size(), 2u);
  // Only the histories are on disk. The newest sample lives in memory, so a fresh service has none
  // until its first pass, although its series already hold two points.
  EXPECT_FALSE((*h2)["app"].contains("now"));
  // The record goes before Forget is called, the order in which Forget expects to find things: the
  // app has already left the registry.
  rig.apps.erase("node1");
  again.Forget("node1");
  EXPECT_EQ(::stat((rig.data / "health/app-node1.1m").c_str(), &st), -1);
}

TEST(HealthSampling, LoadingDropsTheFilesOfAppsNotInTheRegistry) {
  ServiceRig rig;
  rig.Add("keep", "keep", "node");
  // Only names of the app series are candidates for removal, so host.tmp and .tmp-x stay. The
  // content "x" is no valid history, yet the file of a registered app is still kept.
  for (const char* f : {"app-keep.15m", "app-gone.1m", "app-gone.15m", "app-b@d.1m", "host.tmp", ".tmp-x"})
    rig.data.Write(std::string("health/") + f, "x");
  HealthService hs(rig.Uses());
  (void)hs.Health(base::Context::Background(), "24h");
  // No pass has run at this point. The first view alone is enough to load the histories and clear
  // the folder.
  struct stat st {};
  auto there = [&](const char* f) { return ::stat((rig.data / ("health/" + std::string(f))).c_str(), &st) == 0; };
  EXPECT_TRUE(there("app-keep.15m"));
  EXPECT_FALSE(there("app-gone.1m"));
  EXPECT_FALSE(there("app-gone.15m"));
  EXPECT_FALSE(there("app-b@d.1m"));
  EXPECT_TRUE(there("host.tmp"));
  EXPECT_TRUE(there(".tmp-x"));
}

TEST(HealthSizes, FiguresAndLines) {
  api::Resources std_size = api::SizeStandard;
  AppSize s = SizeOf(std_size, 1, 0, {}, false);
  EXPECT_EQ(s.name, "Standard");
  EXPECT_EQ(s.cpus, 2);
  EXPECT_EQ(s.memory_mb, 2048);
  EXPECT_EQ(s.reserved_mb, 512);
  // CPU and memory match the Standard size and only the disk differs, 8192 MB against 4096. One
  // differing figure is enough to lose the name.
  EXPECT_EQ(SizeOf(api::Resources{2, 2048, 8192}, 1, 0, {}, false).name, "Custom");

  Project img;
  img.kind = "image";
  img.resources = api::Resources{0.5, 1024, 4096, 6, 0};
  // The 2 is the number of workers in the live release. Together with the 4 copies that makes 6
  // parts, each with 1024 MB at most and 512 MB reserved, hence 6144 and 3072 MB.
  SizedApp six = WithSize(img, 2);
  EXPECT_EQ(six.size.copies, 4) << "copies are held to 4";
  EXPECT_EQ(six.size.memory_mb, 6 * 1024);
  EXPECT_EQ(six.size.reserved_mb, 3072);

  // With Supabase, postgres takes at least one CPU; without, its table figure.
  DatabaseConf db;
  db.postgres = true;
  db.supabase = true;
  Project sb = img;
  sb.resources = api::Resources{0.5, 512, 2048, 1, 0};
  sb.database = db;
  // This makes sure postgres is the only service, as the sums below add one service's figures to
  // those of a single copy.
  ASSERT_EQ(ServiceList(&db), std::vector<std::string>{"postgres"});
  SizedApp with = WithSize(sb, 0);
  EXPECT_DOUBLE_EQ(with.size.cpus, 0.5 + 1);
  EXPECT_EQ(with.size.reserved_mb, 512 + runtime::KindOf("postgres").first.ReserveMB);
  EXPECT_EQ(with.size.services, std::vector<std::string>{runtime::ServiceLabel("postgres")});
  sb.database->supabase = false;
  EXPECT_DOUBLE_EQ(WithSize(sb, 0).size.cpus, 0.5 + runtime::KindOf("postgres").first.CPUs);

  Project other;
  other.kind = "compose";
  // An app of a kind without figures must say so, since zeros would look like an app that uses
  // nothing.
  EXPECT_FALSE(WithSize(other, 0).sized);

  EXPECT_EQ(api::sizes::SizeText(1023), "1023 MB");
  EXPECT_EQ(api::sizes::SizeText(1024), "1 GB");
  // 1075 MB is about 1.05 GB and rounds to 1.0, and the zero decimal is then dropped. Below 1024
  // the text stays in MB.
  EXPECT_EQ(api::sizes::SizeText(1075), "1 GB");
  EXPECT_EQ(api::sizes::SizeText(1536), "1.5 GB");
  Json web = {{"name", "web"}, {"cpus", 1.5},  {"memory_mb", 2048},  {"reserved_mb", 512},
              {"disk_mb", 4096}, {"copies", 2}, {"workers", 1},      {"services", {"postgres", "redis"}}};
  EXPECT_EQ(api::sizes::SizeLine(false, web),
            "web, 2 copies, 1 worker, postgres, redis: up to 1.5 CPU \u00b7 2 GB memory (512 MB reserved) \u00b7 4 GB "
            "disk");
  Json alloc = {{"cpus", 2.5},           {"machine_cpus", 8},   {"memory_mb", 3072}, {"machine_memory_mb", 16384},
                {"reserved_mb", 1536},   {"disk_mb", 1536},     {"machine_disk_mb", 512000}};
  // Memory keeps one decimal even when it is zero, while disk is shown in whole GB: 1536 MB is 1.5
  // GB and becomes 2, and 512000 MB is exactly 500.
  EXPECT_EQ(api::sizes::AllocatedLine(alloc),
            "Allocated: 2.5 of 8 CPUs \u00b7 3.0 of 16.0 GB memory (1.5 GB reserved) \u00b7 2 of 500 GB disk");
  Json card = {{"apps_fit", 0}, {"free_addresses", 2}, {"reserves_full", false}, {"memory_free_mb", 2048},
               {"disk_free_mb", 10240}};
  // Zero is still written out as a number, and the free memory and disk are given with it.
  EXPECT_EQ(api::sizes::CapacityLine(card), "Room for about 0 more apps (2.0 GB memory, 10.0 GB disk free).");
}

TEST(UsageSampling, CPUAgainstTheAllowanceAndAPassWithoutAnswers) {
  Project p;
  p.id = "a1";
  p.kind = "node";
  // Each copy may use half a CPU. The last two figures let the app run from 1 to 3 copies, while
  // the copies hook below reports 2.
  p.resources = api::Resources{0.5, 512, 2048, 1, 3};
  HealthTime now = kT0;
  std::map<std::string, int64_t> cpu = {{"c1", 1'000'000}, {"c2", 2'000'000}};
  bool fail = false;
  UsageTable table;
  UsageLoop loop(UsageLoop::Uses{
      .log = base::Logger(),
      .now = [&] { return now; },
      .up = [] { return true; },
      .apps = [] { return std::vector<std::string>{"a1"}; },
      .record = [&](const std::string&) -> std::optional<Project> { return p; },
      .copies = [](const std::string&) {
        std::vector<runtime::Instance> out(2);
        out[0].ID = "c1";
        out[1].ID = "c2";
        return out;
      },
      .stats = [&](const base::Context&, const std::string& id) -> base::Result<runtime::Stats> {
        // The flag is captured by reference, so one assignment makes both copies stop answering
        // from the next pass on.
        if (fail) return base::New("no answer");
        return runtime::Stats{cpu[id], 100 << 20};
      },
      .feed = nullptr,
      .host_memory = nullptr,
      .room = nullptr,
      .table = &table,
      .every = 10s,
      .sleep = nullptr,
      .clock = nullptr,
  });
  const auto bg = base::Context::Background();
  loop.Tick(bg);
  auto first = table.Get("a1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ram_mb, 200);
  EXPECT_FALSE(first->cpu_pct);
  EXPECT_EQ(first->both, 0);
  // Two copies running of an app that may run 3: the allowance is 2 x 0.5.
  now += 10s;
  // c1 used 2 s and c2 used 3 s, 5 s in a span of 10 s. With an allowance of 1 CPU that is 50 %;
  // counting the 3 copies the app may run would give 33 %.
  cpu = {{"c1", 3'000'000}, {"c2", 5'000'000}};
  loop.Tick(bg);
  auto second = table.Get("a1");
  ASSERT_TRUE(second && second->cpu_pct);
  EXPECT_EQ(*second->cpu_pct, 50);
  // This was 0 on the first pass and is 2 now that c1 and c2 each have an earlier reading to
  // compare with.
  EXPECT_EQ(second->both, 2);
  // No copy answers: the view keeps the previous figures, and the next
  // pass measures from them.
  now += 10s;
  fail = true;
  loop.Tick(bg);
  ASSERT_TRUE(table.Get("a1"));
  EXPECT_EQ(table.Get("a1")->cpu_pct, 50);
  now += 10s;
  fail = false;
  // Each copy gained 1 s since its last successful reading. Measuring from the failed pass would
  // halve the span to 10 s and give 20 %.
  cpu = {{"c1", 4'000'000}, {"c2", 6'000'000}};
  loop.Tick(bg);
  EXPECT_EQ(table.Get("a1")->cpu_pct, 10) << "2 s of CPU over the 20 s since the last answer";
}

// The passes keep to the grid of the start: a pass that overruns two
// periods is followed at once by one more pass, the periods it covered are
// dropped, and the next waits only for the rest of its period.
TEST(UsageSampling, ASlowPassLeavesOneTickDueAndDropsTheRest) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point t0{};
  // This clock moves only when a pass or a sleep adds to it, so the test takes no real time and
  // its results are exact.
  Steady::time_point t = t0;
  const std::vector<std::chrono::seconds> pass = {1s, 25s, 1s, 1s};
  std::vector<int64_t> started;  // seconds from t0
  std::vector<int64_t> slept;
  UsageLoop loop(UsageLoop::Uses{
      .log = base::Logger(),
      .now = nullptr,
      .up = [] { return true; },
      .apps = [&] {
        started.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - t0).count());
        // The start is recorded first, so the list's size less one is the index of this pass. The
        // limit keeps the index inside the list. With no apps returned, the pass never needs the
        // hooks left null.
        t += pass[std::min(started.size(), pass.size()) - 1];
        return std::vector<std::string>{};
      },
      .record = nullptr,
      .copies = nullptr,
      .stats = nullptr,
      .feed = nullptr,
      .host_memory = nullptr,
      .room = nullptr,
      .table = nullptr,
      .every = 10s,
      .sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
        slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        t += d;
        // Returning false ends Run, which happens at the sleep after the fourth pass. Without it
        // the loop would go on for good.
        return started.size() < pass.size();
      },
      .clock = [&] { return t; },
  });
  loop.Run(base::Context::Background());
  // The second pass runs from 10 to 35, past the ticks at 20 and 30. One pass follows at 35
  // without a sleep and ends at 36, and the next waits 4 s for the tick at 40 instead of a full
  // period.
  EXPECT_EQ(started, (std::vector<int64_t>{0, 10, 35, 40}));
  EXPECT_EQ(slept, (std::vector<int64_t>{9, 4, 9}));
}

// ---- the daemon ------------------------------------------------------------------

class HealthDaemonTest : public fixture::DaemonFixture {};

TEST_F(HealthDaemonTest, AnAppSampledFromTheRealCgroupTreeShowsInTheRoutesAndTheClient) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "no curl";
  // The machine's own tree, read only: its top cgroup stands in for an
  // app's container, through the reading the engine uses.
  if (!runtime::StatsAt(std::string(runtime::kCgroupRoot), "/")) GTEST_SKIP() << "no readable cgroup tree here";
  Project p = App("a1b2c3d4e5f6", "shop");
  p.kind = "node";
  // The record and the hooks must be in place before Start, because the daemon is set up from
  // them.
  WriteRecord(p);
  more_hooks = [](Hooks& h) {
    h.health_every = 200ms;
    h.health_stats = [](const base::Context&, const std::string& id) {
      return runtime::StatsAt(std::string(runtime::kCgroupRoot), id);
    };
    // The container id doubles as the path below the cgroup root, so "/" selects the top cgroup.
    h.health_containers = [](const std::string&) { return std::vector<std::string>{"/"}; };
    h.machine_name = [] { return std::string("den"); };
  };
  Start();
  const std::string sock = cfg.run_dir + "/daemon.sock";
  fixture::Answer a;
  // The first pass runs in the daemon's own time, so the view is polled, up to 100 times with 100
  // ms between, until a sample appears.
  for (int i = 0; i < 100; ++i) {
    a = fixture::Call(sock, "GET", "/v1/projects/a1b2c3d4e5f6/health");
    if (a.status == 200 && a.body["app"].contains("now")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_TRUE(a.body["app"].contains("now")) << a.body.dump();
  EXPECT_GT(a.body["app"]["now"]["memory_mb"].get<int64_t>(), 0);
  EXPECT_EQ(a.body["step"], 60);
  EXPECT_EQ(a.body["app"]["memory_mb"]["points"].size(), 1u);

  auto h = fixture::Call(sock, "GET", "/v1/health?range=30d");
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.body["step"], 900);
  EXPECT_EQ(h.body["name"], "den");
  EXPECT_TRUE(h.body["machine"]["now"].is_object());
  // A range given twice is refused even though each value is valid alone, and so is a range the
  // API doesn't know.
  EXPECT_EQ(fixture::Call(sock, "GET", "/v1/health?range=7d&range=24h").status, 400);
  EXPECT_EQ(fixture::Call(sock, "GET", "/v1/health?range=1h").status, 400);
  EXPECT_EQ(fixture::Call(sock, "GET", "/v1/projects/nope12345678/health").status, 404);

  base::Command c;
  // The client is given the app's name, not its id, and reaches this daemon through QV_SOCKET.
  c.argv = {QV_CLIENT_BIN, "health", "shop"};
  c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->exit.code, 0) << r->err;
  // Only the fixed start of the line is compared, as the figures depend on the machine running the
  // test.
  EXPECT_NE(r->out.find("shop now: CPU"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Allocated: Standard: up to 2 CPU"), std::string::npos) << r->out;

  // Deleting the app takes its history with it, and no later pass makes it again.
  struct stat st {};
  const std::string minute = cfg.data_root + "/health/app-a1b2c3d4e5f6.1m";
  // The file has to exist before the delete, or its absence afterwards would prove nothing.
  ASSERT_EQ(::stat(minute.c_str(), &st), 0);
  auto del = fixture::Call(sock, "DELETE", "/v1/projects/a1b2c3d4e5f6");
  ASSERT_EQ(del.status, 200) << del.body.dump();
  // This covers about three sampling periods of 200 ms, time enough for a later pass to write the
  // file again if it still sampled the app.
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(::stat(minute.c_str(), &st), 0);
}

}  // namespace
}  // namespace qv::daemon
