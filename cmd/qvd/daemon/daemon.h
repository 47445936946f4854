// The Daemon: the root object of the host daemon. It owns every store,
// server, loop and per-door state; Start opens its parts in a fixed order and
// Close tears them down within an 8-second budget.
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
#include "base/task_group.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/access.h"
#include "cmd/qvd/daemon/answers.h"
#include "cmd/qvd/daemon/config.h"
#include "cmd/qvd/daemon/host.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/record.h"
#include "cmd/qvd/daemon/registry.h"
#include "core/api/records.h"
#include "core/api/identity.h"
#include "core/errors/errors.h"
#include "qvd/proxy/paths.h"

namespace qv::api {
class Events;
}
namespace qv::keys {
class Store;
}
namespace qv::releases {
class Store;
}
namespace qv::uploads {
class Manager;
}

namespace qv::daemon {

class AppNet;
class KeepAwake;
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

// Whether two names are equal under Unicode simple case folding.
bool NameFold(std::string_view a, std::string_view b);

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
  api::Events& events() { return *events_; }
  keys::Store& keys() { return *keys_; }
  keys::Store& secrets() { return *secrets_; }
  api::Authority* authority() const { return authority_.get(); }
  const Parts& parts() const { return parts_; }
  // What the one-time token sweep reported at start.
  const std::vector<std::string>& Swept() const { return swept_; }
  // The app registry.
  AppRegistry& apps() { return *apps_; }
  // The apps' network indexes, host services and the front's reach to them.
  AppNet& net() { return *net_; }
  const AppRegistry& apps() const { return *apps_; }

  // ---- the release store ----
  // The live release's output folder.
  base::Result<std::string> Output(const std::string& id) const;
  // The live release's id, "" when none.
  std::string CurrentRelease(const std::string& id) const;
  // The release store, when opened.
  releases::Store* release_store() const { return releases_.get(); }
  void SetReleaseStore(std::unique_ptr<releases::Store> s);

  // ---- app views (views.cpp) ----
  api::Project View(const Project& p) const;
  bool ServesLive(const Project& p) const;
  std::vector<api::Project> ProjectViews() const;
  base::Result<api::Project> ProjectView(const std::string& id) const;
  base::Result<std::string> ProjectPassword(const std::string& id) const;
  std::string GatePassword(const std::string& id) const;
  api::Json HostStatus() const;

  // ---- names, origins and sources (rights.cpp) ----
  // What the access rules (access.h) judge an app's ownership against.
  Owners owners() const;
  std::string JobProject(const std::string& job_id) const;
  std::optional<Project> NameMatch(const base::Context& ctx, const std::string& name) const;
  std::optional<Project> OriginMatch(const base::Context& ctx, const Source& src) const;
  base::Result<api::Project> ByName(const base::Context& ctx, const std::string& name, const api::AddRequest& req,
                                    const Source& src);
  base::Err ExistsErr(const base::Context& ctx, const Project& p) const;
  base::Result<api::Project> FillInto(const base::Context& ctx, const api::AddRequest& req);
  base::Result<Source> SourceFor(const base::Context& ctx, const api::AddRequest& req);
  base::Result<api::Project> SwitchSource(const std::string& id, const Source& src);
  void ReleaseUpload(const std::string& id, const Source& former);
  base::Result<api::Project> NewEmpty(const base::Context& ctx, const std::string& name);
  base::Status RecordOwners();
  static int64_t PathOwner(const base::Context& ctx, const std::string& path);
  static std::string CodeFrom(const base::Context& ctx, const Source& src);
  static std::string CmdName(const Project& p);

  // ---- adding apps (add.cpp) ----
  base::Result<api::Project> AddProject(const base::Context& ctx, const api::AddRequest& req);
  base::Result<api::Project> NewProject(const base::Context& ctx, const std::string& name, const Source& src);
  base::Result<Source> PathSource(const base::Context& ctx, const std::string& path);
  base::Result<Source> GitSource(const base::Context& ctx, const api::AddRequest& req);
  base::Result<Source> UploadSource(const base::Context& ctx, const api::AddRequest& req);
  bool InUploads(const std::string& path) const;
  // QV-TOKENS-010 naming the apps the grant is limited to.
  base::Err OnlyApps(const api::Grant& g) const;
  // The cleaned last element of a git link's path, else its host name.
  static std::string GitLinkName(const std::string& url);

