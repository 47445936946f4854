// The daemon's side of backups: the places the owner added (places.json),
// the host's backup state (backup-state.json) and backup key, each app's
// protection and backup status, the backup run (the app paused only while
// its data folder is copied, its services dumped before that, then a full
// write to every chosen place with that place's retention), the nightly
// slot, the backup check and the backup routes of the local API.
//
// Locks: mu_ guards only the read-change-write of places.json and
// backup-state.json and the reading and making of the backup key; it is
// never held while a place is reached. check_mu_ lets one backup check run
// at a time and is taken before the app's own lock. A run is always made
// with the app's own lock held by its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/record.h"
#include "cmd/qvd/daemon/services.h"
#include "core/api/backend.h"
#include "core/errors/errors.h"
#include "qvd/backup/place.h"

namespace qv::api {
class Events;
}
namespace qv::keys {
class Store;
}
namespace qv::jobs {
class Run;
}

namespace qv::daemon {

class AppLocks;
class AppRegistry;
class PublishJobs;

// One added place as places.json keeps it.
struct PlaceRec {
  std::string id, type, kind, path, endpoint, bucket, prefix, region, access_key_id, host_id;
};
struct PlacesFile {
  std::vector<PlaceRec> places;
};
struct HostBackups {
  bool recovery_key_saved = false;
  std::chrono::system_clock::time_point last_nightly{};
};

// A place that could not be opened: every use fails with why.
class DownPlace final : public backup::Place {
 public:
  DownPlace(std::string id, std::string kind, base::Err err)
      : id_(std::move(id)), kind_(std::move(kind)), err_(std::move(err)) {}
  base::Status Delete(const base::Context&, const std::string&) override { return err_; }
  std::optional<int64_t> Free(const base::Context&) override { return std::nullopt; }
  base::Result<std::unique_ptr<base::Reader>> Get(const base::Context&, const std::string&) override { return err_; }
  std::string ID() const override { return id_; }
  std::string Kind() const override { return kind_; }
  base::Result<std::vector<backup::Object>> List(const base::Context&, const std::string&) override { return err_; }
  base::Status Put(const base::Context&, const std::string&, base::Reader&) override { return err_; }
  const base::Err& Why() const { return err_; }

 private:
  std::string id_, kind_;
  base::Err err_;
};

// What a place is called inside a sentence ("your USB drive") and as a
// heading ("USB drive").
std::string PlaceLabel(const std::string& kind);
std::string PlaceTitle(const std::string& kind);

// How a backup reaches the app's copies and services: whether a copy is
// live, pausing and resuming every copy and worker, stopping them and
// starting the app's usual copies again (its lock held); where a running
// service is reached (none when it is not running), starting one for its
// dump and stopping those started.
struct BackupRuntime {
  std::function<bool(const std::string& app)> running;
  std::function<base::Status(const base::Context&, const std::string& app)> pause;
  std::function<base::Status(const base::Context&, const std::string& app)> resume;
  std::function<base::Status(const base::Context&, const std::string& app)> stop;
  std::function<base::Status(const base::Context&, const std::string& app)> start_again;
  std::function<std::optional<ServiceAddress>(const base::Context&, const std::string& app,
                                              const std::string& service)>
      address;
  std::function<base::Status(const base::Context&, const std::string& app, const std::string& service)>
      start_service;
  std::function<base::Status(const base::Context&, const std::string& app, std::vector<std::string> services)>
      stop_services;
};

// The result of one backup run.
struct BackupResult {
  std::string name;
  std::vector<std::string> ok;
  std::map<std::string, errors::Error> errs;
};

// "not checked yet: not enough free memory".
const base::Err& ErrNotEnoughMemory();

class AppBackups final : public api::BackupsBackend, public api::RecoveryKeyFlag {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Ctx = api::Ctx;
  template <class T>
  using R = api::R<T>;
  using St = api::St;
  using Json = api::Json;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    std::string data_root;
    AppRegistry& apps;
    api::Events& events;
    AppLocks& locks;
    PublishJobs& jobs;
    // The store of generated secrets (the host's backup key and bucket
    // secret, the apps' service passwords) and the apps' own keys.
    std::function<keys::Store*()> secrets;
    std::function<keys::Store*()> keys;
    // The app's live release: its id ("" when none) and its folder.
    std::function<std::string(const std::string& app)> release_id;
    std::function<std::string(const std::string& app, const std::string& release)> release_dir;
    // The app's data folder.
    std::function<std::string(const std::string& app)> data_dir;
    // This machine's host id; when it has none the backups carry one made
    // from the backup key.
    std::function<base::Result<std::string>()> host_id;
    // Tells a path's device (a test seam); unset: the file system's answer.
    backup::DeviceFunc folder_device;
    // The app's copies and services; all unset while the sandbox has no
    // runtime.
    BackupRuntime runtime;
    // Hides the app's secrets in a text.
    std::function<std::string(const std::string& app, std::string_view text)> mask;
    // The catalogued form of an unexpected failure of a job of the app.
    std::function<std::optional<errors::Error>(const std::string& app, const base::Err& err)> job_error;
    // The unprivileged user the throwaway database of a check runs as;
    // empty: "nobody".
    std::string check_user;
    // The nightly task's tick; zero or less: 60 s.
    std::chrono::nanoseconds tick{0};
  };

