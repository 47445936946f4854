// Every route family that the daemon always offers, for tests: Status and
// Projects answer what the test put in; every other operation fails as a call the test did not expect (which the
// API answers 500), so a handler that calls the wrong operation shows.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "core/api/route_families.h"

namespace qv::api::testing {

class FakeBackend : public HostBackend,
                    public ProjectsBackend,
                    public PublishBackend,
                    public AppLogsBackend,
                    public DomainsBackend,
                    public KeysBackend,
                    public GitTokenBackend,
                    public ResourcesBackend,
                    public DatabaseBackend,
                    public HostedBackend,
                    public BackupsBackend,
                    public RemoteBackend,
                    public FrontdoorBackend {
 public:
  Json status = Json{{"version", "1.0.0"}, {"tokens_revoked", 2}};
  std::vector<Project> projects;
  std::vector<std::string> calls;  // operations called, in order

  R<Json> Status(const Ctx& /*ctx*/) override {
    calls.push_back("Status");
    return status;
  }
  R<std::vector<Project>> Projects(const Ctx& /*ctx*/) override {
    calls.push_back("Projects");
    return projects;
  }
  St AcceptNotice(const Ctx& /*ctx*/, int64_t /*version*/, const std::string& /*via*/) override { return Unexpected("AcceptNotice"); }
  R<Json> AddDomain(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return Unexpected("AddDomain"); }
  R<Json> AddPlace(const Ctx& /*ctx*/, const Json& /*req*/) override { return Unexpected("AddPlace"); }
  R<Project> AddProject(const Ctx& /*ctx*/, const Json& /*req*/) override { return Unexpected("AddProject"); }
  R<std::optional<AppGitToken>> GetAppGitToken(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("GetAppGitToken"); }
  R<Domain> ApproveDomain(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return Unexpected("ApproveDomain"); }
  R<Job> BackUpNow(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("BackUpNow"); }
  R<Json> BackendAuth(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("BackendAuth"); }
  R<Json> BackendFunctions(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("BackendFunctions"); }
  R<Json> BackendKeys(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*secret*/) override { return Unexpected("BackendKeys"); }
  R<Json> BackendRealtime(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("BackendRealtime"); }
  R<Json> BackendStorage(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("BackendStorage"); }
  R<std::vector<Json>> Backups(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Backups"); }
  R<Job> CheckBackups(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("CheckBackups"); }
  R<Json> ConnectCloudflare(const Ctx& /*ctx*/, const std::string& /*token*/) override { return Unexpected("ConnectCloudflare"); }
  St DeleteAppGitToken(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("DeleteAppGitToken"); }
  St DeleteKey(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return Unexpected("DeleteKey"); }
  R<std::string> DeleteProject(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("DeleteProject"); }
  St DisableRemote(const Ctx& /*ctx*/) override { return Unexpected("DisableRemote"); }
  R<std::vector<Domain>> Domains(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Domains"); }
  R<Json> FrontdoorSetup(const Ctx& /*ctx*/, const std::string& /*provider*/) override { return Unexpected("FrontdoorSetup"); }
  St FrontdoorSignOut(const Ctx& /*ctx*/, const std::string& /*provider*/) override { return Unexpected("FrontdoorSignOut"); }
  R<std::vector<Json>> Frontdoors(const Ctx& /*ctx*/) override { return Unexpected("Frontdoors"); }
  R<Json> GetBackend(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("GetBackend"); }
  R<std::vector<Json>> ListKeys(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("ListKeys"); }
  R<Json> Login(const Ctx& /*ctx*/) override { return Unexpected("Login"); }
  R<Json> LoginState(const Ctx& /*ctx*/) override { return Unexpected("LoginState"); }
  R<std::vector<Json>> Logs(const Ctx& /*ctx*/, const std::string& /*id*/, int64_t /*n*/, const std::string& /*job*/) override { return Unexpected("Logs"); }
  R<Json> Notice(const Ctx& /*ctx*/) override { return Unexpected("Notice"); }
  R<std::vector<Json>> Places(const Ctx& /*ctx*/) override { return Unexpected("Places"); }
  R<Json> Preview(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Preview"); }
  R<Project> GetProject(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("GetProject"); }
  R<std::string> ProjectPassword(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("ProjectPassword"); }
  R<Json> Protection(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Protection"); }
  R<Json> Publish(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Publish"); }
  R<std::string> RecoveryKey(const Ctx& /*ctx*/) override { return Unexpected("RecoveryKey"); }
  St RecoveryKeySaved(const Ctx& /*ctx*/) override { return Unexpected("RecoveryKeySaved"); }
  R<std::vector<Json>> Releases(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Releases"); }
  R<Json> Remote(const Ctx& /*ctx*/) override { return Unexpected("Remote"); }
  St RemovePlace(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("RemovePlace"); }
  R<Job> Restore(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*ref*/) override { return Unexpected("Restore"); }
  R<Json> RotateBackendKey(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*which*/) override { return Unexpected("RotateBackendKey"); }
  R<Json> SQL(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*query*/) override { return Unexpected("SQL"); }
  R<Domain> SaveDomain(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/) override { return Unexpected("SaveDomain"); }
  R<Json> ScheduledJobs(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("ScheduledJobs"); }
  St SetAppGitToken(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*host*/, const std::string& /*token*/) override { return Unexpected("SetAppGitToken"); }
  R<Json> SetBackend(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*on*/) override { return Unexpected("SetBackend"); }
  R<Json> SetBackendAuth(const Ctx& /*ctx*/, const std::string& /*id*/, const Json& /*in*/) override { return Unexpected("SetBackendAuth"); }
  R<Json> SetBackendFunctions(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*on*/) override { return Unexpected("SetBackendFunctions"); }
  R<Json> SetBackendProvider(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*provider*/, const std::optional<Json>& /*settings*/) override { return Unexpected("SetBackendProvider"); }
  R<Json> SetBackendRealtime(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*on*/) override { return Unexpected("SetBackendRealtime"); }
  R<Json> SetBackendStorage(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*on*/) override { return Unexpected("SetBackendStorage"); }
  R<Project> SetDatabase(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*service*/, bool /*on*/) override { return Unexpected("SetDatabase"); }
  R<Resources> SetDefaultResources(const Ctx& /*ctx*/, const Resources& /*r*/) override { return Unexpected("SetDefaultResources"); }
  St SetKey(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*name*/, const std::string& /*scope*/, const std::string& /*value*/) override { return Unexpected("SetKey"); }
  R<Project> SetOnline(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*online*/) override { return Unexpected("SetOnline"); }
  R<Json> SetProtection(const Ctx& /*ctx*/, const std::string& /*id*/, const Json& /*req*/) override { return Unexpected("SetProtection"); }
  R<Json> SetRemote(const Ctx& /*ctx*/, const std::string& /*user*/, const std::string& /*pass*/) override { return Unexpected("SetRemote"); }
  R<Project> SetResources(const Ctx& /*ctx*/, const std::string& /*id*/, const Resources& /*r*/) override { return Unexpected("SetResources"); }
  R<Json> SetTailscaleKey(const Ctx& /*ctx*/, const std::string& /*key*/) override { return Unexpected("SetTailscaleKey"); }
  R<Project> SetUpdates(const Ctx& /*ctx*/, const std::string& /*id*/, bool /*on*/) override { return Unexpected("SetUpdates"); }
  R<Project> SetVisibility(const Ctx& /*ctx*/, const std::string& /*id*/, const std::string& /*visibility*/) override { return Unexpected("SetVisibility"); }
  R<Json> Undo(const Ctx& /*ctx*/, const std::string& /*id*/) override { return Unexpected("Undo"); }
  R<std::vector<Json>> Visitors(const Ctx& /*ctx*/, const std::string& /*id*/, int64_t /*n*/) override { return Unexpected("Visitors"); }

 protected:
  base::Err Unexpected(const std::string& op) {
    calls.push_back(op);
    return base::New("fake: unexpected call of " + op);
  }
};

// A gate that reaches only the listed apps, with root as the only admin.
class GatedBackend : public FakeBackend, public AppGate {
 public:
  std::vector<std::string> reached;
  std::map<std::string, std::string> job_apps;
  bool Admin(const Ctx& ctx) override { return PeerFrom(ctx).present && PeerFrom(ctx).cred.uid == 0; }
  std::string JobProject(const std::string& job) override {
    auto it = job_apps.find(job);
    return it == job_apps.end() ? "" : it->second;
  }
  bool ReachApp(const Ctx& ctx, const std::string& app) override {
    return PeerFrom(ctx).present && std::find(reached.begin(), reached.end(), app) != reached.end();
  }
};

}  // namespace qv::api::testing
