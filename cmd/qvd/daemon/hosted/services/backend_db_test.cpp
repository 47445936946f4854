// The Backend database's setup: its statements as text, its files on disk,
// and the whole setup after a start run for real against Debian's Postgres
// made the way the Backend's Postgres stand-in makes its cluster (its
// administrator supabase_admin, the roles, schemas and extensions of
// scripts/standins/supabase-init.sql), on a socket folder of the test's own.
#include "cmd/qvd/daemon/hosted/services/backend_db.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "cmd/qvd/daemon/testing/local_postgres_test.h"
#include "cmd/qvd/daemon/hosted/services/pg_conn.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/testing/services_fixture_test.h"
#include "core/errors/errors.h"
#include "qvd/backend/secrets.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "testing/local_user.h"
#include "testing/postgres.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(BackendDBStatements, TheSetupInItsOrderWithNamesQuoted) {
  std::map<std::string, std::string> none;
  auto sql = SupabaseSetupSQL(nullptr, "app-password", none);
  ASSERT_TRUE(IsOk(sql));
  ASSERT_EQ(sql->size(), 11u);
  EXPECT_EQ((*sql)[0],
            "DO $$BEGIN\n  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'app') THEN\n    CREATE ROLE "
            "\"app\";\n  END IF;\nEND$$");
  EXPECT_TRUE((*sql)[1].starts_with("ALTER ROLE \"app\" WITH SUPERUSER LOGIN PASSWORD 'SCRAM-SHA-256$4096:"));
  EXPECT_EQ((*sql)[1].find("app-password"), std::string::npos) << "only the verifier reaches the database";
  EXPECT_EQ((*sql)[2], "ALTER DATABASE \"app\" OWNER TO \"app\"");
  EXPECT_EQ((*sql)[3], "GRANT CREATE ON DATABASE \"app\" TO supabase_storage_admin, supabase_etl_admin");
  EXPECT_EQ((*sql)[4], "GRANT ALL ON DATABASE \"app\" TO postgres, dashboard_user");
  EXPECT_TRUE((*sql)[5].starts_with("CREATE OR REPLACE FUNCTION extensions.pgrst_ddl_watch_app()"));

  // Every role with a password gets its statement, in the table's order.
  auto all = SupabaseSetupSQL(nullptr, "pw", {{"supabase_storage_admin", "c"}, {"authenticator", "a"},
                                               {"supabase_auth_admin", "b"}});
  ASSERT_TRUE(IsOk(all));
  ASSERT_EQ(all->size(), 14u);
  EXPECT_TRUE((*all)[11].starts_with("ALTER ROLE \"authenticator\" WITH PASSWORD 'SCRAM-SHA-256$"));
  EXPECT_TRUE((*all)[12].starts_with("ALTER ROLE \"supabase_auth_admin\" WITH PASSWORD "));
  EXPECT_TRUE((*all)[13].starts_with("ALTER ROLE \"supabase_storage_admin\" WITH PASSWORD "));

  // A compose file names the role and the database: quotes are doubled,
  // and a role name holding "$$" can't end the block's quote.
  DatabaseConf shop;
  shop.user = "sh'o\"p$$";
  shop.db = "my\"db";
  auto q = SupabaseSetupSQL(&shop, "pw", none);
  ASSERT_TRUE(IsOk(q));
  EXPECT_EQ((*q)[0],
            "DO $qv0$BEGIN\n  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'sh''o\"p$$') THEN\n"
            "    CREATE ROLE \"sh'o\"\"p$$\";\n  END IF;\nEND$qv0$");
  EXPECT_EQ((*q)[2], "ALTER DATABASE \"my\"\"db\" OWNER TO \"sh'o\"\"p$$\"");
  EXPECT_EQ((*q)[6], "ALTER FUNCTION extensions.pgrst_ddl_watch_app() OWNER TO \"sh'o\"\"p$$\"");
}

