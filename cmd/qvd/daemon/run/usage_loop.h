// The usage loop: at once and then every period (10 s unless the daemon's
// hooks set another) it measures the copies of every app that runs them
// (CPU time and memory from the engine), replaces the usage table the room
// rules read, hands each app's interval to the automatic copies, reads the
// host's memory once a minute, and ends every tick with the room tick.
// It samples only while the engine answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/run/autocopies.h"
#include "cmd/qvd/daemon/run/room.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {

struct Project;

// One measurement of an app's copies: each copy's CPU counter, their
// memory, and the CPU used since the previous measurement as a whole
// percent of the app's allowance (copies counted times its CPU setting).
struct AppUsage {
  std::chrono::system_clock::time_point at{};
  std::map<std::string, int64_t> cpu;  // copy id -> CPU microseconds
  int64_t ram_mb = 0;
  std::optional<int64_t> cpu_pct;
  std::chrono::system_clock::time_point from{};  // zero: nothing to compare with
  int64_t used = 0;
  int both = 0;
};

// The newest measurement of every app that runs copies, for the app view.
class UsageTable {
 public:
  void Set(std::map<std::string, AppUsage> t) {
    std::lock_guard lk(mu_);
    t_ = std::move(t);
  }
  std::optional<AppUsage> Get(const std::string& app) const {
    std::lock_guard lk(mu_);
    auto it = t_.find(app);
    if (it == t_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;  // the usage lock
  std::map<std::string, AppUsage> t_;
};

// The CPU an app's copies may use together: its counted copies (its
// setting held to 1..4, or those running when it may run more) times its
// CPU setting.
double CPUAllowance(const Project& p, size_t running);

class UsageLoop {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    std::function<bool()> up;
    // The apps with live copies.
    std::function<std::vector<std::string>()> apps;
    std::function<std::optional<Project>(const std::string& app)> record;
    std::function<std::vector<runtime::Instance>(const std::string& app)> copies;
    std::function<base::Result<runtime::Stats>(const base::Context& ctx, const std::string& id)> stats;
    // The automatic copies' feed. Empty: none.
    std::function<void(const Project& p, const UsageSample& s)> feed;
    // The host's memory now. Empty: not read.
    std::function<HostMemory()> host_memory;
    AppRoom* room = nullptr;
    // Where each pass's measurements go. Empty: nowhere.
    UsageTable* table = nullptr;
    std::chrono::nanoseconds every{0};  // 0: 10 s
    // Waits d unless ctx ends first; false when it ended. Empty: a real wait.
    std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
    // The clock the periods are kept by. Empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
  };

  explicit UsageLoop(Uses u);

  // Runs until ctx ends: a pass at once, then one at every period from the
  // start. A pass that overruns is followed at once by one more, and the
  // periods it covered beyond that are dropped.
  void Run(const base::Context& ctx);
  // One sample and the room tick.
  void Tick(const base::Context& ctx);

 private:
  struct Seen {
    Time at{};
    std::map<std::string, int64_t> cpu;  // copy id -> CPU microseconds
  };

  Uses u_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, AppUsage> usage_;
  std::optional<Time> host_at_;
  int64_t host_seq_ = 0;
};

}  // namespace qv::daemon
