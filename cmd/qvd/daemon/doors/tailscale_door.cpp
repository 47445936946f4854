/*
 * Keeps the daemon's Tailscale front door: opens and closes it, signs it in, puts apps online
 * through it and describes it for the API. Each opening gets a generation and a context, and setup
 * runs in the background until its last event reaches SetupEvent, which sets the door's state and
 * emits it. ExposeNow is the run for one app: it joins that setup, then repeats ExposeBounded
 * until there is an address, a final error or a cancel. ts_mu_ puts openings and closings in a
 * row; fd_mu_ guards the state fields, is taken inside ts_mu_ and is let go before calls into the
 * front or the event stream.
 */
#include "cmd/qvd/daemon/doors/tailscale_door.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qvd/daemon/doors/door_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"

namespace qv::daemon {

// One static object for the whole process: ExposeBounded keeps its address in an atomic pointer,
// and ExposeNow recognises it with base::Is.
const base::Err& ErrAddressWait() {
  static const base::Err e = base::New("the address did not answer in time");
  return e;
}
const base::Err& ErrDNSBlocked() {
  static const base::Err e = base::New("no public DNS answer for the address for 2m0s");
  return e;
}

namespace {

// Gives a copy of the catalogue error that err carries, or nullopt for a plain one, which callers
// then wrap or leave out.
std::optional<errors::Error> CatalogueOf(const base::Err& err) {
  if (const errors::Error* e = base::As<errors::Error>(err)) return *e;
  return std::nullopt;
}

api::Json ErrJSON(const errors::Error& e) { return errors::ToJSON(e); }

}  // namespace

// One opening of the door: its context ends every run of that opening.
struct TailscaleDoor::Opening {
  // Matched against gen_ in SetupEvent, so the result of a run from an earlier opening is dropped.
  uint64_t gen = 0;
  base::Context ctx;
  base::CancelFunc cancel;
};

TailscaleDoor::TailscaleDoor(Uses u) : u_(std::move(u)) {}
TailscaleDoor::TailscaleDoor(Uses u, Bounds b) : u_(std::move(u)), b_(b) {}
TailscaleDoor::~TailscaleDoor() = default;

// Callers fill in their result before the call, so it already holds the right answer if f is not
// run: a "no front" error in OpenLocked, an empty device in Remove.
template <class F>
bool TailscaleDoor::WithFront(F&& f) {
  return u_.serving.front.With(std::forward<F>(f));
}

// The front for the door's long calls. The door is closed, and its runs
// cancelled, before the daemon closes the front.
front::Front* TailscaleDoor::FrontPtr() {
  // Stays null if there is no front, so callers test it before use.
  front::Front* p = nullptr;
  WithFront([&](front::Front& f) { p = &f; });
  return p;
}

base::Status TailscaleDoor::OpenAtStart() {
  // Without nodes the front has no provider to open: the door stays
  // signed out instead of failing the start.
  if (!u_.hooks.nodes && !u_.hooks.front_nodes) {
    // The setting only picks the wording; what skips the opening is that both node hooks are
    // empty.
    u_.log.Log(u_.cfg.frontdoor.tailscale.disabled
                   ? "qvd: the Tailscale front door: turned off (frontdoor.tailscale.disabled); skipped"
                   : "qvd: the Tailscale front door: no Tailscale nodes; skipped");
    return base::Ok();
  }
  return Open(true);
}

base::Status TailscaleDoor::Open(bool setup) {
  std::lock_guard lk(ts_mu_);
  return OpenLocked(setup);
}

// The caller holds ts_mu_. Setup starts only if it was asked for and the front answered true on
// opening; otherwise the door rests at "signed-out". If the front fails to open, this returns
// before any field of the door changes.
base::Status TailscaleDoor::OpenLocked(bool setup) {
  base::Result<bool> had = base::New("qvd: no front");
  WithFront([&](front::Front& f) { had = f.TailscaleOpen(); });
  if (!had) return had.error();
  // A child of the daemon's context, so a run ends with the daemon as well as with its opening.
  auto [ctx, cancel] = base::Context::WithCancel(u_.ctx);
  auto o = std::make_shared<Opening>();
  o->ctx = ctx;
  o->cancel = cancel;
  const bool run = setup && *had;
  {
    std::lock_guard lk(fd_mu_);
    // The new generation and open_ change under one lock, so SetupEvent can't see one without the
    // other. Dropping setup_done_ lets this opening start its own setup even if the run of the
    // last one hasn't finished.
    o->gen = ++gen_;
    open_ = o;
    state_ = run ? "starting" : "signed-out";
    err_.reset();
    action_.reset();
    setup_done_.reset();
  }
  u_.front_doors.SetTailnet([this](const base::Context& c, const std::string& app) { return ExposeNow(c, app); });
  // Wipes the step and error that going online may still show from the last opening.
  u_.front_doors.SetTailnetState(std::nullopt, base::Err());
  if (run) {
    (void)StartSetup();
    // Only apps that want this door, are not offline and have a current release are started. There
    // is no need to wait for the setup here, since ExposeNow joins it through StartSetup.
    u_.go([this](const base::Context&) {
      std::vector<std::string> apps;
      for (const Project& p : u_.apps.All())
        if (p.frontdoor.tailscale == "on" && !p.offline && !u_.releases.CurrentID(p.id).empty())
          apps.push_back(p.id);
      for (const std::string& app : apps) (void)u_.front_doors.StartExpose(app, false);
    });
  }
  return base::Ok();
}

base::Status TailscaleDoor::Close() {
  std::lock_guard lk(ts_mu_);
  return CloseLocked();
}

// The caller holds ts_mu_. Emptying open_ first makes late setup events count for nothing and
// turns a second close into a plain Ok. The runs are cancelled before the provider closes under
// them.
base::Status TailscaleDoor::CloseLocked() {
  std::shared_ptr<Opening> o;
  {
    std::lock_guard lk(fd_mu_);
    o = std::exchange(open_, nullptr);
  }
  if (!o) return base::Ok();
  o->cancel();
  u_.front_doors.SetTailnet(nullptr);
  base::Status st = base::Ok();
  WithFront([&](front::Front& f) { st = f.TailscaleClose(); });
  return st;
}

// Moves an open door over to the front that has just come up; a closed door stays closed. ts_mu_
// is held across both halves so that no other open or close gets in between.
void TailscaleDoor::OnFrontUp() {
  std::lock_guard lk(ts_mu_);
  {
    // Let go before CloseLocked, which takes fd_mu_ itself.
    std::lock_guard l(fd_mu_);
    if (!open_ || u_.ctx.Done()) return;
  }
  // A failed close is only logged, and the opening still goes ahead.
  if (auto st = CloseLocked(); !st) u_.log.Logf("qvd: front door: {}", st.error().Message());
  if (auto st = OpenLocked(true); !st) u_.log.Logf("qvd: front door: {}", st.error().Message());
}

// At most one setup runs per opening: later callers get the Done of the one under way. An already
// closed Done means there is nothing to wait for, not that the sign-in worked, so ExposeNow still
// asks Ready() afterwards.
base::Done TailscaleDoor::StartSetup() {
  std::shared_ptr<Opening> o;
  base::Done done;
  {
    std::lock_guard lk(fd_mu_);
    if (!open_ || state_ == "ready") return base::Done::Closed();
    if (setup_done_) return *setup_done_;
    setup_done_ = done;
    err_.reset();
    o = open_;
  }
  // The task holds its own reference to the opening, so the context outlives a Close in the
  // meantime.
  u_.go([this, o, done](const base::Context&) { RunSetup(o, done); });
  return done;
}

// The order at the end matters. The outcome goes into state_ first, then setup_done_ is cleared,
// and only then is done closed: whoever was waiting finds the result in place, and a new
// StartSetup after a failure begins a new run.
void TailscaleDoor::RunSetup(std::shared_ptr<Opening> o, base::Done done) {
  auto [ctx, cancel] = base::Context::WithTimeout(o->ctx, b_.setup);
  frontdoor::Event last;
  last.provider = "tailscale";
  // The front calls back with every step while this runs; the last event
  // comes back here. The call lasts as long as the user takes, so the
  // front's lock is not held across it.
  if (front::Front* f = FrontPtr()) {
    last = f->TailscaleSetup(ctx);
  } else {
    last.err = std::make_shared<const errors::Error>(CatalogErr("QV-FRONTDOOR-001", {}, ""));
  }
  SetupEvent(o->gen, last);
  {
    std::lock_guard lk(fd_mu_);
    // After a reopening, setup_done_ belongs to the newer run and must be left alone.
    if (open_ == o) setup_done_.reset();
  }
  cancel();
  done.Close();
}

// These steps carry no generation of their own, so they count for whichever opening is current
// when they arrive.
void TailscaleDoor::OnSetupAction(const frontdoor::Event& e) {
  uint64_t gen;
  {
    std::lock_guard lk(fd_mu_);
    gen = gen_;
  }
  SetupEvent(gen, e);
}

// A link to open wins over ready, and ready over an error; an event with none of the three is
// dropped. Example: a setup of generation 1 that ends after a reopening finds gen_ at 2 and
// changes nothing.
void TailscaleDoor::SetupEvent(uint64_t gen, const frontdoor::Event& e) {
  {
    std::lock_guard lk(fd_mu_);
    if (!open_ || gen != gen_) return;
    if (!e.url.empty()) {
      action_ = DoorAction{e.step, e.url};
      // While the user has a step to do, the door's state is the name of that step.
      state_ = e.step;
    } else if (e.ready) {
      state_ = "ready";
      action_.reset();
    } else if (e.err) {
      state_ = "error";
      err_ = *e.err;
      action_.reset();
    } else {
      return;
    }
  }
  // Comes after the block because PushState takes fd_mu_ itself.
  PushState();
  api::Event ev;
  ev.provider = "tailscale";
  if (!e.url.empty()) {
    ev.type = "frontdoor_action";
    ev.step = e.step;
    ev.url = e.url;
  } else if (e.ready) {
    ev.type = "frontdoor_ready";
  } else {
    // err is set here, since an event without url, ready or err has already returned above.
    u_.log.Logf("qvd: front door {}: {}", "tailscale", e.err->id);
    ev.type = "frontdoor_error";
    ev.error = *e.err;
  }
  u_.events.Emit(std::move(ev));
}

bool TailscaleDoor::SignedOut() const {
  std::lock_guard lk(fd_mu_);
  return state_ == "signed-out";
}

bool TailscaleDoor::Ready() {
  std::lock_guard lk(fd_mu_);
  return state_ == "ready";
}

// What going online shows of the door: its pending step and its error.
void TailscaleDoor::PushState() {
  std::optional<DoorAction> a;
  base::Err err;
  {
    std::lock_guard lk(fd_mu_);
    a = action_;
    if (err_) err = Catalogued(*err_);
  }
  u_.front_doors.SetTailnetState(a, err);
}

// Clears the step only if it still shows this link, so a run that ends can't wipe a step that
// another run has put up since.
void TailscaleDoor::ClearAction(const std::string& url) {
  {
    std::lock_guard lk(fd_mu_);
    if (action_ && action_->url == url) action_.reset();
  }
  PushState();
}

// Unlike SetupEvent this leaves state_ as it is: the step comes from one app's run, not from the
// door's own setup.
void TailscaleDoor::SetAction(const std::string& step, const std::string& url) {
  {
    std::lock_guard lk(fd_mu_);
    action_ = DoorAction{step, url};
  }
  PushState();
}

void TailscaleDoor::EmitError(const std::string& app, const base::Err& err) {
  api::Event ev;
  ev.type = "project_error";
  ev.project = app;
  // A plain error is still announced, only without the error details.
  if (auto c = CatalogueOf(err)) ev.error = *c;
  u_.events.Emit(std::move(ev));
}

// ---- going online ----------------------------------------------------------------

std::optional<errors::Error> TailscaleDoor::ProbeNote(const std::string& app) {
  // Missing from DNS is the answer that counts first; a blocked lookup is asked about only when
  // that flag is clear. With neither set there is no note.
  front::AddressFlag not_in, blocked;
  WithFront([&](front::Front& f) {
    not_in = f.TailscaleNotInDNS(app);
    if (!not_in.flag) blocked = f.TailscaleDNSBlocked(app);
  });
  if (not_in.flag) return CatalogErr("QV-FRONTDOOR-016", {{"address", not_in.address}}, "");
  if (blocked.flag) return CatalogErr("QV-FRONTDOOR-015", {{"address", blocked.address}}, "");
  return std::nullopt;
}

// The exposure blocks on this thread while a second one polls the front every b_.watch and cancels
// it when a limit is passed. The reason for that cancel replaces the exposure's own error, so
// ExposeNow can tell a timeout from other failures.
base::Result<std::string> TailscaleDoor::ExposeBounded(const base::Context& ctx, const std::string& app,
                                                       const std::string& slug,
                                                       std::chrono::system_clock::time_point bound) {
  auto [child, cancel] = base::Context::WithCancel(ctx);
  std::atomic<const base::Err*> reason{nullptr};
  std::thread watcher([&, child = child, cancel = cancel] {
    std::optional<std::chrono::system_clock::time_point> blocked_since;
    while (!child.Done()) {
      const auto now = u_.now();
      front::AddressFlag blocked, not_in;
      WithFront([&](front::Front& f) {
        blocked = f.TailscaleDNSBlocked(app);
        not_in = f.TailscaleNotInDNS(app);
      });
      if (!blocked.flag) {
        // Only an unbroken spell counts: one poll that finds the address not blocked starts the
        // count over.
        blocked_since.reset();
      } else {
        if (!blocked_since) blocked_since = now;
        if (now - *blocked_since >= b_.dns_blocked) {
          reason = &ErrDNSBlocked();
          cancel();
          return;
        }
      }
      // Worked out anew on each poll. If b_.attempt were 5 minutes and bound 12:05, the limit
      // would be 12:10 while the address is missing from DNS; should the flag clear at 12:07, the
      // next poll is already past 12:05 and ends the wait.
      auto limit = bound;
      if (not_in.flag) limit += std::chrono::duration_cast<std::chrono::system_clock::duration>(b_.attempt);
      if (now >= limit) {
        reason = &ErrAddressWait();
        cancel();
        return;
      }
      child.WaitFor(b_.watch);
    }
  });
  base::Result<std::string> got = base::New("qvd: no front");
  // The exposure blocks for as long as the provider probes; the front's
  // lock is not held across it.
  if (front::Front* f = FrontPtr()) got = f->TailscaleExpose(child, app, {slug});
  // The watcher loops until child is done, so without this cancel the join would wait for a limit.
  // The join must come before reason is read and before the locals the thread refers to go away.
  cancel();
  watcher.join();
  // An address that arrived just as the limit struck still counts, and a cancel by the caller is
  // not passed off as a timeout.
  if (const base::Err* r = reason.load(); r && !got && !ctx.Done()) return *r;
  return got;
}

// Puts one app online and returns when it is there, has failed or was cancelled. A closed door
// gives Ok with nothing done. Only a pending user step keeps the loop going; other failures end it
// after one pass.
base::Status TailscaleDoor::ExposeNow(const base::Context& run_ctx, const std::string& app) {
  std::shared_ptr<Opening> o;
  {
    std::lock_guard lk(fd_mu_);
    o = open_;
  }
  if (!o) return base::Ok();
  // Ends with either the opening or the caller's run, whichever is first.
  auto [ctx, cancel] = base::Context::WithCancel(o->ctx);
  auto stop = run_ctx.OnDone(cancel);
  struct End {
    base::CancelFunc f;
    ~End() { f(); }
  } end{cancel};
  base::Done setup = StartSetup();
  // Waits in short slices, because setup can last as long as the user takes and a cancelled run
  // must still get out.
  while (!setup.WaitFor(std::chrono::milliseconds(20)))
    if (ctx.Done()) return ctx.Error();
  if (!Ready()) {
    std::lock_guard lk(fd_mu_);
    if (err_) return Catalogued(*err_);
    return Catalogued(CatalogErr("QV-FRONTDOOR-001", {}, ""));
  }
  auto rec = u_.apps.Get(app);
  if (!rec) return rec.error();
  if (rec->offline) return ErrOffline();
  {
    // A count and not a flag, as two runs of one app may overlap: when the first of two ends, 2
    // becomes 1 and OnOnline stays quiet. The entry has to be erased at 0, because OnOnline only
    // asks whether it exists.
    std::lock_guard lk(fd_mu_);
    running_[app]++;
  }
  struct Running {
    TailscaleDoor* d;
    std::string app;
    ~Running() {
      std::lock_guard lk(d->fd_mu_);
      if (--d->running_[app] == 0) d->running_.erase(app);
    }
  } running{this, app};
  {
    api::Event ev;
    ev.type = "progress";
    ev.project = app;
    ev.step = "Going online";
    u_.events.Emit(std::move(ev));
  }
  // deadline is fixed for the whole run and is checked between tries while a user step is pending.
  // bound limits the wait for an answer and moves only when a new link turns up, so tries with the
  // same link share it.
  const auto deadline = std::chrono::system_clock::now() + b_.overall;
  auto bound = u_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(b_.attempt);
  std::string shown;
  base::Err result;
  for (;;) {
    auto addr = ExposeBounded(ctx, app, rec->slug, bound);
    // A limit passed by the watcher is final, with no retry. A DNS note from ProbeNote is more
    // exact than the general error and replaces it, keeping the watcher's message as evidence.
    if (!addr && (base::Is(addr.error(), ErrAddressWait()) || base::Is(addr.error(), ErrDNSBlocked()))) {
      errors::Error e = CatalogErr("QV-FRONTDOOR-014", {},
                                   "no answer from the address within " + base::FormatDuration(b_.attempt));
      if (auto note = ProbeNote(app)) {
        e = *note;
        e.evidence.log_lines = {addr.error().Message()};
      }
      if (!shown.empty()) ClearAction(shown);
      base::Err err = Catalogued(e);
      EmitError(app, err);
      return err;
    }
    if (addr) {
      if (!shown.empty()) ClearAction(shown);
      api::Event ev;
      ev.type = "project_online";
      ev.project = app;
      // Read again, since the app may have changed while the exposure was blocking.
      if (auto now = u_.apps.Get(app)) ev.state = u_.views.View(*now).state;
      ev.address = *addr;
      u_.events.Emit(std::move(ev));
      u_.address_seen(app);
      return base::Ok();
    }
    if (ctx.Done()) return ctx.Error();
    // Taken offline meanwhile: the front stopped serving it on purpose.
    if (auto now = u_.apps.Get(app); now && now->offline) return ErrOffline();
    frontdoor::Status st;
    WithFront([&](front::Front& f) { st = f.TailscaleStatus(app); });
    // Errors from the catalogue pass through unchanged; others are wrapped with their text as the
    // reason.
    result = CatalogueOf(addr.error()) ? addr.error()
                                       : Catalogued(CatalogErr("QV-FRONTDOOR-004", {{"reason", addr.error().Message()}}, ""));
    // Only a link not yet shown is announced and renews bound. Links A, A, B over three passes
    // give two events.
    if (st.action && !st.action->url.empty() && st.action->url != shown) {
      shown = st.action->url;
      bound = u_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(b_.attempt);
      SetAction(st.action->step, st.action->url);
      api::Event ev;
      ev.type = "frontdoor_action";
      ev.provider = "tailscale";
      ev.step = st.action->step;
      ev.url = st.action->url;
      u_.events.Emit(std::move(ev));
    }
    // No step was ever shown, so the failure isn't waiting for the user and trying again is no
    // use.
    if (shown.empty()) break;
    // The step is gone but the exposure still failed: this error is the outcome.
    if (!st.action) {
      ClearAction(shown);
      break;
    }
    if (std::chrono::system_clock::now() > deadline) {
      ClearAction(shown);
      EmitError(app, result);
      return result;
    }
    if (ctx.WaitFor(b_.retry)) return ctx.Error();
  }
  const errors::Error* c = base::As<errors::Error>(result);
  // For this one error, an app that has a Cloudflare route gets no error event; the caller still
  // receives the error.
  const bool cf_first = c && c->id == errors::Id("QV-FRONTDOOR-003") && u_.front_doors.CFRouted(app).has_value();
  if (!cf_first) EmitError(app, result);
  return result;
}

base::Status TailscaleDoor::Unexpose(const base::Context& ctx, const std::string& app) {
  // Comes before the check for an open door, so a run is called off even when there is nothing to
  // take down.
  u_.front_doors.CancelExpose(app);
  {
    std::lock_guard lk(fd_mu_);
    if (!open_) return base::Ok();
  }
  base::Status st = base::Ok();
  WithFront([&](front::Front& f) { st = f.TailscaleUnexpose(ctx, app); });
  return st;
}

// A closed door gives an empty Device, for which DeviceNote returns no text.
base::Result<front::Device> TailscaleDoor::Remove(const base::Context& ctx, const std::string& app) {
  u_.front_doors.CancelExpose(app);
  {
    std::lock_guard lk(fd_mu_);
    if (!open_) return front::Device{};
  }
  // Outside the door's lock: signing a node out can take its while.
  base::Result<front::Device> dev = front::Device{};
  WithFront([&](front::Front& f) { dev = f.TailscaleRemove(ctx, app); });
  return dev;
}

// For the slug "blog" the note warns that a new app of that name would become "blog-1".
std::string DeviceNote(const front::Device& dev) {
  if (dev.name.empty()) return "";
  constexpr const char* kMachines = "https://login.tailscale.com/admin/machines";
  if (dev.signed_out)
    return fmt::format(
        "Its Tailscale device {} is signed out. Tailscale lists it until you remove it at {}; until then a new app "
        "named {} gets a numbered name, like {}-1.",
        dev.name, kMachines, dev.slug, dev.slug);
  return fmt::format(
      "Its Tailscale device {} could not be signed out. Remove it at {}; until then a new app named {} gets a "
      "numbered name, like {}-1.",
      dev.name, kMachines, dev.slug, dev.slug);
}

api::R<api::Project> TailscaleDoor::SetTailscaleAddress(const api::Ctx& ctx, const std::string& id, bool on) {
  QV_ASSIGN(Project rec, u_.apps.Get(id));
  if (on) {
    // Decided on the saved mark: of two calls at once only one finds it set.
    bool was_off = false;
    base::Status st = u_.apps.UpdateIf(id, [&](Project& p) {
      was_off = p.frontdoor.tailscale_address_off;
      p.frontdoor.tailscale_address_off = false;
      return was_off;
    });
    if (!st) return Internal(u_.log, "turn the Tailscale address on", st.error());
    if (was_off) {
      u_.log.Logf("qvd: {}: Tailscale address on", id);
      if (auto now = u_.apps.Get(id); now && !now->offline) ExposeAgain(id);
    }
  } else if (!rec.frontdoor.tailscale_address_off) {
    // The address may be turned off only while a Cloudflare domain of the app is live; otherwise
    // the app would be left without one.
    bool live = false;
    for (const DomainConf& dom : rec.domains)
      if (dom.frontdoor == "cloudflare" && u_.front_doors.DomainView(rec, dom).route_state == "live") {
        live = true;
        break;
      }
    if (!live) return Catalogued(CatalogErr("QV-FRONTDOOR-018", {{"name", rec.name}}, ""));
    // Saved before the device is removed, so AppDoor already shows the app offline while the
    // removal takes its time.
    if (auto st = u_.apps.Update(id, [](Project& p) { p.frontdoor.tailscale_address_off = true; }); !st)
      return Internal(u_.log, "turn the Tailscale address off", st.error());
    // The device goes even if the caller stops waiting.
    auto removed = Remove(base::Context::WithoutCancel(ctx), id);
    if (!removed) return Internal(u_.log, "turn the Tailscale address off", removed.error());
    u_.log.Logf("qvd: {}: Tailscale address off (its own domain is its address)", id);
  }
  // Fetched again because rec is from before the change.
  QV_ASSIGN(Project now, u_.apps.Get(id));
  return u_.views.View(now);
}

// Quietly does nothing for an app that is gone, doesn't use this door or has no current release.
// Whether the app is offline is for the caller to check.
void TailscaleDoor::ExposeAgain(const std::string& app) {
  auto rec = u_.apps.Get(app);
  if (!rec || rec->frontdoor.tailscale != "on" || u_.releases.CurrentID(app).empty()) return;
  (void)u_.front_doors.StartExpose(app, false);
}

void TailscaleDoor::OnOnline(const std::string& app, const std::string& address) {
  {
    // A run that is going on reports it itself.
    std::lock_guard lk(fd_mu_);
    // Without this check the app would be announced as online twice.
    if (running_.count(app)) return;
  }
  auto rec = u_.apps.Get(app);
  if (!rec) return;
  api::Event ev;
  ev.type = "project_online";
  ev.project = app;
  ev.state = u_.views.View(*rec).state;
  ev.address = address;
  u_.events.Emit(std::move(ev));
}

// Rounds to the nearest minute and never goes below one: 89 seconds give (89 + 30) / 60 = 1, so "1
// minute"; 90 seconds give "2 minutes"; 10 seconds still give "1 minute".
std::string AboutMinutes(std::chrono::nanoseconds span) {
  const int64_t m = (span + std::chrono::seconds(30)) / std::chrono::minutes(1);
  if (m < 2) return "1 minute";
  return std::to_string(m) + " minutes";
}

// Phases not named here, "failed" among them, get the last sentence. Example: 3 fails over 150
// seconds read "no answer 3 times in 3 minutes".
std::string HealText(const front::Heal& h, const std::string& subject) {
  if (h.phase == "back") {
    // With no known time down the span is left out, as AboutMinutes would turn zero into "1
    // minute".
    if (h.down <= std::chrono::nanoseconds(0)) return subject + " answers visitors again.";
    return subject + " answers visitors again (unreachable for about " + AboutMinutes(h.down) + ").";
  }
  if (h.phase == "wait")
    return subject + " still doesn't answer after a restart. Trying again in " + AboutMinutes(h.retry) + ".";
  if (h.phase == "restart")
    return "Visitors couldn't reach " + subject + " (no answer " + std::to_string(h.fails) + " times in " +
           AboutMinutes(h.down) + "). Restarting the connection to Tailscale.";
  if (h.phase == "restart_shared")
    return "Another app on this computer couldn't be reached, so the connection to Tailscale is restarting: " +
           subject + " may not answer for a few seconds.";
  return subject + " didn't come back after restarting the connection to Tailscale. Trying to put it online again.";
}

void TailscaleDoor::OnHeal(const front::Heal& h) {
  const std::string text = HealText(h, h.address);
  u_.log.Logf("qvd: front door self-heal: {} {}", h.project, h.phase);
  // An app removed in the meantime gets no note, event or new run.
  if (!u_.apps.Get(h.project)) return;
  if (auto st = applog::Note(u_.cfg.data_root, h.project, text, u_.now()); !st)
    u_.log.Logf("qvd: app log of {}: {}", h.project, st.error().Message());
  // The healed address is announced like any other, and not at all if a run for the app is under
  // way.
  if (h.phase == "back") OnOnline(h.project, h.address);
  if (h.phase == "failed") (void)u_.front_doors.StartExpose(h.project, false);
}

DoorView TailscaleDoor::AppDoor(const Project& p) {
  // The answer for an app that doesn't use this door, a closed door or a missing front.
  DoorView v{"offline", "", std::nullopt, false};
  if (p.frontdoor.tailscale != "on" || p.frontdoor.tailscale_address_off) return v;
  std::string state;
  std::optional<errors::Error> door_err;
  {
    std::lock_guard lk(fd_mu_);
    if (!open_) return v;
    state = state_;
    door_err = err_;
  }
  frontdoor::Status st;
  if (!WithFront([&](front::Front& f) { st = f.TailscaleStatus(p.id); })) return v;
  v.state = st.state;
  v.address = st.address;
  // An error of the door itself outranks the app's own, unless the app is online all the same. DNS
  // notes are looked up only while the app is going online without an error.
  if (st.state != "online" && state == "error") {
    v.error = door_err;
  } else if (st.err) {
    v.error = *st.err;
  } else if (st.state == "going-online") {
    v.error = ProbeNote(p.id);
  }
  return v;
}

// ---- the API --------------------------------------------------------------------

// The door as the front-door API shows it, listed or not.
api::Json TailscaleDoor::State() {
  api::Json j = api::Json::object();
  bool open;
  {
    std::lock_guard lk(fd_mu_);
    j["provider"] = "tailscale";
    j["state"] = state_;
    if (err_) j["error"] = ErrJSON(*err_);
    if (action_) j["action"] = api::Json{{"step", action_->step}, {"url", action_->url}};
    open = open_ != nullptr;
  }
  if (open) {
    // Only when the key was added and whether it was refused are shown, not the key itself.
    // "refused" is left out unless true.
    front::KeyInfo k;
    WithFront([&](front::Front& f) { k = f.TailscaleKey(); });
    if (k.set) {
      api::Json key = api::Json::object();
      key["added"] = base::FormatRFC3339(k.added);
      if (k.refused) key["refused"] = true;
      j["tailscale_key"] = std::move(key);
    }
  }
  return j;
}

// A disabled door is left out of the list, while Setup still answers with its state.
std::optional<api::Json> TailscaleDoor::Entry() {
  if (u_.cfg.frontdoor.tailscale.disabled) return std::nullopt;
  return State();
}

api::R<api::Json> TailscaleDoor::Setup(const api::Ctx&) {
  bool open;
  {
    std::lock_guard lk(fd_mu_);
    open = open_ != nullptr;
  }
  // Opened without setup because StartSetup follows in any case, whatever the front reported on
  // opening. Setup runs in the background, so the state returned may still be from before its
  // first step.
  if (!open)
    if (auto st = Open(false); !st) return Internal(u_.log, "set up the front door", st.error());
  (void)StartSetup();
  return State();
}

api::R<api::Json> TailscaleDoor::SetTailscaleKey(const api::Ctx&, const std::string& key) {
  bool open;
  {
    std::lock_guard lk(fd_mu_);
    open = open_ != nullptr;
  }
  if (!open)
    if (auto st = Open(false); !st) return Internal(u_.log, "add the Tailscale key", st.error());
  base::Status st = base::New("qvd: no front");
  WithFront([&](front::Front& f) { st = f.SetTailscaleKey(key, u_.now()); });
  if (!st) return Internal(u_.log, "add the Tailscale key", st.error());
  u_.log.Log("qvd: Tailscale key added; new apps get their own address");
  if (!Ready()) (void)StartSetup();
  std::vector<std::string> apps;
  for (const Project& p : u_.apps.All())
    if (p.frontdoor.tailscale == "on" && !p.offline) apps.push_back(p.id);
  // Only apps whose error is the one a new key may settle are started again; the others are left
  // as they are.
  for (const std::string& app : apps) {
    frontdoor::Status s;
    WithFront([&](front::Front& f) { s = f.TailscaleStatus(app); });
    if (s.state == "error" && s.err && s.err->id == errors::Id("QV-FRONTDOOR-003"))
      (void)u_.front_doors.StartExpose(app, false);
  }
  return State();
}

api::St TailscaleDoor::SignOut(const api::Ctx&) {
  // A failed close is only logged; the reopening decides the answer. Opening with false starts no
  // setup, so the door comes back as "signed-out".
  if (auto st = Close(); !st) u_.log.Logf("qvd: sign out of {}: {}", Provider(), st.error().Message());
  if (auto st = Open(false); !st) return Internal(u_.log, "sign out", st.error());
  return base::Ok();
}

// Passes no Bounds, so the door keeps its default limits.
std::unique_ptr<FrontDoor> MakeTailscaleDoor(const DoorServices& s) {
  return std::make_unique<TailscaleDoor>(TailscaleDoor::Uses{
      .log = s.log,
      .cfg = s.cfg,
      .hooks = s.hooks,
      .ctx = s.ctx,
      .now = s.now,
      .go = s.go,
      .events = s.events,
      .apps = s.apps,
      .releases = s.releases,
      .serving = s.serving,
      .front_doors = s.front_doors,
      .views = s.views,
      .address_seen = s.address_seen,
  });
}

}  // namespace qv::daemon
