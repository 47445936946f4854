// The daemon's update-on-push task (update_on_push.h) on the services it
// reads: the apps and their jobs from the registries, the remote asked as
// the app's owner with the app's git token, and the publish started as that
// owner. The composition root hands the services over (push_wiring.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "cmd/qvd/daemon/publish/update_on_push.h"

namespace qv::api {
class Events;
}
namespace qv::build {
class Builder;
}

namespace qv::daemon {

class AppRegistry;
class GitTokens;
class HostRecord;
class LiveReleases;
class PublishFlow;
class PublishJobs;
class PublishSandbox;
class PushCommits;
struct Config;

struct PushTaskUses {
  const Config& cfg;
  base::Logger log;
  std::function<std::chrono::system_clock::time_point()> now;
  api::Events& events;  // the notes to the owner go out as events too
  AppRegistry& apps;
  PublishJobs& jobs;
  const LiveReleases& releases;
  const HostRecord& host;  // whether the risk notice is accepted
  GitTokens& git_tokens;
  const build::Builder& builder;   // asks the remotes
  const PublishSandbox& sandbox;   // whether publishing is on
  PushCommits& commits;
  PublishFlow& publishing;
  // What a job of the registry is, as the backups tell theirs: "backup",
  // "check", anything else for a publish or a restore.
  std::function<std::string(const std::string& job)> job_kind;
};

// Runs until ctx ends, one pass each period (zero or less: a minute).
void RunPushTask(const PushTaskUses& u, const base::Context& ctx, std::chrono::milliseconds period);
// The job that holds the app in the registry, named by what it is; none
// when idle.
std::optional<PushLoop::Job> BusyJob(const PublishJobs& jobs,
                                     const std::function<std::string(const std::string& job)>& job_kind,
                                     const std::string& app);

}  // namespace qv::daemon
