// The supervision loop over the apps' copies.
#include "cmd/qvd/daemon/run/supervise.h"

#include "qvd/runtime/services.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/http/client.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// Sleeps in slices of at most 100ms so that a cancelled context is noticed soon: 250ms become 100,
// 100 and 50. Returns true when the whole time has passed and false when the context ended first,
// which is what ends Run.
bool RealSleep(const base::Context& ctx, nanoseconds d) {
  auto until = base::Clock::now() + d;
  while (!ctx.Done()) {
    auto left = until - base::Clock::now();
    if (left <= 0s) return true;
    std::this_thread::sleep_for(std::min<nanoseconds>(left, 100ms));
  }
  return false;
}

// The largest duration: the running time of an app none of whose parts
// gave one.
constexpr nanoseconds kUnknown = nanoseconds::max();

// A due time already in the past gives a negative wait. The lower bound keeps the loop from
// spinning without a pause.
nanoseconds AtLeast10ms(nanoseconds d) { return std::max<nanoseconds>(d, 10ms); }

}  // namespace

// Fills in the parts the loop can't work without, the sleep and the clock. The other members of
// Uses may stay empty and are tested where they are used, except runtime and engine, which are
// used without a test.
Supervisor::Supervisor(Uses u) : u_(std::move(u)) {
  u_.cfg = u_.cfg.Filled();
  if (!u_.sleep) u_.sleep = RealSleep;
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
}

// Null for an app the loop hasn't looked at yet. The pointer leads into the table and is stale
// once a pass drops the app.
const SupApp* Supervisor::Memory(const std::string& app) const {
  auto it = table_.find(app);
  return it == table_.end() ? nullptr : &it->second;
}

bool Supervisor::ShouldRun(const std::string& app) const { return u_.apps && u_.apps->ShouldRun(app); }

// Never waits: nullopt means someone else is working on the app. Without locks the result is an
// empty function, so callers must test it before they call it.
std::optional<Supervisor::Unlock> Supervisor::TryLock(const std::string& app) const {
  if (!u_.locks) return Unlock{};
  auto [unlock, ok] = u_.locks->TryLockApp(app);
  if (!ok) return std::nullopt;
  return Unlock([unlock] { unlock(); });
}

// Error texts from a start pass through here before they are logged.
base::Err Supervisor::Mask(const std::string& app, const base::Err& err) const {
  return u_.errors ? u_.errors->Mask(app, err) : err;
}

void Supervisor::Tell(const std::string& app, const Note& note) const {
  if (u_.notes) u_.notes->Tell(app, note.title, note.text);
}

// Sleeps before the first pass too, so nothing is looked at until Every has gone by.
void Supervisor::Run(const base::Context& ctx) {
  nanoseconds wait = u_.cfg.Every;
  // Nothing else wakes the loop: it sleeps until the earliest moment an
  // app needs attention.
  while (u_.sleep(ctx, wait)) wait = Pass(ctx);
}

// Visits each selected app and returns the shortest wait that one of them asked for, at most Every
// and at least 10ms.
nanoseconds Supervisor::Pass(const base::Context& ctx) {
  nanoseconds wait = u_.cfg.Every;
  std::set<std::string> seen;
  std::vector<std::string> apps = u_.apps ? u_.apps->Selected() : std::vector<std::string>{};
  for (const std::string& app : apps) {
    // Leaves before the clean-up below on purpose: seen is incomplete at this point, and erasing
    // by it would drop the counts of apps not visited yet.
    if (ctx.Done()) return wait;
    seen.insert(app);
    auto it = table_.find(app);
    if (it == table_.end()) {
      SupApp fresh;
      // A daemon restart keeps a looping app looping.
      fresh.looping = u_.apps && u_.apps->HasCrash(app);
      it = table_.emplace(app, std::move(fresh)).first;
    }
    wait = std::min(wait, SuperviseApp(ctx, app, it->second));
  }
  // An app that is no longer selected loses its memory, so it starts with fresh counts if it is
  // selected again.
  std::erase_if(table_, [&](const auto& kv) { return !seen.count(kv.first); });
  return AtLeast10ms(wait);
}

