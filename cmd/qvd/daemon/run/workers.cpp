/*
 * Runs the worker containers a release record lists and reports on them. The wanted set comes from
 * the stored release and the running set from the runtime; neither is cached, so each operation
 * compares them afresh. ReplaceWorkers is the publish path: it notes what runs, stops it, starts
 * the new set and watches it through SettleWorkers, and both a failure and the returned undo go
 * through PutBack. EnsureWorkers reaches the wanted set more gently, touching just the workers
 * that differ. The memory sums count each worker like one more copy of the app.
 */
#include "cmd/qvd/daemon/run/workers.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/pagetext/pagetext.h"
#include "qvd/jobs/jobs.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

// The limit of one state query while settling, so an engine that hangs can't hold the publish on a
// single worker.
constexpr auto kStateLimit = 5s;
constexpr auto kViewStateLimit = 1s;
constexpr auto kSettlePoll = 250ms;
// Lines read from the whole app log before the filter by worker, so a worker drowned out by other
// output may show fewer than kTailKeep lines.
constexpr int kTailRead = 2000;
constexpr size_t kTailKeep = 15;
constexpr size_t kTailLineMax = 500;

// An unanswered query counts as fine: only a state the engine reports, other than running or
// paused, may fail a publish.
bool Fine(const base::Result<runtime::State>& st) {
  return !st || *st == runtime::State::kRunning || *st == runtime::State::kPaused;
}

// A line of more than max code points as its first max-1 and "…".
std::string CutChars(const std::string& s, size_t max) {
  size_t chars = 0, i = 0, cut = std::string::npos;
  for (; i < s.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are passed over, so cut lands on the first byte of a
    // code point. With max 3, "abcd" notes cut at index 2 and becomes "ab…", while "abc" stays
    // whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max - 1) cut = i;
    ++chars;
  }
  if (chars <= max) return s;
  return s.substr(0, cut) + "…";
}

// Missing resources and a setting of zero or less both mean the standard size.
int64_t RamMB(const Project& p) {
  if (p.resources && p.resources->ram_mb > 0) return p.resources->ram_mb;
  return api::SizeStandard.ram_mb;
}

}  // namespace

// A given What wins over the name; without either the sentence speaks of the app's workers as a
// whole.
base::Err WorkersCatalogErr(const base::Logger& log, const WorkerDetectErr& e) {
  std::string what = e.What;
  if (what.empty()) {
    what = e.Name.empty() ? "app's workers" : "app's worker `" + pagetext::Phrase(e.Name) + "`";
  }
  log.Log("detect: Procfile workers: " + e.Why);
  return Catalogued(
      CatalogErr("QV-DETECT-004", {{"what", what}, {"why", pagetext::Phrase(e.Why)}, {"fix", e.Fix}}, ""));
}

base::Err AppWorkers::Mask(const std::string& app, const base::Err& err) const {
  return u_.mask_err ? u_.mask_err(app, err) : err;
}

std::vector<runtime::Worker> AppWorkers::ReleaseWorkers(const std::string& app, const std::string& rel) const {
  return StoredWorkers(u_.store ? u_.store() : nullptr, app, rel);
}

std::vector<runtime::Worker> StoredWorkers(releases::Store* store, const std::string& app, const std::string& rel) {
  if (store == nullptr) return {};
  std::string id = rel.empty() ? store->CurrentID(app) : rel;
  if (id.empty()) return {};
  auto read = releases::Store::Read(store->Dir(app, id));
  if (read.err) return {};
  std::vector<runtime::Worker> out;
  for (const auto& w : read.release.workers)
    out.push_back({w.name, w.command.value_or(std::vector<std::string>{}), w.keep_entrypoint});
  return out;
}

base::Result<runtime::Instance> AppWorkers::StartWorker(const base::Context& ctx, const std::string& app,
                                                        const std::string& rel,
                                                        const std::optional<AppParams>& params,
                                                        const runtime::Worker& w) {
  // The error comes back unmasked; StartWorkers and EnsureWorkers mask it before they return or
  // log it.
  if (!Ready()) {
    base::Err cause = base::New("no app runtime");
    return u_.engine_down ? u_.engine_down(cause) : cause;
  }
  QV_ASSIGN(runtime::App desc, u_.describe(ctx, app, rel, params));
  return u_.runtime->StartWorker(ctx, std::move(desc), w);
}

base::Result<std::vector<runtime::Instance>> AppWorkers::StartWorkers(const base::Context& ctx, const std::string& app,
                                                                      const std::string& rel,
                                                                      const std::optional<AppParams>& params) {
  std::vector<runtime::Instance> started;
  for (const auto& w : ReleaseWorkers(app, rel)) {
    auto one = StartWorker(ctx, app, rel, params, w);
    if (!one) {
      // The start may have failed because ctx ended, so the cleanup runs on a context that can't
      // be cancelled. It stops all of the app's workers, not just those in started.
      StopWorkers(base::Context::WithoutCancel(ctx), app);
      return Mask(app, one.error());
    }
    started.push_back(*one);
  }
  return started;
}

