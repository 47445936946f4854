/*
 * Sends requests for the alert, health and watcher routes through the test server and checks the
 * status together with the backend call each one led to. Two fake backends append a line to calls
 * whenever one of their methods runs. The tables clear that list before every request and compare
 * it afterwards, so a refused request also proves that the backend was never reached. The caller
 * is As(1000) throughout, with an app grant added to its context where a limited token is wanted.
 */
#include <gtest/gtest.h>

#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// One object stands in for both the alerts and the health backend, so a single table can cover the
// two families and read one shared calls list.
class AlertsHealth : public testing::FakeBackend, public AlertsBackend, public HealthBackend {
 public:
  // One crash alert for each of two apps and one of the computer itself, with an empty project. A
  // token for p1 must see exactly the first of the three.
  std::vector<Json> alerts = {
      Json{{"id", "crash-p1-1"}, {"kind", "crash"}, {"project", "p1"}, {"title", "a"}},
      Json{{"id", "crash-p2-1"}, {"kind", "crash"}, {"project", "p2"}, {"title", "b"}},
      Json{{"id", "disk--1"}, {"kind", "disk"}, {"project", ""}, {"title", "c"}},
  };
  R<std::vector<Json>> AlertList(const Ctx&, bool all) override {
    calls.push_back(std::string("AlertList ") + (all ? "all" : "open"));
    return alerts;
  }
  St SendAlert(const Ctx&, const std::string& level, const std::string& line) override {
    // Records the length in bytes, not the text, which keeps the expected string short and shows
    // that a long line arrived whole.
    calls.push_back("SendAlert " + level + " " + std::to_string(line.size()));
    return base::Ok();
  }
  St SetAlertKind(const Ctx&, const std::string& kind, bool on) override {
    calls.push_back("SetAlertKind " + kind + (on ? " on" : " off"));
    return base::Ok();
  }
  St TestAlert(const Ctx&) override {
    calls.push_back("TestAlert");
    return base::Ok();
  }
  R<Json> Health(const Ctx&, const std::string& range) override {
    calls.push_back("Health " + range);
    // "apps" is null on purpose: the route has to turn it into an empty array.
    return Json{{"range", range}, {"apps", nullptr}};
  }
  R<Json> ProjectHealth(const Ctx&, const std::string& id, const std::string& range) override {
    calls.push_back("ProjectHealth " + id + " " + range);
    return Json{{"range", range}};
  }
};

using HealthRoutesTest = testing::ServerTest;

TEST_F(HealthRoutesTest, CallersRangesAndBodies) {
  AlertsHealth b;
  StartWith(BaseConfig(&b));
  // The letter takes two bytes in UTF-8, so 500 of them make 1000 bytes. The case passes only if
  // the route counts characters.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct {
    const char* what;
    const char* method;
    std::string target, body;
    int status;
    // The one call expected of the backend; empty means that it must not be called at all.
    std::string call;
  } cases[] = {
      {"list", "GET", "/v1/alerts", "", 200, "AlertList open"},
      {"all=true is not all", "GET", "/v1/alerts?all=true", "", 200, "AlertList open"},
      {"all=1", "GET", "/v1/alerts?all=1", "", 200, "AlertList all"},
      {"switch without on", "PUT", "/v1/alerts/crash", "{}", 400, ""},
      {"switch with on null", "PUT", "/v1/alerts/crash", R"({"on":null})", 400, ""},
      {"switch an unknown kind", "PUT", "/v1/alerts/Crash", R"({"on":true})", 404, ""},
      {"switch off", "PUT", "/v1/alerts/crash", R"({"on":false})", 200, "SetAlertKind crash off"},
      {"test", "POST", "/v1/alerts/test", "", 204, "TestAlert"},
      {"send a debug line", "POST", "/v1/alerts/send", R"({"level":"debug","line":"x"})", 400, ""},
      {"send blanks", "POST", "/v1/alerts/send", R"({"level":"info","line":"   "})", 400, ""},
      {"send 501 characters", "POST", "/v1/alerts/send", R"({"level":"info","line":")" + std::string(501, 'x') + "\"}",
       400, ""},
      {"send 500 two-byte characters", "POST", "/v1/alerts/send", R"({"level":"info","line":")" + wide + "\"}", 204,
       "SendAlert info 1000"},
      {"health", "GET", "/v1/health", "", 200, "Health 24h"},
      {"health 30d", "GET", "/v1/health?range=30d", "", 200, "Health 30d"},
      {"two ranges", "GET", "/v1/health?range=7d&range=24h", "", 400, ""},
      {"a range of an hour", "GET", "/v1/health?range=1h", "", 400, ""},
      {"an app's health", "GET", "/v1/projects/p1/health?range=7d", "", 200, "ProjectHealth p1 7d"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    b.calls.clear();
    MemExchange w = Call(k.method, k.target, As(1000), k.body);
    EXPECT_EQ(w.status(), k.status) << w.body();
    EXPECT_EQ(b.calls, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call});
  }
  // The fake answered null here, so the array is the route's own doing.
  EXPECT_EQ(Call("GET", "/v1/health", As(1000)).json()["apps"], Json::array());
  // The body names another kind than the path, and the path's "disk" has to win.
  EXPECT_EQ(Call("PUT", "/v1/alerts/disk", As(1000), R"({"on":true,"kind":"x"})").json(),
            (Json{{"kind", "disk"}, {"on", true}}));

  // An app's token: its own apps' app alerts only, no computer health.
  Grant g;
  // The context still holds As(1000), who may see everything by themselves. The grant laid over it
  // must narrow that down.
  g.kind = std::string(kKindApp);
  g.apps = {"p1"};
  base::Context app = WithGrant(As(1000), g);
  Json mine = Call("GET", "/v1/alerts", app).json();
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["project"], "p1");
  EXPECT_EQ(Call("GET", "/v1/health", app).status(), 403);
  EXPECT_EQ(Call("GET", "/v1/projects/p1/health", app).status(), 200);
  // An app outside the grant answers 404, where the health of the whole computer answers 403.
  EXPECT_EQ(Call("GET", "/v1/projects/p2/health", app).status(), 404);
  // The grant now reaches an app without alerts: the answer is an empty array, not null and not a
  // refusal.
  g.apps = {"p3"};
  EXPECT_EQ(Call("GET", "/v1/alerts", WithGrant(As(1000), g)).json(), Json::array());
}

