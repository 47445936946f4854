// Update on push: the loop that asks the remote of every git app that
// follows its repository for the commit its branch points to, and starts a
// publish of a new one as the app's owner. One such publish runs at a time
// across all apps; a commit that failed (or that the owner went back from)
// is kept in the record and not published again until the remote moves.
//
// It stands on its own: what it reads and starts comes in as functions, so
// its tests run it on a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"

namespace qv::daemon {

class AppRegistry;

// The check's failure when the app's owner is no user of this computer.
const base::Err& ErrOwnerGone();

class PushLoop {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Remote {
    std::string commit;
    std::string name;  // the branch or tag followed; the default branch's name when none is set
  };
  struct Job {
    std::string id;
    std::string kind;  // "a backup check", "a backup", "a publish or a restore"
  };
  struct Uses {
    std::function<Time()> now;
    std::function<std::vector<std::string>()> ids;  // every app
    std::function<std::optional<Project>(const std::string& id)> get;
    // The app's queued or running job, if any.
    std::function<std::optional<Job>(const std::string& id)> active;
    // Whether a job is still queued or running.
    std::function<bool(const std::string& job)> running;
    // The live release's commit; none when there is no live release.
    std::function<std::optional<std::string>(const std::string& id)> live_commit;
    // The remote's commit, asked as the app's owner.
    std::function<base::Result<Remote>(const base::Context&, const Project&)> ls_remote;
    // Why a publish must wait (risk notice, publishing off); empty when none.
    std::function<std::string()> hold;
    // Starts a publish of the app as its owner; the job's id.
    std::function<base::Result<std::string>(const base::Context&, const Project&, const std::string& commit)> publish;
    std::function<void(const std::string& id, const std::string& text)> note;  // to the owner
    std::function<void(const std::string& line)> log;
  };

  explicit PushLoop(Uses u) : u_(std::move(u)) {}

  // Every period until ctx ends; the first pass one period after the start.
  void Run(const base::Context& ctx, std::chrono::milliseconds period);
  // One pass over all apps.
  void Tick(const base::Context& ctx);

  // Why an app is not polled now; empty when it is.
  std::string Skip(const Project& p) const;
  // The owner's words for a failed check.
  static std::string Reason(const base::Err& err);

 private:
  struct Refusal {
    std::string commit;
    Time next;
  };
  struct Slot {
    std::string project, job;
    Time since;
  };
  void Say(const std::string& id, const std::string& reason);
  void Free();
  void Publish(const base::Context& ctx, const Project& p, const std::string& commit, const std::string& name);

  Uses u_;
  std::map<std::string, Time> retry_;
  std::map<std::string, std::string> said_;
  std::map<std::string, Refusal> refused_;
  std::optional<Slot> slot_;
};

// The commits of publish jobs, as far as update on push must know them:
// the one each job's build fetched and the one update on push asked an
// app's publish for. Its lock is held for one map operation at a time.
class PushCommits {
 public:
  // The commit of the app's live release; empty when none is known.
  using LiveCommit = std::function<std::string(const std::string& app)>;
  PushCommits(base::Logger log, AppRegistry& apps, LiveCommit live)
      : log_(std::move(log)), apps_(apps), live_(std::move(live)) {}

  // The build of job fetched commit.
  void SetJobCommit(const std::string& job, const std::string& commit);
  // Update on push asks app's publish for commit; Unwant when the publish
  // was refused.
  void Want(const std::string& app, const std::string& commit);
  void Unwant(const std::string& app);
  // The job's commit (else the one wanted for its app), forgotten.
  std::string TakeJobCommit(const std::string& job, const std::string& app);
  // A publish job of app ended: a failed one's commit becomes the app's
  // failed commit; one whose commit went live clears it.
  void FailedCommit(bool failed, const std::string& job, const std::string& app);

 private:
  base::Logger log_;
  AppRegistry& apps_;
  LiveCommit live_;
  std::mutex mu_;
  std::map<std::string, std::string> jobs_;  // job → commit its build fetched
  std::map<std::string, std::string> want_;  // app → commit update on push asked for
};

// Records how a publish job with commit ended: a failed one's commit
// becomes the app's failed commit; one that went live clears it. A publish
// that didn't make its commit live (a preview) changes nothing.
base::Status RecordFailedCommit(class AppRegistry& apps, const std::string& id, bool failed, const std::string& commit,
                                const std::string& live_commit);

}  // namespace qv::daemon