TEST(BackendDBFiles, TheRootKeyIsPrivateAndItsUsersAndTheOthersReadable) {
  testing::TempDir dir("qvsbfiles");
  const std::string folder = dir / "services/supabase-files";
  const std::string key(64, 'a');
  std::vector<std::pair<std::string, int64_t>> given;
  auto chown = [&](const std::string& path, int64_t id) -> base::Status {
    given.emplace_back(path, id);
    return base::Ok();
  };
  ASSERT_TRUE(IsOk(WriteSupabaseFiles(folder, 220006, key, chown)));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& [name, mode] : {std::pair{"pgsodium_root.key", 0600u}, std::pair{"passwd", 0644u},
                                   std::pair{"group", 0644u}, std::pair{"pg_hba.conf", 0644u}}) {
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
    EXPECT_FALSE(fs::exists(folder + "/" + name + ".tmp")) << name;
  }
  EXPECT_EQ(*base::ReadFile(folder + "/pgsodium_root.key", 100), key + "\n");
  // Only the key changes owner, before it takes its name.
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].first, folder + "/pgsodium_root.key.tmp");
  EXPECT_EQ(given[0].second, 220006);

  // A refused owner change leaves neither the new key nor its temporary
  // file; the old key stays.
  auto refuse = [](const std::string&, int64_t) -> base::Status { return base::New("not allowed"); };
  base::Status st2 = WriteSupabaseFiles(folder, 220006, std::string(64, 'b'), refuse);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "not allowed");
  EXPECT_FALSE(fs::exists(folder + "/pgsodium_root.key.tmp"));
  EXPECT_EQ(*base::ReadFile(folder + "/pgsodium_root.key", 100), key + "\n");
}

// Notifications on one session of supabase_admin's.
class Listener {
 public:
  Listener(const std::string& sock, const std::string& password) {
    c_ = PQconnectdb(PgConnInfo(sock, 5432, "supabase_admin", password, "app").c_str());
    if (PQstatus(c_) == CONNECTION_OK) PQclear(PQexec(c_, "LISTEN pgrst"));
  }
  ~Listener() { PQfinish(c_); }
  bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
  // The payloads that came within the wait.
  std::vector<std::string> Got(std::chrono::milliseconds wait = 1500ms) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{PQsocket(c_), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) PQconsumeInput(c_);
      while (PGnotify* n = PQnotifies(c_)) {
        out.emplace_back(n->extra);
        PQfreemem(n);
      }
    }
    return out;
  }

 private:
  PGconn* c_;
};

// The app "shop" with its Backend on and its database on the Backend's
// image, its services over a Postgres of the test's own that is made as the
// stand-in makes its cluster.
class BackendDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user.Valid() || !testing::TestPostgres::Available() || ::access("/usr/bin/psql", X_OK) != 0)
      GTEST_SKIP() << "needs root and postgresql-15";
    p.id = "abcdefgh";
    p.name = "shop";
    p.kind = "node";
    p.database = DatabaseConf{};
    p.database->postgres = p.database->supabase = p.database->backend = true;
    ASSERT_TRUE(apps.Lock().Insert(p));
    auto opened = keys::Open(dir / "secrets");
    ASSERT_TRUE(IsOk(opened));
    secrets = std::move(*opened);
    auto pw = backend::KeptSecret(*secrets, p.id, backend::kAdminPassword, true, backend::RandomSecret);
    ASSERT_TRUE(IsOk(pw));
    admin = *pw;
    ASSERT_TRUE(base::WriteFileAtomic(
        dir / "service-images.json",
        R"({"supabase":{"pin":"reg/supabase@sha256:2","ref":"quorvane.local/service/supabase@sha256:2"}})", 0600));
    db = std::make_unique<testing::TestPostgres>(user, dir.path(), "supabase_admin");
    ASSERT_EQ(db->Start(admin), "");
    ASSERT_EQ(db->Create("app"), "");
    auto init = base::ReadFile(QV_STANDINS_DIR "/supabase-init.sql", 1 << 20);
    ASSERT_TRUE(IsOk(init));
    auto made = db->Sql(*init, "app");
    ASSERT_TRUE(IsOk(made)) << made.error().Message();

    engine = std::make_unique<fixture::LocalPostgres>(user, sock);
    AppServices::Uses u = fixture::StandInServices(dir.path(), apps, secrets.get(), *engine, builder, 20s);
    u.pins = [] { return std::map<std::string, std::string>{{"supabase", "reg/supabase@sha256:2"}}; };
    u.chown = [this](const std::string& path, int64_t id) -> base::Status {
      chowned.emplace_back(path, id);
      return base::Ok();
    };
    u.log = base::Logger();
    services = std::make_unique<AppServices>(std::move(u));
  }

  std::string Secret(std::string_view name) {
    auto v = secrets->Values(p.id, keys::kPrivate);
    return v && v->count(std::string(name)) ? v->at(std::string(name)) : "";
  }
  // Whether role logs in to the app's database with password.
  bool LogsIn(const std::string& role, const std::string& password) {
    auto s = PgSession::Open(bg, PgConnInfo(sock, 5432, role, password, "app"), std::chrono::steady_clock::now() + 10s);
    return s.has_value();
  }
  std::string Sql(const std::string& q) {
    auto r = db->Sql(q, "app");
    return r ? *r : "failed: " + r.error().Message();
  }
  // q run as the app's own role, as its code would.
  std::string AsApp(const std::string& q) {
    auto s = PgSession::Open(bg, PgConnInfo(sock, 5432, "app", *services->ServicePassword(p.id, "postgres", false), "app"),
                             std::chrono::steady_clock::now() + 10s);
    if (!s) return s.error().Message();
    base::Status st = (*s)->Exec(bg, q, std::chrono::steady_clock::now() + 10s);
    return st ? "" : st.error().Message();
  }

  const base::Context bg = base::Context::Background();
  testing::LocalUser user;
  testing::TempDir dir{"qvsbdb"};
  const std::string sock = dir / "sock";
  AppRegistry apps{dir / "projects", base::Logger::Discard()};
  Project p;
  std::unique_ptr<keys::Store> secrets;
  std::string admin;
  build::Builder builder;
  std::unique_ptr<testing::TestPostgres> db;
  std::unique_ptr<fixture::LocalPostgres> engine;
  std::unique_ptr<AppServices> services;
  std::vector<std::pair<std::string, int64_t>> chowned;
  fixture::LogLines log;
};

