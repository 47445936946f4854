// The API's only way into the daemon: one small interface per family of
// routes, grouped below by what the routes do. The server is given each
// family apart (families.h); a route whose family is absent answers 404
// QV-MACHINE-003, so a family can be offered by whatever does its work, one
// at a time.
//
// AppGitToken and Project are called GetAppGitToken and GetProject here (and
// JobBackend's Job GetJob): a member may not share its name with the record
// type it returns.
//
// Records that belong to a route family of their own (places, backups,
// front doors, backends, e-mail, health, ...) travel as their JSON objects
// (Json) until that family gives them a C++ record; the daemon fills them
// with the keys its family defines. Records shared by several families
// (Project, Job, Resources, Domain, AppGitToken) are typed (records.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "core/api/families.h"
#include "core/api/identity.h"
#include "core/api/records.h"

namespace qv::http {
struct Request;
class Exchange;
}  // namespace qv::http

namespace qv::api {

using Ctx = base::Context;
template <class T>
using R = base::Result<T>;
using St = base::Status;

// A database or Studio stream that takes the request's connection over.
class DBStream {
 public:
  virtual ~DBStream() = default;
  virtual void Serve(http::Exchange& w, const http::Request& r, const std::function<void()>& opened) = 0;
};

// A readable body of known or unknown size (raw answers and raw requests):
// a byte stream like any other, which the answer's writer may also end
// early to let go of what it holds.
class BodyReader : public base::Reader {
 public:
  virtual void Close() {}
};

// ---- the host ---------------------------------------------------------------

class AppGate {
 public:
  virtual ~AppGate() = default;
  virtual bool Admin(const Ctx& ctx) = 0;
  virtual std::string JobProject(const std::string& job_id) = 0;
  virtual bool ReachApp(const Ctx& ctx, const std::string& app_id) = 0;
};

// The host as a whole: its status and the risk notice.
class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual R<Json> Status(const Ctx& ctx) = 0;
  virtual R<Json> Notice(const Ctx& ctx) = 0;
  virtual St AcceptNotice(const Ctx& ctx, int64_t version, const std::string& via) = 0;
};

class SelftestLogBackend {
 public:
  virtual ~SelftestLogBackend() = default;
  virtual R<Json> SelftestLog(const Ctx& ctx, int64_t n) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual R<Json> UpdateStatus(const Ctx& ctx) = 0;
  virtual R<Json> UpdateTo(const Ctx& ctx, const std::string& version) = 0;
};

// SetHostService's refusals: an address that is not one, and a caller who
// is not the app's owner.
extern const base::Err ErrHostServiceAddr;   // "not a host service address"
extern const base::Err ErrHostServiceOwner;  // "only the app's owner sets its host service"

class HostServiceBackend {
 public:
  virtual ~HostServiceBackend() = default;
  virtual R<Project> SetHostService(const Ctx& ctx, const std::string& id, const std::string& to) = 0;
};

class AlertsBackend {
 public:
  virtual ~AlertsBackend() = default;
  virtual R<std::vector<Json>> AlertList(const Ctx& ctx, bool all) = 0;
  virtual St SendAlert(const Ctx& ctx, const std::string& level, const std::string& line) = 0;
  virtual St SetAlertKind(const Ctx& ctx, const std::string& kind, bool on) = 0;
  virtual St TestAlert(const Ctx& ctx) = 0;
};

class WatchBackend {
 public:
  virtual ~WatchBackend() = default;
  virtual R<Json> Watch(const Ctx& ctx) = 0;
  virtual St WatchOff(const Ctx& ctx) = 0;
  virtual R<Json> WatchOn(const Ctx& ctx) = 0;
};

class WatchNoticer {
 public:
  virtual ~WatchNoticer() = default;
  virtual R<std::optional<errors::Error>> DisableRemoteNotice(const Ctx& ctx) = 0;
  virtual R<std::optional<errors::Error>> FrontdoorSignOutNotice(const Ctx& ctx, const std::string& provider) = 0;
};

// ---- apps and what they do --------------------------------------------------

