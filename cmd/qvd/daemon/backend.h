// What of the local API is still the Daemon's own: the per-user reach of
// apps (api::AppGate), the host's status and risk notice, and the families
// whose parts this build does not have. Such an operation answers what a
// route gets from an absent family (404, QV-MACHINE-003), never a success it
// did not earn. Every other family is offered by the service that does its
// work (ApiServerPart::Start); a service that takes one of these over is
// offered after this class, in its place.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/backend.h"

namespace qv::api {
class Server;
}

namespace qv::watch {
class Notices;
}

namespace qv::daemon {

class BackendKeyring;
class Daemon;
class DoorList;
class ReadOnlySQL;

class ApiBackend final : public api::AppGate,
                         public api::HostBackend,
                         public api::DomainsBackend,
                         public api::DatabaseBackend,
                         public api::DBConnectBackend,
                         public api::HostedBackend,
                         public api::BackupsBackend,
                         public api::RemoteBackend,
                         public api::FrontdoorBackend {
 public:
  using Ctx = api::Ctx;
  template <class T>
  using R = api::R<T>;
  using St = api::St;
  using Json = api::Json;
  using Project = api::Project;
  using Domain = api::Domain;
  using Job = api::Job;

  explicit ApiBackend(Daemon& d);
  ~ApiBackend() override;

  // AppGate.
  bool Admin(const Ctx& ctx) override;
  std::string JobProject(const std::string& job_id) override;
  bool ReachApp(const Ctx& ctx, const std::string& app_id) override;

  // HostBackend.
  R<Json> Status(const Ctx& ctx) override;
  R<Json> Notice(const Ctx& ctx) override;
  St AcceptNotice(const Ctx& ctx, int64_t version, const std::string& via) override;
  // DomainsBackend.
  R<std::vector<Domain>> Domains(const Ctx& /*ctx*/, const std::string& /*id*/) override { return NotBuilt(); }
  R<Json> AddDomain(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return NotBuilt(); }
  R<Domain> SaveDomain(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return NotBuilt(); }
  R<Domain> ApproveDomain(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return NotBuilt(); }
  // DatabaseBackend.
  R<Project> SetDatabase(const Ctx& ctx, const std::string& id, const std::string& service, bool on) override;
  R<Json> SQL(const Ctx& ctx, const std::string& id, const std::string& query) override;
  // DBConnectBackend.
  R<std::shared_ptr<api::DBStream>> DBConnect(const Ctx& ctx, const std::string& id) override;
  R<Json> DBLogin(const Ctx& ctx, const std::string& id) override;
  // HostedBackend.
  R<Json> GetBackend(const Ctx& ctx, const std::string& id) override;
  R<Json> SetBackend(const Ctx& ctx, const std::string& id, bool on) override;
  R<Json> BackendKeys(const Ctx& ctx, const std::string& id, bool secret) override;
  R<Json> RotateBackendKey(const Ctx& ctx, const std::string& id, const std::string& which) override;
  R<Json> BackendAuth(const Ctx& ctx, const std::string& id) override;
  R<Json> SetBackendAuth(const Ctx& ctx, const std::string& id, const Json& in) override;
  R<Json> SetBackendProvider(const Ctx& ctx, const std::string& id, const std::string& provider,
                             const std::optional<Json>& settings) override;
  R<Json> BackendStorage(const Ctx& ctx, const std::string& id) override;
  R<Json> SetBackendStorage(const Ctx& ctx, const std::string& id, bool on) override;
  R<Json> BackendRealtime(const Ctx& ctx, const std::string& id) override;
  R<Json> SetBackendRealtime(const Ctx& ctx, const std::string& id, bool on) override;
  R<Json> BackendFunctions(const Ctx& ctx, const std::string& id) override;
  R<Json> SetBackendFunctions(const Ctx& ctx, const std::string& id, bool on) override;
  // BackupsBackend.
  R<std::vector<Json>> Places(const Ctx& /*ctx*/) override { return NotBuilt(); }
  R<Json> AddPlace(const Ctx& /*ctx*/, const Json& /*req*/) override { return NotBuilt(); }
  St RemovePlace(const Ctx& /*ctx*/, const std::string& /*id*/) override { return NotBuilt(); }
  R<std::string> RecoveryKey(const Ctx& /*ctx*/) override { return NotBuilt(); }
  St RecoveryKeySaved(const Ctx& /*ctx*/) override { return NotBuilt(); }
  R<Json> Protection(const Ctx& /*ctx*/, const std::string& /*id*/) override { return NotBuilt(); }
  R<Json> SetProtection(const Ctx& /*ctx*/, const std::string& /*id*/, const Json& /*req*/) override { return NotBuilt(); }
  R<std::vector<Json>> Backups(const Ctx& /*ctx*/, const std::string& /*id*/) override { return NotBuilt(); }
  R<Job> BackUpNow(const Ctx& /*ctx*/, const std::string& /*id*/) override { return NotBuilt(); }
  R<Job> CheckBackups(const Ctx& /*ctx*/, const std::string& /*id*/) override { return NotBuilt(); }
  R<Job> Restore(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*ref*/) override { return NotBuilt(); }
  // RemoteBackend.
  R<Json> Remote(const Ctx& /*ctx*/) override { return NotBuilt(); }
  R<Json> SetRemote(const Ctx& /*ctx*/, const std::string& /*user*/, const std::string& /*pass*/) override { return NotBuilt(); }
  St DisableRemote(const Ctx& /*ctx*/) override { return NotBuilt(); }
  // FrontdoorBackend.
  R<std::vector<Json>> Frontdoors(const Ctx& /*ctx*/) override { return NotBuilt(); }
  R<Json> FrontdoorSetup(const Ctx& /*ctx*/, const std::string& /*provider*/) override { return NotBuilt(); }
  St FrontdoorSignOut(const Ctx& /*ctx*/, const std::string& /*provider*/) override { return NotBuilt(); }
  R<Json> ConnectCloudflare(const Ctx& /*ctx*/, const std::string& /*token*/) override { return NotBuilt(); }
  R<Json> SetTailscaleKey(const Ctx& /*ctx*/, const std::string& /*key*/) override { return NotBuilt(); }
  R<Json> Login(const Ctx& /*ctx*/) override { return NotBuilt(); }
  R<Json> LoginState(const Ctx& /*ctx*/) override { return NotBuilt(); }
 private:
  static base::Err NotBuilt();
  Daemon& d_;
  std::unique_ptr<BackendKeyring> keyring_;
  std::once_flag sql_once_;
  std::shared_ptr<ReadOnlySQL> sql_;  // made at the first query
};

// The API server part: serves daemon.sock with the families of the
// Daemon's services.
class OAuthState;

class ApiServerPart final : public APIPart {
 public:
  ApiServerPart();
  ~ApiServerPart() override;
  ApiServerPart* Built() override { return this; }
  base::Status Start(Daemon& d, const api::Config& cfg) override;
  base::Status Close(Daemon& d) override;
  // The running server, for in-process callers; null while closed.
  api::Server* server() const { return server_.get(); }
  // The OAuth server's state, which answers the consent routes; null
  // before Start.
  std::shared_ptr<OAuthState> oauth() const { return oauth_; }

 private:
  std::shared_ptr<OAuthState> oauth_;
  std::unique_ptr<ApiBackend> backend_;
  std::unique_ptr<DoorList> doors_;  // the front-door API over the doors part's doors
  std::unique_ptr<watch::Notices> notices_;
  std::unique_ptr<api::Server> server_;
};

}  // namespace qv::daemon
