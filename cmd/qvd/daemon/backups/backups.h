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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task_group.h"
#include "cmd/qvd/daemon/backups/backup_seams.h"
#include "cmd/qvd/daemon/backups/place_kinds.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"
#include "qvd/backup/format.h"
#include "qvd/backup/place.h"
#include "qvd/runtime/apps.h"

namespace qv::api {
class Events;
}
namespace qv::keys {
class Store;
}
namespace qv::jobs {
class Run;
}
namespace qv::runtime {
struct Kind;
}

namespace qv::daemon {

class AppLocks;
class AppRegistry;
class PublishJobs;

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
// heading ("USB drive"), by its kind (place_kinds.h).
std::string PlaceLabel(const std::string& kind);
std::string PlaceTitle(const std::string& kind);

// A place that names itself (a paired machine by its name), rather than
// being named by its kind.
class NamedPlace {
 public:
  virtual ~NamedPlace() = default;
  virtual std::string Label() const = 0;
  virtual std::string Title() const = 0;
};
// Why a release's dump failed, as the owner reads it: no room, a database
// that didn't answer in time, or the error's text, cut and masked.
std::string DumpReason(const std::function<std::string(std::string_view)>& mask, const base::Err& err);

// The label and title of a place: its own when it has them, else its
// kind's; no place at all is this computer.
std::string LabelOf(const backup::Place* p);
std::string TitleOf(const backup::Place* p);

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
  // Starts one service; load: Redis with its append-only file off, so that
  // it reads a snapshot placed in its data folder.
  std::function<base::Status(const base::Context&, const std::string& app, const std::string& service, bool load)>
      start_service_as;
  // Makes the service's empty data folder, owned by the service's user;
  // that user's id.
  std::function<base::Result<uid_t>(const std::string& app, const std::string& service)> fresh_dir;
  // The Backend's database: the image flags a failed load turned on
  // turned back, the running database made again empty before a Backend
  // dump is loaded, and the Data API told to read the schema again after.
  std::function<void(const std::string& app, bool postgis, bool supabase)> variant_back;
  std::function<base::Status(const base::Context&, const std::string& app)> supabase_fresh;
  std::function<void(const base::Context&, const std::string& app)> reload_schema;
  // Postgres's tools of a running database's own image, inside its
  // sandbox; and a backup check's throwaway copies of the app's services
  // on the check's network index, their data under scratch: a server of
  // the database image db names, its loaded data reached with login, and
  // a Redis on the copy rdb with the password.
  std::function<backup::PgTools(const ServiceAddress& a)> pg_tools;
  std::function<base::Result<backup::CheckServer>(const base::Context&, const std::string& app, int index,
                                                  const std::string& scratch, const DatabaseConf* db,
                                                  const backup::PgTarget& login)>
      check_server;
  std::function<base::Result<std::function<void()>>(const base::Context&, const std::string& app, int index,
                                                    const std::string& scratch, const std::string& rdb,
                                                    const std::string& password)>
      check_redis;
  // A backup check's own side of the sandbox: whether it is up (its app
  // runtime there and its engine answering; unset: down), whether the
  // memory budget has room for one more 512 MB copy and extra MB (unset:
  // room), and the check's copy of a release started staged, probed as a
  // publish probes a new copy, and thrown away whatever the probe said.
  // An image the engine's store does not know is ErrImageNotHere.
  std::function<bool()> up;
  std::function<bool(int64_t extra_mb)> fits;
  std::function<base::Status(const base::Context&, const runtime::App& app)> start_check;
};

// The check's copy of an image release whose image this computer lacks.
const base::Err& ErrImageNotHere();

// How backups reach the apps' file storage: its tar written for a backup,
// a restored tar placed in a fresh storage folder (owned by the storage
// service's user), the image's path,
// unmounting it, and the storage folder made ready for a start (a fresh
// image made and mounted on an empty one). All unset: this computer keeps
// no file storage.
struct BackupStorage {
  std::function<base::Status(const base::Context&, const std::string& app,
                             const std::function<base::Status(std::string_view)>& out)>
      archive;
  std::function<base::Status(const std::string& app, const std::string& tar, const std::string& folder, int index)>
      place;
  std::function<std::string(const std::string& app)> image;
  std::function<base::Status(const std::string& app)> unmount;
  std::function<base::Result<std::string>(const std::string& app, int index)> dir;
  // The memory admission of the app's services with these settings, for a
  // restore that turns storage on; unset: admitted.
  std::function<base::Status(const std::string& app, const DatabaseConf& db)> admit;
};

