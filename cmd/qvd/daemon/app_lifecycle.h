// An app's life as users change it: added (through the add flow), switched
// online and offline, its visibility and its updates on push, and deleted.
// It offers the API's apps family, whose reads it takes from the views. It
// keeps no state of its own: each change is the registry's, then the routes'.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/api/backend.h"

namespace qv::api {
class Events;
}

namespace qv::daemon {

class AddFlow;
class AppLocks;
class AppNet;
class AppRegistry;
class AppServing;
class AppViews;
class JobErrors;
class KeyStores;
class PublishJobs;
struct Parts;
struct Serving;

class AppLifecycle final : public api::ProjectsBackend {
 public:
  struct Uses {
    base::Logger log;
    api::Events& events;
    AppRegistry& apps;
    AppLocks& locks;  // a deletion stops and unregisters the app under its lock
    const KeyStores& keys;
    Serving& serving;
    AppServing& routes;
    const AppViews& views;
    AddFlow& add;
    AppNet& net;         // a deleted app's host service leaves the firewall
    const Parts& parts;  // the token part, whose app tokens forget a deleted app
    const JobErrors& errors;  // a failed start as the owner reads it
    PublishJobs& jobs;        // a deleted app's jobs are cancelled first
  };
  explicit AppLifecycle(Uses u) : u_(std::move(u)) {}
  // Told of every app deleted, once its record has left the registry (the
  // health history forgets it). Set once, before the API answers.
  void OnDeleted(std::function<void(const std::string& id)> f) { on_deleted_ = std::move(f); }
  // Unmounts a deleted app's storage image before its folder goes.
  void UseStorageUnmount(std::function<base::Status(const std::string& id)> f) { storage_gone_ = std::move(f); }
  // Starts a website's Backend services when it comes back online.
  void UseSiteStart(std::function<base::Status(const base::Context& ctx, const std::string& id)> f) {
    site_start_ = std::move(f);
  }
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;

  api::R<std::vector<api::Project>> Projects(const api::Ctx& ctx) override;
  api::R<api::Project> GetProject(const api::Ctx& ctx, const std::string& id) override;
  api::R<std::string> ProjectPassword(const api::Ctx& ctx, const std::string& id) override;
  // The request's JSON decoded leniently; one that does not decode is a bad request.
  api::R<api::Project> AddProject(const api::Ctx& ctx, const api::Json& req) override;
  // The note for the owner ("" when none).
  api::R<std::string> DeleteProject(const api::Ctx& ctx, const std::string& id) override;
  // Also ends a wait for keys; SetOnlineKeepWait leaves it.
  api::R<api::Project> SetOnline(const api::Ctx& ctx, const std::string& id, bool online) override;
  api::R<api::Project> SetVisibility(const api::Ctx& ctx, const std::string& id, const std::string& visibility) override;
  // Only a git app publishes on push: any other is a bad request.
  api::R<api::Project> SetUpdates(const api::Ctx& ctx, const std::string& id, bool on) override;
  base::Result<api::Project> SetOnlineKeepWait(const base::Context& ctx, const std::string& id, bool online);

 private:
  std::function<void(const std::string& id)> on_deleted_;
  std::function<base::Status(const std::string& id)> storage_gone_;
  std::function<base::Status(const base::Context& ctx, const std::string& id)> site_start_;
  Uses u_;
};

}  // namespace qv::daemon
