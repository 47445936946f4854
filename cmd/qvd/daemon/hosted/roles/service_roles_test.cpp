// The roles a dump names: the scanner over a dump's SQL, the table of
// contents, the commands that make the roles, and the role SQL run by a
// real Postgres with hostile names.
#include "cmd/qvd/daemon/hosted/roles/service_roles.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/qvd/daemon/model/record.h"
#include "testing/local_user.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using Names = std::vector<std::string>;

// Each case pairs SQL with the names expected in order of first appearance. Bare names come back
// in lower case (Bob gives bob) while quoted ones keep their case. PUBLIC, DEFAULT and
// CURRENT_USER are keywords rather than roles when they stand bare, so they give no name.
TEST(DumpRoleNames, WhatEachAccessStatementNames) {
  struct Case {
    std::string sql;
    Names want;
  };
  const std::vector<Case> cases = {
      {R"(GRANT SELECT ON TABLE public.t TO PUBLIC, "Report Reader", bob WITH GRANT OPTION;)",
       {"Report Reader", "bob"}},
      {"REVOKE ALL ON TABLE public.t FROM alice CASCADE;", {"alice"}},
      {"GRANT a TO b GRANTED BY c;", {"b", "c"}},
      {"CREATE POLICY p ON public.t AS PERMISSIVE FOR SELECT TO authenticated USING (owner = auth.uid());",
       {"authenticated"}},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE owner1 IN SCHEMA public GRANT SELECT ON TABLES TO reader;",
       {"owner1", "reader"}},
      {"ALTER DEFAULT PRIVILEGES IN SCHEMA public REVOKE ALL ON TABLES FROM GROUP staff;", {"staff"}},
      {R"(SET ROLE "Mixed Case";)", {"Mixed Case"}},
      {"SET ROLE a, b;", {}},
      {"SET SESSION AUTHORIZATION DEFAULT;", {}},
      {"SET SESSION AUTHORIZATION 'owner2';", {"owner2"}},
      {"SET LOCAL ROLE helper;", {"helper"}},
      {"SET statement_timeout = 0;", {}},
      {"GRANT SELECT ON TABLE t TO Bob;", {"bob"}},
      {"GRANT SELECT ON TABLE t TO CURRENT_USER, x;", {"x"}},
      // A TO inside a body, a constant or a comment is no grant's, and one
      // inside parentheses isn't the grant's TO.
      {"CREATE FUNCTION f() RETURNS void AS $fn$ GRANT SELECT ON t TO mallory; $fn$ LANGUAGE sql;", {}},
      {"SELECT 'GRANT x TO eve';", {}},
      {"-- GRANT x TO eve\n/* GRANT y TO eve */ SELECT 1;", {}},
      {"GRANT EXECUTE ON FUNCTION f(to integer) TO runner;", {"runner"}},
      {"  \\connect - otheruser\nGRANT SELECT ON t TO z;", {"z"}},
      {"GRANT SELECT ON t TO bob; GRANT SELECT ON u TO bob, carol;", {"bob", "carol"}},
      {"GRANT SELECT ON t TO $1;", {}},
      {R"(GRANT SELECT ON t TO "x"";DROP TABLE t;--";)", {"x\";DROP TABLE t;--"}},
      {"GRANT SELECT ON t TO E'nope';", {}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed SQL tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(DumpRoleNames(c.sql), c.want) << c.sql;
}

TEST(SqlStatements, TokensDepthsAndQuotes) {
  // The semicolon inside $q$a;b$q$ must not split the statement, and the empty statements between
  // ";;" and the later ";" must leave no entry, so exactly two statements come out.
  auto st = SqlStatements("SELECT f(a, (b)) FROM \"T\" WHERE x = E'it\\'s' AND y = $q$a;b$q$;;  \n; select 2");
  ASSERT_EQ(st.size(), 2u);
  std::vector<std::pair<std::string, int>> got;
  // A parenthesis carries the depth outside it: the one after f is at 0, a is at 1, the inner pair
  // is at 1 and b at 2. FindBare depends on this to pass over a TO inside an argument list.
  for (const auto& t : st[0]) got.emplace_back(t.s, t.depth);
  const std::vector<std::pair<std::string, int>> want = {
      {"select", 0}, {"f", 0},    {"(", 0}, {"a", 1},     {",", 1},    {"(", 1},   {"b", 2},      {")", 1},
      {")", 0},      {"from", 0}, {"T", 0}, {"where", 0}, {"x", 0},    {"=", 0},   {"it's", 0},   {"and", 0},
      {"y", 0},      {"=", 0},    {"a;b", 0}};
  EXPECT_EQ(got, want);
  // Token text has lost its quotes, so only these flags tell the identifier "T" from a bare word,
  // or the constant a;b from SQL. Indexes 10, 14 and 18 are T, it's and a;b.
  EXPECT_TRUE(st[0][10].quoted);
  EXPECT_TRUE(st[0][14].str);
  EXPECT_TRUE(st[0][18].str);
  EXPECT_EQ(st[1][0].s, "select");
  // Unfinished quotes run to the end of the text.
  auto open = SqlStatements("GRANT x TO \"never closed");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].back().s, "never closed");
  EXPECT_EQ(DumpRoleNames("GRANT x TO \"never closed"), Names{"never closed"});
}

