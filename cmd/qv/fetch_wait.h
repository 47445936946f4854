// Calls whose first run fetches what they need (a service's image, the
// Cloudflare connector) and so may take minutes: the daemon takes back a
// switch whose caller stopped waiting, so within the client's usual minute
// a slow first start could never succeed. They wait longer, one limit for
// all of them, and say what they wait for before they do.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::client {

class DaemonClient;

// How long such a call may take.
inline constexpr std::chrono::milliseconds kFetchWait = std::chrono::minutes(12);

// "Turning <what> on for <app> (the first time this fetches its image,
// which can take some minutes)…"; "its images" when it starts several
// services.
std::string TurningOn(std::string_view what, std::string_view app, bool several = false);

// Says line on err, then makes call with dc's limit raised to kFetchWait
// (a longer one stays); dc has its own limit again afterwards.
base::Status WaitingForFetch(DaemonClient& dc, std::ostream& err, std::string_view line,
                             const std::function<base::Status()>& call);

}  // namespace qv::client
