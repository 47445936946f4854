// Memory admission: every start of app copies, workers and service
// containers is admitted against one budget for everything the computer
// hosts. Admission does not measure what apps use; it counts reserves
// (512 MB for each copy and each worker, a fixed size per service kind), so
// that what was promised to running apps stays promised. An admitted start
// makes the whole budget the memory.low of the cgroup every sandbox runs
// under, so the kernel protects the hosted apps' memory from reclaim.
//
// The budget is configured ("sandbox": {"hosted_memory_mb": …}) or computed:
// what the hosted apps use now plus what is available, less what is kept
// free for the computer's own use ("dev_reserve_mb", else a quarter of the
// memory, at most 12288 MB), never less than 2048 MB.
//
// Admission keeps no state: each call reads the kernel's figures and asks
// its providers afresh. The providers are how the daemon's runtime, its boot
// waiting list and its services are reached; a provider left empty counts
// nothing, which is what a daemon without that part has.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/log.h"
#include "base/result.h"

namespace qv::daemon {

struct DatabaseConf;

// The reserve of one app copy and of one worker.
inline constexpr int64_t kReserveUnitMB = 512;
// The smallest budget, whatever the figures say.
inline constexpr int64_t kMinBudgetMB = 2048;
// The most that is kept free when nothing is configured.
inline constexpr int64_t kMaxKeptFreeMB = 12288;

// MemTotal and MemAvailable in kB; 0 for what can't be read.
struct Meminfo {
  int64_t total_kb = 0;
  int64_t available_kb = 0;
};

// The two figures of a kernel memory information file: of the lines with
// at least two blank-separated fields, those whose first field is exactly
// "MemTotal:" or "MemAvailable:" give their second field as a decimal
// number (0 when it is not one), the last such line winning. A file that
// can't be read gives zeros.
Meminfo ReadMeminfo(const std::string& path);

// The configuration's check of "dev_reserve_mb" against the memory file:
// below 0, or more than MemTotal in MB when that can be read, is an error
// the daemon does not start with.
base::Status CheckDevReserve(const std::optional<int64_t>& dev_reserve_mb, const std::string& meminfo_path);

// The "sandbox" settings admission reads.
struct MemorySettings {
  int64_t hosted_memory_mb = 0;  // 0 or less: computed
  std::optional<int64_t> dev_reserve_mb;
};

// What runs now of one app.
struct LiveParts {
  int64_t copies = 0;
  int64_t workers = 0;
};

// An app or website still waiting to start after the computer's restart.
struct BootPending {
  std::string id;
  bool website = false;  // stands for its Backend only: no copies, no workers
};

struct AdmissionSeams {
  std::string meminfo_path = "/proc/meminfo";
  // The cgroup root whose quorvane folder holds every sandbox.
  std::string cgroup_root = "/sys/fs/cgroup";
  // A test engine stands in for containerd: nothing runs in the cgroup, so
  // its use reads 0 and memory.low is never written.
  bool test_engine = false;

  // Live copies and workers by app id, apps with none left out. Empty: the
  // daemon has no runtime yet, and reservesFit and overBudgetMB count no
  // reserves at all.
  std::function<std::map<std::string, LiveParts>()> live;
  // MB of the running service containers by app id. Empty: none run.
  std::function<std::map<std::string, int64_t>()> live_services_mb;
  // The boot waiting list. Empty: nothing waits.
  std::function<std::vector<BootPending>()> boot_pending;
  // The number of copies the app runs (its copies setting as the copies
  // part reads it). Empty: 1.
  std::function<int64_t(const std::string& app)> copies;
  // The workers of the app's current release. Empty: 0.
  std::function<int64_t(const std::string& app)> release_workers;
  // The reserve of the services a database setting switches on (null: the
  // app's record could not be read). Empty: 0.
  std::function<int64_t(const DatabaseConf* db)> services_mb;
  // The same for an app by id, from its record. Empty: 0.
  std::function<int64_t(const std::string& app)> app_services_mb;
};

class Admission {
 public:
  Admission(MemorySettings settings, AdmissionSeams seams, base::Logger log);

  // MemTotal and MemAvailable of the memory file.
  Meminfo ReadMeminfo() const;
  // What is kept free for the computer's own use, in MB.
  int64_t KeptFreeMB() const;
  // The budget of everything hosted, in MB.
  int64_t HostedBudgetMB() const;

  // Live copies apart from one app: the number of other apps with live
  // copies, and their copies plus the live workers of every other app.
  struct Live {
    int64_t apps = 0;
    int64_t units = 0;
  };
  Live LiveCopies(const std::string& app) const;
  struct Counted {
    int64_t apps = 0;
    int64_t mb = 0;
  };
  // Reserves in use apart from one app (empty: every app): the apps that
  // hold them and their MB, counting the whole share of each app still
  // waiting to start after a restart.
  Counted ReservesInUse(const std::string& app) const;

  // The admission of a start of c copies and w workers of the app, its own
  // running parts left out: QV-RESOURCES-003 (how many copies would fit) or
  // QV-RESOURCES-002 (how many apps hold the memory) when the reserves would
  // pass the budget; QV-MACHINE-004 when memory.low can't be written.
  base::Status AdmitN(const std::string& app, const DatabaseConf* db, int64_t copies, int64_t workers) const;
  // AdmitN with the app's own number of copies.
  base::Status AdmitWith(const std::string& app, const DatabaseConf* db, int64_t workers) const;
  // The admission of a start of an app that ran before the computer's
  // restart: it passes beyond the budget (logged) unless the app alone is
  // larger than the whole budget.
  base::Status KeepReserve(const std::string& app, const DatabaseConf* db, int64_t copies, int64_t workers) const;
  // Writes mb as the memory.low of the apps' parent cgroup; nothing with a
  // test engine.
  base::Status SetAppsLow(int64_t mb) const;

  // Whether a backup check's copy (512 MB) and extra MB of its services fit
  // beside every live copy, worker and running service of every app; when
  // they do, the budget is made the apps' memory.low, and the answer is
  // whether that could be written.
  bool CheckFits(int64_t extra_mb) const;
  // How many more 512 MB reserves fit in the budget, 0 when none.
  int64_t ReservesFit() const;
  // By how many MB the reserves in use pass the budget, 0 when not.
  int64_t OverBudgetMB() const;

 private:
  int64_t KeptFree(const Meminfo& m) const;
  int64_t ServicesMB(const DatabaseConf* db) const;

  MemorySettings settings_;
  AdmissionSeams seams_;
  base::Logger log_;
};

}  // namespace qv::daemon
