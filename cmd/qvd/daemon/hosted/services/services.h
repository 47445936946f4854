// An app's companion services: its own Postgres and Redis and, with its
// Backend on, the Backend's set (Data API, sign-in, ...), each in a gVisor
// sandbox of its own on the app's network. Which services an app has comes
// from the "database" object of its record (DatabaseConf); this part keeps
// their passwords in the store of generated secrets, fetches their pinned
// images, starts a service with its login, the app's token keys and its
// own settings and waits until it answers, tracks what it started, runs
// tools inside, stops one, all of an app's or every app's, gives the app's
// copies their DATABASE_URL, REDIS_URL and Backend variables and the hosts
// file that names the services, and switches a service or the whole
// Backend on and off for a live app (QV-DATABASE-007/008/010).
//
// Locks: the services lock (mu_) guards only the tracking tables and is
// never held across an engine call or a wait; image fetches are one at a
// time under img_mu_; a switch holds the app's own lock for its whole
// change; a service of an app starts one start at a time (a turn taken
// under start_mu_, which is held only to take or give it back).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/json.h"
#include "cmd/qvd/daemon/hosted/services/service_seams.h"
#include "cmd/qvd/daemon/model/service_rules.h"
#include "cmd/qvd/daemon/model/start_seams.h"
#include "core/api/records.h"
#include "qvd/backup/dump.h"
#include "qvd/runtime/description.h"
#include "qvd/runtime/services.h"

namespace qv::build {
class Builder;
}
namespace qv::keys {
class Store;
}
namespace qv::runtime {
class ImageStore;
}

namespace qv::daemon {

struct AdmissionSeams;
class AppRegistry;
struct DatabaseConf;
struct Project;

// Every name under which a secret of an app's services may be kept (41).
const std::vector<std::string>& ServiceSecretNames();
// "SERVICE_<NAME>_PASSWORD" and "SERVICE_<NAME>_URL".
std::string SecretServicePassword(const std::string& service);
std::string SecretServiceURL(const std::string& service);
// The connection URL of a service for the record and password; "" for a
// kind without one.
std::string ServiceURL(const DatabaseConf* db, const std::string& service, const std::string& password);
// <data root>/projects/<app>/services and what is in it.
std::string ServicesDir(const std::string& data_root, const std::string& app);
std::string ServiceDataDir(const std::string& data_root, const std::string& app, const std::string& service);
std::string ServiceLog(const std::string& data_root, const std::string& app, const std::string& service);
// The database view of an app; none for a plain website.
std::optional<api::Database> DatabaseView(const Project& p, const std::string& data_root);
// QV-DATABASE-010: a website has no app to use the service (label) on.
base::Err WebsiteRefusal(const Project& p, const std::string& label);

// Waits (polling every 200 ms) until Postgres at host:port takes the login
// and answers SELECT 1, or until the limit.
base::Status WaitPostgres(const base::Context& ctx, const std::string& host, int port, const std::string& user,
                          const std::string& password, const std::string& db, std::chrono::nanoseconds limit);
// Waits until host:port takes a TCP connection, or until the limit.
base::Status WaitTCP(const base::Context& ctx, const std::string& host, int port, std::chrono::nanoseconds limit);

// Where a running service is reached from the host, and its login: what a
// backup, a query or a stream uses.
struct ServiceAddress {
  std::string container;  // the container's id, for tools run inside it
  std::string ip;
  int port = 0;
  std::string user;      // Postgres: the owner role; Redis: empty
  std::string password;  // the service's own password
  std::string db;        // Postgres: the database's name
};

// The database of a service container as the tools inside it reach it:
// on its socket folder, as its owner.
backup::PgTarget InSandbox(const ServiceAddress& a);

class AppServices final : public ServiceSet {
 public:
  struct Uses {
    base::Logger log;
    std::string data_root;
    AppRegistry& apps;
    std::function<keys::Store*()> secrets;  // generated secrets
    std::function<keys::Store*()> keys;     // the apps' own keys
    runtime::Engine* engine = nullptr;
    std::function<bool()> up;
    std::function<base::Err(base::Err cause)> engine_down;
    std::function<runtime::ImageStore*()> images;
    build::Builder* builder = nullptr;
    // The pinned references of the service image kinds.
    std::function<std::map<std::string, std::string>()> pins;
    std::string job_runner;
    // Hides the app's secrets in text from its services.
    std::function<std::string(const std::string& app, std::string_view text)> mask;
    // Makes a folder (mode 0700) owned by the uid and gid, without
    // following a link.
    std::function<base::Result<std::string>(const std::string& folder, int64_t uid)> owned_dir;
    std::chrono::nanoseconds ready{0};  // 0 or less: 120 s
    std::function<base::Result<int>(const std::string& app)> net_index;
    // The app's live copies, for a switch; none: no lock is taken and no
    // copy is live.
    LiveCopies* copies = nullptr;
    std::function<std::chrono::nanoseconds()> stop_left;
    // Gives the Backend database's root key file to its user; empty: the
    // owner is left as it is (a test whose files can't change owner).
    std::function<base::Status(const std::string& path, int64_t id)> chown = nullptr;
    // The app's public address as its view shows it now; "" when none.
    std::function<std::string(const Project& p)> address = nullptr;
    // The settings of sign-in and of the services that start on demand,
    // each from the part that owns it, and their parts of the Backend's
    // view; none: sign-in and those services don't start and the view has
    // only its own parts.
    BackendParts* parts = nullptr;
    // Told as services come and go; none: nobody is.
    ServiceNotices* notices = nullptr;
    // A website's Backend; none: it is refused as an absent family.
    WebsiteBackend* site = nullptr;
  };

