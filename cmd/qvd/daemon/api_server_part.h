// What of the local API is still the Daemon's own: the per-user reach of
// apps (api::AppGate), the host's status and risk notice, and the routes of
// the apps' databases and Backends over the sandbox's services. Every other
// family is offered by the service that does its work
// (ApiServerPart::Start); a family no service offers is absent, and its
// routes answer as routes that are not there.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/route_families.h"

namespace qv::api {
class Server;
}

namespace qv::watch {
class Notices;
}

namespace qv::daemon {

class AppServices;
class BackendKeyring;
class Daemon;
class DoorList;
class ReadOnlySQL;

class ApiBackend final : public api::AppGate,
                         public api::HostBackend,
                         public api::DatabaseBackend,
                         public api::DBConnectBackend,
                         public api::HostedBackend {
 public:
  using Ctx = api::Ctx;
  template <class T>
  using R = api::R<T>;
  using St = api::St;
  using Json = api::Json;
  using Project = api::Project;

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
 private:
  // The apps' Postgres and Redis; absent while the sandbox has no runtime.
  base::Result<AppServices*> Services();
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
  // Every family of the server is one of d's services or parts.
  explicit ApiServerPart(Daemon& d);
  ~ApiServerPart() override;
  base::Status Start(const api::Config& cfg) override;
  base::Status Close() override;
  // The running server, for in-process callers; null while closed.
  api::Server* server() const { return server_.get(); }
  // The OAuth server's state, which answers the consent routes; null
  // before Start.
  std::shared_ptr<OAuthState> oauth() const { return oauth_; }

 private:
  Daemon& d_;
  std::shared_ptr<OAuthState> oauth_;
  std::unique_ptr<ApiBackend> backend_;
  std::unique_ptr<DoorList> doors_;  // the front-door API over the doors part's doors
  std::unique_ptr<watch::Notices> notices_;
  std::unique_ptr<api::Server> server_;
};

}  // namespace qv::daemon
