// The Backend gateway's memory of public files: apps link the public files
// of their file storage straight into their pages, so the same small
// objects are asked for again and again without a key. Answers to such
// requests are kept for a minute, shared by all apps under one byte budget
// with the least recently used entry going first, and made stale per app by
// a generation that every write through the gateway and every start or stop
// of the app's storage moves on. Nothing is written to disk.
//
// One lock guards the list, the maps, every app's record and both byte
// counts; it is held for bookkeeping only, never while a body is read or an
// answer is written. A stored entry never changes, so it is read outside
// the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/http/http.h"

namespace qv::http {
class Exchange;
}

namespace qv::daemon {

inline constexpr int64_t kGwCacheBudget = 64 << 20;
inline constexpr int64_t kGwCacheLargest = 1 << 20;
inline constexpr std::chrono::seconds kGwCacheLife{60};

// Whether a request may be answered from the cache and its answer kept:
// GET or HEAD of a public object, with no query at all and none of
// Authorization, Range and If-Range.
bool GwCacheable(const http::Request& req);

class GwCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  GwCache(int64_t budget, Clock now);
  ~GwCache();
  GwCache(const GwCache&) = delete;
  GwCache& operator=(const GwCache&) = delete;

  // Answers the request of the app from memory, with extra set on the
  // answer too; whether it did.
  bool Serve(const http::Request& req, http::Exchange& x, const http::Headers& extra, const std::string& app);

  struct Generation {
    uint64_t gen = 0;
    bool quiet = false;  // no write of the app is in flight
  };
  Generation Gen(const std::string& app);
  // Marks a storage write of the app as begun; the function marks it ended.
  std::function<void()> Write(const std::string& app);
  // Every kept answer of the app goes stale at once.
  void Drop(const std::string& app);

  struct Stored;
  struct Pending;

  // Collects an answer's body as it is passed on and keeps it once it is
  // whole. Used by the one request that copies the answer.
  class Tee {
   public:
    ~Tee();
    Tee(const Tee&) = delete;
    Tee& operator=(const Tee&) = delete;
    // A piece on its way to the caller. The copy is kept once it is
    // exactly as long as the answer said; a longer one, or the Tee going
    // before that, keeps nothing and gives the reserved bytes back.
    void Add(std::string_view piece);
    // The service's body ended (a shorter copy keeps nothing).
    void End();

   private:
    friend class GwCache;
    Tee(GwCache& cache, std::unique_ptr<Pending> p);
    void Finish(bool keep);
    GwCache& cache_;
    std::unique_ptr<Pending> p_;
    bool finished_ = false;
  };
  // Offers a service's answer to a request that went out under generation
  // gen: a Tee when it may be kept and its room was reserved, else none
  // (the answer then passes uncached).
  std::unique_ptr<Tee> Keep(const http::Request& req, const http::Response& head, const std::string& app,
                            uint64_t gen);

  // What is kept now, for tests.
  int64_t Bytes() const;
  int64_t InFlight() const;
  size_t Entries() const;
  bool Holds(const std::string& app, const std::string& path) const;

 private:
  struct AppGen {
    uint64_t gen = 0;
    int64_t writes = 0;
    std::unordered_set<std::string> entries;  // keys
  };
  using List = std::list<std::shared_ptr<const Stored>>;

  AppGen& AppLocked(const std::string& app);
  void DropLocked(const std::string& app);
  void RemoveLocked(List::iterator it);
  bool Reserve(int64_t n);
  void Put(std::shared_ptr<Stored> entry, std::string* body, uint64_t gen, int64_t reserved);

  const int64_t budget_;
  const Clock now_;
  mutable std::mutex mu_;  // guards everything below
  List lru_;               // most recently used first
  std::unordered_map<std::string, List::iterator> by_;
  std::unordered_map<std::string, AppGen> apps_;  // never removed
  int64_t bytes_ = 0;
  int64_t inflight_ = 0;
};

}  // namespace qv::daemon
