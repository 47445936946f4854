/*
 * Decides what a limited token may call and what it sees of the answer. Two constant tables are
 * searched row by row: one gives the scope a route needs, the other how the route touches apps.
 * For a rule that FiltersAnswer accepts, AppFilter then cuts the answer down, choosing its branch
 * by the route's pattern. Nothing here changes after start, so the functions share no state and
 * need no lock or order of calls.
 */
#include "cmd/qvd/daemon/app_limits.h"

#include <algorithm>
#include <iterator>

#include "base/json_value.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

// The scope views point at string literals, so ReachScopeOf can hand one out without tying it to a
// row's lifetime.
struct ReachRow {
  api::Route route;
  std::string_view scope;
};
// Routes beyond the token API's own table that limited tokens may call,
// each on their own apps only.
constexpr ReachRow kReachRoutes[] = {
    {{"PUT", "/v1/projects/{id}/updates"}, "deploy"},
    {{"GET", "/v1/projects/{id}/domains"}, "read"},
    {{"POST", "/v1/projects/{id}/domains"}, "deploy"},
    {{"PUT", "/v1/projects/{id}/domain"}, "deploy"},
    {{"DELETE", "/v1/projects/{id}/domains/{name}"}, "deploy"},
    {{"PUT", "/v1/projects/{id}/resources"}, "deploy"},
    {{"PUT", "/v1/projects/{id}/tailscale"}, "deploy"},
    {{"GET", "/v1/tokens"}, "read"},
    {{"POST", "/v1/tokens"}, "read"},
    {{"DELETE", "/v1/tokens/{name}"}, "read"},
    {{"GET", "/v1/alerts"}, "read"},
    {{"DELETE", "/v1/projects/{id}/blocked/{address...}"}, "deploy"},
    {{"PUT", "/v1/projects/{id}/shield"}, "deploy"},
    {{"GET", "/v1/projects/{id}/email-domain"}, "read"},
    {{"PUT", "/v1/projects/{id}/email-domain"}, "deploy"},
    {{"GET", "/v1/projects/{id}/backend"}, "read"},
    {{"PUT", "/v1/projects/{id}/backend"}, "deploy"},
    {{"POST", "/v1/projects/{id}/backend/keys/rotate"}, "deploy"},
    {{"GET", "/v1/projects/{id}/backend/auth"}, "read"},
    {{"PUT", "/v1/projects/{id}/backend/auth"}, "deploy"},
    {{"PUT", "/v1/projects/{id}/backend/auth/{provider}"}, "deploy"},
    {{"DELETE", "/v1/projects/{id}/backend/auth/{provider}"}, "deploy"},
    {{"GET", "/v1/projects/{id}/backend/storage"}, "read"},
    {{"PUT", "/v1/projects/{id}/backend/storage"}, "deploy"},
    {{"GET", "/v1/projects/{id}/backend/realtime"}, "read"},
    {{"PUT", "/v1/projects/{id}/backend/realtime"}, "deploy"},
    {{"GET", "/v1/projects/{id}/backend/functions"}, "read"},
    {{"PUT", "/v1/projects/{id}/backend/functions"}, "deploy"},
    {api::BackendImportRoute, "deploy"},
    {api::BackendImportStatusRoute, "deploy"},
    {api::DBConnectRoute, "deploy"},
    {api::StudioRoute, "deploy"},
};

