// The Daemon: the composition root of the host daemon. It builds its
// services (each owning its state and lock) in the order of its members,
// Start opens its parts in a fixed order and Close tears them down within an
// 8-second budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "base/shared_loop.h"
#include "base/task_group.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/publish/app_lifecycle.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/app_keys.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/publish/git_tokens.h"
#include "cmd/qvd/daemon/publish/going_online.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/publish/job_errors.h"
#include "cmd/qvd/daemon/publish/key_holds.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/publish/update_on_push.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/identity.h"
#include "core/api/records.h"
#include "core/errors/errors.h"
#include "qvd/proxy/paths.h"

namespace qv::api {
class Events;
struct Config;
}
namespace qv::keys {
class Store;
}
namespace qv::watch {
class Watcher;
}

namespace qv::daemon {

class AppBackups;
class AppFunctions;
class AppStudio;
class FileStorage;
class GatewayWiring;
class PairedMachines;
class SandboxService;
class StoredTokens;
class LiveUpdates;
class SiteBackends;
class AppNet;
class AppResources;
class AppRoom;
struct RoomParts;
struct ServiceSeams;
class DaemonAlertParts;
class DiskUse;
class AlertWatch;
class EmailSettings;
class HealthService;
class HostedImports;
class KeepAwake;
class SelfUpdate;
class SignInNet;
class SignInSettings;
class StorageFreeze;
class StorageImages;
class StorageMoves;
class UploadIntake;
struct Serving;

// The shut-down budget.
inline constexpr std::chrono::seconds kStopBudget{8};

// Approvals when the system bus can't be reached: every check is refused
// with "polkit unavailable".
class DenyAuthority final : public api::Authority {
 public:
  base::Result<bool> CheckAuthorization(const base::Context& ctx, const api::Subject& subject,
                                        const std::string& action, bool interactive) override;
};

class Daemon {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Checks the configuration, builds the daemon and starts it. On error
  // nothing it started is left running. Parts left empty are this build's.
  static base::Result<std::unique_ptr<Daemon>> Start(Config cfg, Hooks hooks, Parts parts = {});

  // Closes the daemon if Close was not called.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Stops everything, in order, within the budget. The error joins the API
  // server's and the node factory's; every step runs regardless.
  base::Status Close();

  // Runs task on a thread of its own, counted so that Close waits for it.
  // Every long-running loop is started this way and must return when the
  // context it is given ends.
  void Go(std::function<void(const base::Context&)> task);

  // The time left before the shut-down deadline less margin, never below
  // zero; before Close has begun the whole budget counts as left.
  std::chrono::nanoseconds StopLeft(std::chrono::nanoseconds margin) const;

  // The writer of every daemon state file: a reader sees the old file or
  // the new one, whole, with exactly mode.
  static base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

  // The host record and the relay session.
  HostRecord& host() { return *host_; }
  const HostRecord& host() const { return *host_; }

  // The identity's TLS certificate for the host record's device id, or
  // for "unregistered" while there is none.
  base::Result<TLSCert> DeviceCert();

  // Points an app at a fixed upstream (empty removes it) and pushes the
  // routes: a seam for test harnesses; nothing in the daemon calls it.
  void SetUpstream(const std::string& app_id, const std::string& address);
  std::map<std::string, std::string> TestUpstreams() const;

  const Config& cfg() const { return cfg_; }
  const base::Logger& log() const { return log_; }
  std::chrono::system_clock::time_point Now() const { return now_(); }
  const base::Context& ctx() const { return ctx_; }
  api::Authority* authority() const { return authority_.get(); }
  const Parts& parts() const { return parts_; }
  // The built parts by their own types; none where a part given is not
  // this build's.
  SandboxService* sandbox() const { return sandbox_; }
  StoredTokens* stored_tokens() const { return stored_tokens_; }
  OnlineDashboard* dashboard() const { return front_parts_.dashboard; }
  ApiServerPart* api_server() const { return front_parts_.api; }
  LocalFront* local_front() const { return front_parts_.front; }
  PairedMachines* machines() const { return machines_; }
  GatewayWiring* gateway() const { return gateway_; }
  // What the one-time token sweep reported at start.
  const std::vector<std::string>& Swept() const { return swept_; }

