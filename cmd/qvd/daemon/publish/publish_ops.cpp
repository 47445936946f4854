// Publishing an app again, going back to its earlier release, its list of
// releases, and the local previews every app with a release has.
#include <mutex>
#include <set>
#include <utility>

#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/publish/git_tokens.h"
#include "cmd/qvd/daemon/publish/going_online.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/hosted/compose/compose.h"
#include "cmd/qvd/daemon/run/images.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/publish/publish_sandbox.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/run/engine_down.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/build/gitnet.h"
#include "qvd/detect/plan.h"
#include "qvd/jobs/jobs.h"
#include "qvd/proxy/preview.h"
#include "qvd/publish/publish.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

publish::App PublishApp(const Project& p, const AppEnvironment& env, const GitTokens* git, AppServices* services) {
  publish::App a;
  a.id = p.id;
  a.name = p.name;
  a.source = {p.source.kind, p.source.path, p.source.git_url, p.source.ref, p.source.owner};
  a.kind = p.kind;
  a.offline = p.offline;
  a.was_public = p.was_public.value_or(false);
  if (p.resources) a.disk_mb = p.resources->disk_mb;
  a.keys = env.PublicBuildKeys(&p);
  if (services != nullptr) {
    a.build_env = services->BackendBuildEnv(p);
    a.site_env = services->SiteBuildEnv(p);
  }
  if (git != nullptr && p.source.kind == kSourceGit) a.git_token = git->Credential(p.id, p.source.git_url, true);
  return a;
}

void PublishFlow::FillCopier(publish::Copier& copier, bool sandbox) {
  copier.builder = &u_.serving.builder;
  copier.store = u_.releases.store();
  copier.log = [this](std::string_view line) { u_.log.Log(line); };
  copier.internal = [this](std::string_view action, const base::Err& err) { return Internal(u_.log, action, err); };
  copier.set_kind = [this](const std::string& app, const std::string& kind) {
    // A re-publish of the same kind changes nothing: no record to write.
    return u_.apps.UpdateIf(app, [&](Project& p) {
      if (p.kind == kind) return false;
      p.kind = kind;
      return true;
    });
  };
  copier.now = u_.now;
  copier.check_databases = [this](const publish::App& app, int64_t uid) { return WebsiteWithDatabase(app.id, uid); };
  // A fetch of a git link that failed is told by its class, naming the app
  // as a command takes it.
  copier.git_error = [this](const publish::App& app, const base::Err& err) -> std::optional<base::Err> {
    const auto* g = base::As<build::GitError>(err);
    if (g == nullptr) return std::nullopt;
    std::string name = app.id;
    if (auto now = u_.apps.Get(app.id)) name = CmdName(*now);
    return Catalogued(publish::GitCatalogErr(*g, name));
  };
  if (AppStarts* starts = u_.sandbox.Starts(); sandbox && starts != nullptr) {
    copier.start_app = [this, starts](const base::Context& c, const publish::App& app, const releases::Release& r) {
      return GoLive(c, *starts, app.id, r.id);
    };
  }
  if (AppImages* images = u_.sandbox.Images(); sandbox && images != nullptr) {
    publish::Copier* c = &copier;
    copier.build_image = [images, c](const base::Context& ctx, const publish::App& app, const releases::Release& r) {
      return images->BuildImage(ctx, app.id, r.id, {}, c->output, c->build_steps);
    };
    copier.gc_images = [images](const std::string& app) { images->GC(app); };
    if (AppServices* services = u_.sandbox.Services(); services != nullptr)
      copier.compose = [services, c](const base::Context& ctx, const publish::App& app, const detect::Plan& plan) {
        // The publish holds the app's lock while it makes the release.
        return plan.compose ? ImportCompose(ctx, *services, app.id, *plan.compose, c->output, c->lock_app != nullptr)
                            : base::Ok();
      };
  }
  copier.engine_error = [](const base::Err& err) -> std::optional<base::Err> {
    const auto* down = base::As<EngineDown>(err);
    if (down == nullptr) return std::nullopt;
    return Catalogued(CatalogErr("QV-MACHINE-011", {{"reason", "Quorvane's sandbox service isn't running"}},
                                 down->Message()));
  };
}

