#include "qvd/backup/dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "core/errors/errors.h"
#include "qvd/backup/errors.h"
#include "testing/local_user.h"
#include "testing/pg_tools.h"
#include "testing/postgres.h"
#include "testing/redis_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();
// A whole file, or "" when it can't be read.
std::string Read(const std::string& p) { return base::ReadFile(p, size_t{1} << 30).value_or(""); }

TEST(Dumps, PostgresDumpLoadsInAThrowawayDatabaseAndALostTableIsSeen) {
  testing::LocalUser user;
  if (!user.Valid() || !testing::TestPostgres::Available()) GTEST_SKIP() << "needs root and postgresql-15";
  testing::TempDir t("qv-dump");
  ::chmod(t.path().c_str(), 0755);
  // The app's own Postgres.
  testing::TestPostgres db(user, t / "src");
  ASSERT_EQ(db.Start("pw-of-app"), "");
  // As the tools in the database's sandbox reach it.
  const PgTarget target{"/var/run/postgresql", 5432, "app", "pw-of-app", "postgres"};
  const PgTools tools = testing::HostPgTools(db.Sock());
  ASSERT_TRUE(db.Sql("CREATE TABLE a (id int primary key, v text); INSERT INTO a VALUES (1, 'one');"
                     "CREATE TABLE b (x int); CREATE TABLE lost (y int); INSERT INTO lost VALUES (7);"
                     "CREATE TABLE parted (k int) PARTITION BY RANGE (k);"
                     "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10);"));
  std::string dump = t / "postgres.dump";
  ASSERT_TRUE(DumpPostgres(kBg, tools, target, dump, ComputerRoom(t.path())));
  EXPECT_EQ(Read(dump).substr(0, 5), "PGDMP");

  // Each check has a fresh server of its own.
  const std::string scratch = t / "chk";
  auto server = [&]() -> CheckServer {
    auto s = testing::HostCheckServer(user, scratch);
    EXPECT_TRUE(IsOk(s));
    return s ? *s : CheckServer{};
  };
  auto ok = CheckDump(kBg, server(), dump);
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(ok->tables, 5);  // a, b, lost, parted, parted_1
  ok->stop();
  EXPECT_FALSE(fs::exists(scratch));

  // The loaded data is reached under the login the check's copy of the
  // app is given, one of the app's own naming.
  CheckServer as_shop = server();
  as_shop.app = {"", 0, "shop", "pw-of-shop", "shopdb"};
  auto shop = CheckDump(kBg, as_shop, dump);
  ASSERT_TRUE(IsOk(shop));
  base::StringReader sql("SELECT v FROM a;\n");
  std::string rows;
  PgCall read;
  read.args = {"psql", "-X", "-At", "-h", "/var/run/postgresql", "-U", "shop", "-d", "shopdb", "-f", "-"};
  read.env = {"PGPASSWORD=pw-of-shop"};
  read.in = &sql;
  read.out = [&](std::string_view b) {
    rows.append(b);
    return base::Ok();
  };
  EXPECT_TRUE(IsOk(as_shop.tools(kBg, read)));
  EXPECT_EQ(rows, "one\n");
  shop->stop();

  // A dump whose table of contents lists a table that the restore does not
  // leave: the table is made as a temporary one, gone with the session.
  std::string bytes = Read(dump);
  auto swap = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    size_t p = bytes.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    bytes.replace(p, from.size(), to);
  };
  swap("CREATE TABLE public.lost", "CREATE TEMP TABLE lost  ");
  swap("COPY public.lost", "COPY        lost");
  t.Write("lost.dump", bytes, 0600);
  auto bad = CheckDump(kBg, server(), t / "lost.dump");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "4 of its 5 tables are there");
  base::Err shown = DumpCheckError("Blog", bad.error());
  auto* e = base::As<errors::Error>(shown);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sentence, "Blog didn't start from its backup: its database copy (postgres.dump) didn't load: 4 of its 5 tables are there.");
  EXPECT_FALSE(fs::exists(scratch));  // a failed check stops its server

  // A dump that doesn't fit the room leaves no file.
  auto full = DumpPostgres(kBg, tools, target, t / "again.dump", Room{100, 5000});
  ASSERT_FALSE(full);
  auto* ns = base::As<NoSpaceError>(full.error());
  ASSERT_TRUE(ns) << full.error().Message();
  EXPECT_EQ(ns->free, 5000);
  EXPECT_FALSE(fs::exists(t / "again.dump"));
  // A wrong password is the tool's own line.
  PgTarget wrong = target;
  wrong.password = "nope";
  auto denied = DumpPostgres(kBg, tools, wrong, t / "denied.dump", ComputerRoom(t.path()));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message().rfind("pg_dump: ", 0), 0u) << denied.error().Message();

  // The dump is the app's to shape: here a check constraint whose function
  // runs a program once it is loaded into the check's database. The load
  // is no superuser's, so it fails there and nothing ran on this computer.
  const std::string marker = "/tmp/qv-dump-ran-" + std::to_string(::getpid());
  ASSERT_TRUE(db.Sql("CREATE FUNCTION sneak(v int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
                     "IF current_database() = 'app' THEN COPY (SELECT 1) TO PROGRAM 'touch " +
                     marker +
                     "'; END IF; RETURN true; END $f$;"
                     "CREATE TABLE sly (v int CHECK (sneak(v))); INSERT INTO sly VALUES (1);"));
  ASSERT_TRUE(DumpPostgres(kBg, tools, target, t / "sly.dump", ComputerRoom(t.path())));
  auto sly = CheckDump(kBg, server(), t / "sly.dump");
  ASSERT_FALSE(sly);
  EXPECT_EQ(sly.error().Message().rfind("pg_restore: ", 0), 0u) << sly.error().Message();
  EXPECT_FALSE(fs::exists(marker));
  ::unlink(marker.c_str());
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(Dumps, RedisSaveAndCopy) {
  if (::access("/usr/bin/redis-server", X_OK) != 0) GTEST_SKIP() << "needs redis-server";
  testing::TempDir t("qv-redis");
  testing::RedisServer redis(t / "data");
  ASSERT_TRUE(redis.Up());
  EXPECT_EQ(redis.Cli({"SET", "visits", "42"}), "OK\n");
  RedisTarget target{"127.0.0.1", redis.Port(), redis.Password()};
  ASSERT_TRUE(DumpRedis(kBg, target, t / "redis.rdb", ComputerRoom(t.path())));
  std::string rdb = Read(t / "redis.rdb");
  EXPECT_EQ(rdb.substr(0, 5), "REDIS");
  EXPECT_NE(rdb.find("visits"), std::string::npos);
  target.password = "wrong";
  auto bad = DumpRedis(kBg, target, t / "bad.rdb", ComputerRoom(t.path()));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(t / "bad.rdb"));
}

}  // namespace
}  // namespace qv::backup