  // The services, in the order they are built.
  api::Events& events() { return *events_; }
  KeyStores& stores() { return *stores_; }
  keys::Store& keys() { return stores_->keys(); }
  keys::Store& secrets() { return stores_->secrets(); }
  // Data folders and the apps' keys as environment lines.
  AppEnvironment& env() { return *env_; }
  // The apps' keys as users set them; what a change restarts is plugged
  // in with SetChanges.
  AppKeys& app_keys() { return *app_keys_; }
  AppRegistry& apps() { return *apps_; }
  // The apps' network indexes, host services and the front's reach to them.
  AppNet& net() { return *net_; }
  const AppRegistry& apps() const { return *apps_; }
  // Each app's own lock.
  AppLocks& locks() { return *locks_; }
  LiveReleases& releases() { return *releases_; }
  UploadIntake& uploads() { return *uploads_; }
  Serving& serving() { return *serving_; }
  AppServing& routes() { return *routes_; }
  GitTokens& git_tokens() { return *git_tokens_; }
  // The commits of publish jobs that update on push keeps track of.
  PushCommits& push_commits() { return *push_commits_; }
  AppViews& views() { return *views_; }
  // The one mapping of failed publishes, starts and restarts to the
  // catalogue.
  const JobErrors& job_errors() const { return *job_errors_; }
  // The doors as the services below the root read them.
  const DoorSet& door_set() const { return *doors_; }
  // The exposure runs and what going online reads of the doors.
  FrontDoors& front_doors() { return *front_doors_; }
  // Going online at the end of a publish, and holds for the owner's OK.
  GoingOnline& going_online() { return *going_online_; }
  // The job registry, its hooks and the job routes.
  PublishJobs& jobs() { return *jobs_; }
  PublishFlow& publishing() { return *publishing_; }
  AddFlow& adding() { return *adding_; }
  AppLifecycle& lifecycle() { return *lifecycle_; }
  // What each app uses on disk, and its warning when over its size.
  DiskUse& disk() { return *disk_; }
  // Each app's file storage image, the hold of its storage writes that
  // the gateway asks, and the moves of older storage folders into images.
  StorageImages& storage_images() { return *storage_images_; }
  StorageFreeze& storage_hold() { return *storage_hold_; }
  StorageMoves& storage_moves() { return *storage_moves_; }
  // Publishes that wait for the keys their release requires.
  KeyHolds& key_holds() { return *key_holds_; }
  // The apps' sizes and the size new apps get.
  AppResources& sizes() { return *sizes_; }
  // Priority and making room.
  AppRoom& room() { return *room_; }
  // Backup places, runs, the nightly slot and the backup check.
  AppBackups& backups() { return *backups_; }
  // Health sampling, its history and the health views.
  HealthService& health() { return *health_; }
  // The alerts: their sources, the stored alerts and their mail.
  AlertWatch& alerts() { return *alerts_; }
  // The e-mail settings view.
  EmailSettings& email() { return *email_; }
  // The outside watcher in the owner's Cloudflare account.
  watch::Watcher& watcher() { return *watch_; }
  // The self-update and its state.
  SelfUpdate& updates() { return *updates_; }
  // Each app's sign-in listeners, and its sign-in service's settings.
  SignInNet& signin_net() { return *signin_net_; }
  SignInSettings& signin() { return *signin_; }
  // Hosted projects' imports into apps' Backends.
  HostedImports& imports() { return *imports_; }
  // The Backend's services that start on demand, and websites' Backends.
  AppFunctions& functions() { return *functions_; }
  LiveUpdates& realtime() { return *realtime_; }
  FileStorage& storage() { return *storage_; }
  AppStudio& studio() { return *studio_; }
  SiteBackends& sites() { return *sites_; }
  // The usage loop's period; 0: its own.
  std::chrono::nanoseconds usage_every() const { return hooks_.usage_every; }
  const Hooks& hooks() const { return hooks_; }

 private:
  Daemon(Config cfg, Hooks hooks, Parts parts);
  // The steps of the making, in order; each makes the services it names
  // over those made before it (daemon.cpp).
  void MakeRecords();
  void MakeServing();
  void MakeViews();
  void MakePublishing();
  void MakeAppUpkeep();
  void MakeCare();
  // The sign-in listeners and settings over the services built before
  // them (signin_wiring.cpp).
  void MakeSignIn();
  // The hosted projects' imports over the same (import_wiring.cpp).
  void MakeImports();
  // Functions, live updates, file storage, Studio and websites' Backends
  // over the sandbox's services (backend_parts_wiring.cpp).
  void MakeBackendParts();
  ServiceSeams BackendSeams();
  void ConnectLateUses();
  void SetUpBuilder();
  // The parts not given, each this build's, and the loops not given, each
  // the daemon's own.
  void TakeParts();
  void TakeOwnLoops();
  // The text with the app's secrets, its services' and its sign-in's
  // hidden.
  std::string MaskText(const std::string& app, std::string_view text);
  base::Status Open();
  base::Result<std::string> ReadHostSecrets();
  base::Status StartRest();
  // The steps of StartRest that are more than one call.
  void ChooseAuthority();
  base::Status OpenUploads();
  api::Config APIConfig() const;
  void TakeSleepInhibitor();
  void StartLoops();
  void CloseParts();
  // The clean-up of a start that failed after the context was made.
  void Abort(bool api_started);

