// An app's copies: how many, starting and checking a set, taking one out of
// the rotation, and the bookkeeping of a switch: draining each old copy
// before it stops and counting the requests the switch dropped.
#include <algorithm>
#include <thread>

#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

using namespace std::chrono_literals;

// An app whose record can't be read counts as one copy, the same answer Copies gives.
int AppStarts::CopiesTop(const std::string& app) const {
  auto rec = u_.apps.Get(app);
  return rec ? static_cast<int>(daemon::CopiesTop(*rec)) : 1;
}

// The set number is clamped to 1..4, and a missing resources entry counts as 1. Live copies can
// raise the answer but not above the top: with a set number of 1 and a top of 3, two live copies
// give 2 and five give 3.
int AppStarts::Copies(const std::string& app) const {
  auto rec = u_.apps.Get(app);
  if (!rec) return 1;
  int set = static_cast<int>(std::clamp<int64_t>(rec->resources ? rec->resources->copies : 0, 1, 4));
  int top = static_cast<int>(daemon::CopiesTop(*rec));
  if (set >= top || !u_.runtime) return set;
  // A new release of an app that automatic copies widened starts with as
  // many copies as run now.
  int live = static_cast<int>(u_.runtime->Copies(app).size());
  return std::min(std::max(set, live), top);
}

// All or nothing: copies 1 to n start one after the other, and the first failure discards those
// already started and returns its error. Nothing is checked or promoted here.
base::Result<std::vector<runtime::Instance>> AppStarts::StartCopies(const base::Context& ctx, const std::string& app,
                                                                    const std::string& rel, const std::string& gen,
                                                                    const std::optional<AppParams>& saved) {
  std::vector<runtime::Instance> out;
  for (int k = 1; k <= Copies(app); ++k) {
    auto inst = StartWith(ctx, app, rel, gen, saved, k);
    if (!inst) {
      if (!out.empty()) {
        // The start may have failed because ctx was cancelled, and the clean-up has to run in that
        // case too.
        if (base::Status st = u_.runtime->Discard(base::Context::WithoutCancel(ctx), app, out); !st)
          u_.log.Logf("qvd: ERROR discarding {}'s started copies: {}", app, st.error().Message());
        std::lock_guard lk(mu_);
        for (const runtime::Instance& c : out) started_.erase(c.ID);
      }
      return inst.error();
    }
    out.push_back(*inst);
  }
  return out;
}

// Copies are checked in turn, each with the full check_timeout, so a set of three may take three
// times as long as one. The first failure ends the check.
base::Status AppStarts::CheckCopies(const base::Context& ctx, const std::vector<runtime::Instance>& copies) {
  for (const runtime::Instance& c : copies) {
    QV_TRY(CheckHTTP(ctx, c.Upstream(), c.Port == 0 ? 8080 : c.Port, u_.check_timeout));
  }
  return base::Ok();
}

// An unknown app or an address that is not in its list changes nothing, and the front is not
// called.
void AppStarts::DropCopy(const std::string& app, const runtime::Instance& copy) {
  std::vector<std::string> list;
  {
    std::lock_guard lk(mu_);
    auto it = upstream_.find(app);
    if (it == upstream_.end()) return;
    list = it->second;
    const size_t before = list.size();
    std::erase(list, copy.Upstream());
    // The last upstream of an app is never removed.
    if (list.empty() || list.size() == before) return;
    it->second = list;
  }
  // The front gets the local list once mu_ is released, so the lock is not held during that call.
  if (u_.front) u_.front->SetUpstreams(app, list);
}

// The new copy joins the live ones only after its check passed; a failed check discards it and
// leaves the live set as it was. A live copy with the same number is replaced in the promoted set.
base::Status AppStarts::StartCopyBeside(const base::Context& ctx, const std::string& app, const std::string& rel,
                                        int k) {
  if (!u_.runtime) return Down();
  if (rel.empty()) return releases::ErrNoRelease();
  QV_ASSIGN(runtime::Instance inst, StartWith(ctx, app, rel, "", std::nullopt, k));
  if (base::Status st = CheckCopies(ctx, {inst}); !st) {
    if (base::Status d = u_.runtime->Discard(base::Context::WithoutCancel(ctx), app, {inst}); !d)
      u_.log.Logf("qvd: ERROR discarding {}'s new copy: {}", app, d.error().Message());
    std::lock_guard lk(mu_);
    started_.erase(inst.ID);
    return st;
  }
  std::vector<runtime::Instance> set = u_.runtime->Copies(app);
  // A copy numbered 0 counts as copy 1, so starting copy 1 replaces it and does not run beside it.
  std::erase_if(set, [&](const runtime::Instance& c) { return std::max(c.Copy, 1) == k; });
  set.push_back(inst);
  std::sort(set.begin(), set.end(),
            [](const runtime::Instance& a, const runtime::Instance& b) { return a.Copy < b.Copy; });
  (void)PromoteApp(base::Context::WithoutCancel(ctx), app, set);
  return base::Ok();
}

std::vector<runtime::Instance> AppStarts::CopiesOf(const std::string& app) {
  return u_.runtime ? u_.runtime->Copies(app) : std::vector<runtime::Instance>{};
}

