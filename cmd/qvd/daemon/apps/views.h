// What users read of their apps without changing them: each record turned
// into the API's Project, the host's status, an app's logs with its secrets
// hidden and the sandbox check's own log. A view gathers from parts that may
// not be there (doors, previews, the sandbox); whatever can't be had is left
// out, and a view never fails. The service keeps no state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/qvd/daemon/model/project_views.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/route_families.h"

namespace qv::daemon {

class AppRegistry;
class DoorSet;
class HostRecord;
class KeyStores;
class LiveReleases;
class ViewSources;
struct Config;
struct Serving;

// The last self-test result in <data root>/selftest.json; none when it
// can't be read.
std::optional<api::Selftest> LastSelftest(const std::string& data_root);

class AppViews final : public ProjectViews, public api::AppLogsBackend, public api::SelftestLogBackend {
 public:
  AppViews(const Config& cfg, base::Logger log, const AppRegistry& apps, const LiveReleases& releases,
           const KeyStores& keys, const HostRecord& host, const Serving& serving, const DoorSet& doors,
           const ViewSources& sources)
      : cfg_(cfg),
        log_(std::move(log)),
        apps_(apps),
        releases_(releases),
        keys_(keys),
        host_(host),
        serving_(serving),
        doors_(doors),
        sources_(sources) {}
  AppViews(const AppViews&) = delete;
  AppViews& operator=(const AppViews&) = delete;

  api::Project View(const Project& p) const override;
  bool ServesLive(const Project& p) const override;
  // Every app's view, by name.
  std::vector<api::Project> All() const;
  base::Result<api::Project> One(const std::string& id) const override;
  base::Result<std::string> Password(const std::string& id) const;
  api::Json HostStatus() const;

  // AppLogsBackend: an app's log lines; its visitors and scheduled jobs
  // belong to parts this build does not have.
  api::R<std::vector<api::Json>> Logs(const api::Ctx& ctx, const std::string& id, int64_t n,
                                      const std::string& job) override;
  api::R<std::vector<api::Json>> Visitors(const api::Ctx& ctx, const std::string& id, int64_t n) override;
  api::R<api::Json> ScheduledJobs(const api::Ctx& ctx, const std::string& id) override;
  // SelftestLogBackend.
  api::R<api::Json> SelftestLog(const api::Ctx& ctx, int64_t n) override;

  // What an app with a live release is protected against, from the
  // backups; set once before the daemon starts.
  void UseProtection(std::function<api::ProtectionSummary(const Project& p)> f) { protection_ = std::move(f); }
  // The id of the app's running or queued publish job, "" for none; set
  // once before the daemon starts.
  void UseActiveJob(std::function<std::string(const std::string& app)> f) { active_job_ = std::move(f); }
  // The usage an app's view shows, given its live release; none: no usage.
  void UseUsage(std::function<std::optional<api::Usage>(const Project& p, const std::string& release)> f) {
    usage_ = std::move(f);
  }
  // How many app-limited access tokens reach an app; set once before the
  // daemon starts.
  void UseAppTokens(std::function<int64_t(const std::string& app)> f) { app_tokens_ = std::move(f); }

 private:
  // What View shows of the app's state, its source and its kind.
  void ShowState(const Project& p, const std::string& release, api::Project& v) const;
  void ShowSource(const Project& p, api::Project& v) const;
  void ShowKind(const Project& p, const std::string& release, api::Project& v) const;

  const Config& cfg_;
  const base::Logger log_;
  const AppRegistry& apps_;
  const LiveReleases& releases_;
  const KeyStores& keys_;
  const HostRecord& host_;
  const Serving& serving_;
  const DoorSet& doors_;
  const ViewSources& sources_;
  std::function<api::ProtectionSummary(const Project& p)> protection_;
  std::function<std::string(const std::string& app)> active_job_;
  std::function<std::optional<api::Usage>(const Project& p, const std::string& release)> usage_;
  std::function<int64_t(const std::string& app)> app_tokens_;
};

}  // namespace qv::daemon
