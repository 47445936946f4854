// What each event loop owns: its idle connections to apps, the buffers it
// lends to requests, its sessions and its view of the tables. Included only
// by this folder's .cpp files, through internal.h.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "qvd/proxy/proxy.h"
#include "qvd/proxy/tables.h"
#include "qvd/proxy/wire.h"

namespace qv::proxy {

// An idle connection to an app, kept for reuse.
struct Idle {
  std::unique_ptr<Socket> sock;
  beast::flat_buffer buf;
  std::shared_ptr<Watchdog> wd;
  SteadyTime since;
  // A TCP connection, and whether its keep-alive probes and no-delay are
  // on: they are turned on when it is first kept idle (no-delay also before
  // a request body), so that connections used once, past the idle caps,
  // skip the system calls.
  bool tcp = false, probes = false, nodelay = false;
  void Discard();
  // Discard for a connection the pool lets go: closed with a reset.
  void Shed();
};

// The caps on idle app connections, counted across every worker's pool:
// a busy worker may keep more than its share while the others keep fewer.
class IdleLimits {
 public:
  IdleLimits(int64_t total, int64_t per_host) : total_cap_(total), host_cap_(per_host) {}
  // The count of one key's idle connections; the same for every caller.
  std::shared_ptr<std::atomic<int64_t>> Host(const std::string& key);
  // Counts one more idle connection of the key, when both caps allow it.
  bool Reserve(std::atomic<int64_t>& host);
  void Release(std::atomic<int64_t>& host) {
    host.fetch_sub(1, std::memory_order_relaxed);
    total_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const int64_t total_cap_, host_cap_;
  std::atomic<int64_t> total_{0};
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<int64_t>>> hosts_;
};

// Idle connections of one worker (one event loop thread); no lock of its
// own, only the shared counts.
class Pool {
 public:
  explicit Pool(IdleLimits& limits) : limits_(limits) {}
  ~Pool();
  std::optional<Idle> Take(const std::string& key);
  void Put(const std::string& key, Idle c);

 private:
  struct Host {
    std::deque<Idle> idle;
    std::shared_ptr<std::atomic<int64_t>> count;
  };
  IdleLimits& limits_;
  std::unordered_map<std::string, Host> hosts_;
};

// A buffer lent by a worker for the length of one request; it goes back to
// the worker's spares when the request ends. Its bytes are not cleared.
class Buffers {
 public:
  static constexpr size_t kSize = 32768;
  class Lease {
   public:
    Lease(Buffers& b, std::unique_ptr<char[]> p) : b_(&b), p_(std::move(p)) {}
    Lease(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { b_->Give(std::move(p_)); }
    char* data() { return p_.get(); }
    size_t size() const { return kSize; }

   private:
    Buffers* b_;
    std::unique_ptr<char[]> p_;
  };
  Lease Take() { return Lease(*this, Spare()); }
  void TakeInto(std::optional<Lease>& out) { out.emplace(*this, Spare()); }

 private:
  // Spares beyond this are freed: a burst does not pin its memory.
  static constexpr size_t kKeep = 256;
  std::unique_ptr<char[]> Spare() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kSize);
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  void Give(std::unique_ptr<char[]> p) {
    if (p && spare_.size() < kKeep) spare_.push_back(std::move(p));
  }
  std::vector<std::unique_ptr<char[]>> spare_;
};

// One event loop thread with its idle app connections and its sessions.
struct Worker {
  // Before the loop, so that they outlive it: frames of coroutines that
  // never ran to their end (an HTTP/2 stream still waiting when the proxy
  // closed) go with the loop, and hold buffers and sessions' guards.
  Buffers buffers;
  // Sessions that Close must end, by id.
  std::unordered_map<uint64_t, std::function<void()>> sessions;
  // The tables as this loop last took them, under a count of its own: a
  // request's copy then touches no cache line that other loops write.
  TablesRef tables;
  uint64_t tables_seen = 0;
  // Visit lines of this loop's requests, taken by the visit thread.
  std::mutex visits_mu;
  std::vector<std::pair<std::string, VisitorLine>> visits;
  asio::io_context ioc{1};
  // After the loop: its idle sockets go before it.
  Pool pool;
  std::thread thread;
  explicit Worker(IdleLimits& limits) : pool(limits) {}
};

// The room an app connection's buffer starts with for the answer's head.
inline constexpr size_t kAnswerRoom = 8192;

}  // namespace qv::proxy
