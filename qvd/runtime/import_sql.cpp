/*
 * Builds the commands, SQL and input stream of an import as plain values for a caller to run.
 * OwnSchemaWhere is the one filter that decides which schemas are the app's; the schema listing,
 * the table count and the closing block all use it, so a change there moves them together. The
 * reads find their server through ImportConnEnv, whose certificate file ImportCAWrite must have
 * put in place first. ImportLoadInput then joins the dumps into one stream, passing two of them
 * through a reader that rewrites lines as they go by.
 */
#include "qvd/runtime/import_sql.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace qv::runtime {
namespace {

// text as an SQL string constant.
std::string Lit(std::string_view text) {
  // Doubling the quote is the only escape, so a backslash stays as it is, which the LIKE pattern
  // in OwnSchemaWhere needs. Calls nest: a constant inside a query that is itself made a constant
  // has its quotes doubled again.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A schema name as a pg_dump pattern that matches exactly that name: in
// double quotes case is kept and no character is a wildcard.
std::string ExactPattern(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::unique_ptr<base::Reader> Text(std::string s) { return std::make_unique<base::StringReader>(std::move(s)); }

constexpr size_t kPiece = 64 << 10;
constexpr std::string_view kCreate = "CREATE SCHEMA ";
// Begins with kCreate, so a line that already has the long form matches both; Emit has to test for
// both or it would insert the words twice.
constexpr std::string_view kCreateIf = "CREATE SCHEMA IF NOT EXISTS ";

// Passes a stream through piece by piece (a line, or 64 KiB of a longer
// one), rewriting the first piece of a line that makes a schema.
class SchemaIfMissingReader final : public base::Reader {
 public:
  explicit SchemaIfMissingReader(std::unique_ptr<base::Reader> r) : r_(std::move(r)), buf_(kPiece, '\0') {}

  // Hands out at most the rest of one piece, so a read may give fewer than n bytes. n must be
  // above 0, since a result of 0 means the end.
  base::Result<size_t> Read(char* out, size_t n) override {
    while (sent_ == piece_.size()) {
      QV_ASSIGN(bool more, Next());
      if (!more) return size_t{0};
    }
    const size_t k = std::min(n, piece_.size() - sent_);
    std::memcpy(out, piece_.data() + sent_, k);
    sent_ += k;
    return k;
  }

 private:
  // The next piece into piece_; false at the end of the input.
  base::Result<bool> Next() {
    for (;;) {
      const char* from = buf_.data() + start_;
      const void* nl = std::memchr(from, '\n', end_ - start_);
      size_t len = 0;
      if (nl != nullptr) {
        len = static_cast<size_t>(static_cast<const char*>(nl) - from) + 1;
      } else if (end_ - start_ == buf_.size() || (eof_ && end_ > start_)) {
        // Either the buffer is full without a newline, so a long line goes out in part, or the
        // input ended in a line that has no newline.
        len = end_ - start_;
      } else if (eof_) {
        // Reached once the buffer is drained. eof_ stays set, so later calls give the same failure
        // and don't read the input again.
        if (failed_) return failed_;
        return false;
      }
      if (len > 0) {
        Emit(std::string_view(from, len));
        start_ += len;
        return true;
      }
      // Room for more: what is left moves to the front first.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // There is room here: a full buffer was emitted above, and the move has freed what was used.
      // Without the move end_ could stand at the buffer's end, the read would ask for 0 bytes, and
      // its 0 would pass for the end of the input.
      auto got = r_->Read(buf_.data() + end_, buf_.size() - end_);
      if (!got) {
        // What came before the failure still goes out, then the failure.
        if (end_ == start_) return got.error();
        failed_ = got.error();
        eof_ = true;
        continue;
      }
      if (*got == 0) eof_ = true;
      end_ += *got;
    }
  }

  void Emit(std::string_view p) {
    // p is never empty, as Next passes len > 0. A piece that starts a line is the whole line, the
    // input's last bytes or a full 64 KiB, so the prefix is not split between pieces. The result
    // can be 14 bytes longer than p, which is why it goes to piece_ and not back into the buffer.
    if (line_start_ && p.substr(0, kCreate.size()) == kCreate && p.substr(0, kCreateIf.size()) != kCreateIf) {
      piece_ = std::string(kCreateIf) + std::string(p.substr(kCreate.size()));
    } else {
      piece_.assign(p);
    }
    sent_ = 0;
    line_start_ = p.back() == '\n';
  }

  std::unique_ptr<base::Reader> r_;
  std::string buf_;
  // The bytes read but not yet emitted are those from start_ up to, not including, end_.
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  base::Err failed_;  // the input's failure, given once what it had is out
  bool line_start_ = true;
  std::string piece_;
  size_t sent_ = 0;
};

}  // namespace

const std::vector<std::string>& ImportSystemSchemas() {
  // Names such as pgsodium and pgbouncer must be listed because the "pg_" pattern asks for the
  // underscore. public is not listed, so it counts as the app's.
  static const std::vector<std::string> names = {
      "auth",  "storage", "realtime",       "_realtime", "supabase_functions", "supabase_migrations", "extensions",
      "graphql", "graphql_public", "pgsodium", "pgsodium_masks", "vault", "net", "cron", "pgbouncer", "pgtle",
      "_analytics", "_supavisor", "information_schema"};
  return names;
}

std::string OwnSchemaWhere(std::string_view column) {
  // column goes in as it is, unquoted, so it must be SQL from the code. The two conditions are
  // joined by AND without brackets; a caller adding OR has to bracket them.
  std::string list;
  for (const std::string& s : ImportSystemSchemas()) list += (list.empty() ? "" : ", ") + Lit(s);
  return std::string(column) + " NOT IN (" + list + ") AND " + std::string(column) + " NOT LIKE 'pg\\_%'";
}

std::string CountIfThere(std::string_view table, std::string_view where) {
  // The third argument, true, makes query_to_xml give bare row elements without a table element
  // around them, which the path /row/c relies on. where is joined in before Lit, so its own quotes
  // come out doubled.
  return "CASE WHEN to_regclass(" + Lit(table) + ") IS NULL THEN 0 ELSE (xpath('/row/c/text()', query_to_xml(" +
         Lit("SELECT count(*) AS c FROM " + std::string(table) + std::string(where)) +
         ", false, true, '')))[1]::text::bigint END";
}

std::string ImportCountSQL(std::optional<std::chrono::system_clock::time_point> since) {
  std::string where, mark = "-- quorvane: import count";
  if (since) {
    const std::string t = base::FormatRFC3339(*since);
    where = " WHERE coalesce(updated_at, created_at) > " + Lit(t) + "::timestamptz";
    mark += " since " + t;
  }
  // The mark is an SQL comment and must stay last: text after it on the same line would be
  // ignored. auth.users is named directly, so the statement fails where that table is missing.
  return "SELECT (SELECT count(*) FROM auth.users)::text || '|' || (SELECT count(*) FROM pg_catalog.pg_tables WHERE " +
         OwnSchemaWhere("schemaname") + ")::text || '|' || (" + CountIfThere("storage.buckets", where) +
         ")::text || '|' || (" + CountIfThere("storage.objects", where) + ")::text " + mark;
}

ImportRead ImportSchemasRead() {
  return {{"psql", "-X", "-tA", "-c",
           "SELECT nspname FROM pg_catalog.pg_namespace WHERE " + OwnSchemaWhere("nspname") + " ORDER BY 1"},
          "schemas.txt"};
}

std::vector<ImportRead> ImportReads(const std::vector<std::string>& schemas) {
  std::vector<ImportRead> out;
  out.push_back({{"psql", "-X", "-tA", "-c",
                  "SELECT 'CREATE EXTENSION IF NOT EXISTS ' || pg_catalog.quote_ident(e.extname) || ' WITH SCHEMA ' || "
                  "pg_catalog.quote_ident(n.nspname) || ';' FROM pg_catalog.pg_extension e JOIN "
                  "pg_catalog.pg_namespace n ON n.oid = e.extnamespace WHERE e.extname <> 'plpgsql' ORDER BY "
                  "e.extname"},
                 "extensions.sql"});
  // pg_dump without any -n takes the whole database, so an empty list must drop this read, not run
  // it bare.
  if (!schemas.empty()) {
    ImportRead app{{"pg_dump", "--no-owner", "--no-publications", "--no-subscriptions"}, "app.sql"};
    for (const std::string& s : schemas) {
      app.Args.push_back("-n");
      app.Args.push_back(ExactPattern(s));
    }
    out.push_back(std::move(app));
  }
  out.push_back({{"pg_dump", "--data-only", "-t", "auth.users", "-t", "auth.identities"}, "auth.sql"});
  // The empty search_path makes pg_get_triggerdef write the function's name with its schema. -q
  // keeps the "SET" reply out of triggers.sql, where it would be loaded as SQL.
  out.push_back({{"psql", "-X", "-q", "-tA", "-c", "SET search_path = ''", "-c",
                  "SELECT pg_catalog.pg_get_triggerdef(t.oid) || ';' FROM pg_catalog.pg_trigger t JOIN "
                  "pg_catalog.pg_proc p ON p.oid = t.tgfoid JOIN pg_catalog.pg_namespace pn ON pn.oid = "
                  "p.pronamespace WHERE t.tgrelid = 'auth.users'::pg_catalog.regclass AND NOT t.tgisinternal AND "
                  "pn.nspname <> 'auth' ORDER BY t.tgname"},
                 "triggers.sql"});
  return out;
}

std::vector<std::string> ImportConnEnv(const std::string& host, const std::string& relay_addr,
                                       const std::string& relay_port, const std::string& user,
                                       const std::string& password, const std::string& db) {
  return {"PGHOST=" + host,
          "PGHOSTADDR=" + relay_addr,
          "PGPORT=" + relay_port,
          "PGUSER=" + user,
          "PGPASSWORD=" + password,
          "PGDATABASE=" + db,
          "PGSSLMODE=verify-full",
          std::string("PGSSLROOTCERT=") + kImportCAPath,
          "PGCONNECT_TIMEOUT=30"};
}

std::vector<std::string> ImportCAWrite() { return {"tee", kImportCAPath}; }
std::vector<std::string> ImportCARemove() { return {"rm", "-f", kImportCAPath}; }

std::vector<std::string> ImportLoadArgs(const std::string& user, const std::string& db) {
  // Without ON_ERROR_STOP psql would read on after a failed statement and still exit with 0,
  // though the COMMIT of a failed transaction rolls back.
  return {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "/var/run/postgresql", "-U", user, "-d", db, "-f", "-"};
}

const std::string& ImportDefinerSQL() {
  static const std::string sql =
      "DO $qv$\n"
      "DECLARE s record; f record;\n"
      "BEGIN\n"
      "  FOR s IN SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE " +
      OwnSchemaWhere("n.nspname") +
      " LOOP\n"
      "    EXECUTE pg_catalog.format('GRANT USAGE ON SCHEMA %I TO postgres', s.nspname);\n"
      "    EXECUTE pg_catalog.format('GRANT ALL ON ALL TABLES IN SCHEMA %I TO postgres', s.nspname);\n"
      "    EXECUTE pg_catalog.format('GRANT ALL ON ALL SEQUENCES IN SCHEMA %I TO postgres', s.nspname);\n"
      "  END LOOP;\n"
      "  FOR f IN SELECT p.oid::pg_catalog.regprocedure AS sig FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace "
      "n ON n.oid = p.pronamespace WHERE p.prosecdef AND " +
      OwnSchemaWhere("n.nspname") +
      " LOOP\n"
      "    EXECUTE pg_catalog.format('ALTER ROUTINE %s OWNER TO postgres', f.sig);\n"
      "  END LOOP;\n"
      "END\n"
      "$qv$;";
  return sql;
}

std::unique_ptr<base::Reader> ImportLoadInput(std::string opening, std::unique_ptr<base::Reader> extensions,
                                              std::unique_ptr<base::Reader> auth, std::unique_ptr<base::Reader> app,
                                              std::unique_ptr<base::Reader> triggers) {
  std::vector<std::unique_ptr<base::Reader>> parts;
  auto add = [&parts](std::unique_ptr<base::Reader> r) {
    if (r == nullptr) return;
    parts.push_back(std::move(r));
    // An input may end without a newline; this keeps its last line from running into the next
    // statement.
    parts.push_back(Text("\n"));
  };
  parts.push_back(Text("BEGIN;\n"));
  if (!opening.empty()) add(Text(std::move(opening)));
  add(std::move(extensions));
  parts.push_back(Text("SET session_replication_role = replica;\n"));
  // Tested here because the wrapper is itself never null: add would let it through, and its first
  // read would go to a null reader.
  if (auth) add(SchemaIfMissing(std::move(auth)));
  if (app) add(SchemaIfMissing(std::move(app)));
  parts.push_back(Text("SET session_replication_role = origin;\n"));
  // These come after the app's dump because their functions live outside the auth schema, mostly
  // in what that dump creates, and after the role is back to origin.
  add(std::move(triggers));
  add(Text(ImportDefinerSQL()));
  parts.push_back(Text("COMMIT;\n"));
  return std::make_unique<base::MultiReader>(std::move(parts));
}

std::unique_ptr<base::Reader> SchemaIfMissing(std::unique_ptr<base::Reader> r) {
  return std::make_unique<SchemaIfMissingReader>(std::move(r));
}

}  // namespace qv::runtime