  // The two shared event loops (the relay tunnel's, the front door
  // sockets'), held from the start so Close can wait for their work.
  base::SharedLoop::Hold tunnel_loop_, door_loop_;
  Config cfg_;
  Hooks hooks_;
  base::Logger log_;
  Clock now_;
  Parts parts_;
  // This build's own parts by their types, taken when the daemon is made;
  // none where the part given is a test's own.
  SandboxService* sandbox_ = nullptr;
  StoredTokens* stored_tokens_ = nullptr;
  PairedMachines* machines_ = nullptr;
  GatewayWiring* gateway_ = nullptr;
  FrontParts front_parts_;  // set as the daemon is made
  std::atomic<int64_t> stop_by_{0};  // ns since the epoch of now_; 0 until Close
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::vector<std::string> swept_;  // the token sweep's lines
  // The services, built in this order when the daemon is made and destroyed
  // in the reverse one; each is handed only the services before it. The
  // stream comes first: every part may emit from its first step on. What
  // runs (servers, loops, previews) is started and stopped by Start and
  // Close; destruction only frees.
  std::unique_ptr<api::Events> events_;
  std::unique_ptr<HostRecord> host_;
  std::unique_ptr<AppRegistry> apps_;
  std::unique_ptr<AppLocks> locks_;
  std::unique_ptr<KeyStores> stores_;        // opened at start
  std::unique_ptr<AppEnvironment> env_;
  std::unique_ptr<AppKeys> app_keys_;
  std::unique_ptr<LiveReleases> releases_;   // filled by the release part
  std::unique_ptr<UploadIntake> uploads_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<AppNet> net_;
  std::unique_ptr<AppServing> routes_;
  std::unique_ptr<GitTokens> git_tokens_;
  std::unique_ptr<PushCommits> push_commits_;
  std::unique_ptr<PartsDoors> doors_;
  std::unique_ptr<PartsViewSources> view_sources_;
  std::unique_ptr<AppViews> views_;
  std::unique_ptr<JobErrors> job_errors_;
  std::unique_ptr<FrontDoors> front_doors_;
  std::unique_ptr<GoingOnline> going_online_;
  std::unique_ptr<PublishJobs> jobs_;
  std::unique_ptr<PartsPublishSandbox> publish_sandbox_;
  std::unique_ptr<PublishFlow> publishing_;
  std::unique_ptr<AddFlow> adding_;
  std::unique_ptr<LifecycleParts> lifecycle_parts_;
  std::unique_ptr<AppLifecycle> lifecycle_;
  std::unique_ptr<DiskUse> disk_;
  std::unique_ptr<StorageImages> storage_images_;
  std::unique_ptr<StorageFreeze> storage_hold_;
  std::unique_ptr<StorageMoves> storage_moves_;
  std::unique_ptr<KeyHolds> key_holds_;
  std::unique_ptr<AppResources> sizes_;
  std::unique_ptr<RoomParts> room_parts_;  // what room_ asks of the daemon; outlives it
  std::unique_ptr<AppRoom> room_;
  std::unique_ptr<AppBackups> backups_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<DaemonAlertParts> alert_parts_;  // what alerts_ asks of the daemon; outlives it
  std::unique_ptr<AlertWatch> alerts_;
  std::unique_ptr<EmailSettings> email_;
  std::unique_ptr<watch::Watcher> watch_;
  std::unique_ptr<SelfUpdate> updates_;
  std::unique_ptr<SignInNet> signin_net_;
  std::unique_ptr<SignInSettings> signin_;
  std::unique_ptr<HostedImports> imports_;
  std::unique_ptr<SiteBackends> sites_;
  std::unique_ptr<AppFunctions> functions_;
  std::unique_ptr<LiveUpdates> realtime_;
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<AppStudio> studio_;
  std::shared_ptr<api::Authority> authority_;  // set at start
  std::unique_ptr<KeepAwake> awake_;           // set at start
  bool started_ = false;
  bool closed_ = false;
};

// Start as the command line calls it.
base::Result<std::unique_ptr<Daemon>> Start(Config cfg, Hooks hooks);

}  // namespace qv::daemon
