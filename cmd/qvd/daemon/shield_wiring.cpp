/*
 * Ties the bot shield to a running daemon: blocks reported by the front go into a store, and the
 * API lists and lifts them. One map behind a mutex, keyed by the address of the daemon's Parts,
 * holds the store, the visitor log and the API routes. SetShields has to come before
 * ShieldRoutesOf, which otherwise returns null.
 */
#include "cmd/qvd/daemon/shield_wiring.h"

#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/parts.h"
#include "qvd/front/front.h"
#include "qvd/proxy/visitor_log.h"

namespace qv::daemon {

namespace {

std::string Why(const std::string& rule) {
  if (rule == "scanner") return "Looked for hidden files, as bots do";
  if (rule == "sign-in") return "Too many failed sign-ins";
  // A rule without a sentence of its own is shown by its bare name.
  return rule;
}

class ShieldAPI final : public api::ShieldBackend {
 public:
  ShieldAPI(Daemon& d, ShieldStore& s) : d_(d), s_(s) {}

  api::R<api::Json> ShieldState(const api::Ctx&, const std::string& id) override {
    QV_ASSIGN(Project p, d_.apps().Get(id));
    return View(!p.shield_off, id);
  }

  api::R<api::Json> SwitchShield(const api::Ctx&, const std::string& id, bool on) override {
    // The record is saved first: if that fails, the call returns here with the blocks and the
    // routes untouched.
    QV_TRY(d_.apps().Update(id, [&](Project& p) { p.shield_off = !on; }));
    // Switching off lets everyone in again, also after the next switch on.
    if (!on) s_.Clear(id);
    d_.routes().RefreshRoutes();
    return View(on, id);
  }

  api::R<api::Json> UnblockVisitor(const api::Ctx&, const std::string& id, const std::string& address) override {
    QV_ASSIGN(Project p, d_.apps().Get(id));
    // The key may cover more than the address given: 2001:db8:1:2:aa::1 becomes 2001:db8:1:2::/64,
    // the form blocks are stored under.
    auto key = proxy::BlockKey(address);
    if (!key) return api::ErrShieldAddress;
    const bool removed = s_.Remove(id, *key);
    // The front may hold a block the store never got (a report lost in a
    // restart, a write that failed): it is asked to lift it either way.
    d_.serving().front.With([&](front::Front& f) { f.Unblock(id, *key); });
    if (!removed) return api::ErrNotBlocked;
    return View(!p.shield_off, id);
  }

 private:
  api::Json View(bool on, const std::string& id) {
    api::Json out = api::Json::object();
    out["on"] = on;
    api::Json list = api::Json::array();
    for (const auto& b : s_.List(id)) {
      api::Json v = api::Json::object();
      v["address"] = b.visitor;
      v["rule"] = b.rule;
      v["why"] = Why(b.rule);
      v["until"] = base::FormatRFC3339(b.until);
      list.push_back(std::move(v));
    }
    out["blocked"] = std::move(list);
    return out;
  }
  Daemon& d_;
  ShieldStore& s_;
};

}  // namespace

namespace {

// routes refers to the store in shields, so it is declared last and destroyed first.
struct Held {
  std::shared_ptr<ShieldStore> shields;
  std::shared_ptr<proxy::VisitorLog> visits;
  std::unique_ptr<api::ShieldBackend> routes;
};
std::mutex held_mu;
// Takes no lock itself; callers hold held_mu.
std::map<const Parts*, Held>& HeldMap() {
  static std::map<const Parts*, Held> m;
  return m;
}

}  // namespace

ShieldStore* ShieldsOf(const Parts& parts) {
  std::lock_guard lk(held_mu);
  // A lookup with find leaves the map as it was, where [] would add an empty entry.
  auto it = HeldMap().find(&parts);
  return it == HeldMap().end() ? nullptr : it->second.shields.get();
}
void SetShields(const Parts& parts, std::shared_ptr<ShieldStore> s) {
  std::lock_guard lk(held_mu);
  auto& h = HeldMap()[&parts];
  h.shields = std::move(s);
  // The old routes refer to the store just replaced; the next ShieldRoutesOf builds new ones.
  h.routes.reset();
}
proxy::VisitorLog* VisitsOf(const Parts& parts) {
  std::lock_guard lk(held_mu);
  auto it = HeldMap().find(&parts);
  return it == HeldMap().end() ? nullptr : it->second.visits.get();
}
void SetVisits(const Parts& parts, std::shared_ptr<proxy::VisitorLog> log) {
  std::lock_guard lk(held_mu);
  HeldMap()[&parts].visits = std::move(log);
}
api::ShieldBackend* ShieldRoutesOf(Daemon& d) {
  std::lock_guard lk(held_mu);
  auto it = HeldMap().find(&d.parts());
  if (it == HeldMap().end() || !it->second.shields) return nullptr;
  // Runs under held_mu, which is not recursive, so building the backend must not call ShieldsOf or
  // its siblings.
  if (!it->second.routes) it->second.routes = NewShieldBackend(d, *it->second.shields);
  return it->second.routes.get();
}

void ShieldLoop(Daemon& d, const base::Context& ctx) {
  if (ShieldStore* s = ShieldsOf(d.parts())) s->Loop(ctx);
}

void OnBlock(Daemon& d, const proxy::Block& b) {
  ShieldStore* s = ShieldsOf(d.parts());
  const proxy::Time now = d.Now();
  // A block ending exactly now counts as ended.
  if (!s || !proxy::ValidBlock(b, now) || !(now < b.until)) return;
  s->Add(b);
  d.log().Logf("qvd: shield: {}: a visitor is blocked by the {} rule until {}", b.project, b.rule,
               base::FormatRFC3339(b.until));
}

void VisitorPruneLoop(Daemon& d, const base::Context& ctx) {
  do {
    // Looked up anew each round, so a replaced log is picked up and a removed one ends the loop. A
    // failed prune is only logged and tried again an hour later.
    proxy::VisitorLog* log = VisitsOf(d.parts());
    if (!log) return;
    if (base::Status st = log->Prune(); !st) d.log().Logf("qvd: visitor log prune: {}", st.error().Message());
  } while (!ctx.WaitFor(std::chrono::hours(1)));
}

std::unique_ptr<api::ShieldBackend> NewShieldBackend(Daemon& d, ShieldStore& store) {
  return std::make_unique<ShieldAPI>(d, store);
}

}  // namespace qv::daemon
