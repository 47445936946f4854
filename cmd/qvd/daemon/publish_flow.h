// The publish flow: publishing an app again, going back to its earlier
// release, the list of its releases, and the local previews every app with a
// release has. The previews' table (serving.h) is its state, under that
// table's own lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/record.h"
#include "core/api/backend.h"

namespace qv::daemon {

class AppEnvironment;
class AppLocks;
class AppRegistry;
class AppServing;
class AppStarts;
struct SwitchCount;
class AppViews;
class GoingOnline;
class HostRecord;
class LiveReleases;
class UploadIntake;
struct Parts;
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
    const Parts& parts;  // the sandbox part, which says whether a publish may go on
    // Runs a task in the background, counted by the daemon's close.
    std::function<void(std::function<void()>)> go;
    GoingOnline& online;  // an agent's first publish is held for the owner's OK
  };
  explicit PublishFlow(Uses u) : u_(std::move(u)) {}
  PublishFlow(const PublishFlow&) = delete;
  PublishFlow& operator=(const PublishFlow&) = delete;

  api::R<api::Json> Publish(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> Undo(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> Preview(const api::Ctx& ctx, const std::string& id) override;
  // Oldest first: the API turns the list round for the user.
  api::R<std::vector<api::Json>> Releases(const api::Ctx& ctx, const std::string& id) override;

  // The preview's address as the app's page shows it.
  std::string PreviewURL(const std::string& id) const;
  // The app's running preview's address, started when none runs.
  base::Result<std::string> EnsurePreview(const std::string& id);
  // Every app with a current release gets its preview; failures are logged.
  void EnsurePreviews();
  void ClosePreviews();

 private:
  // A staged release of an app that runs copies made live: its copies
  // started beside the live ones, checked, the release switched and the
  // copies promoted, the old ones drained and their dropped requests
  // counted.
  // A failure to start or check the copies is mapped by start_failed (the
  // publish's mapping when empty), any other by internal_action; the
  // switch's count, when copies were live, is left in *counted.
  base::Status GoLive(const base::Context& ctx, AppStarts& starts, const std::string& app, const std::string& rel,
                      std::string_view action = "publishing", std::string_view internal_action = "publishing",
                      const std::function<base::Err(const base::Err&)>& start_failed = {},
                      std::shared_ptr<SwitchCount>* counted = nullptr);
  // Keeps publishing on push from bringing back the commit an undo left.
  void HoldLeft(const std::string& app, const std::string& left);
  // Going back to the earlier release of an app whose copies run: the
  // earlier release's copies take over as a publish's do.
  api::R<api::Json> UndoRunning(const base::Context& ctx, AppStarts& starts, const Project& rec);

  Uses u_;
};

// The app's name when a shell takes it as it is, else its id: what a
// command shown to the user names the app by.
std::string CmdName(const Project& p);

}  // namespace qv::daemon