// One look at one app, under its lock: services, then workers, then copies, and the probes last
// with the lock released. Two minimums are gathered on the way: wait, until something is due, and
// running, the shortest time a part has been up.
nanoseconds Supervisor::SuperviseApp(const base::Context& ctx, const std::string& app, SupApp& sup) {
  const SuperviseConfig& cfg = u_.cfg;
  std::optional<Unlock> held = TryLock(app);
  if (!held) return cfg.Every;
  // Released once: the probes may have let it go already.
  Unlock unlock = [h = *held, done = std::make_shared<bool>(false)] {
    // The flag is shared by copies of this function, so ProbeCopies can release the lock early and
    // the call at the end does nothing. Without it the second call could release a lock somebody
    // else has taken since.
    if (*done) return;
    *done = true;
    if (h) h();
  };
  if (!ShouldRun(app)) {
    unlock();
    return cfg.Every;
  }

  std::vector<runtime::Instance> live = u_.runtime->Copies(app);
  // No remembered ids means nothing has been seen live yet, so there is nothing to compare.
  // RestartCrashed stores the ids of the copies it starts itself, which keeps them from looking
  // like somebody else's here.
  if (!sup.ids.empty()) {
    bool unknown = false;
    for (const runtime::Instance& c : live)
      if (!sup.ids.count(c.ID)) unknown = true;
    if (unknown) {
      // Somebody else started new copies: what was counted belongs to
      // copies that are gone.
      sup = SupApp{};
      if (u_.crashes) u_.crashes->DropCrash(app);
    }
  }
  // With nothing live the previous ids stay, so copies started by others later are still
  // recognised as new.
  if (!live.empty()) {
    sup.ids.clear();
    for (const runtime::Instance& c : live) sup.ids.insert(c.ID);
  }

  std::map<int, runtime::Instance> by_number;
  // A copy numbered 0 counts as number 1, the same rule RestartCrashed uses to find it again.
  for (const runtime::Instance& c : live) by_number[std::max(c.Copy, 1)] = c;
  std::set<int> numbers;
  for (const auto& [k, c] : by_number) numbers.insert(k);
  // A copy waiting for its restart stays on the list although it isn't live; one that is neither
  // live nor waiting is forgotten. With 1 live, 2 due and 3 just remembered, numbers becomes {1,
  // 2} and 3 is erased.
  for (auto it = sup.copies.begin(); it != sup.copies.end();) {
    if (it->second.due != Time{}) {
      numbers.insert(it->first);
      ++it;
    } else if (!by_number.count(it->first)) {
      it = sup.copies.erase(it);
    } else {
      ++it;
    }
  }
  // Number 0 stands for the app as a whole when no copy is live or due. It matches no live copy,
  // so its state is missing and the whole app is started again.
  if (numbers.empty()) numbers.insert(0);

  nanoseconds wait = cfg.Every;
  nanoseconds running = kUnknown;

  // The app's services first: its copies need them.
  std::vector<std::string> services = u_.services ? u_.services->ServicesOn(app) : std::vector<std::string>{};
  // Counts of services the app no longer uses go, so they can't cause a restart later.
  std::erase_if(sup.svcs, [&](const auto& kv) {
    return std::find(services.begin(), services.end(), kv.first) == services.end();
  });
  for (const std::string& s : services) {
    if (ctx.Done()) break;
    auto [s_wait, s_running] = SuperviseService(ctx, app, sup, s);
    wait = std::min(wait, s_wait);
    running = std::min(running, s_running);
  }

  // The workers of the current release; the others are forgotten. They
  // are looked at only while a copy of the app is live.
  const std::string rel = u_.apps ? u_.apps->CurrentRelease(app) : "";
  std::vector<runtime::Worker> workers = u_.workers ? u_.workers->CurrentWorkers(app) : std::vector<runtime::Worker>{};
  std::erase_if(sup.wrks, [&](const auto& kv) {
    return std::none_of(workers.begin(), workers.end(), [&](const runtime::Worker& w) { return w.Name == kv.first; });
  });
  if (!live.empty() && !rel.empty()) {
    for (const runtime::Worker& w : workers) {
      if (ctx.Done()) break;
      auto [w_wait, w_running] = SuperviseWorker(ctx, app, sup, rel, w);
      wait = std::min(wait, w_wait);
      running = std::min(running, w_running);
    }
  }

  std::vector<std::pair<int, runtime::Instance>> probes;
  for (int k : numbers) {
    SupCopy& part = sup.copies[k];
    auto lc = by_number.find(k);
    runtime::State state = runtime::State::kMissing;
    if (lc != by_number.end()) {
      auto [sctx, cancel] = base::Context::WithTimeout(
          ctx, std::chrono::duration_cast<base::Clock::duration>(cfg.StatusTimeout));
      auto got = u_.engine->Status(sctx, lc->second.ID);
      cancel();
      if (!got) {
        if (!ctx.Done()) u_.log.Logf("qvd: supervise {}: state unknown: {}", app, got.error().Message());
        // An unknown state is not a crash, but it also must not count as time running well, so the
        // shortest running time falls to zero.
        running = 0ns;
        continue;
      }
      state = *got;
    }
    // A paused copy is neither restarted nor counted, and running keeps its value. If nothing else
    // gives a time, CrashOver gets nullopt.
    if (state == runtime::State::kPaused) continue;
    const Time now = u_.now();
    // A zero due means that no restart is planned. When one is planned, this block is skipped and
    // the copy goes straight to the due check, so the same crash isn't counted on each pass.
    if (part.due == Time{}) {
      if (state == runtime::State::kRunning) {
        if (part.up_since == Time{}) part.up_since = now;
        // The first sight of a running copy sets probed to now, so its first probe comes a full
        // ProbeEvery later and it has time to start up.
        if (part.probed == Time{}) part.probed = now;
        if (now - part.probed >= cfg.ProbeEvery) {
          part.probed = now;
          probes.emplace_back(k, lc->second);
        }
        running = std::min<nanoseconds>(running, now - part.up_since);
        continue;
      }
      // Crashed gets part so that it can set due, which is read right below. Without u_.crashes
      // due stays zero, which lies before now, and the restart happens at once.
      if (u_.crashes) u_.crashes->Crashed(app, sup, part, now, CrashCause::kStopped, cfg);
      if (lc != by_number.end() && u_.copies) u_.copies->DropCopy(app, lc->second);
    }
    if (part.due <= now) {
      RestartCrashed(ctx, app, sup, k);
    } else {
      wait = std::min<nanoseconds>(wait, part.due - now);
    }
    running = 0ns;
  }

  if (u_.crashes)
    u_.crashes->CrashOver(app, sup, running == kUnknown ? std::nullopt : std::optional<nanoseconds>(running), cfg);
  // Comes last because it gives up the lock: after it, nothing above may be relied on without
  // another look.
  if (!probes.empty()) wait = std::min(wait, ProbeCopies(ctx, app, sup, probes, unlock));
  unlock();
  return AtLeast10ms(wait);
}

