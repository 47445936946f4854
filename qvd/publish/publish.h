// Publishing an app's source as a release. The daemon fills an App from its
// record and calls these functions; they reach the daemon's own state only
// through the hooks it gives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/releases/record.h"

namespace qv::releases {
class Store;
}
namespace qv::build {
class GitError;
}
namespace qv::detect {
class StartError;
struct Plan;
}


namespace qv::publish {

// Where an app's code comes from.
struct AppSource {
  std::string kind;  // "folder", "git", "upload", "empty", "backup", ...
  std::string path;
  std::string git_url;
  std::string ref;
  int64_t owner = 0;  // the uid recorded when the app was made
};

// What publishing needs of an app record.
struct App {
  std::string id;
  std::string name;
  AppSource source;
  std::string kind;  // "node", "image", "static" or "" before the first publish
  bool offline = false;
  bool was_public = false;  // the app was ever put online
  int64_t disk_mb = 0;  // 0: the default size
  // Filled by the daemon from the app's Backend and keys.
  std::vector<std::string> build_env;
  std::vector<std::string> site_env;
  std::vector<std::string> keys;
  // The app's git token for the link's host; looked up by the daemon only
  // when the link parses as a git link.
  std::string git_token;
};

// The user on whose behalf a source is read: never root.
struct Requester {
  int64_t uid = 0;
  int64_t gid = 0;
};

// The caller's uid from the context's credentials, or, for a root caller,
// the owner of the source (the folder's owner; for a git link the uid
// recorded on the app). The group is the user's primary group. A source
// that only root could be read as fails with ErrRootFolder.
base::Result<Requester> RequesterOf(const base::Context& ctx, const App& app);
// "the project folder belongs to root: qvd never reads a project as root"
const base::Err& ErrRootFolder();
// The primary group of uid in the user database; uid itself when the lookup
// fails or gives no positive group.
int64_t GidOf(int64_t uid);

// The build source of an app read as uid and gid.
build::Source BuildSource(const App& app, int64_t uid, int64_t gid);

// What the daemon's configuration and the sandbox check say about
// publishing. require_selftest absent means true.
struct GateConfig {
  std::optional<bool> require_selftest;
  std::string selftest_file;  // <data root>/selftest.json
};
// Nothing when publishing is on; else QV-MACHINE-011 with its reason.
base::Err SandboxGate(const GateConfig& cfg);

// Whether the gate applies and the sandbox check has left no result yet.
bool SelftestPending(const GateConfig& cfg);
// The publishing line of the host's status view: on, or why not.
struct PublishingState {
  bool on = false;
  std::string reason;  // "" when on
};
PublishingState Publishing(const GateConfig& cfg);

// The catalogued refusal of an upload's unpacking, or nothing.
std::optional<errors::Error> UploadCatalogErr(const base::Err& err);

// What an app records as its last error after a publish: the catalogued
// error without its log lines (file, line, command and exit code stay), or
// nothing.
std::optional<errors::Error> LastError(const base::Err& err);

// The pin-table key of the image site builds run in.
inline constexpr std::string_view kBuildImageKey = "node:22";

// The catalogued error of a failed build, from what the builder and the
// release store say went wrong: too much disk (the app's files, the build's
// work or the app's releases), an empty or too large output, or the step
// that failed with the last lines of its output as evidence. Nothing for
// any other error. name is the app's name in the texts that name it. This
// is the build part of the daemon's one mapping of failures; the daemon
// asks it after the kinds only it can tell apart.
std::optional<errors::Error> BuildCatalogErr(const base::Err& err, const std::string& name);

// The catalogued error of a failed git fetch, by its failure code; app is
// how the commands it shows name the app.
errors::Error GitCatalogErr(const build::GitError& err, const std::string& app);

// The catalogued error of a project whose start can't be told (QV-DETECT-004).
errors::Error StartCatalogErr(const detect::StartError& err);

// A short list of what the folder holds, for the errors that say what was
// found: the stack marker files first, then the top level in name order
// (folders with "/"), up to 8 names; "an empty folder", or "nothing
// readable" when the folder can't be opened. Read through the confined
// reader, without following links or descending.
std::string FilesIn(const std::string& folder);

// 20000 as "20,000".
std::string Thousands(int64_t n);
// From 1 GiB "%.1f GB", below it whole MB rounded up ("0 MB" for nothing).
std::string SizeText(int64_t bytes);
// The last n lines of text, trailing newlines dropped.
std::string LastLines(std::string_view text, size_t n);

// What an npm install log says it could not find.
struct NpmFind {
  std::string pkg;
  std::string ver;  // "any" when the log names no version
  bool found = false;
};
NpmFind NpmMissing(std::string_view log);

// The file and the import a bundler could not resolve; the first line of
// the log that says so decides.
struct ImportFind {
  std::string file;  // with ":" and the line when the log gives one
  std::string path;
  bool found = false;
};
ImportFind MissingImport(std::string_view log);

// The id of the release before the live one, or releases::ErrNoRelease.
base::Result<std::string> EarlierRelease(const releases::Store& store, const std::string& app);

// The address of an app's preview: the running server's, else the loopback
// address at the app's port, else "".
std::string PreviewURL(const std::string& running, int port);

// Publishing a website: ready-made, or built in the builder's sandbox when
// it has one (an engine). Apps that run as a server or from an image are
// not published this way.
struct Copier {
  const build::Builder* builder = nullptr;
  releases::Store* store = nullptr;
  // The daemon's log, one line per call without the newline.
  std::function<void(std::string_view)> log;
  // The daemon's one way of turning an unexpected failure into
  // QV-MACHINE-004 naming the action (it logs the cause).
  std::function<base::Err(std::string_view action, const base::Err& err)> internal;
  // Checks the app's database services before its first website publish,
  // with the uid of the user the source is read as; unset: nothing to check.
  std::function<base::Status(const App& app, int64_t uid)> check_databases;
  // Sets the app record's kind.
  std::function<base::Status(const std::string& app, const std::string& kind)> set_kind;
  // The catalogued error of a failed git fetch, or nothing when err is not
  // one; unset: no git failure is told apart.
  std::function<std::optional<base::Err>(const App& app, const base::Err& err)> git_error;
  // The catalogued error of a sandbox engine that could not run a build,
  // or nothing when err is not one; unset: none is told apart.
  std::function<std::optional<base::Err>(const base::Err& err)> engine_error;
  std::function<std::chrono::system_clock::time_point()> now;
  // Starts the staged release of a Node.js server: its copies started,
  // checked and made live, the release switched live with them. Unset:
  // servers are not published here (QV-MACHINE-012).
  std::function<base::Status(const base::Context& ctx, const App& app, const releases::Release& rel)> start_app;
  // Takes the app's own lock for the release's going live, and refuses
  // when the app is gone meanwhile (a deletion holds that lock while it
  // removes the app); the function it gives releases the lock. Unset: the
  // release goes live without it.
  std::function<base::Result<std::function<void()>>(const std::string& app)> lock_app;
  // The publish job's road. requester: who the source is read as, fixed
  // when the job was queued (unset: the context's caller). build_id: the
  // build's id (unset: one made from the clock). output: where the build's
  // own lines go (the job's build log). stage_all: a website, and an image
  // app whose reused release names its image, are staged and handed to
  // start_app as a server is, instead of a website's going live at once.
  std::optional<Requester> requester;
  std::string build_id;
  build::Journal output;
  // Where an image build tells its steps as they begin; may be empty.
  build::StepFeed build_steps;
  bool stage_all = false;
  // Builds a staged image release's image, its progress to output, and
  // records it on the release. Unset: image apps are refused here
  // (QV-BUILD-030).
  std::function<base::Result<releases::Image>(const base::Context& ctx, const App& app, const releases::Release& rel)>
      build_image;
  // Takes over what a compose file names beside its web service, after
  // the image build; unset: nothing to take.
  std::function<base::Status(const base::Context& ctx, const App& app, const detect::Plan& plan)> compose;
  // Removes the app's images that no release names any more; unset: none.
  std::function<void(const std::string& app)> gc_images;
  // Called once the build returned, before its outcome is looked at (the
  // job flushes its build output there); its error fails a build that
  // succeeded.
  std::function<base::Status()> after_build;
  // Told the commit a git source's fetch gave, once the build returned,
  // whatever its outcome; unset: nobody is told.
  std::function<void(const std::string& commit)> fetched;

