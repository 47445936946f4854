// Update on push as the daemon runs it: the task of publish/push_task.h
// handed the Daemon's services, and the backups telling their jobs apart.
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/publish/push_task.h"
#include "cmd/qvd/daemon/push_wiring.h"
#include "cmd/qvd/daemon/serve/serving.h"

namespace qv::daemon {

std::optional<PushLoop::Job> PushBusyJob(Daemon& d, const std::string& app) {
  return BusyJob(d.jobs(), [&d](const std::string& job) { return d.backups().JobKind(job); }, app);
}

void RunPushLoop(Daemon& d, const base::Context& ctx, std::chrono::milliseconds period) {
  // Read through the Parts at each call, as the publish flow's own is.
  const PartsPublishSandbox sandbox(d.parts());
  const PushTaskUses uses{
      .cfg = d.cfg(),
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .events = d.events(),
      .apps = d.apps(),
      .jobs = d.jobs(),
      .releases = d.releases(),
      .host = d.host(),
      .git_tokens = d.git_tokens(),
      .builder = d.serving().builder,
      .sandbox = sandbox,
      .commits = d.push_commits(),
      .publishing = d.publishing(),
      .job_kind = [&d](const std::string& job) { return d.backups().JobKind(job); },
  };
  RunPushTask(uses, ctx, period);
}

}  // namespace qv::daemon
