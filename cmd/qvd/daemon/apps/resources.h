// An app's size (CPUs, memory, disk, copies) and the size new apps get:
// the requested size is checked against this computer and the caller's
// token, saved in the record, and a running app is restarted with it. A
// restart that fails puts the old size back in the record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/route_families.h"
#include "core/api/records.h"

namespace qv::daemon {

class AppEnvironment;
class AppRegistry;
class AppStarts;
class ProjectViews;
class DiskUse;
class HostRecord;
class LiveReleases;

// What this computer has, as the status view and the size checks see it.
struct HostSize {
  int64_t cpus = 0;          // logical CPUs the daemon may use
  int64_t ram_mb = 0;        // MemTotal; 0 when unknown
  int64_t disk_free_mb = 0;  // free to unprivileged users on the data root; 0 when unknown
};
// Read afresh; meminfo and data_root are the files asked.
HostSize ReadHostSize(const std::string& meminfo, const std::string& data_root);

// "0.5", "2", "1.5": the shortest decimal form.
std::string FmtCPUs(double cpus);
// "512 MB", "1 GB", "1.5 GB".
std::string FmtMB(int64_t mb);
// "2 CPU, 2 GB memory, 4 GB disk", with ", 3 copies" from 2 copies on.
std::string SizeLine(const api::Resources& r, int64_t copies);

// Whether r fits this computer and an app that uses used_mb of disk (0
// when none counts): nil, or QV-RESOURCES-003 / -004.
base::Status CheckResources(const api::Resources& r, int64_t used_mb, const HostSize& host);

class AppResources final : public api::ResourcesBackend {
 public:
  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    HostRecord& host;
    const AppEnvironment& env;
    const LiveReleases& releases;
    const DiskUse& disk;
    const ProjectViews& views;
    // The app copies; null while the sandbox has none.
    std::function<AppStarts*()> starts;
    // Whether the app has a job queued or running; empty: none has.
    std::function<bool(const std::string& app)> busy;
    // Grows the app's storage image to the disk limit; empty while apps
    // have no storage image.
    std::function<void(const std::string& app, int64_t disk_mb)> storage_grow;
    // What this computer has; empty: read from the system.
    std::function<HostSize()> host_size;
    std::string data_root;
  };
  explicit AppResources(Uses u) : u_(std::move(u)) {}
  AppResources(const AppResources&) = delete;
  AppResources& operator=(const AppResources&) = delete;

  api::R<api::Project> SetResources(const api::Ctx& ctx, const std::string& id, const api::Resources& r) override;
  api::R<api::Resources> SetDefaultResources(const api::Ctx& ctx, const api::Resources& r) override;

  HostSize Host() const;

 private:
  base::Result<int64_t> UsedMB(const Project& p) const;
  base::Result<api::Project> View(const std::string& id) const;

  Uses u_;
};

}  // namespace qv::daemon
