/*
 * Checks the activity feed at two levels: the helpers that bound, pick and classify audit lines
 * are called directly, and GET /v1/activity is called on a test server whose audit log the tests
 * write. Line builds a successful audit line for a test to alter, Write stamps it with a time and
 * a user id, and Feed reads the answer back. The server's clock stands at noon on 2026-12-15, so
 * results depend on the written times and not on the day of the run. FeedBackend supplies the
 * releases and backups that undo hints are made from.
 */
#include "core/api/activity.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

// The parse result is used without a check, so s must be a valid RFC 3339 time.
Time At(std::string_view s) { return *base::ParseRFC3339(s); }

TEST(Activity, SinceBounds) {
  Time noon = At("2026-12-15T12:00:00Z");
  // Two fields are needed because empty text is valid and yet gives no bound: ok is about the
  // outer optional, want about the inner one.
  struct Row {
    std::string text;
    bool ok;
    std::optional<Time> want;
  } rows[] = {
      {"", true, std::nullopt},
      {"24h", true, At("2026-12-14T12:00:00Z")},
      {"7d", true, noon - std::chrono::hours(168)},
      {"9999d", true, noon - std::chrono::hours(9999 * 24)},
      {"2026-12-01T00:00:00Z", true, At("2026-12-01T00:00:00Z")},
      {"0h", false, {}},
      {"010d", false, {}},
      {"1w", false, {}},
      {"10000h", false, {}},
      {"h", false, {}},
  };
  // 9999d is accepted though it spans far more time than the refused 10000h, so the limit is on
  // the number and not on the span. A leading zero, a zero count, an unknown unit and a missing
  // number are refused too.
  for (const auto& row : rows) {
    auto got = ActivitySince(row.text, noon);
    ASSERT_EQ(got.has_value(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(*got, row.want) << row.text;
    }
  }
}

// The result is "ok" whatever the status, so a test that passes an error status keeps that "ok"
// unless it sets the result itself. The route is the pattern with its placeholders, not the path
// that was called.
AuditLine Line(std::string action, std::string method, std::string route, std::string project, int64_t status = 200) {
  AuditLine l;
  l.time = At("2026-12-15T11:00:00Z");
  l.action = std::move(action);
  l.method = std::move(method);
  l.route = std::move(route);
  l.project = std::move(project);
  l.status = status;
  l.result = "ok";
  return l;
}

TEST(Activity, WhichLinesBecomeItems) {
  // The item's route must have {id} filled from the line's project and {name} from its key.
  auto agent = Line("agent_call", "POST", "/v1/projects/{id}/keys/{name}", "p1", 200);
  agent.key = "API_KEY";
  agent.agent = "Claude";
  auto item = ActivityItemOf(agent);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value["route"], "/v1/projects/p1/keys/API_KEY");
  EXPECT_EQ(item->value["agent"], (Json{{"name", "Claude"}, {"self_declared", true}}));
  EXPECT_EQ(item->value["result"], "ok");

  // The line's own result is still "ok" here, so the "error" in the item has to come from the
  // status 422. With no agent on the line, the client's name is shown, not the token's.
  auto failed = Line("token_request", "PUT", "/v1/projects/{id}/visibility", "p1", 422);
  failed.token_name = "ci";
  failed.client = "curl";
  EXPECT_EQ(ActivityItemOf(failed)->value["result"], "error");
  EXPECT_EQ(ActivityItemOf(failed)->value["agent"]["name"], "curl");

  // A call that only filed an ask for the owner's OK did nothing yet.
  auto asked = Line("token_request", "DELETE", "/v1/projects/{id}", "p1", 202);
  asked.result = "asked";
  EXPECT_EQ(ActivityItemOf(asked)->value["result"], "asked");

  // This line records a decision and not a call: its status of 0 must not appear in the item, and
  // the key is set just to prove that it is left out.
  auto refused = Line("agent_approval_refused", "", "", "p1", 0);
  refused.asked = "delete";
  refused.key = "x";
  auto r = ActivityItemOf(refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value["action"], "refused");
  EXPECT_EQ(r->value["asked"], "delete");
  EXPECT_FALSE(r->value.contains("key"));
  EXPECT_FALSE(r->value.contains("status"));

  // The tool name is what makes this line show; the same action without a tool is among the hidden
  // lines below. A result that is an error id passes through unchanged.
  auto tool = Line("delete", "", "", "p1", 0);
  tool.tool = "delete_app";
  tool.result = "QV-APP-001";
  EXPECT_EQ(ActivityItemOf(tool)->value["result"], "QV-APP-001");

  // Hidden are an agent's read, the user's own request, the start of an MCP session and a delete
  // that names no tool.
  EXPECT_FALSE(ActivityItemOf(Line("agent_call", "GET", "/v1/projects", "")));
  EXPECT_FALSE(ActivityItemOf(Line("request", "POST", "/v1/projects/{id}/publish", "p1")));
  EXPECT_FALSE(ActivityItemOf(Line("mcp_initialize", "", "", "")));
  EXPECT_FALSE(ActivityItemOf(Line("delete", "", "", "p1")));

  // The order of the fields is checked as well. It is not alphabetical, so it holds only while
  // Json keeps the order in which fields were added.
  std::vector<std::string> keys;
  for (const auto& [k, _] : item->value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "machine", "agent", "method", "route", "project", "key", "status",
                                            "result"}));
}

