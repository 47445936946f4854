// Putting an app online at the end of a publish, or holding it for the
// owner's approval (going_online.h).
#include "cmd/qvd/daemon/publish/going_online.h"

#include <chrono>
#include <utility>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/asks.h"
#include "core/api/domain.h"
#include "qvd/jobs/jobs.h"

namespace qv::daemon {

namespace {

// The pause between two looks at state in the waits below. WaitOnline also notices a cancelled
// context only at this pace, since it sleeps on the run and not on the context.
constexpr auto kPoll = std::chrono::milliseconds(200);

// A signal between WaitDomain and its callers that never leaves GoOnline: ViaDomain answers it by
// waiting for the tailnet address, GoOnline by naming a command.
const base::Err& ErrNoCF() {
  static const base::Err e = base::New("no own domain on Cloudflare");
  return e;
}
// WaitOnline's way to say it stopped early. GoOnline turns it into success if the LAN address is
// still there, and its text ends up in the log line.
const base::Err& ErrLANOnly() {
  static const base::Err e = base::New("online on the LAN; Tailscale isn't set up");
  return e;
}

// With an empty id every catalogued error matches; plain ones such as ErrNoCF don't.
bool IsCatalogued(const base::Err& err, std::string_view id = {}) {
  const auto* e = base::As<errors::Error>(err);
  return e != nullptr && (id.empty() || e->id == id);
}

}  // namespace

void HeldJobs::Put(const std::string& job, api::Json approval) {
  auto held = std::make_shared<const api::Json>(std::move(approval));
  std::lock_guard lk(mu_);
  held_[job] = std::move(held);
}

// Only the pointer is copied under the lock. The shared owner keeps the JSON alive while it is
// copied outside, even if Put or Forget drops the map's entry meanwhile.
std::optional<api::Json> HeldJobs::Get(const std::string& job) const {
  std::shared_ptr<const api::Json> held;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(job);
    if (it == held_.end()) return std::nullopt;
    held = it->second;
  }
  return *held;
}

void HeldJobs::Forget(const std::string& job) {
  std::lock_guard lk(mu_);
  held_.erase(job);
}

GoingOnline::GoingOnline(std::unique_ptr<Uses> u) : u_(std::move(u)) {}
GoingOnline::~GoingOnline() = default;

base::Status GoingOnline::GoOnline(const base::Context& ctx, jobs::Run& run, const std::string& app,
                                   const std::string& name) {
  run.Step("going-online");
  QV_TRY(u_->apps.Update(app, [](Project& p) { p.frontdoor.tailscale = "on"; }));
  u_->refresh_routes();

  base::Status got = base::Ok();
  if (std::optional<DomainConf> cf = u_->doors.CFRouted(app)) {
    got = ViaDomain(ctx, run, app, *cf);
  } else {
    QV_TRY(u_->doors.AddressOn(app));
    u_->doors.CFKick(app);
    // Passing true counts this job as a waiter on the app's shared run. WaitOnline gives that up
    // with LeaveExpose or KeepExpose when it returns before the run has ended.
    got = WaitOnline(ctx, run, u_->doors.StartExpose(app, true));
  }
  if (got) return base::Ok();
  base::Err failed = got.error();

  // The LAN door may be enough for now: the job says where the app
  // answers, and the failure stays only when another door should have
  // taken the app.
  auto rec = u_->apps.Get(app);
  if (!ctx.Done() && !base::Is(failed, ErrOffline()) && rec && !rec->offline) {
    if (std::string lan = u_->doors.doors().AppView(kLANDoor, *rec).address; !lan.empty()) {
      u_->log.Logf("qvd: {}: online on the LAN at {} (its other front door: {})", app, lan, failed.Message());
      run.Detail("Online on your network at " + lan + ".");
      if (!u_->doors.OtherFrontDoor(*rec)) return base::Ok();
    }
  }

  // Reads the record anew, because the app may have gone offline after rec was read, or the run
  // may have failed with another error first. A cancelled job skips this check and keeps its own
  // error.
  auto offline_now = [&] {
    auto r = u_->apps.Get(app);
    return r && r->offline;
  };
  if (base::Is(failed, ErrOffline()) || (!ctx.Done() && offline_now())) {
    run.EndAt("offline");
    return base::Ok();
  }
  // Only the full tailnet address goes on from here; a cancelled context or any other door's
  // failure ends the job as it is.
  if (!IsCatalogued(failed, "QV-FRONTDOOR-003")) return failed;

  // The tailnet address is full: an own domain on the user's only zone
  // can take the app instead.
  Project blank;
  // With no record, the blank's empty id and slug make FullDomain give up at once, and FullPorts
  // still has a name for its message.
  blank.name = name;
  const Project& now = rec ? *rec : blank;
  std::string domain = FullDomain(ctx, now);
  if (domain.empty()) return FullPorts(now);
  run.Detail("No room left on Tailscale: putting " + now.name + " on https://" + domain + ", your own domain.");
  base::Status st = WaitDomain(ctx, app);
  if ((!st && base::Is(st.error(), ErrOffline())) || (!st && !ctx.Done() && offline_now())) {
    run.EndAt("offline");
    return base::Ok();
  }
  if (!st && base::Is(st.error(), ErrNoCF())) return FullPorts(now);
  return st;
}