base::Status PublishFlow::WebsiteWithDatabase(const std::string& app, int64_t uid) {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  // Only a first publish is asked: a live website's owner chose long ago.
  if (!u_.releases.CurrentID(app).empty()) return base::Ok();
  static const std::vector<std::string> kOrder = {"postgres", "redis",    "rest",      "auth", "storage",
                                                   "imgproxy", "realtime", "functions", "meta", "studio"};
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  std::string first;
  for (const std::string& s : kOrder) {
    if (!ServiceOn(db, s)) continue;
    // A Backend serves a website from the browser: its own services and
    // its Postgres are of use without a server.
    if (db->backend && s != "redis") continue;
    first = s;
    break;
  }
  if (first.empty()) return base::Ok();
  // The source goes back to empty, so the website is not published into
  // this app by a later publish of the same folder without asking.
  if (base::Status st = u_.apps.Update(app,
                                       [&](Project& r) {
                                         r.source = Source{};
                                         r.source.kind = std::string(kSourceEmpty);
                                         r.source.owner = uid;
                                       });
      !st)
    return Internal(u_.log, "publish", st.error());
  return Catalogued(CatalogErr("QV-DATABASE-013", {{"name", p.name}, {"app", CmdName(p)}, {"service", first}}, ""));
}

base::Status PublishFlow::RecordRelease(const std::string& app, const releases::Release& rel) {
  return u_.apps.Update(app, [&](Project& p) {
    p.frontdoor.tailscale = "on";
    for (const std::string& name : rel.key_names) {
      bool have = false;
      for (const KeyRef& k : p.keys) have = have || k.name == name;
      if (!have) p.keys.push_back(KeyRef{name, "private"});
    }
  });
}

api::R<api::Json> PublishFlow::Publish(const api::Ctx& ctx, const std::string& id) {
  auto rec = u_.apps.Get(id);
  if (rec) {
    if (Verdict v = MayPublish(ctx, *rec, u_.uploads.owners()); !v.ok) {
      u_.log.Logf("qvd: publish of {} refused: {}", id, v.reason);
      return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
    }
    if (rec->source.kind == kSourceBackup) return Catalogued(CatalogErr("QV-BACKUP-018", {{"name", rec->name}}, ""));
    if (rec->source.kind == kSourceEmpty)
      return Catalogued(CatalogErr("QV-BUILD-026", {{"name", rec->name}, {"app", CmdName(*rec)}}, ""));
  }
  // Websites publish through the builder: ready-made ones are copied, and
  // with the sandbox on (once its engine answers) the install and build of
  // one that needs them run in a build sandbox. Without the sandbox a
  // server or an image app is refused (QV-MACHINE-012).
  const bool sandbox = !u_.cfg.sandbox.disabled;
  if (sandbox) {
    if (base::Err refused = u_.sandbox.PublishRefusal(u_.cfg)) return refused;
  }
  if (!rec) return rec.error();
  // With the sandbox on, a publish is a job: the answer is the job, and the
  // client follows its steps.
  if (sandbox) return PublishJob(ctx, *rec);

  publish::Copier copier;
  FillCopier(copier, sandbox);
  copier.lock_app = [this](const std::string& app) -> base::Result<std::function<void()>> {
    AppUnlock unlock = u_.locks.LockApp(app);
    // A deletion that finished while this publish built has removed the
    // app: its folder must not come back.
    if (auto still = u_.apps.Get(app); !still) {
      unlock();
      return still.error();
    }
    return std::function<void()>(unlock);
  };

  publish::CopyFlow flow;
  flow.copier = &copier;
  flow.record_result = [this](const std::string& app, const std::optional<errors::Error>& err) {
    // A record that went away meanwhile has nothing to keep the result in.
    // A success after a success changes nothing: no record to write.
    (void)u_.apps.UpdateIf(app, [&](Project& p) {
      if (!p.last_error && !err) return false;
      p.last_error = err;
      return true;
    });
  };
  flow.notice_required = [this] { return u_.host.NoticeRequired(); };
  flow.ensure_preview = [this](const std::string& app) { return EnsurePreview(app); };
  flow.update_record = [this](const std::string& app, const releases::Release& rel) { return RecordRelease(app, rel); };
  flow.refresh_routes = [this] { u_.routes.RefreshRoutes(); };
  // An agent's first publish of an app never public waits for the owner;
  // every other goes on to its doors. The relay comes with its own part.
  flow.hold = [this, &ctx](const std::string& app) { return u_.online.Hold(ctx, app); };
  flow.ask_public = [this](const base::Context& c, const publish::App& app) -> base::Result<api::Json> {
    QV_ASSIGN(Project now, u_.apps.Get(app.id));
    return u_.online.AskPublic(now, api::AsksFirst(c).first);
  };
  flow.expose = [this](const std::string& app) { u_.online.Expose(app); };
  auto rel = flow.Run(ctx, PublishApp(*rec, u_.env, u_.git_tokens,
                                      u_.sandbox.Services()));
  if (!rel) return rel.error();
  QV_ASSIGN(api::Project view, u_.views.One(id));
  return api::ToJSON(view);
}

