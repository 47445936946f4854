// GET /v1/events: the event stream by long polling with a cursor.

#include "base/json_value.h"
#include "core/api/handler_kit.h"

namespace qv::api::kit {
namespace {

// A longer wait is cut to this, not refused: wait=3600 waits 30 seconds at most.
constexpr int64_t kMaxWaitSeconds = 30;

// A decimal count of at least 0; absent or empty gives 0.
std::optional<int64_t> NonNegative(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 0;
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop can't overflow. Leading
  // zeros count towards the 18.
  if (v->size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Answer hEvents(Req& r) {
  auto since = NonNegative(Query(r, "since"));
  auto wait = NonNegative(Query(r, "wait"));
  if (!since || !wait) return BadRequest();
  Events& events = r.s.events();
  if (*wait > 0) {
    auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, std::chrono::seconds(std::min(*wait, kMaxWaitSeconds)));
    events.Wait(ctx, *since);
    cancel();
  }
  // Read the same way whether an event or the time limit ended the wait. After a timeout the batch
  // can be empty, and next is still a cursor to poll with.
  Events::Batch batch = events.Since(*since);
  auto* gate = Want<AppGate>(r);
  bool trims = !HasGrant(r) && gate && !gate->Admin(r.ctx);
  // Remembers the answer for each app, so many events of one app in a batch ask LocalReaches once.
  std::map<std::string, bool> reach;
  Json out = Json::array();
  for (const Event& e : batch.events) {
    if (trims && !e.project.empty()) {
      auto it = reach.find(e.project);
      if (it == reach.end()) it = reach.emplace(e.project, r.s.LocalReaches(r.ctx, e.project)).first;
      if (!it->second) {
        out.push_back(EventJSON(Reduced(e)));
        continue;
      }
    }
    out.push_back(EventJSON(e));
  }
  return Answer::Value(200, Json{{"events", std::move(out)}, {"next", batch.next}});
}

}  // namespace qv::api::kit
