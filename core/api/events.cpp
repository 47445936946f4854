#include "core/api/events.h"

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"

namespace qv::api {

nlohmann::ordered_json EventJSON(const Event& e) {
  namespace json = base::json;
  json::Value o = json::Value::object();
  o["seq"] = e.seq;
  o["time"] = base::FormatRFC3339(e.time);
  o["type"] = e.type;
  json::SetIf(o, "provider", e.provider);
  json::SetIf(o, "step", e.step);
  json::SetIf(o, "url", e.url);
  json::SetIf(o, "project", e.project);
  json::SetIf(o, "state", e.state);
  json::SetIf(o, "address", e.address);
  json::SetIf(o, "job_id", e.job_id);
  json::SetIf(o, "detail", e.detail);
  if (e.error) o["error"] = errors::ToJSON(*e.error);
  return o;
}

Event Reduced(const Event& e) {
  Event r;
  r.seq = e.seq;
  r.time = e.time;
  r.type = e.type;
  r.state = e.state;
  return r;
}

struct Events::Sync {
  std::mutex mu;
  std::condition_variable changed;
};

Events::Events(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      sync_(std::make_unique<Sync>()),
      ring_() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  last_ = static_cast<int64_t>(ms) * 1000;
}

Events::~Events() = default;

Event Events::Emit(Event e) {
  if (e.type != "frontdoor_action") e.url.clear();
  {
    std::lock_guard lk(sync_->mu);
    e.seq = ++last_;
    e.time = now_();
    ring_.push_back(e);
    while (ring_.size() > kKeep) ring_.pop_front();
  }
  sync_->changed.notify_all();
  return e;
}

Events::Batch Events::Since(int64_t cursor) const {
  Batch b;
  std::lock_guard lk(sync_->mu);
  b.next = std::max(cursor, last_);
  for (const auto& e : ring_)
    if (e.seq > cursor) b.events.push_back(e);
  return b;
}

void Events::Wait(const base::Context& ctx, int64_t cursor) const {
  // Registered before the lock is taken: a context that has already ended
  // runs the callback at once, and the callback needs the lock. Taking the
  // lock before waking us means the end of the context cannot slip in
  // between our check and our wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(sync_->mu);
    sync_->changed.notify_all();
  });
  std::unique_lock lk(sync_->mu);
  sync_->changed.wait(lk, [&] { return last_ > cursor || ctx.Done(); });
}

int64_t Events::Last() const {
  std::lock_guard lk(sync_->mu);

  return last_;
}

}  // namespace qv::api