// True when the copy answers at all with a status below 500: a 404 or a 302 counts as alive, a 503
// does not. A set u_.probe replaces the request altogether.
bool Supervisor::Probe(const base::Context& ctx, const runtime::Instance& copy) {
  if (u_.probe) return u_.probe(ctx, copy, u_.cfg.ProbeTimeout);
  auto [pctx, cancel] =
      base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(u_.cfg.ProbeTimeout));
  // A fresh connection each time, no proxy, redirects not followed: the
  // redirect itself is the answer.
  http::Client c(http::ClientOptions::Tcp(copy.IP, copy.Port == 0 ? 8080 : copy.Port));
  http::Request req;
  req.target = "/";
  auto r = c.Do(pctx, req);
  cancel();
  if (!r) return ctx.Done();  // a daemon that stops holds nothing against the app
  return r->status < 500;
}

nanoseconds Supervisor::ProbeCopies(const base::Context& ctx, const std::string& app, SupApp& sup,
                                    const std::vector<std::pair<int, runtime::Instance>>& list,
                                    const Unlock& unlock) {
  const SuperviseConfig& cfg = u_.cfg;
  // Probes may take up to ProbeTimeout, and a publish or stop shouldn't have to wait for them. The
  // live list and ShouldRun are therefore read again below before a copy is dropped.
  unlock();
  // char and not bool: vector<bool> packs several entries into one byte, and threads writing
  // neighbouring entries would race.
  std::vector<char> answered(list.size(), 0);
  {
    // The threads are joined when this block ends, so answered is complete afterwards. Running
    // them together takes about as long as the slowest probe, not the sum.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < list.size(); ++i)
      tasks.emplace_back([&, i] { answered[i] = Probe(ctx, list[i].second) ? 1 : 0; });
  }
  if (ctx.Done()) return cfg.Every;
  std::vector<std::pair<int, runtime::Instance>> hung;
  for (size_t i = 0; i < list.size(); ++i) {
    SupCopy& part = sup.copies[list[i].first];
    if (answered[i]) {
      part.misses = 0;
    } else if (++part.misses >= 3) {
      hung.push_back(list[i]);
    }
  }
  if (hung.empty()) return cfg.Every;
  std::optional<Unlock> again = TryLock(app);
  // The misses stay counted, so if the lock is busy now, the next missed probe finds the copy hung
  // again.
  if (!again) return cfg.Every;
  auto release = [&] {
    if (*again) (*again)();
  };
  if (!ShouldRun(app)) {
    release();
    return cfg.Every;
  }
  std::set<std::string> live;
  for (const runtime::Instance& c : u_.runtime->Copies(app)) live.insert(c.ID);
  nanoseconds answer = cfg.Every;
  for (const auto& [k, copy] : hung) {
    // The copy may have been replaced while the lock was free; its successor must not be blamed
    // for its silence.
    if (!live.count(copy.ID)) continue;
    SupCopy& part = sup.copies[k];
    const Time now = u_.now();
    if (u_.crashes) u_.crashes->Crashed(app, sup, part, now, CrashCause::kNotAnswering, cfg);
    if (u_.copies) u_.copies->DropCopy(app, copy);
    answer = std::min<nanoseconds>(answer, AtLeast10ms(part.due - now));
  }
  release();
  return answer;
}

