// Test stand-ins for what the starts of an app's copies ask of the services
// around them (start_seams.h), one per interface. Each records what it was
// asked and answers what the test set; a test that needs a service to do
// nothing passes a null pointer instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/start_seams.h"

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

}  // namespace qv::daemon::fixture
