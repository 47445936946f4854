// Publishing an app again, going back to its earlier release, switching
// publishing on push, and the local previews every app with a release has.
#include <mutex>
#include <set>
#include <utility>

#include "base/json_value.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serving.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/proxy/preview.h"
#include "qvd/publish/publish.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace {

// Carries over what the publish package needs from the record. A was_public that isn't set becomes
// false, disk_mb keeps its default when the app has no resources, and of the keys only the names
// go along.
publish::App PublishApp(const Project& p) {
  publish::App a;
  a.id = p.id;
  a.name = p.name;
  a.source = {p.source.kind, p.source.path, p.source.git_url, p.source.ref, p.source.owner};
  a.kind = p.kind;
  a.offline = p.offline;
  a.was_public = p.was_public.value_or(false);
  if (p.resources) a.disk_mb = p.resources->disk_mb;
  for (const KeyRef& k : p.keys) a.keys.push_back(k.name);
  return a;
}

}  // namespace

// UpdateIf reports no error when the callback declines, so git carries out whether the app was a
// git one; any other kind is answered as a bad request. Setting set records that a choice was
// made, without which a false git_push wouldn't stop the loop.
base::Result<api::Project> Daemon::SetUpdates(const std::string& id, bool on) {
  bool git = false;
  QV_TRY(apps_->UpdateIf(id, [&](Project& p) {
    if (p.source.kind != kSourceGit) return false;
    git = true;
    p.updates.git_push = on;
    p.updates.set = true;
    return true;
  }));
  if (!git) return api::ErrBadRequest;
  return ProjectView(id);
}

// The record is looked up first but its absence is reported late: with the sandbox on, an unknown
// id and a known app that passes the first checks both get ErrNotFound, and only with it off does
// the lookup's own error come back.
base::Result<api::Json> Daemon::Publish(const base::Context& ctx, const std::string& id) {
  auto rec = apps_->Get(id);
  if (rec) {
    if (Verdict v = MayPublish(ctx, *rec, owners()); !v.ok) {
      // The reason for a refusal goes to the log alone; the caller gets the catalogued error
      // without it.
      log_.Logf("qvd: publish of {} refused: {}", id, v.reason);
      return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
    }
    if (rec->source.kind == kSourceBackup) return Catalogued(CatalogErr("QV-BACKUP-018", {{"name", rec->name}}, ""));
    if (rec->source.kind == kSourceEmpty)
      return Catalogued(CatalogErr("QV-BUILD-026", {{"name", rec->name}, {"app", CmdName(*rec)}}, ""));
  }
  // The publish pipeline with its jobs and sandbox is not built yet: only
  // a computer whose sandbox is switched off publishes, and only websites.
  if (!cfg_.sandbox.disabled) return api::ErrNotFound;
  if (!rec) return rec.error();

  Serving& s = *serving_;
  publish::Copier copier;
  copier.builder = &s.builder;
  copier.store = releases_.get();
  copier.log = [this](std::string_view line) { log_.Log(line); };
  copier.internal = [this](std::string_view action, const base::Err& err) { return Internal(log_, action, err); };
  copier.set_kind = [this](const std::string& app, const std::string& kind) {
    return apps_->Update(app, [&](Project& p) { p.kind = kind; });
  };
  copier.now = now_;

  // The flow keeps a pointer to the copier, so the copier has to be declared first and live until
  // Run has returned.
  publish::CopyFlow flow;
  flow.copier = &copier;
  // An empty err clears the last error, so the record shows the latest result only. Update on push
  // reads it too: an app with no live release but a last error is still polled.
  flow.record_result = [this](const std::string& app, const std::optional<errors::Error>& err) {
    // A record that went away meanwhile has nothing to keep the result in.
    (void)apps_->Update(app, [&](Project& p) { p.last_error = err; });
  };
  flow.notice_required = [this] { return host_->NoticeRequired(); };
  flow.ensure_preview = [this](const std::string& app) { return EnsurePreview(app); };
  flow.update_record = [this](const std::string& app, const releases::Release& rel) {
    return apps_->Update(app, [&](Project& p) {
      p.frontdoor.tailscale = "on";
      // Adds only the keys the record lacks, as private. A record with key A and a release naming
      // A and B gains B, while A keeps the setting it has.
      for (const std::string& name : rel.key_names) {
        bool have = false;
        for (const KeyRef& k : p.keys) have = have || k.name == name;
        if (!have) p.keys.push_back(KeyRef{name, "private"});
      }
    });
  };
  flow.refresh_routes = [this] { RefreshRoutes(); };
  // Holding for an owner's approval, the doors and the relay come with
  // their own parts; none of them is built yet.
  auto rel = flow.Run(ctx, PublishApp(*rec));
  if (!rel) return rel.error();
  // Read after the run, so the answer shows the record as the publish left it.
  QV_ASSIGN(api::Project view, ProjectView(id));
  return api::ToJSON(view);
}

