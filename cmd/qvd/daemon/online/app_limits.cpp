/*
 * Answers questions about limited tokens from the rows of the API's route table, keeping no state
 * of its own.
 */
#include "cmd/qvd/daemon/online/app_limits.h"

#include "base/json_value.h"
#include "core/api/route_table.h"

namespace qv::daemon {

using Json = base::json::Value;

std::optional<std::string_view> ReachScopeOf(const api::Route& r) {
  std::string_view scope = api::RulesOf(r).limited;
  if (scope.empty()) return std::nullopt;
  return scope;
}

AppRule AppRuleOf(const api::Route& r) { return api::RulesOf(r).app; }

std::vector<api::Route> LimitedRoutes() {
  std::vector<api::Route> out;
  // Either mark is enough: a route may have an app rule but no limited scope.
  for (const auto& row : api::Table())
    if (!row.rules.limited.empty() || row.rules.app != AppRule::kNone) out.push_back(row.route);
  return out;
}

Json AppFilter(const Json& answer, std::string_view path, const std::vector<std::string>& apps) {
  // The method isn't compared; the first row with this path and a filter decides.
  for (const auto& row : api::Table())
    if (row.rules.filter != nullptr && row.route.path == path) return row.rules.filter(answer, apps);
  return answer;
}

}  // namespace qv::daemon
