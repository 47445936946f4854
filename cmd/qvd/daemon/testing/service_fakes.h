// Test stand-ins for what an app's services ask of the parts around them
// (hosted/services/service_seams.h), one per interface. Each records what it was
// asked and answers what the test set; a test that needs a part to be
// absent passes a null pointer instead.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qvd/daemon/hosted/services/service_seams.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/run/admission.h"

namespace qv::daemon::fixture {

// The app's copies: those of the apps in `live` run, each restart recorded
// ("<app>: <reason>") and refused with refuse_restart when it is set, each
// stop of copies recorded; the admission is `admission`'s (with no
// workers) when it is set, else everything fits. The lock is nobody
// else's here.
class FakeCopies final : public LiveCopies {
 public:
  std::function<void()> Lock(const std::string&) override {
    return [] {};
  }
  bool Live(const Project& p) override {
    std::lock_guard l(mu);
    return live.contains(p.id);
  }
  base::Status Admit(const std::string& app, const DatabaseConf& db) override {
    return admission ? admission->AdmitWith(app, &db, 0) : base::Ok();
  }
  base::Status RestartLive(const base::Context&, const std::string& app, const std::string& reason) override {
    std::lock_guard l(mu);
    restarts.push_back(app + ": " + reason);
    return refuse_restart ? base::Status(refuse_restart) : base::Ok();
  }
  base::Status StopCopies(const base::Context&, const std::string& app) override {
    std::lock_guard l(mu);
    stops.push_back(app);
    return base::Ok();
  }
  std::optional<std::vector<std::string>> LiveEnv(const std::string&) override {
    std::lock_guard l(mu);
    return env;
  }
  bool Busy(const std::string&) override { return busy; }

  std::vector<std::string> Restarts() {
    std::lock_guard l(mu);
    return restarts;
  }

  std::mutex mu;  // guards everything below but admission and busy
  std::set<std::string> live;
  std::vector<std::string> restarts;
  std::vector<std::string> stops;
  std::optional<std::vector<std::string>> env;  // the live copies' environment
  base::Err refuse_restart;
  const Admission* admission = nullptr;
  std::atomic<bool> busy{false};  // whether each app has a job on
};

// The Backend's parts: sign-in's settings are `auth`, each ask recorded
// ("<app> <index>"); without them, and for every service that starts on
// demand, the settings are not available. Nothing is added to a view.
class FakeParts final : public BackendParts {
 public:
  base::Result<std::pair<runtime::AuthRun, std::string>> AuthRun(const std::string& app, int index) override {
    std::lock_guard l(mu);
    asked.push_back(app + " " + std::to_string(index));
    if (!auth) return base::New("sign-in settings are not available");
    return *auth;
  }
  base::Result<std::string> StorageDir(const std::string&, int) override { return NotHere(); }
  base::Result<runtime::StorageRun> StorageRun(const std::string&, const std::string&) override { return NotHere(); }
  base::Result<runtime::RealtimeRun> RealtimeRun(const base::Context&, const std::string&) override {
    return NotHere();
  }
  base::Result<runtime::FunctionsRun> FunctionsRun(const std::string&, const std::string&) override {
    return NotHere();
  }
  base::Result<runtime::StudioRun> StudioRun(const std::string&) override { return NotHere(); }
  void AddViews(const Project&, base::json::Value&) override {}

  std::mutex mu;  // guards asked
  std::vector<std::string> asked;
  std::optional<std::pair<runtime::AuthRun, std::string>> auth;

 private:
  static base::Err NotHere() { return base::New("its settings are not available"); }
};

// The parts told of services: every notice recorded in order as "tracked
// <app> <service>", "untracked <app> <service>", "stopped <app> <service>"
// or "auth <app> <site>" (a tracking's end is "tracked ... off"), and the
// route refreshes counted.
class FakeNotices final : public ServiceNotices {
 public:
  void Tracked(const std::string& app, const std::string& service, bool started) override {
    Tell("tracked " + app + " " + service + (started ? "" : " off"));
  }
  void Untracked(const std::string& app, const std::string& service) override {
    Tell("untracked " + app + " " + service);
  }
  void Stopped(const std::string& app, const std::string& service) override { Tell("stopped " + app + " " + service); }
  void AuthStarted(const std::string& app, const std::string& site) override { Tell("auth " + app + " " + site); }
  void RefreshRoutes() override { ++refreshes; }

  // The notices of one kind ("stopped", "auth", ...), without the kind.
  std::vector<std::string> Told(const std::string& kind) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const std::string& n : told)
      if (n.starts_with(kind + " ")) out.push_back(n.substr(kind.size() + 1));
    return out;
  }

  std::mutex mu;  // guards told
  std::vector<std::string> told;
  std::atomic<int> refreshes{0};

 private:
  void Tell(std::string what) {
    std::lock_guard l(mu);
    told.push_back(std::move(what));
  }
};

}  // namespace qv::daemon::fixture
