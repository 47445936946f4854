#include "qvd/proxy/counters.h"

namespace qv::proxy {

std::function<void()> FlightCount::Start(const std::string& addr) {
  {
    std::lock_guard lk(mu_);
    ++n_[addr];
  }
  auto once = std::make_shared<std::once_flag>();
  return [this, addr, once] {
    std::call_once(*once, [&] {
      std::lock_guard lk(mu_);
      auto it = n_.find(addr);
      if (it != n_.end() && --it->second < 1) n_.erase(it);
      ++generation_;
      if (waiters_ > 0) changed_.notify_all();
    });
  };
}

std::function<void()> FlightCount::Upgrade(const std::string& addr) {
  {
    std::lock_guard lk(mu_);
    ++up_[addr];
  }
  return [this, addr] {
    std::lock_guard lk(mu_);
    auto it = up_.find(addr);
    if (it != up_.end() && --it->second < 1) up_.erase(it);
  };
}

int64_t FlightCount::InFlight(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = n_.find(addr);
  return it == n_.end() ? 0 : it->second;
}

int64_t FlightCount::UpgradedInFlight(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = up_.find(addr);
  return it == up_.end() ? 0 : it->second;
}

bool FlightCount::WaitIdle(const base::Context& ctx, const std::string& addr,
                           std::chrono::nanoseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  // The context's end wakes the waiter through the same signal.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    ++generation_;
    changed_.notify_all();
  });
  std::unique_lock lk(mu_);
  ++waiters_;
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{waiters_};
  for (;;) {
    if (n_.find(addr) == n_.end()) return true;
    if (ctx.Done()) return false;
    uint64_t gen = generation_;
    if (!changed_.wait_until(lk, until, [&] { return generation_ != gen; })) {
      return n_.find(addr) == n_.end();
    }
  }
}

std::function<int64_t()> Drops::StartCount(const std::string& app) {
  auto c = std::make_shared<int64_t>(0);
  {
    std::lock_guard lk(mu_);
    open_[app].insert(c);
  }
  return [this, app, c] {
    std::lock_guard lk(mu_);
    auto it = open_.find(app);
    if (it != open_.end()) {
      it->second.erase(c);
      if (it->second.empty()) open_.erase(it);
    }
    return *c;
  };
}

void Drops::Add(const std::string& app) {
  std::lock_guard lk(mu_);
  auto it = open_.find(app);
  if (it == open_.end()) return;
  for (auto& c : it->second) ++*c;
}

namespace {
int64_t MinuteOf(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 60;
}
}  // namespace

void Requests::Count(const std::string& app, Time t) {
  int64_t min = MinuteOf(t);
  std::lock_guard lk(mu_);
  auto& b = m_[app][static_cast<size_t>(min % 60)];
  if (b.min != min) b = Bucket{min, 0};
  ++b.n;
}

int64_t Requests::Hour(const std::string& app, Time t) const {
  int64_t now = MinuteOf(t);
  std::lock_guard lk(mu_);
  auto it = m_.find(app);
  if (it == m_.end()) return 0;
  int64_t sum = 0;
  for (auto& b : it->second)
    if (b.min >= 0 && b.min <= now && b.min > now - 60) sum += b.n;
  return sum;
}

void Requests::Forget(const std::string& app) {
  std::lock_guard lk(mu_);
  m_.erase(app);
}

}  // namespace qv::proxy