TEST(Activity, ChangeKinds) {
  // The kind takes "redis" from "redis off" and drops the rest, so a later change to the same
  // database replaces this one as the newest of its kind.
  auto db = Line("request", "PUT", "/v1/projects/{id}/database", "p1");
  db.database = "redis off";
  auto key = Line("key_set", "", "", "p1");
  key.key = "K";
  auto ask = Line("agent_approval_approved", "", "", "p1");
  ask.asked = "delete";
  // Publish and undo share the kind "release", so either one can be the newest release change. The
  // user's own requests have a kind although the feed does not show them. A 202 that only filed an
  // approval, a 409, a read and a line without an app changed nothing that can be undone, so their
  // kind is empty.
  struct Row {
    AuditLine l;
    std::string kind;
  } rows[] = {
      {Line("agent_call", "POST", "/v1/projects/{id}/publish", "p1"), "release"},
      {Line("request", "POST", "/v1/projects/{id}/undo", "p1"), "release"},
      {Line("machine_call", "POST", "/v1/projects/{id}/offline", "p1"), "online"},
      {Line("token_request", "DELETE", "/v1/projects/{id}", "p1"), "delete"},
      {Line("token_request", "DELETE", "/v1/projects/{id}", "p1", 202), ""},
      {Line("request", "POST", "/v1/projects/{id}/publish", "p1", 409), ""},
      {Line("request", "GET", "/v1/projects/{id}/logs", "p1"), ""},
      {Line("request", "POST", "/v1/projects/{id}/publish", ""), ""},
      {Line("approve", "POST", "/v1/projects/{id}/publish", "p1"), ""},
      {db, "database redis"},
      {key, "key K"},
      {ask, "delete"},
  };
  for (const auto& row : rows) EXPECT_EQ(ChangeKind(row.l), row.kind) << row.l.action << " " << row.l.route;
}

TEST(Activity, RestoreHintTakesTheNewestOpenableBackupMadeHere) {
  // Only a:1 and a:2 qualify for p9: a:3 was not made here, a:4 does not open and a:5 belongs to
  // p8. All three are newer than a:2, so picking by time before filtering would give the wrong
  // backup.
  Json found = {{"apps",
                 {{{"project_id", "p9"}, {"backup", "a:1"}, {"newest", "2026-12-01T00:00:00Z"}, {"this", true}, {"opens", true}},
                  {{"project_id", "p9"}, {"backup", "a:2"}, {"newest", "2026-12-03T00:00:00Z"}, {"this", true}, {"opens", true}},
                  {{"project_id", "p9"}, {"backup", "a:3"}, {"newest", "2026-12-04T00:00:00Z"}, {"this", false}, {"opens", true}},
                  {{"project_id", "p9"}, {"backup", "a:4"}, {"newest", "2026-12-05T00:00:00Z"}, {"this", true}, {"opens", false}},
                  {{"project_id", "p8"}, {"backup", "a:5"}, {"newest", "2026-12-06T00:00:00Z"}, {"this", true}, {"opens", true}}}}};
  auto h = RestoreHint(found, "p9");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["body"], (Json{{"backup", "a:2"}}));
  EXPECT_EQ((*h)["path"], "/v1/restores");
  EXPECT_FALSE(RestoreHint(found, "p7"));
  EXPECT_FALSE(RestoreHint(Json{{"apps", Json::array()}}, "p9"));
}