base::Result<api::Json> Daemon::Undo(const base::Context& ctx, const std::string& id) {
  QV_ASSIGN(Project rec, apps_->Get(id));
  if (Verdict v = MayPublish(ctx, rec, owners()); !v.ok) {
    log_.Logf("qvd: undo of {} refused: {}", id, v.reason);
    return Catalogued(CatalogErr("QV-MACHINE-019", {}, ""));
  }
  // No app runs in a sandbox in this build, so going back always moves the
  // live mark alone.
  publish::UndoFlow flow;
  flow.store = releases_.get();
  flow.internal = [this](std::string_view action, const base::Err& err) { return Internal(log_, action, err); };
  // Stores the commit that was left as the app's failed commit, which the push loop doesn't
  // publish. Without it, going back from 2222 to 1111 with the remote still at 2222 would look
  // like a new push and undo the undo.
  flow.hold_left = [this](const std::string& app, const std::string& left) {
    if (left.empty()) return;
    std::string now_commit;
    if (auto dir = releases_->Current(app)) now_commit = releases::Store::Read(*dir).release.commit;
    // Both releases can come from the same commit. The remote then already equals the live one, so
    // there is nothing to hold back.
    if (now_commit == left) return;
    bool git = false;
    (void)apps_->UpdateIf(app, [&](Project& p) {
      if (p.source.kind != kSourceGit) return false;
      git = true;
      p.updates.failed_commit = left;
      return true;
    });
    // Also false when the record went away before the update, so a note is written only when the
    // commit was really held.
    if (!git) return;
    std::string note = "Update on push: Update on push won't publish commit " + left.substr(0, 12) +
                       " again, because you went back from it. A newer commit publishes as usual.";
    // A note that can't be written is logged and no more; it doesn't make the undo fail.
    if (base::Status st = applog::Note(cfg_.data_root, app, note, Now()); !st)
      log_.Logf("qvd: note for {}: {}", app, st.error().Message());
  };
  flow.refresh_routes = [this] { RefreshRoutes(); };
  QV_TRY(flow.Run(id));
  QV_ASSIGN(api::Project view, ProjectView(id));
  return api::ToJSON(view);
}

base::Result<api::Json> Daemon::Preview(const base::Context&, const std::string& id) {
  // Only checks that the app exists, so an unknown id gets the registry's error and not the one
  // for a failed preview.
  QV_TRY(apps_->Get(id));
  auto url = EnsurePreview(id);
  if (!url) return Internal(log_, "preview", url.error());
  return api::Json{{"url", *url}};
}

Previews::Previews() = default;
Previews::~Previews() = default;

std::string Previews::URL(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? "" : it->second->URL();
}

// start runs with mu_ held, so of two callers at once the second waits and gets the first one's
// address instead of starting another preview. For the same reason start must not call into this
// table. A failed start stores nothing, and the next call tries again.
base::Result<std::string> Previews::Ensure(
    const std::string& id, const std::function<base::Result<std::unique_ptr<proxy::Preview>>()>& start) {
  std::lock_guard lk(mu_);
  if (auto it = running_.find(id); it != running_.end()) return it->second->URL();
  QV_ASSIGN(std::unique_ptr<proxy::Preview> srv, start());
  std::string url = srv->URL();
  running_[id] = std::move(srv);
  return url;
}