// A service whose data didn't load from a backup after its old data was
// set aside (and put back).
class ServiceLoadError final : public base::ErrorBase {
 public:
  ServiceLoadError(std::string label, base::Err cause);
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override { return {cause_}; }

 private:
  std::string label_;
  base::Err cause_;
};

// The keys of a backup that may be put back, and a note for each one left
// out; and the job's note on what was left out.
std::pair<std::vector<backup::Key>, std::vector<std::string>> UsableKeys(const std::vector<backup::Key>& keys,
                                                                          const std::vector<std::string>& service_keys);
std::string RestoreNotesText(const std::vector<std::string>& key_notes, const std::vector<std::string>& service_notes);

struct RestoreWork;
struct JournalService;
struct RestoreParts;
// A new work folder ".restore-" and a random suffix in the app's folder.
base::Result<std::string> MakeRestoreWork(const std::string& app_dir);
// "RECOVERY_KEY_" and 16 hex digits of the key's recipient's digest.
std::string RecoveryKeyName(const backup::Identity& id);

// The result of one backup run.
struct BackupResult {
  std::string name;
  std::vector<std::string> ok;
  std::map<std::string, errors::Error> errs;
};

// "not checked yet: not enough free memory".
const base::Err& ErrNotEnoughMemory();

class AppBackups final : public api::BackupsBackend,
                         public api::RecoveryKeyFlag,
                         public api::FreshRestoreBackend,
                         public api::RemoveBackupsBackend {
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
    // The app's releases; required.
    std::unique_ptr<BackupReleases> releases;
    // The app's data folder.
    std::function<std::string(const std::string& app)> data_dir;
    // This machine's host id; when it has none the backups carry one made
    // from the backup key.
    std::function<base::Result<std::string>()> host_id;
    // Tells a path's device (a test seam); unset: the file system's answer.
    backup::DeviceFunc folder_device;
    // How long a call to a storage bucket may take; zero fields: the
    // defaults.
    backup::BucketLimits bucket_limits{};
    // The app's copies and services; all unset while the sandbox has no
    // runtime.
    BackupRuntime runtime;
    // Hides the app's secrets in a text.
    std::function<std::string(const std::string& app, std::string_view text)> mask;
    // The catalogued form of an unexpected failure of a job of the app.
    std::function<std::optional<errors::Error>(const std::string& app, const base::Err& err)> job_error;
    // The nightly task's tick; zero or less: 60 s.
    std::chrono::nanoseconds tick{0};
    // Restores: the app's network index (for the owner of restored data),
    // whether restored data keeps the daemon's own ids (a test engine that
    // changes no owners); the longest wait for a service.
    std::function<base::Result<int>(const std::string& app)> net_index;
    // A network index held for a backup check, and the function that gives
    // it back; unset: none can be had.
    std::function<base::Result<std::pair<int, std::function<void()>>>()> check_net;
    bool keep_data_owner = false;
    std::chrono::nanoseconds service_ready{0};
    // The memory an app holds at its top with a release's workers (MB),
    // and whether a release's workers fit the room its maker grants
    // (QV-TOKENS-015 when not) with that much held now.
    std::function<int64_t(const Project& p, const std::string& release)> held_mb;
    std::function<base::Status(const std::string& app, const std::string& release, int64_t held_mb)> workers_fit;
    // Who owns an app, restores as a new app and a restore's finish; none:
    // backups name no owner, no app is made, nobody is told.
    std::unique_ptr<RestoreApps> restore_apps;
    // Paired machines' places; none while this computer has no paired
    // machines part.
    std::unique_ptr<MachinePlaces> machines;
    // The apps' file storage.
    BackupStorage storage;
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
  // Records once what the records of f, saved by an earlier version, lack
  // and their opened places tell (opened[0] being this computer's).
  void SettlePlaces(PlacesFile& f, const std::vector<std::unique_ptr<backup::Place>>& opened);
  struct AllPlaces {
    std::vector<std::unique_ptr<backup::Place>> places;
    std::vector<PlaceRec> recs;
  };
  base::Result<AllPlaces> Places();
  // Every place and, when there is one, the place of the backups kept here
  // for other machines: where found backups are looked for.
  base::Result<AllPlaces> FoundPlaces();
  // What the place kinds reach here.
  PlaceWorld World() const;
  // Removes the place of a machine no longer paired.
  void RemoveMachinePlace(const std::string& host_id);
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
  // Every name this computer's backups carry: its host id, then the
  // backup key's digest, under which it named them before it had a
  // machine identity. New backups take the first only.
  std::vector<std::string> OwnHostIDs();
  base::Result<std::string> KeyDigest(bool create);

  // One backup of the app, its lock held by the caller.
  base::Result<BackupResult> BackupLocked(const base::Context& ctx, const std::string& app, const std::string& reason);
  // The nightly task and its one run over every app.
  void NightlyLoop(const base::Context& ctx);
  void RunNightly(const base::Context& ctx);
  // The before-update backup of a running app; the publish goes on
  // whatever its outcome. The caller holds the app's lock.
  void BeforeUpdate(const base::Context& ctx, jobs::Run* run, const std::string& app);
  // The dump of the app's Postgres before the release first starts, kept
  // beside it; QV-DATABASE-001 when it fails, and the release must not
  // start. Nothing without Postgres data or once the release has its dump.
  // The caller holds the app's lock.
  base::Status DumpBeforeStart(const base::Context& ctx, const std::string& app, const std::string& release);
  // What every road that first starts a new release over the app's running
  // one takes, in this order: the before-update backup, then the release's
  // dump, whose failure alone stops the start. The caller holds the app's
  // lock.
  base::Status BeforeNewRelease(const base::Context& ctx, jobs::Run* run, const std::string& app,
                                const std::string& release);
  // The backup check of the app at every one of its places.
  std::optional<LastCheck> CheckApp(const base::Context& ctx, const std::string& app);
  base::Status CheckOne(const base::Context& ctx, const Project& p, backup::Place& place, const std::string& name);
  // Where a check unpacked a backup and runs its copies: its folder, the
  // services' files, its network, whether the app's copy starts, the
  // app's disk.
  struct CheckScratch {
    std::string dir, services_dir;
    int index = 0;
    bool app = false;
    int64_t disk_mb = 0;
  };
  base::Result<std::vector<std::pair<std::string, std::string>>> StartCheckServices(
      const base::Context& ctx, const Project& p, const backup::Restored& got, const DatabaseConf* db,
      const CheckScratch& at, const std::function<base::Err(const base::Err&)>& masked,
      std::vector<std::function<void()>>& stops);
  // The backup's release started on the check's network against its
  // unpacked data and the services' copies started there (service, URL),
  // and thrown away.
  base::Status StartCheckCopy(const base::Context& ctx, const Project& p, const backup::Restored& got,
                              const std::string& release, int index,
                              const std::vector<std::pair<std::string, std::string>>& services,
                              const std::function<base::Err(const base::Err&)>& masked);
  // Puts back every app whose restore a stop of the daemon cut short, and
  // removes the work folders of restores that had finished and the scratch
  // folders of backup runs. Called at start before any app or service runs.
  void SettleRestores();
  // Deletes the apps whose restore as a new app such a stop cut short; once
  // the sandbox has started.
  void RemoveUnplaced();
  // Waits for the removals of half-made apps that failed restores handed
  // on; the daemon calls it once its jobs have ended.
  void Close();
  // Whether a job is one of the backup jobs.
  bool IsBackupJob(const std::string& job) const;
  // The kind a backup job was started with ("backup", "check" or
  // "restore"); "" for any other job.
  std::string JobKind(const std::string& job) const;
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
  // FreshRestoreBackend and RemoveBackupsBackend.
  St EnterRecoveryKey(const Ctx& ctx, const std::string& key) override;
  R<Json> FoundBackups(const Ctx& ctx) override;
  R<api::Job> RestoreNew(const Ctx& ctx, const Json& req) override;
  R<Json> RemoveFoundBackups(const Ctx& ctx, const std::string& id) override;
  std::optional<int64_t> FoundOwner(const Ctx& ctx, const std::string& backup) override;
  std::optional<int64_t> FoundAppOwner(const Ctx& ctx, const std::string& id) override;
  // This computer's backup key first, then the recovery keys entered.
  base::Result<std::vector<backup::Identity>> Keyring();

 private:
  struct Listed {
    std::string id, place, name, reason;
    Time time{};
    int64_t size = 0;
  };
  std::vector<Listed> ListBackups(const base::Context& ctx, const std::string& app);
  // Restores.
  base::Result<std::pair<std::unique_ptr<backup::Place>, std::string>> ResolveBackup(const base::Context& ctx,
                                                                                   const std::string& app,
                                                                                   const std::string& ref);
  base::Result<backup::Limits> ExtractLimits(const base::Context& ctx, const Project& p, backup::Place& place,
                                             const std::string& name);
  base::Result<RestoreParts> OpenRestore(const base::Context& ctx, jobs::Run& run, const Project& p,
                                         backup::Place& place, const std::string& name, const std::string& work,
                                         bool with_data, const std::vector<backup::Identity>& keys);
  base::Err RestoreErr(const Project& p, const backup::Place* place, const base::Err& err);
  base::Err LoadErr(const std::string& app, const std::string& name, const base::Err& err);
  void PutKeys(const std::string& app, const std::vector<backup::Key>& list);
  base::Status StartLocked(const base::Context& ctx, const std::string& app);
  void StartAgain(const base::Context& ctx, const std::string& app, bool flag);
  base::Status RunRestore(const base::Context& ctx, jobs::Run& run, const std::string& app, backup::Place& place,
                          const std::string& name);
  // backup_db: the database settings the backup was made with (they may
  // turn file storage on).
  base::Result<std::vector<std::string>> LoadServices(const base::Context& ctx, RestoreWork& w, const std::string& app,
                                                      const std::string& files, const backup::Manifest& m,
                                                      const DatabaseConf* backup_db);
  // load: the service, with the image flags this load turned on; a
  // Backend dump is one the Backend's database made.
  base::Status LoadService(const base::Context& ctx, RestoreWork& w, const std::string& app, const runtime::Kind& k,
                           const std::string& file, const JournalService& load, bool backend_dump);
  void PutServiceBack(const base::Context& ctx, const std::string& app, const std::string& work,
                      const JournalService& s, bool start);
  // The storage image set aside into work by a load, and put back.
  base::Result<bool> StorageImageAside(const base::Context& ctx, const std::string& app, const std::string& work);
  base::Status StorageImageBack(const std::string& app, const std::string& work);
  // Starts again, normally, the services that read from service (imgproxy
  // from file storage) and that the app has.
  base::Status ReadersAgain(const base::Context& ctx, const std::string& app, const std::string& service);
  base::Status PlaceOwnedFile(const std::string& from, const std::string& to, uid_t uid);
  // The storage switches of the app record as they were before the
  // restore (a restore may have turned storage on); true when that
  // turned storage off.
  bool PutStorageFlags(RestoreWork& w);
  void Rollback(const base::Context& ctx, RestoreWork& w, bool live);
  void EndWork(RestoreWork& w);
  // Found backups.
  struct CachedManifest {
    bool opens = false;
    std::string name, project, reason;
    Time created{};
    std::optional<int64_t> owner_uid;
  };
  struct Flight;  // one found-backup scan and those waiting for it
  errors::Error FoundErr(const backup::Place& place, const base::Err& err);
  bool MadeBackup(const base::Context& ctx);
  base::Result<CachedManifest> ReadFoundManifest(const base::Context& ctx, backup::Place& place,
                                                 const std::vector<backup::Identity>& ids, const backup::Object& o);
  Json ScanFound(const base::Context& ctx, std::vector<std::unique_ptr<backup::Place>>& places,
                 const std::vector<backup::Identity>& ids);
  // The name, or it followed by " 2", " 3"… that no app but except has.
  std::string FreeName(const std::string& name, const std::string& except = "");
  void RemoveNewApp(const std::string& id);
  std::pair<bool, base::Status> RunRestoreNew(const base::Context& ctx, jobs::Run& run, const std::string& id,
                                              backup::Place& place, bool named, const std::string& name,
                                              const std::string& use);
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
  std::mutex found_mu_;  // the manifests read by the found-backup scan and the names found
  std::map<std::string, CachedManifest> manifests_;
  std::deque<std::string> manifest_order_;
  std::map<std::string, std::string> found_names_;  // backup reference -> app name
  std::mutex flight_mu_;                             // the scan in flight
  std::shared_ptr<Flight> flight_;
  std::vector<std::string> unplaced_;  // new apps of restores cut short, deleted after start
  // The removals of failed restores' new apps: each must wait for the job
  // that made the app to end, so none runs on that job's thread.
  std::unique_ptr<base::TaskGroup> removals_;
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
