// The result word of a call whose answer did nothing yet but file an ask
// for the owner's OK: its audit line and its activity item say "asked", so
// that no one reads it as done.
#pragma once

#include <string_view>

#include "base/json.h"

namespace qv::api {

inline constexpr std::string_view kResultAsked = "asked";

// Whether an answer is that ask: 202 with the ask it filed, an agent's
// ("approval_required") or the owner's approval ("pending_approval").
bool AnswerOnlyAsked(int status, const base::json::Value& value);

}  // namespace qv::api