base::Status PublishFlow::GoLive(const base::Context& ctx, AppStarts& starts, const std::string& app,
                                 const std::string& rel, std::string_view action, std::string_view internal_action,
                                 const std::function<base::Err(const base::Err&)>& start_failed,
                                 std::shared_ptr<SwitchCount>* counted, jobs::Run* run, bool promote) {
  const std::string kAction(action);
  auto failed = [&](const base::Err& err) {
    // A job cancelled meanwhile ends cancelled, whatever its copies said.
    if (run != nullptr && ctx.Done()) return ctx.Error();
    return start_failed ? start_failed(err) : StartErrorAs(u_.log, err, kAction);
  };
  // The user's publish takes the app over from the starts after a restart.
  u_.sandbox.UserTook(app);
  releases::Store* store = u_.releases.store();
  // Only a real switch is counted: one with copies live now.
  std::shared_ptr<SwitchCount> count;
  if (starts.runtime()->Current(app)) count = starts.OpenCount(app);
  auto close_early = [&] {
    if (count) starts.CloseCount(app, count);
  };
  auto staged = starts.StageApp(ctx, app, rel, "", kAction);
  if (!staged) {
    close_early();
    return failed(staged.error());
  }
  if (run != nullptr) run->Step("checking");
  if (base::Status st = starts.CheckCopies(ctx, staged->copies); !st) {
    staged->undo();
    close_early();
    return failed(st.error());
  }
  if (run != nullptr) {
    run->Detail("Your app answers at /");
    // The last moment a cancelled job leaves everything as it was.
    if (ctx.Done()) {
      staged->undo();
      close_early();
      return ctx.Error();
    }
  }
  // The release's workers take over before the switch: one that stops at
  // once fails it, and the old ones come back with the old copies.
  AppWorkers* workers = u_.sandbox.Workers();
  WorkersUndo undo_workers = [] {};
  if (workers != nullptr && promote) {
    auto replaced = workers->ReplaceWorkers(ctx, app, rel);
    if (!replaced) {
      staged->undo();
      close_early();
      return failed(replaced.error());
    }
    undo_workers = *replaced;
  }
  if (base::Status st = store->Switch(app, rel); !st) {
    undo_workers();
    staged->undo();
    close_early();
    return Internal(u_.log, internal_action, st.error());
  }
  if (!promote) {
    // An app that stays offline keeps the release but runs nothing.
    if (workers != nullptr) workers->StopWorkers(ctx, app);
    close_early();
    if (base::Status st = starts.runtime()->Discard(base::Context::WithoutCancel(ctx), app, staged->copies); !st)
      return Internal(u_.log, internal_action, st.error());
    return base::Ok();
  }
  if (counted != nullptr) *counted = count;
  // From here the switch runs to its end whoever waits for it.
  const auto promoted = std::chrono::steady_clock::now();
  base::Done settled = starts.PromoteApp(base::Context::WithoutCancel(ctx), app, staged->copies);
  if (count) {
    starts.CloseAfter(app, count, settled);
    // The total is known once the old copies are gone: it goes to the
    // app's events log and the daemon's, with how long the switch took.
    auto note = [this, app, count, promoted] {
      count->done.Wait();
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - promoted);
      std::string line = "Dropped requests during the switch: " + std::to_string(count->n);
      u_.log.Logf("qvd: {}: {} (old copies stopped {} ms after the promotion began)", app, line, took.count());
      if (base::Status st = applog::Note(u_.cfg.data_root, app, line, u_.now()); !st)
        u_.log.Logf("qvd: note for {}: {}", app, st.error().Message());
    };
    u_.go(std::move(note));
  }
  if (base::Status st = u_.apps.Update(app, [](Project& p) { p.last_error.reset(); }); !st)
    u_.log.Logf("qvd: record {}'s start: {}", app, st.error().Message());
  if (u_.live_switched) u_.live_switched(base::Context::WithoutCancel(ctx), app);
  return base::Ok();
}