  // ---- app git tokens (git_token.cpp) ----
  // The token's host and when it was added; never the token.
  std::optional<api::AppGitToken> AppGitTokenView(const std::string& id) const;
  base::Result<std::optional<api::AppGitToken>> GetAppGitToken(const std::string& id) const;
  base::Status SetAppGitToken(const std::string& id, const std::string& host, const std::string& token);
  base::Status DeleteAppGitToken(const std::string& id);

  // ---- uploads ----
  // The upload intake (upload_intake.h).
  UploadIntake& uploads() { return *uploads_; }
  // A new upload, naming the app a publish of it would update (uploads.cpp).
  base::Result<api::Upload> Upload(const base::Context& ctx, const api::Cred& cred, int64_t declared,
                                   base::Reader& body);

  // ---- serving the apps: routes, static sites, publishing, previews ----
  // (routes_push.cpp, static_site.cpp, publish_ops.cpp, reads.cpp)
  Serving& serving() { return *serving_; }
  // Rebuilds the route table and pushes it to the front; never fails.
  void RefreshRoutes();
  // Listens on the static-site socket and serves it; the socket's path.
  base::Result<std::string> StartStatic(const std::string& path);
  void CloseStatic();
  // The app's live output folder and its rewrites while it is served as a
  // static site.
  base::Result<std::pair<std::string, std::vector<proxy::Rewrite>>> SiteDir(const std::string& id) const;
  // The live release's folder as Store::Current resolves it, kept for as
  // long as the live release stays: asked on the proxy's loops for every
  // static request, it costs one readlink while the release is unchanged.
  base::Result<std::string> LiveFolder(const std::string& id) const;
  // bcrypt hashes of the gate passwords of the apps that have one.
  std::map<std::string, std::string> GateHashes(const std::vector<std::string>& ids);
  int64_t FrontUID() const;
  bool FrontConnected() const;
  base::Result<api::Project> SetUpdates(const std::string& id, bool on);
  base::Result<api::Json> Publish(const base::Context& ctx, const std::string& id);
  base::Result<api::Json> Undo(const base::Context& ctx, const std::string& id);
  base::Result<api::Json> Preview(const base::Context& ctx, const std::string& id);
  std::string PreviewURL(const std::string& id) const;
  base::Result<std::string> EnsurePreview(const std::string& id);
  void EnsurePreviews();
  void ClosePreviews();
  base::Result<std::vector<api::Json>> Releases(const std::string& id) const;
  base::Result<std::vector<api::Json>> Logs(const std::string& id, int64_t n, const std::string& job) const;
  base::Result<api::Json> SelftestLog(int64_t n) const;
  // An app's visibility, taking it offline and online, and deleting it
  // (app_state.cpp). SetOnline also ends a wait for keys; SetOnlineKeepWait
  // leaves it.
  base::Result<api::Project> SetVisibility(const std::string& id, const std::string& visibility);
  base::Result<api::Project> SetOnline(const base::Context& ctx, const std::string& id, bool online);
  base::Result<api::Project> SetOnlineKeepWait(const base::Context& ctx, const std::string& id, bool online);
  // The note for the owner ("" when none).
  base::Result<std::string> DeleteProject(const base::Context& ctx, const std::string& id);

 private:
  Daemon(Config cfg, Hooks hooks, Parts parts);
  base::Status Open();
  base::Status StartRest();
  void CloseParts();
  // The clean-up of a start that failed after the context was made.
  void Abort(bool api_started);

  Config cfg_;
  Hooks hooks_;
  base::Logger log_;
  Clock now_;
  Parts parts_;
  std::atomic<int64_t> stop_by_{0};  // ns since the epoch of now_; 0 until Close
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<keys::Store> secrets_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::vector<std::string> swept_;  // the token sweep's lines
  mutable std::mutex git_mu_;  // app git tokens
  // The services, built in this order when the daemon is made and destroyed
  // in the reverse one. The stream comes first: every part may emit from its
  // first step on. What runs (servers, loops, previews) is started and
  // stopped by Start and Close; destruction only frees.
  std::unique_ptr<api::Events> events_;
  std::unique_ptr<HostRecord> host_;
  std::unique_ptr<AppRegistry> apps_;
  std::unique_ptr<releases::Store> releases_;  // opened by the release part
  std::unique_ptr<UploadIntake> uploads_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<AppNet> net_;
  std::shared_ptr<api::Authority> authority_;  // set at start
  std::unique_ptr<KeepAwake> awake_;           // set at start
  bool started_ = false;
  bool closed_ = false;
};

// Start as the command line calls it.
base::Result<std::unique_ptr<Daemon>> Start(Config cfg, Hooks hooks);

}  // namespace qv::daemon
