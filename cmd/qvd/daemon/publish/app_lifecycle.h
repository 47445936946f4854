// An app's life as users change it: added (through the add flow), switched
// online and offline, its visibility and its updates on push, and deleted.
// It offers the API's apps family, whose reads it takes from the views. It
// keeps no state of its own: each change is the registry's, then the routes'.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"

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
class DoorSet;
class JobErrors;
class KeyStores;
class PublishJobs;
class PublishSandbox;
struct Serving;

// What an app's change reaches beyond the sandbox and the Cloudflare
// door's kick: the Tailscale door's node, the Cloudflare door's worker and
// records, the shield's blocks and the app tokens. Those parts sit above
// every family and are filled in at the daemon's start (or are a test's
// own) after the lifecycle is made, so each is asked for at the call and
// never kept. Implemented on top, over the Parts.
class LifecycleParts {
 public:
  virtual ~LifecycleParts() = default;
  // The Tailscale door; each does nothing while there is no such door.
  virtual void ExposeAgain(const std::string& app) const = 0;
  virtual base::Status Unexpose(const base::Context& ctx, const std::string& app) const = 0;
  // The app's node removed for good; the owner's note on its device ("" when none).
  virtual base::Result<std::string> RemoveNode(const base::Context& ctx, const std::string& app) const = 0;
  // The Cloudflare door: the app's worker stopped, its records and routes removed.
  virtual void CloudflareStop(const base::Context& ctx, const std::string& app) const = 0;
  virtual void CloudflareRemove(const base::Context& ctx, const std::string& app) const = 0;
  // The shield's blocks of the app, dropped without a last write (none while no shield is open).
  virtual void ForgetShields(const std::string& app) const = 0;
  // The app tokens keep no id of the app (nothing while no token store is open).
  virtual void DropAppTokens(const std::string& app) const = 0;
};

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
    AppNet& net;  // a deleted app's host service leaves the firewall
    const PublishSandbox& sandbox;  // the app's copies and images
    const DoorSet& doors;           // the Cloudflare door's kick of an app back online
    const LifecycleParts& parts;    // the doors, the shield and the app tokens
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
