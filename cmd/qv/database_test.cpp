// The database command against a daemon that answers the way the real one
// does.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

class DatabaseTest : public testfake::Test {
 protected:
  // p1 has Postgres on, p2 PostGIS without Postgres, p3 no record. The
  // daemon answers a switch with the record changed the way it asked.
  testfake::Daemon Start() {
    json::Value apps = {{"projects", json::Value::array({
                                         {{"id", "p1"}, {"name", "Shop"}, {"database", {{"postgres", true}, {"redis", false}}}},
                                         {{"id", "p2"}, {"name", "Map"}, {"database", {{"postgres", false}, {"redis", false}, {"postgis", true}}}},
                                         {{"id", "p3"}, {"name", "Site"}},
                                     })}};
    // The apps are captured by copy, and the loop copies each one again, so a switch shows in its
    // own answer but isn't remembered. Each case therefore starts from the same records, whatever
    // ran before it.
    return testfake::Daemon(sock, [apps](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
      if (key == "GET /v1/projects") return Answer(200, json::Marshal(apps));
      for (auto a : apps["projects"]) {
        // Each app has its own route; a PUT for an unknown id falls out of the loop and gets no
        // answer.
        if (key != "PUT /v1/projects/" + a["id"].get<std::string>() + "/database") continue;
        auto body = *json::ParseStrict(r.body);
        const std::string s = body["service"];
        // Site has no record, so it starts with both services off.
        json::Value db = a.contains("database") ? a["database"] : json::Value{{"postgres", false}, {"redis", false}};
        db[s] = body["on"];
        // PostGIS brings Postgres with it, so Map's answer has both on.
        if (s == "postgis" && body["on"] == true) db["postgres"] = true;
        a["database"] = db;
        return Answer(200, json::Marshal(a));
      }
      return std::nullopt;
    });
  }
};

TEST_F(DatabaseTest, ShowAndSwitch) {
  auto d = Start();
  // Postgres is already on for p1, yet a PUT is expected: the command still sends the switch and
  // then words the result as no change. For p2, PostGIS is marked on without Postgres, so WasOn
  // calls it off and the text says "is on" instead of "is already on".
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string sent;  // body of the PUT, "" for none
  } cases[] = {
      {{"database", "p1"}, 0, "Shop: Postgres on, Redis off.\n", ""},
      {{"--json", "database", "p3"}, 0, "{\"postgres\":false,\"redis\":false}\n", ""},
      {{"database", "p1", "postgres", "on"}, 0, "Postgres is already on for Shop.\n", R"({"service":"postgres","on":true})"},
      {{"database", "p2", "postgis", "on"}, 0, "PostGIS is on for Map: your app gets DATABASE_URL.\n",
       R"({"service":"postgis","on":true})"},
      {{"database", "p3", "redis", "on"}, 0, "Redis is on for Site: your app gets REDIS_URL.\n",
       R"({"service":"redis","on":true})"},
      {{"database", "p1", "postgres", "off"}, 0,
       "Postgres is off for Shop. Its data is kept on this computer until you delete the app; it isn't backed up.\n",
       R"({"service":"postgres","on":false})"},
      {{"--json", "database", "p2", "postgis", "on"}, 0, "{\"postgres\":true,\"redis\":false,\"postgis\":true}\n",
       R"({"service":"postgis","on":true})"},
      {{"database", "nope"}, 1, "", ""},
  };
  for (const auto& k : cases) {
    // Marks where this case's requests begin, since the daemon's list grows through the whole
    // test.
    size_t before = d.Requests().size();
    auto r = RunArgs(k.args);
    std::string what = json::Marshal(json::Value(k.args));
    EXPECT_EQ(r.status, k.status) << what << r.err;
    EXPECT_EQ(r.out, k.out) << what;
    std::string put;
    auto seen = d.Requests();
    // Keeps the last PUT after the mark. It stays empty if there was none, as must happen when a
    // record is just shown or the app isn't found.
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].method == "PUT") put = seen[i].body;
    if (k.sent.empty()) {
      EXPECT_EQ(put, "") << what;
    } else {
      EXPECT_EQ(*json::ParseStrict(put), *json::ParseStrict(k.sent)) << what;
    }
  }
}

