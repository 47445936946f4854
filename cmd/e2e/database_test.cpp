// An app's own Postgres and Redis with the real programs: the daemon runs
// with the sandbox on, in a network namespace of this test's own, against a
// containerd of the test's own with the gVisor wrapper; the Node, Postgres
// and Redis stand-in images come from the local registry by their pins.
// A small Node app uses DATABASE_URL and REDIS_URL as it is given them.
//
// The image cache is named by QV_IMAGES_DIR (pins.json, tls/ca.pem), with
// its registry running on 127.0.0.1:5043 of the machine; the daemon reaches
// it through a relay this test holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "cmd/e2e/sandbox_road_test.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/local_user.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime::livetest::PrivateContainerd;

using e2e::RegistryPort;
using e2e::RegistryAnswers;
using e2e::Relay;
using e2e::Slurp;
using e2e::LocalAddress;

class DatabaseRoad : public e2e::SandboxRoad {
 protected:
  DatabaseRoad() : SandboxRoad("qve2e-db") {}
  void SetUp() override {
    if (std::string why = e2e::ImagesNotMade({"postgres", "redis"}); !why.empty()) GTEST_SKIP() << why;
    SandboxRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
    if (!pins.contains("postgres") || !pins.contains("redis"))
      GTEST_SKIP() << images_ << "/pins.json pins no Postgres or Redis stand-in (scripts/images postgres redis)";
  }
};

// A node app's release, as the next backup carries it, that starts only
// when its database and Redis hold what the test wrote: the check passes
// only when it runs against its backup's loaded data.
std::string StartsOnlyOn(std::string js, const std::string& seen) {
  const std::string listen = "server.listen(Number(process.env.PORT || 8080), \"0.0.0.0\");";
  const size_t at = js.rfind(listen);
  if (at == std::string::npos) return "";
  js.replace(at, listen.size(),
             "Promise.all([pgQuery(\"SELECT body FROM notes ORDER BY id\"), redis(\"GET\", \"k\")]).then(\n"
             "  ([rows, k]) => {\n"
             "    const seen = rows.map((r) => r[0]).join(\",\") + \" \" + k;\n"
             "    if (seen !== \"" + seen + "\") { console.error(\"not its data: \" + seen); process.exit(1); }\n"
             "    " + listen + "\n"
             "  },\n"
             "  (e) => { console.error(\"no data: \" + e.message); process.exit(1); });\n");
  return js;
}

