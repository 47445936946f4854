#include "qvd/frontdoor/tailscale/handoffs.h"

namespace qv::tailscale {

void Handoffs::Offer(frontdoor::Conn c, const base::Context& ln_ctx) {
  auto o = std::make_shared<Offered>();
  o->conn = c;
  // Registered before the lock: a listener that has already ended runs the
  // callback at once, on this thread, and the callback takes the lock.
  auto reg = ln_ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  offers_.push_back(o);
  cv_.notify_all();
  cv_.wait(lk, [&] { return o->taken || ln_ctx.Done(); });
  if (!o->taken) {
    offers_.remove(o);
    lk.unlock();
    c.Close();
  }
}

std::optional<frontdoor::Conn> Handoffs::Next() {
  std::unique_lock lk(mu_);
  for (;;) {
    for (auto& o : offers_)
      if (!o->taken) {
        o->taken = true;
        frontdoor::Conn c = o->conn;
        offers_.remove(o);
        cv_.notify_all();
        return c;
      }
    if (ended_) return std::nullopt;
    cv_.wait(lk);
  }
}

void Handoffs::End() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace qv::tailscale