// The app's lock must be held. Number 0 stops and starts the whole app, another number just that
// copy. The due time is cleared first, so that a failed start can plan the next attempt through
// Crashed.
void Supervisor::RestartCrashed(const base::Context& ctx, const std::string& app, SupApp& sup, int k) {
  const SuperviseConfig& cfg = u_.cfg;
  sup.copies[k].due = Time{};
  base::Status st = base::Ok();
  if (k == 0) {
    st = u_.runtime->Stop(ctx, app);
  } else {
    for (const runtime::Instance& c : u_.runtime->Copies(app))
      if (std::max(c.Copy, 1) == k) st = u_.runtime->StopCopy(ctx, app, c.ID);
  }
  // The app went offline during the stop, and stopped is how it should stay.
  if (st && !ShouldRun(app)) return;
  if (st) {
    if (k == 0) {
      st = u_.copies ? u_.copies->StartAppLocked(ctx, app) : base::Status(base::New("qvd: no app starts"));
    } else {
      st = u_.copies ? u_.copies->StartCopy(ctx, app, k) : base::Status(base::New("qvd: no copy starts"));
    }
  }
  // A start cut short by the daemon's own shutdown says nothing about the app, so it is neither
  // counted nor logged.
  if (ctx.Done()) return;
  if (!st) {
    base::Err err = Mask(app, st.error());
    u_.log.Logf("qvd: supervise {}: start: {}", app, err.Message());
    if (u_.crashes) u_.crashes->Crashed(app, sup, sup.copies[k], u_.now(), CrashCause::kDidNotStart, cfg);
    return;
  }
  if (ShouldRun(app)) {
    const Time now = u_.now();
    std::vector<runtime::Instance> live = u_.runtime->Copies(app);
    // Without the new ids the next pass would take these copies for somebody else's and throw the
    // crash counts away.
    sup.ids.clear();
    for (const runtime::Instance& c : live) sup.ids.insert(c.ID);
    if (k == 0) {
      // The entry for the whole app gives way to one per real copy, each counted as up and probed
      // from now.
      sup.copies.erase(0);
      for (const runtime::Instance& c : live) sup.copies[std::max(c.Copy, 1)] = SupCopy{{}, 0, now, now};
    }
    if (k != 0) {
      SupCopy& part = sup.copies[k];
      part.probed = now;
      part.up_since = now;
    }
    Tell(app, AppRunningNote());
    return;
  }
  // Taken offline while it started again.
  if (base::Status stop = u_.runtime->Stop(base::Context::WithoutCancel(ctx), app); !stop)
    u_.log.Logf("qvd: ERROR stopping {}, taken offline while it started again: {}", app, stop.error().Message());
}

}  // namespace qv::daemon

