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
  // Its last answer's body was longer than a request buffer: the next is
  // likely so too, and is read from its head on into a large one.
  bool large = false;
  void Discard();
  // Discard for a connection the pool lets go: closed with a reset.
  void Shed();
};

// The caps on idle app connections, counted across every worker's pool:
// a busy worker may keep more than its share while the others keep fewer.
class IdleLimits {
 public:
  IdleLimits(int64_t total, int64_t per_host) : total_cap_(total), host_cap_(per_host) {}
  // One key's idle connections and its cap; the same for every caller.
  struct HostCount {
    std::atomic<int64_t> n{0};
    std::atomic<int64_t> cap;
  };
  std::shared_ptr<HostCount> Host(const std::string& key);
  // Lets the key keep as many idle connections as the total cap allows: a
  // server of every app (the Backend gateway) is no one app that could
  // crowd out the others.
  void Widen(const std::string& key) { Host(key)->cap.store(total_cap_, std::memory_order_relaxed); }
  // Counts one more idle connection of the key, when both caps allow it.
  bool Reserve(HostCount& host);
  void Release(HostCount& host) {
    host.n.fetch_sub(1, std::memory_order_relaxed);
    total_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const int64_t total_cap_, host_cap_;
  std::atomic<int64_t> total_{0};
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HostCount>> hosts_;
};

// Idle connections of one worker (one event loop thread); no lock of its
// own, only the shared counts.
//
// Under many requests at once (HTTP/2 streams above all) more connections
// are in use than the caps let stay idle, and connections come back in one
// turn of the loop while the requests that need one come in another: the
// ones given back past the caps would be closed while new requests dial
// anew. So a try that finds none idle, while other tries of the same
// address are under way, waits for one that another try gives back (a
// handoff: it is never idle, so the caps don't count it), in turn with the
// other waiters, for as long as some connection of the address comes back
// in each turn of the loop; after two turns in which none came back it
// dials. Giving up after two turns whatever came back made a busy loop,
// whose answers come back over several turns, dial a connection for one
// request in six and close it again past the caps.
class Pool {
 public:
  Pool(IdleLimits& limits, asio::any_io_executor ex) : limits_(limits), ex_(std::move(ex)) {}
  ~Pool();
  std::optional<Idle> Take(const std::string& key);
  // Idle for less than this, a connection is taken as still open.
  static constexpr auto kSureOpen = std::chrono::milliseconds(100);
  // A connection whose answer ended cleanly: to the try that has waited
  // longest for one of key, else kept idle within the caps, else closed.
  void Put(const std::string& key, Idle c);

 private:
  // A waiting try's frame holds both; the timer never expires of itself
  // (it joins no deadline the loop must watch) and is cancelled to wake it.
  struct Waiter {
    std::optional<Idle>* out;
    asio::steady_timer* woken;
    int turns = 0;
  };
  struct Host {
    std::deque<Idle> idle;
    std::shared_ptr<IdleLimits::HostCount> count;
    // Tries of this worker that hold or are getting a connection of the
    // key, and those of them waiting for a handoff, oldest first.
    int64_t tries = 0;
    std::deque<Waiter> waiting;
    bool listed = false;  // in waited_
    // A connection was handed to a waiter since the last tick.
    bool handed = false;
    // The pool went while tries were still under way (frames that go
    // with the loop, after the pool): the last try frees the host.
    bool orphan = false;
  };

 public:
  // A try's part in the count of its key's tries, for as long as the try
  // lasts: while others are under way, one of theirs may come back soon.
  class Try {
   public:
    explicit Try(Host& h) : h_(&h) { ++h_->tries; }
    Try(const Try&) = delete;
    Try& operator=(const Try&) = delete;
    ~Try() {
      if (--h_->tries == 0 && h_->orphan) delete h_;
    }

   private:
    friend class Pool;
    Host* h_;
  };
  Try Start(const std::string& key) { return Try(HostOf(key)); }
  // Whether a try may wait, as said above, for a connection another try of
  // the same key gives back: not when no other try is under way, nor when
  // each of them is promised to an earlier waiter already.
  bool MayWait(const Try& t) const {
    auto waiting = int64_t(t.h_->waiting.size());
    return t.h_->tries - 1 - waiting > waiting;
  }
  // Enlists a try that waits on woken (expiring never): out gets the
  // connection handed over, and woken is cancelled when that happened or
  // when two turns went by in which none came back.
  void Enlist(Try& t, asio::steady_timer& woken, std::optional<Idle>& out);
  size_t Waiters(const std::string& key) const {
    auto it = hosts_.find(key);
    return it == hosts_.end() ? 0 : it->second->waiting.size();
  }

 private:
  Host& HostOf(const std::string& key);
  void Tick();
  IdleLimits& limits_;
  asio::any_io_executor ex_;
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts_;
  // The hosts with waiters, for the tick that ends their waits.
  std::vector<Host*> waited_;
  bool tick_ = false;
};

// A buffer lent by a worker for the length of one request; it goes back to
// the worker's spares when the request ends. Its bytes are not cleared.
// A large one is for an answer body that would take several reads of the
// usual size: a few hundred KiB then pass in one read and one write.
class Buffers {
 public:
  static constexpr size_t kSize = 32768;
  static constexpr size_t kLarge = 128 << 10;
  class Lease {
   public:
    Lease(Buffers& b, std::unique_ptr<char[]> p, size_t size) : b_(&b), p_(std::move(p)), size_(size) {}
    Lease(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { b_->Give(std::move(p_), size_); }
    char* data() { return p_.get(); }
    size_t size() const { return size_; }

   private:
    Buffers* b_;
    std::unique_ptr<char[]> p_;
    size_t size_;
  };
  Lease Take() { return Lease(*this, Spare(spare_, kSize), kSize); }
  void TakeInto(std::optional<Lease>& out) { out.emplace(*this, Spare(spare_, kSize), kSize); }
  void TakeLargeInto(std::optional<Lease>& out) { out.emplace(*this, Spare(large_, kLarge), kLarge); }

 private:
  // Spares beyond these are freed: a burst does not pin its memory.
  static constexpr size_t kKeep = 256, kKeepLarge = 32;
  using Spares = std::vector<std::unique_ptr<char[]>>;
  static std::unique_ptr<char[]> Spare(Spares& from, size_t size) {
    if (from.empty()) return std::make_unique_for_overwrite<char[]>(size);
    auto p = std::move(from.back());
    from.pop_back();
    return p;
  }
  void Give(std::unique_ptr<char[]> p, size_t size) {
    if (!p) return;
    if (size == kSize && spare_.size() < kKeep) spare_.push_back(std::move(p));
    if (size == kLarge && large_.size() < kKeepLarge) large_.push_back(std::move(p));
  }
  Spares spare_, large_;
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
  VisitBatch visits;
  asio::io_context ioc{1};
  // After the loop: its idle sockets go before it.
  Pool pool;
  std::thread thread;
  explicit Worker(IdleLimits& limits) : pool(limits, ioc.get_executor()) {}
};

// The room an app connection's buffer starts with for the answer's head.
inline constexpr size_t kAnswerRoom = 8192;

}  // namespace qv::proxy
