// The publish job: queued under the app's source key so that repeated
// requests join one job, then built, staged, started beside the live
// copies, switched, promoted, recorded and put online, every step reported
// through the job. Its going live is the same GoLive a publish without a
// job and an undo take.
#include <algorithm>
#include <utility>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/publish/going_online.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/publish/key_holds.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/publish/publish_sandbox.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "cmd/qvd/daemon/run/release_cmd.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "core/api/grants.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"
#include "qvd/publish/publish.h"
#include "qvd/publish/step_writer.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

namespace {

// What decides whether a new publish joins the one under way.
std::string SourceKey(const Source& s) {
  std::string key = s.kind;
  for (const std::string* part : {&s.path, &s.git_url, &s.ref}) {
    key += '\0';
    key += *part;
  }
  return key;
}

// The build's work folder is named after the job; ids of containers and
// folders take no "_".
std::string BuildID(std::string job) {
  std::replace(job.begin(), job.end(), '_', '-');
  return job;
}

// The build log, closed (its last line written) however the work returns.
struct BuildLog {
  std::unique_ptr<applog::Writer> w;
  ~BuildLog() {
    if (w) (void)w->Close();
  }
};

}  // namespace

api::R<api::Json> PublishFlow::PublishJob(const api::Ctx& ctx, const Project& rec) {
  // Boot-time start retries are not here yet: nothing to tell them that
  // the user acted on this app.
  auto who = publish::RequesterOf(ctx, PublishApp(rec, u_.env));
  if (!who && base::Is(who.error(), publish::ErrRootFolder())) {
    u_.log.Logf("qvd: publish {}: {}", rec.id, who.error().Message());
    return Catalogued(CatalogErr("QV-BUILD-028", {{"path", rec.source.kind == kSourceGit ? rec.source.git_url : rec.source.path}}, ""));
  }
  if (!who) return Internal(u_.log, "publish", who.error());
  JobArgs a;
  a.app = rec.id;
  a.uid = who->uid;
  a.gid = who->gid;
  a.preview_only = u_.host.NoticeRequired();
  if (auto [g, asks] = api::AsksFirst(ctx); asks) a.asks_first = g;
  if (auto [g, codev] = api::IsCodev(ctx); codev) a.codev = g;

  bool first_time = true;
  for (const Project& p : u_.apps.All())
    if (!u_.releases.CurrentID(p.id).empty()) first_time = false;

  jobs::Started started = u_.jobs.registry().StartPublish(
      rec.id, SourceKey(rec.source), first_time, a.preview_only,
      [this, a](const base::Context& c, jobs::Run& run) { return RunPublish(c, run, a); });
  if (a.preview_only) {
    // The caller is shown the notice and where the preview is; the job
    // goes on meanwhile. The preview starts now rather than after the
    // build: the port the app was given when it was added was free then,
    // not held, and a preview that finds it taken moves to another. Started
    // here, the address told is the one it listens on from now on; one that
    // can't start tells no address rather than a port of someone else's.
    base::json::Value notice = {{"version", api::kNoticeVersion}, {"text", api::NoticeText()}};
    if (!rec.name.empty()) notice["name"] = rec.name;
    if (auto url = EnsurePreview(rec.id)) {
      notice["preview_url"] = *url;
    } else {
      u_.log.Logf("qvd: preview {}: {}", rec.id, url.error().Message());
    }
    return base::Err::Make<api::NoticeRequired>(std::move(notice));
  }
  return api::ToJSON(PublishJobs::ToAPIJob(started.job));
}

void PublishFlow::Republish(const std::string& id, uint32_t uid, uint32_t gid,
                            const std::optional<api::Grant>& asks_first, const std::optional<api::Grant>& codev) {
  auto rec = u_.apps.Get(id);
  JobArgs a;
  a.app = id;
  a.uid = uid;
  a.gid = gid;
  a.preview_only = u_.host.NoticeRequired();
  a.asks_first = asks_first;
  a.codev = codev;
  // A record that can't be read gives no source to join on.
  const std::string key = rec ? SourceKey(rec->source) : std::string();
  (void)u_.jobs.registry().StartPublish(id, key, false, a.preview_only,
                                        [this, a](const base::Context& c, jobs::Run& run) { return RunPublish(c, run, a); });
}

