// The event stream: what the daemon is doing, for clients that long-poll
// GET /v1/events with a cursor. Memory only, the newest 1000 events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "core/errors/errors.h"

namespace qv::api {

struct Event {
  int64_t seq = 0;
  std::chrono::system_clock::time_point time;
  std::string type;
  std::string provider;
  std::string step;
  std::string url;  // kept only for "frontdoor_action"
  std::string project;
  std::string state;
  std::string address;
  std::string job_id;
  std::string detail;
  std::optional<errors::Error> error;
};

// The event's JSON object: seq, time and type always, the rest when set.
nlohmann::ordered_json EventJSON(const Event& e);
// What a caller who does not reach the event's app may see of it.
Event Reduced(const Event& e);

class Events {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr size_t kKeep = 1000;

  // An empty stream. Sequence numbers start at the wall clock's Unix time in
  // whole milliseconds times 1000, so they keep growing across restarts.
  explicit Events(Clock now = nullptr);
  ~Events();

  // Stores a copy with the next sequence number and the time, wakes every
  // waiter, and returns the stored copy.
  Event Emit(Event e);

  struct Batch {
    std::vector<Event> events;  // newer than the cursor, oldest first
    int64_t next = 0;           // max(cursor, last sequence number given)
  };
  Batch Since(int64_t cursor) const;

  // Returns once an event newer than cursor exists, or when ctx ends.
  void Wait(const base::Context& ctx, int64_t cursor) const;

  int64_t Last() const;

 private:
  // The lock over the ring and the signal its waiters wait on. Held apart:
  // this header is in most of the API and the daemon, and the thread
  // headers would come with it into each of those files.
  struct Sync;
  Clock now_;
  std::unique_ptr<Sync> sync_;
  std::deque<Event> ring_;  // oldest first; Since hands out copies

  int64_t last_ = 0;
};

}  // namespace qv::api
