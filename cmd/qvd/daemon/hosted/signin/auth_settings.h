// The sign-in service of an app's Backend: its settings, worked out anew
// from the app record and the app's secrets at each start of the service
// (its public addresses, where it may send people back to, whether a new
// user confirms an e-mail address, the Google and GitHub clients, the mail
// relay and gatekeeper it uses), the settings a user may change, a restart
// of a running service after each change and whenever the app's addresses
// moved, and the API's view of it, with whether its mail can go out.
//
// The settings take effect only through a start of the sign-in container;
// a restart holds the app's own lock for its whole length. The provider
// secrets and the relay password live only in the store of generated
// secrets, under the app's id.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"
#include "qvd/runtime/services.h"

namespace qv::keys {
class Store;
}
namespace qv::signin {
struct FirewallFinding;
}

namespace qv::daemon {

class AppRegistry;
class SignInNet;
struct Project;

// The app's sign-in addresses: the view's address, then each own domain's,
// one trailing "/" dropped, empty ones and repeats left out.
std::vector<std::string> AuthAddresses(const api::Project& view);

class SignInSettings {
 public:
  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    std::function<keys::Store*()> secrets;  // the store of generated secrets
    // The app as users see it (its address and its domains').
    std::function<api::Project(const Project& p)> view;
    SignInNet& net;
    // Takes the app's own lock; the function returned releases it.
    std::function<std::function<void()>(const std::string& app)> lock_app;
    std::function<base::Result<int>(const std::string& app)> net_index;
    // Whether the app's sign-in container is running.
    std::function<bool(const base::Context& ctx, const std::string& app)> running;
    // Starts the app's sign-in service again with its current settings,
    // without loading saved data (the app's lock held).
    std::function<base::Status(const base::Context& ctx, const std::string& app, int index)> start;
    // The sender of the app's mail and why there is none (AppSender).
    std::function<std::pair<std::string, std::string>(const Project& p)> mail;
    // The host firewall's word on the app network of an index.
    std::function<signin::FirewallFinding(const base::Context& ctx, int index)> firewall;
    // Hides the app's secrets in a text that is logged.
    std::function<std::string(const std::string& app, std::string_view text)> mask;
    // Runs a task of the daemon's, given the daemon's context.
    std::function<void(std::function<void(const base::Context&)>)> go;
  };
  explicit SignInSettings(Uses u);
  SignInSettings(const SignInSettings&) = delete;
  SignInSettings& operator=(const SignInSettings&) = delete;

  // The local API's three sign-in operations.
  api::R<api::Json> BackendAuth(const api::Ctx& ctx, const std::string& id);
  // in holds exactly one of "confirm_email", "add_redirect" and
  // "remove_redirect".
  api::R<api::Json> SetBackendAuth(const api::Ctx& ctx, const std::string& id, const api::Json& in);
  // settings: "client_id" and "secret"; none removes the provider.
  api::R<api::Json> SetBackendProvider(const api::Ctx& ctx, const std::string& id, const std::string& provider,
                                       const std::optional<api::Json>& settings);

  // The sign-in service's settings for a start, and its site: the sign-in
  // addresses joined by single blanks. Opens the app's sign-in listeners
  // and makes its relay password the first time.
  base::Result<std::pair<runtime::AuthRun, std::string>> AuthRun(const std::string& app, int index);
  // The service started with site.
  void AuthStarted(const std::string& app, const std::string& site);
  // After a route push: restarts, on a task of its own, each running
  // sign-in service whose addresses are no longer those it started with.
  void AuthRestartIfMoved();
  // Starts the app's sign-in service again when it runs, under the app's
  // lock; nothing when it doesn't run.
  base::Status RestartAuth(const base::Context& ctx, const std::string& id);

  // The providers that are on (both values kept) with their clients.
  std::map<std::string, runtime::OAuthClient> AuthProviders(const std::string& id);
  // The app record while its Backend is on; else QV-DATABASE-018.
  base::Result<Project> AuthOn(const std::string& id);
  api::Json AuthView(const base::Context& ctx, const Project& p);
  // The sign-in secrets of the app by name, for its mask.
  std::map<std::string, std::string> Secrets(const std::string& id);

 private:
  keys::Store* Store() const;
  api::R<api::Json> AuthChanged(const base::Context& ctx, const std::string& id);
  void RestartMoved(const base::Context& ctx);

  Uses u_;
  // A pass of AuthRestartIfMoved is running, and another is owed after it.
  std::atomic<bool> moving_{false};
  std::atomic<bool> again_{false};
};

}  // namespace qv::daemon