base::Status PublishFlow::RunPublish(const base::Context& ctx, jobs::Run& run, const JobArgs& a) {
  QV_ASSIGN(Project rec, u_.apps.Get(a.app));
  if (base::Err refused = u_.sandbox.PublishRefusal(u_.cfg)) return refused;
  // Memory admission is asked by each copy's start, which refuses with its
  // catalogued error before anything of the new release runs.
  BuildLog log;
  QV_ASSIGN(log.w, applog::Create(applog::BuildPath(u_.cfg.data_root, a.app, run.ID())));
  run.Step("getting-files");

  publish::Copier copier;
  FillCopier(copier, true);
  copier.requester = publish::Requester{a.uid, a.gid};
  copier.build_id = BuildID(run.ID());
  copier.stage_all = true;
  // The build's output goes to its log through the step writer, which
  // turns the build script's markers into the job's steps.
  publish::StepWriter steps(&run, publish::SinkOf(*log.w));
  copier.output = steps.Journal();
  copier.build_steps = steps.Steps();
  copier.after_build = [&steps]() -> base::Status {
    base::Status flushed = steps.Flush();
    if (base::Err failed = steps.Failed()) return failed;
    return flushed;
  };
  // From the staging to the switch the app's lock is held: never beside a
  // deletion, a restart or another release's going live.
  copier.lock_app = [this](const std::string& app) -> base::Result<std::function<void()>> {
    AppUnlock unlock = u_.locks.LockApp(app);
    if (auto still = u_.apps.Get(app); !still) {
      unlock();
      return still.error();
    }
    return std::function<void()>(unlock);
  };
  Went went;
  went.build_log = log.w.get();
  copier.start_app = [&](const base::Context& c, const publish::App&, const releases::Release& rel) {
    return JobGoLive(c, run, a, rel, went);
  };
  if (u_.job_commit) {
    copier.fetched = [this, job = run.ID()](const std::string& commit) { u_.job_commit(job, commit); };
  }
  auto rel = copier.CopyRelease(ctx, PublishApp(rec, u_.env, u_.git_tokens,
                                                u_.sandbox.Services()));
  if (base::Status st = log.w->Close(); !st) u_.log.Logf("qvd: build log of {}: {}", run.ID(), st.error().Message());
  log.w.reset();
  if (!rel) {
    // A cancelled job ends cancelled, whatever the step it stopped said.
    if (ctx.Done()) return ctx.Error();
    return rel.error();
  }
  // The wait for keys recorded the release, the app and the job's end.
  if (went.keys_held) return base::Ok();
  // Past the switch nothing is undone.
  run.Release(rel->id, rel->safety);
  if (u_.check_disk && IsApp(rel->kind)) u_.check_disk(a.app);
  if (base::Status st = RecordRelease(a.app, *rel); !st) return Internal(u_.log, "publish", st.error());
  if (auto url = EnsurePreview(a.app); !url) return Internal(u_.log, "publish", url.error());
  u_.routes.RefreshRoutes();

  if (a.preview_only) {
    if (!rel->reused) {
      if (base::Status st = u_.releases.store()->MarkPreviewOnly(a.app, rel->id); !st)
        return Internal(u_.log, "publish", st.error());
    }
    return base::Ok();
  }
  auto now = u_.apps.Get(a.app);
  // An agent that must ask first never makes an app public on its own.
  if (a.asks_first && !(now && now->was_public.value_or(false)))
    return u_.online.HoldForOK(ctx, run, a.app, *a.asks_first);
  if (went.held || !now || now->offline) {
    run.EndAt("offline");
    return base::Ok();
  }
  QV_TRY(u_.online.GoOnline(ctx, run, a.app, rec.name));
  // Copies started before the app had an address get it now.
  if (AppServices* services = u_.sandbox.Services())
    services->AddressKnown(ctx, a.app, true);
  if (went.count && went.started) {
    went.count->done.Wait();
    run.Detail("Dropped requests during the switch: " + std::to_string(went.count->n));
  }
  return base::Ok();
}

