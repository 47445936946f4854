// Automatic copies: the load history of each app and the changes it starts.
#include "cmd/qvd/daemon/run/autocopies.h"

#include <algorithm>
#include <set>

#include "cmd/qvd/daemon/model/record.h"

namespace qv::daemon {

using namespace std::chrono_literals;

namespace {

// The gap between the two thresholds keeps the count from swinging. Two copies of one CPU are busy
// at 1.6 CPUs; going back from three to two needs every sample at or below 0.6 * 2 = 1.2.
constexpr double kAddAt = 0.8;
constexpr double kRemoveAt = 0.6;
constexpr auto kAddWindow = std::chrono::minutes(2);
constexpr auto kRemoveWindow = std::chrono::minutes(10);
constexpr auto kBetween = std::chrono::seconds(180);

// An interval in whole microseconds, rounded toward zero.
double Micros(std::chrono::system_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A copy counts as fully busy when it keeps one CPU busy, even where it
// may use more.
double CPUShare(const Project& p) {
  // A missing or zero size counts as the standard one. The cap means that a copy allowed 4 CPUs is
  // full at 1.0, while one allowed 0.5 is full at 0.5.
  double cpus = p.resources && p.resources->cpus > 0 ? p.resources->cpus : api::SizeStandard.cpus;
  return std::min(cpus, 1.0);
}

}  // namespace

std::string AutoBackLine(int count) {
  if (count == 1) return "Back to 1 copy: quiet";
  return "Back to " + std::to_string(count) + " copies: quiet";
}

int SetCopies(const Project& p) {
  // Clamped as a 64-bit value before narrowing, so a huge number can't wrap: no record or 0 gives
  // 1, and 9 gives 4.
  return static_cast<int>(std::clamp<int64_t>(p.resources ? p.resources->copies : 0, 1, 4));
}

AutoCopies::AutoCopies(Uses u) : u_(std::move(u)) {
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
}

// Adds a sample, trims the history and tells whether the app is busy enough for another copy.
// Trimming drops the oldest sample only while the next one alone still reaches back ten minutes,
// so Covers can still succeed for the longer window.
bool AutoCopies::App::Record(const AutoSample& s, int live) {
  samples.push_back(s);
  while (samples.size() >= 2 && !(samples[1].from > s.at - kRemoveWindow)) samples.erase(samples.begin());
  if (live == 0 || !Covers(s.at, kAddWindow)) return false;
  std::optional<double> share = AddShare(s.at);
  if (!share) return false;
  if (*share < kAddAt) {
    // Load under the threshold ends the busy spell, which lets AddCopy tell the owner again if a
    // later spell also finds the computer full.
    full = false;
    return false;
  }
  return true;
}

bool AutoCopies::App::Covers(Time now, std::chrono::nanoseconds window) const {
  if (samples.empty()) return false;
  const AutoSample& last = samples.back();
  // The start may be late by the length of the newest sample, because samples rarely line up with
  // the window. With 30 s samples, a two-minute window counts as covered from 90 s of history.
  return !(samples.front().from > now - window + (last.at - last.from));
}

std::optional<double> AutoCopies::App::AddShare(Time now) const {
  double used = 0, room = 0;
  for (const AutoSample& s : samples) {
    // Samples that began before the window are left out whole. Summing before dividing weighs each
    // by its room: 90 of 120 and 110 of 120 give 200 / 240, about 0.83, which is busy although the
    // first alone is not.
    if (s.from < now - kAddWindow) continue;
    used += s.used;
    room += s.room;
  }
  if (room <= 0) return std::nullopt;
  return used / room;
}

bool AutoCopies::App::Fits(Time now, int n, double share) const {
  for (const AutoSample& s : samples) {
    if (!(s.at > now - kRemoveWindow)) continue;
    // Each sample must fit by itself, so one peak in ten minutes blocks the removal. A 60 s sample
    // with share 1 and n = 2 allows 0.6 * 60,000,000 * 2 = 72,000,000 microseconds of CPU time.
    if (s.used > kRemoveAt * Micros(s.at - s.from) * share * n) return false;
  }
  return true;
}

void AutoCopies::Sample(const Project& p, const UsageSample& s) {
  const int set = SetCopies(p);
  const int top = static_cast<int>(CopiesTop(p));
  // When the set count already reaches the top there is no range to move in, and a sample with no
  // copies measured says nothing about load.
  if (set >= top || s.both == 0) return;
  const double share = CPUShare(p);
  bool add = false, remove = false;
  {
    std::lock_guard lk(mu_);
    App& a = apps_[p.id];
    const int live = u_.copies ? static_cast<int>(u_.copies->CopiesOf(p.id).size()) : 0;
    AutoSample sample{s.from, s.at, s.used, Micros(s.at - s.from) * share * s.both};
    const bool busy = a.Record(sample, live);
    // The sample is recorded before this test, so history keeps growing while a change is under
    // way or the 180 s pause after one lasts.
    if (a.busy || live == 0 || (a.changed != Time{} && s.at - a.changed < kBetween)) return;
    if (busy && live < top) {
      // The flag is set under the lock and stays until Change clears it, so the samples in between
      // can't start a second change for the app.
      a.busy = add = true;
    } else if (live > set && a.Covers(s.at, kRemoveWindow) && a.Fits(s.at, live - 1, share)) {
      a.busy = remove = true;
    }
  }
  if (add || remove) {
    const std::string app = p.id;
    // Started after mu_ is released: without a background runner the task runs right here, and
    // Change takes the same mutex.
    Run([this, app, add](const base::Context&) { Change(app, add); });
  }
}

bool AutoCopies::ShouldRun(const std::string& app) const { return u_.apps && u_.apps->ShouldRun(app); }

std::optional<AutoCopies::Unlock> AutoCopies::TryLock(const std::string& app) const {
  // No lock table gives an empty unlock function, which Change tests before calling. That differs
  // from nullopt, which means someone else holds the app's lock.
  if (!u_.locks) return Unlock{};
  auto [unlock, ok] = u_.locks->TryLockApp(app);
  if (!ok) return std::nullopt;
  return Unlock([unlock] { unlock(); });
}

void AutoCopies::Tell(const std::string& app, const std::string& text) const {
  if (u_.notes) u_.notes->Tell(app, "Copies", text);
}

void AutoCopies::Run(std::function<void(const base::Context&)> task) {
  if (u_.go) return u_.go(std::move(task));
  task(u_.ctx);
}

void AutoCopies::Forget() {
  std::lock_guard lk(mu_);
  // An entry with a change under way stays, because Change still has to find it to clear the flag
  // and note the time.
  std::erase_if(apps_, [&](const auto& kv) { return !kv.second.busy && (!u_.copies || u_.copies->CopiesOf(kv.first).empty()); });
}

void AutoCopies::Change(const std::string& app, bool add) {
  bool tried = false;
  // Doesn't wait for the lock: if a publish or restart holds it, this attempt is dropped and a
  // later sample may try again.
  if (std::optional<Unlock> unlock = TryLock(app)) {
    // The record and the live copies are read anew under the lock, since the app may have been
    // changed or stopped after the sample was taken.
    std::optional<Project> rec = u_.apps ? u_.apps->Record(app) : std::nullopt;
    const bool go = rec && ShouldRun(app) && !(u_.active_job && u_.active_job(app));
    std::vector<runtime::Instance> live = go && u_.copies ? u_.copies->CopiesOf(app) : std::vector<runtime::Instance>{};
    if (!live.empty()) {
      tried = add ? AddCopy(app, *rec, live, "Added a copy: busy") : RemoveCopy(app, *rec, live, AutoBackLine);
    }
    if (*unlock) (*unlock)();
  }
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) return;
  it->second.busy = false;
  // An attempt that tried nothing leaves the next sample free to try.
  if (tried) it->second.changed = u_.now();
}

// The result tells whether a start was attempted, not whether it worked. A failed start returns
// true, so Change begins the pause and a broken app isn't started again at every sample; refusals
// for lack of room return false.
bool AutoCopies::AddCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                         const std::string& note) {
  const int n = static_cast<int>(live.size());
  if (n >= static_cast<int>(CopiesTop(p))) return false;
  if (u_.room && u_.room->RoomHolds(p)) return false;
  bool fits = !(u_.room && u_.room->MemoryLow());
  if (fits && u_.admission) fits = static_cast<bool>(u_.admission->AdmitCopies(app, n + 1));
  // The app that holds make room may have background apps paused for it.
  if (!fits && u_.room)
    fits = u_.room->MakeRoomFor(
        app, [&] { return !u_.admission || static_cast<bool>(u_.admission->AdmitCopies(app, n + 1)); });
  if (!fits) {
    bool tell = false;
    {
      std::lock_guard lk(mu_);
      auto it = apps_.find(app);
      // Told once per busy spell; Record resets the flag when load drops.
      if (it != apps_.end() && !it->second.full) tell = it->second.full = true;
    }
    if (tell) Tell(app, "Couldn't add a copy: this computer is full.");
    return false;
  }
  std::set<int> taken;
  // The lowest free number is taken, so with copies 1 and 3 live the new one is 2. A copy numbered
  // 0 counts as 1.
  for (const runtime::Instance& c : live) taken.insert(std::max(c.Copy, 1));
  int k = 1;
  while (taken.count(k)) ++k;
  auto mask = [&](const base::Err& e) { return u_.errors ? u_.errors->Mask(app, e) : e; };
  auto started =
      u_.copies ? u_.copies->StageCopy(u_.ctx, app, k) : base::Result<runtime::Instance>(base::New("qvd: no starts"));
  if (!started) {
    u_.log.Logf("qvd: automatic copies of {}: start copy {}: {}", app, k, mask(started.error()).Message());
    return true;
  }
  base::Status checked = u_.copies ? u_.copies->CheckCopy(u_.ctx, *started) : base::Ok();
  // The app is asked for again after the check, as it may have been turned off while the copy
  // started; a healthy copy is then discarded too.
  if (!checked || !ShouldRun(app)) {
    if (u_.copies) u_.copies->DiscardCopy(base::Context::WithoutCancel(u_.ctx), app, *started);
    if (!checked)
      u_.log.Logf("qvd: automatic copies of {}: copy {}: {}", app, k, mask(checked.error()).Message());
    return true;
  }
  // PromoteApp needs the full set, so the live copies are read again in case one went away during
  // the start. Sorting puts the lowest number first, and PromoteApp takes release and parameters
  // from that one.
  std::vector<runtime::Instance> set = u_.copies ? u_.copies->CopiesOf(app) : live;
  set.push_back(*started);
  std::sort(set.begin(), set.end(),
            [](const runtime::Instance& a, const runtime::Instance& b) { return a.Copy < b.Copy; });
  if (u_.copies) (void)u_.copies->PromoteApp(base::Context::WithoutCancel(u_.ctx), app, set);
  Tell(app, note);
  return true;
}

