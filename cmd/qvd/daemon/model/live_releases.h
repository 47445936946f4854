// The release store as the services reach it. The release part opens the
// store once during start, before anything reads it; a build without that
// part has none, and every read here says so plainly.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace qv::releases {
class Store;
}

namespace qv::daemon {

class LiveReleases {
 public:
  LiveReleases();
  ~LiveReleases();
  LiveReleases(const LiveReleases&) = delete;
  LiveReleases& operator=(const LiveReleases&) = delete;

  // Set by the release part at start, never after.
  void Set(std::unique_ptr<releases::Store> s);
  // The store, null when none was opened.
  releases::Store* store() const { return store_.get(); }
  // The live release's id, "" when none.
  std::string CurrentID(const std::string& id) const;
  // The live release's output folder.
  base::Result<std::string> Output(const std::string& id) const;

 private:
  std::unique_ptr<releases::Store> store_;
};

}  // namespace qv::daemon
