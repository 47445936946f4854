// The database command on another server, against an HTTPS server the test
// starts with its own certificate.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/db_tunnel.h"
#include "core/remotes/tls_test_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::Reply;
using testing::Seen;
using testing::TLSServer;
namespace json = base::json;

// Gives each test its own config directory and certificate. Run returns just the exit status and
// leaves the text in out and err, where it stays until the next Run clears it.
class DatabaseToTest : public ::testing::Test {
 protected:
  // The path is a subdirectory that nothing here creates, so Save has to make it before it can
  // write.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  int Run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    // The test servers present this same certificate, so the connection is checked as a real one
    // would be, only against another list.
    cli.http = NewHTTPSTransport({cert.cert_pem});
    return cli.Dispatch(args).status;
  }
  qv::testing::TempDir tmp{"qv-dbto"};
  testing::Cert cert = testing::MakeCert();
  std::ostringstream out, err;
};

// Each case is checked on its exit status, on both streams byte for byte, and on the body of the
// switching call, so a right message with a wrong request still fails.
TEST_F(DatabaseToTest, ShowsAndSwitchesWithOneCall) {
  // shop: Postgres with PostGIS; blog: Postgres off with the postgis flag
  // left set; site: no record; kept: both off with their data kept;
  // supa: Supabase's Postgres.
  const std::string apps = R"({"projects":[
      {"id":"p1","name":"shop","database":{"postgres":true,"redis":false,"postgis":true}},
      {"id":"p2","name":"blog","database":{"postgres":false,"redis":false,"postgis":true}},
      {"id":"p3","name":"site"},
      {"id":"p4","name":"kept","database":{"postgres":false,"redis":false,"kept":["postgres","redis"]}},
      {"id":"p5","name":"supa","database":{"postgres":true,"redis":true,"supabase":true,"backend":true}}]})";
  // Answers by method and path alone and keeps no state: the list of apps is the same after a
  // switch as before it, so the cases don't depend on their order.
  TLSServer srv(cert, [&](const Seen& s) -> Reply {
    const std::string key = s.method + " " + s.target;
    if (key == "GET /v1/projects") return {200, {}, apps};
    if (key == "PUT /v1/projects/p1/database")
      return {200, {}, R"({"id":"p1","name":"shop","database":{"postgres":true,"redis":false,"postgis":true}})"};
    // The empty record does no harm to the expected text: the sentence for a switch comes from the
    // state before the call and the word asked for, not from this record.
    if (key == "PUT /v1/projects/p2/database") return {200, {}, R"({"id":"p2","name":"blog","database":{}})"};
    if (key == "PUT /v1/projects/p3/database")
      return {200, {}, R"({"id":"p3","name":"site","database":{"postgres":false,"redis":true}})"};
    // A call with a wrong project id or path ends here, and the case then fails on its status
    // instead of passing unnoticed.
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  });
  // The port is known only once the server runs, so the record is saved after srv is built and
  // before the first Run.
  ASSERT_TRUE(Save({Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"}}));
  const std::string usage =
      "usage: quorvane database [<app>] [postgres|redis|postgis on|off] --to <name>   (the app's own Postgres, Redis "
      "or PostGIS there)\n";
  // The cases cover showing, switching, asking for what is already so, JSON output, wrong words
  // and an unknown app. For PostGIS already on, the body is still expected, since the command
  // sends the switch regardless.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err, put;  // put: the body sent, "" for no call
  } cases[] = {
      {{"database", "site", "--to", "home"}, 0, "site: Postgres off, Redis off.\n", "", ""},
      {{"database", "supa", "--to", "home"}, 0, "supa: Postgres on (Supabase's Postgres, from Backend), Redis on.\n",
       "", ""},
      {{"database", "kept", "--to", "home"}, 0,
       "kept: Postgres off, Redis off (Postgres and Redis's data is kept on the server until you delete the app; it "
       "isn't backed up).\n",
       "", ""},
      {{"database", "shop", "postgis", "on", "--to", "home"}, 0, "PostGIS is already on for shop.\n", "",
       R"({"service":"postgis","on":true})"},
      {{"database", "blog", "postgis", "off", "--to", "home"}, 0, "PostGIS is already off for blog.\n", "",
       R"({"service":"postgis","on":false})"},
      {{"database", "site", "redis", "on", "--to", "home"}, 0, "Redis is on for site: your app gets REDIS_URL.\n", "",
       R"({"service":"redis","on":true})"},
      {{"database", "shop", "postgres", "off", "--to", "home"}, 0,
       "Postgres is off for shop. Its data is kept on the server until you delete the app; it isn't backed up.\n", "",
       R"({"service":"postgres","on":false})"},
      {{"--json", "database", "site", "--to", "home"}, 0, "{\"postgres\":false,\"redis\":false}\n", "", ""},
      {{"database", "my-app", "postgres", "maybe", "--to", "home"}, 2, "", usage, ""},
      {{"database", "a", "b", "c", "d", "--to", "home"}, 2, "", usage, ""},
      {{"--json", "database", "mysql", "on", "--to", "home"}, 2, "", usage, ""},
      {{"database", "nothing", "--to", "home"}, 1, "",
       "There's no app \"nothing\" on home; `quorvane status --to home` lists them.\n", ""},
  };
  for (const auto& c : cases) {
    // The server keeps its requests for the whole test, so the count taken before the run marks
    // where this case's own requests begin.
    size_t before = srv.Requests().size();
    EXPECT_EQ(Run(c.args), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
    std::string put;
    auto seen = srv.Requests();
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].method == "PUT") put = seen[i].body;
    // No body means the case must not switch anything, as when it shows a record or is refused.
    // Reading the list of apps is still allowed, since only PUT requests are picked out above.
    if (c.put.empty()) {
      EXPECT_EQ(put, "") << ::testing::PrintToString(c.args);
    } else {
      // Both sides are parsed, so spacing in the body makes no difference. A body that isn't valid
      // JSON, or none at all, becomes null and fails the comparison with the case's words printed.
      EXPECT_EQ(json::ParseStrict(put).value_or(json::Value()), *json::ParseStrict(c.put))
          << ::testing::PrintToString(c.args);
    }
  }
}

