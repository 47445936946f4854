// The database's tools run in its sandbox: a dump streamed out of the exec
// through the room check, a load streamed into it, and a tool's refusal as
// its own last line. The engine is the stand-in whose exec runs this
// computer's tools against a Postgres of the test's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "cmd/qvd/daemon/testing/local_postgres_test.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/testing/services_fixture_test.h"
#include "qvd/backup/errors.h"
#include "qvd/keys/keys.h"
#include "testing/local_user.h"
#include "testing/postgres.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole file, or "" when it can't be read.
std::string Slurp(const std::string& p) { return base::ReadFile(p, size_t{1} << 30).value_or(""); }

TEST(PgToolsIn, DumpAndLoadStreamThroughTheSandboxAndAFullRoomOrARefusalEndsThem) {
  testing::LocalUser user;
  if (!user.Valid() || !testing::TestPostgres::Available() || ::access("/usr/bin/pg_dump", X_OK) != 0)
    GTEST_SKIP() << "needs root and postgresql-15";
  const base::Context bg = base::Context::Background();
  testing::TempDir dir{"qvtools"};
  ::chmod(dir.path().c_str(), 0755);
  AppRegistry apps{dir / "projects", base::Logger::Discard()};
  auto secrets = keys::Open(dir / "secrets");
  ASSERT_TRUE(IsOk(secrets));
  build::Builder builder;
  testing::TestPostgres db(user, dir / "pg");
  ASSERT_EQ(db.Start("pw-of-app"), "");
  ASSERT_EQ(db.Create("app"), "");
  ASSERT_EQ(db.Create("copy"), "");
  ASSERT_TRUE(db.Sql("CREATE TABLE notes (id int PRIMARY KEY, body text);"
                     "INSERT INTO notes SELECT g, repeat('n', 200) || g FROM generate_series(1, 3000) g;",
                     "app"));
  fixture::LocalPostgres engine(user, db.Sock());
  AppServices services(fixture::StandInServices(dir.path(), apps, secrets->get(), engine, builder, 20s));
  const backup::PgTools tools = services.PgToolsIn("quorvane-svc-abcdefgh-postgres");
  const ServiceAddress a{"quorvane-svc-abcdefgh-postgres", "10.92.3.250", 5432, "app", "pw-of-app", "app"};

  // Out in pieces through the room, into a file of the dump's format.
  const std::string dump = dir / "postgres.dump";
  ASSERT_TRUE(IsOk(backup::DumpPostgres(bg, tools, InSandbox(a), dump, backup::ComputerRoom(dir.path()))));
  EXPECT_EQ(Slurp(dump).substr(0, 5), "PGDMP");
  // A dump past the room ends there and leaves nothing.
  auto full = backup::DumpPostgres(bg, tools, InSandbox(a), dir / "full.dump", backup::Room{512, 9000});
  ASSERT_FALSE(full);
  ASSERT_NE(base::As<backup::NoSpaceError>(full.error()), nullptr) << full.error().Message();
  EXPECT_FALSE(fs::exists(dir / "full.dump"));

  // In through the exec's standard input, every row there.
  backup::PgTarget into = InSandbox(a);
  into.db = "copy";
  ASSERT_TRUE(IsOk(backup::LoadPostgres(bg, tools, into, dump, false)));
  auto rows = db.Sql("SELECT count(*), sum(length(body)) FROM notes", "copy");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, *db.Sql("SELECT count(*), sum(length(body)) FROM notes", "app"));

  // A refusal is the tool's own last line, and the password was never an
  // argument the tool could show.
  ServiceAddress wrong = a;
  wrong.password = "not-the-password";
  auto denied = backup::DumpPostgres(bg, tools, InSandbox(wrong), dir / "denied.dump", backup::ComputerRoom(dir.path()));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Message().starts_with("pg_dump: ")) << denied.error().Message();
  EXPECT_EQ(denied.error().Message().find("not-the-password"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "denied.dump"));
}

}  // namespace
}  // namespace qv::daemon