api::R<api::Json> PublishFlow::Undo(const api::Ctx& ctx, const std::string& id) {
  QV_ASSIGN(Project rec, u_.apps.Get(id));
  if (Verdict v = MayPublish(ctx, rec, u_.uploads.owners()); !v.ok) {
    u_.log.Logf("qvd: undo of {} refused: {}", id, v.reason);
    return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
  }
  // An app whose copies run goes back without downtime; any other moves
  // the live mark alone.
  if (AppStarts* starts = u_.sandbox.Starts();
      starts != nullptr && IsApp(rec.kind) && !rec.offline && starts->Up())
    return UndoRunning(ctx, *starts, rec);
  publish::UndoFlow flow;
  flow.store = u_.releases.store();
  flow.internal = [this](std::string_view action, const base::Err& err) { return Internal(u_.log, action, err); };
  flow.hold_left = [this](const std::string& app, const std::string& left) { HoldLeft(app, left); };
  flow.refresh_routes = [this] { u_.routes.RefreshRoutes(); };
  QV_TRY(flow.Run(id));
  QV_ASSIGN(api::Project view, u_.views.One(id));
  return api::ToJSON(view);
}

void PublishFlow::HoldLeft(const std::string& app, const std::string& left) {
  if (left.empty()) return;
  std::string now_commit;
  if (auto dir = u_.releases.store()->Current(app)) now_commit = releases::Store::Read(*dir).release.commit;
  if (now_commit == left) return;
  bool git = false;
  (void)u_.apps.UpdateIf(app, [&](Project& p) {
    if (p.source.kind != kSourceGit) return false;
    git = true;
    p.updates.failed_commit = left;
    return true;
  });
  if (!git) return;
  std::string note = "Update on push: Update on push won't publish commit " + left.substr(0, 12) +
                     " again, because you went back from it. A newer commit publishes as usual.";
  if (base::Status st = applog::Note(u_.cfg.data_root, app, note, u_.now()); !st)
    u_.log.Logf("qvd: note for {}: {}", app, st.error().Message());
}

api::R<api::Json> PublishFlow::UndoRunning(const base::Context& ctx, AppStarts& starts, const Project& rec) {
  const std::string& id = rec.id;
  releases::Store* store = u_.releases.store();
  AppUnlock unlock = u_.locks.LockApp(id);
  auto earlier = publish::EarlierRelease(*store, id);
  if (!earlier) {
    if (base::Is(earlier.error(), releases::ErrNoRelease())) return Catalogued(CatalogErr("QV-MACHINE-005", {}, ""));
    return Internal(u_.log, "undo", earlier.error());
  }
  std::string left_commit;
  if (auto dir = store->Current(id)) left_commit = releases::Store::Read(*dir).release.commit;
  // Copies that never got ready or never answered keep the live release
  // running; the answer says so, with what they said masked.
  auto start_failed = [&](const base::Err& err) -> base::Err {
    const auto* e = base::As<errors::Error>(err);
    const bool not_ready = base::As<NotAnswering>(err) != nullptr || base::Is(err, runtime::ErrNotReady) ||
                           (e != nullptr && (e->id == errors::Id("QV-START-001") || e->id == errors::Id("QV-START-007")));
    if (!not_ready) return e != nullptr ? err : Internal(u_.log, "undo", starts.MaskErr(id, err));
    return Catalogued(CatalogErr("QV-START-006", {{"release", *earlier}}, starts.MaskErr(id, err).Message()));
  };
  std::shared_ptr<SwitchCount> count;
  if (u_.dump_before_start) QV_TRY(u_.dump_before_start(ctx, id, *earlier));
  QV_TRY(GoLive(ctx, starts, id, *earlier, "going back to release " + *earlier, "undo", start_failed, &count));
  unlock();
  HoldLeft(id, left_commit);
  QV_ASSIGN(api::Project view, u_.views.One(id));
  api::Json answer = api::ToJSON(view);
  if (count) {
    count->done.Wait();
    answer["detail"] = "Dropped requests during the switch: " + std::to_string(count->n);
  }
  return answer;
}

api::R<api::Json> PublishFlow::Preview(const api::Ctx&, const std::string& id) {
  QV_TRY(u_.apps.Get(id));
  auto url = EnsurePreview(id);
  if (!url) return Internal(u_.log, "preview", url.error());
  return api::Json{{"url", *url}};
}

api::R<std::vector<api::Json>> PublishFlow::Releases(const api::Ctx&, const std::string& id) {
  QV_TRY(u_.apps.Get(id));
  auto list = u_.releases.store()->List(id);
  if (!list) return Internal(u_.log, "list releases", list.error());
  std::string live = u_.releases.CurrentID(id);
  std::vector<api::Json> out;
  for (const releases::Release& r : *list) {
    api::Json j = api::Json::object();
    j["id"] = r.id;
    j["time"] = base::FormatRFC3339(r.created);
    j["source"] = r.commit.empty() ? r.source_hash : r.commit;
    j["state"] = r.result.empty() || r.result == "ok" ? "ok" : "failed";
    j["live"] = r.id == live;
    j["published_by"] = r.published_by;
    j["message"] = r.message;
    out.push_back(std::move(j));
  }
  return out;
}

