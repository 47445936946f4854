#include "core/api/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json_value.h"
#include "core/api/route_table.h"

namespace qv::api {
namespace {

// The typed calls may only be built from named routes (a compile-time
// check in client.cpp); this holds the names to the daemon's table, so a
// row renamed or dropped there fails here, not in a user's hands.
TEST(TypedClient, TheNamedRoutesAreTheTablesRowsInItsOrder) {
  auto table = Table();
  ASSERT_EQ(std::size(route::kAll), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(route::kAll[i], table[i].route) << i << ": " << route::kAll[i].method << " " << route::kAll[i].path;
  }
}

// What a call sent through the API.
struct Sent {
  std::string method;
  std::string path;
  const base::json::Value* in = nullptr;
  base::json::Value* out = nullptr;
};

class Recorder final : public remotes::API {
 public:
  base::Status Do(std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override {
    sent.push_back({std::string(method), std::string(path), in, out});
    return base::Status();
  }
  std::vector<Sent> sent;
};

// The raw path's segments, undone as the daemon undoes them one by one.
std::vector<std::string> RawSegments(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(base::PercentUnescape(path.substr(0, slash)).value_or("<bad escape>"));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

TEST(TypedClient, ParametersAreEscapedIntoTheirOwnSegment) {
  const std::string names[] = {"a/b", "..", ".", "100%", "my app", "50%2F", "x?y#z", "é", "a+b"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Recorder api;
    base::json::Value out;
    ASSERT_TRUE(call::DeleteKey(api, name, name, &out));
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].method, "DELETE");
    EXPECT_EQ(api.sent[0].out, &out);
    // No byte of the name can end its segment, start a query or be read
    // as an escape: the path keeps the pattern's shape and each parameter
    // reads back whole.
    std::string_view path = api.sent[0].path;
    EXPECT_EQ(path.find_first_of("?# "), std::string_view::npos) << path;
    const std::vector<std::string> segs = RawSegments(path);
    ASSERT_EQ(segs.size(), 4u) << path;
    EXPECT_EQ(segs[0], "projects");
    EXPECT_EQ(segs[1], name);
    EXPECT_EQ(segs[2], "keys");
    EXPECT_EQ(segs[3], name);
  }
}

TEST(TypedClient, CallsSendTheirRoutesMethodAndAPathItsPatternMatches) {
  const base::json::Value body = base::json::Value{{"on", true}};
  struct Case {
    const Route& route;
    std::function<base::Status(remotes::API&, base::json::Value*)> call;
    std::string path;  // what is sent, relative to /v1/
    Params params;     // what the daemon reads back from it
  };
  const Case cases[] = {
      {route::DaemonStatus, [](remotes::API& a, base::json::Value* o) { return call::DaemonStatus(a, o); }, "status",
       {}},
      {route::Project, [](remotes::API& a, base::json::Value* o) { return call::Project(a, "my app", o); },
       "projects/my%20app", {{"id", "my app"}}},
      {route::Unblock,
       [](remotes::API& a, base::json::Value* o) { return call::Unblock(a, "shop", "2001:db8::/64", o); },
       "projects/shop/blocked/2001%3Adb8%3A%3A%2F64", {{"id", "shop"}, {"address", "2001:db8::/64"}}},
      {route::RemoveDomain,
       [](remotes::API& a, base::json::Value* o) { return call::RemoveDomain(a, "100%", "shop.example", o); },
       "projects/100%25/domains/shop.example", {{"id", "100%"}, {"name", "shop.example"}}},
      {route::Logs, [](remotes::API& a, base::json::Value* o) { return call::Logs(a, "shop", o, "tail=20"); },
       "projects/shop/logs?tail=20", {{"id", "shop"}}},
      {route::SetShield,
       [&body](remotes::API& a, base::json::Value* o) { return call::SetShield(a, "shop", &body, o); },
       "projects/shop/shield", {{"id", "shop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder api;
    base::json::Value out;
    ASSERT_TRUE(c.call(api, &out));
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].method, c.route.method);
    EXPECT_EQ(api.sent[0].path, c.path);
    // The daemon undoes the escapes of the whole path, then matches it
    // against its table, query aside.
    std::string sent = "/v1/" + api.sent[0].path;
    auto decoded = base::PercentUnescape(sent.substr(0, sent.find('?')));
    ASSERT_TRUE(decoded);
    auto m = MatchRoute(c.route.method, *decoded);
    ASSERT_TRUE(m) << *decoded;
    EXPECT_EQ(m->route, c.route);
    EXPECT_EQ(m->params, c.params);
  }
  Recorder api;
  base::json::Value out;
  ASSERT_TRUE(call::SetShield(api, "shop", &body, &out));
  EXPECT_EQ(api.sent[0].in, &body);
}

}  // namespace
}  // namespace qv::api
