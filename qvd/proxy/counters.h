// The proxy's three counters: requests and upgraded connections in flight
// per address (draining waits on them), drop counts per app over windows the
// daemon opens and closes, and requests per app in 60 one-minute buckets.
// Every event loop bumps them on each request, so they are kept in shards,
// one per thread as far as they go: loops on different processors then
// never pass the same cache line back and forth, which cost more than the
// rest of a short request's bookkeeping. Readers add the shards up. A
// shard's lock is taken by its own thread on the way through and by
// readers; none is held while anyone waits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/context.h"

namespace qv::proxy {

using Time = std::chrono::system_clock::time_point;

inline constexpr size_t kShards = 16;
// This thread's shard, the same on every call.
size_t ThisShard();

class FlightCount {
  struct Entry {
    std::atomic<int64_t> n{0}, up{0};
  };

 public:
  // Ends one request; calling it again does nothing more. Not copied, so
  // that a request cannot be ended twice through two copies.
  class End {
   public:
    End(FlightCount* f, std::shared_ptr<Entry> e) : f_(f), e_(std::move(e)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    void operator()();

   private:
    FlightCount* f_;
    std::shared_ptr<Entry> e_;
    std::atomic<bool> done_{false};
  };
  class EndUpgrade {
   public:
    explicit EndUpgrade(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    void operator()() { e_->up.fetch_sub(1, std::memory_order_relaxed); }

   private:
    std::shared_ptr<Entry> e_;
  };

  // One request to addr begins. The returned end may be called any number
  // of times; the first call ends the request and wakes the waiters.
  End Start(const std::string& addr);
  // One upgraded connection to addr begins; its end is called once.
  EndUpgrade Upgrade(const std::string& addr);
  int64_t InFlight(const std::string& addr) const;
  int64_t UpgradedInFlight(const std::string& addr) const;
  // True as soon as nothing to addr is in flight; false when grace passes
  // or ctx ends first.
  bool WaitIdle(const base::Context& ctx, const std::string& addr, std::chrono::nanoseconds grace);

 private:
  // This thread's shard's entry for addr; a request's start and end use the
  // same one, so no shard's count goes below 0 and the sum reaches 0 only
  // through an end that brings its own shard to 0.
  std::shared_ptr<Entry> Get(const std::string& addr);
  template <class F>
  int64_t Sum(const std::string& addr, F f) const;
  void Ended();

  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  };
  std::array<Shard, kShards> shards_;
  // WaitIdle calls; an end that brings a count to 0 takes the lock and
  // wakes them only when there is one.
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

class Drops {
 public:
  // Opens a count at 0 for app; stop closes it and gives the count.
  std::function<int64_t()> StartCount(const std::string& app);
  // One drop for app, seen by every open count of the app.
  void Add(const std::string& app);

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<int64_t>>> open_;
};

// Requests per app by minute. The zero value is ready for use.
class Requests {
 public:
  void Count(const std::string& app, Time t);
  // The requests of t's minute and the 59 before it.
  int64_t Hour(const std::string& app, Time t) const;
  void Forget(const std::string& app);

 private:
  // Each bucket holds its minute in the high 32 bits and that minute's
  // count in the low 32.
  using Buckets = std::array<uint64_t, 60>;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Buckets> m;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace qv::proxy