namespace qv::daemon {

// Returns how long to wait and how long the worker has been running; the latter is zero unless it
// runs, which keeps the app from passing as recovered.
std::pair<nanoseconds, nanoseconds> Supervisor::SuperviseWorker(const base::Context& ctx, const std::string& app,
                                                                SupApp& sup, const std::string& rel,
                                                                const runtime::Worker& w) {
  const SuperviseConfig& cfg = u_.cfg;
  SupCopy& part = sup.wrks[w.Name];
  const Time now = u_.now();
  if (part.due == Time{}) {
    std::optional<runtime::Instance> found;
    // The name alone isn't enough: a worker of an earlier release counts as missing, so it gets
    // replaced by one of rel.
    for (const runtime::Instance& i : u_.runtime->Workers(app))
      if (i.Worker == w.Name && i.Release == rel) found = i;
    std::optional<runtime::State> state;
    if (found) {
      auto [sctx, cancel] = base::Context::WithTimeout(
          ctx, std::chrono::duration_cast<base::Clock::duration>(cfg.StatusTimeout));
      auto got = u_.engine->Status(sctx, found->ID);
      cancel();
      if (!got) {
        if (!ctx.Done())
          u_.log.Logf("qvd: supervise {}'s worker {}: state unknown: {}", app, w.Name, got.error().Message());
        return {cfg.Every, 0ns};
      }
      state = *got;
    }
    if (state == runtime::State::kRunning) {
      if (part.up_since == Time{}) part.up_since = now;
      return {cfg.Every, now - part.up_since};
    }
    // state is empty when no matching worker was found. It then equals neither running nor paused
    // and falls through to the crash count.
    if (state == runtime::State::kPaused) return {cfg.Every, 0ns};
    // Gone, stopped, or only one of another release still running.
    if (u_.crashes) {
      u_.crashes->WorkerCrashed(app, sup, part, now, false, cfg, w.Name);
    } else {
      CountCrash(sup, part, now, cfg);
    }
  }
  if (part.due > now) return {part.due - now, 0ns};
  RestartWorker(ctx, app, sup, rel, w);
  return {cfg.Every, 0ns};
}

// A failed stop is just logged and the start is tried all the same; its result decides whether
// another crash is counted.
void Supervisor::RestartWorker(const base::Context& ctx, const std::string& app, SupApp& sup, const std::string& rel,
                               const runtime::Worker& w) {
  const SuperviseConfig& cfg = u_.cfg;
  sup.wrks[w.Name].due = Time{};
  // Whatever runs under this name goes first, also one of an older release.
  for (const runtime::Instance& i : u_.runtime->Workers(app)) {
    if (i.Worker != w.Name) continue;
    if (base::Status st = u_.runtime->StopWorker(ctx, app, i.ID); !st)
      u_.log.Logf("qvd: supervise {}: stop worker {}: {}", app, i.ID, st.error().Message());
  }
  base::Status st = u_.workers ? u_.workers->RestartWorker(ctx, app, rel, w)
                                    : base::Status(base::New("qvd: no worker starts"));
  // As with copies, a cancelled context ends here without counting a crash.
  if (ctx.Done()) return;
  if (!st) {
    base::Err err = Mask(app, st.error());
    u_.log.Logf("qvd: supervise {}: start worker {}: {}", app, w.Name, err.Message());
    SupCopy& part = sup.wrks[w.Name];
    if (u_.crashes) {
      u_.crashes->WorkerCrashed(app, sup, part, u_.now(), true, cfg, w.Name);
    } else {
      CountCrash(sup, part, u_.now(), cfg);
    }
    return;
  }
  if (ShouldRun(app)) {
    const Time now = u_.now();
    SupCopy& part = sup.wrks[w.Name];
    part.probed = now;
    part.up_since = now;
    Tell(app, WorkerRunningNote(w.Name));
    return;
  }
  // Taken offline while the worker started again.
  if (u_.workers) u_.workers->StopWorkers(base::Context::WithoutCancel(ctx), app);
}

// Works like SuperviseWorker, but asks the engine directly by the service's id instead of
// searching a list of the runtime.
std::pair<nanoseconds, nanoseconds> Supervisor::SuperviseService(const base::Context& ctx, const std::string& app,
                                                                 SupApp& sup, const std::string& service) {
  const SuperviseConfig& cfg = u_.cfg;
  SupCopy& part = sup.svcs[service];
  const Time now = u_.now();
  if (part.due == Time{}) {
    auto [sctx, cancel] =
        base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(cfg.StatusTimeout));
    auto got = u_.engine->Status(sctx, runtime::ServiceID(app, service));
    cancel();
    if (!got) {
      if (!ctx.Done())
        u_.log.Logf("qvd: supervise {}'s {}: state unknown: {}", app, service, got.error().Message());
      return {cfg.Every, 0ns};
    }
    if (*got == runtime::State::kRunning) {
      if (part.up_since == Time{}) part.up_since = now;
      return {cfg.Every, now - part.up_since};
    }
    if (*got == runtime::State::kPaused) return {cfg.Every, 0ns};
    // A service that isn't tracked was not known to be running, so its absence is no crash: it is
    // started at once, without a count or a delay.
    if (!u_.services || !u_.services->ServiceTracked(app, service)) {
      RestartService(ctx, app, sup, service);
      return {cfg.Every, 0ns};
    }
    if (u_.crashes) {
      u_.crashes->ServiceCrashed(app, sup, part, now, false, cfg, service);
    } else {
      CountCrash(sup, part, now, cfg);
    }
  }
  // A crash counted just above normally lands here with a due time ahead; once that time has come,
  // a later pass goes on to the restart.
  if (part.due > now) return {part.due - now, 0ns};
  RestartService(ctx, app, sup, service);
  return {cfg.Every, 0ns};
}