base::Status AppWorkers::RestartWorker(const base::Context& ctx, const std::string& app, const std::string& rel,
                                       const runtime::Worker& w) {
  QV_TRY(StartWorker(ctx, app, rel, u_.live_params ? u_.live_params(app) : std::nullopt, w));
  return base::Ok();
}

void AppWorkers::StopWorkers(const base::Context& ctx, const std::string& app) {
  if (!Ready()) return;
  if (auto st = u_.runtime->StopWorkers(ctx, app); !st)
    u_.log.Logf("qvd: ERROR stopping {}'s workers: {}", app, st.error().Message());
}

bool AppWorkers::WorkersRunning(const std::string& app, const std::string& rel) const {
  // Equal counts plus a match for every wanted name rule out extra workers, given distinct names.
  // A release without workers matches an app that runs none.
  auto want = ReleaseWorkers(app, rel);
  auto running = u_.runtime ? u_.runtime->Workers(app) : std::vector<runtime::Instance>{};
  if (running.size() != want.size()) return false;
  return std::all_of(want.begin(), want.end(), [&](const runtime::Worker& w) {
    return std::any_of(running.begin(), running.end(),
                       [&](const runtime::Instance& i) { return i.Worker == w.Name && i.Release == rel; });
  });
}

void AppWorkers::PutBack(const std::string& app, const std::string& old, const std::optional<AppParams>& params) {
  // The undo may run after the publish's own context has ended, so it uses a fresh one.
  base::Context keep = base::Context::Background();
  StopWorkers(keep, app);
  if (old.empty()) return;
  // The offline flag is read at the time of the undo, so an app taken offline since the
  // replacement keeps its workers stopped.
  auto rec = u_.apps.Get(app);
  if (rec && rec->offline) return;
  if (auto back = StartWorkers(keep, app, old, params); !back)
    u_.log.Logf("qvd: ERROR starting {}'s workers of release {} again: {}", app, old, back.error().Message());
}

base::Result<WorkersUndo> AppWorkers::ReplaceWorkers(const base::Context& ctx, const std::string& app,
                                                     const std::string& rel) {
  if (WorkersRunning(app, rel)) return WorkersUndo([] {});
  // Both the old release and the live parameters must be read before StopWorkers: afterwards the
  // runtime has no worker left to name the release.
  std::string old;
  if (u_.runtime) {
    auto running = u_.runtime->Workers(app);
    if (!running.empty()) old = running.front().Release;
  }
  std::optional<AppParams> params = u_.live_params ? u_.live_params(app) : std::nullopt;
  StopWorkers(base::Context::WithoutCancel(ctx), app);
  auto started = StartWorkers(ctx, app, rel, std::nullopt);
  base::Status settled = started ? SettleWorkers(ctx, app, *started) : base::Status(started.error());
  if (!settled) {
    // PutBack stops the workers first, which covers new ones that started but didn't settle.
    PutBack(app, old, params);
    return settled.error();
  }
  // The undo holds copies of the strings and parameters but a bare this, so it must not outlive
  // the AppWorkers.
  return WorkersUndo([this, app, old, params] { PutBack(app, old, params); });
}

base::Status AppWorkers::SettleWorkers(const base::Context& ctx, const std::string& app,
                                       const std::vector<runtime::Instance>& started) {
  if (started.empty()) return base::Ok();
  const auto settle = u_.settle > std::chrono::nanoseconds::zero() ? u_.settle : std::chrono::nanoseconds(kWorkerSettle);
  const auto begun = base::Clock::now();
  const auto deadline = begun + settle;
  while (true) {
    // Every worker is asked before the deadline is tested, so the last round falls at or after the
    // deadline. With a settle time of 400 ms the rounds begin at about 0, 250 and 400 ms, the last
    // wait being cut to 150 ms.
    for (const auto& w : started) {
      auto [sctx, cancel] = base::Context::WithTimeout(ctx, kStateLimit);
      auto st = u_.runtime->Engine->Status(sctx, w.ID);
      cancel();
      if (!Fine(st)) return WorkerStopped(app, w.Worker, base::Clock::now() - begun);
    }
    auto now = base::Clock::now();
    if (now >= deadline) return base::Ok();
    auto wait = std::min<std::chrono::nanoseconds>(kSettlePoll, deadline - now);
    if (ctx.WaitFor(wait)) return ctx.Error();
  }
}

base::Err AppWorkers::WorkerStopped(const std::string& app, const std::string& name,
                                    std::chrono::nanoseconds ran) const {
  std::string what = "it ran less than a second";
  // The cast drops the fraction: 3.7 s reads as 3 seconds.
  if (ran >= 1s) what = "it ran " + WaitWords(std::chrono::duration_cast<std::chrono::seconds>(ran));
  errors::Error e = CatalogErr("QV-START-008", {{"worker", pagetext::Clean(name)}, {"what", what}}, "");
  e.project_id = app;
  e.evidence.log_lines = WorkerTail(app, name);
  return Catalogued(std::move(e));
}