// Gives the same releases for whatever app is asked about, and one restorable backup of the app
// "gone", which is not among the fixture's projects. Entering a key and restoring just fail, as
// these tests only read the feed.
class FeedBackend : public testing::FakeBackend, public FreshRestoreBackend {
 public:
  std::vector<Json> releases;
  // Lets a test check how often one reading of the feed asks for the backups.
  int found_calls = 0;
  R<std::vector<Json>> Releases(const Ctx&, const std::string&) override { return releases; }
  St EnterRecoveryKey(const Ctx&, const std::string&) override { return base::New("no"); }
  R<Json> FoundBackups(const Ctx&) override {
    ++found_calls;
    return Json{{"apps", {{{"project_id", "gone"}, {"backup", "pl:obj"}, {"newest", "2026-12-10T00:00:00Z"},
                           {"this", true}, {"opens", true}}}}};
  }
  R<Job> RestoreNew(const Ctx&, const Json&) override { return base::New("no"); }
  std::optional<int64_t> FoundOwner(const Ctx&, const std::string&) override { return std::nullopt; }
};

// Runs the route against two apps, p1 online and p2 taken offline, so that a hint to put an app
// back online has one it fits.
class ActivityRoute : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    backend.projects = {Project{.id = "p1", .name = "Shop"}, Project{.id = "p2", .name = "Blog", .taken_offline = true}};
    Config c = BaseConfig(&backend);
    c.now = [] { return At("2026-12-15T12:00:00Z"); };
    c.machine_name = [] { return std::string("box"); };
    StartWith(c);
  }
  // Replaces the time that Line set. The default uid is the user most tests call as, so another
  // uid makes the line someone else's.
  void Write(AuditLine l, std::string time, int64_t uid = 1000) {
    l.time = At(time);
    l.uid = uid;
    server->WriteAudit(l);
  }
  // The status is checked with EXPECT because ASSERT needs a function that returns void. After a
  // failed call the test goes on with whatever the body holds.
  Json Feed(const std::string& query, const base::Context& ctx) {
    auto w = Call("GET", "/v1/activity" + query, ctx);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json()["activity"];
  }
  FeedBackend backend;
};

TEST_F(ActivityRoute, QueryAndCallerChecks) {
  // Bad queries and refused callers get the same error id and differ only in status: 400 for the
  // query, 403 for a context without a peer or with a machine session.
  struct Row {
    std::string query;
    base::Context ctx;
    int status;
  } rows[] = {
      {"?since=1w", As(1000), 400},    {"?since=0h", As(1000), 400},   {"?limit=0", As(1000), 400},
      {"?limit=x", As(1000), 400},     {"?limit=", As(1000), 400},     {"?token=a%20b", As(1000), 400},
      {"", base::Context::Background(), 403}, {"", As(1000, "machine:m"), 403}, {"?limit=500", As(1000), 200},
  };
  for (const auto& row : rows) {
    auto w = Call("GET", "/v1/activity" + row.query, row.ctx);
    EXPECT_EQ(w.status(), row.status) << row.query;
    if (row.status != 200) {
      EXPECT_EQ(w.id(), "QV-MACHINE-003") << row.query;
    }
  }
  // With nothing logged the field is still there as an empty array, not null.
  EXPECT_EQ(Feed("", As(1000)), Json::array());
}