TEST_F(DatabaseTest, LinesAndWrongWords) {
  // The escape character in the first name must not reach the output. With two kept services the
  // names are joined by "and", and the possessive follows the last one.
  struct Line {
    std::string name, db, line;
  } lines[] = {
      {"A\x1b", R"({"postgres":true,"postgis":true,"redis":true})", "A: Postgres on with PostGIS, Redis on."},
      {"A", R"({"postgres":true,"supabase":true,"redis":false})", "A: Postgres on (Supabase's Postgres, from Backend), Redis off."},
      {"A", R"({"postgres":false,"redis":false,"kept":["redis"]})",
       "A: Postgres off, Redis off (Redis's data is kept on this computer until you delete the app; it isn't backed up)."},
      {"A", R"({"postgres":false,"redis":false,"kept":["postgres","redis"]})",
       "A: Postgres off, Redis off (Postgres and Redis's data is kept on this computer until you delete the app; it "
       "isn't backed up)."},
  };
  for (const auto& k : lines) {
    EXPECT_EQ(DatabaseLine(k.name, *json::ParseStrict(k.db)), k.line) << k.db;
  }
  // Started for the second half, where its job is to show that no request arrives.
  auto d = Start();
  // The first has a service without a label, the second a state that is neither on nor off, and
  // the third four words where at most three fit.
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"database", "p1", "mysql", "on"}, "say which (postgres, redis or postgis) and on or off, e.g. `quorvane database postgres on`"},
           {{"database", "redis", "maybe"}, "say which (postgres, redis or postgis) and on or off, e.g. `quorvane database postgres on`"},
           {{"database", "p1", "redis", "on", "now"}, "the words after it don't fit any of its forms"},
       }) {
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 2);
    // The usage text itself isn't compared, just that it follows the reason.
    EXPECT_TRUE(r.err.starts_with("quorvane database: " + why + ".\nusage: ")) << r.err;
  }
  // Not even the app lookup may happen for words that are refused.
  EXPECT_TRUE(d.Requests().empty());
}

// A first start can take minutes, and the daemon takes back a switch whose
// caller stopped waiting: switching a service on outlasts the client's
// usual limit, which the next request has again.
TEST_F(DatabaseTest, SwitchingOnOutlastsTheUsualLimit) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // This app has no database record, so Postgres counts as off and DatabaseCmd goes through
    // WaitingForFetch.
    if (key == "GET /v1/projects") return Answer(200, R"({"projects":[{"id":"p1","name":"Shop"}]})");
    if (key == "PUT /v1/projects/p1/database") {
      // Longer than the client's limit of one second set below, so the PUT would time out if that
      // limit still applied to it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return Answer(200, R"({"id":"p1","name":"Shop","database":{"postgres":true,"redis":false}})");
    }
    return std::nullopt;
  });
  DaemonClient dc(sock);
  dc.SetTimeout(std::chrono::seconds(1));
  std::ostringstream out, err;
  // Built by hand instead of through RunArgs, so the test can set the client's limit and read it
  // again after the command.
  Cmd c{false, dc, -1, out, err, "database", {}};
  EXPECT_EQ(DatabaseCmd(c, {"p1", "postgres", "on"}), 0) << err.str();
  EXPECT_EQ(out.str(), "Postgres is on for Shop: your app gets DATABASE_URL.\n");
  // The waiting notice belongs on standard error, which leaves standard output to the result.
  EXPECT_EQ(err.str(), "Turning Postgres on for Shop (the first time this fetches its image, which can take some minutes)…\n");
  // The limit must be back at its old value, or later requests on this client would inherit the
  // long wait.
  EXPECT_EQ(dc.Timeout(), std::chrono::seconds(1));
}

}  // namespace
}  // namespace qv::client