// Each route of kReachRoutes has a row of this kind as well. The two go together: a route with a
// scope but no rule here would still come out as kNone.
struct RuleRow {
  api::Route route;
  AppRule rule;
};
constexpr AppRule kApp = AppRule::kApp;
// The search stops at the first equal route, so a second row for the same route would have no
// effect. The two kNone rows give the same result as having no row and only say it outright.
constexpr RuleRow kAppRoutes[] = {
    {{"GET", "/v1/places"}, AppRule::kNone},
    {{"GET", "/v1/health"}, AppRule::kNone},
    {{"GET", "/v1/projects/{id}"}, kApp},
    {{"GET", "/v1/projects/{id}/password"}, kApp},
    {{"POST", "/v1/projects/{id}/publish"}, kApp},
    {{"POST", "/v1/projects/{id}/undo"}, kApp},
    {{"GET", "/v1/projects/{id}/releases"}, kApp},
    {{"GET", "/v1/projects/{id}/logs"}, kApp},
    {{"GET", "/v1/projects/{id}/jobs"}, kApp},
    {{"GET", "/v1/projects/{id}/visitors"}, kApp},
    {{"POST", "/v1/projects/{id}/offline"}, kApp},
    {{"POST", "/v1/projects/{id}/online"}, kApp},
    {{"DELETE", "/v1/projects/{id}"}, kApp},
    {{"GET", "/v1/projects/{id}/keys"}, kApp},
    {{"PUT", "/v1/projects/{id}/keys/{name}"}, kApp},
    {{"DELETE", "/v1/projects/{id}/keys/{name}"}, kApp},
    {{"PUT", "/v1/projects/{id}/database"}, kApp},
    {{"POST", "/v1/projects/{id}/sql"}, kApp},
    {{"GET", "/v1/projects/{id}/git-token"}, kApp},
    {{"PUT", "/v1/projects/{id}/git-token"}, kApp},
    {{"DELETE", "/v1/projects/{id}/git-token"}, kApp},
    {{"GET", "/v1/projects/{id}/protection"}, kApp},
    {{"PUT", "/v1/projects/{id}/protection"}, kApp},
    {{"GET", "/v1/projects/{id}/backups"}, kApp},
    {{"POST", "/v1/projects/{id}/backups"}, kApp},
    {{"POST", "/v1/projects/{id}/backups/check"}, kApp},
    {{"POST", "/v1/projects/{id}/restore"}, kApp},
    {{"PUT", "/v1/projects/{id}/updates"}, kApp},
    {{"GET", "/v1/projects/{id}/domains"}, kApp},
    {{"POST", "/v1/projects/{id}/domains"}, kApp},
    {{"PUT", "/v1/projects/{id}/domain"}, kApp},
    {{"DELETE", "/v1/projects/{id}/domains/{name}"}, kApp},
    {{"PUT", "/v1/projects/{id}/resources"}, kApp},
    {{"PUT", "/v1/projects/{id}/tailscale"}, kApp},
    {{"GET", "/v1/projects/{id}/health"}, kApp},
    {{"GET", "/v1/projects/{id}/blocked"}, kApp},
    {{"DELETE", "/v1/projects/{id}/blocked/{address...}"}, kApp},
    {{"PUT", "/v1/projects/{id}/shield"}, kApp},
    {{"GET", "/v1/projects/{id}/email-domain"}, kApp},
    {{"PUT", "/v1/projects/{id}/email-domain"}, kApp},
    {{"GET", "/v1/projects/{id}/backend"}, kApp},
    {{"PUT", "/v1/projects/{id}/backend"}, kApp},
    {{"GET", "/v1/projects/{id}/backend/keys"}, kApp},
    {{"POST", "/v1/projects/{id}/backend/keys/rotate"}, kApp},
    {{"GET", "/v1/projects/{id}/backend/auth"}, kApp},
    {{"PUT", "/v1/projects/{id}/backend/auth"}, kApp},
    {{"PUT", "/v1/projects/{id}/backend/auth/{provider}"}, kApp},
    {{"DELETE", "/v1/projects/{id}/backend/auth/{provider}"}, kApp},
    {{"GET", "/v1/projects/{id}/backend/storage"}, kApp},
    {{"PUT", "/v1/projects/{id}/backend/storage"}, kApp},
    {{"GET", "/v1/projects/{id}/backend/realtime"}, kApp},
    {{"PUT", "/v1/projects/{id}/backend/realtime"}, kApp},
    {{"GET", "/v1/projects/{id}/backend/functions"}, kApp},
    {{"PUT", "/v1/projects/{id}/backend/functions"}, kApp},
    {api::BackendImportRoute, kApp},
    {api::BackendImportStatusRoute, kApp},
    {api::DBConnectRoute, kApp},
    {api::StudioRoute, kApp},
    {{"GET", "/v1/projects"}, AppRule::kLists},
    {{"GET", "/v1/events"}, AppRule::kLists},
    {{"GET", "/v1/approvals"}, AppRule::kLists},
    {{"GET", "/v1/activity"}, AppRule::kLists},
    {{"GET", "/v1/alerts"}, AppRule::kLists},
    {{"GET", "/v1/jobs/{id}"}, AppRule::kJob},
    {{"POST", "/v1/jobs/{id}/cancel"}, AppRule::kJob},
    {{"GET", "/v1/approvals/{id}"}, AppRule::kApproval},
    {{"POST", "/v1/projects"}, AppRule::kAdd},
    {{"POST", "/v1/uploads"}, AppRule::kUpload},
    {{"DELETE", "/v1/uploads/{id}"}, AppRule::kUpload},
    {{"POST", "/v1/uploads/parts"}, AppRule::kUpload},
    {{"PUT", "/v1/uploads/parts/{id}/{n}"}, AppRule::kUpload},
    {{"GET", "/v1/uploads/parts/{id}"}, AppRule::kUpload},
    {{"POST", "/v1/uploads/parts/{id}/done"}, AppRule::kUpload},
    {{"DELETE", "/v1/uploads/parts/{id}"}, AppRule::kUpload},
    {{"GET", "/v1/machines"}, AppRule::kCard},
    {{"GET", "/v1/tokens"}, AppRule::kTokens},
    {{"POST", "/v1/tokens"}, AppRule::kTokens},
    {{"DELETE", "/v1/tokens/{name}"}, AppRule::kTokens},
};
// The sizes are pinned so that adding or dropping a row does not compile until the number is
// changed too, which keeps a change of what limited tokens reach from slipping in unnoticed.
static_assert(std::size(kReachRoutes) == 32);
static_assert(std::size(kAppRoutes) == 78);

