// The health of this computer and of its apps: once a minute the sampler
// measures the computer (CPU, memory, disk, temperature, from /proc, the
// data root's file system and hwmon) and every app that runs containers
// (CPU and memory of its copies, workers and backend services, through the
// engine's usage numbers), keeps the newest sample of each, and adds a
// point to each history (healthring.h) under <data root>/health. The
// health views answer the API's health family from that state and each
// app's size figures.
//
// Lock order: the health lock may be held while the registry's lock is
// taken, never the reverse; containers and Linux files are read without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/health/healthring.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/run/usage_loop.h"
#include "core/api/route_families.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {

using HealthTime = std::chrono::system_clock::time_point;

// Rounded to one decimal, halves away from zero.
double Round1(double v);

struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  int n = 0;
};

// One reading of the computer; each flag says its figure was read.
struct HostSample {
  CPUTimes cpu;
  bool cpu_ok = false;
  int64_t mem_used_mb = 0, mem_total_mb = 0;
  bool mem_ok = false;
  int64_t disk_used_mb = 0, disk_free_mb = 0;
  bool disk_ok = false;
  double temp_c = 0;
  bool temp_ok = false;
};

// The newest computer sample as the API shows it. Each pass makes a new
// record; one handed out is never changed.
struct HostNow {
  HealthTime at{};
  std::optional<double> cpu_pct;
  int64_t memory_used_mb = 0, memory_total_mb = 0, disk_used_mb = 0, disk_free_mb = 0;
  std::optional<double> temp_c;
  bool no_sensor = false;
};
base::json::Value ToJSON(const HostNow& h);

struct AppNow {
  HealthTime at{};
  std::optional<double> cpu_pct;
  int64_t memory_mb = 0;
};
base::json::Value ToJSON(const AppNow& a);

base::Result<FsUse> StatfsData(const std::string& path);

// The cpu lines of a /proc/stat; false when there is no usable "cpu" line.
bool ReadCPUTimes(const std::string& path, CPUTimes* out);
// The temperature of the hwmon folder: the hottest CPU sensor, else the
// hottest of any, readings of 1 to 150 degrees only.
std::optional<double> ReadTemp(const std::string& folder);
// The first 256 bytes of a file; empty when it can't be opened.
std::string ReadSmall(const std::string& path);

struct HostReader {
  std::string root = "/";  // proc/ and sys/ are read below it
  std::string data_root;
  StatfsFunc statfs;
  HostSample Read() const;
};

// The new record and the computer's point (CPU, memory used, disk used,
// temperature). CPU only with a previous reading whose counters both
// rose (busy may stay).
std::pair<HostNow, std::vector<float>> HostPoint(const std::optional<CPUTimes>& prev, HealthTime at,
                                                 const HostSample& s);

struct AppCPUAt {
  HealthTime at{};
  std::map<std::string, int64_t> cpu;  // container id -> CPU microseconds
};
// One app's sample over its containers; none when no container answered.
std::optional<std::pair<AppNow, AppCPUAt>> SampleApp(const base::Context& ctx, const StatsFunc& stats,
                                                     const std::vector<std::string>& containers,
                                                     const AppCPUAt* prev, int cpus, HealthTime at);

// One point of a series: t in Unix seconds, v the value (the average for a
// quarter-hour) and the quarter-hour's peak.
struct HealthPoint {
  int64_t t = 0;
  double v = 0;
  std::optional<double> peak;
};
std::vector<HealthPoint> Series(const Ring* r, int f, const std::string& range, HealthTime at);
std::optional<double> Peak24h(const Ring* r, int f, HealthTime at);

// What an app may use at most.
struct AppSize {
  std::string name;
  double cpus = 0;
  int64_t memory_mb = 0, reserved_mb = 0, disk_mb = 0, copies = 0, workers = 0;
  std::vector<std::string> services;
};
base::json::Value ToJSON(const AppSize& s);
AppSize SizeOf(const api::Resources& r, int64_t copies, int64_t workers, const std::vector<std::string>& services,
               bool supabase);
// An app's size for the health views: whether it is shown as a website,
// its figures, and whether it has any (kinds other than node, image and
// static have none).
struct SizedApp {
  bool website = false;
  bool sized = false;
  AppSize size;
};
SizedApp WithSize(const Project& p, int64_t release_workers);

class HealthService final : public api::HealthBackend {
 public:
  struct Uses {
    base::Logger log;
    std::function<HealthTime()> now;
    std::string data_root;
    std::string health_root;  // empty: "/"
    StatfsFunc statfs;        // empty: the file system's
    std::function<std::vector<std::string>()> app_ids;
    std::function<base::Result<Project>(const std::string& id)> get;
    // The engine's usage numbers, or empty while the engine gives none.
    std::function<StatsFunc()> stats;
    // The ids of all the app's containers: copies, workers, services.
    std::function<std::vector<std::string>(const std::string& app)> containers;
    // The workers of the app's live release.
    std::function<int64_t(const std::string& app)> release_workers;
    // Whether the app has running copies; whether it has a running
    // backend service container.
    std::function<bool(const std::string& app)> copies_now;
    std::function<bool(const std::string& app)> services_now;
    // The memory reserved for every app's parts; none without a sandbox.
    std::function<std::optional<int64_t>()> reserved_mb;
    // The capacity figures of this computer's card ("apps_fit" and the
    // fields the fit line reads); empty: none.
    std::function<base::json::Value()> capacity;
    std::function<std::string()> machine_name;
    std::function<int()> machine_cpus;
    std::chrono::nanoseconds every{0};  // 0: a minute
  };

  explicit HealthService(Uses u);

  // The sampling task: a pass at once, then one per period; a slow pass
  // drops ticks instead of queueing them.
  void Loop(const base::Context& ctx);
  void Tick(const base::Context& ctx);
  // The app left the registry: its rings, samples and files go.
  void Forget(const std::string& app);
  // The newest computer sample; null before the first.
  std::shared_ptr<const HostNow> Newest() const;

  api::R<api::Json> Health(const api::Ctx& ctx, const std::string& range) override;
  api::R<api::Json> ProjectHealth(const api::Ctx& ctx, const std::string& id, const std::string& range) override;

  std::string Folder() const { return u_.data_root + "/health"; }
  // The usage loop's newest measurements, which the app view shows.
  UsageTable& usage() { return usage_; }

 private:
  struct Entry {
    std::string id, name;
    SizedApp size;
  };
  void LoadLocked();
  void SaveSeries(const std::string& name, Ring& r, int64_t m, const std::vector<float>& values);
  base::json::Value AppHealthLocked(const Entry& e, const std::string& range, HealthTime at) const;
  Entry EntryOf(const Project& p) const;
  static bool Sampled(const Project& p);

  Uses u_;
  mutable std::mutex mu_;  // the health lock
  bool loaded_ = false;
  Ring host_{4};
  std::map<std::string, Ring> apps_;
  std::shared_ptr<const HostNow> host_now_;
  std::map<std::string, AppNow> app_now_;
  std::optional<CPUTimes> prev_cpu_;
  std::map<std::string, AppCPUAt> app_cpu_;
  UsageTable usage_;
};

}  // namespace qv::daemon
