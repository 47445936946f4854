// Update on push (update_on_push.h).
#include "cmd/qvd/daemon/publish/update_on_push.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/server.h"
#include "core/pagetext/pagetext.h"
#include "qvd/build/gitnet.h"

namespace qv::daemon {
namespace {

// Used after a failed check and after a refused publish alike. The note in Tick says "every 5
// minutes" in words, so the two must change together.
constexpr auto kBackoff = std::chrono::minutes(5);
// How long a running publish may keep the other apps waiting. The job itself isn't stopped when
// the time is up.
constexpr auto kSlotWait = std::chrono::minutes(45);

std::string Short(const std::string& commit) { return commit.substr(0, std::min<size_t>(12, commit.size())); }

}  // namespace

const base::Err& ErrOwnerGone() {
  static const base::Err e = base::New("update on push: the project's owner is not on this computer");
  return e;
}

// The first reason that holds wins. Tick asks twice for an app, before and after the remote call,
// because the answer can change while the network is slow.
std::string PushLoop::Skip(const Project& p) const {
  // An app whose owner never chose counts as on: only set together with a false git_push turns it
  // off.
  if (p.source.kind != kSourceGit || (p.updates.set && !p.updates.git_push)) return "skipped: update on push is off";
  if (p.offline) return "skipped: offline";
  // A failed first publish leaves no live release, but its failed commit or last error shows that
  // one was tried, so the app is still polled and a later commit can repair it.
  if (!u_.live_commit(p.id) && p.updates.failed_commit.empty() && !p.last_error) return "skipped: never published";
  if (auto job = u_.active(p.id)) return "skipped: busy with " + job->kind + " (job " + job->id + ")";
  return "";
}

// Words for the owner's note; Tick logs the raw message separately. A GitError with a failure not
// listed here gets the last sentence, and an error of another type the shorter one.
std::string PushLoop::Reason(const base::Err& err) {
  if (base::Is(err, ErrOwnerGone())) return "the account that added it is no longer on this computer";
  const auto* g = base::As<build::GitError>(err);
  if (!g) return "it couldn't be reached";
  if (g->failure == "no_ref") return "it has no branch or tag named " + pagetext::Clean(g->ref);
  if (g->failure == "timeout") return "it didn't answer in time";
  if (g->failure == "bad_link") return "the link isn't one Quorvane can use";
  if (g->failure == "redirect") return "the link redirects somewhere else";
  if (g->failure == "token_refused") return "the access token for " + g->host + " was refused";
  if (g->failure == "private_address") return "it points to an address on a private network";
  return "it couldn't be reached or read (no network, or the repository is gone or private)";
}

// Logs a reason only when it differs from the last one said for the app, so an app offline for a
// hundred passes gives one line. An empty reason forgets the last one, and the same reason is then
// logged again if it comes back.
void PushLoop::Say(const std::string& id, const std::string& reason) {
  auto it = said_.find(id);
  if (it != said_.end() && it->second == reason) return;
  if (reason.empty()) {
    said_.erase(id);
    return;
  }
  said_[id] = reason;
  u_.log("qvd: update on push " + id + ": " + reason);
}

// Looks at the slot once per pass, so a finished job frees it at the next Tick. A job still
// running after 44 minutes keeps it; at 45 the slot is given up while the job goes on.
void PushLoop::Free() {
  if (!slot_) return;
  if (u_.running(slot_->job)) {
    auto ran = u_.now() - slot_->since;
    if (ran < kSlotWait) return;
    u_.log("qvd: update on push " + slot_->project + ": publish " + slot_->job + " still runs after " +
           base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kSlotWait)) +
           "; the other apps' publishes no longer wait for it");
  }
  slot_.reset();
}

// The wait starts anew once Tick has returned, so passes never overlap and slow remotes stretch
// the interval.
void PushLoop::Run(const base::Context& ctx, std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::seconds(60);
  while (!ctx.WaitFor(period)) Tick(ctx);
}

