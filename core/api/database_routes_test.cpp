/*
 * Tries the header test for WebSocket upgrades on its own, then sends the database, SQL and studio
 * routes through a test server whose backend writes down what it is asked. A table gives the
 * answer and the backend call expected for each request. The audit lines are read after the table
 * has run, since those same requests leave them.
 */
#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// The Upgrade value is matched without regard to case or outer blanks, and Connection is read as a
// comma-separated list: " WebSocket " with "keep-alive, Upgrade" passes.
TEST(IsWebSocket, UpgradeAndConnectionHeaders) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {{{"Upgrade", " WebSocket "}, {"Connection", "keep-alive, Upgrade"}}, true},
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive"}, {"Connection", "upgrade"}}, true},
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      {{{"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The second case repeats Connection and names upgrade just in the later one, so both have to
    // reach the request.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(IsWebSocket(r), c.want) << c.headers.size();
  }
}

// A stream that takes the connection, says it opened, and writes one byte.
class OneByteStream : public DBStream {
 public:
  void Serve(http::Exchange& w, const http::Request&, const std::function<void()>& opened) override {
    opened();
    (void)w.Write("x");
  }
};

class DBBackend : public testing::FakeBackend, public DBConnectBackend, public StudioBackend {
 public:
  R<Project> SetDatabase(const Ctx&, const std::string& id, const std::string& service, bool on) override {
    calls.push_back("SetDatabase " + id + " " + service + (on ? " on" : " off"));
    return Project{.id = id};
  }
  R<Json> SQL(const Ctx&, const std::string& id, const std::string& query) override {
    // Records the length and not the text, so the case at the limit can expect the short line "SQL
    // p1 16384".
    calls.push_back("SQL " + id + " " + std::to_string(query.size()));
    return Json{{"columns", Json::array()}, {"rows", Json::array()}, {"truncated", false}};
  }
  R<std::shared_ptr<DBStream>> DBConnect(const Ctx&, const std::string& id) override {
    calls.push_back("DBConnect " + id);
    return std::shared_ptr<DBStream>(std::make_shared<OneByteStream>());
  }
  R<Json> DBLogin(const Ctx&, const std::string& id) override {
    calls.push_back("DBLogin " + id);
    return Json{{"user", "app"}, {"password", "pw"}, {"database", "app"}};
  }
  R<Json> BackendStudio(const Ctx&, const std::string& id) override {
    calls.push_back("BackendStudio " + id);
    return Json{{"running", false}, {"idle_minutes", 0}};
  }
  R<std::shared_ptr<DBStream>> StudioConnect(const Ctx&, const std::string&) override {
    // Written down before the refusal, so the 422 case shows that the error came from the backend
    // and not from an earlier check.
    calls.push_back("StudioConnect");
    return base::Err::Make<errors::Error>(*errors::New("QV-DATABASE-024"));
  }
};

using DatabaseRoutesTest = testing::ServerTest;

TEST_F(DatabaseRoutesTest, ChecksInOrder) {
  DBBackend b;
  StartWith(BaseConfig(&b));
  http::Headers ws;
  // These headers pick the method on a shared path: GET db/connect reaches DBLogin without them
  // and DBConnect with them, and backend/studio splits the same way.
  ws.Set("Upgrade", "websocket");
  ws.Set("Connection", "Upgrade");
  ws.Set("X-Quorvane-Agent", " Claude ");
  auto token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin", .name = "ci"});
  // An empty call beside a 400 or 403 means the request must be refused before the backend hears
  // of it.
  const testing::RouteCase cases[] = {
      {"on missing", "PUT", "/v1/projects/p1/database", As(1000), R"({"service":"redis"})", 400, "QV-MACHINE-003", ""},
      {"service in capitals", "PUT", "/v1/projects/p1/database", As(1000), R"({"service":"Postgres","on":true})",
       400, "QV-MACHINE-003", ""},
      {"switch off", "PUT", "/v1/projects/p1/database", As(1000), R"({"service":"postgis","on":false})", 200, "p1",
       "SetDatabase p1 postgis off"},
      {"blank query", "POST", "/v1/projects/p1/sql", As(1000), R"({"query":"  \n\t "})", 400, "QV-MACHINE-003", ""},
      {"query of 16385 bytes", "POST", "/v1/projects/p1/sql", As(1000),
       R"({"query":")" + std::string(16385, 's') + R"("})", 400, "QV-MACHINE-003", ""},
      {"query of 16384 bytes", "POST", "/v1/projects/p1/sql", As(1000),
       R"({"query":")" + std::string(16384, 's') + R"("})", 200, "", "SQL p1 16384"},
      {"login for a paired machine", "GET", "/v1/projects/p1/db/connect", As(1000, "machine:box"), "", 403,
       "QV-MACHINE-003", ""},
      {"login", "GET", "/v1/projects/p1/db/connect", As(1000), "", 200, "", "DBLogin p1"},
      {"studio state", "GET", "/v1/projects/p1/backend/studio", As(1000), "", 200, "", "BackendStudio p1"},
      {"studio stream refused", "GET", "/v1/projects/p1/backend/studio", As(1000), "", 422, "QV-DATABASE-024",
       "StudioConnect", ws},
      {"database stream", "GET", "/v1/projects/p1/db/connect", token, "", 200, "", "DBConnect p1", ws},
  };
  CheckRoutes(b.calls, cases);
  // Only the stream that opened left a line of its own.
  std::vector<Json> lines;
  for (const Json& l : AuditLines())
    if (l["action"] == "db_connect" || l["action"] == "studio_open") lines.push_back(l);
  // Two cases carry the upgrade headers, but StudioConnect gave an error and no stream. ASSERT
  // ends the test on a wrong count, as the checks below read lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["route"], "/v1/projects/{id}/db/connect");
  // The audit notes the protocol switch as 101, while the table expects 200 for the same call.
  EXPECT_EQ(lines[0]["status"], 101);
  EXPECT_EQ(lines[0]["project"], "p1");
  EXPECT_EQ(lines[0]["via"], "token");
  EXPECT_EQ(lines[0]["token_name"], "ci");
  // The header was sent as " Claude "; its blanks must be gone here.
  EXPECT_EQ(lines[0]["agent"], "Claude");
}

}  // namespace
}  // namespace qv::api
