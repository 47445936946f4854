// The update-on-push loop as the daemon runs it (push_task.h).
#include <pwd.h>

#include <vector>

#include "base/json_value.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/publish/git_tokens.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/publish/publish_sandbox.h"
#include "cmd/qvd/daemon/publish/push_task.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "core/api/events.h"
#include "core/api/identity.h"
#include "qvd/build/source.h"
#include "qvd/jobs/jobs.h"
#include "qvd/publish/publish.h"
#include "qvd/releases/store.h"

namespace qv::daemon {
namespace {

// Zero and negative ids count as unknown before any lookup, so an app owned by uid 0 never passes.
// getpwuid_r returns 0 with a null result when there is no such user, which is why both are
// tested; a lookup that fails also reads as unknown.
bool UserKnown(int64_t uid) {
  if (uid <= 0) return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

// The kind comes back in words because PushLoop::Skip puts it straight into its line, as in
// "skipped: busy with a backup (job j1)".
std::optional<PushLoop::Job> BusyJob(const PublishJobs& jobs,
                                     const std::function<std::string(const std::string& job)>& job_kind,
                                     const std::string& app) {
  std::string job = jobs.Active(app);
  if (job.empty()) return std::nullopt;
  // Backups and their checks run in the same registry; the backups part
  // knows which of its jobs is which, and any other job is a publish or a
  // restore.
  const std::string kind = job_kind(job);
  if (kind == "backup") return PushLoop::Job{job, "a backup"};
  if (kind == "check") return PushLoop::Job{job, "a backup check"};
  return PushLoop::Job{job, "a publish or a restore"};
}

// Blocks the caller until ctx ends. The functions built here capture task by reference, so it and
// its services must outlive the call. The loop is a local: its back-offs, refusals and publish
// slot start empty on each run.
void RunPushTask(const PushTaskUses& task, const base::Context& ctx, std::chrono::milliseconds period) {
  // The server-level git tokens of older versions go to their apps before
  // the first check, which reads with the apps' own tokens.
  task.git_tokens.MigrateOld(ctx, [&task](const base::Context& c, const Project& p, const std::string& token,
                                          int64_t uid) -> base::Status {
    // Tries the token out by listing the app's remote with it as the given uid. Only success or
    // failure goes back; the commit found is dropped.
    build::Source src;
    src.git = std::make_shared<const build::GitSource>(build::GitSource{p.source.git_url, p.source.ref, token});
    src.uid = uid;
    src.gid = publish::GidOf(uid);
    QV_TRY(task.builder.LsRemote(c, src));
    return base::Ok();
  });
  NoteSink notes{task.cfg.data_root, &task.events, task.now, task.log};
  PushLoop::Uses u;
  u.now = task.now;
  u.ids = [&task] {
    std::vector<std::string> ids;
    for (const Project& p : task.apps.All()) ids.push_back(p.id);
    return ids;
  };
  u.get = [&task](const std::string& id) -> std::optional<Project> {
    auto p = task.apps.Get(id);
    if (!p) return std::nullopt;
    return *p;
  };
  u.active = [&task](const std::string& id) { return BusyJob(task.jobs, task.job_kind, id); };
  // A job the registry no longer knows counts as ended, so it can't keep the loop's publish slot
  // taken.
  u.running = [&task](const std::string& job) {
    auto j = task.jobs.registry().Get(job);
    return j && (j->state == "queued" || j->state == "running");
  };
  // None when there is no store or no current release. A live release with an empty commit still
  // gives a value, so Skip doesn't take the app for one never published.
  u.live_commit = [&task](const std::string& id) -> std::optional<std::string> {
    releases::Store* store = task.releases.store();
    if (store == nullptr) return std::nullopt;
    auto dir = store->Current(id);
    if (!dir) return std::nullopt;
    return releases::Store::Read(*dir).release.commit;
  };
  u.ls_remote = [&task](const base::Context& c, const Project& p) -> base::Result<PushLoop::Remote> {
    const int64_t owner = p.source.owner;
    // Tested before the remote is asked, so a deleted account gives its own error, which Reason
    // can tell from a network failure.
    if (!UserKnown(owner)) return ErrOwnerGone();
    // The check reads the remote as the owner would fetch it, with the
    // app's token left unbound: only a publish binds it.
    build::Source src;
    src.git = std::make_shared<const build::GitSource>(build::GitSource{
        p.source.git_url, p.source.ref, task.git_tokens.Credential(p.id, p.source.git_url, false)});
    src.uid = owner;
    src.gid = publish::GidOf(owner);
    QV_ASSIGN(build::Builder::Remote r, task.builder.LsRemote(c, src));
    // The ref set in the record wins; with none set, the branch the remote reported is named
    // instead.
    return PushLoop::Remote{r.commit, p.source.ref.empty() ? r.branch : p.source.ref};
  };
  u.hold = [&task]() -> std::string {
    if (task.host.NoticeRequired()) return "the risk notice isn't accepted";
    if (base::Err refused = task.sandbox.PublishRefusal(task.cfg))
      return "publishing is off (" + refused.Message() + ")";
    return "";
  };
  u.publish = [&task](const base::Context& c, const Project& p,
                      const std::string& commit) -> base::Result<std::string> {
    // Stored before the publish starts, because the job may end before Publish returns, and its
    // end looks the wanted commit up.
    task.commits.Want(p.id, commit);
    const int64_t owner = p.source.owner;
    // The publish gets the owner's uid and gid as its caller's, not the daemon's own, and a
    // session name that marks it as update on push.
    base::Context as = api::WithPeer(c, api::Cred{owner, publish::GidOf(owner), 0, 0},
                                     std::string(api::kSessionUpdateOnPush));
    auto answer = task.publishing.Publish(as, p.id);
    std::string job;
    // An answer without a string job_id leaves job empty, which PushLoop::Publish treats as a
    // refusal.
    if (answer && answer->is_object() && answer->contains("job_id") && (*answer)["job_id"].is_string())
      job = (*answer)["job_id"].get<std::string>();
    // With no job to take it, the wanted commit would stay behind and be matched to a later job of
    // this app whose own commit isn't known.
    if (job.empty()) task.commits.Unwant(p.id);
    if (!answer) return answer.error();
    return job;
  };
  u.note = [notes](const std::string& id, const std::string& text) { SupNote(notes, id, "Update on push", text); };
  u.log = [&task](const std::string& line) { task.log.Log(line); };
  PushLoop loop(std::move(u));
  loop.Run(ctx, period);
}

}  // namespace qv::daemon
