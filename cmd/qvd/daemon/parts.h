// The parts the Daemon opens at start and closes at shut-down, each behind a
// small interface. The Daemon walks them in a fixed order; what each part
// does is its own business. A part derives from its interface and does every
// step itself, with the services it is made with. What the Daemon hands out
// of a part by its own type it keeps as it takes the part, or asks of the
// part's Built (none when the part given is a test's own). The doors
// part alone has answers of its own: what a door says of an app while that
// door is not open, and the shield, which every doors part keeps alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/apps/view_sources.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/publish/publish_sandbox.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/machines/tls_cert.h"
#include "core/api/records.h"

namespace qv::api {
class Authority;
struct Config;
class Families;
}  // namespace qv::api

namespace qv::daemon {

class ApiServerPart;
class AppRegistry;
class AppServing;
class AppStarts;
class AppImages;
class AppNet;
class AppServices;
class AppWorkers;
class JobScheduler;
class ReleaseCommand;
class Daemon;
struct Config;
class GitTokens;
class FrontDoor;
enum class DoorStep;
class LiveReleases;
class LocalFront;
class Logind;
class OnlineDashboard;
class PublishFlow;
struct PartServices;
class UploadIntake;
struct Parts;
struct Serving;

// The machine's long-term identity and the paired-machine store.
class MachinePart {
 public:
  virtual ~MachinePart() = default;
  // Loads or makes the identity in dir.
  virtual base::Status OpenIdentity(const std::string& dir) = 0;
  // The lower-case hexadecimal SHA-256 of the identity's public key.
  virtual base::Result<std::string> HostID() = 0;
  // The identity's TLS certificate made for name.
  virtual base::Result<TLSCert> Certificate(const std::string& name) = 0;
  // The identity's Ed25519 and X25519 public keys, 32 bytes each.
  virtual base::Result<std::pair<std::string, std::string>> PublicKeys() = 0;
  // Never fails: a damaged store is moved aside.
  virtual void OpenMachines(const std::string& path) = 0;
};

// The app registry, its previews and the route push.
class RegistryPart {
 public:
  virtual ~RegistryPart() = default;
  virtual base::Status LoadProjects() = 0;
  virtual base::Status MarkWasPublic() = 0;
  // Makes sure every app with a current release has its local preview.
  virtual void EnsurePreviews() = 0;
  // The largest size of an app's releases in bytes: its disk size, the
  // standard size for an app without one, 0 for an unknown app.
  virtual int64_t ReleaseLimit(const std::string& app) = 0;
  // Pushes the route table to the front; failures are the part's to log.
  virtual void PushRoutes() = 0;
  virtual void ClosePreviews() = 0;
};

// The release store.
class ReleasePart {
 public:
  virtual ~ReleasePart() = default;
  // max_bytes is the largest release; app_limit gives an app's limit.
  virtual base::Status Open(const std::string& projects, int64_t max_bytes,
                            std::function<int64_t(const std::string& app)> app_limit) = 0;
};

// Tokens: the one-time sweep at start.
class TokenPart {
 public:
  virtual ~TokenPart() = default;
  // The sweep's lines.
  virtual base::Result<std::vector<std::string>> Sweep() = 0;
};

// The sandbox: container engine, builder, job registry, service containers.
class SandboxPart {
 public:
  virtual ~SandboxPart() = default;
  // Never fails the start: the engine may be connected in the background.
  virtual void Start() = 0;
  // BuildKit, the added copies and the service containers, within what
  // the Daemon's StopLeft gives.
  virtual void Stop() = 0;
  // Closes the job registry within timeout; the ids of jobs still running.
  // A part that keeps none of its own has none.
  virtual std::vector<std::string> CloseJobs(std::chrono::nanoseconds) { return {}; }
  // Why a publish can't go on with the sandbox switched on; none when it can.
  virtual base::Err PublishRefusal(const Config& cfg) = 0;
  // The app copies and their tables; none while the part has no runtime.
  virtual AppStarts* Starts() = 0;
  // The user acted on the app (published it, took it online or offline,
  // deleted it): a start still owed since the daemon's restart is
  // forgotten.
  virtual void UserTook(const std::string& app) = 0;
  // The apps' workers, release commands and scheduled jobs; none while the
  // part has no runtime.
  virtual AppWorkers* Workers() = 0;
  virtual ReleaseCommand* ReleaseCommands() = 0;
  virtual JobScheduler* Jobs() = 0;
  // The apps' images; none while the part has no runtime.
  virtual AppImages* Images() = 0;
  // The apps' Postgres and Redis; none while the part has no runtime.
  virtual AppServices* Services() = 0;
};

// App files: source owners, the static-site server, host-service
// networking and uploads.
class FilesPart {
 public:
  virtual ~FilesPart() = default;
  // A part given to the daemon from outside is handed the daemon's
  // services once, when the daemon takes its parts; this build's own is
  // made with them.
  virtual void Use(const PartServices&) {}
  virtual base::Status RecordOwners() = 0;
  virtual base::Status StartStatic(const std::string& socket) = 0;
  virtual void CloseStatic() = 0;
  virtual void HostNet() = 0;
  // self is the program's own path with links resolved.
  virtual base::Status OpenUploads(const std::string& self, const std::string& dir) = 0;
};

// The front: certificates, visitor log and the in-process front or the
// front link. This build's is made with the services it works with; what it
// makes is held by the Daemon typed (FrontParts).
class FrontPart {
 public:
  virtual ~FrontPart() = default;
  virtual base::Status OpenCertificates() = 0;
  virtual base::Status OpenVisits() = 0;
  // Makes the front, handed the gate key (which nothing else keeps).
  virtual base::Status Make(const std::string& gate_key) = 0;
  // Every app's own domains' certificates.
  virtual void LoadCertificates() = 0;
  // The proxy holds a certificate for the name; never while there is no
  // certificate store.
  virtual bool HasCertificate(const std::string& name) = 0;
  virtual void Close() = 0;
  virtual void CloseVisits() = 0;
};

// What the shield is kept with: the apps' folder, the clock, the apps
// (whose shield is on) and the parts whose shield store it is.
struct ShieldUses {
  std::string projects;
  std::function<std::chrono::system_clock::time_point()> now;
  const AppRegistry& apps;
  const Parts& parts;
};

// The front doors: shield, relay, LAN door, Tailscale and Cloudflare.
class DoorsPart {
 public:
  virtual ~DoorsPart() = default;
  // The app as the door of that name sees it, and whether that door is
  // ready, over Doors(). The views ask them, and the door of the apps' own
  // domains (an OwnDomainDoor among the doors), through the DoorSet; they
  // hold no Daemon: what they tell is the door's own. Offline and never
  // ready while the door is not made.
  virtual DoorView AppView(std::string_view door, const Project& p);
  virtual bool Ready(std::string_view door);
  // The shield is every doors part's alike, kept with what UseShield gave.
  virtual base::Status OpenShield();
  virtual void WriteShield();
  // Makes the doors the part has; the start does it once, when the front
  // is made.
  virtual void MakeDoors() {}
  // Opens every door made that opens at this step of the start, in the
  // order Doors() gives; the first error ends the step and fails the
  // start. Then what each door runs behind it, in the same order, once the
  // start has opened everything else.
  base::Status OpenDoors(DoorStep step);
  void StartDoors();
  // Closes every door made, in the reverse of the order they opened, each
  // whatever the others did; their errors joined.
  base::Status CloseDoors();
  // The doors this build has made, in the order the front-door list shows
  // them; none while none is.
  virtual std::vector<FrontDoor*> Doors() const { return {}; }
  // Offers the API's route families of the doors made; none while none is.
  virtual void OfferRoutes(api::Families&) {}
  // Hands the part what its shield is kept with; the Daemon does it once,
  // as it takes the part in, whoever made the part.
  void UseShield(ShieldUses u) { shield_.emplace(std::move(u)); }