base::Status GoingOnline::ViaDomain(const base::Context& ctx, jobs::Run& run, const std::string& app,
                                    const DomainConf& cf) {
  if (cf.route_state != "live") u_->doors.SetCF(app, cf.name, "connecting");
  u_->doors.CFKick(app);
  // The tailnet exposure starts beside the domain wait, so its result can stand in if the domains
  // are stuck.
  std::shared_ptr<ExposeRun> er = u_->doors.StartExpose(app, true);
  base::Status st = WaitDomain(ctx, app);
  if (!st && IsCatalogued(st.error())) {
    // Every domain is stuck; the app may still be online on its tailnet
    // address, which then is enough.
    while (!er->done.WaitFor(kPoll) && !ctx.Done()) {
    }
    if (er->done.IsClosed() && !er->err) {
      // A run can end without error when no tailnet door is open, so the record's tailnet state
      // must confirm the address.
      if (auto rec = u_->apps.Get(app); rec && u_->doors.TailnetOnline(*rec)) st = base::Ok();
    }
  }
  // Settles the waiter taken above. Leaving cancels the run if this was its last waiter and nobody
  // kept it; keeping lets it go on after the job ends.
  if (ctx.Done()) {
    u_->doors.LeaveExpose(er);
  } else {
    u_->doors.KeepExpose(er);
  }
  if (!st && base::Is(st.error(), ErrNoCF())) {
    // Cloudflare went away or the domain was removed meanwhile.
    u_->doors.CFKick(app);
    return WaitOnline(ctx, run, u_->doors.StartExpose(app, true));
  }
  return st;
}

base::Status GoingOnline::WaitDomain(const base::Context& ctx, const std::string& app) {
  for (;;) {
    auto rec = u_->apps.Get(app);
    if (rec && rec->offline) return ErrOffline();
    if (!rec) return rec.error();
    std::vector<DomainConf> cf;
    for (const DomainConf& d : rec->domains)
      if (d.frontdoor == "cloudflare") cf.push_back(d);
    if (cf.empty() || !u_->doors.doors().Ready(kCloudflareDoor)) return ErrNoCF();
    bool settling = false;
    std::optional<errors::Error> first;
    for (const DomainConf& d : cf) {
      api::Domain v = u_->doors.DomainView(*rec, d);
      if (v.route_state == "live") return base::Ok();
      // A domain without an error counts as settling whatever its state. Say the first has an
      // error and the second is connecting: the wait goes on. If both have errors, the first one's
      // is returned.
      if (v.route_state == "connecting" || !v.error) {
        settling = true;
        break;
      }
      if (!first) first = v.error;
    }
    // The list isn't empty and each domain in it had an error, or the loop would have returned or
    // settled, so first is set here.
    if (!settling) return Catalogued(*first);
    if (ctx.WaitFor(kPoll)) return ctx.Error();
  }
}

base::Status GoingOnline::WaitOnline(const base::Context& ctx, jobs::Run& run, const std::shared_ptr<ExposeRun>& er) {
  std::string shown;
  for (;;) {
    if (er->done.WaitFor(kPoll)) return er->err ? base::Status(er->err) : base::Ok();
    if (ctx.Done()) {
      u_->doors.LeaveExpose(er);
      return ctx.Error();
    }
    // The step last shown is remembered, so the detail isn't written again on each pass while the
    // user takes time to act.
    if (std::optional<DoorAction> a = u_->doors.PendingAction(); a && a->step != shown) {
      shown = a->step;
      run.Detail(a->url.empty() ? a->step : a->step + ": " + a->url);
    }
    // Keeping the run lets the tailnet door finish in the background after the job has ended on
    // the LAN address.
    if (LANEnough(er->app)) {
      u_->doors.KeepExpose(er);
      return ErrLANOnly();
    }
  }
}

