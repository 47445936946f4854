// The publish flow: publishing an app again, going back to its earlier
// release, the list of its releases, and the local previews every app with a
// release has. The previews' table (serving.h) is its state, under that
// table's own lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/route_families.h"
#include "core/api/grants.h"

namespace qv::applog {
class Writer;
}
namespace qv::jobs {
class Run;
}
namespace qv::publish {
struct App;
struct Copier;
}
namespace qv::releases {
struct Release;
}

namespace qv::daemon {

class AppEnvironment;
class AppServices;
class PublishJobs;
class KeyHolds;
class AppLocks;
class AppRegistry;
class AppServing;
class AppStarts;
struct SwitchCount;
class AppViews;
class GoingOnline;
class GitTokens;
class HostRecord;
class LiveReleases;
class PublishSandbox;
class UploadIntake;
struct Config;
struct Serving;

class PublishFlow final : public api::PublishBackend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Uses {
    const Config& cfg;
    base::Logger log;
    Clock now;
    AppRegistry& apps;
    AppLocks& locks;            // a release goes live under its app's lock
    const AppEnvironment& env;  // the public keys a build sees
    const LiveReleases& releases;
    const HostRecord& host;
    const UploadIntake& uploads;  // whose uploads the apps' sources are
    Serving& serving;
    AppServing& routes;
    const AppViews& views;
    const PublishSandbox& sandbox;  // the sandbox part: what a publish runs on, and whether it may go on
    // Runs a task in the background, counted by the daemon's close.
    std::function<void(std::function<void()>)> go;
    GoingOnline& online;  // an agent's first publish is held for the owner's OK
    // The job registry a publish runs in while the sandbox is on.
    PublishJobs& jobs;
    // The holds of a release whose required keys the app lacks; a service
    // built after this one. Unset or none: no release waits for keys.
    std::function<KeyHolds*()> key_holds = nullptr;
    // Measures the app's disk use after a release went live; unset: none.
    std::function<void(const std::string& app)> check_disk = nullptr;
    // The apps' git tokens, which a publish's fetch offers to the link's
    // host; unset: no fetch gets one.
    const GitTokens* git_tokens = nullptr;
    // Told the commit a publish job's build fetched; unset: nobody keeps it.
    std::function<void(const std::string& job, const std::string& commit)> job_commit = nullptr;
    // What a new release's copies take just before they first start, the
    // app's lock held: the backup of the running app, which never stops the
    // publish, and the release's database dump, which does when it fails.
    // Unset: neither.
    std::function<base::Status(const base::Context& ctx, jobs::Run& run, const std::string& app,
                               const std::string& release)>
        before_new_release = nullptr;
    // A website's Backend services started before its new release goes
    // live, and what follows a new live release (the functions), both
    // with the app's lock held. Unset: nothing.
    std::function<base::Status(const base::Context& ctx, const std::string& app)> site_publish = nullptr;
    std::function<void(const base::Context& ctx, const std::string& app)> live_switched = nullptr;
    // The database dump before an earlier release's copies start again
    // (going back to it takes no backup), with the app's lock held; a
    // failure stops the start. Unset: none.
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& release)>
        dump_before_start = nullptr;
  };
  explicit PublishFlow(Uses u) : u_(std::move(u)) {}
  PublishFlow(const PublishFlow&) = delete;
  PublishFlow& operator=(const PublishFlow&) = delete;

  api::R<api::Json> Publish(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> Undo(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> Preview(const api::Ctx& ctx, const std::string& id) override;
  // Queues a publish of the app's source as the given user, with the
  // grants an earlier publish had, as a preview only while the risk notice
  // waits; it joins a queued or running publish of the same source.
  void Republish(const std::string& id, uint32_t uid, uint32_t gid, const std::optional<api::Grant>& asks_first,
                 const std::optional<api::Grant>& codev);
  // Oldest first: the API turns the list round for the user.
  api::R<std::vector<api::Json>> Releases(const api::Ctx& ctx, const std::string& id) override;

  // The preview's address as the app's page shows it.
  std::string PreviewURL(const std::string& id) const;
  // The app's running preview's address, started when none runs.
  base::Result<std::string> EnsurePreview(const std::string& id);
  // Every app with a current release gets its preview; failures are logged.
  void EnsurePreviews();
  void ClosePreviews();
  // Keeps publishing on push from bringing back the commit an undo (or a
  // restore) left.
  void HoldLeft(const std::string& app, const std::string& left);

 private:
  // A staged release of an app that runs copies made live: its copies
  // started beside the live ones, checked, the release switched and the
  // copies promoted, the old ones drained and their dropped requests
  // counted.
  // A failure to start or check the copies is mapped by start_failed (the
  // publish's mapping when empty), any other by internal_action; the
  // switch's count, when copies were live, is left in *counted.
  // With a job's run, the steps are reported on it, the job's cancellation
  // is looked at once more right before the switch, and with promote
  // false (an app that stays offline) the new copies are discarded after
  // the switch instead of taking over.
  base::Status GoLive(const base::Context& ctx, AppStarts& starts, const std::string& app, const std::string& rel,
                      std::string_view action = "publishing", std::string_view internal_action = "publishing",
                      const std::function<base::Err(const base::Err&)>& start_failed = {},
                      std::shared_ptr<SwitchCount>* counted = nullptr, jobs::Run* run = nullptr,
                      bool promote = true);

  // The publish job: what is fixed when it is queued, and its work.
  struct JobArgs {
    std::string app;
    int64_t uid = 0, gid = 0;
    bool preview_only = false;
    std::optional<api::Grant> asks_first;  // the caller must ask the owner first
    std::optional<api::Grant> codev;
  };
  // What going live left for the job's outcome.
  struct Went {
    std::shared_ptr<SwitchCount> count;  // open when live copies were replaced
    bool started = false;                // new copies were started
    bool held = false;                   // the app stays offline (offline or paused)
    bool keys_held = false;              // the release went live offline, waiting for keys
    applog::Writer* build_log = nullptr; // the job's build log, for the release command's lines
  };
  api::R<api::Json> PublishJob(const api::Ctx& ctx, const Project& rec);
  base::Status RunPublish(const base::Context& ctx, jobs::Run& run, const JobArgs& a);
  base::Status JobGoLive(const base::Context& ctx, jobs::Run& run, const JobArgs& a, const releases::Release& rel,
                         Went& went);
  // The pieces of a publish both roads share.
  void FillCopier(publish::Copier& c, bool sandbox);
  // Refuses the first publish of a plain website into an app whose
  // database services are on (QV-DATABASE-013), resetting its source to
  // empty for the user uid; any later publish is allowed.
  base::Status WebsiteWithDatabase(const std::string& app, int64_t uid);
  // The app record after a release: the key names the release lists that
  // the app lacks, added as private, and its tailnet door "on".
  base::Status RecordRelease(const std::string& app, const releases::Release& rel);
  // Going back to the earlier release of an app whose copies run: the
  // earlier release's copies take over as a publish's do.
  api::R<api::Json> UndoRunning(const base::Context& ctx, AppStarts& starts, const Project& rec);

  Uses u_;
};

// The app as the publish pipeline sees it. The build sees the app's public
// keys as NAME=value lines, never a private one and never one the daemon or
// the app's services set. With git, a git app's fetch gets the app's token
// for its link's host (binding it to the link on first use). With services,
// an app whose Backend is on also gets its Backend's two public variables.
publish::App PublishApp(const Project& p, const AppEnvironment& env, const GitTokens* git = nullptr,
                        AppServices* services = nullptr);

}  // namespace qv::daemon
