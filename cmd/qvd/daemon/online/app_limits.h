// What app-limited and co-developer tokens may reach through the online
// address, as the route rows say: the scope each extra route needs of them,
// the app rule of every route they may call, and the filter that cuts
// answers listing many apps down to the token's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/api/routes.h"

namespace qv::daemon {

// How a route touches apps, for a limited token: the rule in the route's
// row.
using AppRule = api::AppRule;

// The scope a limited token needs for a route whose token scope is empty;
// none when limited tokens may not call it at all.
std::optional<std::string_view> ReachScopeOf(const api::Route& r);
// The route's app rule; kNone for a route missing from the table.
AppRule AppRuleOf(const api::Route& r);
// Every route open to limited tokens.
std::vector<api::Route> LimitedRoutes();
// Whether answers of the route are filtered to the token's apps.
inline bool FiltersAnswer(AppRule rule) { return rule == AppRule::kLists || rule == AppRule::kCard; }

// The answer of a route with a filtered rule, cut down to what belongs to
// apps by its row's filter; path is the route's pattern. Any other answer
// is passed as it is.
base::json::Value AppFilter(const base::json::Value& answer, std::string_view path,
                            const std::vector<std::string>& apps);

}  // namespace qv::daemon
