// The daemon's own version: sent with every token API answer and the one a
// self-update compares the release site's against.
#pragma once

#include <string_view>

namespace qv::daemon {

inline constexpr std::string_view kDaemonVersion = "1.0.15";

}  // namespace qv::daemon
