// The storage write hold: while an app's file storage moves into its own
// disk image, the last copy needs a folder nobody changes. For one app at
// a time it refuses new storage requests that change files, waits until
// those under way have finished, and lets writes flow again when the move
// ends. Reads pass all the time, so the app keeps serving its files.
//
// The Backend gateway asks, for every "/storage/v1/" request once its key
// is accepted, whether it writes (StorageWrites); a writing one is counted
// here (WriteBegin) for as long as the gateway handles it, or refused at
// once with kStorageMoving, status 503 and "Retry-After: 5".
//
// Locks: mu_ guards both maps and is held only for one read or change of
// them, never while waiting.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace qv::daemon {

// The gateway's answer to a write refused during a hold.
inline constexpr std::string_view kStorageMoving =
    "File storage is moving to its own disk image: changes wait a few seconds. Try again in a few seconds.";

// Whether a storage request may change stored files: by its method (exact
// case) and its decoded path. GET, HEAD and OPTIONS never write; a POST
// writes unless it lists or signs.
bool StorageWrites(std::string_view method, std::string_view path);

class StorageFreeze {
 public:
  using Time = std::chrono::system_clock::time_point;
  // The clock the hold's budget is kept by and its wait between looks;
  // empty: the system clock and a real sleep.
  struct Clock {
    std::function<Time()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  // Ends one registered write; only its first call counts.
  using End = std::function<void()>;

  StorageFreeze() = default;
  explicit StorageFreeze(Clock c) : clock_(std::move(c)) {}
  StorageFreeze(const StorageFreeze&) = delete;
  StorageFreeze& operator=(const StorageFreeze&) = delete;

  // Counts a write of the app and gives its end, or refuses it (none,
  // false) while the app's writes are held. Never waits.
  std::pair<End, bool> WriteBegin(const std::string& app);

  // Holds the app's writes and waits, at most 120 seconds, until none is
  // under way: success with the hold in force, or an error with the hold
  // released again (writes still under way at the end, or ctx ended).
  base::Status Hold(const base::Context& ctx, const std::string& app);
  // Ends the app's hold; nothing when there is none.
  void Release(const std::string& app);

  // The app's writes under way.
  int Busy(const std::string& app);

  static constexpr std::chrono::seconds kBudget{120};

 private:
  void EndWrite(const std::string& app);
  Time Now() const;

  Clock clock_;
  std::mutex mu_;  // guards frozen_ and busy_
  std::map<std::string, bool> frozen_;
  std::map<std::string, int> busy_;  // an entry is always at least 1
};

}  // namespace qv::daemon
