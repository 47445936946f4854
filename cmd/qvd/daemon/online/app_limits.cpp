#include "cmd/qvd/daemon/online/app_limits.h"

#include <algorithm>
#include <iterator>

#include "base/json_value.h"
#include "core/api/route_table.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

// The machine-card keys a limited token may see, in this order.
constexpr std::string_view kAppCardKeys[] = {"name",          "version",  "free_addresses", "memory_free_mb",
                                             "disk_free_mb",  "apps_fit", "reserves_full",  "dashboard"};

bool Belongs(const Json& item, std::string_view key, const std::vector<std::string>& apps) {
  if (!item.is_object()) return false;
  auto it = item.find(std::string(key));
  if (it == item.end() || !it->is_string()) return false;
  const std::string& id = it->get_ref<const std::string&>();
  return !id.empty() && std::find(apps.begin(), apps.end(), id) != apps.end();
}

// The items of list (when it is one) that belong to apps and pass keep.
template <class Keep>
Json Kept(const Json* list, std::string_view key, const std::vector<std::string>& apps, Keep keep) {
  Json out = Json::array();
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list)
    if (Belongs(item, key, apps) && keep(item)) out.push_back(item);
  return out;
}

const Json* Member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool KindIs(const Json& item, std::initializer_list<std::string_view> kinds) {
  const Json* k = Member(item, "kind");
  if (k == nullptr || !k->is_string()) return false;
  const std::string& s = k->get_ref<const std::string&>();
  return std::find(kinds.begin(), kinds.end(), s) != kinds.end();
}

}  // namespace

std::optional<std::string_view> ReachScopeOf(const api::Route& r) {
  std::string_view scope = api::RulesOf(r).limited;
  if (scope.empty()) return std::nullopt;
  return scope;
}

AppRule AppRuleOf(const api::Route& r) { return api::RulesOf(r).app; }

std::vector<api::Route> LimitedRoutes() {
  std::vector<api::Route> out;
  for (const auto& row : api::Table())
    if (!row.rules.limited.empty() || row.rules.app != AppRule::kNone) out.push_back(row.route);
  return out;
}

Json AppFilter(const Json& answer, std::string_view path, const std::vector<std::string>& apps) {
  auto any = [](const Json&) { return true; };
  if (path == "/v1/alerts")
    // Only alerts about an app's own life; host-wide alerts stay with the owner.
    return Kept(&answer, "project", apps, [](const Json& a) { return KindIs(a, {"crash", "backup", "start"}); });
  if (path == "/v1/approvals")
    return Kept(&answer, "project", apps, [](const Json& a) { return KindIs(a, {"agent"}); });
  if (path == "/v1/events") {
    Json out = Json::object();
    out["events"] = Kept(Member(answer, "events"), "project", apps, any);
    const Json* next = Member(answer, "next");
    out["next"] = next ? *next : Json(nullptr);
    return out;
  }
  if (path == "/v1/activity") {
    Json out = Json::object();
    out["activity"] = Kept(Member(answer, "activity"), "project", apps, any);
    return out;
  }
  if (path == "/v1/projects") {
    Json out = Json::object();
    out["projects"] = Kept(Member(answer, "projects"), "id", apps, any);
    return out;
  }
  if (path == "/v1/machines") {
    Json card = Json::object();
    card["apps"] = Json::array();
    if (const Json* self = Member(answer, "this"); self && self->is_object())
      for (std::string_view k : kAppCardKeys)
        if (const Json* v = Member(*self, std::string(k).c_str())) card[std::string(k)] = *v;
    Json out = Json::object();
    out["this"] = std::move(card);
    out["machines"] = Json::array();
    out["stored"] = Json::array();
    out["app_token"] = true;
    return out;
  }
  return answer;
}

}  // namespace qv::daemon