// Ownership moves to the caller, null when none runs. The preview is then out of the table, so
// closing it needs no lock and a later Ensure starts a new one.
std::unique_ptr<proxy::Preview> Previews::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return nullptr;
  std::unique_ptr<proxy::Preview> p = std::move(it->second);
  running_.erase(it);
  return p;
}

// Leaves an empty table behind, so a second call gets nothing.
std::map<std::string, std::unique_ptr<proxy::Preview>> Previews::TakeAll() {
  std::lock_guard lk(mu_);
  return std::exchange(running_, {});
}

// port stays 0 for an app the registry doesn't know. Nothing is started here; a preview that isn't
// running gives an empty address next to the recorded port.
std::string Daemon::PreviewURL(const std::string& id) const {
  std::string running = serving_->previews.URL(id);
  int port = 0;
  if (auto p = apps_->Get(id)) port = static_cast<int>(p->preview_port);
  return publish::PreviewURL(running, port);
}

base::Result<std::string> Daemon::EnsurePreview(const std::string& id) {
  return serving_->previews.Ensure(id, [&]() -> base::Result<std::unique_ptr<proxy::Preview>> {
    QV_ASSIGN(Project rec, apps_->Get(id));

    proxy::PreviewFuncs f;
    // Asked on the preview's loops for every request: the release record is
    // read once per live release, not per request.
    struct Seen {
      std::mutex mu;  // guards dir and site
      std::string dir;
      proxy::Site site;
    };
    // The cache sits behind a shared pointer so that copies of this function use the same one. The
    // live folder is asked for on each call, so a publish or an undo shows at the next request.
    f.site = [this, id, seen = std::make_shared<Seen>()]() -> base::Result<proxy::Site> {
      QV_ASSIGN(std::string dir, LiveFolder(id));
      {
        std::lock_guard lk(seen->mu);
        if (seen->dir == dir) return seen->site;
      }
      // Read without the lock so other requests aren't held up by the disk. Two requests may both
      // read after a switch; the later store wins, and a stale folder fails the comparison on the
      // next request.
      proxy::Site site{dir + "/output", releases::Store::Read(dir).release.rewrites};
      std::lock_guard lk(seen->mu);
      seen->dir = dir;
      seen->site = site;
      return site;
    };
    // No app copies run in this build: every preview serves its site.
    f.app = [] { return std::pair<std::string, bool>{"", false}; };

    int port = static_cast<int>(rec.preview_port);
    // An app without a port yet is given the busy error by hand, so it takes the same way to a
    // free port as one whose port is taken.
    auto srv = port > 0 ? proxy::StartPreviewFor(port, f)
                        : base::Result<std::unique_ptr<proxy::Preview>>(base::Err(proxy::ErrPortBusy));
    if (srv || !base::Is(srv.error(), proxy::ErrPortBusy)) return srv;
    // The app's port is taken: it moves to a free one, kept in its record.
    std::set<int> used;
    // Covers the ports of apps whose previews aren't running now, so this one doesn't settle on a
    // port that another will want back.
    for (const Project& o : apps_->All())
      if (o.preview_port > 0) used.insert(static_cast<int>(o.preview_port));
    QV_ASSIGN(auto moved, proxy::StartPreviewFree(used, f));
    const int64_t moved_port = moved->Port();
    // The next start uses the recorded port. If it can't be saved, the preview is closed again so
    // that none runs on a port the record doesn't know.
    if (base::Status st = apps_->Update(id, [&](Project& p) { p.preview_port = moved_port; }); !st) {
      moved->Close();
      return st.error();
    }
    return moved;
  });
}

void Daemon::EnsurePreviews() {
  for (const Project& p : apps_->All()) {
    // Without a store or a current release there is nothing to serve. One app's failure below
    // doesn't stop the rest.
    if (!releases_ || releases_->CurrentID(p.id).empty()) continue;
    if (auto u = EnsurePreview(p.id); !u) log_.Logf("qvd: preview {}: {}", p.id, u.error().Message());
  }
}

void Daemon::ClosePreviews() {
  // The previews are taken out of the table first, so its lock isn't held while each one closes.
  for (auto& [id, p] : serving_->previews.TakeAll()) p->Close();
}

}  // namespace qv::daemon