// The machine-card keys a limited token may see, in this order.
constexpr std::string_view kAppCardKeys[] = {"name",          "version",  "free_addresses", "memory_free_mb",
                                             "disk_free_mb",  "apps_fit", "reserves_full",  "dashboard"};

// An item without the key, with a value that is no string, or with an empty id belongs to nobody
// and is dropped. With apps {"a1", "b2"}, {"project": "a1"} stays, while {"project": "c3"} and
// {"project": ""} go. The empty id is refused even if apps held an empty entry.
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
  // Starting from an array makes a missing or malformed list come out as [] rather than null, so
  // readers can loop over it either way.
  Json out = Json::array();
  if (list == nullptr || !list->is_array()) return out;
  // Ownership is tested before keep, so keep is handed only objects. Items are copied whole and
  // stay in their order.
  for (const auto& item : *list)
    if (Belongs(item, key, apps) && keep(item)) out.push_back(item);
  return out;
}

// The pointer leads into v and lasts only as long as v does. Null means that v is no object or
// lacks the key; a key whose value is JSON null still gives a pointer.
const Json* Member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An item with no kind, or with one not listed, fails. A kind that is new to the API therefore
// stays hidden from limited tokens until it is named at the call.
bool KindIs(const Json& item, std::initializer_list<std::string_view> kinds) {
  const Json* k = Member(item, "kind");
  if (k == nullptr || !k->is_string()) return false;
  const std::string& s = k->get_ref<const std::string&>();
  return std::find(kinds.begin(), kinds.end(), s) != kinds.end();
}

}  // namespace

// The rows hold patterns such as "/v1/projects/{id}/domains", so r has to be the route's pattern
// and not the path of one request.
std::optional<std::string_view> ReachScopeOf(const api::Route& r) {
  for (const auto& row : kReachRoutes)
    if (row.route == r) return row.scope;
  return std::nullopt;
}

AppRule AppRuleOf(const api::Route& r) {
  for (const auto& row : kAppRoutes)
    if (row.route == r) return row.rule;
  // Falling through refuses: a route added to the API without a row stays closed to limited
  // tokens.
  return AppRule::kNone;
}

// A route in both tables, such as GET /v1/tokens, comes twice: 32 + 78 = 110 entries in all.
// Callers that need each route once have to drop the repeats.
std::vector<api::Route> LimitedRoutes() {
  std::vector<api::Route> out;
  for (const auto& row : kReachRoutes) out.push_back(row.route);
  for (const auto& row : kAppRoutes) out.push_back(row.route);
  return out;
}

// Wrapped answers are built anew from empty objects, with only the named members copied, so a
// member added to the API's answer does not reach limited tokens by itself. Alerts and approvals
// are bare arrays and come back as arrays.
Json AppFilter(const Json& answer, std::string_view path, const std::vector<std::string>& apps) {
  // For lists where belonging to one of the token's apps is the whole test.
  auto any = [](const Json&) { return true; };
  if (path == "/v1/alerts")
    // Only alerts about an app's own life; host-wide alerts stay with the owner.
    return Kept(&answer, "project", apps, [](const Json& a) { return KindIs(a, {"crash", "backup", "start"}); });
  // An approval of another kind is left out even when it names one of the token's own apps.
  if (path == "/v1/approvals")
    return Kept(&answer, "project", apps, [](const Json& a) { return KindIs(a, {"agent"}); });
  if (path == "/v1/events") {
    Json out = Json::object();
    out["events"] = Kept(Member(answer, "events"), "project", apps, any);
    // The value of next is not filtered: it passes even when every event was cut, and becomes null
    // when the answer has none.
    const Json* next = Member(answer, "next");
    out["next"] = next ? *next : Json(nullptr);
    return out;
  }
  if (path == "/v1/activity") {
    Json out = Json::object();
    out["activity"] = Kept(Member(answer, "activity"), "project", apps, any);
    return out;
  }
  // The items here are the apps themselves, so they are matched by "id" where the other lists use
  // "project".
  if (path == "/v1/projects") {
    Json out = Json::object();
    out["projects"] = Kept(Member(answer, "projects"), "id", apps, any);
    return out;
  }
  // Only "this" is read from the answer. The lists of apps, machines and stored are put in empty
  // whatever the answer held, so even the token's own apps are not listed on the card.
  if (path == "/v1/machines") {
    Json card = Json::object();
    card["apps"] = Json::array();
    // A key the machine did not report is left out of the card, not set to null. Without a usable
    // "this" the card still holds its empty apps list.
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
  // A path with no branch above comes back whole. A route given kLists or kCard in kAppRoutes
  // therefore needs a branch here as well.
  return answer;
}

}  // namespace qv::daemon
