// What the Backend's parts that start a service of their own (functions,
// live updates, file storage, Studio, a website's Backend) reach of the
// daemon, and the one way an owner turns such a feature on or off: under
// the app's lock, the memory budget checked first for a live app, the
// record stored, the service started or stopped, and a switch this call
// turned on put back off when the start fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

class AppRegistry;
struct DatabaseConf;
struct Project;

struct ServiceSeams {
  base::Logger log;
  std::function<std::chrono::system_clock::time_point()> now;
  AppRegistry& apps;
  std::function<keys::Store*()> secrets;  // the store of generated secrets
  // Takes the app's own lock; the function returned gives it back.
  std::function<std::function<void()>(const std::string& app)> lock_app;
  std::function<base::Result<int>(const std::string& app)> net_index;
  // The container engine answers.
  std::function<bool()> up;
  // The app's service container runs (or is paused).
  std::function<bool(const base::Context& ctx, const std::string& app, const std::string& service)> running;
  // Starts the service anew (no saved data loaded); the app's lock held.
  std::function<base::Status(const base::Context& ctx, const std::string& app, int index, const std::string& service)>
      start;
  std::function<base::Status(const base::Context& ctx, const std::string& app, std::vector<std::string> services)>
      stop;
  // The app runs a live copy, or is a website whose Backend services run.
  std::function<bool(const Project& p)> live;
  // The memory admission of the app's services with these settings.
  std::function<base::Status(const std::string& app, const DatabaseConf& db)> admit;
  // Hides the app's secrets in a text that is logged.
  std::function<std::string(const std::string& app, std::string_view text)> mask;
};

// The app's lock, held for a scope.
class AppHold {
 public:
  AppHold(const ServiceSeams& s, const std::string& app) : unlock_(s.lock_app(app)) {}
  ~AppHold() {
    if (unlock_) unlock_();
  }
  AppHold(const AppHold&) = delete;
  AppHold& operator=(const AppHold&) = delete;

 private:
  std::function<void()> unlock_;
};

// The app's record when its Backend is on; otherwise the catalogued error
// id, whose command turns the Backend on. An unknown app's error as it is.
base::Result<Project> BackendFeatureOn(AppRegistry& apps, errors::Id id, const std::string& app);

// One feature's switch.
struct FeatureSwitch {
  std::string service;       // its service
  bool DatabaseConf::*flag;  // its switch in the app's settings
  std::string words;         // "functions", "live updates": in actions and log lines
  // Run before the service starts for a live app (the app's lock held).
  std::function<base::Status(const base::Context& ctx, const std::string& app)> before_start = nullptr;
};

base::Status SetFeature(const ServiceSeams& s, const base::Context& ctx, const std::string& app, bool on,
                        const FeatureSwitch& f);

// n random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> RandomHexSecret(int n);

}  // namespace qv::daemon
