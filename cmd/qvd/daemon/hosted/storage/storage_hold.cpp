/*
 * Keeps one flag and one count per app, both under mu_. A write raises the count only while the
 * flag is unset, and the End it gets lowers it again. Hold sets the flag and then polls until the
 * count is zero, so new writes can't keep it waiting.
 */
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"

#include <atomic>
#include <memory>
#include <thread>

#include "cmd/qvd/daemon/run/crash.h"

namespace qv::daemon {

using namespace std::chrono_literals;

bool StorageWrites(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  if (method != "POST") return true;
  return !(path.starts_with("/storage/v1/object/list/") || path.starts_with("/storage/v1/object/sign/") ||
           path == "/storage/v1/object/list-v2");
}

StorageFreeze::Time StorageFreeze::Now() const {
  return clock_.now ? clock_.now() : std::chrono::system_clock::now();
}

// The flag is tested and the count raised under one lock, so a write is either counted before Hold
// sets the flag, or refused.
std::pair<StorageFreeze::End, bool> StorageFreeze::WriteBegin(const std::string& app) {
  {
    std::lock_guard l(mu_);
    if (auto it = frozen_.find(app); it != frozen_.end() && it->second) return {nullptr, false};
    busy_[app]++;
  }
  // Copies of the End share this flag, so a second call through another copy doesn't lower the
  // count again. The End keeps a plain this: the StorageFreeze must outlive it.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return {[this, app, once] {
            if (!once->exchange(true)) EndWrite(app);
          },
          true};
}

void StorageFreeze::EndWrite(const std::string& app) {
  std::lock_guard l(mu_);
  auto it = busy_.find(app);
  if (it == busy_.end()) return;
  if (--it->second <= 0) busy_.erase(it);
}

int StorageFreeze::Busy(const std::string& app) {
  std::lock_guard l(mu_);
  auto it = busy_.find(app);
  return it == busy_.end() ? 0 : it->second;
}

base::Status StorageFreeze::Hold(const base::Context& ctx, const std::string& app) {
  {
    std::lock_guard l(mu_);
    frozen_[app] = true;
  }
  const Time deadline = Now() + kBudget;
  int seen = 0;
  for (;;) {
    // The count is looked at before the deadline and ctx, so a hold with nothing under way
    // succeeds even when ctx has ended.
    seen = Busy(app);
    if (seen == 0) return base::Ok();
    if (Now() > deadline || ctx.Done()) break;
    if (clock_.sleep) {
      clock_.sleep(20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  Release(app);
  return base::New(std::to_string(seen) + " uploads or changes were still under way after " + WaitWords(kBudget));
}

void StorageFreeze::Release(const std::string& app) {
  std::lock_guard l(mu_);
  frozen_.erase(app);
}

}  // namespace qv::daemon
