// What app-limited and co-developer tokens may reach through the online
// address: the scope each extra route needs of them, the app rule of every
// route they may call, and the filter that cuts answers listing many apps
// down to the token's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/api/routes.h"

namespace qv::daemon {

// How a route touches apps, for a limited token.
enum class AppRule {
  kNone = 0,      // not for limited tokens
  kApp = 1,       // acts on the app named by {id}
  kLists = 2,     // lists things of many apps: the answer is filtered
  kJob = 3,       // acts on the job named by {id}
  kApproval = 4,  // reads the agent approval named by {id}
  kAdd = 5,       // adds an app
  kUpload = 6,    // uploads
  kCard = 7,      // the machine card: replaced by the reduced card
  kTokens = 8,    // the token routes
};

// The scope a limited token needs for a route the token API's own table
// does not list; none when limited tokens may not call it at all.
std::optional<std::string_view> ReachScopeOf(const api::Route& r);
// The route's app rule; kNone for a route missing from the table.
AppRule AppRuleOf(const api::Route& r);
// Every route the two tables name, so a route the API does not serve
// stands out.
std::vector<api::Route> LimitedRoutes();
// Whether answers of the route are filtered to the token's apps.
inline bool FiltersAnswer(AppRule rule) { return rule == AppRule::kLists || rule == AppRule::kCard; }

// The answer of a route with a filtered rule, cut down to what belongs to
// apps; path is the route's pattern.
base::json::Value AppFilter(const base::json::Value& answer, std::string_view path,
                            const std::vector<std::string>& apps);

}  // namespace qv::daemon