base::Status PublishFlow::JobGoLive(const base::Context& ctx, jobs::Run& run, const JobArgs& a,
                                    const releases::Release& rel, Went& went) {
  releases::Store* store = u_.releases.store();
  QV_ASSIGN(Project rec, u_.apps.Get(a.app));
  // Keys the release requires (full publishes only): missing ones hold it
  // behind the live release, or live with the app offline.
  if (KeyHolds* holds = u_.key_holds ? u_.key_holds() : nullptr; holds != nullptr && !a.preview_only) {
    if (!rel.required_keys.empty()) {
      QV_ASSIGN(std::vector<std::string> missing, holds->MissingKeys(rec, rel.required_keys));
      if (!missing.empty()) {
        if (holds->KeysBehind(rec, rel))
          return holds->HoldBehindLive(a.app, rel, missing, static_cast<uint32_t>(a.uid),
                                       static_cast<uint32_t>(a.gid), a.asks_first, a.codev);
        went.keys_held = true;
        return holds->HoldForKeys(ctx, run, a.app, rel.kind, rel, missing, a.asks_first);
      }
    }
    if (rec.keys_wait) {
      const bool stay_offline = rec.keys_wait->stay_offline;
      QV_TRY(u_.apps.Update(a.app, [&](Project& p) {
        p.keys_wait.reset();
        if (!stay_offline) p.offline = false;
      }));
      QV_ASSIGN(rec, u_.apps.Get(a.app));
    }
  }
  const bool paused = rec.paused_by.has_value();
  went.held = !a.preview_only && (rec.offline || paused);
  auto switch_now = [&]() -> base::Status {
    if (ctx.Done()) return ctx.Error();
    if (base::Status st = store->Switch(a.app, rel.id); !st) return Internal(u_.log, "publish", st.error());
    return base::Ok();
  };
  if (!IsApp(rel.kind)) {
    if (rel.kind == "static" && u_.site_publish) QV_TRY(u_.site_publish(ctx, a.app));
    QV_TRY(switch_now());
    if (u_.live_switched) u_.live_switched(ctx, a.app);
    return base::Ok();
  }

  AppStarts* starts = u_.sandbox.Starts();
  if (starts == nullptr || !starts->Up()) {
    if (base::Err down = u_.sandbox.PublishRefusal(u_.cfg)) return down;
    return Internal(u_.log, "publish", base::New("qvd: publish: the sandbox runs no app copies"));
  }
  AppWorkers* workers = u_.sandbox.Workers();
  ReleaseCommand* release_cmd = u_.sandbox.ReleaseCommands();
  if (workers != nullptr) {
    QV_TRY(workers->WorkersFitHeld(a.app, rel.id, a.codev, workers->HeldMB(rec, store->CurrentID(a.app))));
  }
  auto run_release = [&](bool step) -> base::Status {
    if (a.preview_only || release_cmd == nullptr) return base::Ok();
    return release_cmd->RunRelease(ctx, run, a.app, rel.id, went.build_log, step);
  };
  // The same release already runs (a publish after its preview): its
  // copies are checked, nothing new starts.
  if (rel.reused && starts->runtime()->Current(a.app)) {
    QV_TRY(run_release(true));
    run.Step("checking");
    // Failures go to the job's one mapping as they are.
    QV_TRY(starts->CheckCopies(ctx, starts->runtime()->Copies(a.app)));
    run.Detail("Your app answers at /");
    WorkersUndo undo_workers = [] {};
    if (workers != nullptr && !went.held) {
      QV_ASSIGN(undo_workers, workers->ReplaceWorkers(ctx, a.app, rel.id));
    } else if (workers != nullptr) {
      workers->StopWorkers(ctx, a.app);
    }
    if (base::Status st = switch_now(); !st) {
      undo_workers();
      return st;
    }
    if (u_.live_switched) u_.live_switched(ctx, a.app);
    return base::Ok();
  }
  // A paused app's full publish starts no copy: it comes back when its
  // pause ends.
  if (paused && !a.preview_only) {
    QV_TRY(run_release(false));
    return switch_now();
  }

  run.Step("starting");
  // The app's lock is held from the staging on (lock_app above).
  if (u_.before_new_release) QV_TRY(u_.before_new_release(ctx, run, a.app, rel.id));
  if (workers != nullptr) workers->WorkerDetails(run, a.app, rel.id);
  // A failing release command leaves the old copies serving: nothing new
  // has started yet.
  QV_TRY(run_release(false));
  went.started = true;
  auto failed = [](const base::Err& err) { return err; };
  return GoLive(ctx, *starts, a.app, rel.id, "publishing", "publish", failed, &went.count, &run, !went.held);
}

}  // namespace qv::daemon
