// The risk notice the owner accepts once before any app goes public, and
// an app's visibility.
#include "base/text.h"
#include <nlohmann/json.hpp>

#include "cmd/qvd/daemon/daemon.h"

namespace qv::daemon {

namespace {
// The versions must be equal, so an acceptance of a different notice version counts as none. It
// reads the state it is given without locking; the methods below hold mu_ while they call it.
bool Accepted(const HostState& h) { return h.risk_notice && h.risk_notice->version == api::kNoticeVersion; }
}  // namespace

api::Json Daemon::Notice() const {
  std::lock_guard lk(mu_);
  api::Json n = {{"version", api::kNoticeVersion}, {"text", api::NoticeText()}, {"accepted", false}};
  if (Accepted(host_)) {
    n["accepted"] = true;
    n["accepted_at"] = base::FormatRFC3339(host_.risk_notice->accepted_at);
    n["via"] = host_.risk_notice->via;
  }
  return n;
}

base::Status Daemon::AcceptNotice(int64_t version, const std::string& via) {
  if (version != api::kNoticeVersion) return api::ErrNoticeVersion;
  std::lock_guard lk(mu_);
  // The first acceptance's time and way stay.
  if (Accepted(host_)) return base::Ok();
  // The change is made on a copy, and host_ is replaced only once the save has succeeded. A failed
  // save therefore leaves the notice unaccepted in memory, and the owner can try again.
  HostState next = host_;
  next.risk_notice = RiskNotice{api::kNoticeVersion, now_(), via};
  if (base::Status st = SaveHostLocked(next); !st) return Internal("accept the notice", st.error());
  host_ = std::move(next);
  return base::Ok();
}

bool Daemon::NoticeRequired() const {
  std::lock_guard lk(mu_);
  return !Accepted(host_);
}

base::Result<api::Project> Daemon::SetVisibility(const std::string& id, const std::string& visibility) {
  // A failed update returns here, before the routes are touched. RefreshRoutes has to come after
  // it, so that it works from the new visibility.
  QV_TRY(Update(id, [&](Project& p) { p.visibility = visibility; }));
  RefreshRoutes();
  return ProjectView(id);
}

}  // namespace qv::daemon
