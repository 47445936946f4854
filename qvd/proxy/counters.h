// The proxy's three counters: requests and upgraded connections in flight
// per address (draining waits on them), drop counts per app over windows the
// daemon opens and closes, and requests per app in 60 one-minute buckets.
// Each has its own lock; none is held while anyone waits.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"

namespace qv::proxy {

using Time = std::chrono::system_clock::time_point;

class FlightCount {
 public:
  // One request to addr begins. The returned end may be called any number
  // of times; the first call ends the request and wakes the waiters.
  std::function<void()> Start(const std::string& addr);
  // One upgraded connection to addr begins; its end is called once.
  std::function<void()> Upgrade(const std::string& addr);
  int64_t InFlight(const std::string& addr) const;
  int64_t UpgradedInFlight(const std::string& addr) const;
  // True as soon as nothing to addr is in flight; false when grace passes
  // or ctx ends first.
  bool WaitIdle(const base::Context& ctx, const std::string& addr, std::chrono::nanoseconds grace);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
  int waiters_ = 0;  // WaitIdle calls; ends wake nobody without one
  std::map<std::string, int64_t> n_, up_;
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
  struct Bucket {
    int64_t min = -1;
    int64_t n = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::array<Bucket, 60>> m_;
};

}  // namespace qv::proxy
