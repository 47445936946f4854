// The apps as the loops that keep their copies running read them: from
// the registry's records and the release store's current releases.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qvd/daemon/run/run_seams.h"

namespace qv::releases {
class Store;
}

namespace qv::daemon {

class AppRegistry;

class RecordedApps final : public RunnableApps {
 public:
  // The store is looked up at each use: the daemon opens it after the
  // loops are made. A null store names no current release.
  RecordedApps(const AppRegistry& apps, std::function<releases::Store*()> store)
      : apps_(apps), store_(std::move(store)) {}

  std::vector<std::string> Selected() override;
  bool ShouldRun(const std::string& app) override;
  std::optional<Project> Record(const std::string& app) override;
  bool HasCrash(const std::string& app) override;
  std::string CurrentRelease(const std::string& app) override;

 private:
  const AppRegistry& apps_;
  std::function<releases::Store*()> store_;
};

}  // namespace qv::daemon
