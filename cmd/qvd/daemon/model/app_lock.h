// Each app's own lock, and the table that hands it out. The lock serialises
// everything that starts, stops, replaces, backs up or removes an app's
// sandboxes and folders: a publish going live, starts and restarts, backups
// and restores, deletion, key changes that restart the app. The table only
// grows; an app's lock lives as long as the daemon, so two callers asking
// for one app always meet on the same lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qv::daemon {

// One app's lock. It may be released from another thread than the one
// that took it (a supervisor's probes hand it on), which std::mutex does
// not allow, so it is a flag under a mutex with a signal.
class AppLock {
 public:
  AppLock();
  ~AppLock();
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  // Waits until the lock is free and takes it.
  void lock();
  // Takes the lock only when it is free at this moment; never waits.
  bool try_lock();
  void unlock();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What taking an app's lock hands back. Calling it releases the lock the
// first time; every later call, of this handle or of a copy of it, does
// nothing. When the last copy goes away without having been called, the
// lock is released then, so a caller may both release early and rely on
// the end of its scope. An empty handle holds nothing.
class AppUnlock {
 public:
  AppUnlock() = default;
  void operator()() const;
  // Whether this handle was bound to a lock (called or not).
  explicit operator bool() const { return held_ != nullptr; }

 private:
  friend class AppLocks;
  struct Held;
  explicit AppUnlock(std::shared_ptr<Held> h) : held_(std::move(h)) {}
  std::shared_ptr<Held> held_;
};

// What a test watches of the app locks, each called on the thread of the
// one taking or releasing; empty ones are not called.
struct AppLockWatch {
  std::function<void(const std::string& app)> waiting;  // LockApp found the lock taken and waits
  std::function<void(const std::string& app)> taken;    // called while the lock is held
  std::function<void(const std::string& app)> released;  // just before the lock is freed
};

// The lock table: app id to that app's lock, made on first use.
class AppLocks {
 public:
  AppLocks() = default;
  AppLocks(const AppLocks&) = delete;
  AppLocks& operator=(const AppLocks&) = delete;

  // The app's lock, made when missing. The table's own lock is held only
  // for the lookup.
  std::shared_ptr<AppLock> AppMutex(const std::string& app);
  // Waits for the app's lock and takes it.
  AppUnlock LockApp(const std::string& app);
  // Takes the app's lock when it is free at once; otherwise an empty
  // handle and false, without waiting.
  std::pair<AppUnlock, bool> TryLockApp(const std::string& app);

  // Replaces what is watched; a test's seam, for takings that follow.
  void SetWatch(AppLockWatch w);

 private:
  AppUnlock Taken(const std::string& app, std::shared_ptr<AppLock> l);
  std::shared_ptr<const AppLockWatch> watch();

  std::mutex mu_;  // guards locks_ and watch_
  std::shared_ptr<const AppLockWatch> watch_;
  std::map<std::string, std::shared_ptr<AppLock>, std::less<>> locks_;
};

}  // namespace qv::daemon
