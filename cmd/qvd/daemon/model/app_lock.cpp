/*
 * Builds a lock from a flag under a mutex and gives each app one such lock, wrapped in a handle
 * that frees it a single time. A taking goes from AppMutex to try_lock or lock and then to Taken,
 * which puts the lock in a Held record. Calling a handle or dropping its last copy both end in
 * Held::Release. The table's mu_ is let go before the wait for an app's lock, so one busy app does
 * not hold up lookups of the others.
 */
#include "cmd/qvd/daemon/model/app_lock.h"

#include <atomic>
#include <condition_variable>

namespace qv::daemon {

struct AppLock::State {
  std::mutex mu;  // guards taken
  std::condition_variable freed;
  bool taken = false;
};

AppLock::AppLock() : s_(std::make_unique<State>()) {}
AppLock::~AppLock() = default;

void AppLock::lock() {
  std::unique_lock lk(s_->mu);
  // The flag is checked again after each wake-up, because a wake-up may be spurious or another
  // caller may have taken the lock first.
  s_->freed.wait(lk, [this] { return !s_->taken; });
  s_->taken = true;
}

bool AppLock::try_lock() {
  std::lock_guard lk(s_->mu);
  if (s_->taken) return false;
  s_->taken = true;
  return true;
}

void AppLock::unlock() {
  {
    std::lock_guard lk(s_->mu);
    s_->taken = false;
  }
  s_->freed.notify_one();
}

// The one taking of a lock that every copy of its handle shares.
struct AppUnlock::Held {
  Held(std::string a, std::shared_ptr<AppLock> l, std::shared_ptr<const AppLockWatch> w)
      : app(std::move(a)), lock(std::move(l)), watch(std::move(w)) {}
  ~Held() { Release(); }
  void Release() {
    // The exchange lets one caller through even when two threads release at once; the destructor
    // after an explicit call returns here.
    if (released.exchange(true)) return;
    if (watch && watch->released) watch->released(app);
    lock->unlock();
  }
  std::string app;
  std::shared_ptr<AppLock> lock;
  std::shared_ptr<const AppLockWatch> watch;
  std::atomic<bool> released{false};
};

void AppUnlock::operator()() const {
  if (held_) held_->Release();
}

std::shared_ptr<AppLock> AppLocks::AppMutex(const std::string& app) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(app);
  if (it == locks_.end()) it = locks_.emplace(app, std::make_shared<AppLock>()).first;
  return it->second;
}

void AppLocks::SetWatch(AppLockWatch w) {
  std::lock_guard lk(mu_);
  watch_ = std::make_shared<const AppLockWatch>(std::move(w));
}

std::shared_ptr<const AppLockWatch> AppLocks::watch() {
  std::lock_guard lk(mu_);
  return watch_;
}

AppUnlock AppLocks::Taken(const std::string& app, std::shared_ptr<AppLock> l) {
  // One snapshot serves the taking and its later release, so a SetWatch in between does not split
  // the pair.
  std::shared_ptr<const AppLockWatch> w = watch();
  AppUnlock u(std::make_shared<AppUnlock::Held>(app, std::move(l), w));
  if (w && w->taken) w->taken(app);
  return u;
}

AppUnlock AppLocks::LockApp(const std::string& app) {
  std::shared_ptr<AppLock> l = AppMutex(app);
  // Trying first means waiting is reported only when the lock was found taken; if it is freed
  // meanwhile, lock() returns at once.
  if (!l->try_lock()) {
    if (std::shared_ptr<const AppLockWatch> w = watch(); w && w->waiting) w->waiting(app);
    l->lock();
  }
  return Taken(app, std::move(l));
}

std::pair<AppUnlock, bool> AppLocks::TryLockApp(const std::string& app) {
  std::shared_ptr<AppLock> l = AppMutex(app);
  if (!l->try_lock()) return {AppUnlock(), false};
  return {Taken(app, std::move(l)), true};
}

}  // namespace qv::daemon
