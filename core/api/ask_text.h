// The line a client prints for a change that waits for the user's OK: the
// daemon's answer names the ask, and both sides word the wait the same way.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qv::api {

// The detail of a job that waits for the user's OK.
std::string AskWaitLine(std::string_view what, const base::json::Value& approval_required);

}  // namespace qv::api
