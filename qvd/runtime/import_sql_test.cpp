// The import's statements: their texts, the load's stream, and the count
// and closing block run by a real Postgres.
#include "qvd/runtime/import_sql.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/process.h"
#include "base/text.h"
#include "testing/local_user.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

// Reads to the end and puts a failure into the text as "<error: ...>", so one comparison covers
// both the bytes given and how the stream ended. The small default step makes a reader hand out
// its pieces over many calls.
std::string ReadAll(base::Reader& r, size_t step = 7) {
  std::string out, buf(step, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return out + "<error: " + n.error().Message() + ">";
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::unique_ptr<base::Reader> Str(std::string s) { return std::make_unique<base::StringReader>(std::move(s)); }

// Fails after giving its text.
class Broken final : public base::Reader {
 public:
  explicit Broken(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Never returns 0, so this input breaks off and doesn't end. A reader that took the failure
    // for a normal end would lose the "<error" mark in ReadAll.
    if (s_.empty()) return base::New("disk gone");
    const size_t k = std::min(n, s_.size());
    std::copy_n(s_.data(), k, buf);
    s_.erase(0, k);
    return k;
  }

 private:
  std::string s_;
};

TEST(ImportSQL, TextsOfTheStatementsAndReads) {
  const std::string own = OwnSchemaWhere("x");
  // Searched with the quotes around it, so that graphql isn't found merely as the start of
  // graphql_public.
  for (const std::string& s : ImportSystemSchemas()) EXPECT_NE(own.find("'" + s + "'"), std::string::npos) << s;
  EXPECT_EQ(ImportSystemSchemas().size(), 19u);
  EXPECT_EQ(own.substr(0, 12), "x NOT IN ('a");
  EXPECT_TRUE(own.ends_with(" AND x NOT LIKE 'pg\\_%'")) << own;

  const std::string plain = ImportCountSQL(std::nullopt);
  EXPECT_EQ(plain.find("WHERE coalesce"), std::string::npos);
  EXPECT_TRUE(plain.ends_with(" -- quorvane: import count")) << plain;
  // 1767225600 seconds is the start of 2026 in UTC; the 250 ms come out as ".25", with no trailing
  // zero.
  const auto since = std::chrono::system_clock::time_point(1767225600s + 250ms);
  const std::string after = ImportCountSQL(since);
  const std::string where = "WHERE coalesce(updated_at, created_at) > ''2026-01-01T00:00:00.25Z''::timestamptz";
  // Inside the counts' query texts, so with their quotes doubled: both
  // storage counts carry it, the users and tables never.
  size_t first = after.find(where), second = after.find(where, first + 1);
  EXPECT_NE(first, std::string::npos) << after;
  EXPECT_NE(second, std::string::npos) << after;
  // A third match would mean that the filter had reached the users or the tables, which have to be
  // counted whole for every since.
  EXPECT_EQ(after.find(where, second + 1), std::string::npos);
  EXPECT_LT(after.find("storage.buckets"), first);
  EXPECT_GT(first, after.find("pg_tables"));
  EXPECT_TRUE(after.ends_with(" -- quorvane: import count since 2026-01-01T00:00:00.25Z")) << after;

  auto reads = ImportReads({});
  ASSERT_EQ(reads.size(), 3u) << "no own schema: no app.sql";
  EXPECT_EQ(reads[0].File, "extensions.sql");
  EXPECT_EQ(reads[1].File, "auth.sql");
  EXPECT_EQ(reads[2].File, "triggers.sql");
  // "Shop" would be folded to lower case and the star would be a wildcard if the names went to
  // pg_dump unquoted; the inner quote has to come out doubled.
  reads = ImportReads({"public", "Shop", "we\"ird*"});
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1].File, "app.sql");
  // Each schema is matched as it is named, never as a pattern.
  EXPECT_EQ(reads[1].Args, (std::vector<std::string>{"pg_dump", "--no-owner", "--no-publications",
                                                     "--no-subscriptions", "-n", "\"public\"", "-n", "\"Shop\"", "-n",
                                                     "\"we\"\"ird*\""}));
  EXPECT_EQ(ImportSchemasRead().File, "schemas.txt");
  EXPECT_EQ(ImportConnEnv("db.x.test", "10.92.3.1", "40000", "u", "p", "postgres"),
            (std::vector<std::string>{"PGHOST=db.x.test", "PGHOSTADDR=10.92.3.1", "PGPORT=40000", "PGUSER=u",
                                      "PGPASSWORD=p", "PGDATABASE=postgres", "PGSSLMODE=verify-full",
                                      "PGSSLROOTCERT=/tmp/quorvane-import-ca.pem", "PGCONNECT_TIMEOUT=30"}));
  EXPECT_EQ(ImportLoadArgs("app", "shop"),
            (std::vector<std::string>{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "/var/run/postgresql", "-U",
                                      "app", "-d", "shop", "-f", "-"}));
}

