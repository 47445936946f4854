// Priority and making room: the rules of which apps give way, and how
// they are put back.
#include "cmd/qvd/daemon/run/room.h"

#include <algorithm>

#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/model/project_views.h"

namespace qv::daemon {

using namespace std::chrono_literals;

namespace {

bool IsBackground(const Project& p) { return p.priority == "background"; }

// Copies an app keeps while another one has make room: its set number held within 1 to 4. A record
// without resources counts as 0 and gives 1, a set 2 gives 2, a set 9 gives 4.
int BaseCopies(const Project& p) {
  return static_cast<int>(std::clamp<int64_t>(p.resources ? p.resources->copies : 0, 1, 4));
}

// The make-room lock held until release() or the end of the scope.
class Held {
 public:
  // Takes over a semaphore the caller has already acquired; it does not acquire one itself.
  explicit Held(std::binary_semaphore& s) : s_(&s) {}
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void release() {
    // The pointer is cleared after the release, so the destructor cannot release a second time and
    // push the binary semaphore above 1.
    if (s_ != nullptr) s_->release();
    s_ = nullptr;
  }
  // The lock is handed on; whoever took it releases it.
  void handed() { s_ = nullptr; }

 private:
  std::binary_semaphore* s_;
};

}  // namespace

std::string RoomBackLine(int copies) {
  if (copies == 1) return "Back to 1 copy: Make room ended";
  return "Back to " + std::to_string(copies) + " copies: Make room ended";
}

AppRoom::AppRoom(Uses u) : u_(std::move(u)) {
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
}

void AppRoom::Go(std::function<void()> task) {
  // Without a background runner the task finishes before Go returns, so a task that takes over the
  // make-room lock needs it handed on before this call.
  if (u_.go) return u_.go(std::move(task));
  task();
}

void AppRoom::Note(const std::string& app, const std::string& text) const {
  if (u_.notices) u_.notices->Note(app, text);
}

bool AppRoom::Admits(const std::string& app) const {
  return !u_.copies || static_cast<bool>(u_.copies->Admit(app));
}

bool AppRoom::Up() const { return u_.copies && u_.copies->Up(); }

std::vector<runtime::Instance> AppRoom::Copies(const std::string& app) const {
  return u_.copies ? u_.copies->CopiesOf(app) : std::vector<runtime::Instance>{};
}

AppRoom::Unlock AppRoom::LockApp(const std::string& app) const {
  // The empty function means no lock was taken; callers test it before calling, as calling an
  // empty std::function throws.
  if (!u_.locks) return Unlock{};
  AppUnlock unlock = u_.locks->LockApp(app);
  return [unlock] { unlock(); };
}

void AppRoom::RefreshRoutes() const {
  if (u_.notices) u_.notices->RefreshRoutes();
}

base::Result<api::Project> AppRoom::View(const std::string& id) const {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  return u_.views.View(p);
}

void AppRoom::SetUsage(std::map<std::string, int64_t> ram_mb) {
  std::lock_guard lk(usage_mu_);
  // The whole sample is replaced, so an app missing from the newest one can no longer be picked
  // for a pause.
  usage_ = std::move(ram_mb);
}

void AppRoom::SetHostMemory(HostMemory m) {
  std::lock_guard lk(usage_mu_);
  host_ = m;
}

bool AppRoom::MemoryLow() const {
  std::lock_guard lk(usage_mu_);
  if (!host_ || host_->total_mb < 1) return false;
  // In whole numbers: of 10000 MB with 9100 used, 900 * 10 is below 10000 and memory is low; with
  // 9000 used both sides are 10000 and it is not.
  return (host_->total_mb - host_->used_mb) * 10 < host_->total_mb;
}

void AppRoom::ApplyWeight(const base::Context& ctx, const std::string& app) {
  auto p = u_.apps.Get(app);
  if (!p || !IsApp(p->kind)) return;
  // Every start sets the weight by the same rule, so an engine that has
  // not answered yet gets it then.
  if (!Up()) return;
  if (base::Status st = u_.copies->SetWeight(base::Context::WithoutCancel(ctx), app, CPUWeight(*p)); !st)
    u_.log.Logf("qvd: cpu.weight of {}: {}", app, st.error().Message());
}

std::optional<Project> AppRoom::RoomOn() const {
  for (Project& p : u_.apps.All())
    if (p.make_room) return std::move(p);
  return std::nullopt;
}

std::vector<Project> AppRoom::Background(const std::string& except) const {
  std::vector<Project> out;
  for (Project& p : u_.apps.All())
    if (p.id != except && IsApp(p.kind) && IsBackground(p)) out.push_back(std::move(p));
  return out;
}

api::R<api::Project> AppRoom::SetPriority(const api::Ctx& ctx, const std::string& id, const std::string& rank) {
  // The rank is saved first because ApplyWeight reads the record again to work out the weight.
  QV_TRY(u_.apps.Update(id, [&](Project& p) { p.priority = rank; }));
  ApplyWeight(ctx, id);
  return View(id);
}

api::R<api::Project> AppRoom::MakeRoom(const api::Ctx& ctx, const std::string& id, int64_t hours) {
  // Acquired before the check for a running make room, so two requests at once cannot both find
  // none.
  room_.acquire();
  Held held(room_);
  QV_ASSIGN(Project t, u_.apps.Get(id));
  if (std::optional<Project> on = RoomOn()) return base::Err::Make<api::RoomOnError>(on->name);

  const Time now = u_.now();
  api::MakeRoom rec{.by = "owner", .since = now, .ends = now + std::chrono::hours(hours), .hours = hours, .changes = {}};
  const std::string line = "Extra copies stopped to make room for " + t.name + ".";
  std::vector<std::string> shrink;
  for (const Project& b : Background(id)) {
    const int c = static_cast<int>(Copies(b.id).size());
    const int base = BaseCopies(b);
    // An app with 1 to 3 automatic copies and 3 running has base 1 and is recorded with
    // copies_before 3. One set to 2 with 2 running is not above its base and keeps both.
    if (CopiesTop(b) > base && c > base) {
      rec.changes.push_back({.project = b.id, .name = b.name, .what = "copies_stopped", .why = line, .copies_before = c});
      shrink.push_back(b.id);
    }
  }
  // Saved before any copy is dropped: RoomHolds then already keeps background apps from adding
  // copies, and the put-back has its list. If saving fails, no copy has been stopped.
  QV_TRY(u_.apps.Update(id, [&](Project& p) { p.make_room = rec; }));
  // Forgets the reading used by an earlier make room, so this one may pause an app on the current
  // reading.
  seen_.reset();
  for (const std::string& b : shrink) Go([this, b, line] { DropExtraCopies(b, line); });
  ApplyWeight(ctx, id);
  return View(id);
}

void AppRoom::DropExtraCopies(const std::string& app, const std::string& line) {
  // The record and the running copies are read again under the app's lock, as both may have
  // changed since MakeRoom counted them.
  Unlock unlock = LockApp(app);
  auto p = u_.apps.Get(app);
  std::vector<runtime::Instance> live = p ? Copies(app) : std::vector<runtime::Instance>{};
  const int base = p ? BaseCopies(*p) : 0;
  if (p && static_cast<int>(live.size()) > base) {
    std::sort(live.begin(), live.end(),
              [](const runtime::Instance& a, const runtime::Instance& b) { return a.Copy < b.Copy; });
    // After the sort this keeps the lowest copy numbers: of copies 1, 2 and 3 with base 1, copy 1
    // stays.
    live.resize(base);
    if (u_.copies) {
      base::Done gone = u_.copies->PromoteApp(base::Context::WithoutCancel(Ctx()), app, live);
      const base::Context daemon = Ctx();
      // Waits in short steps so that the end of the daemon's context can break the wait. The app's
      // lock stays held meanwhile.
      while (!gone.WaitFor(100ms) && !daemon.Done()) {
      }
    }
    Note(app, line);
  }
  if (unlock) unlock();
}

bool AppRoom::RoomHolds(const Project& p) const {
  if (!IsBackground(p)) return false;
  // Reads only the records and never the make-room lock, so it also answers while a put-back holds
  // that lock.
  std::optional<Project> on = RoomOn();
  return on && on->id != p.id;
}

bool AppRoom::MakeRoomFor(const std::string& app, const std::function<bool()>& fits) {
  if (!room_.try_acquire()) return false;
  Held held(room_);
  auto t = u_.apps.Get(app);
  // Room is made only for the app that holds make room.
  if (!t || !t->make_room) return false;
  // Short memory is looked at before fits, so even a copy that would fit is put off.
  if (MemoryLow()) {
    std::optional<int64_t> seq;
    {
      // The block ends before PauseOne, which locks usage_mu_ itself; one thread cannot lock a
      // std::mutex twice.
      std::lock_guard lk(usage_mu_);
      if (host_) seq = host_->seq;
    }
    // The reading is marked as used only after a pause succeeded. Reading 1 pauses one app, a
    // second call on reading 1 pauses none, and reading 2 may pause the next.
    if (seq && seq != seen_ &&
        PauseOne(*t, "Paused to make room for " + t->name + ": this computer was short of memory."))
      seen_ = seq;
    // The copy waits: a later attempt may find the memory freed.
    return false;
  }
  // The loop ends because each successful PauseOne sets paused_by, which takes that app out of the
  // next choice.
  for (;;) {
    if (fits && fits()) return true;
    if (!PauseOne(*t, "Paused to make room for " + t->name + ": this computer was full.")) return false;
  }
}

bool AppRoom::PauseOne(const Project& t, const std::string& why) {
  std::map<std::string, int64_t> usage;
  {
    std::lock_guard lk(usage_mu_);
    // Works on a copy so that the registry and engine calls below run without usage_mu_ held.
    usage = usage_;
  }
  std::optional<Project> pick;
  int64_t most = 0;
  for (Project& b : Background(t.id)) {
    auto used = usage.find(b.id);
    // An app without a measurement cannot be ranked, and one already paused or offline would free
    // nothing.
    if (used == usage.end() || b.paused_by || b.offline) continue;
    if (Copies(b.id).empty()) continue;
    // With 300, 900 and 500 MB the 900 is picked, and on the next call the 500. Equal use keeps
    // the app found first; the test for an empty pick lets one measured at 0 MB be chosen.
    if (!pick || used->second > most) {
      most = used->second;
      pick = std::move(b);
    }
  }
  if (!pick) return false;
  const Project& b = *pick;
  // The mark is saved before the stop, so supervision does not bring the app back in between. If
  // it cannot be saved, nothing is stopped.
  if (base::Status st = u_.apps.Update(b.id, [&](Project& p) { p.paused_by = api::PausedBy{t.id, t.name}; }); !st)
    return false;
  // The put-back works from this list. A pause missing from it is still found later by RoomTick,
  // which goes by paused_by.
  base::Status noted = u_.apps.UpdateIf(t.id, [&](Project& p) {
    if (!p.make_room) return false;
    p.make_room->changes.push_back({.project = b.id, .name = b.name, .what = "paused", .why = why, .copies_before = 0});
    return true;
  });
  if (!noted) u_.log.Logf("qvd: make room: record the pause of {}: {}", b.id, noted.error().Message());
  // The pause stands even when the stop fails: supervision leaves a
  // paused app alone and the put-back starts it whole.
  if (u_.copies) {
    if (base::Status st = u_.copies->StopApp(base::Context::WithoutCancel(Ctx()), b.id); !st)
      u_.log.Logf("qvd: make room: stop {}: {}", b.id, st.error().Message());
  }
  RefreshRoutes();
  Note(b.id, why);
  return true;
}

api::R<api::Project> AppRoom::EndMakeRoom(const api::Ctx&, const std::string& id) {
  // An unknown id is answered here, before waiting for the lock.
  QV_TRY(u_.apps.Get(id));
  // Waits for a running put-back to finish. There is no Held here because EndRoomLocked takes the
  // lock over.
  room_.acquire();
  EndRoomLocked(id, false);
  return View(id);
}

void AppRoom::EndRoomLocked(const std::string& app, bool ended) {
  Held held(room_);
  std::optional<api::MakeRoom> taken;
  // The list is taken and the make room cleared in one update. With the record cleared, RoomHolds
  // no longer holds background apps back during the put-back.
  base::Status st = u_.apps.UpdateIf(app, [&](Project& p) {
    if (!p.make_room) return false;
    taken = std::move(p.make_room);
    p.make_room.reset();
    return true;
  });
  // Ending make room where there is none is no error.
  if (!st || !taken) return;
  if (ended && u_.notices) u_.notices->AuditEnded(app);
  // Comes after the clearing, so the weight follows the app's rank again.
  ApplyWeight(Ctx(), app);
  // Must precede Go, which may run the task at once: the task's own Held releases the lock, and a
  // second release here would break it.
  held.handed();
  Go([this, app, changes = std::move(taken->changes)] {
    Held put(room_);
    PutBack(app, changes);
  });
}

void AppRoom::PutBack(const std::string& target, const std::vector<api::RoomChange>& changes) {
  for (const api::RoomChange& c : changes) {
    // Paused apps go first and the extra copies get what is left.
    if (c.what != "paused") continue;
    // The holder gives up copies until the paused app is admitted or it has none to give. With a
    // budget of 7, 6 taken and 2 needed, one copy goes: 5 + 2 = 7.
    while (!Admits(c.project) && DropNewest(target)) {
    }
    StartPaused(c.project);
  }
  for (const api::RoomChange& c : changes) {
    if (c.what != "copies_stopped") continue;
    Unlock unlock = LockApp(c.project);
    int n = static_cast<int>(Copies(c.project).size());
    // Counts from what runs now: 1 running and 3 before means two rounds, and an app already back
    // at 3 gets none.
    for (; n < c.copies_before; ++n) {
      auto p = u_.apps.Get(c.project);
      if (!p) break;
      std::vector<runtime::Instance> live = Copies(c.project);
      const bool runs = !p->offline && !p->paused_by && (u_.copies && u_.copies->HasRelease(c.project));
      if (live.empty() || !runs) break;
      // A refused copy ends this app's put-back, and RoomTick does not retry it, as it looks only
      // for paused apps.
      if (!u_.growth || !u_.growth->AddCopy(c.project, *p, live, "Added a copy: Make room ended")) break;
    }
    if (unlock) unlock();
  }
}

bool AppRoom::DropNewest(const std::string& target) {
  if (target.empty()) return false;
  Unlock unlock = LockApp(target);
  bool removed = false;
  auto p = u_.apps.Get(target);
  std::vector<runtime::Instance> live = p ? Copies(target) : std::vector<runtime::Instance>{};
  // A filled live list implies that the record was found, so p can be read here.
  if (!live.empty() && u_.growth) removed = u_.growth->RemoveCopy(target, *p, live, RoomBackLine);
  if (unlock) unlock();
  return removed;
}

void AppRoom::StartPaused(const std::string& app) {
  auto p = u_.apps.Get(app);
  if (!p || !p->paused_by) return;
  // An app that went offline or has no release is not started, but its pause is still lifted
  // below.
  const bool can_run = !p->offline && IsApp(p->kind) && u_.copies && u_.copies->HasRelease(app);
  if (can_run) {
    // Until the engine answers the app stays paused; a later tick tries.
    if (!Up()) return;
    if (!Admits(app)) {
      // The insert succeeds only the first time, so the owner gets one note however many ticks
      // retry. Lifting the pause erases the entry.
      if (waiting_.insert(app).second) Note(app, "Couldn't start again yet: this computer is full.");
      return;
    }
    if (u_.copies) {
      // A failed start is only logged and the pause is lifted all the same, so later ticks do not
      // try this start again.
      if (base::Status st = u_.copies->StartApp(base::Context::WithoutCancel(Ctx()), app); !st) {
        base::Err masked = u_.copies->Mask(app, st.error());
        u_.log.Logf("qvd: make room ended: start {}: {}", app, masked.Message());
      }
    }
  }
  if (base::Status st = u_.apps.Update(app, [](Project& q) { q.paused_by.reset(); }); !st)
    u_.log.Logf("qvd: make room ended: record {}: {}", app, st.error().Message());
  waiting_.erase(app);
  RefreshRoutes();
}

void AppRoom::RoomTick() {
  if (!room_.try_acquire()) return;
  Held held(room_);
  std::optional<Project> t = RoomOn();
  // The end time itself counts as passed: a one-hour make room stands at 59 minutes and ends at
  // 60.
  if (t && !(u_.now() < t->make_room->ends)) {
    held.handed();
    EndRoomLocked(t->id, true);
    return;
  }
  // Apps paused for a make room that is over, for instance because its
  // holder was deleted.
  std::vector<api::RoomChange> changes;
  for (const Project& p : u_.apps.All())
    if (p.paused_by && (!t || p.paused_by->project != t->id))
      changes.push_back({.project = p.id, .name = p.name, .what = "paused", .why = "", .copies_before = 0});
  if (changes.empty()) return;
  held.handed();
  Go([this, changes = std::move(changes)] {
    Held put(room_);
    // The empty target makes DropNewest give false, so no app loses a copy here; a paused app that
    // does not fit waits for a later tick.
    PutBack("", changes);
  });
}

}  // namespace qv::daemon
