// Staging a release's copies, with the undo that puts the earlier release
// back, and the restart of the live release when something its copies were
// started with changed. Both run under the app's lock and decide from the
// app's data folder whether the new copies start beside the live ones or in
// their place: copies of an app that saves files never run two at a time.
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

// What the undo and the restore of one staging need.
struct AppStarts::Restore {
  std::string app;
  bool stopped_first = false;
  std::string earlier;  // the release of the live copy before the staging
  std::optional<AppParams> params;
  std::string action;
  base::Context keep;  // the caller's values, never cancelled
};

void AppStarts::RunRestore(const std::shared_ptr<Restore>& r) {
  if (!r->stopped_first) return;
  auto rec = u_.apps.Get(r->app);
  if (!rec || rec->offline) return;
  auto copies = StartCopies(r->keep, r->app, r->earlier, GenTag(), r->params);
  if (!copies) {
    base::Err clean = Mask(r->app, copies.error());
    u_.log.Logf("qvd: ERROR starting {}'s release {} again after the new one failed: {}", r->app, r->earlier,
                clean.Message());
    base::Err mapped = MapErr(r->app, clean, r->action);
    std::optional<errors::Error> last;
    if (const auto* e = base::As<errors::Error>(mapped)) {
      last = *e;
      last->evidence.log_lines.clear();
    }
    if (base::Status st = u_.apps.Update(r->app, [&](Project& p) { p.last_error = last; }); !st)
      u_.log.Logf("qvd: record {}'s error: {}", r->app, st.error().Message());
    return;
  }
  (void)PromoteApp(r->keep, r->app, *copies);
}

base::Result<Staged> AppStarts::StageApp(const base::Context& ctx, const std::string& app, const std::string& rel,
                                         const std::string& gen, const std::string& action) {
  if (!u_.runtime || !u_.up || !u_.up()) return Down();
  std::optional<runtime::Instance> current = u_.runtime->Current(app);
  std::optional<AppParams> params;
  {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(app); it != live_.end()) params = it->second;
  }
  const bool empty = u_.files ? u_.files->DataEmpty(app) : true;
  if (CopiesTop(app) > 1 && !empty) return Catalogued(CatalogErr("QV-RESOURCES-005", {}, ""));

  auto r = std::make_shared<Restore>();
  r->app = app;
  r->earlier = current ? current->Release : "";
  r->params = params;
  r->action = action;
  r->keep = base::Context::WithoutCancel(ctx);
  if (current && !empty) {
    // Two copies of one release must not share saved files: the live one
    // stops before the new one starts.
    QV_TRY(u_.runtime->Stop(ctx, app));
    r->stopped_first = true;
  }
  auto copies = StartCopies(ctx, app, rel, gen, std::nullopt);
  if (!copies) {
    RunRestore(r);
    return copies.error();
  }
  Staged out;
  out.copies = *copies;
  out.undo = [this, r, staged = *copies] {
    if (base::Status st = u_.runtime->Discard(r->keep, r->app, staged); !st)
      u_.log.Logf("qvd: ERROR discarding {}'s staged app: {}", r->app, st.error().Message());
    {
      std::lock_guard lk(mu_);
      for (const runtime::Instance& c : staged) started_.erase(c.ID);
    }
    RunRestore(r);
  };
  return out;
}

base::Status AppStarts::RestartLive(const base::Context& ctx, const std::string& app, const std::string& what) {
  AppUnlock unlock = u_.locks ? u_.locks->LockApp(app) : AppUnlock{};
  base::Status st = RestartLiveLocked(ctx, app, what);
  if (unlock) unlock();
  return st;
}

base::Status AppStarts::RestartLiveLocked(const base::Context& ctx, const std::string& app, const std::string& what) {
  auto rec = u_.apps.Get(app);
  if (!rec || rec->offline) return base::Ok();
  releases::Store* store = u_.store();
  const std::string rel = store ? store->CurrentID(app) : "";
  if (rel.empty() || !IsApp(rec->kind)) return base::Ok();
  const bool ran = u_.runtime && u_.runtime->Current(app).has_value();
  const std::string action = "a restart of " + rec->name + " with " + what;

  auto staged = StageApp(ctx, app, rel, GenTag(), action);
  if (!staged) return MapErr(app, staged.error(), action);
  if (base::Status st = CheckCopies(ctx, staged->copies); !st) {
    staged->undo();
    base::Err wrapped = base::WrapWith(st.error(), "with " + what + ": " + st.error().Message());
    return MapErr(app, wrapped, action);
  }
  base::Context keep = base::Context::WithoutCancel(ctx);
  auto again = u_.apps.Get(app);
  if (again && again->offline) {
    if (base::Status st = u_.runtime->Discard(keep, app, staged->copies); !st)
      u_.log.Logf("qvd: ERROR discarding {}'s restarted app: {}", app, st.error().Message());
    return base::Ok();
  }
  (void)u_.runtime->StopWorkers(keep, app);
  (void)PromoteApp(keep, app, staged->copies);
  if (!ran) {
    if (base::Status st = u_.apps.Update(app, [](Project& p) { p.last_error.reset(); }); !st)
      u_.log.Logf("qvd: record {}'s start: {}", app, st.error().Message());
  }
  return base::Ok();
}

bool AppStarts::AppRunning(const Project& p, bool busy) const {
  if (!IsApp(p.kind) || p.offline) return false;
  releases::Store* store = u_.store();
  if (!store || store->CurrentID(p.id).empty()) return false;
  if (!u_.runtime || !u_.up || !u_.up()) return false;
  if (busy) return false;
  return u_.runtime->Current(p.id).has_value();
}

}  // namespace qv::daemon
