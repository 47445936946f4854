// What each app really uses on disk: its releases, data and copies folders,
// its services' disk and the container images of its releases. The figure
// is kept in memory so that the Backend gateway can refuse an upload that
// would not fit without walking the disk for each request, and an app over
// its size gets a warning on its record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/safefs/safefs.h"

namespace qv::daemon {

class AppRegistry;
class LiveReleases;

// The allocated size of a folder: over the folder, its sub-folders and its
// regular files (links and special files count nothing), the larger of the
// apparent size and the allocated blocks. An entry that vanishes during the
// walk counts nothing; a missing or unreadable folder is an error.
base::Result<int64_t> DiskBlocks(const std::string& folder);
// One walked entry's allocated size; walk_err is the walk's error for it.
// An error result stops the walk.
base::Result<int64_t> BlocksOf(const safefs::Entry& entry, const base::Err& walk_err);

class DiskUse {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Runs a task of the daemon: counted by its close, handed its context.
  using Go = std::function<void(std::function<void(const base::Context&)>)>;
  // The bytes an app's file storage uses; an error with ENOENT as its
  // errno when the app has none.
  using StorageUse = std::function<base::Result<int64_t>(const std::string& app)>;
  // Waits d unless ctx ends first; false when it ended.
  using Wait = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

  struct Uses {
    base::Logger log;
    Clock now;
    std::string projects;  // <data root>/projects
    AppRegistry& apps;
    const LiveReleases& releases;
    Go go;
    Wait wait;  // empty: a real wait
  };
  explicit DiskUse(Uses u);
  DiskUse(const DiskUse&) = delete;
  DiskUse& operator=(const DiskUse&) = delete;

  // Where the file storage's use is read; until it is set, no app has
  // file storage.
  void UseStorage(StorageUse f);

  // Measures now.
  base::Result<int64_t> DiskUsed(const std::string& app) const;
  // The services' part of a measurement: the file storage's use and the
  // allocated size of the Postgres data folder.
  base::Result<int64_t> ServiceDisk(const std::string& app) const;

  // Stores a measurement; what is reserved stays.
  void SetDiskUse(const std::string& app, int64_t bytes);
  // The cached use. Without a figure yet it measures and waits; a figure 10
  // minutes old comes back at once while one background measurement
  // refreshes it.
  base::Result<int64_t> DiskUseNow(const std::string& app);

  struct Room {
    int64_t room = 0;  // before the reservation, never below 0
    bool fits = false;
  };
  // Promises wanted bytes to an upload when they fit under limit.
  Room ReserveDisk(const std::string& app, int64_t limit, int64_t wanted);
  // Counts n bytes of an upload of unknown length; false (nothing counted)
  // when they would take the app over limit.
  bool TakeDisk(const std::string& app, int64_t limit, int64_t n);
  // n bytes arrived against a reservation.
  void SentDisk(const std::string& app, int64_t n);
  // n reserved bytes never came.
  void RefundDisk(const std::string& app, int64_t n);
  // Adds n (maybe negative) to an app that has a figure; nothing otherwise.
  void AddDiskUse(const std::string& app, int64_t n);
  // Makes the next DiskUseNow measure again, for an app that has a figure.
  void StaleDiskUse(const std::string& app);

  // Measures a node or image app and records or clears its disk warning.
  void CheckDisk(const std::string& app);
  // Every 10 minutes, the first time 10 minutes after it starts, checks each
  // app that live() names; returns when ctx ends.
  void WatchDisk(const base::Context& ctx, const std::function<std::vector<std::string>()>& live);

 private:
  struct Of {
    int64_t used = 0;      // last measured, plus what uploads counted since
    int64_t reserved = 0;  // promised to uploads still arriving
    std::chrono::system_clock::time_point at{};  // zero: measure at the next look-up
    bool measuring = false;  // a background measurement runs
  };
  // The entry, made when missing; mu_ must be held.
  Of& EntryLocked(const std::string& app);

  const Uses u_;
  mutable std::mutex mu_;  // guards apps_ and storage_
  std::map<std::string, Of> apps_;  // entries are never removed
  StorageUse storage_;
};

}  // namespace qv::daemon