TEST_F(BackendDatabase, EachStartSetsTheDatabaseUpForTheBackendsServices) {
  ASSERT_TRUE(IsOk(services->StartServiceAs(bg, p.id, 3, "postgres", false)));

  // The container was given the administrator's login and its files.
  ASSERT_EQ(engine->started.size(), 1u);
  const runtime::Spec& spec = engine->started[0];
  EXPECT_EQ(spec.Env, (std::vector<std::string>{"POSTGRES_USER=supabase_admin", "POSTGRES_DB=app",
                                                "POSTGRES_PASSWORD=" + admin, "PGDATA=/var/lib/postgresql/data"}));
  const std::string files = dir / "projects/abcdefgh/services/supabase-files";
  ASSERT_EQ(spec.Mounts.size(), 5u);
  EXPECT_EQ(spec.Mounts[4].Source, files + "/pgsodium_root.key");
  EXPECT_EQ(*base::ReadFile(files + "/pgsodium_root.key", 100), Secret(backend::kRootKey) + "\n");
  EXPECT_EQ(*base::ReadFile(files + "/passwd", 1000),
            "root:x:0:0:root:/root:/sbin/nologin\npostgres:x:220006:220006:PostgreSQL:/var/lib/postgresql:/sbin/nologin\n");
  ASSERT_EQ(chowned.size(), 1u);
  EXPECT_EQ(chowned[0], (std::pair<std::string, int64_t>{files + "/pgsodium_root.key.tmp", 220006}));

  // The app's role owns its database and logs in with its own password;
  // the services' roles log in with theirs; only verifiers are stored.
  EXPECT_EQ(Sql("SELECT rolsuper, rolcanlogin FROM pg_roles WHERE rolname = 'app'"), "t|t\n");
  EXPECT_EQ(Sql("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'app'"), "app\n");
  EXPECT_EQ(Sql("SELECT has_database_privilege('supabase_storage_admin', 'app', 'CREATE'), "
                "has_database_privilege('supabase_etl_admin', 'app', 'CREATE'), "
                "has_database_privilege('dashboard_user', 'app', 'CREATE, CONNECT, TEMPORARY'), "
                "has_database_privilege('postgres', 'app', 'CREATE, CONNECT, TEMPORARY')"),
            "t|t|t|t\n");
  EXPECT_EQ(Sql("SELECT e.evtname, e.evtevent, pg_get_userbyid(f.proowner) FROM pg_event_trigger e JOIN pg_proc f ON "
                "f.oid = e.evtfoid ORDER BY 1"),
            "pgrst_ddl_watch_app|ddl_command_end|app\npgrst_drop_watch_app|sql_drop|app\n");
  EXPECT_TRUE(LogsIn("app", *services->ServicePassword(p.id, "postgres", false)));
  const std::string authenticator = Secret("SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD");
  ASSERT_EQ(authenticator.size(), 43u);
  EXPECT_TRUE(LogsIn("authenticator", authenticator));
  EXPECT_TRUE(LogsIn("supabase_auth_admin", Secret("SERVICE_SUPABASE_AUTH_ADMIN_PASSWORD")));
  EXPECT_TRUE(LogsIn("supabase_storage_admin", Secret("SERVICE_SUPABASE_STORAGE_ADMIN_PASSWORD")));
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_authid WHERE rolname IN ('app', 'authenticator', 'supabase_auth_admin', "
                "'supabase_storage_admin') AND rolpassword LIKE 'SCRAM-SHA-256$%'"),
            "4\n");

  // The Data API hears of the app's schema changes, not of the Backend's
  // own schemas, and of an asked reload.
  Listener listen(sock, admin);
  ASSERT_TRUE(listen.ok());
  EXPECT_EQ(AsApp("CREATE TABLE public.notes (id serial PRIMARY KEY, body text)"), "");
  EXPECT_EQ(listen.Got(), std::vector<std::string>{"reload schema"});
  EXPECT_EQ(AsApp("CREATE TABLE auth.sessions_seen (n int); DROP TABLE auth.sessions_seen"), "");
  EXPECT_EQ(listen.Got(), std::vector<std::string>{});
  EXPECT_EQ(AsApp("CREATE TEMPORARY TABLE scratch (n int); DROP TABLE scratch"), "");
  EXPECT_EQ(listen.Got(), std::vector<std::string>{});
  services->ReloadSchema(bg, p.id, false);
  EXPECT_EQ(listen.Got(), std::vector<std::string>{"reload schema"});
  // With the watch made again first, whose own statements are schema
  // changes of the extensions schema, that tells it too.
  services->ReloadSchema(bg, p.id, true);
  std::vector<std::string> again = listen.Got();
  EXPECT_FALSE(again.empty());
  for (const std::string& n : again) EXPECT_EQ(n, "reload schema");

  // Every start runs the setup again: a role password changed in the
  // store is the one the role logs in with afterwards.
  ASSERT_TRUE(IsOk(secrets->Set(p.id, "SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD", keys::kPrivate, "a-new-one")));
  ASSERT_TRUE(IsOk(services->StartServiceAs(bg, p.id, 3, "postgres", false)));
  EXPECT_TRUE(LogsIn("authenticator", "a-new-one"));
  EXPECT_FALSE(LogsIn("authenticator", authenticator));
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_event_trigger"), "2\n");

  // A fresh database for a restore: empty, owned by the app, with the
  // services' grants.
  ASSERT_TRUE(IsOk(services->SupabaseFreshFor(bg, p.id)));
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE tablename = 'notes'"), "0\n");
  EXPECT_EQ(Sql("SELECT pg_get_userbyid(datdba), has_database_privilege('supabase_storage_admin', 'app', 'CREATE') "
                "FROM pg_database WHERE datname = 'app'"),
            "app|t\n");
  EXPECT_FALSE(log.Contains(admin));
  EXPECT_FALSE(log.Contains("reload the Data API"));
}