  // Reads the source as the requester, runs its install and build in the
  // sandbox when it is a website that needs them (copies it otherwise) and
  // makes the output the live release. The build's work folder is gone when
  // this returns.
  base::Result<releases::Release> CopyRelease(const base::Context& ctx, const App& app) const;

 private:
  base::Result<releases::Release> ServerRelease(const base::Context& ctx, const App& app,
                                                const build::Result& built, std::string_view kind) const;
};

// Publish on a computer whose sandbox is switched off: the release in place,
// then what the daemon does around it. Each hook is one daemon operation.
struct CopyFlow {
  const Copier* copier = nullptr;
  // Records the outcome as the app's last error (nothing clears it).
  std::function<void(const std::string& app, const std::optional<errors::Error>& err)> record_result;
  // Whether the host's risk notice still waits for its acceptance.
  std::function<bool()> notice_required;
  // Starts the app's preview server when it is not running; its address.
  std::function<base::Result<std::string>(const std::string& app)> ensure_preview;
  // Puts the app's tailnet door "on" and adds the key names the release
  // lists that the app lacks, with scope "private".
  std::function<base::Status(const std::string& app, const releases::Release& rel)> update_record;
  std::function<void()> refresh_routes;
  // Takes the app offline with its tailnet door "on", for an agent's first
  // publish of an app never put online.
  std::function<base::Status(const std::string& app)> hold;
  // Asks the owner to make the app public; the approval record to answer.
  std::function<base::Result<nlohmann::ordered_json>(const base::Context& ctx, const App& app)> ask_public;
  // Starts exposing the app through its doors.
  std::function<void(const std::string& app)> expose;
  // Makes the app's relay project; set only while signed in to the relay.
  std::function<base::Status(const std::string& app)> edge_project;

  // The new live release. The risk notice still to accept answers
  // api::NoticeRequired (the release is made and its preview ready, nothing
  // goes online); an agent's first publish answers api::ApprovalRequired.
  base::Result<releases::Release> Run(const base::Context& ctx, const App& app) const;
};

// Going back to the earlier release by moving the live mark alone: for a
// website, an app that is not running, or an offline one.
struct UndoFlow {
  releases::Store* store = nullptr;
  std::function<base::Err(std::string_view action, const base::Err& err)> internal;
  // Whether the earlier release's workers fit the limits of the app's maker.
  std::function<base::Status(const std::string& app, const std::string& release)> workers_fit;
  // Keeps publishing on push from bringing back the commit that was left.
  std::function<void(const std::string& app, const std::string& left_commit)> hold_left;
  std::function<void()> refresh_routes;

  // The release that is live now; QV-MACHINE-005 when there is none before
  // the live one.
  base::Result<releases::Release> Run(const std::string& app) const;
};

}  // namespace qv::publish