// Covers two ways to fail: words that are refused on this computer, and a login that the server
// refuses.
TEST_F(DatabaseToTest, DBConnectWordsAndLoginRefusal) {
  TLSServer srv(cert, [&](const Seen& s) -> Reply {
    const std::string key = s.method + " " + s.target;
    if (key == "GET /v1/projects") return {200, {}, R"({"projects":[{"id":"p1","name":"shop"}]})"};
    // The app is listed but its login is refused, so the failure in the second half comes from
    // this request and not from looking up the name.
    if (key == "GET /v1/projects/p1/db/connect") return {403, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  });
  ASSERT_TRUE(Save({Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"}}));
  EXPECT_EQ(Run({"db", "connect", "--to", "home"}), 2);
  EXPECT_EQ(err.str(),
            "usage: quorvane db connect <app> [--port N] [--to <name>]   (the app's own Postgres on this computer's "
            "127.0.0.1)\n");
  // The missing app is noticed from the words alone, before the server is contacted.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(Run({"db", "connect", "shop", "--to", "home"}), 1);
  EXPECT_NE(err.str().find("(QV-MACHINE-003)"), std::string::npos) << err.str();
  EXPECT_TRUE(out.str().empty());
  // The last request is the refused one, and it carried the token saved for home.
  EXPECT_EQ(srv.Requests().back().headers["authorization"], "Bearer tok");
}

// Works on the client and the tunnel directly: first the request that opens a stream, which the
// server turns down, then the plain request for the login.
TEST_F(DatabaseToTest, StreamsToANamedServerGoOverTLSWithItsToken) {
  TLSServer srv(cert, [&](const Seen& s) -> Reply {
    const std::string key = s.method + " " + s.target;
    // One path has two meanings here, told apart by the upgrade header: without it the request
    // gets the login, with it the refusal below.
    if (key == "GET /v1/projects/p1/db/connect" && s.headers.count("upgrade") == 0)
      return {200, {}, R"({"user":"u","password":"pw","database":"shop"})"};
    return {403, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  });
  // The client is built straight from a Remote, so nothing has to be saved first and the
  // dispatcher has no part in it.
  auto client = Client::New(Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"},
                            NewHTTPSTransport({cert.cert_pem}));
  ASSERT_TRUE(client);
  ClientTunnel tunnel(*client);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto conn = tunnel.DBDial(ctx, "p1");
  // The refusal is wanted: it lets the test look at the opening request without having to speak
  // the stream's protocol.
  ASSERT_FALSE(conn);
  // The server's error has to come through the failed upgrade as a typed one with its id, so that
  // a caller can tell a refusal from a lost connection.
  const auto* e = base::As<errors::Error>(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().Message();
  EXPECT_EQ(e->id, "QV-MACHINE-003");
  auto seen = srv.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().headers["upgrade"], "websocket");
  EXPECT_EQ(seen.back().headers["authorization"], "Bearer tok");
  // Asks with count because indexing would insert the key, and would make a missing header look
  // the same as an empty one.
  EXPECT_EQ(seen.back().headers.count("x-quorvane-client"), 0u);
  // A refused stream doesn't spoil the tunnel: the ordinary login request still works afterwards.
  auto login = tunnel.DBLogin("p1");
  ASSERT_TRUE(IsOk(login));
  // User, password and database come from the server's answer, while the host is this computer and
  // the port is the one passed in, since programs here connect to the local end of the tunnel.
  EXPECT_EQ(login->URL(5432), "postgresql://u:pw@127.0.0.1:5432/shop");
  cancel();
}

}  // namespace
}  // namespace qv::remotes