TEST_F(BackendDatabase, ABrokenRootKeyOrAFailingStatementStartsNothingUsable) {
  // A root key of the wrong form: no container is made.
  ASSERT_TRUE(IsOk(secrets->Set(p.id, backend::kRootKey, keys::kPrivate, "ABC")));
  base::Status st = services->StartServiceAs(bg, p.id, 3, "postgres", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-MACHINE-004");
  EXPECT_TRUE(engine->started.empty());
  EXPECT_TRUE(log.Contains("the database's root key isn't 64 hex digits"));

  // A grant to a role the database lacks fails the setup, which the start
  // reports with the database's log; the error names the statement.
  ASSERT_TRUE(IsOk(secrets->Delete(p.id, backend::kRootKey)));
  EXPECT_EQ(Sql("DROP OWNED BY dashboard_user; DROP ROLE dashboard_user"), "");
  st = services->StartServiceAs(bg, p.id, 3, "postgres", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-DATABASE-008");
  EXPECT_FALSE(services->ServiceTracked(p.id, "postgres"));
  base::Status grant = SupabaseSetup(bg, sock, 5432, &*p.database, admin, {}, "pw");
  ASSERT_FALSE(grant);
  EXPECT_TRUE(grant.error().Message().starts_with("supabase setup (GRANT): ")) << grant.error().Message();
  base::Status login = SupabaseExec(bg, sock, 5432, "wrong", "app", {"SELECT 1"});
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Message().starts_with("supabase_admin's login on " + sock + ":5432: "))
      << login.error().Message();
}

}  // namespace
}  // namespace qv::daemon
