// The health sampler's pass over 50 node apps of two copies and one
// worker each: every container's CPU and memory read from its folder of a
// fake cgroup version 2 tree (as the engine reads a real one), the
// computer's /proc files and hwmon read from a fake root, and a point
// added to 51 histories whose minute files are written each pass. Each
// iteration is one minute later than the one before, so every pass writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "cmd/qvd/daemon/health/health.h"
#include "qvd/runtime/cgroup.h"

namespace {

namespace fs = std::filesystem;
using qv::daemon::HealthService;

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Rig {
  fs::path root;
  std::map<std::string, qv::daemon::Project> apps;
  std::map<std::string, std::vector<std::string>> containers;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};

  explicit Rig(int n) {
    char tmpl[] = "/tmp/qv-health-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    Put(root / "cg/cgroup.controllers", "cpu memory pids\n");
    Put(root / "host/proc/stat", "cpu  100 0 100 700 100 0 0 0\ncpu0 1 2 3 4\ncpu1 1 2 3 4\n");
    Put(root / "host/proc/meminfo", "MemTotal: 8000000 kB\nMemAvailable: 4000000 kB\n");
    Put(root / "host/sys/class/hwmon/hwmon0/name", "coretemp\n");
    Put(root / "host/sys/class/hwmon/hwmon0/temp1_input", "55000\n");
    for (int i = 0; i < n; ++i) {
      std::string id = "app" + std::to_string(1000 + i);
      qv::daemon::Project p;
      p.id = id;
      p.name = id;
      p.kind = "node";
      apps[id] = p;
      for (const char* c : {"c1", "c2", "w1"}) {
        std::string cid = id + "-" + c;
        containers[id].push_back(cid);
        Put(root / "cg/quorvane" / cid / "cpu.stat", "usage_usec 123456789\nuser_usec 1\nsystem_usec 2\n");
        Put(root / "cg/quorvane" / cid / "memory.current", "104857600\n");
      }
    }
  }
  ~Rig() { fs::remove_all(root); }

  HealthService::Uses Uses() {
    HealthService::Uses u;
    u.now = [this] { return now; };
    u.data_root = root / "data";
    u.health_root = root / "host";
    u.app_ids = [this] {
      std::vector<std::string> ids;
      for (const auto& [id, p] : apps) ids.push_back(id);
      return ids;
    };
    u.get = [this](const std::string& id) -> qv::base::Result<qv::daemon::Project> { return apps.at(id); };
    const std::string cg = root / "cg";
    u.stats = [cg] {
      return qv::daemon::StatsFunc([cg](const qv::base::Context&, const std::string& id) {
        return qv::runtime::StatsAt(cg, "/quorvane/" + id);
      });
    };
    u.containers = [this](const std::string& id) { return containers[id]; };
    return u;
  }
};

void HealthTick(benchmark::State& st) {
  Rig rig(static_cast<int>(st.range(0)));
  HealthService hs(rig.Uses());
  const auto bg = qv::base::Context::Background();
  hs.Tick(bg);  // loads the (empty) histories
  for (auto _ : st) {
    rig.now += std::chrono::minutes(1);
    hs.Tick(bg);
  }
  st.counters["apps"] = static_cast<double>(st.range(0));
  st.counters["containers"] = static_cast<double>(st.range(0) * 3);
}
BENCHMARK(HealthTick)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