 private:
  std::optional<ShieldUses> shield_;
};

// The backend gateway and each app's sign-in listeners.
class GatewayPart {
 public:
  virtual ~GatewayPart() = default;
  virtual base::Status Start() = 0;
  virtual void Close() = 0;
};

// The local dashboard and the online address.
class DashboardPart {
 public:
  virtual ~DashboardPart() = default;
  virtual base::Status StartLocal() = 0;
  virtual base::Status StartRemote() = 0;
  virtual void Close() = 0;
};

// The API server, handed its configuration less what only the part has
// (the backend, the clock, the log, the event stream, the upload intake).
class APIPart {
 public:
  virtual ~APIPart() = default;
  virtual base::Status Start(const api::Config& cfg) = 0;
  virtual base::Status Close() = 0;
};

// A background loop: runs until its context ends.
using Loop = std::function<void(const base::Context& ctx)>;

// The loops; each one left empty is the Daemon's own.
struct Loops {
  Loop front_up;  // the front-up marker
  Loop shield;    // writes changed shield blocks
  Loop prune;     // visitor-log pruning
  Loop nightly;   // nightly backups and checks
  Loop disk;      // disk watch
  Loop watch;     // the alert watch
  Loop place;     // backup places
  Loop health;    // health sampling
  Loop lan;       // the LAN door
  Loop push;      // update on push (sandbox only)
  Loop usage;     // usage sampling (sandbox only)
  Loop jobs;      // scheduled jobs (sandbox only)
};

struct Parts {
  std::shared_ptr<MachinePart> machine;
  std::shared_ptr<RegistryPart> registry;
  std::shared_ptr<ReleasePart> releases;
  std::shared_ptr<TokenPart> tokens;
  std::shared_ptr<SandboxPart> sandbox;
  std::shared_ptr<FilesPart> files;
  std::shared_ptr<FrontPart> front;
  std::shared_ptr<DoorsPart> doors;
  std::shared_ptr<GatewayPart> gateway;
  std::shared_ptr<DashboardPart> dashboard;
  std::shared_ptr<APIPart> api;
  Loops loops;
  // The approval authority when set (the seam a test uses); otherwise
  // polkit connects the desktop's polkit client.
  std::shared_ptr<api::Authority> authority;
  std::function<base::Result<std::shared_ptr<api::Authority>>()> polkit;
  // The login manager for the sleep inhibitor.
  std::function<base::Result<std::shared_ptr<Logind>>()> logind;
  // The node factory's stop function, run last at shut-down.
  std::function<base::Status()> nodes_stop;
};

// The services the parts this build has do their work with.
struct PartServices {
  const base::Logger& log;
  std::function<std::chrono::system_clock::time_point()> now;
  const base::Context& ctx;  // the daemon's, set at start
  // Runs a task of the daemon's, counted so that Close waits for it.
  std::function<void(std::function<void(const base::Context&)>)> go;
  AppRegistry& apps;
  LiveReleases& releases;
  UploadIntake& uploads;
  const Serving& serving;
  AppServing& routes;
  AppNet& net;
  PublishFlow& publishing;
};

// This build's front, online dashboard and API server parts by their own
// types, as they were made with their services; each none where the part
// is a test's own.
struct FrontParts {
  LocalFront* front = nullptr;
  OnlineDashboard* dashboard = nullptr;
  ApiServerPart* api = nullptr;
};

// The doors part and the sandbox part as the services below the
// composition root read them: each call goes through the Parts, whose parts
// are filled in at the start (or are a test's own) after those services are
// made.
class PartsDoors final : public DoorSet {
 public:
  explicit PartsDoors(const Parts& parts) : parts_(parts) {}
  DoorView AppView(std::string_view door, const Project& p) const override;
  bool Ready(std::string_view door) const override;
  api::Domain DomainView(const Project& p, const DomainConf& domain) const override;
  bool OwnDomainFirst(const Project& p) const override;
  void CloudflareKick(const std::string& app) const override;
  void CloudflareState(const std::string& app, const std::string& domain, const std::string& state) const override;
  std::vector<std::string> CloudflareZones() const override;
  base::Status SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name) const override;
  base::Status CloudflareApprove(const std::string& app, const std::string& name) const override;

 private:
  const Parts& parts_;
};

class PartsViewSources final : public ViewSources {
 public:
  PartsViewSources(const Parts& parts, const GitTokens& git) : parts_(parts), git_(git) {}
  AppStarts* Starts() const override;
  AppWorkers* Workers() const override;
  JobScheduler* Jobs() const override;
  proxy::VisitorLog* Visits() const override;
  bool PushPolled() const override;
  std::optional<api::AppGitToken> GitToken(const std::string& app) const override;

 private:
  const Parts& parts_;
  const GitTokens& git_;
};

class PartsPublishSandbox final : public PublishSandbox {
 public:
  explicit PartsPublishSandbox(const Parts& parts) : parts_(parts) {}
  // These two ask the part itself, which the start always fills in.
  base::Err PublishRefusal(const Config& cfg) const override;
  void UserTook(const std::string& app) const override;
  AppStarts* Starts() const override;
  AppImages* Images() const override;
  AppServices* Services() const override;
  AppWorkers* Workers() const override;
  ReleaseCommand* ReleaseCommands() const override;

 private:
  const Parts& parts_;
};

// Every part as this build has it. Parts left empty in a Parts given to
// Start are filled from here.
Parts DefaultParts(const PartServices& s);

}  // namespace qv::daemon