std::vector<std::string> AppWorkers::WorkerTail(const std::string& app, const std::string& name) const {
  if (!u_.log_lines) return {};
  // The closing bracket and space belong to the prefix, so worker mail doesn't pick up lines of
  // worker mailer.
  const std::string prefix = "[" + name + "] ";
  std::vector<std::string> mine;
  for (auto& l : u_.log_lines(app, kTailRead))
    if (l.starts_with(prefix)) mine.push_back(std::move(l));
  if (mine.size() > kTailKeep) mine.erase(mine.begin(), mine.end() - kTailKeep);
  // Masking comes before cutting; the other way round, a secret split at the cut would no longer
  // match and its first part would show.
  for (auto& l : mine) l = CutChars(u_.mask_line ? u_.mask_line(app, l) : l, kTailLineMax);
  return mine;
}

void AppWorkers::EnsureWorkers(const base::Context& ctx, const std::string& app, const std::string& rel) {
  if (!Ready() || rel.empty()) return;
  // Stops run to their end even if ctx is cancelled; starts below still obey ctx.
  base::Context keep = base::Context::WithoutCancel(ctx);
  auto rec = u_.apps.Get(app);
  if (rec && rec->offline) {
    StopWorkers(keep, app);
    return;
  }
  auto want = ReleaseWorkers(app, rel);
  auto wanted = [&](const std::string& name) {
    return std::any_of(want.begin(), want.end(), [&](const runtime::Worker& w) { return w.Name == name; });
  };
  for (const auto& i : u_.runtime->Workers(app)) {
    if (i.Release == rel && wanted(i.Worker)) continue;
    if (auto st = u_.runtime->StopWorker(keep, app, i.ID); !st)
      u_.log.Logf("qvd: ERROR stopping {}'s worker {}: {}", app, i.ID, st.error().Message());
  }
  std::optional<AppParams> params = u_.live_params ? u_.live_params(app) : std::nullopt;
  // The list must be read again after the stops, since the check below compares names only: an old
  // release's queue would otherwise pass for the new one.
  auto running = u_.runtime->Workers(app);
  for (const auto& w : want) {
    bool runs = std::any_of(running.begin(), running.end(), [&](const runtime::Instance& i) { return i.Worker == w.Name; });
    if (runs) continue;
    // A failed start is logged and the next worker tried, unlike StartWorkers, which gives up and
    // stops all.
    if (auto st = StartWorker(ctx, app, rel, params, w); !st)
      u_.log.Logf("qvd: start {}'s worker {}: {}", app, w.Name, Mask(app, st.error()).Message());
  }
}

void AppWorkers::WorkerDetails(jobs::Run& run, const std::string& app, const std::string& rel) const {
  if (ReleaseWorkers(app, rel).empty()) return;
  auto rec = u_.apps.Get(app);
  if (!rec || CopiesTop(*rec) != 1) return;
  run.Detail("Workers don't see /data; they share data through the app's database.");
}

// An example: 2048 MB, one copy at the top and two workers hold 2048 * 3 = 6144 MB. An empty
// release id counts no workers.
int64_t AppWorkers::HeldMB(const Project& p, const std::string& rel) const {
  int64_t workers = rel.empty() ? 0 : static_cast<int64_t>(ReleaseWorkers(p.id, rel).size());
  return RamMB(p) * (CopiesTop(p) + workers);
}

base::Status AppWorkers::WorkersFitHeld(const std::string& app, const std::string& rel,
                                        const std::optional<api::Grant>& caller, int64_t held_mb) {
  auto workers = ReleaseWorkers(app, rel);
  if (workers.empty()) return base::Ok();
  // The maker's grant goes before the caller's; with neither there is no limit to check.
  std::optional<api::Grant> g = u_.maker_limits ? u_.maker_limits(app) : std::nullopt;
  if (!g) g = caller;
  if (!g) return base::Ok();
  QV_ASSIGN(Project rec, u_.apps.Get(app));
  int64_t need = RamMB(rec) * (CopiesTop(rec) + static_cast<int64_t>(workers.size()));
  // The registry lock is held until CodevRoom has returned its answer.
  auto locked = u_.apps.Lock();
  return CodevRoom(locked, app, need, 0, held_mb, *g);
}

std::vector<api::Worker> AppWorkers::WorkersView(const Project& p, const std::string& rel) const {
  if (rel.empty() || (p.kind != "node" && p.kind != "image")) return {};
  auto want = ReleaseWorkers(p.id, rel);
  if (want.empty()) return {};
  std::vector<runtime::Instance> running;
  if (Ready() && !p.offline) running = u_.runtime->Workers(p.id);
  std::vector<api::Worker> out;
  for (const auto& w : want) {
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const runtime::Instance& i) { return i.Worker == w.Name && i.Release == rel; });
    std::string state = "stopped";
    if (it != running.end()) {
      auto [sctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kViewStateLimit);
      auto st = u_.runtime->Engine->Status(sctx, it->ID);
      cancel();
      // Here an unanswered query shows as stopped, the opposite of Fine: the view claims only what
      // the engine confirmed.
      if (st && (*st == runtime::State::kRunning || *st == runtime::State::kPaused)) state = "running";
    }
    out.push_back({w.Name, state});
  }
  return out;
}

}  // namespace qv::daemon