  explicit AppServices(Uses u) : u_(std::move(u)) {}
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  base::Result<std::string> ServicePassword(const std::string& app, const std::string& service, bool create);
  // The password a service's container gets and, for the services that
  // make or check tokens, the app's JWT secret.
  struct Login {
    std::string password;
    std::string jwt;
  };
  base::Result<Login> ServiceLogin(const std::string& app, const std::string& service);
  // The environment entries the app's copies get for their services.
  base::Result<std::vector<std::string>> ServiceEnv(const std::string& app) override;
  // The app's hosts file (written when it has services; "" when none).
  base::Result<std::string> HostsFile(const std::string& app, int index) override;
  // The secrets of the app's services by the names the mask shows.
  std::map<std::string, std::string> ServiceSecrets(const std::string& app);

  base::Result<std::string> ServiceImage(const base::Context& ctx, const std::string& service, const std::string& kind);
  // Removes the local service images no app's services use, or whose pin
  // moved on, and their entries in "service-images.json"; a local service
  // image the file doesn't name goes too. Never fails: what goes wrong is
  // logged. Runs when the engine arrives, before apps start again.
  void SweepServiceImages(const base::Context& ctx);

  base::Status EnsureServices(const base::Context& ctx, const std::string& app, int index) override;
  base::Status StartServiceAs(const base::Context& ctx, const std::string& app, int index, const std::string& service,
                              bool load);
  base::Status StartServiceConf(const base::Context& ctx, const std::string& app, int index,
                                const std::string& service, bool load, const DatabaseConf* db);
  std::vector<std::string> ServicesOn(const std::string& app) override;
  bool ServiceTracked(const std::string& app, const std::string& service) override;
  // Started again by the supervisor on the app's network, not loaded.
  base::Status StartService(const base::Context& ctx, const std::string& app, const std::string& service) override;
  base::Status StopService(const base::Context& ctx, const std::string& app, const std::string& service) override {
    return StopServices(ctx, app, {service});
  }
  bool ServiceRunning(const base::Context& ctx, const std::string& app, const std::string& service);
  std::optional<runtime::Instance> Tracked(const std::string& app, const std::string& service);
  // The tracked services of every app.
  std::map<std::string, std::vector<std::string>> AllTracked();
  // The address and login of the app's running service; none when it is
  // not running.
  std::optional<ServiceAddress> Address(const base::Context& ctx, const std::string& app, const std::string& service);
  // A command for the container: through the job runner's tool mode when
  // the container has it.
  runtime::Exec ServiceExec(const std::string& container, runtime::Exec e);
  // Postgres's tools of the container's own image, run inside it
  // (service_tools.cpp).
  backup::PgTools PgToolsIn(const std::string& container);
  // A throwaway server of the database image the settings db give, set
  // up as that image is at an app's start, for one backup check: under the
  // check's id on the check's network index at the database's own address,
  // with no way out, its data under scratch; the loaded data is reached
  // with login's user, password and database. Its stop removes the
  // container and scratch.
  base::Result<backup::CheckServer> CheckServer(const base::Context& ctx, const std::string& app, int index,
                                                const std::string& scratch, const DatabaseConf* db,
                                                const backup::PgTarget& login);
  // The same for a Redis started on the copy rdb with the password; it
  // returns once the copy is loaded and answers, with its stop.
  base::Result<std::function<void()>> CheckRedis(const base::Context& ctx, const std::string& app, int index,
                                                 const std::string& scratch, const std::string& rdb,
                                                 const std::string& password);
  base::Status StopServices(const base::Context& ctx, const std::string& app, std::vector<std::string> services);
  // Every service of the app.
  base::Status StopAppServices(const base::Context& ctx, const std::string& app) override {
    return StopServices(ctx, app, {});
  }
  void StopAllServices();
  std::vector<std::string> ServiceTail(const std::string& app, const std::string& service);
  int64_t ServicesMBOf(const std::string& app);
  int64_t LiveServicesMB(const std::string& app);

