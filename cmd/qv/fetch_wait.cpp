/*
 * Words the notice for a slow first start and runs such a call under a longer client limit.
 */
#include "cmd/qv/fetch_wait.h"

#include <algorithm>

#include "cmd/qv/daemon_client.h"

namespace qv::client {

std::string TurningOn(std::string_view what, std::string_view app, bool several) {
  return "Turning " + std::string(what) + " on for " + std::string(app) + " (the first time this fetches " +
         (several ? "its images" : "its image") + ", which can take some minutes)\u2026";
}

base::Status WaitingForFetch(DaemonClient& dc, std::ostream& err, std::string_view line,
                             const std::function<base::Status()>& call) {
  err << line << '\n' << std::flush;
  const auto limit = dc.Timeout();
  // A limit of one minute becomes twelve for this call; one of twenty stays.
  dc.SetTimeout(std::max(limit, kFetchWait));
  base::Status st = call();
  // Put back before st is returned, so a failed call restores it too.
  dc.SetTimeout(limit);
  return st;
}

}  // namespace qv::client
