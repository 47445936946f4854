// An app's companion services: its own Postgres and Redis, each in a gVisor
// sandbox of its own on the app's network. Which services an app has comes
// from the "database" object of its record (DatabaseConf); this part keeps
// their passwords in the store of generated secrets, fetches their pinned
// images, starts a service and waits until it answers, tracks what it
// started, runs tools inside, stops one, all of an app's or every app's,
// gives the app's copies their DATABASE_URL and REDIS_URL and the hosts
// file that names "db" and "redis", and switches a service on and off for
// a live app (QV-DATABASE-007/008/010).
//
// Locks: the services lock (mu_) guards only the tracking tables and is
// never held across an engine call or a wait; image fetches are one at a
// time under img_mu_; a switch holds the app's own lock for its whole
// change.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/records.h"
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

// The rules over an app's "database" record; a missing record turns
// nothing on.
bool ServiceOn(const DatabaseConf* db, const std::string& service);
DatabaseConf ServiceWith(const DatabaseConf* db, const std::string& service, bool on);
std::string PgUser(const DatabaseConf* db);
std::string PgDB(const DatabaseConf* db);
std::vector<std::string> ServiceList(const DatabaseConf* db);
std::string ImageOf(const DatabaseConf* db, const std::string& service);
// Memory in MB the record's services reserve.
int64_t ServicesMB(const DatabaseConf* db);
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

class AppServices {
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
    // The switch's neighbours: the app's lock, whether its copies are live,
    // the memory admission with a new record, and the restart of its live
    // copies (its lock held).
    std::function<std::function<void()>(const std::string& app)> lock_app;
    std::function<bool(const Project& p)> live;
    std::function<base::Status(const std::string& app, const DatabaseConf& db)> admit;
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& reason)>
        restart_live;
    // Called when the app's Postgres stops being tracked (its streams end).
    std::function<void(const std::string& app)> postgres_gone;
    std::function<std::chrono::nanoseconds()> stop_left;
    // Stops the app's copies and workers (a database move; its lock held).
    std::function<base::Status(const base::Context& ctx, const std::string& app)> stop_copies;
    // The sign-in service's settings and site for a start of "auth", and
    // what is told once its container runs.
    std::function<base::Result<std::pair<runtime::AuthRun, std::string>>(const std::string& app, int index)> auth_run =
        nullptr;
    std::function<void(const std::string& app, const std::string& site)> auth_started = nullptr;
  };

  explicit AppServices(Uses u) : u_(std::move(u)) {}
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  base::Result<std::string> ServicePassword(const std::string& app, const std::string& service, bool create);
  // The environment entries the app's copies get for their services.
  base::Result<std::vector<std::string>> ServiceEnv(const std::string& app);
  // The app's hosts file (written when it has services; "" when none).
  base::Result<std::string> HostsFile(const std::string& app, int index);
  // The secrets of the app's services by the names the mask shows.
  std::map<std::string, std::string> ServiceSecrets(const std::string& app);

  base::Result<std::string> ServiceImage(const base::Context& ctx, const std::string& service, const std::string& kind);

  base::Status EnsureServices(const base::Context& ctx, const std::string& app, int index);
  base::Status StartServiceAs(const base::Context& ctx, const std::string& app, int index, const std::string& service,
                              bool load);
  base::Status StartServiceConf(const base::Context& ctx, const std::string& app, int index,
                                const std::string& service, bool load, const DatabaseConf* db);
  bool ServiceTracked(const std::string& app, const std::string& service);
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
  base::Status StopServices(const base::Context& ctx, const std::string& app, std::vector<std::string> services);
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

  Uses u_;
  std::mutex mu_;  // guards services_, runner_ and stopping_
  std::map<std::string, std::map<std::string, runtime::Instance>> services_;
  std::map<std::string, bool> runner_;
  std::once_flag no_runner_;
  // The shut-down's stops, joined when this goes: one that outlasts the
  // shut-down's wait must not outlive the engine it uses.
  std::vector<std::thread> stopping_;
  std::mutex img_mu_;  // one image fetch at a time
};

// Gives the memory admission the reserves of services: those a record
// turns on, those running for each app, and those of an app's record.
void CountServiceReserves(AdmissionSeams& seams, std::function<AppServices*()> services, AppRegistry& apps);

}  // namespace qv::daemon
