/*
 * Implements the sharded counters: a writer touches the shard ThisShard gives its thread, and a
 * reader walks all shards and adds them up. For draining, FlightCount adds a wake-up path, in
 * which an end that brings its shard's count to 0 calls Ended if a waiter is registered, and
 * WaitIdle then sums again. WaitIdle sums while holding mu_, so mu_ comes before a shard's lock,
 * and Ended must not be called with a shard's lock held.
 */
#include "qvd/proxy/counters.h"

namespace qv::proxy {

// Threads are numbered in the order of their first call, so with 16 shards the 17th thread shares
// shard 0 with the first.
size_t ThisShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

std::shared_ptr<FlightCount::Entry> FlightCount::Get(const std::string& addr) {
  auto& s = shards_[ThisShard()];
  std::lock_guard lk(s.mu);
  if (auto it = s.entries.find(addr); it != s.entries.end()) return it->second;
  // Addresses come and go as apps restart: entries nobody holds and that
  // count nothing are dropped when a new one is made.
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    // A use count of 1 means the map alone holds the entry. Start and Upgrade raise their count
    // after Get has let go of the lock; until then their pointer makes it 2, which keeps a
    // still-zero entry from being dropped under them.
    if (it->second.use_count() == 1 && it->second->n.load() == 0 && it->second->up.load() == 0)
      it = s.entries.erase(it);
    else
      ++it;
  }
  return s.entries[addr] = std::make_shared<Entry>();
}

// Shards are locked one after another, so the sum is not a picture of a single instant.
template <class F>
int64_t FlightCount::Sum(const std::string& addr, F f) const {
  int64_t sum = 0;
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    if (auto it = s.entries.find(addr); it != s.entries.end()) sum += f(*it->second);
  }
  return sum;
}

FlightCount::End FlightCount::Start(const std::string& addr) {
  auto e = Get(addr);
  e->n.fetch_add(1, std::memory_order_seq_cst);
  // End can't be copied or moved; it is built directly in the caller's variable.
  return End(this, std::move(e));
}

void FlightCount::End::operator()() {
  if (done_.exchange(true)) return;
  // seq_cst on both sides: either the waiter sees the count at 0, or this
  // end sees the waiter and wakes it.
  if (e_->n.fetch_sub(1, std::memory_order_seq_cst) == 1 && f_->waiters_.load(std::memory_order_seq_cst) > 0)
    f_->Ended();
}

void FlightCount::Ended() {
  std::lock_guard lk(mu_);
  ++generation_;
  changed_.notify_all();
}

FlightCount::EndUpgrade FlightCount::Upgrade(const std::string& addr) {
  auto e = Get(addr);
  // Relaxed is enough: WaitIdle looks at n alone, so nobody is woken by this count.
  e->up.fetch_add(1, std::memory_order_relaxed);
  return EndUpgrade(std::move(e));
}

int64_t FlightCount::InFlight(const std::string& addr) const {
  return Sum(addr, [](const Entry& e) { return e.n.load(); });
}

int64_t FlightCount::UpgradedInFlight(const std::string& addr) const {
  return Sum(addr, [](const Entry& e) { return e.up.load(); });
}

bool FlightCount::WaitIdle(const base::Context& ctx, const std::string& addr,
                           std::chrono::nanoseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  // The context's end wakes the waiter through the same signal.
  auto reg = ctx.OnDone([this] { Ended(); });
  // Registered before the first look at the count, or an end in between would see no waiter and
  // wake nobody.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiters_};
  auto idle = [&] { return InFlight(addr) == 0; };
  std::unique_lock lk(mu_);
  for (;;) {
    if (idle()) return true;
    if (ctx.Done()) return false;
    // Noted under mu_, which Ended needs to raise it. An end after the idle check therefore
    // changes generation_ once the wait has released the lock, and the wake-up isn't lost.
    uint64_t gen = generation_;
    // until is fixed at the start, so wake-ups for other addresses don't lengthen the grace.
    if (!changed_.wait_until(lk, until, [&] { return generation_ != gen; })) return idle();
  }
}

std::function<int64_t()> Drops::StartCount(const std::string& app) {
  auto c = std::make_shared<int64_t>(0);
  {
    std::lock_guard lk(mu_);
    open_[app].insert(c);
  }
  // A second call finds nothing to erase and returns the same count. The function holds a plain
  // this, so the Drops must outlive it.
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
  uint64_t min = uint64_t(MinuteOf(t));
  auto& s = shards_[ThisShard()];
  std::lock_guard lk(s.mu);
  auto it = s.m.find(app);
  if (it == s.m.end()) {
    it = s.m.emplace(app, Buckets{}).first;
    // Marks the buckets empty: minute 0xffffffff, count 0. Hour skips that minute.
    it->second.fill(~uint64_t(0) << 32);
  }
  uint64_t& cell = it->second[size_t(min % 60)];
  // Minutes 28800600 and 28800660 share cell 0; when the stored minute differs, the count restarts
  // at 1.
  cell = (cell >> 32) == min ? cell + 1 : (min << 32) | 1;
}

int64_t Requests::Hour(const std::string& app, Time t) const {
  int64_t now = MinuteOf(t);
  int64_t sum = 0;
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    auto it = s.m.find(app);
    if (it == s.m.end()) continue;
    for (uint64_t v : it->second) {
      uint64_t m = v >> 32;
      if (m == 0xffffffffu) continue;
      int64_t min = int64_t(m);
      // Cells not reused for an hour or more still hold old counts, so the minute is checked here.
      if (min <= now && min > now - 60) sum += int64_t(v & 0xffffffffu);
    }
  }
  return sum;
}

void Requests::Forget(const std::string& app) {
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    s.m.erase(app);
  }
}

}  // namespace qv::proxy