  // The switch of one service ("postgres" or "redis") for the app.
  base::Status SetDatabase(const base::Context& ctx, const std::string& app, const std::string& service, bool on);
  // postgis and supabase ask that the database run on that image
  // ("postgres" only). Each switch holds the app's lock for its whole
  // change; held: the caller holds it already (a publish's compose import).
  base::Status ServiceOnSwitch(const base::Context& ctx, const Project& p, const std::string& service,
                               bool postgis = false, bool supabase = false, bool held = false);
  base::Status ServiceOffSwitch(const base::Context& ctx, const Project& p, const std::string& service,
                                bool held = false);

  // PostGIS on or off for the app's database (postgis.cpp): off is refused
  // once it is on (QV-DATABASE-014).
  base::Status SetPostGIS(const base::Context& ctx, const std::string& app, bool on);
  // Brings the app's existing database to PostGIS.
  base::Status MovePostGIS(const base::Context& ctx, const std::string& app, bool held = false);
  // Moves the app's database onto the image kind "postgis" or "supabase",
  // holding the app's lock (held: the caller holds it).
  base::Status MoveDatabase(const base::Context& ctx, const std::string& app, const std::string& target,
                            bool held = false);
  // Whether the service's data folder holds anything.
  bool ServiceHasData(const std::string& app, const std::string& service) const;

  // ---- the Backend's database (backend_db.cpp) ----
  // The settings of the Backend's Postgres for a start, its files written.
  base::Result<runtime::SupabaseRun> SupabaseRunFor(const std::string& app, int index);
  // After a start: waits for supabase_admin's login, then sets the
  // database up with the stored role passwords and the app's password.
  base::Status SupabaseUp(const base::Context& ctx, const std::string& app, const std::string& address, int port,
                          const DatabaseConf* db, const std::string& admin_password, const std::string& app_password);
  // Tells the Data API to read the app's schema again (with watch, the
  // schema watch made first); a failure is only logged.
  void ReloadSchema(const base::Context& ctx, const std::string& app, bool watch);
  // The app's running Backend database made again empty.
  base::Status SupabaseFreshFor(const base::Context& ctx, const std::string& app);
  // The CPU share of the Backend database: the app's own size, else 2; 0
  // for a website or an app that can't be read.
  double BackendCPUs(const std::string& app);

