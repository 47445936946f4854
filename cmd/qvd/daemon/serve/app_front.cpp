// The visitors' side of a switch: the front's counts and rotation, and the
// daemon's own proxy's previews, which the front does not see.
#include "cmd/qvd/daemon/serve/app_serving.h"

#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/front/front.h"
#include "qvd/proxy/preview.h"

namespace qv::daemon {

// Passes a switch's calls to the front inside s_.front.With, and each answer leaves the callback
// through a local variable. Counts of the local previews come straight from the proxy and touch no
// member here.
void AppServing::SetUpstreams(const std::string& app, const std::vector<std::string>& urls) {
  s_.front.With([&](front::Front& f) { f.SetUpstreams(app, urls); });
}

int64_t AppServing::StartCount(const std::string& app) {
  int64_t id = 0;
  s_.front.With([&](front::Front& f) { id = f.StartCount(app); });
  return id;
}

int64_t AppServing::StopCount(int64_t id) {
  int64_t n = 0;
  s_.front.With([&](front::Front& f) { n = f.StopCount(id); });
  return n;
}

// The sum of both ways in: 2 upgraded connections through the front and 1 through a preview give
// 3.
int64_t AppServing::UpgradedInFlight(const std::string& upstream) {
  int64_t n = 0;
  s_.front.With([&](front::Front& f) { n = f.UpgradedInFlight(upstream); });
  return n + proxy::PreviewUpgradedInFlight(upstream);
}

// Waits for the front's requests only. Previews still running do not make this false, so
// LocalInFlight has to be asked for them separately.
bool AppServing::WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) {
  bool idle = true;
  s_.front.With([&](front::Front& f) { idle = f.WaitIdle(ctx, upstream, grace); });
  return idle;
}

int64_t AppServing::LocalInFlight(const std::string& upstream) { return proxy::PreviewInFlight(upstream); }

void AppServing::CutUpgrades(const std::string& upstream) { proxy::CutPreviewUpgrades(upstream); }

}  // namespace qv::daemon
