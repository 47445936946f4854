// What the online address applies of a route's row: whether the owner
// signed in there may make the call, and how an answer listing many apps is
// cut down to an app-limited token's own. The rows name these; the online
// server only follows them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/api/routes.h"

namespace qv::api {

// Whether the row lets the online address make the call. body gives the
// first bytes of the request's body, for the rows judged by it (none when
// it can't be read); it is read only for those.
bool OnlineAllows(const RouteRules& rules, const std::function<std::optional<std::string>()>& body);

// An app added from an upload, a git link or as an empty app: never from a
// folder of this computer.
bool AddsNoPath(const std::optional<std::string>& body);

// The answer filters of the listing routes, by the route they cut.
namespace filter {
base::json::Value Alerts(const base::json::Value& answer, const std::vector<std::string>& apps);
base::json::Value Approvals(const base::json::Value& answer, const std::vector<std::string>& apps);
base::json::Value Events(const base::json::Value& answer, const std::vector<std::string>& apps);
base::json::Value Activity(const base::json::Value& answer, const std::vector<std::string>& apps);
base::json::Value Projects(const base::json::Value& answer, const std::vector<std::string>& apps);
base::json::Value Machines(const base::json::Value& answer, const std::vector<std::string>& apps);
}  // namespace filter

}  // namespace qv::api
