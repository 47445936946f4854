// Starting the apps again after the daemon's restart, and trying again those
// whose start failed.
#include "cmd/qvd/daemon/run/reboot.h"

#include <algorithm>
#include <thread>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/record.h"

namespace qv::daemon {

using namespace std::chrono_literals;

namespace {

// Sleeps in slices of at most 100ms so that a cancelled context is noticed soon. True means the
// full time passed, false that the context ended first. The deadline is fixed at the start, so
// slices that overrun don't add up.
bool RealSleep(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto until = base::Clock::now() + d;
  while (!ctx.Done()) {
    auto left = until - base::Clock::now();
    if (left <= 0s) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 100ms));
  }
  return false;
}

// The failure as the alert shows it: a catalogued error as it is, anything
// else the internal error of "starting the app" with its text as evidence.
errors::Error AsCatalogued(const base::Err& err) {
  if (const auto* e = base::As<errors::Error>(err)) return *e;
  return CatalogErr("QV-MACHINE-004", {{"action", "starting the app"}}, err.Message());
}

}  // namespace

// Only these four get defaults; the other hooks may stay empty and are tested where they are
// called.
BootStarts::BootStarts(Uses u) : u_(std::move(u)) {
  if (!u_.sleep) u_.sleep = RealSleep;
  if (u_.retry <= 0s) u_.retry = 10s;
  if (u_.retry_max <= 0s) u_.retry_max = 120s;
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
}

void BootStarts::Waiting(const base::Err& down) {
  const Time now = u_.now();
  std::vector<std::string> apps = u_.boot_apps ? u_.boot_apps() : std::vector<std::string>{};
  for (const std::string& app : apps) {
    base::Err mapped = u_.error_as ? u_.error_as(app, down) : down;
    errors::Error last = AsCatalogued(mapped);
    std::lock_guard lk(mu_);
    // Repeated calls while the engine is down keep the first entry, so the ten minutes in Alert
    // aren't started afresh.
    if (boot_.count(app)) continue;
    boot_[app] = std::make_shared<Try>(Try{now, last});
  }
}

void BootStarts::Hold(const std::vector<std::string>& apps) {
  if (apps.empty()) return;
  const Time now = u_.now();
  std::lock_guard lk(mu_);
  // An entry the engine's absence made keeps when it was first owed and
  // its last failure.
  for (const std::string& app : apps)
    if (!boot_.count(app)) boot_[app] = std::make_shared<Try>(Try{now, std::nullopt});
}

void BootStarts::RestartApps(const base::Context& ctx) {
  std::vector<std::string> apps = u_.boot_apps ? u_.boot_apps() : std::vector<std::string>{};
  // All apps are entered before the first one starts, so Pending also lists those still waiting
  // their turn.
  Hold(apps);
  for (const std::string& app : apps) {
    if (ctx.Done()) break;
    StartOne(ctx, app);
  }
  if (u_.refresh_routes) u_.refresh_routes();
}

void BootStarts::StartOne(const base::Context& ctx, const std::string& app) {
  TryRef t;
  {
    std::lock_guard lk(mu_);
    auto it = boot_.find(app);
    if (it == boot_.end()) it = boot_.emplace(app, std::make_shared<Try>(Try{u_.now(), std::nullopt})).first;
    // The pointer identifies this series of attempts. If the entry is erased and made again under
    // the same app, the pointers differ and the old series stops.
    t = it->second;
  }
  // The first attempt is the retry's: under the app's lock, with the same
  // checks, so a user's start or publish meanwhile wins.
  Once got = TryOnce(ctx, app, t);
  if (got.done) return;
  if (ctx.Done()) return;
  u_.log.Logf("qvd: restart app {}: {}", app, got.err.Message());
  if (!Failed(app, t, got.err)) return;
  // app and t are copied because the task outlives this call. this is a bare pointer, so the
  // object must outlive its tasks.
  auto task = [this, app, t](const base::Context& c) { Retry(c, app, t); };
  if (u_.go) u_.go(std::move(task));
}

