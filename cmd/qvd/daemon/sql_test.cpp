// Read-only SQL against a real Postgres: Debian's postgresql-15 on a socket
// folder of the test's own stands in for the app's database container, and
// the commands the daemon would run inside that container run here with
// the container's socket folder swapped for the test's. What keeps a query
// from writing is Postgres's own refusal, so every case below is judged by
// the server, and the data is read back by the owner afterwards.
#include "cmd/qvd/daemon/sql.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/record.h"
#include "cmd/qvd/daemon/registry.h"
#include "cmd/qvd/daemon/services.h"
#include "cmd/qvd/daemon/services_fixture_test.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/image_store.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBin = "/usr/lib/postgresql/15/bin/";

base::RunResult As(const testing::LocalUser& u, std::vector<std::string> argv, const std::string& input = "") {
  base::Command c;
  c.argv = std::move(argv);
  c.uid = u.uid();
  c.gid = u.gid();
  c.dir = "/";
  c.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  if (!input.empty()) c.in = base::Input::Data(input);
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  return r ? *r : base::RunResult{};
}

// The app's database "container": a Postgres of the local user's on a
// socket folder. Its start is the test's; the engine only tells where it
// is, and runs the daemon's psql commands here, as that user.
class LocalPostgres final : public runtime::Engine, public runtime::Execer, public runtime::ImageStore {
 public:
  LocalPostgres(const testing::LocalUser& u, std::string sock) : u_(u), sock_(std::move(sock)) {}
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = sock_;  // libpq takes a folder for its host: the socket in it
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kRunning;
  }
  base::Status Stop(const base::Context&, const std::string&) override { return base::Ok(); }
  runtime::ExitResult Exec(const base::Context& ctx, const std::string&, const runtime::Exec& e) override {
    base::Command c;
    c.argv = e.Args;
    if (!c.argv.empty() && c.argv[0] == "psql") c.argv[0] = "/usr/bin/psql";
    for (std::string& a : c.argv)
      if (a == "/var/run/postgresql") a = sock_;
    c.uid = u_.uid();
    c.gid = u_.gid();
    c.dir = "/";
    c.env = e.Env;
    c.env.push_back("PATH=/usr/bin:/bin");
    if (e.Stdin) {
      std::string in;
      char buf[4096];
      for (;;) {
        auto n = e.Stdin(buf, sizeof buf);
        if (!n || *n == 0) break;
        in.append(buf, *n);
      }
      c.in = base::Input::Data(in);
    }
    c.out = base::Output::Capture(8 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(ctx);
    if (!r) return {-1, r.error()};
    // In pieces, as a container's output arrives.
    for (size_t at = 0; e.Stdout && at < r->out.size(); at += 16384)
      e.Stdout(std::string_view(r->out).substr(at, 16384));
    if (e.Stderr) e.Stderr(r->err);
    if (ctx.Done()) return {-1, ctx.Error()};
    return {r->exit.Status(), {}};
  }
  base::Result<runtime::CopiedImage> CopyImage(const base::Context&, const std::string&, const std::string&,
                                               const std::string&) override {
    return base::New("no copies here");
  }
  base::Result<runtime::ImageFacts> ImageInfo(const base::Context&, const std::string&) override {
    return runtime::ImageFacts{};
  }
  base::Result<std::vector<std::string>> ListImages(const base::Context&, const std::string&,
                                                    const std::string&) override {
    return std::vector<std::string>{};
  }
  base::Status RemoveImage(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }

 private:
  const testing::LocalUser& u_;
  std::string sock_;
};

std::string ErrorID(const base::Err& e) {
  const auto* c = base::As<errors::Error>(e);
  return c ? c->id + ": " + c->sentence : e.Message();
}

