/*
 * Gives each app one lock, held as a flag rather than a locked mutex, so a thread other than the
 * taker may release it. AppLocks finds or makes the lock by app id; copies of the AppUnlock it
 * returns share one Held, which releases once, on the first call or when the last copy goes.
 */
#include "cmd/qvd/daemon/app_lock.h"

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
  // Notified outside the guard, so the woken waiter need not block on mu.
  s_->freed.notify_one();
}

// The one taking of a lock that every copy of its handle shares.
struct AppUnlock::Held {
  explicit Held(std::shared_ptr<AppLock> l) : lock(std::move(l)) {}
  ~Held() { Release(); }
  void Release() {
    if (!released.exchange(true)) lock->unlock();
  }
  std::shared_ptr<AppLock> lock;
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

AppUnlock AppLocks::LockApp(const std::string& app) {
  std::shared_ptr<AppLock> l = AppMutex(app);
  // By now mu_ is free again, so waiting for one app holds up no other.
  l->lock();
  return AppUnlock(std::make_shared<AppUnlock::Held>(std::move(l)));
}

std::pair<AppUnlock, bool> AppLocks::TryLockApp(const std::string& app) {
  std::shared_ptr<AppLock> l = AppMutex(app);
  // The empty AppUnlock does nothing when called.
  if (!l->try_lock()) return {AppUnlock(), false};
  return {AppUnlock(std::make_shared<AppUnlock::Held>(std::move(l))), true};
}

}  // namespace qv::daemon
