// What the backups and restores ask of the parts around them, one small
// interface per part that does the work: the app's releases, the paired
// machines' places, and the apps' side of a restore (who owns an app, a
// restore as a new app, a restore's finish). AppBackups owns one of each; a
// null one is a daemon (or a test) without that part, and what needs it is
// left out as before: no machine place is known, no app is made, nobody is
// told.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/backup/place.h"

namespace qv::jobs {
class Run;
}

namespace qv::daemon {

struct Project;

// A paired machine as backup places see it.
struct MachineRef {
  std::string name, host_id;
  bool elsewhere = false;
};

// The app's releases as a backup and a restore reach them: the live one
// (its id, "" when none, and its commit), a release's folder, where its
// database dump before its first start is kept, making a release in the
// store live and removing one that is not, and the hold of the live
// release after a restore. Implemented by the daemon over the
// release store and the publishing part; required.
class BackupReleases {
 public:
  virtual ~BackupReleases() = default;
  virtual std::string ReleaseID(const std::string& app) = 0;
  virtual std::string ReleaseDir(const std::string& app, const std::string& release) = 0;
  virtual std::string DumpPath(const std::string& app, const std::string& release) = 0;
  virtual base::Status Switch(const std::string& app, const std::string& release) = 0;
  virtual base::Status Discard(const std::string& app, const std::string& release) = 0;
  virtual std::string LiveCommit(const std::string& app) = 0;
  virtual void HoldLeft(const std::string& app, const std::string& commit) = 0;
};

// The paired machines' places: the place of one (id and host id), the
// machine of a name and of a host id, and the read-only place of the
// backups kept here for other machines (none while there is no such
// folder). Implemented by the daemon over its paired machines part; none
// while this computer has no such part.
class MachinePlaces {
 public:
  virtual ~MachinePlaces() = default;
  virtual std::unique_ptr<backup::Place> Place(const std::string& id, const std::string& host_id) = 0;
  virtual std::optional<MachineRef> Named(const std::string& name) = 0;
  virtual std::optional<MachineRef> Of(const std::string& host_id) = 0;
  virtual std::unique_ptr<backup::Place> Kept() = 0;
};

// The apps' side of the backups: the user who owns an app (recorded in its
// backups so that its found backups are theirs too; none leaves them the
// admin's); a restore as a new app: whether publishing may go on now (the
// risk notice, the sandbox), the new app's record (source "backup") made
// and deleted again, putting it online; and a restore's finish (disk use,
// preview, last publish error, routes) and the record of a failed start
// again. Implemented by the daemon over the apps' parts.
class RestoreApps {
 public:
  virtual ~RestoreApps() = default;
  virtual std::optional<int64_t> OwnerUID(const Project& p) = 0;
  virtual base::Status MayPublish(const base::Context& ctx) = 0;
  virtual base::Result<std::string> NewApp(const base::Context& ctx, const std::string& name,
                                           std::optional<int64_t> owner) = 0;
  virtual base::Status DeleteApp(const base::Context& ctx, const std::string& app) = 0;
  virtual base::Status GoOnline(const base::Context& ctx, jobs::Run& run, const std::string& app) = 0;
  virtual void Restored(const std::string& app) = 0;
  virtual void StartFailed(const std::string& app, const base::Err& err) = 0;
};

}  // namespace qv::daemon