// Postgres and Redis are turned on for a live Node app, which restarts
// with DATABASE_URL and REDIS_URL and writes and reads through them;
// read-only SQL (the route, and the agents' tool of the client) answers a
// SELECT and refuses every write however it is dressed; Postgres turned
// off keeps its data ("kept") and comes back with it; a `db connect` tunnel
// carries psql, takes 5 streams an app and frees a slot whichever side
// hangs up; a Postgres killed inside its sandbox is started again with its
// data.
TEST_F(DatabaseRoad, PostgresAndRedisServeALiveAppReadOnlySQLRefusesWritesAndDataOutlivesOffAndCrashes) {
  const std::string app = dir_ / "db-app";
  fs::copy(QV_E2E_TESTDATA "/db-app", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));

  Served served;
  ASSERT_NO_FATAL_FAILURE(PublishServed(app, "db app\n", served));
  const std::string &url = served.url, &id = served.id;
  std::string said = served.said;
  base::RunResult r;

  // Bad input is refused before anything starts.
  r = Client({"database", "db-app", "mysql", "on"}, app);
  EXPECT_NE(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(Call("PUT", "projects/" + id + "/database", R"({"service":"rest","on":true})").first, 400);
  EXPECT_EQ(Call("POST", "projects/" + id + "/sql", R"({"query":" \n "})").first, 400);
  EXPECT_EQ(Call("POST", "projects/" + id + "/sql", nlohmann::json{{"query", "SELECT " + std::string(16380, '1')}}.dump())
                .first,
            400);
  auto [no_pg, no_pg_body] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT 1"})");
  EXPECT_NE(no_pg_body.dump().find("QV-DATABASE-011"), std::string::npos) << no_pg_body.dump();

  // Turns a service on until the app's copies see it. The first start
  // fetches the image; on a busy machine that can outlast even the client's
  // longer wait for a switch on (QV-MACHINE-029, a time-out), and the daemon then takes back a switch whose
  // caller is gone, so a later try may find it on and answer at once while
  // that undo is still under way: what counts is the app seeing the
  // service, a while after the last try.
  auto turn_on = [&](const std::string& service, const std::string& shape) {
    for (int i = 0; i < 4; ++i) {
      r = Client({"database", "db-app", service, "on"}, app);
      said = r.out + r.err;
      if (r.exit.Status() != 0 && said.find("QV-MACHINE-029") == std::string::npos) return false;
      for (int j = 0; j < 90; ++j) {
        if (Get(url + "env").second.find(shape) != std::string::npos) {
          std::this_thread::sleep_for(5s);
          if (Get(url + "env").second.find(shape) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(1s);
      }
    }
    return false;
  };
  ASSERT_TRUE(turn_on("postgres", R"("database":"postgresql://app:PASSWORD@db:5432/app 43")")) << said;
  auto [st, env] = Get(url + "env");
  EXPECT_NE(env.find(R"("database":"postgresql://app:PASSWORD@db:5432/app 43")"), std::string::npos) << env;
  EXPECT_EQ(Get(url + "pg/write?v=one").second, "ok\n");
  EXPECT_EQ(Get(url + "pg/read").second, "one\n");
  EXPECT_EQ(Get(url + "pg/wipe").second, "ok\n");

  // A SELECT answers in columns and rows of text, NULL as null.
  auto [qs, q] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT id, body, NULL AS none FROM notes;"})");
  EXPECT_EQ(qs, 200) << q.dump();
  EXPECT_EQ(q, nlohmann::json::parse(R"({"columns":["id","body","none"],"rows":[["1","one",null]],"truncated":false})"));
  // The same through the client, as an agent asks it.
  {
    base::Command mc;
    mc.argv = {QV_CLIENT_BIN, "mcp"};
    mc.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    mc.uid = user_.uid();
    mc.gid = user_.gid();
    mc.in = base::Input::Data(
        nlohmann::json{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "sql"}, {"arguments", {{"project", "db-app"}, {"query", "SELECT body FROM notes"}}}}}}
            .dump() +
        "\n");
    mc.out = base::Output::Capture(1 << 20);
    mc.err = base::Output::Capture(1 << 16);
    mc.timeout = 60s;
    auto ran = mc.Run(base::Context::Background());
    ASSERT_TRUE(IsOk(ran));
    auto reply = nlohmann::json::parse(ran->out, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << ran->out << ran->err;
    auto answer = nlohmann::json::parse(reply["result"]["content"][0].value("text", ""), nullptr, false);
    // An agent's cells come wrapped as text the database's users wrote.
    EXPECT_EQ(answer["rows"], nlohmann::json::parse(R"([[{"untrusted":true,"text":"one"}]])")) << ran->out;
  }
  auto [big_s, big] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT g FROM generate_series(1, 5000) g"})");
  EXPECT_EQ(big.value("truncated", false), true) << big.dump().substr(0, 200);
  EXPECT_EQ(big["rows"].size(), 1000u);

  // Every write is refused by Postgres itself, however it is written.
  const char* writes[] = {
      "DELETE FROM notes",
      "WITH gone AS (DELETE FROM notes RETURNING *) SELECT * FROM gone",
      "SELECT wipe()",
      "SELECT nextval('notes_id_seq')",
      "SELECT 1; DELETE FROM notes",
      "CREATE TABLE more (a int)",
      "COPY notes TO STDOUT",
      "SET ROLE app",
      "SELECT set_config('default_transaction_read_only', 'off', false), (SELECT count(*) FROM (SELECT wipe()) w)",
      "SELECT 1) AS q; COMMIT; DELETE FROM notes; SELECT * FROM (SELECT 1",
      "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity",
  };
  for (const char* w : writes) {
    auto [ws, wb] = Call("POST", "projects/" + id + "/sql", nlohmann::json{{"query", w}}.dump());
    EXPECT_NE(ws, 200) << w << ": " << wb.dump();
    EXPECT_NE(wb.dump().find("QV-DATABASE-012"), std::string::npos) << w << ": " << wb.dump();
  }
  EXPECT_EQ(Get(url + "pg/read").second, "one\n") << "a refused write changed the data";

  ASSERT_TRUE(turn_on("redis", R"("redis":"redis://:PASSWORD@redis:6379/0 43")")) << said;
  std::tie(st, env) = Get(url + "env");
  EXPECT_NE(env.find(R"("redis":"redis://:PASSWORD@redis:6379/0 43")"), std::string::npos) << env;
  EXPECT_EQ(Get(url + "redis/set?v=kept").second, "+OK\n");
  EXPECT_EQ(Get(url + "redis/get").second, "kept\n");

  // Off keeps the data on disk and says so; on again finds it.
  r = Client({"database", "db-app", "postgres", "off"}, app);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  auto [vs, view] = Call("GET", "projects/" + id);
  EXPECT_EQ(view["database"], nlohmann::json::parse(R"({"postgres":false,"redis":true,"kept":["postgres"]})"))
      << view.dump();
  std::tie(st, env) = Get(url + "env");
  EXPECT_NE(env.find(R"("database":"")"), std::string::npos) << env;
  ASSERT_TRUE(turn_on("postgres", R"("database":"postgresql://app:PASSWORD@db:5432/app 43")")) << said;
  EXPECT_EQ(Get(url + "pg/read").second, "one\n");

  // A tunnel on this computer's loopback: psql through it works, an app
  // takes 5 streams at most, and streams whose client hung up free their
  // slots.
  {
    base::Command tc;
    tc.argv = {QV_CLIENT_BIN, "db", "connect", "db-app", "--port", "15432"};
    tc.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    tc.uid = user_.uid();
    tc.gid = user_.gid();
    tc.out = base::Output::Pipe();
    tc.err = base::Output::Capture(1 << 16);
    auto tun = tc.Start(base::Context::Background());
    ASSERT_TRUE(IsOk(tun));
    std::string first;
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < by) {
      pollfd p{(*tun)->Stdout().Get(), POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char b[512];
      ssize_t n = ::read(p.fd, b, sizeof b);
      if (n <= 0) break;
      first.append(b, static_cast<size_t>(n));
    }
    const std::string login = first.substr(0, first.find('\n'));
    ASSERT_TRUE(login.starts_with("postgresql://app:")) << first;
    auto psql = [&](const std::string& q = "SELECT body FROM notes") {
      base::Command c;
      c.argv = {"/usr/bin/psql", login, "-XAtc", q};
      c.env = {"PATH=/usr/bin:/bin"};
      c.out = base::Output::Capture(1 << 16);
      c.err = base::Output::Capture(1 << 16);
      c.timeout = 60s;
      auto r = c.Run(base::Context::Background());
      return r ? r->out + r->err : r.error().Message();
    };
    EXPECT_EQ(psql(), "one\n");
    // Five held connections take the app's five streams.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(15432);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      held.push_back(fd);
    }
    // Each held connection takes its stream once the client's dial of the
    // daemon is through, which on a loaded machine can be seconds: until
    // then a sixth may still find a slot, and only a sixth that never stops
    // finding one shows that there is no limit.
    std::string sixth = "one\n";
    for (int i = 0; i < 30 && sixth == "one\n"; ++i) {
      std::this_thread::sleep_for(1s);
      sixth = psql();
    }
    EXPECT_NE(sixth, "one\n") << "a sixth stream was let in";
    for (int fd : held) ::close(fd);
    std::string again;
    for (int i = 0; i < 20 && again != "one\n"; ++i) {
      std::this_thread::sleep_for(500ms);
      again = psql();
    }
    EXPECT_EQ(again, "one\n") << "the hung-up streams kept their slots";
    // The database hanging up ends a stream as well: six sessions that end
    // themselves one after another, then one more that reads.
    for (int i = 0; i < 6; ++i) psql("SELECT pg_terminate_backend(pg_backend_pid())");
    again.clear();
    for (int i = 0; i < 20 && again != "one\n"; ++i) {
      std::this_thread::sleep_for(500ms);
      again = psql();
    }
    EXPECT_EQ(again, "one\n") << "streams the database ended kept their slots";
    (void)(*tun)->Signal(SIGTERM);
    auto end = (*tun)->Wait();
    ASSERT_TRUE(end);
    EXPECT_NE(end->err.find("QV-DATABASE-016"), std::string::npos) << end->err;
  }

  // Killed inside its sandbox, Postgres is started again with its data.
  const std::string pg = "quorvane-svc-" + id + "-postgres";
  ctd_.Ctr({"task", "kill", "-s", "SIGKILL", pg});
  const auto until = std::chrono::steady_clock::now() + 240s;
  std::string back;
  std::this_thread::sleep_for(2s);
  while (std::chrono::steady_clock::now() < until) {
    back = Get(url + "pg/read").second;
    if (back == "one\n") break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(back, "one\n");
  // The owner is told, once the supervisor has seen it stay up.
  std::string events;
  const fs::path log = fs::path(dir_.path()) / "data/projects" / id / "logs/events.log";
  for (int i = 0; i < 240 && events.find("is running again") == std::string::npos; ++i) {
    std::this_thread::sleep_for(500ms);
    if (fs::exists(log)) events = Slurp(log);
  }
  EXPECT_NE(events.find("Your app's database (Postgres) stopped."), std::string::npos) << events;
  EXPECT_NE(events.find("Your app's database (Postgres) is running again."), std::string::npos) << events;
}

// A compose file's web service is built and run; the Postgres beside it
// becomes the app's own, made with the file's login, and the web service
// reaches it by the URL the file gives it, the password filled in.
TEST_F(DatabaseRoad, AComposeAppsWebServiceReachesThePostgresItsFileNames) {
  if (::access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "no buildah (scripts/setup installs it)";
  const std::string app = dir_ / "compose-app";
  fs::copy(QV_E2E_TESTDATA "/compose-app", app, fs::copy_options::recursive);
  for (const char* f : {"server.js", "package.json"})
    fs::copy_file(std::string(QV_E2E_TESTDATA "/db-app/") + f, app + "/web/" + f);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));

  base::RunResult r = Publish(app);
  const std::string said = r.out + r.err;
  const std::string url = LocalAddress(r.err, "at ");
  ASSERT_FALSE(url.empty()) << said;
  // The web service's image is built in gVisor and the database made on
  // its first start: minutes on a busy machine.
  WaitJobsEnded(900s);
  auto [status, body] = WaitServed(url, "db app\n");
  ASSERT_EQ(status, 200) << said << body;
  auto [es, env] = Get(url + "env");
  EXPECT_NE(env.find(R"("database":"postgres://shop:PASSWORD@db:5432/shop 14")"), std::string::npos) << env;
  EXPECT_EQ(Get(url + "pg/write?v=composed").second, "ok\n");
  EXPECT_EQ(Get(url + "pg/read").second, "composed\n");

  auto [ls, list] = Call("GET", "projects");
  const std::string id = AppID(list, "compose-app");
  ASSERT_FALSE(id.empty()) << list.dump();
  auto [vs, view] = Call("GET", "projects/" + id);
  EXPECT_EQ(view["database"], nlohmann::json::parse(R"({"postgres":true,"redis":false})")) << view.dump();
  // The rows are in the database the file names, owned by the role the
  // file names, which logs in.
  auto [qs, q] = Call("POST", "projects/" + id + "/sql",
                      nlohmann::json{{"query",
                                      "SELECT current_database(), pg_get_userbyid(d.datdba), (SELECT string_agg(body, "
                                      "',') FROM notes), r.rolcanlogin FROM pg_database d, pg_roles r WHERE d.datname "
                                      "= current_database() AND r.rolname = 'shop'"}}
                          .dump());
  EXPECT_EQ(qs, 200) << q.dump();
  EXPECT_EQ(q["rows"], nlohmann::json::parse(R"([["shop","shop","composed","t"]])")) << q.dump();
  // The web service's other variable is the app's key now.
  auto [ks, keys] = Call("GET", "projects/" + id + "/keys");
  EXPECT_NE(keys.dump().find("GREETING"), std::string::npos) << keys.dump();
}

// An app with Postgres and Redis: its backup's check starts its release
// on the check's network against the throwaway copies of both, loaded from
// the backup, under the URLs and names the app reaches its own by; the
// release starts only when it reads there what was written before the
// backup, and the check passes; one that wants other data fails it. Both
// copies run on their own images.
TEST_F(DatabaseRoad, ABackupCheckStartsTheReleaseAgainstItsLoadedDatabaseAndRedis) {
  const std::string app = dir_ / "db-app";
  fs::copy(QV_E2E_TESTDATA "/db-app", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  Served served;
  ASSERT_NO_FATAL_FAILURE(PublishServed(app, "db app\n", served));
  const std::string &url = served.url, &id = served.id;
  std::string said = served.said;
  ASSERT_TRUE(Until({"database", "db-app", "postgres", "on"}, app, [&] {
    return Get(url + "env").second.find(R"("database":"postgresql://app:PASSWORD@db:5432/app 43")") != std::string::npos;
  }, said)) << said;
  ASSERT_TRUE(Until({"database", "db-app", "redis", "on"}, app, [&] {
    return Get(url + "env").second.find(R"("redis":"redis://:PASSWORD@redis:6379/0 43")") != std::string::npos;
  }, said)) << said;
  for (int i = 0; i < 60 && Get(url + "pg/write?v=kept").second != "ok\n"; ++i) std::this_thread::sleep_for(1s);
  ASSERT_EQ(Get(url + "pg/read").second, "kept\n");
  ASSERT_EQ(Get(url + "redis/set?v=kept-too").second, "+OK\n");

  const std::string release = fs::canonical(dir_ / ("data/projects/" + id + "/current")).string();
  const std::string original = Slurp(release + "/output/server.js");
  const std::string gated = StartsOnlyOn(original, "kept kept-too");
  ASSERT_FALSE(gated.empty());
  std::ofstream(release + "/output/server.js") << gated;
  Checked c = BackUpAndCheck("db-app", id, app);
  ASSERT_TRUE(c.verdict["last_check"].is_object()) << c.verdict.dump();
  EXPECT_EQ(c.verdict["last_check"].value("ok", false), true) << c.verdict.dump();
  EXPECT_EQ(c.images, (std::map<std::string, std::string>{{"postgres", "postgres"}, {"redis", "redis"}}));
  EXPECT_EQ(Get(url + "pg/read").second, "kept\n");

  // A release that wants what the backup doesn't hold can't start: the
  // check fails with what it said.
  std::ofstream(release + "/output/server.js") << StartsOnlyOn(original, "kept gone");
  c = BackUpAndCheck("db-app", id, app);
  EXPECT_EQ(c.verdict.value("id", ""), "QV-BACKUP-004") << c.verdict.dump();
  EXPECT_NE(c.verdict.value("sentence", "").find("not its data: kept kept-too"), std::string::npos)
      << c.verdict.dump();
}

// PostGIS turned on for a live app whose Postgres holds rows (and whose
// read-only SQL has made its role and grants): the app is stopped, its
// database dumped, started on the PostGIS image and loaded, and the app
// comes back on it with its rows; PostGIS answers, and turning it off is
// refused. Needs the PostGIS stand-in image, which CI's run doesn't make.
TEST_F(DatabaseRoad, PostGISTurnedOnForALiveAppKeepsItsRowsAndAnswers) {
  if (std::string why = e2e::ImagesNotMade({"postgis"}); !why.empty()) GTEST_SKIP() << why;
  if (!nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false).contains("postgis"))
    GTEST_SKIP() << images_ << "/pins.json pins no PostGIS stand-in (scripts/images postgis)";
  const std::string app = dir_ / "db-app";
  fs::copy(QV_E2E_TESTDATA "/db-app", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  Served served;
  ASSERT_NO_FATAL_FAILURE(PublishServed(app, "db app\n", served));
  const std::string &url = served.url, &id = served.id;
  std::string said = served.said;
  base::RunResult r;

  ASSERT_TRUE(Until({"database", "db-app", "postgres", "on"}, app, [&] {
    return Get(url + "env").second.find(R"("database":"postgresql://app:PASSWORD@db:5432/app 43")") != std::string::npos;
  }, said)) << said;
  for (int i = 0; i < 60 && Get(url + "pg/write?v=mapped").second != "ok\n"; ++i) std::this_thread::sleep_for(1s);
  ASSERT_EQ(Get(url + "pg/read").second, "mapped\n");
  auto [qs, q] = Call("POST", "projects/" + id + "/sql", R"({"query":"SELECT body FROM notes"})");
  ASSERT_EQ(qs, 200) << q.dump();

  ASSERT_TRUE(Until({"database", "db-app", "postgis", "on"}, app, [&] {
    auto v = Call("GET", "projects/" + id).second;
    return v.is_object() && v.contains("database") && v["database"].is_object() &&
           v["database"].value("postgis", false) && Get(url + "pg/read").second == "mapped\n";
  }, said)) << said;
  auto [vs, view] = Call("GET", "projects/" + id);
  EXPECT_EQ(view["database"], nlohmann::json::parse(R"({"postgres":true,"redis":false,"postgis":true})"))
      << view.dump();
  // The rows came over, the read-only role with them, and PostGIS answers.
  std::tie(qs, q) = Call("POST", "projects/" + id + "/sql",
                         nlohmann::json{{"query",
                                         "SELECT body, ST_AsText(ST_MakePoint(1, 2)) AS p, (SELECT extversion IS NOT "
                                         "NULL FROM pg_extension WHERE extname = 'postgis') AS made FROM notes"}}
                             .dump());
  EXPECT_EQ(qs, 200) << q.dump();
  EXPECT_EQ(q["rows"], (nlohmann::json::array({nlohmann::json::array({"mapped", "POINT(1 2)", "t"})}))) << q.dump();
  // Nothing of the move is left in the app's folder once it has ended (the
  // app serves again a moment before the move clears its folder, and a slow
  // move may outlast the client's call, which the loop above then repeats).
  auto move_folders = [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::path(dir_.path()) / "data/projects" / id))
      if (e.path().filename().string().starts_with(".postgis-")) left.push_back(e.path());
    return left;
  };
  for (int i = 0; i < 120 && !move_folders().empty(); ++i) std::this_thread::sleep_for(500ms);
  EXPECT_EQ(move_folders(), std::vector<std::string>{}) << said;

  // PostGIS stays; on again does nothing.
  r = Client({"database", "db-app", "postgis", "off"}, app);
  EXPECT_NE(r.exit.Status(), 0);
  EXPECT_NE((r.out + r.err).find("QV-DATABASE-014"), std::string::npos) << r.out << r.err;
  r = Client({"database", "db-app", "postgis", "on"}, app);
  EXPECT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(Get(url + "pg/read").second, "mapped\n");
  std::tie(vs, view) = Call("GET", "projects/" + id);
  EXPECT_EQ(view["database"].value("postgis", false), true) << view.dump();

  // Its backup is checked on the PostGIS image, its extension there.
  Checked c = BackUpAndCheck("db-app", id, app);
  ASSERT_TRUE(c.verdict["last_check"].is_object()) << c.verdict.dump();
  EXPECT_EQ(c.verdict["last_check"].value("ok", false), true) << c.verdict.dump();
  EXPECT_EQ(c.images, (std::map<std::string, std::string>{{"postgres", "postgis"}}));
}

}  // namespace
}  // namespace qv