TEST_F(ActivityRoute, ItemsFiltersAndUndoHints) {
  // The live release is from 10:00, after the newest publish at 09:00, and an older good one
  // exists to go back to; the undo hint for p1 needs both.
  backend.releases = {Json{{"id", "r2"}, {"time", "2026-12-15T10:00:00Z"}, {"state", "ok"}, {"live", true}},
                      Json{{"id", "r1"}, {"time", "2026-12-14T10:00:00Z"}, {"state", "ok"}, {"live", false}}};
  auto pub = Line("agent_call", "POST", "/v1/projects/{id}/publish", "p1");
  pub.agent = "Claude";
  pub.token_name = "ci";
  Write(pub, "2026-12-13T09:00:00Z");                                       // old: a later publish is newer
  Write(pub, "2026-12-15T09:00:00Z");                                       // newest release of p1
  Write(Line("agent_call", "GET", "/v1/projects/{id}/logs", "p1"), "2026-12-15T09:10:00Z");
  Write(Line("token_request", "POST", "/v1/projects/{id}/offline", "p2"), "2026-12-15T09:20:00Z");
  // Hidden from user 1000 for being written under uid 2000 about an app that is not in the list;
  // root gets it as the fifth item below.
  auto other = Line("agent_call", "POST", "/v1/projects/{id}/online", "gone");
  Write(other, "2026-12-15T09:30:00Z", 2000);                               // someone else's, app gone
  auto del = Line("agent_approval_approved", "", "", "gone");
  del.asked = "delete";
  Write(del, "2026-12-15T09:40:00Z");

  // Six lines were written and four come back, newest first: the delete at 09:40, offline at
  // 09:20, then the publishes of the 15th and the 13th. The read of the logs and the other user's
  // line are missing.
  Json feed = Feed("", As(1000));
  ASSERT_EQ(feed.size(), 4u) << feed.dump();
  EXPECT_EQ(feed[0]["action"], "approved");
  EXPECT_EQ(feed[0]["undo"]["label"], "Restore from the last backup");
  EXPECT_EQ(feed[0]["undo"]["body"]["backup"], "pl:obj");
  EXPECT_EQ(feed[1]["route"], "/v1/projects/p2/offline");
  EXPECT_EQ(feed[1]["name"], "Blog");
  EXPECT_EQ(feed[1]["undo"], (Json{{"label", "Put online"}, {"method", "POST"}, {"path", "/v1/projects/p2/online"}}));
  EXPECT_EQ(feed[2]["route"], "/v1/projects/p1/publish");
  EXPECT_EQ(feed[2]["machine"], "box");
  EXPECT_EQ(feed[2]["undo"]["path"], "/v1/projects/p1/undo");
  EXPECT_FALSE(feed[3].contains("undo"));  // an older publish
  EXPECT_EQ(backend.found_calls, 1);

  // Root sees the other user's line about a gone app.
  EXPECT_EQ(Feed("", As(0)).size(), 5u);
  EXPECT_EQ(Feed("?limit=1", As(1000)).size(), 1u);
  // The bound cuts off the publish of the 13th, which leaves three of the four.
  EXPECT_EQ(Feed("?since=2026-12-14T00:00:00Z", As(1000)).size(), 3u);
  Json ci = Feed("?token=ci", As(1000));
  ASSERT_EQ(ci.size(), 2u);
  // From the online dashboard: hints, but no restore hint.
  Json online = Feed("", As(1000, "remote:s"));
  EXPECT_FALSE(online[0].contains("undo"));
  EXPECT_TRUE(online[1].contains("undo"));
  // With a token: no hints at all.
  Json tok = Feed("", WithGrant(As(1000), Grant{.name = "ci", .uid = 1000, .kind = "app", .apps = {"p1", "p2"}}));
  for (const auto& it : tok) EXPECT_FALSE(it.contains("undo")) << it.dump();

  // The user's own publish is now the newest release change: no more Undo.
  Write(Line("request", "POST", "/v1/projects/{id}/publish", "p1"), "2026-12-15T09:50:00Z");
  // The user's own publish is not shown, so there are still four items in the same places. It does
  // count as the newest release change of p1, which takes the hint from the agent's publish at
  // index 2.
  Json after = Feed("", As(1000));
  ASSERT_EQ(after.size(), 4u);
  EXPECT_FALSE(after[2].contains("undo"));
}

TEST_F(ActivityRoute, UndoNeedsTwoGoodReleasesAndALiveOneNoOlder) {
  Write(Line("agent_call", "POST", "/v1/projects/{id}/publish", "p1"), "2026-12-15T09:00:00Z");
  // The publish is logged at 09:00. One release leaves nothing to go back to, and a failed second
  // one does not count. A live release from 08:00 is older than the publish, so undoing would not
  // undo that publish; one from exactly 09:00 is new enough.
  struct Row {
    std::vector<Json> releases;
    bool hint;
  } rows[] = {
      {{Json{{"time", "2026-12-15T09:00:00Z"}, {"state", "ok"}, {"live", true}}}, false},
      {{Json{{"time", "2026-12-15T09:00:00Z"}, {"state", "ok"}, {"live", true}},
        Json{{"time", "2026-12-14T09:00:00Z"}, {"state", "ok"}, {"live", false}}},
       true},
      {{Json{{"time", "2026-12-15T09:00:00Z"}, {"state", "ok"}, {"live", true}},
        Json{{"time", "2026-12-14T09:00:00Z"}, {"state", "failed"}, {"live", false}}},
       false},
      {{Json{{"time", "2026-12-15T08:00:00Z"}, {"state", "ok"}, {"live", true}},
        Json{{"time", "2026-12-14T09:00:00Z"}, {"state", "ok"}, {"live", false}}},
       false},
  };
  for (const auto& row : rows) {
    backend.releases = row.releases;
    Json feed = Feed("", As(1000));
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].contains("undo"), row.hint) << base::json::Marshal(Json(row.releases));
  }
}

}  // namespace
}  // namespace qv::api
