#include "core/api/route_table.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::api {
namespace {

TEST(Routes, TableShape) {
  auto t = Table();
  ASSERT_EQ(t.size(), 162u);
  std::map<std::string_view, int> methods;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& row : t) {
    methods[row.route.method]++;
    EXPECT_TRUE(seen.insert({row.route.method, row.route.path}).second) << row.route.path;
    EXPECT_EQ(row.route.path.substr(0, 4), "/v1/") << row.route.path;
  }
  EXPECT_EQ(methods["GET"], 57);
  EXPECT_EQ(methods["POST"], 47);
  EXPECT_EQ(methods["PUT"], 33);
  EXPECT_EQ(methods["DELETE"], 25);
  // Routes other parts hold by value are the table's own rows.
  EXPECT_EQ(t[68].route, DBConnectRoute);
  EXPECT_EQ(t[83].route, StudioRoute);
  EXPECT_EQ(t[84].route, BackendImportRoute);
  EXPECT_EQ(t[85].route, BackendImportStatusRoute);
  EXPECT_EQ(t[76].handler, t[75].handler);  // PUT and DELETE of a sign-in provider
}

// A row's ask text and answer filter are function addresses, which the
// table's own compile-time check can't see.
TEST(Routes, AskRoutesHaveTheirTextAndListingRoutesTheirFilter) {
  for (const auto& row : Table()) {
    const RouteRules& rs = row.rules;
    EXPECT_EQ(rs.ask.text != nullptr, !rs.ask.action.empty()) << row.route.method << " " << row.route.path;
    EXPECT_EQ(rs.ask.text != nullptr, rs.master == MasterRule::kAsk && !(row.route == route::DeleteProject))
        << row.route.method << " " << row.route.path;
    EXPECT_EQ(rs.filter != nullptr, rs.app == AppRule::kLists || rs.app == AppRule::kCard)
        << row.route.method << " " << row.route.path;
  }
}

TEST(Routes, EveryRowMatchesItsOwnSampleAndNoOther) {
  // A sample path for each pattern: every parameter becomes "p1", a rest
  // parameter two segments. No two rows may claim the same request.
  for (const auto& row : Table()) {
    std::string path;
    std::string_view p = row.route.path;
    size_t i = 0;
    while (i < p.size()) {
      if (p[i] == '{') {
        size_t e = p.find('}', i);
        path += p.substr(i, e - i).find("...") != std::string_view::npos ? "a/b" : "p1";
        i = e + 1;
      } else {
        path += p[i++];
      }
    }
    auto m = MatchRoute(row.route.method, path);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->route, row.route) << path;
  }
}

