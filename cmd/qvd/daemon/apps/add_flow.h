// Adding apps: the add request's branches in their fixed order, which app a
// publish goes to (by name, by the client folder it came from, or the app
// named), the sources an add makes, the making of a new app, and the answer
// to a new upload. Its state is the registry's; it keeps none of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/identity.h"
#include "core/api/records.h"

namespace qv::daemon {

class AppRegistry;
class ProjectViews;
class HostRecord;
class KeyStores;
class UploadIntake;
struct Config;

// Whether two names are equal under Unicode simple case folding.
bool NameFold(std::string_view a, std::string_view b);

// Marks the owner of every folder and file source that has none recorded
// yet, from the path's owner on disk.
base::Status RecordOwners(AppRegistry& apps);

class AddFlow {
 public:
  struct Uses {
    const Config& cfg;
    base::Logger log;
    AppRegistry& apps;
    const KeyStores& keys;
    const HostRecord& host;
    UploadIntake& uploads;
    const ProjectViews& views;
    // The app's queued or running job, "" when none.
    std::function<std::string(const std::string& app)> active_job;
  };
  explicit AddFlow(Uses u) : u_(std::move(u)) {}
  AddFlow(const AddFlow&) = delete;
  AddFlow& operator=(const AddFlow&) = delete;

  base::Result<api::Project> Add(const base::Context& ctx, const api::AddRequest& req);
  // A new upload, naming the app a publish of it would update.
  base::Result<api::Upload> Upload(const base::Context& ctx, const api::Cred& cred, int64_t declared,
                                   base::Reader& body);
  // Gives back the upload the app's former source was, unless a job of the
  // app may still read it.
  void ReleaseUpload(const std::string& id, const Source& former);

  std::optional<Project> NameMatch(const base::Context& ctx, const std::string& name) const;
  std::optional<Project> OriginMatch(const base::Context& ctx, const Source& src) const;
  base::Result<api::Project> ByName(const base::Context& ctx, const std::string& name, const api::AddRequest& req,
                                    const Source& src);
  base::Result<api::Project> NewProject(const base::Context& ctx, const std::string& name, const Source& src);
  // An app restored from a backup, named as the request names it, takes
  // the new source instead of a second app being made: only for an admin
  // on this computer, and not when the request asks for a new app.
  std::optional<api::Project> AdoptRestored(const base::Context& ctx, const api::AddRequest& req, const Source& src);

  // The cleaned last element of a git link's path, else its host name.
  static std::string GitLinkName(const std::string& url);
  // Where the app's code comes from, in the words an error shows.
  static std::string CodeFrom(const base::Context& ctx, const Source& src);

 private:
  base::Err ExistsErr(const base::Context& ctx, const Project& p) const;
  base::Result<api::Project> FillInto(const base::Context& ctx, const api::AddRequest& req);
  base::Result<Source> SourceFor(const base::Context& ctx, const api::AddRequest& req);
  base::Result<api::Project> SwitchSource(const std::string& id, const Source& src);
  base::Result<api::Project> NewEmpty(const base::Context& ctx, const std::string& name);
  base::Result<Source> PathSource(const base::Context& ctx, const std::string& path);
  base::Result<Source> GitSource(const base::Context& ctx, const api::AddRequest& req);
  base::Result<Source> UploadSource(const base::Context& ctx, const api::AddRequest& req);
  bool InUploads(const std::string& path) const;
  // QV-TOKENS-010 naming the apps the grant is limited to.
  base::Err OnlyApps(const api::Grant& g) const;
  static int64_t PathOwner(const base::Context& ctx, const std::string& path);
  // The user whose apps a new app of the caller's is counted with: any
  // caller but the admin; nullopt for the admin and without a caller.
  std::optional<int64_t> CountedUser(const base::Context& ctx) const;
  // The makers of uploaded apps whose records don't name their owner, by
  // app id. Takes the registry's lock and the upload store's in turn.
  std::map<std::string, int64_t> UploadOwners() const;

  Uses u_;
};

}  // namespace qv::daemon
