// What a full-control token may do: every route has one rule for such a
// caller. Allowed routes run as for anyone, denied ones are refused, and the
// rest wait for the owner's approval unless asking is optional there and the
// token does not ask first.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "core/api/grants.h"
#include "core/api/routes.h"

namespace qv::api {

// A route missing from the table counts as denied.
MasterRule MasterRuleOf(const Route& r);
// Whether a token without ask-first runs this ask route at once.
bool MasterAskOptional(const Route& r);

// The grant in ctx and whether it is a full-control grant.
std::pair<Grant, bool> IsMaster(const base::Context& ctx);
// Marks a full-control request as allowed to run: it was approved, or was
// not required to ask.
base::Context WithMasterOK(const base::Context& ctx);
bool MasterApproved(const base::Context& ctx);
// The summary of an ask built from one name.
std::string MasterSummary(std::string_view action, std::string_view name);

}  // namespace qv::api