TEST(TableOfContents, EntriesTablesAndAccessRules) {
  const std::string toc =
      ";\n; Archive created at 2025-01-01\n;\n"
      "215; 1259 16390 TABLE public t app\n"
      "3301; 0 16390 TABLE DATA public t app\n"
      "216; 1259 16391 TABLE ATTACH public t_part app\n"
      "3302; 0 0 ACL public TABLE t app\n"
      "3303; 3256 16400 POLICY public t p app\n"
      "3304; 826 16401 DEFAULT ACL public DEFAULT PRIVILEGES FOR TABLES app\n"
      "x1; 0 0 ACL public TABLE u app\n"
      "12; 0 ACL\n";
  // Three lines have a description that starts with TABLE, but the DATA and ATTACH ones define no
  // table, so the count is 1 and not 3.
  EXPECT_EQ(DumpTables(toc), 1);
  // "x1" isn't a numeric id and the "12;" line has one number too few before its description, so
  // neither is an entry although both mention ACL. DEFAULT ACL and POLICY count beside plain ACL.
  EXPECT_EQ(RoleEntries(toc), (Names{"3302", "3303", "3304"}));
  auto e = TocEntryOf("3302; 0 0 ACL public TABLE t app");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "3302");
  EXPECT_EQ(e->desc, "ACL public TABLE t app");
  EXPECT_FALSE(TocEntryOf("; 0 0 ACL x"));
}

// The commands a dump's roles take, with pg_restore's answers given.
struct Runner {
  // Canned answers: toc is what the listing prints and sql what the filtered print gives. A test
  // sets them before the run.
  std::string toc, sql;
  std::vector<std::string> ran;
  // Grows together with ran, one element per command, so the same index in both describes the same
  // command.
  std::vector<std::string> stdin_of;
  base::Status Run(const base::Context&, const std::vector<std::string>& args, base::Reader* in, std::string* out) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    ran.push_back(line);
    std::string got;
    // The input is drained to its end or first error. A command without input still records an
    // empty string, which keeps the indexes of ran and stdin_of aligned.
    if (in != nullptr) {
      char b[4096];
      for (;;) {
        auto n = in->Read(b, sizeof b);
        if (!n || *n == 0) break;
        got.append(b, *n);
      }
    }
    stdin_of.push_back(got);
    if (out != nullptr && args == std::vector<std::string>{"pg_restore", "-l"}) *out = toc;
    // Five arguments with -L second is the shape "pg_restore -L list -f -". Other commands leave
    // out untouched.
    if (out != nullptr && args.size() == 5 && args[1] == "-L") *out = sql;
    return base::Ok();
  }
};