void PushLoop::Tick(const base::Context& ctx) {
  std::vector<std::string> ids = u_.ids();
  // Sorting makes the turn for the one slot predictable: with new commits in both app-a and app-b,
  // app-a goes first.
  std::sort(ids.begin(), ids.end());
  std::set<std::string> live(ids.begin(), ids.end());
  // Removed apps lose their state here; otherwise the maps would grow, and an app added again
  // under the same id would inherit an old back-off.
  std::erase_if(said_, [&](const auto& kv) { return !live.count(kv.first); });
  std::erase_if(retry_, [&](const auto& kv) { return !live.count(kv.first); });
  std::erase_if(refused_, [&](const auto& kv) { return !live.count(kv.first); });
  // Done before the apps are gone through, so a slot freed now can be taken in this same pass.
  Free();
  for (const std::string& id : ids) {
    if (ctx.Done()) return;
    auto p = u_.get(id);
    if (!p || p->source.kind != kSourceGit) continue;
    if (std::string why = Skip(*p); !why.empty()) {
      Say(id, why);
      continue;
    }
    auto r = retry_.find(id);
    if (r != retry_.end() && u_.now() < r->second) continue;
    auto remote = u_.ls_remote(ctx, *p);
    if (!remote) {
      auto again = u_.get(id);
      // The remote call can take a while. If the app went away, changed its source or got a job
      // meanwhile, the failure no longer describes it, so there is no note and no back-off.
      if (!again || again->source != p->source || u_.active(id)) continue;
      bool first = r == retry_.end();
      retry_[id] = u_.now() + kBackoff;
      // Only the first failure in a row reaches the owner; the log line below is written for each
      // one.
      if (first)
        u_.note(id, "Couldn't check " + p->source.git_url + " for new commits: " + Reason(remote.error()) +
                        ". Trying again every 5 minutes.");
      u_.log("qvd: update on push " + id + ": " + remote.error().Message());
      continue;
    }
    if (r != retry_.end()) {
      retry_.erase(r);
      u_.note(id, "Checking " + p->source.git_url + " for new commits again.");
    }
    // The record is read afresh, and the publish below works from this copy, not from the one
    // taken before the remote call.
    auto now_rec = u_.get(id);
    if (!now_rec || !Skip(*now_rec).empty()) continue;
    auto live_commit = u_.live_commit(id);
    // Only equality counts. With live 1111 and failed 2222, a remote at either does nothing and
    // one at 3333 goes on; a branch moved back to an older commit is new too.
    if ((live_commit && remote->commit == *live_commit) || remote->commit == now_rec->updates.failed_commit) {
      Say(id, "");
      continue;
    }
    auto ref = refused_.find(id);
    // A refused commit waits out its five minutes, while a different one is tried at once.
    if (ref != refused_.end() && ref->second.commit == remote->commit && u_.now() < ref->second.next) continue;
    refused_.erase(id);
    Publish(ctx, *now_rec, remote->commit, remote->name);
  }
}

void PushLoop::Publish(const base::Context& ctx, const Project& p, const std::string& commit, const std::string& name) {
  const std::string c = Short(commit);
  if (slot_) {
    Say(p.id, "new commit " + c + " waits for " + slot_->project + "'s publish " + slot_->job + " to end");
    return;
  }
  // hold may be left unset, which means nothing holds publishes back.
  if (u_.hold) {
    if (std::string why = u_.hold(); !why.empty()) {
      Say(p.id, "new commit " + c + " waits: " + why);
      return;
    }
  }
  std::string followed = name.empty() ? "its default branch" : pagetext::Clean(name);
  u_.note(p.id, "New commit " + c + " on " + followed + ": publishing it.");
  auto job = u_.publish(ctx, p, commit);
  if (!job || job->empty()) {
    // The slot stays free after a refusal, so the next app in this pass can still publish.
    refused_[p.id] = Refusal{commit, u_.now() + kBackoff};
    Say(p.id, "publish of new commit " + c + " refused: " + (job ? std::string("no job") : job.error().Message()));
    return;
  }
  slot_ = Slot{p.id, *job, u_.now()};
  Say(p.id, "");
}

void PushCommits::SetJobCommit(const std::string& job, const std::string& commit) {
  std::lock_guard l(mu_);
  jobs_[job] = commit;
}

void PushCommits::Want(const std::string& app, const std::string& commit) {
  std::lock_guard l(mu_);
  want_[app] = commit;
}

void PushCommits::Unwant(const std::string& app) {
  std::lock_guard l(mu_);
  want_.erase(app);
}

// The fetched commit beats the wanted one, since the branch can move between check and build:
// wanted 2222 but fetched 3333 gives 3333. The want is erased either way so it can't stick to the
// app's next job. Empty when neither is known.
std::string PushCommits::TakeJobCommit(const std::string& job, const std::string& app) {
  std::lock_guard l(mu_);
  std::string commit;
  if (auto it = jobs_.find(job); it != jobs_.end()) {
    commit = it->second;
    jobs_.erase(it);
  } else if (auto w = want_.find(app); w != want_.end()) {
    commit = w->second;
  }
  want_.erase(app);
  return commit;
}

// Taking the commit comes first so that the job's entries go even on an early return. The lock is
// released again before live_ and the registry are called.
void PushCommits::FailedCommit(bool failed, const std::string& job, const std::string& app) {
  const std::string commit = TakeJobCommit(job, app);
  if (failed && commit.empty()) return;
  base::Status st = RecordFailedCommit(apps_, app, failed, commit, live_ ? live_(app) : "");
  // An app removed before its job ended has no record left to write, so that case isn't logged.
  if (!st && !base::Is(st.error(), api::ErrNotFound))
    log_.Logf("qvd: record {}'s failed commit: {}", app, st.error().Message());
}

base::Status RecordFailedCommit(AppRegistry& apps, const std::string& id, bool failed, const std::string& commit,
                                const std::string& live_commit) {
  if (failed && commit.empty()) return base::Ok();
  return apps.UpdateIf(id, [&](Project& p) {
    // With live 1111, a successful job of 3333 was a preview and leaves the failed commit alone.
    // Once 3333 is live it clears it, and so does a success whose commit isn't known.
    if (!failed && !commit.empty() && commit != live_commit) return false;
    std::string want = failed ? commit : "";
    if (p.updates.failed_commit == want) return false;
    p.updates.failed_commit = want;
    return true;
  });
}

}  // namespace qv::daemon