void Supervisor::RestartService(const base::Context& ctx, const std::string& app, SupApp& sup,
                                const std::string& service) {
  const SuperviseConfig& cfg = u_.cfg;
  sup.svcs[service].due = Time{};
  base::Status st = u_.services ? u_.services->StartService(ctx, app, service)
                                     : base::Status(base::New("qvd: no service starts"));
  if (ctx.Done()) return;
  if (!st) {
    base::Err err = Mask(app, st.error());
    u_.log.Logf("qvd: supervise {}: start {}: {}", app, service, err.Message());
    SupCopy& part = sup.svcs[service];
    if (u_.crashes) {
      u_.crashes->ServiceCrashed(app, sup, part, u_.now(), true, cfg, service);
    } else {
      CountCrash(sup, part, u_.now(), cfg);
    }
    return;
  }
  std::vector<std::string> on = u_.services ? u_.services->ServicesOn(app) : std::vector<std::string>{};
  // Starting takes time, and meanwhile the app may have gone offline or stopped using this
  // service. In either case the service just started is stopped again below, with a context that a
  // shutdown can't cancel.
  if (ShouldRun(app) && std::find(on.begin(), on.end(), service) != on.end()) {
    const Time now = u_.now();
    SupCopy& part = sup.svcs[service];
    part.probed = now;
    part.up_since = now;
    Tell(app, DatabaseRunningNote(runtime::ServiceLabel(service)));
    return;
  }
  if (u_.services)
    if (base::Status stop = u_.services->StopService(base::Context::WithoutCancel(ctx), app, service); !stop)
      u_.log.Logf("qvd: ERROR stopping {}'s {}: {}", app, service, stop.error().Message());
}

}  // namespace qv::daemon
