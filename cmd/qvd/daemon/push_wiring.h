// The daemon's update-on-push task and the busy-job lookup it shares with
// the backups, put together from the Daemon's services.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "cmd/qvd/daemon/publish/update_on_push.h"

namespace qv::daemon {

class Daemon;

// The daemon's update-on-push task: runs until ctx ends, one pass each
// period (zero or less: a minute).
void RunPushLoop(Daemon& d, const base::Context& ctx, std::chrono::milliseconds period);
// The job that holds the app in the daemon's registry, named by what it is
// (a backup, a backup check, else a publish or a restore); none when idle.
std::optional<PushLoop::Job> PushBusyJob(Daemon& d, const std::string& app);

}  // namespace qv::daemon