TEST(ImportSQL, SchemasThatExistDontStopTheLoad) {
  struct Case {
    std::string in, want;
  };
  // 14 + 102400 + 1 = 102415 bytes, more than the 65536 of the buffer, so the line passes as
  // pieces of 65536 and 36879 bytes. Only the first is rewritten. The 20 bytes that follow it in
  // the case below start a new line, so they are rewritten too, although they end without a
  // newline.
  const std::string long_line = "CREATE SCHEMA " + std::string(100 << 10, 'a') + "\n";
  for (const Case& c : std::vector<Case>{
           {"CREATE SCHEMA public;\n", "CREATE SCHEMA IF NOT EXISTS public;\n"},
           {"CREATE SCHEMA IF NOT EXISTS x;\n", "CREATE SCHEMA IF NOT EXISTS x;\n"},
           {"SELECT 1; CREATE SCHEMA y;\n", "SELECT 1; CREATE SCHEMA y;\n"},
           {"a\nCREATE SCHEMA b;\nCREATE SCHEMA c", "a\nCREATE SCHEMA IF NOT EXISTS b;\nCREATE SCHEMA IF NOT EXISTS c"},
           // Rewritten once, at its start only.
           {long_line + long_line.substr(0, 20),
            "CREATE SCHEMA IF NOT EXISTS " + long_line.substr(14) + "CREATE SCHEMA IF NOT EXISTS " +
                long_line.substr(14, 6)},
       }) {
    auto r = SchemaIfMissing(Str(c.in));
    EXPECT_EQ(ReadAll(*r, 4096), c.want) << c.in.substr(0, 40);
  }
  auto broken = SchemaIfMissing(std::make_unique<Broken>("CREATE SCHEMA s;\nrest"));
  // The unfinished line "rest" must come out before the failure: text that arrived is not dropped
  // because the input broke after it.
  EXPECT_EQ(ReadAll(*broken), "CREATE SCHEMA IF NOT EXISTS s;\nrest<error: disk gone>");
}

TEST(ImportSQL, TheLoadStreamInItsOrder) {
  // An absent input leaves nothing behind, not even an empty line, while APP, which has no newline
  // of its own, gets one before the next SET.
  auto only_app = ImportLoadInput("", nullptr, nullptr, Str("CREATE SCHEMA public;\nAPP"), nullptr);
  EXPECT_EQ(ReadAll(*only_app), "BEGIN;\nSET session_replication_role = replica;\n"
                                "CREATE SCHEMA IF NOT EXISTS public;\nAPP\nSET session_replication_role = origin;\n" +
                                    ImportDefinerSQL() + "\nCOMMIT;\n");
  // Each input is a single word, so the expected text shows the order itself: AUTH and APP alone
  // stand between the two role settings, and TRIG follows them.
  auto all = ImportLoadInput("ROLES", Str("EXT"), Str("AUTH"), Str("APP"), Str("TRIG"));
  EXPECT_EQ(ReadAll(*all), "BEGIN;\nROLES\nEXT\nSET session_replication_role = replica;\nAUTH\nAPP\n"
                           "SET session_replication_role = origin;\nTRIG\n" +
                               ImportDefinerSQL() + "\nCOMMIT;\n");
  // A failing input ends the stream before its COMMIT.
  auto failing = ImportLoadInput("", nullptr, std::make_unique<Broken>("AU"), nullptr, nullptr);
  EXPECT_EQ(ReadAll(*failing), "BEGIN;\nSET session_replication_role = replica;\nAU<error: disk gone>");
}