Previews::Previews() = default;
Previews::~Previews() = default;

std::string Previews::URL(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? "" : it->second->URL();
}

base::Result<std::string> Previews::Ensure(
    const std::string& id, const std::function<base::Result<std::unique_ptr<proxy::Preview>>()>& start) {
  std::lock_guard lk(mu_);
  if (auto it = running_.find(id); it != running_.end()) return it->second->URL();
  QV_ASSIGN(std::unique_ptr<proxy::Preview> srv, start());
  std::string url = srv->URL();
  running_[id] = std::move(srv);
  return url;
}

std::unique_ptr<proxy::Preview> Previews::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return nullptr;
  std::unique_ptr<proxy::Preview> p = std::move(it->second);
  running_.erase(it);
  return p;
}

std::map<std::string, std::unique_ptr<proxy::Preview>> Previews::TakeAll() {
  std::lock_guard lk(mu_);
  return std::exchange(running_, {});
}

std::string PublishFlow::PreviewURL(const std::string& id) const {
  std::string running = u_.serving.previews.URL(id);
  int port = 0;
  if (auto p = u_.apps.Get(id)) port = static_cast<int>(p->preview_port);
  return publish::PreviewURL(running, port);
}

base::Result<std::string> PublishFlow::EnsurePreview(const std::string& id) {
  return u_.serving.previews.Ensure(id, [&]() -> base::Result<std::unique_ptr<proxy::Preview>> {
    QV_ASSIGN(Project rec, u_.apps.Get(id));

    proxy::PreviewFuncs f;
    // Asked on the preview's loops for every request: the release record is
    // read once per live release, not per request.
    struct Seen {
      std::mutex mu;  // guards dir and site
      std::string dir;
      proxy::Site site;
    };
    f.site = [this, id, seen = std::make_shared<Seen>()]() -> base::Result<proxy::Site> {
      QV_ASSIGN(std::string dir, u_.routes.LiveFolder(id));
      {
        std::lock_guard lk(seen->mu);
        if (seen->dir == dir) return seen->site;
      }
      proxy::Site site{dir + "/output", releases::Store::Read(dir).release.rewrites};
      std::lock_guard lk(seen->mu);
      seen->dir = dir;
      seen->site = site;
      return site;
    };
    f.version = [this] { return u_.routes.ServingVersion(); };
    f.count = [this, id] { u_.serving.previews.requests().Count(id, u_.now()); };
    // An app that runs copies is served from its first live copy (none
    // while it has none); a website from its folder.
    f.app = [this, id]() -> std::pair<std::string, bool> {
      const AppStarts* s = u_.routes.Starts();
      if (s == nullptr) return {"", false};
      std::optional<std::string> kind = u_.apps.Kind(id);
      if (!kind || !IsApp(*kind)) return {"", false};
      return {s->FirstUpstream(id), true};
    };

    int port = static_cast<int>(rec.preview_port);
    auto srv = port > 0 ? proxy::StartPreviewFor(port, f)
                        : base::Result<std::unique_ptr<proxy::Preview>>(base::Err(proxy::ErrPortBusy));
    if (srv || !base::Is(srv.error(), proxy::ErrPortBusy)) return srv;
    // The app's port is taken: it moves to a free one, kept in its record.
    std::set<int> used;
    for (const Project& o : u_.apps.All())
      if (o.preview_port > 0) used.insert(static_cast<int>(o.preview_port));
    QV_ASSIGN(auto moved, proxy::StartPreviewFree(used, f));
    const int64_t moved_port = moved->Port();
    if (base::Status st = u_.apps.Update(id, [&](Project& p) { p.preview_port = moved_port; }); !st) {
      moved->Close();
      return st.error();
    }
    return moved;
  });
}

void PublishFlow::EnsurePreviews() {
  for (const Project& p : u_.apps.All()) {
    if (u_.releases.CurrentID(p.id).empty()) continue;
    if (auto u = EnsurePreview(p.id); !u) u_.log.Logf("qvd: preview {}: {}", p.id, u.error().Message());
  }
}

void PublishFlow::ClosePreviews() {
  for (auto& [id, p] : u_.serving.previews.TakeAll()) p->Close();
}

}  // namespace qv::daemon