// Needs all three: a LAN address, no other front door that should have the app, and trouble on the
// tailnet. Without the last, a slow but working exposure would be cut short.
bool GoingOnline::LANEnough(const std::string& app) {
  auto rec = u_->apps.Get(app);
  if (!rec || u_->doors.doors().AppView(kLANDoor, *rec).address.empty()) return false;
  return !u_->doors.OtherFrontDoor(*rec) && u_->doors.TailnetTrouble();
}

std::string GoingOnline::FullDomain(const base::Context& ctx, const Project& rec) {
  if (!u_->doors.doors().Ready(kCloudflareDoor) || rec.id.empty() || rec.slug.empty()) return "";
  if (FirstCFDomain(rec)) return "";
  std::vector<std::string> zones = u_->doors.FullZones();
  // With several zones there is no telling which to use. With one, slug "blog" and zone
  // "example.com" give "blog.example.com".
  if (zones.size() != 1) return "";
  auto name = api::NormalizeDomain(rec.slug + "." + zones[0]);
  if (!name) return "";
  // A failed save is only logged: the empty result makes GoOnline report the full address with a
  // command instead.
  if (base::Status st = u_->doors.SaveDomain(ctx, rec.id, *name); !st) {
    u_->log.Logf("qvd: {}: own domain {}: {}", rec.id, *name, st.error().Message());
    return "";
  }
  // WaitDomain works from the record, so the name counts only once the record shows a Cloudflare
  // domain.
  auto again = u_->apps.Get(rec.id);
  return again && FirstCFDomain(*again) ? *name : "";
}

base::Err GoingOnline::FullPorts(const Project& rec) {
  std::string command = "quorvane cloudflare connect";
  if (u_->doors.CloudflareToken()) {
    std::vector<std::string> zones = u_->doors.FullZones();
    // Without exactly one zone the user fills in the domain: slug "blog" gives "quorvane domain
    // blog.<yourdomain>" and then the app's command name.
    const std::string zone = zones.size() == 1 ? zones[0] : "<yourdomain>";
    command = "quorvane domain " + rec.slug + "." + zone + " " + CmdName(rec);
  }
  return Catalogued(CatalogErr("QV-FRONTDOOR-017", {{"name", rec.name}, {"command", command}}, ""));
}

base::Status GoingOnline::Hold(const base::Context& ctx, const std::string& app) {
  // Offline comes first: if that fails, the door setting is left untouched.
  QV_TRY(u_->set_online(ctx, app, false));
  if (base::Status st = u_->apps.Update(app, [](Project& p) { p.frontdoor.tailscale = "on"; }); !st)
    return Internal(u_->log, "publish", st.error());
  return base::Ok();
}

base::Result<api::Json> GoingOnline::AskPublic(const Project& rec, const api::Grant& g) {
  // The work runs when the owner approves, perhaps long after rec is gone, so it holds its own
  // copy of the id. It also holds this object, which must outlive the ask.
  const std::string app = rec.id;
  // Approving brings the app online and starts its addresses, which also
  // marks it as having been public: the agent's next publish goes
  // online without asking again.
  auto work = [this, app](const base::Context& ctx) -> base::Status {
    // Must come before Expose: an exposure started for an offline app ends at once with
    // ErrOffline.
    QV_TRY(u_->set_online(ctx, app, true));
    Expose(app);
    return base::Ok();
  };
  return u_->ask("make_public", app, api::AskSummary("make_public", rec.name), std::move(work), g);
}

void GoingOnline::Expose(const std::string& app) {
  u_->doors.StartExpose(app, false);
  u_->doors.CFKick(app);
}

base::Status GoingOnline::HoldForOK(const base::Context& ctx, jobs::Run& run, const std::string& app,
                                    const api::Grant& g) {
  // The app is offline before the ask exists, so a quick approval can't be undone by a later hold.
  // If filing the ask fails, the job fails and the app stays offline.
  QV_TRY(Hold(ctx, app));
  QV_ASSIGN(Project rec, u_->apps.Get(app));
  QV_ASSIGN(api::Json approval, AskPublic(rec, g));
  // Stored before the job ends, so whoever sees the ended job can already find its approval.
  held_.Put(run.ID(), approval);
  run.Detail(api::AskWaitLine(rec.name + " goes public", approval));
  run.EndAt("offline");
  return base::Ok();
}

}  // namespace qv::daemon
