// The front doors as going online drives them (front_doors.h).
#include "cmd/qvd/daemon/serve/front_doors.h"

#include <utility>

#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

// Shares one exposure run per app among the callers who ask for it at the same time, with
// exposing_ and the runs' waiter counts guarded by fd_mu_. StartExpose joins the run in the map or
// enters a new one and hands its work to a task, which ends in Finish. CancelExpose and
// LeaveExpose may take a run out of the map earlier, so an old run can still be ending while a new
// one for the same app is under way. The remaining methods answer from the app's record and from
// the DoorSet, asked anew at each call.
const base::Err& ErrOffline() {
  static const base::Err e = base::New("the project is taken offline");
  return e;
}
const base::Err& ErrAddressOff() {
  static const base::Err e = base::New("the app's Tailscale address is off");
  return e;
}

// The order of p.domains decides: of two Cloudflare domains the earlier one is returned, as a
// copy.
std::optional<DomainConf> FirstCFDomain(const Project& p) {
  for (const DomainConf& d : p.domains)
    if (d.frontdoor == "cloudflare") return d;
  return std::nullopt;
}

namespace {

// A refusal in the shape of a finished run, so callers of StartExpose read it as they read any
// other. It never enters exposing_, and err is set before done closes.
std::shared_ptr<ExposeRun> EndedRun(const std::string& app, base::Err err) {
  auto run = std::make_shared<ExposeRun>();
  run->app = app;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  run->ctx = ctx;
  run->cancel = cancel;
  run->err = std::move(err);
  cancel();
  run->done.Close();
  return run;
}

}  // namespace

FrontDoors::~FrontDoors() {
  std::lock_guard lk(fd_mu_);
  for (auto& [app, run] : exposing_) run->cancel();
}

void FrontDoors::SetTailnet(PutOnline work) {
  std::map<std::string, std::shared_ptr<ExposeRun>> running;
  {
    std::lock_guard lk(fd_mu_);
    tailnet_ = std::move(work);
    // Only an empty work ends the runs under way. When one work replaces another, they go on with
    // the copy they took at their start.
    if (!tailnet_) running = exposing_;
  }
  // A closed door ends what it was doing; each run's task then finishes it.
  for (auto& [app, run] : running) run->cancel();
}

void FrontDoors::CancelExpose(const std::string& app) {
  std::shared_ptr<ExposeRun> run;
  {
    std::lock_guard lk(fd_mu_);
    auto it = exposing_.find(app);
    if (it == exposing_.end()) return;
    run = it->second;
    // Taken out at once, so that the next StartExpose makes a new run instead of joining the
    // cancelled one.
    exposing_.erase(it);
  }
  run->cancel();
}

void FrontDoors::SetTailnetState(std::optional<DoorAction> action, base::Err err) {
  std::lock_guard lk(fd_mu_);
  action_ = std::move(action);
  door_err_ = std::move(err);
}

// With waited, the caller counts as a waiter and gives that up through one KeepExpose or
// LeaveExpose; without it, the run is marked background. An app without a record passes over the
// checks below.
std::shared_ptr<ExposeRun> FrontDoors::StartExpose(const std::string& app, bool waited) {
  if (auto rec = u_.apps.Get(app)) {
    if (rec->offline) return EndedRun(app, ErrOffline());
    if (rec->frontdoor.tailscale_address_off) return EndedRun(app, ErrAddressOff());
    if (!rec->was_public.value_or(false)) {
      // The mark decides that an agent's later publishes need no approval;
      // a failure to keep it only means the owner is asked once more.
      if (base::Status st = u_.apps.UpdateIf(app, [](Project& p) {
            // Tested again inside the update, since rec was read earlier and another call may have
            // set the mark meanwhile.
            if (p.was_public.value_or(false)) return false;
            p.was_public = true;
            return true;
          });
          !st)
        u_.log.Logf("qvd: {}: keep that it was public: {}", app, st.error().Message());
    }
  }
  PutOnline work;
  std::shared_ptr<ExposeRun> run;
  {
    // The lookup and the insertion share one lock, or two callers at once could each start a run
    // for the app.
    std::lock_guard lk(fd_mu_);
    if (auto it = exposing_.find(app); it != exposing_.end()) {
      if (waited) {
        it->second->waiters++;
      } else {
        it->second->background = true;
      }
      return it->second;
    }
    run = std::make_shared<ExposeRun>();
    run->id = ++next_id_;
    run->app = app;
    run->background = !waited;
    run->waiters = waited ? 1 : 0;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    run->ctx = ctx;
    run->cancel = cancel;
    if (!tailnet_) {
      // Nothing to put the app on: the run has nothing to do.
      cancel();
      // err stays empty, so this run reads as ended without an error, unlike one from EndedRun.
      run->done.Close();
      return run;
    }
    work = tailnet_;
    // Entered before the task starts: a task that finished first would find nothing to erase, and
    // the ended run would stay in the map.
    exposing_[app] = run;
  }
  u_.go([this, run, work = std::move(work)](const base::Context& group) {
    // The daemon's close ends the run as a cancellation would.
    auto stop = group.OnDone([cancel = run->cancel] { cancel(); });
    base::Status st = work(run->ctx, run->app);
    Finish(run, st ? base::Err() : st.error());
  });
  return run;
}

