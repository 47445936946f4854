/*
 * Keeps the release store and answers questions about an app's live release, with a fallback for
 * when no store was set.
 */
#include "cmd/qvd/daemon/model/live_releases.h"

#include "qvd/releases/store.h"

namespace qv::daemon {

// Defined here because destroying store_ needs the complete releases::Store type.
LiveReleases::LiveReleases() = default;
LiveReleases::~LiveReleases() = default;

void LiveReleases::Set(std::unique_ptr<releases::Store> s) { store_ = std::move(s); }

std::string LiveReleases::CurrentID(const std::string& id) const {
  if (!store_) return "";
  return store_->CurrentID(id);
}

base::Result<std::string> LiveReleases::Output(const std::string& id) const {
  if (!store_) return releases::ErrNoRelease();
  QV_ASSIGN(std::string dir, store_->Current(id));
  return dir + "/output";
}

}  // namespace qv::daemon