TEST(ReadOnlySQL, PostgresItselfRefusesEveryWriteWhileSelectsAnswerInTheirShapeAndLimits) {
  testing::LocalUser user;
  if (!user.Valid() || ::access((kBin + "initdb").c_str(), X_OK) != 0 || ::access("/usr/bin/psql", X_OK) != 0)
    GTEST_SKIP() << "needs root and postgresql-15";
  testing::TempDir dir("qvsql");
  ::chmod(dir.path().c_str(), 0755);
  const std::string pgdata = dir / "pg", sock = dir / "sock";
  fs::create_directories(pgdata);
  fs::create_directories(sock);
  ::chown(pgdata.c_str(), user.uid(), user.gid());
  ::chown(sock.c_str(), user.uid(), user.gid());

  AppRegistry apps(dir / "projects", base::Logger::Discard());
  Project p;
  p.id = "abcdefgh";
  p.name = "shop";
  p.kind = "node";
  ASSERT_TRUE(apps.Lock().Insert(p));
  auto secrets = keys::Open(dir / "secrets");
  ASSERT_TRUE(secrets) << secrets.error().Message();
  keys::Store* store = secrets->get();
  LocalPostgres engine(user, sock);
  build::Builder builder;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "service-images.json",
                                    R"({"postgres":{"pin":"reg/postgres@sha256:1","ref":"quorvane.local/service/postgres@sha256:1"}})",
                                    0600));
  AppServices services(fixture::StandInServices(dir.path(), apps, store, engine, builder, 20s));
  ReadOnlySQL sql(apps, services);
  const base::Context bg = base::Context::Background();

  // No Postgres turned on: nothing to read.
  auto none = sql.SQL(bg, p.id, "SELECT 1");
  ASSERT_FALSE(none);
  EXPECT_EQ(base::As<errors::Error>(none.error())->id, "QV-DATABASE-011");

  // The app's database, made as the service image makes it: owner app with
  // the service's own password, database app.
  ASSERT_TRUE(apps.Update(p.id, [](Project& r) { r.database = ServiceWith(nullptr, "postgres", true); }));
  auto pw = services.ServicePassword(p.id, "postgres", true);
  ASSERT_TRUE(pw);
  dir.Write("pw", *pw, 0644);
  ASSERT_TRUE(As(user, {kBin + "initdb", "-D", pgdata, "-U", "app", "--auth=scram-sha-256", "--pwfile=" + (dir / "pw")})
                  .exit.Success());
  ASSERT_TRUE(As(user, {kBin + "pg_ctl", "-D", pgdata, "-w", "-l", pgdata + "/log", "-o",
                        "-c listen_addresses= -k " + sock, "start"})
                  .exit.Success());
  struct Stop {
    const testing::LocalUser& u;
    std::string d;
    ~Stop() { As(u, {kBin + "pg_ctl", "-D", d, "-m", "immediate", "-w", "stop"}); }
  } stop{user, pgdata};
  auto owner = [&](const std::string& q) {
    base::Command c;
    c.argv = {"/usr/bin/psql", "-X", "-qAt", "-h", sock, "-U", "app", "-d", "app", "-v", "ON_ERROR_STOP=1", "-c", q};
    c.env = {"PGPASSWORD=" + *pw};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(bg);
    return r && r->exit.Success() ? r->out : "failed: " + (r ? r->err : r.error().Message());
  };
  {
    base::Command c;
    c.argv = {"/usr/bin/createdb", "-h", sock, "-U", "app", "app"};
    c.env = {"PGPASSWORD=" + *pw};
    auto r = c.Run(bg);
    ASSERT_TRUE(r && r->exit.Success());
  }
  ASSERT_EQ(owner("CREATE TABLE notes (id serial PRIMARY KEY, body text); INSERT INTO notes (body) VALUES ('one');"
                  "CREATE FUNCTION wipe() RETURNS int LANGUAGE sql SECURITY DEFINER AS 'DELETE FROM notes RETURNING 1';"
                  "GRANT EXECUTE ON FUNCTION wipe() TO PUBLIC;"
                  "CREATE SCHEMA auth; CREATE TABLE auth.users (email text); INSERT INTO auth.users VALUES ('a@b');"
                  "CREATE SCHEMA shop; CREATE TABLE shop.items (n int); INSERT INTO shop.items VALUES (7);"),
            "");
  ASSERT_TRUE(services.EnsureServices(bg, p.id, 3));

  // The first query meets no role, makes it and answers on its second try;
  // the query's trailing semicolons and blanks go.
  auto first = sql.SQL(bg, p.id, "SELECT 1 AS n;;  \n");
  ASSERT_TRUE(first) << ErrorID(first.error());
  EXPECT_EQ(first->dump(), R"({"columns":["n"],"rows":[["1"]],"truncated":false})");
  EXPECT_EQ(owner("SELECT rolsuper, rolcreaterole, rolconnlimit FROM pg_roles WHERE rolname = 'quorvane_ro'"), "f|f|3\n");

  struct Read {
    const char* query;
    const char* answer;
  };
  const Read reads[] = {
      {"SELECT id, body, NULL AS none, '' AS empty, E'a,\"b\"\\nc' AS odd FROM notes",
       R"({"columns":["id","body","none","empty","odd"],"rows":[["1","one",null,"","a,\"b\"\nc"]],"truncated":false})"},
      // A schema made after the role: the grants before each query reach it.
      {"SELECT n FROM shop.items", R"({"columns":["n"],"rows":[["7"]],"truncated":false})"},
      {"SELECT 1 AS a WHERE false", R"({"columns":["a"],"rows":[],"truncated":false})"},
  };
  for (const Read& r : reads) {
    auto got = sql.SQL(bg, p.id, r.query);
    ASSERT_TRUE(got) << r.query << ": " << ErrorID(got.error());
    EXPECT_EQ(got->dump(), r.answer) << r.query;
  }
  // 1000 rows fit; past them, and past 100 KiB, the answer is cut to whole
  // rows and says so.
  for (auto [query, rows, truncated] :
       {std::tuple{"SELECT g FROM generate_series(1, 1000) g", size_t{1000}, false},
        std::tuple{"SELECT g FROM generate_series(1, 5000) g", size_t{1000}, true}}) {
    auto got = sql.SQL(bg, p.id, query);
    ASSERT_TRUE(got) << ErrorID(got.error());
    EXPECT_EQ((*got)["rows"].size(), rows) << query;
    EXPECT_EQ((*got)["truncated"], truncated) << query;
  }
  auto big = sql.SQL(bg, p.id, "SELECT repeat('x', 1000) AS x FROM generate_series(1, 200)");
  ASSERT_TRUE(big) << ErrorID(big.error());
  EXPECT_EQ((*big)["truncated"], true);
  // 4 bytes of header, then 1003 a row: 102 whole rows in 102400 bytes.
  EXPECT_EQ((*big)["rows"].size(), 102u);
  for (const auto& row : (*big)["rows"]) EXPECT_EQ(row[0].get<std::string>().size(), 1000u);

  // Every write, however it is dressed, is refused by the server.
  const char* writes[] = {
      "DELETE FROM notes",
      "UPDATE notes SET body = 'two'",
      "WITH gone AS (DELETE FROM notes RETURNING *) SELECT * FROM gone",
      "SELECT wipe()",
      "SELECT nextval('notes_id_seq')",
      "SELECT 1; DELETE FROM notes",
      "CREATE TABLE more (a int)",
      "COPY notes TO STDOUT",
      "SET ROLE app",
      "SELECT set_config('transaction_read_only', 'off', true), (SELECT count(*) FROM (SELECT wipe()) w)",
      "SELECT 1) AS q; COMMIT; DELETE FROM notes; SELECT * FROM (SELECT 1",
      "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE usename = 'app'",
      "SELECT email FROM auth.users",
  };
  for (const char* w : writes) {
    auto got = sql.SQL(bg, p.id, w);
    ASSERT_FALSE(got) << w << " answered " << got->dump();
    const auto* e = base::As<errors::Error>(got.error());
    ASSERT_NE(e, nullptr) << w << ": " << got.error().Message();
    EXPECT_EQ(e->id, "QV-DATABASE-012") << w << ": " << e->sentence;
  }
  // What a function may make in the transaction goes with its rollback.
  auto made = sql.SQL(bg, p.id, "SELECT lo_create(0)");
  ASSERT_TRUE(made) << ErrorID(made.error());
  EXPECT_EQ(owner("SELECT body FROM notes; SELECT count(*) FROM pg_tables WHERE tablename = 'more';"
                  "SELECT last_value FROM notes_id_seq; SELECT count(*) FROM pg_largeobject_metadata"),
            "one\n0\n1\n0\n")
      << "a refused write changed the data";

  // A query past its 10 seconds is stopped by the server.
  auto slow = sql.SQL(bg, p.id, "SELECT pg_sleep(12)");
  ASSERT_FALSE(slow);
  EXPECT_NE(base::As<errors::Error>(slow.error())->sentence.find("it ran longer than 10 seconds, so it was stopped"),
            std::string::npos)
      << ErrorID(slow.error());
}

}  // namespace
}  // namespace qv::daemon