void FrontDoors::Finish(const std::shared_ptr<ExposeRun>& run, base::Err err) {
  {
    std::lock_guard lk(fd_mu_);
    // The pointer is compared because CancelExpose may have removed this run and a newer one may
    // hold the app's place, which must stay.
    if (auto it = exposing_.find(run->app); it != exposing_.end() && it->second == run) exposing_.erase(it);
    run->err = std::move(err);
  }
  run->cancel();
  // Closed last, so whoever wakes on done finds err already set.
  run->done.Close();
}

// The caller stops waiting but the run goes on. With two waiters, one keeping and one leaving
// bring the count to 0, and background still holds off the cancel in LeaveExpose.
void FrontDoors::KeepExpose(const std::shared_ptr<ExposeRun>& run) {
  std::lock_guard lk(fd_mu_);
  run->waiters--;
  run->background = true;
}

void FrontDoors::LeaveExpose(const std::shared_ptr<ExposeRun>& run) {
  std::lock_guard lk(fd_mu_);
  run->waiters--;
  // Without background, two waiters leaving take the count from 2 to 1, where the run goes on,
  // then to 0, where it is cancelled.
  if (run->waiters > 0 || run->background) return;
  run->cancel();
  if (auto it = exposing_.find(run->app); it != exposing_.end() && it->second == run) exposing_.erase(it);
}

std::optional<DoorAction> FrontDoors::PendingAction() const {
  std::lock_guard lk(fd_mu_);
  return action_;
}

bool FrontDoors::TailnetTrouble() const {
  std::lock_guard lk(fd_mu_);
  return action_.has_value() || static_cast<bool>(door_err_);
}

bool FrontDoors::TailnetOnline(const Project& p) const { return u_.doors.AppView(kTailscaleDoor, p).state == "online"; }

base::Status FrontDoors::AddressOn(const std::string& app) {
  return u_.apps.UpdateIf(app, [](Project& p) {
    if (!p.frontdoor.tailscale_address_off) return false;
    p.frontdoor.tailscale_address_off = false;
    return true;
  });
}

bool FrontDoors::OtherFrontDoor(const Project& p) const {
  if (u_.doors.Ready(kTailscaleDoor)) return true;
  if (!FirstCFDomain(p)) return false;
  // For an app with a Cloudflare domain, a stored token is enough even while that door is not
  // ready.
  return u_.doors.Ready(kCloudflareDoor) || CloudflareToken();
}

// Secrets that cannot be read count as no token, as does an empty value; only the failed read is
// logged.
bool FrontDoors::CloudflareToken() const {
  auto values = u_.keys.keys().Values("host", "private");
  if (!values) {
    u_.log.Logf("qvd: read the host's secrets: {}", values.error().Message());
    return false;
  }
  auto it = values->find("CF_API_TOKEN");
  return it != values->end() && !it->second.empty();
}

std::optional<DomainConf> FrontDoors::CFRouted(const std::string& app) const {
  if (!u_.doors.Ready(kCloudflareDoor)) return std::nullopt;
  auto rec = u_.apps.Get(app);
  if (!rec) return std::nullopt;
  return FirstCFDomain(*rec);
}

void FrontDoors::SetCF(const std::string& app, const std::string& domain, const std::string& state) {
  u_.doors.CloudflareState(app, domain, state);
}

void FrontDoors::CFKick(const std::string& app) {
  if (u_.doors.Ready(kCloudflareDoor)) u_.doors.CloudflareKick(app);
}

api::Domain FrontDoors::DomainView(const Project& p, const DomainConf& d) const {
  return u_.doors.DomainView(p, d);
}

std::vector<std::string> FrontDoors::FullZones() const { return u_.doors.CloudflareZones(); }

base::Status FrontDoors::SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name) {
  return u_.doors.SaveDomain(ctx, app, name);
}

}  // namespace qv::daemon
