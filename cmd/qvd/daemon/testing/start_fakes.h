// Test stand-ins for what the starts of an app's copies ask of the services
// around them (start_seams.h), one per interface. Each records what it was
// asked and answers what the test set; a test that needs a service to do
// nothing passes a null pointer instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/model/start_seams.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon::fixture {

// The front of a switch: its counters numbered from 1 and each stop
// recorded, answering `dropped`; the requests in flight and the upgraded
// connections are what the test set, and every cut is recorded.
class FakeFront final : public AppFront {
 public:
  void RefreshRoutes() override { ++refreshes; }
  void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) override {
    std::lock_guard l(mu);
    rotations[app] = urls;
  }
  int64_t StartCount(const std::string&) override { return ++counters; }
  int64_t StopCount(int64_t id) override {
    std::lock_guard l(mu);
    stopped.push_back(id);
    return dropped;
  }
  int64_t UpgradedInFlight(const std::string&) override { return upgraded; }
  bool WaitIdle(const base::Context&, const std::string&, std::chrono::nanoseconds) override { return idle; }
  int64_t LocalInFlight(const std::string&) override { return in_flight; }
  void CutUpgrades(const std::string& upstream) override {
    std::lock_guard l(mu);
    cut.push_back(upstream);
  }

  std::mutex mu;  // guards the records below
  std::vector<int64_t> stopped;  // counter numbers, in order
  std::vector<std::string> cut;  // upstreams whose upgrades were ended
  std::map<std::string, std::vector<std::string>> rotations;  // the last SetUpstreams of each app
  std::atomic<int> refreshes{0};
  std::atomic<int64_t> counters{0};
  int64_t dropped = 0;                // what the front saw dropped on each counter
  std::atomic<int64_t> in_flight{0};  // local requests to any upstream, that never end
  std::atomic<int64_t> upgraded{0};
  std::atomic<bool> idle{true};  // whether the front's requests end within the grace
};

// The app's files under a test's folder: its data folder is <root>/<app>,
// empty until `saved` is set, and its keys are `env`.
class FakeFiles final : public AppFiles {
 public:
  explicit FakeFiles(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> EnsureDataDir(const std::string& app, int64_t) const override {
    return root_ + "/" + app;
  }
  bool DataEmpty(const std::string&) const override { return !saved; }
  base::Result<std::vector<std::string>> AppEnv(const std::string&) const override { return env; }

  bool saved = false;
  std::vector<std::string> env;

 private:
  std::string root_;
};

// The app's services: every call recorded in order ("ensure <app> <index>",
// "stop <app>", "start <app> <service>", "stop <app> <service>"); their
// environment, hosts file, the services on and the ones tracked are what
// the test set, and an ensure or a start fails with refuse when it is set.
class FakeServices final : public ServiceSet {
 public:
  base::Status EnsureServices(const base::Context&, const std::string& app, int index) override {
    std::lock_guard l(mu);
    calls.push_back("ensure " + app + " " + std::to_string(index));
    return refuse ? base::Status(refuse) : base::Ok();
  }
  base::Result<std::vector<std::string>> ServiceEnv(const std::string&) override { return env; }
  base::Result<std::string> HostsFile(const std::string&, int) override { return hosts; }
  base::Status StopAppServices(const base::Context&, const std::string& app) override {
    std::lock_guard l(mu);
    calls.push_back("stop " + app);
    return base::Ok();
  }
  std::vector<std::string> ServicesOn(const std::string&) override { return on; }
  bool ServiceTracked(const std::string&, const std::string& service) override {
    std::lock_guard l(mu);
    return std::find(tracked.begin(), tracked.end(), service) != tracked.end();
  }
  base::Status StartService(const base::Context&, const std::string& app, const std::string& service) override {
    std::lock_guard l(mu);
    calls.push_back("start " + app + " " + service);
    return refuse ? base::Status(refuse) : base::Ok();
  }
  base::Status StopService(const base::Context&, const std::string& app, const std::string& service) override {
    std::lock_guard l(mu);
    calls.push_back("stop " + app + " " + service);
    return base::Ok();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::mutex mu;  // guards calls and tracked
  std::vector<std::string> calls;
  std::vector<std::string> env;
  std::string hosts;
  std::vector<std::string> on;       // the services the app's record turns on
  std::vector<std::string> tracked;  // the services this daemon started
  base::Err refuse;
};

// The app's workers: each EnsureWorkers recorded as "<app> <release>",
// each restart as "<app> <release> <worker>" and each stop as "<app>"; the
// current release's workers are what the test set.
class FakeWorkers final : public WorkerSet {
 public:
  void EnsureWorkers(const base::Context&, const std::string& app, const std::string& rel) override {
    std::lock_guard l(mu);
    ensured.push_back(app + " " + rel);
  }
  std::vector<runtime::Worker> CurrentWorkers(const std::string&) override { return current; }
  base::Status RestartWorker(const base::Context&, const std::string& app, const std::string& rel,
                             const runtime::Worker& w) override {
    std::lock_guard l(mu);
    restarted.push_back(app + " " + rel + " " + w.Name);
    return base::Ok();
  }
  void StopWorkers(const base::Context&, const std::string& app) override {
    std::lock_guard l(mu);
    stopped.push_back(app);
  }
  std::vector<std::string> Ensured() {
    std::lock_guard l(mu);
    return ensured;
  }

  std::mutex mu;  // guards the records below
  std::vector<std::string> ensured;
  std::vector<std::string> restarted;
  std::vector<std::string> stopped;
  std::vector<runtime::Worker> current;
};

// The admission: every ask recorded ("admit <app> <release>", "keep <app>
// <copies> <workers>", "copies <app> <n>"), each refused with refuse when
// it is set; a number of copies above room (when it is not negative) is
// refused too.
class FakeAdmission final : public CopyAdmission {
 public:
  base::Status AdmitRelease(const std::string& app, const std::string& rel) override {
    return Ask("admit " + app + " " + rel);
  }
  base::Status KeepReserve(const std::string& app, int copies, int workers) override {
    return Ask("keep " + app + " " + std::to_string(copies) + " " + std::to_string(workers));
  }
  base::Status AdmitCopies(const std::string& app, int n) override {
    base::Status st = Ask("copies " + app + " " + std::to_string(n));
    if (st && room >= 0 && n > room) return base::New("admission: no room");
    return st;
  }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }

  std::mutex mu;  // guards asked
  std::vector<std::string> asked;
  base::Err refuse;
  int room = -1;  // the most copies AdmitCopies lets in; negative: no limit

 private:
  base::Status Ask(std::string what) {
    std::lock_guard l(mu);
    asked.push_back(std::move(what));
    return refuse ? base::Status(refuse) : base::Ok();
  }
};

// The owner's reading of a failed start: the mask replaces every secret
// listed with "***"; the mapping says "<action>: <message>" and records
// the action.
class FakeErrors final : public StartErrors {
 public:
  base::Err Mask(const std::string&, const base::Err& err) override {
    std::string text = err.Message();
    for (const std::string& secret : secrets)
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "***");
    return base::New(text);
  }
  base::Err As(const std::string&, const base::Err& err, const std::string& action) override {
    std::lock_guard l(mu);
    actions.push_back(action);
    return base::New(action + ": " + err.Message());
  }

  std::vector<std::string> secrets;
  std::mutex mu;  // guards actions
  std::vector<std::string> actions;
};

}  // namespace qv::daemon::fixture