bool AutoCopies::RemoveCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                            const std::function<std::string(int)>& note) {
  // Since SetCopies is at least 1, passing this test means two or more copies are live, so the
  // rest can't be empty.
  if (SetCopies(p) >= static_cast<int>(live.size())) return false;
  size_t pick = 0;
  for (size_t i = 1; i < live.size(); ++i)
    if (live[i].Copy > live[pick].Copy) pick = i;
  std::vector<runtime::Instance> rest;
  for (const runtime::Instance& c : live)
    if (c.ID != live[pick].ID) rest.push_back(c);
  if (u_.copies) {
    // Removal is a promotion of the remaining copies: the one left out leaves the routes first and
    // is then drained and stopped.
    base::Done gone = u_.copies->PromoteApp(base::Context::WithoutCancel(u_.ctx), app, rest);
    // The note comes once the removed copy is gone (or the daemon stops).
    while (!gone.WaitFor(100ms) && !u_.ctx.Done()) {
    }
  }
  Tell(app, note(static_cast<int>(rest.size())));
  return true;
}

void AutoCopies::StopAdded(const base::Context& ctx, const std::vector<std::string>& apps) {
  for (const std::string& app : apps) {
    std::optional<Project> rec = u_.apps ? u_.apps->Record(app) : std::nullopt;
    if (!rec) continue;
    const int set = SetCopies(*rec);
    if (set >= static_cast<int>(CopiesTop(*rec))) continue;
    std::vector<runtime::Instance> live = u_.copies ? u_.copies->CopiesOf(app) : std::vector<runtime::Instance>{};
    std::sort(live.begin(), live.end(),
              [](const runtime::Instance& a, const runtime::Instance& b) { return a.Copy < b.Copy; });
    // After sorting, the lowest numbers are kept. With a set count of 2 and copies 1 to 4 live, 3
    // and 4 are stopped; a failed stop is logged and the loop goes on.
    const size_t keep = std::min<size_t>(set, live.size());
    for (size_t i = keep; i < live.size(); ++i)
      if (base::Status st = u_.copies ? u_.copies->StopCopy(ctx, app, live[i]) : base::Ok(); !st)
        u_.log.Logf("qvd: stop {}'s added copy {}: {}", app, live[i].Copy, st.error().Message());
  }
}

}  // namespace qv::daemon