TEST(Routes, MatchingRules) {
  struct {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no row
    Params params;
  } cases[] = {
      {"GET", "/v1/status", "/v1/status", {}},
      {"HEAD", "/v1/status", nullptr, {}},
      {"get", "/v1/status", nullptr, {}},
      {"GET", "/v1/projects/", nullptr, {}},
      {"GET", "/v1/projects//logs", nullptr, {}},
      {"GET", "/v1/projects/app1/logs", "/v1/projects/{id}/logs", {{"id", "app1"}}},
      {"GET", "/v1/projects/app1/logs/x", nullptr, {}},
      {"DELETE", "/v1/projects/app1/blocked/2001:db8::/64", "/v1/projects/{id}/blocked/{address...}",
       {{"id", "app1"}, {"address", "2001:db8::/64"}}},
      {"DELETE", "/v1/projects/app1/blocked/", nullptr, {}},
      {"DELETE", "/v1/projects/app1/blocked/a//b", nullptr, {}},
      {"GET", "/v1/machine-backups", "/v1/machine-backups", {}},
      {"GET", "/v1/machine-backups/a/b", "/v1/machine-backups/{name...}", {{"name", "a/b"}}},
      {"GET", "/v1/machine-backups-free", "/v1/machine-backups-free", {}},
      {"PUT", "/v1/projects/x/backend/auth/github", "/v1/projects/{id}/backend/auth/{provider}",
       {{"id", "x"}, {"provider", "github"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = MatchRoute(c.method, c.path);
    if (!c.pattern) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->route.path, c.pattern);
    EXPECT_EQ(m->params, c.params);
    EXPECT_EQ(RouteOf(c.method, c.path)->path, c.pattern);
  }
}


// How the router reads a path: decoded once, so an escaped "/" is a "/"
// and a doubled escape stays inside its segment; what no route can take is
// refused before any row is tried.
TEST(Routes, APathIsReadOnce) {
  using Kind = PathRead::Kind;
  struct Case {
    const char* method;
    const char* raw;
    Kind kind;
    const char* route;  // the pattern served, "" for none
    const char* id;     // the "id" bound
  } cases[] = {
      {"GET", "/v1/projects/p1/logs", Kind::kRoute, "/v1/projects/{id}/logs", "p1"},
      {"GET", "/v1/projects/p1%2Flogs", Kind::kRoute, "/v1/projects/{id}/logs", "p1"},
      {"GET", "/v1/projects/p1%2flogs", Kind::kRoute, "/v1/projects/{id}/logs", "p1"},
      {"GET", "/v1/projects/p1%252Flogs", Kind::kRoute, "/v1/projects/{id}", "p1%2Flogs"},
      {"GET", "/v1/%70rojects/p1", Kind::kRoute, "/v1/projects/{id}", "p1"},
      {"DELETE", "/v1/projects/p1/blocked/2001:db8::%2F64", Kind::kRoute, "/v1/projects/{id}/blocked/{address...}",
       "p1"},
      {"GET", "/v1/projects/p1%2F", Kind::kNone, "", ""},
      {"GET", "/v1/projects/p1/nothing", Kind::kNone, "", ""},
      {"GET", "/v1/projects/%2E%2E/logs", Kind::kBad, "", ""},
      {"GET", "/v1/projects/p1/..", Kind::kBad, "", ""},
      {"GET", "/v1/machine-backups/a/./b", Kind::kBad, "", ""},
      {"GET", "/v1/machine-backups/a%2F..%2Fb", Kind::kBad, "", ""},
      {"GET", "/v1/projects/p1%0Alogs", Kind::kBad, "", ""},
      {"GET", "/v1/projects/p1%zz", Kind::kBad, "", ""},
      {"GET", "/v1/machines/box/v1/status", Kind::kForward, "", ""},
      {"GET", "/v1/machines/box%2Fv1/status", Kind::kBad, "", ""},
      {"GET", "/v1/projects/p1.v2", Kind::kRoute, "/v1/projects/{id}", "p1.v2"},
  };
  for (const Case& c : cases) {
    PathRead r = ReadPath(c.method, c.raw);
    EXPECT_EQ(r.kind, c.kind) << c.raw;
    EXPECT_EQ(r.match ? r.match->route.path : "", std::string_view(c.route)) << c.raw;
    if (r.match) {
      EXPECT_EQ(r.match->params["id"], c.id) << c.raw;
    }
  }
  PathRead fwd = ReadPath("GET", "/v1/machines/box/v1/status");
  EXPECT_EQ(fwd.machine, "box");
  EXPECT_EQ(fwd.inner, "/v1/status");
}

// Which escaped "/"s stay inside the parameter they were sent in once the
// path is decoded and matched.
TEST(Routes, EscapedSlashesStayInTheParameterTheyWereSentIn) {
  struct {
    const char* sent;
    const char* pattern;  // the row the decoded path matches
    bool as_sent;
  } cases[] = {
      {"/v1/projects/shop/logs", "/v1/projects/{id}/logs", true},
      // A call of GET /v1/projects/{id} for the name "x/logs".
      {"/v1/projects/x%2Flogs", "/v1/projects/{id}/logs", false},
      {"/v1/projects/x%2flogs", "/v1/projects/{id}/logs", false},
      {"/v1/projects%2Fshop/logs", "/v1/projects/{id}/logs", false},
      {"/v1/projects/shop/keys/a%2Fb", "/v1/projects/{id}/keys/{name}", false},
      // A last "{name...}" takes the rest of the path whole, escaped "/"s too.
      {"/v1/projects/shop/blocked/2001%3Adb8%3A%3A%2F64", "/v1/projects/{id}/blocked/{address...}", true},
      {"/v1/projects/a%2Fb/blocked/x", "/v1/projects/{id}/blocked/{address...}", false},
      {"/v1/machine-backups/quorvane-backups%2Fh1%2Fshop", "/v1/machine-backups/{name...}", true},
      {"/v1/projects/100%25/domains/shop.example", "/v1/projects/{id}/domains/{name}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashesAsSent(c.sent, c.pattern), c.as_sent) << c.sent;
}

}  // namespace
}  // namespace qv::api