// The count and the closing block as Postgres runs them: tables that
// don't exist count 0, the since mark leaves older rows out, and the
// closing block hands the app's schemas and definer routines to postgres.
TEST(ImportSQL, CountsAndTheClosingBlockRunInPostgres) {
  testing::LocalUser user;
  if (!user.Valid() || !testing::TestPostgres::Available()) GTEST_SKIP() << "needs root and postgresql-15";
  testing::TempDir dir{"qvimportsql"};
  testing::TestPostgres pg(user, dir.path());
  // Start gives its error as text, so an empty string means that the server is up.
  ASSERT_EQ(pg.Start("pw-of-the-test"), "");
  // The server's own user here is app, so the role postgres has to be made for the closing block
  // to grant to. The serial column brings a sequence along, \"Shop\" needs quoting wherever it is
  // named, extensions.d is a table that must not be counted, and of the two functions only f is
  // SECURITY DEFINER.
  ASSERT_TRUE(pg.Sql("CREATE ROLE postgres NOLOGIN; CREATE SCHEMA auth; CREATE TABLE auth.users (id int);"
                     "CREATE TABLE public.a (x int); CREATE SCHEMA \"Shop\"; CREATE TABLE \"Shop\".b (x serial);"
                     "CREATE SCHEMA extensions;"
                     "CREATE TABLE extensions.d (x int); INSERT INTO auth.users VALUES (1), (2);"
                     "CREATE FUNCTION \"Shop\".f(a int, b text) RETURNS int LANGUAGE sql SECURITY DEFINER AS "
                     "'SELECT 1'; CREATE FUNCTION public.g() RETURNS int LANGUAGE sql AS 'SELECT 2';"));
  auto count = pg.Sql(ImportCountSQL(std::nullopt));
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, "2|2|0|0\n") << "public.a and Shop.b, not extensions.d; no storage tables";

  ASSERT_TRUE(pg.Sql("CREATE SCHEMA storage; CREATE TABLE storage.buckets (id text, created_at timestamptz, "
                     "updated_at timestamptz); CREATE TABLE storage.objects (id text, created_at timestamptz, "
                     "updated_at timestamptz);"
                     "INSERT INTO storage.buckets VALUES ('old', '2026-01-01T00:00:00Z', NULL), ('new', "
                     "'2026-01-01T00:00:00Z', '2026-03-01T00:00:00Z');"
                     "INSERT INTO storage.objects VALUES ('o', '2026-02-01T00:00:00Z', NULL);"));
  count = pg.Sql(ImportCountSQL(std::nullopt));
  ASSERT_TRUE(count);
  // The two new storage tables raise the bucket and file counts but not the table count, since
  // storage is a platform schema.
  EXPECT_EQ(*count, "2|2|2|1\n");
  // Mark of 15 January: bucket old was made on the 1st and never updated, so it drops out; bucket
  // new counts by its update in March; object o has no update and counts by its creation in
  // February. Users and tables keep their full counts.
  count = pg.Sql(ImportCountSQL(base::ParseRFC3339("2026-01-15T00:00:00Z").value()));
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, "2|2|1|1\n");

  ASSERT_TRUE(pg.Sql(ImportDefinerSQL()));
  // f takes two arguments, so the ALTER only finds it if the signature carries the argument types,
  // and its schema only resolves with the capital kept.
  auto owner = pg.Sql(
      "SELECT p.proname || ':' || pg_get_userbyid(p.proowner) FROM pg_proc p JOIN pg_namespace n ON n.oid = "
      "p.pronamespace WHERE n.nspname IN ('Shop', 'public') ORDER BY 1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "f:postgres\ng:app\n") << "only the definer routine changes hands";
  // Three rights on the app's schema, one for each GRANT of the block, then one on extensions.d
  // that must be missing. The four booleans are joined into one string in that order.
  auto rights = pg.Sql(
      "SELECT has_schema_privilege('postgres', 'Shop', 'USAGE')::text || has_table_privilege('postgres', "
      "'\"Shop\".b', 'INSERT')::text || has_sequence_privilege('postgres', '\"Shop\".b_x_seq', 'USAGE')::text || "
      "has_table_privilege('postgres', 'extensions.d', 'SELECT')::text");
  ASSERT_TRUE(rights);
  EXPECT_EQ(*rights, "truetruetruefalse\n") << "the app's schemas, not the platform's";

  // A load whose input ends early commits nothing of it; a whole one
  // commits all of it.
  auto psql = [&](const std::string& input) {
    base::Command c;
    std::vector<std::string> args = ImportLoadArgs("app", "postgres");
    // The load's real arguments are used with two replaced by position: 0 is the program and 6 the
    // socket directory after -h. A change to the order in ImportLoadArgs has to be followed here.
    args[0] = testing::TestPostgres::kBin + "psql";
    args[6] = pg.Sock();
    c.argv = args;
    c.env = {"PGPASSWORD=" + pg.Password(), "LC_ALL=C"};
    c.in = base::Input::Data(input);
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    return r && r->exit.Success();
  };
  const std::string app_sql = "CREATE TABLE public.loaded (x int);\nINSERT INTO public.loaded VALUES (1);\n";
  std::string cut = ReadAll(*ImportLoadInput("", nullptr, nullptr, std::make_unique<Broken>(app_sql), nullptr));
  ASSERT_NE(cut.find("<error: disk gone>"), std::string::npos);
  // What is left is the stream as psql would get it: BEGIN, the setting, the table and its row,
  // and no COMMIT.
  cut.erase(cut.find("<error"));
  // psql exits with success although nothing was kept: the server rolls the open transaction back
  // when the connection closes. The exit status alone therefore doesn't prove a load, and the
  // count below has to.
  EXPECT_TRUE(psql(cut)) << "psql ends at the end of its input";
  EXPECT_EQ(*pg.Sql("SELECT count(*) FROM pg_tables WHERE tablename = 'loaded'"), "0\n");
  // The same statements with an input that ends properly, which shows that the missing COMMIT made
  // the difference above. The closing block runs a second time here and must accept what it has
  // already changed.
  EXPECT_TRUE(psql(ReadAll(*ImportLoadInput("", nullptr, nullptr, Str(app_sql), nullptr))));
  EXPECT_EQ(*pg.Sql("SELECT count(*) FROM public.loaded"), "1\n");
}

}  // namespace
}  // namespace qv::runtime
