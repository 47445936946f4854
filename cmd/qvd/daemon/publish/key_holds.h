// Publishes whose new release requires keys the app does not have yet. The
// publish job asks, once its release is staged and before anything of it
// starts (full publishes only, for a release that lists required keys):
//
//   missing = MissingKeys(rec, rel.required_keys)      // a failure ends the job
//   if missing is empty: clear a keys wait on the app as the job does
//   else if KeysBehind(rec, rel): return HoldBehindLive(...)   // fails the job
//   else: return HoldForKeys(ctx, run, ...)                     // ends "offline"
//
// and, when it updates the record after the switch, AddRequired. Behind the
// live release, the app keeps serving what it served and the new release
// is thrown away; otherwise the new release goes live with the app offline
// until the keys are set. The wait lives in the app record, so it outlasts
// a restart; a key change asks KeysChanged what becomes of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/grants.h"
#include "core/api/records.h"

namespace qv::jobs {
class Run;
}
namespace qv::releases {
struct Release;
}

namespace qv::daemon {

class AppRegistry;
class ProjectViews;
class KeyStores;
class LiveReleases;

class KeyHolds {
 public:
  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    const KeyStores& keys;
    const LiveReleases& releases;
    const ProjectViews& views;  // whether the app serves its live release
    // Takes the app offline (its serving and its addresses); a wait for
    // keys stays.
    std::function<base::Result<api::Project>(const base::Context& ctx, const std::string& app, bool online)>
        set_online;
    std::function<base::Result<std::string>(const std::string& app)> ensure_preview;
    std::function<void()> refresh_routes;
    // Whether the sandbox engine answers.
    std::function<bool()> engine_up;
    // What the publish road takes before a new release first starts (the
    // backup of the running app, then the release's database dump), called
    // with the app's lock that the publish already holds; a failure fails
    // the hold. Unset: nothing.
    std::function<base::Status(const base::Context& ctx, jobs::Run& run, const std::string& app,
                               const std::string& release)>
        before_new_release;
    // Removes the app's images that no kept release uses; unset while the
    // daemon keeps no app images.
    std::function<void(const std::string& app)> gc_images;
    // Whether the risk notice still waits for the owner's acceptance.
    std::function<bool()> notice_waits{};
    // Files the owner's approval to make the app public (on approval the
    // app is brought online), and keeps it on the job it held.
    std::function<base::Result<api::Json>(const Project& p, const api::Grant& g)> ask_public{};
    std::function<void(const std::string& job, api::Json approval)> hold_job{};
    // Publishes the app's source again, as the user and with the grants of
    // the publish that waited behind the live release.
    std::function<void(const std::string& app, const KeysWait& wait)> republish{};
  };
  explicit KeyHolds(Uses u) : u_(std::move(u)) {}
  KeyHolds(const KeyHolds&) = delete;
  KeyHolds& operator=(const KeyHolds&) = delete;

  // The names of required that the app's key store lacks, less the reserved
  // names and the app's service keys. A store failure is QV-MACHINE-004
  // ("read the app's keys").
  base::Result<std::vector<std::string>> MissingKeys(const Project& p, const std::vector<std::string>& required) const;
  // Whether the wait goes behind the live release: the app has a live
  // release other than rel (and rel is not a reuse of it), has been public,
  // is not offline, has no wait or one behind, serves its live release,
  // and that release is not preview-only.
  bool KeysBehind(const Project& p, const releases::Release& rel) const;
  // Throws rel away, records the wait behind the live release on the app
  // (who published, and the grants the publish had, for the publish that
  // starts once the keys are set) and returns QV-KEYS-007; or the record
  // change's failure.
  base::Err HoldBehindLive(const std::string& app, const releases::Release& rel,
                           const std::vector<std::string>& missing, uint32_t uid, uint32_t gid,
                           const std::optional<api::Grant>& ask, const std::optional<api::Grant>& codev);
  // Makes rel live with the app offline, records the wait on the app and
  // ends the job "offline" with a detail that names the missing keys. A
  // failure up to the switch throws rel away unless it is a reuse; later
  // ones leave it live and the app offline.
  base::Status HoldForKeys(const base::Context& ctx, jobs::Run& run, const std::string& app, const std::string& kind,
                           const releases::Release& rel, const std::vector<std::string>& missing,
                           const std::optional<api::Grant>& ask);
  // After a key of the app was set or deleted: true when the app waits
  // for keys and the change was dealt with here (then the caller restarts
  // nothing), with that step's error. The wait learns what is still
  // missing; once nothing is, an offline wait ends and the app goes public
  // (or asks the owner first, or stays offline when it was offline for
  // another reason). A wait behind the live release learns what is still
  // missing and keeps its error up to date; once nothing is, the app's
  // source is published again by itself.
  std::pair<bool, base::Err> KeysChanged(const base::Context& ctx, const std::string& app);

 private:
  void Discard(const std::string& app, const releases::Release& rel);

  Uses u_;
};

// Adds every required key of rel that is neither reserved nor one of the
// app's service keys to the app's key list, with scope "private".
void AddRequired(Project& p, const releases::Release& rel);

// The job detail of a publish held offline for keys.
std::string KeysWaitLine(const Project& p, const std::vector<std::string>& missing);

}  // namespace qv::daemon
