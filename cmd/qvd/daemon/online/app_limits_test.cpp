/*
 * Pins down what limited tokens get: how each listing answer is cut down to the token's apps, and
 * which app rule and scope a route has. Both tests run a list of cases against the API's own route
 * table, so a change to a row's rules shows up here as a failed case. No server or token is
 * needed, since the functions under test take plain values.
 */
#include "cmd/qvd/daemon/online/app_limits.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "core/api/route_table.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

// Besides the cutting itself, the cases fix what comes out of odd input: an object where a list is
// expected gives an empty list, a missing next becomes null, and a list in place of the machine
// card still gives the card's empty shape. The last case has a path without a filter, so its
// answer comes back whole although zzz isn't one of the token's apps.
TEST(AppFilter, KeepsOnlyTheTokensAppsOfEachListingAnswer) {
  const std::vector<std::string> mine = {"aaa", "bbb"};
  struct Case {
    std::string path, in, out;
  } cases[] = {
      // Only crash, backup and start alerts, and only of the token's apps.
      {"/v1/alerts",
       R"([{"kind":"crash","project":"aaa"},{"kind":"disk","project":"aaa"},{"kind":"backup","project":"zzz"},
           {"kind":"start","project":"bbb"},{"kind":"update"},{"kind":"backup","project":""}])",
       R"([{"kind":"crash","project":"aaa"},{"kind":"start","project":"bbb"}])"},
      {"/v1/alerts", R"({"kind":"crash","project":"aaa"})", "[]"},
      {"/v1/approvals",
       R"([{"kind":"agent","project":"aaa"},{"kind":"owner","project":"aaa"},{"kind":"agent","project":"zzz"}])",
       R"([{"kind":"agent","project":"aaa"}])"},
      // next is kept as it was; events of other apps and of none are dropped.
      {"/v1/events",
       R"({"events":[{"type":"x","project":"aaa"},{"type":"y"},{"type":"z","project":"zzz"}],"next":17,"extra":1})",
       R"({"events":[{"type":"x","project":"aaa"}],"next":17})"},
      {"/v1/events", R"({"events":[]})", R"({"events":[],"next":null})"},
      {"/v1/activity", R"({"activity":[{"project":"bbb"},{"project":"zzz"},"text"],"more":true})",
       R"({"activity":[{"project":"bbb"}]})"},
      // Apps are known by their id; a project key names nothing here.
      {"/v1/projects", R"({"projects":[{"id":"aaa"},{"id":"zzz","project":"aaa"},{"id":"bbb"}],"host":{}})",
       R"({"projects":[{"id":"aaa"},{"id":"bbb"}]})"},
      // The reduced card: no paired machines, stored backups or apps.
      {"/v1/machines",
       R"({"this":{"name":"box","apps":[{"id":"aaa"}],"version":"1","secret":"s","dashboard":"https://d",
           "disk_free_mb":5},"machines":[{"name":"other"}],"stored":[{"x":1}]})",
       R"({"this":{"apps":[],"name":"box","version":"1","disk_free_mb":5,"dashboard":"https://d"},
           "machines":[],"stored":[],"app_token":true})"},
      {"/v1/machines", R"([])", R"({"this":{"apps":[]},"machines":[],"stored":[],"app_token":true})"},
      {"/v1/projects/{id}", R"({"id":"zzz"})", R"({"id":"zzz"})"},
  };
  for (const auto& c : cases) {
    Json got = AppFilter(Json::parse(c.in), c.path, mine);
    // Parsed values are compared, so the spacing of the raw strings doesn't count.
    EXPECT_EQ(got, Json::parse(c.out)) << c.path << " " << c.in << "\n" << got.dump();
  }
}

// The rule and the scope are separate facts of a row: cancelling a job has the kJob rule but no
// reach scope, while reading a project's domains has both. A route with kNone and no scope is
// closed to limited tokens.
TEST(AppLimits, TablesGiveTheRuleAndScopeOfEachRoute) {
  struct Case {
    api::Route route;
    AppRule rule;
    std::optional<std::string_view> reach_scope;
  } cases[] = {
      {{"GET", "/v1/places"}, AppRule::kNone, std::nullopt},
      {{"GET", "/v1/lan"}, AppRule::kNone, std::nullopt},
      {{"GET", "/v1/projects/{id}/domains"}, AppRule::kApp, "read"},
      {{"POST", "/v1/projects/{id}/backend/keys/rotate"}, AppRule::kApp, "deploy"},
      {api::StudioRoute, AppRule::kApp, "deploy"},
      {{"GET", "/v1/alerts"}, AppRule::kLists, "read"},
      {{"POST", "/v1/jobs/{id}/cancel"}, AppRule::kJob, std::nullopt},
      {{"GET", "/v1/approvals/{id}"}, AppRule::kApproval, std::nullopt},
      {{"POST", "/v1/projects"}, AppRule::kAdd, std::nullopt},
      {{"PUT", "/v1/uploads/parts/{id}/{n}"}, AppRule::kUpload, std::nullopt},
      {{"GET", "/v1/machines"}, AppRule::kCard, std::nullopt},
      {{"DELETE", "/v1/tokens/{name}"}, AppRule::kTokens, "read"},
      {{"PUT", "/v1/projects/{id}/priority"}, AppRule::kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppRuleOf(c.route), c.rule) << c.route.method << " " << c.route.path;
    EXPECT_EQ(ReachScopeOf(c.route), c.reach_scope) << c.route.method << " " << c.route.path;
  }
  // Every route of the tables is one the API serves, so none is lost to a
  // misspelt pattern.
  for (const auto& r : LimitedRoutes()) {
    bool served = false;
    for (const auto& row : api::Table()) served = served || row.route == r;
    EXPECT_TRUE(served) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace qv::daemon