// The apps: the list, one app, adding and deleting, and the switches of an app
// (online, visibility, updates on push).
class ProjectsBackend {
 public:
  virtual ~ProjectsBackend() = default;
  virtual R<std::vector<Project>> Projects(const Ctx& ctx) = 0;
  virtual R<Project> GetProject(const Ctx& ctx, const std::string& id) = 0;
  virtual R<std::string> ProjectPassword(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Project> AddProject(const Ctx& ctx, const Json& req) = 0;
  virtual R<std::string> DeleteProject(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Project> SetOnline(const Ctx& ctx, const std::string& id, bool online) = 0;
  virtual R<Project> SetVisibility(const Ctx& ctx, const std::string& id, const std::string& visibility) = 0;
  virtual R<Project> SetUpdates(const Ctx& ctx, const std::string& id, bool on) = 0;
};

// Publishing an app, undoing it, its preview and its releases.
class PublishBackend {
 public:
  virtual ~PublishBackend() = default;
  virtual R<Json> Publish(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> Undo(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> Preview(const Ctx& ctx, const std::string& id) = 0;
  virtual R<std::vector<Json>> Releases(const Ctx& ctx, const std::string& id) = 0;
};

// What an app did: its log lines, its visitors and its scheduled jobs.
class AppLogsBackend {
 public:
  virtual ~AppLogsBackend() = default;
  virtual R<std::vector<Json>> Logs(const Ctx& ctx, const std::string& id, int64_t n, const std::string& job) = 0;
  virtual R<std::vector<Json>> Visitors(const Ctx& ctx, const std::string& id, int64_t n) = 0;
  virtual R<Json> ScheduledJobs(const Ctx& ctx, const std::string& id) = 0;
};

class JobBackend {
 public:
  virtual ~JobBackend() = default;
  virtual R<Job> CancelJob(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Job> GetJob(const Ctx& ctx, const std::string& id) = 0;
};

// Sizes: an app's and the default for new apps.
class ResourcesBackend {
 public:
  virtual ~ResourcesBackend() = default;
  virtual R<Project> SetResources(const Ctx& ctx, const std::string& id, const Resources& r) = 0;
  virtual R<Resources> SetDefaultResources(const Ctx& ctx, const Resources& r) = 0;
};

// MakeRoom's refusal while make room is on for another app.
class RoomOnError : public base::ErrorBase {
 public:
  explicit RoomOnError(std::string name) : name(std::move(name)) {}
  std::string Message() const override { return "make room is already on for " + name; }
  std::string name;
};

class PriorityBackend {
 public:
  virtual ~PriorityBackend() = default;
  virtual R<Project> EndMakeRoom(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Project> MakeRoom(const Ctx& ctx, const std::string& id, int64_t hours) = 0;
  virtual R<Project> SetPriority(const Ctx& ctx, const std::string& id, const std::string& rank) = 0;
};

// UnblockVisitor's refusals, with the answers they get.
inline const base::Err ErrShieldAddress =
    base::Err::Make<Refusal>(400, errors::Id("QV-SHIELD-001"), "shield: not a visitor address");
inline const base::Err ErrNotBlocked =
    base::Err::Make<Refusal>(404, errors::Id("QV-SHIELD-002"), "shield: that address isn't blocked");

class ShieldBackend {
 public:
  virtual ~ShieldBackend() = default;
  virtual R<Json> ShieldState(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SwitchShield(const Ctx& ctx, const std::string& id, bool on) = 0;
  virtual R<Json> UnblockVisitor(const Ctx& ctx, const std::string& id, const std::string& address) = 0;
};

class HealthBackend {
 public:
  virtual ~HealthBackend() = default;
  virtual R<Json> Health(const Ctx& ctx, const std::string& range) = 0;
  virtual R<Json> ProjectHealth(const Ctx& ctx, const std::string& id, const std::string& range) = 0;
};

// ---- domains and e-mail -----------------------------------------------------

// An app's domains.
class DomainsBackend {
 public:
  virtual ~DomainsBackend() = default;
  virtual R<std::vector<Domain>> Domains(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> AddDomain(const Ctx& ctx, const std::string& id, const std::string& name) = 0;
  virtual R<Domain> SaveDomain(const Ctx& ctx, const std::string& id, const std::string& name) = 0;
  virtual R<Domain> ApproveDomain(const Ctx& ctx, const std::string& id, const std::string& name) = 0;
};

class DomainRemoveBackend {
 public:
  virtual ~DomainRemoveBackend() = default;
  virtual R<Project> RemoveDomain(const Ctx& ctx, const std::string& id, const std::string& name) = 0;
};

class DomainMover {
 public:
  virtual ~DomainMover() = default;
  virtual R<Json> ApplyDomainMove(const Ctx& ctx, const std::string& move) = 0;
  virtual R<Json> ListDomainMove(const Ctx& ctx, const std::string& ref) = 0;
};

class TailscaleAddressBackend {
 public:
  virtual ~TailscaleAddressBackend() = default;
  virtual R<Project> SetTailscaleAddress(const Ctx& ctx, const std::string& id, bool on) = 0;
};

class EmailBackend {
 public:
  virtual ~EmailBackend() = default;
  virtual R<Json> Email(const Ctx& ctx) = 0;
  virtual St RemoveEmail(const Ctx& ctx) = 0;
  virtual R<Json> SetEmail(const Ctx& ctx, const std::string& key, const std::string& to) = 0;
  virtual R<Json> TestEmail(const Ctx& ctx) = 0;
};

class SendingDomainBackend {
 public:
  virtual ~SendingDomainBackend() = default;
  virtual R<Json> AddSendingDomain(const Ctx& ctx, const std::string& name) = 0;
  virtual R<Json> AppMailDomain(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> CheckSendingDomain(const Ctx& ctx, const std::string& name) = 0;
  virtual St RemoveSendingDomain(const Ctx& ctx, const std::string& name) = 0;
  virtual R<std::vector<Json>> SendingDomains(const Ctx& ctx) = 0;
  virtual R<Json> SetAppMailDomain(const Ctx& ctx, const std::string& id, const std::string& domain) = 0;
};

// ---- an app's secrets -------------------------------------------------------

// An app's keys (its secrets and settings).
class KeysBackend {
 public:
  virtual ~KeysBackend() = default;
  virtual R<std::vector<Json>> ListKeys(const Ctx& ctx, const std::string& id) = 0;
  virtual St SetKey(const Ctx& ctx, const std::string& id, const std::string& name, const std::string& scope,
                    const std::string& value) = 0;
  virtual St DeleteKey(const Ctx& ctx, const std::string& id, const std::string& name) = 0;
};

// An app's token for its git host.
class GitTokenBackend {
 public:
  virtual ~GitTokenBackend() = default;
  virtual R<std::optional<AppGitToken>> GetAppGitToken(const Ctx& ctx, const std::string& id) = 0;
  virtual St SetAppGitToken(const Ctx& ctx, const std::string& id, const std::string& host,
                            const std::string& token) = 0;
  virtual St DeleteAppGitToken(const Ctx& ctx, const std::string& id) = 0;
};

// ---- data -------------------------------------------------------------------

// An app's database: switching a service on or off and running SQL.
class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  virtual R<Project> SetDatabase(const Ctx& ctx, const std::string& id, const std::string& service, bool on) = 0;
  virtual R<Json> SQL(const Ctx& ctx, const std::string& id, const std::string& query) = 0;
};

class DBConnectBackend {
 public:
  virtual ~DBConnectBackend() = default;
  virtual R<std::shared_ptr<DBStream>> DBConnect(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> DBLogin(const Ctx& ctx, const std::string& id) = 0;
};

// An app's hosted backend: its keys, sign-in, storage, realtime and functions.
class HostedBackend {
 public:
  virtual ~HostedBackend() = default;
  virtual R<Json> GetBackend(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SetBackend(const Ctx& ctx, const std::string& id, bool on) = 0;
  virtual R<Json> BackendKeys(const Ctx& ctx, const std::string& id, bool secret) = 0;
  virtual R<Json> RotateBackendKey(const Ctx& ctx, const std::string& id, const std::string& which) = 0;
  virtual R<Json> BackendAuth(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SetBackendAuth(const Ctx& ctx, const std::string& id, const Json& in) = 0;
  virtual R<Json> SetBackendProvider(const Ctx& ctx, const std::string& id, const std::string& provider,
                                     const std::optional<Json>& settings) = 0;
  virtual R<Json> BackendStorage(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SetBackendStorage(const Ctx& ctx, const std::string& id, bool on) = 0;
  virtual R<Json> BackendRealtime(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SetBackendRealtime(const Ctx& ctx, const std::string& id, bool on) = 0;
  virtual R<Json> BackendFunctions(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SetBackendFunctions(const Ctx& ctx, const std::string& id, bool on) = 0;
};

class StudioBackend {
 public:
  virtual ~StudioBackend() = default;
  virtual R<Json> BackendStudio(const Ctx& ctx, const std::string& id) = 0;
  virtual R<std::shared_ptr<DBStream>> StudioConnect(const Ctx& ctx, const std::string& id) = 0;
};

class ImportBackend {
 public:
  virtual ~ImportBackend() = default;
  using Run = std::function<R<Json>(const Ctx&)>;
  virtual R<Run> StartImport(const std::string& id, const Json& in) = 0;
};

// ---- backups ----------------------------------------------------------------

// Backups: the places they go to, the recovery key, an app's protection,
// its backups and restores.
class BackupsBackend {
 public:
  virtual ~BackupsBackend() = default;
  virtual R<std::vector<Json>> Places(const Ctx& ctx) = 0;
  virtual R<Json> AddPlace(const Ctx& ctx, const Json& req) = 0;
  virtual St RemovePlace(const Ctx& ctx, const std::string& id) = 0;
  virtual R<std::string> RecoveryKey(const Ctx& ctx) = 0;
  virtual St RecoveryKeySaved(const Ctx& ctx) = 0;
  virtual R<Json> Protection(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Json> SetProtection(const Ctx& ctx, const std::string& id, const Json& req) = 0;
  virtual R<std::vector<Json>> Backups(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Job> BackUpNow(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Job> CheckBackups(const Ctx& ctx, const std::string& id) = 0;
  virtual R<Job> Restore(const Ctx& ctx, const std::string& id, const std::string& ref) = 0;
};

class RecoveryKeyFlag {
 public:
  virtual ~RecoveryKeyFlag() = default;
  virtual bool RecoveryKeyIsSaved(const Ctx& ctx) = 0;
};

class FreshRestoreBackend {
 public:
  virtual ~FreshRestoreBackend() = default;
  virtual St EnterRecoveryKey(const Ctx& ctx, const std::string& key) = 0;
  virtual R<Json> FoundBackups(const Ctx& ctx) = 0;
  virtual R<Job> RestoreNew(const Ctx& ctx, const Json& req) = 0;
  // The owner a found backup ("place:object") records, when it records one
  // and can be read.
  virtual std::optional<int64_t> FoundOwner(const Ctx& ctx, const std::string& backup) = 0;
};

class RemoveBackupsBackend {
 public:
  virtual ~RemoveBackupsBackend() = default;
  virtual R<Json> RemoveFoundBackups(const Ctx& ctx, const std::string& id) = 0;
  // The owner the newest found backup of a deleted app records, if any.
  virtual std::optional<int64_t> FoundAppOwner(const Ctx& ctx, const std::string& id) = 0;
};

// ---- how the computer is reached --------------------------------------------

// The online address: its sign-in and switching it off.
class RemoteBackend {
 public:
  virtual ~RemoteBackend() = default;
  virtual R<Json> Remote(const Ctx& ctx) = 0;
  virtual R<Json> SetRemote(const Ctx& ctx, const std::string& user, const std::string& pass) = 0;
  virtual St DisableRemote(const Ctx& ctx) = 0;
};

class RemoteDomainBackend {
 public:
  virtual ~RemoteDomainBackend() = default;
  virtual R<Json> ApproveRemoteDomain(const Ctx& ctx, const std::string& name) = 0;
  virtual R<Json> RemoveRemoteDomain(const Ctx& ctx) = 0;
  virtual R<Json> SetRemoteDomain(const Ctx& ctx, const std::string& name) = 0;
};

class RemoteMarker {
 public:
  virtual ~RemoteMarker() = default;
  virtual bool RemoteSetByToken() = 0;
};

// Front doors: the list, setting one up and signing out, the providers'
// keys and the edge sign-in.
class FrontdoorBackend {
 public:
  virtual ~FrontdoorBackend() = default;
  virtual R<std::vector<Json>> Frontdoors(const Ctx& ctx) = 0;
  virtual R<Json> FrontdoorSetup(const Ctx& ctx, const std::string& provider) = 0;
  virtual St FrontdoorSignOut(const Ctx& ctx, const std::string& provider) = 0;
  virtual R<Json> ConnectCloudflare(const Ctx& ctx, const std::string& token) = 0;
  virtual R<Json> SetTailscaleKey(const Ctx& ctx, const std::string& key) = 0;
  virtual R<Json> Login(const Ctx& ctx) = 0;
  virtual R<Json> LoginState(const Ctx& ctx) = 0;
};

class LANBackend {
 public:
  virtual ~LANBackend() = default;
  virtual R<Json> LANCA(const Ctx& ctx) = 0;
  virtual R<Json> LANMount(const Ctx& ctx, const Json& in) = 0;
  virtual R<Json> LANOff(const Ctx& ctx) = 0;
  virtual R<Json> LANOn(const Ctx& ctx, const Json& in) = 0;
  virtual R<Json> LANStatus(const Ctx& ctx) = 0;
  virtual R<Json> LANUnmount(const Ctx& ctx, const Json& in) = 0;
};

// ---- the stores the daemon hands over in Config -----------------------------

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual R<Json> Create(const Ctx& ctx, const TokenSpec& spec, const Cred& cred) = 0;
  virtual R<Json> List(const Ctx& ctx) = 0;
  virtual St Revoke(const Ctx& ctx, const std::string& name) = 0;
};

class TokenSweep {
 public:
  virtual ~TokenSweep() = default;
  virtual St DismissRevoked(const Ctx& ctx) = 0;
  virtual R<Json> RevokedAtUpdate(const Ctx& ctx) = 0;
};

class MachineStore {
 public:
  virtual ~MachineStore() = default;
  virtual R<Json> Card(const Ctx& ctx) = 0;
  virtual R<Json> Code(const Ctx& ctx, const Cred& cred) = 0;
  virtual R<Json> Join(const Ctx& ctx, const Json& req, const Cred& cred) = 0;
  virtual R<Json> List(const Ctx& ctx) = 0;
  virtual R<Json> Remove(const Ctx& ctx, const std::string& name) = 0;
  virtual R<Json> SetElsewhere(const Ctx& ctx, const std::string& name, bool elsewhere) = 0;
  virtual St Unpaired(const Ctx& ctx, const std::string& name) = 0;
};

class MachineBackupStore {
 public:
  virtual ~MachineBackupStore() = default;
  virtual R<Json> BackupsFree(const Ctx& ctx, const std::string& from) = 0;
  virtual St DeleteBackup(const Ctx& ctx, const std::string& from, const std::string& name) = 0;
  virtual St DeleteStored(const Ctx& ctx, const std::string& host_id) = 0;
  struct Got {
    std::unique_ptr<BodyReader> body;
    int64_t size = -1;
  };
  virtual R<Got> GetBackup(const Ctx& ctx, const std::string& from, const std::string& name) = 0;
  virtual R<Json> ListBackups(const Ctx& ctx, const std::string& from, const std::string& prefix) = 0;
  virtual St PutBackup(const Ctx& ctx, const std::string& from, const std::string& name, int64_t size,
                       BodyReader& body) = 0;
};

class PairingSwitch {
 public:
  virtual ~PairingSwitch() = default;
  virtual St SetPairing(const Ctx& ctx, bool on) = 0;
};

class FleetUpdater {
 public:
  virtual ~FleetUpdater() = default;
  virtual R<Json> MachineUpdate(const Ctx& ctx, const std::string& from, const std::string& version) = 0;
  virtual R<Json> UpdateAll(const Ctx& ctx) = 0;
};

class OAuthConsent {
 public:
  virtual ~OAuthConsent() = default;
  virtual R<Json> ApproveOAuth(const Ctx& ctx, const std::string& id, const std::string& session,
                               const Cred& cred, const Json& in) = 0;
  virtual R<Json> OAuthRequest(const Ctx& ctx, const std::string& id, const std::string& session) = 0;
  virtual R<Json> RefuseOAuth(const Ctx& ctx, const std::string& id, const std::string& session) = 0;
};

}  // namespace qv::api