class Watcher : public testing::FakeBackend, public WatchBackend {
 public:
  // While this is empty, WatchOn and WatchOff succeed; once set, both return it. The call is
  // recorded first, so a refused case still expects its call.
  base::Err refusal;
  R<Json> Watch(const Ctx&) override {
    calls.push_back("Watch");
    return Json{{"on", true}, {"name", "quorvane-watch-0123456789ab"}};
  }
  R<Json> WatchOn(const Ctx&) override {
    calls.push_back("WatchOn");
    if (refusal) return refusal;
    return Json{{"on", true}};
  }
  St WatchOff(const Ctx&) override {
    calls.push_back("WatchOff");
    if (refusal) return refusal;
    return base::Ok();
  }
};

TEST_F(HealthRoutesTest, TheWatcherRoutes) {
  Watcher b;
  StartWith(BaseConfig(&b));
  Grant g;
  g.kind = std::string(kKindApp);
  g.apps = {"p1"};
  base::Context app = WithGrant(As(1000), g);
  struct {
    const char* what;
    const char* method;
    // Chooses between the app's token and the plain caller; refused makes the backend itself say
    // no after the route has let the request in.
    bool app_token;
    bool refused;
    int status;
    const char* call;
  } cases[] = {
      {"the view", "GET", false, false, 200, "Watch"},
      {"on", "PUT", false, false, 200, "WatchOn"},
      {"off", "DELETE", false, false, 204, "WatchOff"},
      {"on refused: a catalogued answer", "PUT", false, true, 422, "WatchOn"},
      {"off refused", "DELETE", false, true, 422, "WatchOff"},
      {"an app's token may not look", "GET", true, false, 403, ""},
      {"nor switch it", "PUT", true, false, 403, ""},
  };
  auto e = errors::New("QV-WATCH-002");
  // The loop dereferences e, so the test must stop here if the catalogue has no such id.
  ASSERT_TRUE(e);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    b.calls.clear();
    // Set anew for each case, so that a refusal does not leak into the next one.
    b.refusal = k.refused ? base::Err(std::make_shared<const errors::Error>(*e)) : base::Err();
    MemExchange w = Call(k.method, "/v1/watch", k.app_token ? app : As(1000));
    EXPECT_EQ(w.status(), k.status) << w.body();
    if (k.refused) {
      // The catalogue's id has to reach the client in the body, not just the status.
      EXPECT_EQ(w.json()["id"], "QV-WATCH-002") << w.body();
    }
    EXPECT_EQ(b.calls, *k.call ? std::vector<std::string>{k.call} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qv::api