TEST(MakeDumpRoles, RunsTheStepsAndMakesOnlyWhatIsMissing) {
  DatabaseConf db;
  db.user = "owner";
  db.db = "shop";
  // Every call gives a new reader at the start of the dump, because the listing and the print each
  // read it through.
  auto open = [] { return base::Result<std::unique_ptr<base::Reader>>(std::make_unique<base::StringReader>("DUMP")); };
  // A fixed value makes the list file's path predictable, so whole command lines can be compared.
  auto hex = [] { return base::Result<std::string>(std::string("0123456789abcdef")); };
  const base::Context bg = base::Context::Background();
  {
    Runner r;
    r.toc = "215; 1259 16390 TABLE public t owner\n";
    auto run = [&](auto&&... a) { return r.Run(a...); };
    ASSERT_TRUE(MakeDumpRoles(bg, run, open, std::nullopt, &db, hex));
    EXPECT_EQ(r.ran, Names{"pg_restore -l"}) << "no access entries: nothing after the listing";
    EXPECT_EQ(r.stdin_of[0], "DUMP");
  }
  {
    Runner r;
    // The owner, public, the pg_ role and the empty quoted name are all dropped from this list,
    // which leaves reader and the name with a doubled quote in it.
    r.sql = "GRANT SELECT ON t TO owner, public, pg_read_all_data, \"\", reader;\nGRANT SELECT ON u TO \"Bad\"\"Name\";";
    auto run = [&](auto&&... a) { return r.Run(a...); };
    // The table of contents is handed in here, so no "pg_restore -l" runs.
    ASSERT_TRUE(MakeDumpRoles(bg, run, open, std::string("7; 0 0 ACL public TABLE t owner\n"), &db, hex));
    const std::string list = "/tmp/quorvane-roles-0123456789abcdef.list";
    // The order matters: the list has to be written before pg_restore reads it, and it is removed
    // before psql starts.
    EXPECT_EQ(r.ran, (Names{"tee " + list, "pg_restore -L " + list + " -f -", "rm -f " + list,
                            "psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -U owner -d shop -f -"}));
    // The list holds just the entry's id and a semicolon, which is enough for pg_restore to select
    // it.
    EXPECT_EQ(r.stdin_of[0], "7;\n");
    EXPECT_EQ(r.stdin_of[1], "DUMP");
    EXPECT_EQ(r.stdin_of[3], CreateRolesSQL({"reader", "Bad\"Name"}));
    EXPECT_EQ(r.stdin_of[3].find("Bad"), std::string::npos) << "names reach the server only as hexadecimal";
  }
  {
    Runner r;
    // Names r0 to r64 are 65 distinct roles, one over kMaxDumpRoles.
    for (int i = 0; i < 65; i++) r.sql += "GRANT SELECT ON t TO r" + std::to_string(i) + ";\n";
    auto run = [&](auto&&... a) { return r.Run(a...); };
    auto st = MakeDumpRoles(bg, run, open, std::string("7; 0 0 ACL public TABLE t owner\n"), &db, hex);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "it names 65 database roles; a restore makes at most 64");
    // The three commands are tee, pg_restore and rm: the limit is checked after the list file is
    // gone and before psql would run.
    EXPECT_EQ(r.ran.size(), 3u) << "nothing is made";
    // Cutting at the last GRANT drops r64 and leaves exactly 64 names, the largest number
    // accepted.
    r.sql = r.sql.substr(0, r.sql.rfind("GRANT"));
    r.ran.clear();
    ASSERT_TRUE(MakeDumpRoles(bg, run, open, std::string("7; 0 0 ACL public TABLE t owner\n"), &db, hex));
    EXPECT_EQ(r.ran.size(), 4u) << "64 are made";
  }
  {
    // A failed print still removes the list file.
    Runner r;
    auto run = [&](const base::Context& c, const std::vector<std::string>& args, base::Reader* in,
                   std::string* out) -> base::Status {
      (void)r.Run(c, args, in, out);
      // The call is recorded before the failure is returned, so ran still shows what follows it.
      // The size check comes first because args[1] needs a second argument.
      if (args.size() > 1 && args[1] == "-L") return base::New("pg_restore: broken");
      return base::Ok();
    };
    auto st = MakeDumpRoles(bg, run, open, std::string("7; 0 0 ACL public TABLE t owner\n"), nullptr, hex);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "pg_restore: broken");
    EXPECT_EQ(r.ran.back(), "rm -f /tmp/quorvane-roles-0123456789abcdef.list");
  }
  // Indexes 8 and 10 are the values after -U and -d. Without a database record both fall back to
  // "app".
  EXPECT_EQ(PgRolesArgs(nullptr)[8], "app");
  EXPECT_EQ(PgRolesArgs(nullptr)[10], "app");
}

TEST(CreateRolesSQL, HostileNamesAreMadeAsTheyAreAndNothingElseRuns) {
  testing::LocalUser user;
  if (!user.Valid() || !testing::TestPostgres::Available()) GTEST_SKIP() << "needs root and postgresql-15";
  testing::TempDir dir{"qvroles"};
  testing::TestPostgres pg(user, dir.path());
  ASSERT_EQ(pg.Start("pw-of-the-test"), "");
  // The table keep is what the hostile names try to drop, and the role already exists beforehand
  // so that the path which skips existing roles is run too.
  ASSERT_TRUE(pg.Sql("CREATE TABLE keep (x int); CREATE ROLE already NOLOGIN;"));
  // The names try to end different quotings: a double-quoted identifier, a single-quoted constant
  // and a dollar-quoted body. The accented one checks that multibyte text survives the trip
  // through hexadecimal.
  const Names hostile = {"x\"; DROP TABLE keep; --", "Robert'); DROP TABLE keep;--", "caf\xc3\xa9 r\xc3\xb4le",
                         "already", "$roles$; DROP TABLE keep; $roles$"};
  // The names as a dump would carry them, through the scanner.
  std::string sql;
  for (const auto& n : hostile) {
    std::string q;
    // Doubling each double quote is how SQL writes one inside a quoted identifier, so a"b is
    // carried as "a""b".
    for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    sql += "GRANT SELECT ON keep TO \"" + q + "\";\n";
  }
  ASSERT_EQ(DumpRoleNames(sql), hostile);
  auto made = pg.Sql(CreateRolesSQL(hostile));
  ASSERT_TRUE(made) << made.error().Message();
  // The built-in pg_ roles and app are left out, with the underscore escaped because LIKE reads a
  // bare one as any character. The "C" collation orders by bytes, as std::sort does below, so the
  // two lists can be compared directly.
  auto roles = pg.Sql(
      "SELECT rolname || '|' || rolcanlogin FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%' AND rolname <> 'app' "
      "ORDER BY rolname COLLATE \"C\"");
  ASSERT_TRUE(roles);
  std::vector<std::string> sorted = hostile;
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (const auto& n : sorted) want += n + "|false\n";
  EXPECT_EQ(*roles, want);
  EXPECT_TRUE(pg.Sql("SELECT count(*) FROM keep")) << "the table is still there";
  // Made again, nothing changes and nothing fails.
  EXPECT_TRUE(pg.Sql(CreateRolesSQL(hostile)));
}

}  // namespace
}  // namespace qv::daemon