namespace {

// An empty ID means there is no store; StartCopyBeside answers an empty ID with ErrNoRelease.
std::string CurrentOf(const std::function<releases::Store*()>& store, const std::string& app) {
  releases::Store* s = store ? store() : nullptr;
  return s != nullptr ? s->CurrentID(app) : std::string();
}

}  // namespace

base::Status AppStarts::StartCopy(const base::Context& ctx, const std::string& app, int k) {
  return StartCopyBeside(ctx, app, CurrentOf(u_.store, app), k);
}

// Only starts the copy. Checking it and then promoting or discarding it are separate steps for the
// caller, whereas StartCopy does all of them.
base::Result<runtime::Instance> AppStarts::StageCopy(const base::Context& ctx, const std::string& app, int k) {
  return StartWith(ctx, app, CurrentOf(u_.store, app), "", std::nullopt, k);
}

base::Status AppStarts::CheckCopy(const base::Context& ctx, const runtime::Instance& copy) {
  return CheckCopies(ctx, {copy});
}

void AppStarts::DiscardCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) {
  if (!u_.runtime) return;
  if (base::Status st = u_.runtime->Discard(ctx, app, {copy}); !st)
    u_.log.Logf("qvd: ERROR discarding {}'s new copy: {}", app, st.error().Message());
}

base::Status AppStarts::StopCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) {
  if (!u_.runtime) return Down();
  return u_.runtime->StopCopy(ctx, app, copy.ID);
}

// Registers the counter under the app so that CountCut reaches it. Several may be open for one
// app, each with its own front ID. The stop function keeps a plain pointer to the front, which
// must outlive the counter.
std::shared_ptr<SwitchCount> AppStarts::OpenCount(const std::string& app) {
  auto c = std::make_shared<SwitchCount>();
  AppFront* front = u_.front;
  int64_t id = front ? front->StartCount(app) : 0;
  c->stop = [front, id]() -> int64_t { return front ? front->StopCount(id) : 0; };
  std::lock_guard lk(mu_);
  counts_[app].insert(c);
  return c;
}

// An early return and the CloseAfter task may both close the same counter. call_once lets one of
// them do the work and holds the other until it is finished, so n is set whichever call returns.
void AppStarts::CloseCount(const std::string& app, const std::shared_ptr<SwitchCount>& c) {
  if (!c) return;
  std::call_once(c->once, [&] {
    {
      std::lock_guard lk(mu_);
      if (auto it = counts_.find(app); it != counts_.end()) {
        // The counter leaves the map before its total is taken. CountCut adds under the same lock,
        // so no cut can arrive after the sum.
        it->second.erase(c);
        if (it->second.empty()) counts_.erase(it);
      }
    }
    // The front's dropped requests plus the connections cut: 3 and 2 give 5. n is written before
    // done closes, so whoever waits on done reads the final number.
    c->n = c->stop() + c->cut.load();
    c->done.Close();
  });
}

void AppStarts::CloseAfter(const std::string& app, const std::shared_ptr<SwitchCount>& c, base::Done signal) {
  auto task = [this, app, c, signal] {
    signal.Wait();
    CloseCount(app, c);
  };
  Go(std::move(task));
}

// Each open counter of the app gets the whole number, since overlapping switches each report what
// was dropped while they ran.
void AppStarts::CountCut(const std::string& app, int64_t n) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  auto it = counts_.find(app);
  if (it == counts_.end()) return;
  for (const auto& c : it->second) c->cut.fetch_add(n);
}

void AppStarts::DrainCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& old) {
  const std::string addr = old.Upstream();
  auto grace = u_.drain_grace > 0s ? u_.drain_grace : std::chrono::nanoseconds(5s);
  if (WaitIdle(ctx, addr, grace)) return;
  // What is still open when the grace ends are upgraded connections (a
  // WebSocket does not finish by itself); the stop cuts them, and the
  // switch counts them as dropped.
  if (u_.front) {
    // Counted before the cut, which ends the very connections being counted.
    CountCut(app, u_.front->UpgradedInFlight(addr));
    u_.front->CutUpgrades(addr);
  }
}

void AppStarts::Go(std::function<void()> task) {
  if (u_.go) return u_.go(std::move(task));
  // Without the daemon's task group the record keeps its own threads and
  // joins them when it goes.
  std::lock_guard lk(tasks_mu_);
  tasks_.emplace_back(std::move(task));
}

// One deadline covers both waits: local requests are polled every 20 ms, then the front gets what
// is left. With a grace of 5 s, 2 s of polling leaves 3 s. Without a front there is nothing to
// wait for and the copy counts as idle.
bool AppStarts::WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) {
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(grace);
  if (u_.front) {
    while (u_.front->LocalInFlight(upstream) > 0) {
      if (ctx.Done() || base::Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  auto left = deadline - base::Clock::now();
  if (left < base::Clock::duration::zero()) left = base::Clock::duration::zero();
  if (!u_.front) return true;
  return u_.front->WaitIdle(ctx, upstream, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

// Returns at once; the result closes after gone has closed and each old address was idle or had
// its 1 s. The waits follow one another, so three busy addresses add about 3 s.
base::Done AppStarts::Settled(base::Done gone, std::vector<std::string> old) {
  base::Done done;
  auto task = [this, gone, old = std::move(old), done] {
    gone.Wait();
    for (const std::string& addr : old) (void)WaitIdle(base::Context::Background(), addr, 1s);
    done.Close();
  };
  Go(std::move(task));
  return done;
}

}  // namespace qv::daemon