  explicit AppBackups(Uses u);
  ~AppBackups() override;
  AppBackups(const AppBackups&) = delete;
  AppBackups& operator=(const AppBackups&) = delete;

  // The host's files and key.
  base::Result<PlacesFile> LoadPlaces() const;
  HostBackups LoadHostBackups() const;
  base::Status UpdateHostBackups(const std::function<void(HostBackups&)>& change);
  base::Result<backup::Identity> BackupKey(bool create);
  std::unique_ptr<backup::Place> OpenPlace(const PlaceRec& rec);
  struct AllPlaces {
    std::vector<std::unique_ptr<backup::Place>> places;
    std::vector<PlaceRec> recs;
  };
  base::Result<AllPlaces> Places();
  std::map<std::string, std::string> PlaceKinds() const;
  std::vector<std::string> AppPlaceIDs(const Project& p) const;
  backup::Coverage CoverageOf(const Project& p) const;
  api::ProtectionSummary Summary(const Project& p) const;
  void SetBackupStatus(const std::string& app, const std::string& step,
                       const std::function<void(BackupStatus&)>& change);
  std::optional<errors::Error> CatalogBackupErr(const std::string& app, const std::string& name,
                                                const backup::Place* place, const base::Err& err);
  // create: make the backup key when the id comes from it and it is missing.
  base::Result<std::string> HostID(bool create);

  // One backup of the app, its lock held by the caller.
  base::Result<BackupResult> BackupLocked(const base::Context& ctx, const std::string& app, const std::string& reason);
  // The nightly task and its one run over every app.
  void NightlyLoop(const base::Context& ctx);
  void RunNightly(const base::Context& ctx);
  // The before-update backup of a running app; the publish goes on
  // whatever its outcome. The caller holds the app's lock.
  void BeforeUpdate(const base::Context& ctx, jobs::Run* run, const std::string& app);
  // The backup check of the app at every one of its places.
  std::optional<LastCheck> CheckApp(const base::Context& ctx, const std::string& app);
  base::Status CheckOne(const base::Context& ctx, const Project& p, backup::Place& place, const std::string& name);
  // Whether a job is one of the backup jobs.
  bool IsBackupJob(const std::string& job) const;
  void ForgetJob(const std::string& job);

  // BackupsBackend.
  R<std::vector<Json>> Places(const Ctx& ctx) override;
  R<Json> AddPlace(const Ctx& ctx, const Json& req) override;
  St RemovePlace(const Ctx& ctx, const std::string& id) override;
  R<std::string> RecoveryKey(const Ctx& ctx) override;
  St RecoveryKeySaved(const Ctx& ctx) override;
  R<Json> Protection(const Ctx& ctx, const std::string& id) override;
  R<Json> SetProtection(const Ctx& ctx, const std::string& id, const Json& req) override;
  R<std::vector<Json>> Backups(const Ctx& ctx, const std::string& id) override;
  R<api::Job> BackUpNow(const Ctx& ctx, const std::string& id) override;
  R<api::Job> CheckBackups(const Ctx& ctx, const std::string& id) override;
  R<api::Job> Restore(const Ctx& ctx, const std::string& id, const std::string& ref) override;
  // RecoveryKeyFlag.
  bool RecoveryKeyIsSaved(const Ctx& ctx) override;

 private:
  struct Listed {
    std::string id, place, name, reason;
    Time time{};
    int64_t size = 0;
  };
  std::vector<Listed> ListBackups(const base::Context& ctx, const std::string& app);
  base::Result<api::Job> BackupJob(const std::string& app, const std::string& kind,
                                   std::function<base::Status(const base::Context&, jobs::Run&)> work);
  base::Status SavePlaces(const PlacesFile& f);
  base::Result<backup::Input> BackupInput(const base::Context& ctx, const Project& p, const std::string& release,
                                          const std::string& reason, std::vector<std::string>& cleanup);
  base::Result<std::vector<backup::Key>> BackupKeys(const std::string& app);
  base::Result<std::vector<backup::Key>> ServicePasswordKeys(const std::string& app);
  base::Result<bool> BackupServices(const base::Context& ctx, const Project& p, const std::string& dir);
  base::Status SnapshotData(const base::Context& ctx, const std::string& app, const std::string& dir);
  Json ProtectionView(const Project& p) const;
  std::string Mask(const std::string& app, std::string_view text) const;
  base::Err Internal(const std::string& action, const base::Err& err) const;
  void Emit(const std::string& step, const std::string& app);
  Time Now() const { return u_.now ? u_.now() : std::chrono::system_clock::now(); }

  Uses u_;
  mutable std::mutex mu_;  // places.json, backup-state.json, the backup key
  std::mutex check_mu_;    // one backup check at a time
  mutable std::mutex kinds_mu_;
  std::map<std::string, std::string> job_kinds_;  // job id -> "backup", "check" or "restore"
};

// Copies a data folder into an existing folder: folders 0700 and up, files
// with their permission bits, links as links, nothing else; a file with a
// name outside the folder is left out.
base::Status CopySnapshot(const std::string& from, const std::string& to);

class Daemon;
// The backups as the daemon runs them, over the sandbox part's runtime and
// services, looked up when used; and the nightly task.
std::unique_ptr<AppBackups> MakeDaemonBackups(Daemon& d);
void NightlyBackupLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
