// The one mapping of failed publishes, starts and restarts to the catalogue:
// what the owner reads instead of a raw error text. Each kind of failure,
// wherever it sits in the chain, becomes one catalogued error filled with
// the facts that matter, with the last lines of the relevant log as
// evidence and with the app's secrets hidden in both.
//
// The job registry calls it for every failed job (Hook); the start paths
// call it directly with their own action. It keeps no state: it reads the
// app's record, its secrets and its log when asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "core/errors/errors.h"

namespace qv::build {
class GitError;
class ImageError;
}  // namespace qv::build

namespace qv::daemon {

class AppRegistry;
class KeyStores;
struct Project;

class JobErrors {
 public:
  struct Uses {
    base::Logger log;
    // The app's record; an error when it can't be read. Empty: none can.
    std::function<base::Result<Project>(const std::string& app)> record;
    // The app's mask. Empty: nothing is hidden.
    std::function<Mask(const std::string& app)> mask;
    // The app's crash lines, cut and masked. Empty: none.
    std::function<std::vector<std::string>(const std::string& app)> crash_tail;
    // The catalogued refusal of an upload, or nothing. Empty: none is told
    // apart.
    std::function<std::optional<errors::Error>(const base::Err& err)> upload_err;
    // The catalogued error of a failed image build, given the last lines of
    // its output. Empty: image builds are not told apart yet.
    std::function<errors::Error(const std::string& app, const build::ImageError& err, const std::string& tail)>
        image_err;
  };

  explicit JobErrors(Uses u) : u_(std::move(u)) {}
  JobErrors(const JobErrors&) = delete;
  JobErrors& operator=(const JobErrors&) = delete;

  // The catalogued error of a failure during action, its sentence and
  // evidence lines masked; nothing for no error. Anything the mapping does
  // not know is logged (masked) and becomes QV-MACHINE-004 naming action.
  std::optional<errors::Error> As(const std::string& app, const base::Err& err, std::string_view action) const;
  // The mapping without the final masking; mask hides secrets in the lines
  // it logs.
  std::optional<errors::Error> Raw(const std::string& app, const base::Err& err, const Mask& mask,
                                   std::string_view action) const;
  // The job registry's error hook: As for the action "publishing".
  std::function<std::optional<errors::Error>(const std::string& app, const base::Err& err)> Hook() const;

  // A failed git fetch of the app as the owner reads it; the commands it
  // shows name the app by its name when a shell takes it as it is, else by
  // its id.
  errors::Error GitFetchErr(const std::string& app, const build::GitError& err) const;

 private:
  // The app's name, or its id when its record can't be read.
  std::string NameOf(const std::string& app) const;

  Uses u_;
};

// The mapping's uses in the daemon: the registry's records, the app-key
// store's private keys for the mask, the app's log under data_root for its
// crash lines, and the upload store's refusals.
JobErrors::Uses DaemonJobErrorUses(base::Logger log, const std::string& data_root, AppRegistry& apps,
                                   const KeyStores& stores);

}  // namespace qv::daemon