void BootStarts::Retry(const base::Context& ctx, const std::string& app, const TryRef& t) {
  auto wait = u_.retry;
  for (;;) {
    if (!u_.sleep(ctx, wait)) return;
    Once got = TryOnce(ctx, app, t);
    if (got.started && u_.refresh_routes) u_.refresh_routes();
    // Checked before Failed, so an attempt cut short by cancellation isn't recorded as the app's
    // last failure.
    if (got.done || ctx.Done()) return;
    u_.log.Logf("qvd: restart app {}: {}", app, got.err.Message());
    bool go_on = Failed(app, t, got.err);
    // With the defaults the waits are 10, 20, 40, 80 and then 120 seconds each time.
    wait = std::min(wait * 2, u_.retry_max);
    if (!go_on) return;
  }
}

// Returns started, done and the error. Done without started means there was nothing left to do;
// neither means try again.
BootStarts::Once BootStarts::TryOnce(const base::Context& ctx, const std::string& app, const TryRef& t) {
  Unlock unlock = u_.lock_app ? u_.lock_app(app) : Unlock{};
  auto release = [&] {
    if (unlock) unlock();
  };
  std::optional<Project> rec = u_.record ? u_.record(app) : std::nullopt;
  const bool owed = rec && !rec->offline && !rec->paused_by && u_.has_release && u_.has_release(app);
  // Checked under the app's lock, since the user may have started the app, taken it offline or
  // ended this series while we waited for it.
  if (!owed || (u_.live && u_.live(app)) || !IsTry(app, t)) {
    EndTry(app, t);
    release();
    return {false, true, {}};
  }
  base::Context marked = base::Context::WithValue(ctx, BootMark{});
  base::Status st = u_.start_locked ? u_.start_locked(marked, app) : base::Status(base::New("qvd: no app starts"));
  // The entry stays on failure: Failed needs it to record the error and let the retries go on.
  if (!st) {
    release();
    return {false, false, st.error()};
  }
  // Before the lock is released, so whoever takes it next no longer finds the app pending.
  EndTry(app, t);
  release();
  return {true, true, {}};
}

bool BootStarts::Failed(const std::string& app, const TryRef& t, const base::Err& err) {
  errors::Error last = AsCatalogued(err);
  std::lock_guard lk(mu_);
  auto it = boot_.find(app);
  if (it == boot_.end() || it->second != t) return false;
  t->last = std::move(last);
  return true;
}

bool BootStarts::IsTry(const std::string& app, const TryRef& t) const {
  std::lock_guard lk(mu_);
  auto it = boot_.find(app);
  return it != boot_.end() && it->second == t;
}

void BootStarts::EndTry(const std::string& app, const TryRef& t) {
  std::lock_guard lk(mu_);
  auto it = boot_.find(app);
  if (it != boot_.end() && it->second == t) boot_.erase(it);
}

// Doesn't stop a running retry; that one finds its entry gone at its next attempt and ends.
void BootStarts::UserTook(const std::string& app) {
  std::lock_guard lk(mu_);
  boot_.erase(app);
}

std::vector<std::string> BootStarts::Pending(const std::string& except) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [app, t] : boot_)
    if (app != except) out.push_back(app);
  return out;
}

std::optional<StartAlert> BootStarts::Alert(const Project& p, bool sandbox_up) const {
  if (p.offline) return std::nullopt;
  // Copied out under mu_, so the live hook below is called without holding it.
  Time first;
  std::optional<errors::Error> last;
  {
    std::lock_guard lk(mu_);
    auto it = boot_.find(p.id);
    if (it == boot_.end()) return std::nullopt;
    first = it->second->first;
    last = it->second->last;
  }
  // An app that is only queued has no failure yet and raises nothing. One first owed at 12:00 that
  // keeps failing raises the alert from 12:10.
  if (!last || u_.now() - first < 600s) return std::nullopt;
  if (sandbox_up && u_.live && u_.live(p.id)) return std::nullopt;
  StartAlert a;
  a.kind = "start";
  a.project = p.id;
  a.title = p.name + " didn't start after the computer restarted";
  a.body = "It hasn't started since this computer restarted. Quorvane keeps trying. See why: `quorvane logs " + p.name +
           "`. Last try: " + last->sentence + " (" + last->id + ")";
  a.first = first;
  return a;
}

}  // namespace qv::daemon