  // ---- the Backend switch (backend_switch.cpp) ----
  base::Status SetBackend(const base::Context& ctx, const std::string& app, bool on);
  // {"on", "supabase"}; the parts of a Backend that is on are added by
  // the Parts that own them.
  base::json::Value BackendView(const Project& p);
  base::Status BackendServices(const base::Context& ctx, const std::string& app, bool on);
  base::Status BackendDatabase(const base::Context& ctx, const Project& p);
  // A restore's undo of the image flags its dump turned on.
  void VariantBack(const std::string& app, bool postgis, bool supabase);
  base::Status PostGISOnSupabase(const base::Context& ctx, const std::string& app, bool held = false);
  // SUPABASE_URL, NEXT_PUBLIC_SUPABASE_URL, SUPABASE_ANON_KEY,
  // NEXT_PUBLIC_SUPABASE_ANON_KEY and SUPABASE_SERVICE_ROLE_KEY for an app
  // whose Backend is on, each left out when empty or when the app has a
  // key of that name; nothing otherwise.
  base::Result<std::vector<std::string>> BackendEnv(const std::string& app);
  // The two public entries of BackendEnv a build sees; a failure is logged.
  std::vector<std::string> BackendBuildEnv(const Project& p);
  // What a website's build sees of its Backend.
  std::vector<std::string> SiteBuildEnv(const Project& p);
  // The app's public address was seen: recorded, and a live code app with
  // its Backend on whose copies lack it starts them again.
  void AddressKnown(const base::Context& ctx, const std::string& app, bool from_job);
  bool CopiesLackURL(const std::string& app);

  const Uses& uses() const { return u_; }

 private:
  bool Up() const { return u_.engine != nullptr && (!u_.up || u_.up()); }
  std::string Mask(const std::string& app, std::string_view text) const;
  // The load of a move: the old data folder set aside into work, the
  // database started on a fresh one and the dump loaded; on a failure the
  // old folder and image kind come back.
  base::Status LoadMoved(const base::Context& ctx, const std::string& app, int index, const std::string& target,
                         const std::string& work, const std::string& dump, const std::string& roles);
  // The old server's roles, run by the psql inside the database's sandbox.
  base::Status LoadRoles(const base::Context& ctx, const ServiceAddress& a, const std::string& sql);
  void Untrack(const std::string& app, const std::string& service);
  // "service-images.json": kind -> {"pin", "ref"}; img_mu_ held.
  std::string ServiceImagesFile() const;
  base::json::Value ReadServiceImages() const;
  base::Status WriteServiceImages(const base::json::Value& recs) const;
  // The settings of a service that starts on demand, from its part.
  base::Status OnDemandRun(const base::Context& ctx, const std::string& app, int index, const std::string& service,
                           const std::string& data, const std::string& jwt, runtime::ServiceRun& run);
  // Runs f with the app's lock held unless held.
  std::function<void()> Lock(const std::string& app, bool held = false);

  Uses u_;
  std::mutex mu_;  // guards services_, runner_ and stopping_
  std::map<std::string, std::map<std::string, runtime::Instance>> services_;
  std::map<std::string, bool> runner_;
  std::once_flag no_runner_;
  // The shut-down's stops, joined when this goes: one that outlasts the
  // shut-down's wait must not outlive the engine it uses.
  std::vector<std::thread> stopping_;
  std::atomic<bool> closing_{false};  // the shut-down's stops have begun
  std::mutex img_mu_;  // one image fetch at a time
  // The services of apps whose start is under way. A first start judges
  // the folder fresh before it runs and empties it again when it fails:
  // a second start meanwhile would find the half-made database, stop the
  // first's sandbox and then lose its own folder to the first's failure.
  class StartTurn;
  std::mutex start_mu_;  // guards starting_
  std::condition_variable start_cv_;
  std::set<std::pair<std::string, std::string>> starting_;
};

// Gives the memory admission the reserves of services: those a record
// turns on, those running for each app, and those of an app's record.
void CountServiceReserves(AdmissionSeams& seams, std::function<AppServices*()> services, AppRegistry& apps);

}  // namespace qv::daemon
