/*
 * Runs one query against an app's Postgres under a read-only role and gives back its columns and
 * rows as JSON. SQL tidies the text and calls Run, which renews the role's grants as the owner
 * through psql in the container, sends the query as the role over libpq, and parses the CSV that
 * comes back. If the role can't sign in, RoleReady makes or resets it and Run goes once more. Both
 * sides take the role's password from Password, so the verifier in the server and the secret used
 * to connect must stay in step.
 */
#include "cmd/qvd/daemon/hosted/services/sql.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRole = "quorvane_ro";
// Output is bounded twice: by bytes here, while it arrives, and by rows below, once it is parsed.
// Reaching either bound sets "truncated" in the answer.
constexpr size_t kMaxOut = 102400;
constexpr size_t kMaxRows = 1000;

// Schemas the role must not read. SQLGrants uses the list both ways: it skips these when granting
// and revokes whatever the role already holds on them. The names are pasted between single quotes
// without escaping, so none may contain a quote.
const char* const kDenied[] = {"auth",     "storage",        "vault",           "pgsodium",           "pgsodium_masks",
                               "realtime", "_realtime",      "supabase_functions", "supabase_migrations", "graphql",
                               "graphql_public", "net",      "cron",            "extensions",         "pgbouncer",
                               "pgtle",    "_analytics"};

std::string B64(const unsigned char* p, size_t n) {
  // Base64 gives 4 characters for each started group of 3 bytes: 16 bytes make 24, 32 bytes make
  // 44. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
  // terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Base64 with '-' and '_' for '+' and '/', and no padding: 32 bytes give 44 characters ending in
// one '=', so 43 remain.
std::string B64URL(std::string_view bytes) {
  std::string s = B64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string DeniedList() {
  std::string out = "(";
  bool first = true;
  for (const char* s : kDenied) {
    out += (first ? "'" : ", '") + std::string(s) + "'";
    first = false;
  }
  return out + ")";
}

errors::Error Refused(const std::string& reason) { return CatalogErr("QV-DATABASE-012", {{"reason", reason}}, ""); }

// The arguments for psql over the server's Unix socket. -X keeps a psqlrc from changing the
// output. ON_ERROR_STOP makes a script read with -f exit with a nonzero code at its first error;
// without it psql would go on and report success, and ExecIn would see no failure.
std::vector<std::string> Psql(const std::string& user, const std::string& db) {
  return {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "/var/run/postgresql", "-U", user, "-d", db};
}

// Keeps the first 100 KiB; past that it drops the rest and stops the run.
struct Writer {
  std::string buf;
  std::atomic<bool> cut{false};
  std::function<void()> stop;
  void Write(std::string_view p) {
    if (cut) return;
    // With 102000 bytes held, room is 400: a piece of 1000 keeps its first 400 bytes and sets cut.
    // Output that fills the buffer exactly is not cut; the next nonempty piece does that.
    size_t room = kMaxOut - buf.size();
    if (p.size() <= room) {
      buf.append(p);
      return;
    }
    buf.append(p.substr(0, room));
    // Set before stop runs, so that whoever sees the context end can tell a cut from a timeout.
    cut = true;
    if (stop) stop();
  }
};

// Keeps the last 4096 bytes written.
struct Tail {
  std::string buf;
  void Write(std::string_view p) {
    buf.append(p);
    if (buf.size() > 4096) buf.erase(0, buf.size() - 4096);
  }
};

// Picks the one line worth showing from psql's stderr or libpq's message: the text after the first
// "ERROR:", otherwise the last line that remains once trailing newlines are gone. For example,
// "ERROR:  relation \"x\" does not exist" becomes "relation \"x\" does not exist".
std::string PsqlError(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= err.size(); ++i) {
    // The loop runs one step past the end, so a last line without a newline is taken too.
    if (i == err.size() || err[i] == '\n') {
      lines.push_back(err.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const std::string& l : lines) {
    size_t at = l.find("ERROR:");
    if (at == std::string::npos) continue;
    std::string text(base::TrimSpace(l.substr(at + 6)));
    if (text.find("statement timeout") != std::string::npos) return "it ran longer than 10 seconds, so it was stopped";
    return base::CutCodePoints(text, 500);
  }
  std::string t = err;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  std::string last(base::TrimSpace(nl == std::string::npos ? t : t.substr(nl + 1)));
  return last.empty() ? "psql stopped" : base::CutCodePoints(last, 500);
}

}  // namespace

// Builds the SCRAM-SHA-256 verifier in the form Postgres keeps, so the role's SQL carries no plain
// password. Postgres recognises the form and stores it as it is. The salt is random, so two calls
// with one password give different verifiers that both match it.
base::Result<std::string> ScramVerifier(const std::string& password) {
  std::string salt = base::RandomBytes(16);
  unsigned char salted[32];
  // The 4096 rounds here must equal the count written into the returned string, because a client
  // derives its keys from the count and salt the server sends it.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 4096,
                        EVP_sha256(), sizeof salted, salted) != 1)
    return base::New("pbkdf2 failed");
  unsigned char client[32], server[32], stored[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Client Key"), 10, client, &n);
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Server Key"), 10, server, &n);
  // Only the hash of the client key goes into the verifier; the server key goes in as it is, for
  // the server to prove itself with.
  SHA256(client, sizeof client, stored);
  return "SCRAM-SHA-256$4096:" + B64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "$" +
         B64(stored, sizeof stored) + ":" + B64(server, sizeof server);
}

// One DO block, run by the owner before each query, so tables made since the last query become
// readable and grants given to the role elsewhere are taken back. Schema and role names read from
// the catalog go through format's %I, which quotes them as identifiers.
std::string SQLGrants(bool supabase) {
  const std::string role(kRole), denied = DeniedList();
  std::string s = "DO $$DECLARE s name; g name; b name;\nBEGIN\n";
  // Without the role there is nothing to grant. The block ends without an error, the query's
  // sign-in is then refused, and that is what leads SQL to RoleReady.
  s += "  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = '" + role + "') THEN RETURN; END IF;\n";
  // Membership in another role would bring that role's rights along, so each one is revoked. The
  // grantor is named because REVOKE removes just the membership that this grantor gave.
  s += "  FOR g, b IN SELECT r.rolname, w.rolname FROM pg_catalog.pg_auth_members m JOIN pg_catalog.pg_roles r ON "
       "r.oid = m.roleid JOIN pg_catalog.pg_roles u ON u.oid = m.member JOIN pg_catalog.pg_roles w ON w.oid = "
       "m.grantor WHERE u.rolname = '" + role + "' LOOP\n";
  s += "    EXECUTE format('REVOKE %I FROM " + role + " GRANTED BY %I', g, b);\n  END LOOP;\n";
  s += "  FOR s IN SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname NOT IN ('pg_catalog', "
       "'information_schema', 'pg_toast') AND nspname NOT IN " + denied + " AND nspname !~ '^pg_(toast_)?temp_' LOOP\n";
  s += "    EXECUTE format('GRANT USAGE ON SCHEMA %I TO " + role + "', s);\n";
  s += "    EXECUTE format('GRANT SELECT ON ALL TABLES IN SCHEMA %I TO " + role + "', s);\n";
  s += "    EXECUTE format('GRANT SELECT ON ALL SEQUENCES IN SCHEMA %I TO " + role + "', s);\n  END LOOP;\n";
  s += "  FOR s IN SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname IN " + denied + " LOOP\n";
  s += "    EXECUTE format('REVOKE ALL ON ALL TABLES IN SCHEMA %I FROM " + role + "', s);\n";
  s += "    EXECUTE format('REVOKE ALL ON ALL SEQUENCES IN SCHEMA %I FROM " + role + "', s);\n";
  s += "    EXECUTE format('REVOKE ALL ON SCHEMA %I FROM " + role + "', s);\n";
  if (supabase) {
    // USAGE that is still there after the role's own rights were revoked can come from PUBLIC, so
    // it is taken from PUBLIC for that schema.
    s += "    IF pg_catalog.has_schema_privilege('" + role + "', s, 'USAGE') THEN\n";
    s += "      EXECUTE format('REVOKE USAGE ON SCHEMA %I FROM PUBLIC', s);\n    END IF;\n";
  }
  s += "  END LOOP;\nEND$$";
  return s;
}

// Splits CSV into records, the header being the first. A field with no characters and no quotes is
// nullopt (NULL), while a quoted empty one is an empty string; FORCE_QUOTE in Wrapped makes this
// difference reliable for rows. The line "1",,"" gives 1, NULL and an empty string.
std::vector<std::vector<std::optional<std::string>>> CSVRecords(std::string_view t, bool cut) {
  std::vector<std::vector<std::optional<std::string>>> out;
  std::vector<std::optional<std::string>> rec;
  size_t i = 0;
  bool complete = false;  // the last record ended with its newline
  while (i < t.size()) {
    complete = false;
    std::optional<std::string> field;
    if (t[i] == '"') {
      std::string v;
      ++i;
      bool closed = false;
      while (i < t.size()) {
        if (t[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote. Commas and newlines in
          // there are plain data, which is why the text can't simply be split by lines.
          if (i + 1 < t.size() && t[i + 1] == '"') {
            v.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        v.push_back(t[i++]);
      }
      if (!closed) break;  // cut inside a quoted field
      field = v;
    } else {
      size_t j = i;
      while (j < t.size() && t[j] != ',' && t[j] != '\n') ++j;
      // Left as nullopt when nothing stands before the comma or newline. A blank line is thus a
      // record with one NULL, as a single-column result writes it.
      if (j > i) field = std::string(t.substr(i, j - i));
      i = j;
    }
    rec.push_back(field);
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == '\n') {
      ++i;
      out.push_back(std::move(rec));
      rec.clear();
      complete = true;
      continue;
    }
  }
  // A record the cut broke off is not a row.
  if (!rec.empty() && !cut && !complete) out.push_back(std::move(rec));
  return out;
}

// Inside a transaction block a DO is atomic: whatever the statement is, it
// can't end the transaction.
std::string RunOnce(const std::string& statement) {
  // The statement becomes an E'' literal inside the block, with quotes and backslashes doubled so
  // that it reads back unchanged: SELECT 'a' turns into E'SELECT ''a'''.
  std::string body = "BEGIN EXECUTE E'";
  for (char ch : statement) {
    if (ch == '\'' || ch == '\\') body.push_back(ch);
    body.push_back(ch);
  }
  body += "'; END";
  std::string tag = "$qv$";
  // The dollar tag must not occur in the body, or it would end the block early. If "$qv$" occurs
  // there, "$qv0$" is tried, then "$qv1$", until one is absent.
  for (int i = 0; body.find(tag) != std::string::npos; i++) tag = "$qv" + std::to_string(i) + "$";
  return "DO " + tag + body + tag;
}

// Gives the role's password from the app's private secrets, making it on first use. An empty
// stored value counts as missing.
base::Result<std::string> ReadOnlySQL::Password(const std::string& app) {
  keys::Store* store = services_.uses().secrets ? services_.uses().secrets() : nullptr;
  if (!store) return base::New("read the database's read-only password");
  auto values = store->Values(app, keys::kPrivate);
  if (!values) return base::New("read the database's read-only password");
  if (auto it = values->find("SERVICE_POSTGRES_RO_PASSWORD"); it != values->end() && !it->second.empty())
    return it->second;
  std::string pw = B64URL(base::RandomBytes(32));
  // Stored before it is handed out: a password that could not be kept would be set on the role and
  // then be unknown to the next query.
  if (!store->Set(app, "SERVICE_POSTGRES_RO_PASSWORD", keys::kPrivate, pw))
    return base::New("keep the database's read-only password");
  return pw;
}

namespace {

// Where and as whom psql runs: the container, and the database's owner rather than the read-only
// role. exec is borrowed from the engine and not owned.
struct Target {
  runtime::Execer* exec = nullptr;
  std::string container, owner, db, password;
  bool supabase = false;
};

// Runs one command in the container and waits for it. A nonzero exit without an error from the
// engine becomes an error worded by PsqlError, so callers need to check only r.Error. err_out may
// be null.
runtime::ExitResult ExecIn(AppServices& s, const Target& t, const base::Context& ctx, std::vector<std::string> args,
                           const std::string& password, std::string input, std::string* err_out) {
  runtime::Exec e;
  e.Args = std::move(args);
  e.Env = {"PGPASSWORD=" + password};
  // Shared, because the reader is kept in a copyable function object: all its copies must advance
  // the same position, and the text must live as long as any of them.
  auto in = std::make_shared<std::string>(std::move(input));
  auto pos = std::make_shared<size_t>(0);
  if (!in->empty())
    e.Stdin = [in, pos](char* buf, size_t len) -> base::Result<size_t> {
      // Once everything is handed over n is 0, which tells the reader that the input has ended.
      size_t n = std::min(len, in->size() - *pos);
      std::memcpy(buf, in->data() + *pos, n);
      *pos += n;
      return n;
    };
  auto tail = std::make_shared<Tail>();
  e.Stderr = [tail](std::string_view p) { tail->Write(p); };
  runtime::ExitResult r = t.exec->Exec(ctx, t.container, s.ServiceExec(t.container, std::move(e)));
  if (err_out) *err_out = tail->buf;
  if (!r.Error && r.Code != 0) r.Error = base::New(PsqlError(tail->buf));
  return r;
}

}  // namespace

namespace {

// How one query went: answered (its output in the writer), refused by the
// server (its error text), the role's sign-in refused, or no answer at all.
struct Outcome {
  enum Kind { kAnswered, kRefused, kSignIn, kFailed } kind = kFailed;
  std::string error;
};

// Quotes a value for a libpq connection string, where a quote or backslash inside quotes takes a
// backslash before it: it's becomes 'it\'s'. A space or quote in a value therefore can't start
// another setting.
std::string ConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// The query as the subquery of a COPY that writes at most 1001 rows as CSV.
std::string Wrapped(const std::string& query) {
  // The newline after the query matters: if the query ends in a "--" comment, the closing bracket
  // would otherwise become part of it. The limit is one above kMaxRows, so that Run can tell
  // exactly 1000 rows from more.
  return "COPY (SELECT * FROM (\n" + query + "\n) AS q LIMIT 1001) TO STDOUT WITH (FORMAT csv, HEADER true, FORCE_QUOTE *)";
}

// Runs the query as the role through the extended query protocol, in a
// read-only transaction with its own statement limit. The protocol is what
// makes the text one statement: the server refuses to parse several into
// one prepared statement, so no semicolon in the query can end the
// transaction and run something after it. The query goes as the subquery
// of a COPY; when that shape is what the server refuses (a statement that
// is no query, such as a write), the text is parsed as a statement of its
// own and run once in a DO block of a new read-only transaction, so that
// the refusal is the server's own word on it. Output goes to out until it
// cuts or ctx ends; either leaves the session to the caller's stop.
Outcome Query(const base::Context& ctx, const ServiceAddress& a, const std::string& password,
              const std::string& query, Writer& out) {
  Outcome o;
  const std::string conninfo = "host=" + ConnValue(a.ip) + " port=" + std::to_string(a.port) + " user=" +
                               ConnValue(std::string(kRole)) + " password=" + ConnValue(password) +
                               " dbname=" + ConnValue(a.db) + " sslmode=disable connect_timeout=5";
  PGconn* c = PQconnectdb(conninfo.c_str());
  // PQfinish is due even when connecting failed, and this covers each return below.
  struct Close {
    PGconn* c;
    ~Close() { PQfinish(c); }
  } close{c};
  if (PQstatus(c) != CONNECTION_OK) {
    o.error = PQerrorMessage(c);
    // "FATAL:" marks a refusal that came from the server itself, which resetting the role may
    // cure. Other failures, such as a refused connection, mean that no server answered.
    o.kind = o.error.find("FATAL:") != std::string::npos ? Outcome::kSignIn : Outcome::kFailed;
    return o;
  }
  // Waits for the server's next bytes; false once ctx ended.
  auto wait = [&] {
    while (!ctx.Done()) {
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return PQconsumeInput(c) == 1;
    }
    return false;
  };
  // Sends one command and takes its results; the SQLSTATE of a refusal in
  // *state.
  auto step = [&](const std::function<int()>& send, std::string* state = nullptr) -> Outcome {
    // Sending is done in blocking mode, so the whole command is out before any waiting starts and
    // no flush loop is needed. Results are then read without blocking.
    PQsetnonblocking(c, 0);
    if (send() != 1) return Outcome{Outcome::kFailed, PQerrorMessage(c)};
    if (PQsetnonblocking(c, 1) != 0) return Outcome{};
    Outcome r{Outcome::kAnswered, ""};
    // libpq takes no new command until PQgetResult has returned null, so results are drained even
    // after an error. The first error is the one kept.
    for (;;) {
      while (PQisBusy(c))
        if (!wait()) return Outcome{Outcome::kFailed, "stopped"};
      PGresult* res = PQgetResult(c);
      if (res == nullptr) break;
      const ExecStatusType st = PQresultStatus(res);
      if ((st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) && r.error.empty()) {
        r.kind = Outcome::kRefused;
        r.error = PQresultErrorMessage(res);
        const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (state) *state = code ? code : "";
      }
      PQclear(res);
      if (st != PGRES_COPY_OUT) continue;
      for (;;) {
        char* buf = nullptr;
        int n = PQgetCopyData(c, &buf, 1);
        if (n > 0) {
          out.Write(std::string_view(buf, static_cast<size_t>(n)));
          PQfreemem(buf);
          // Leaves in the middle of the COPY. The connection can take no further command after
          // this, so the callers below check out.cut before sending one.
          if (out.cut) return r;
          continue;
        }
        if (n == -1) break;  // the copy ended; its result follows
        if (n == -2) return Outcome{Outcome::kFailed, PQerrorMessage(c)};
        if (!wait()) return Outcome{Outcome::kFailed, "stopped"};
      }
    }
    return r;
  };
  auto exec = [&](const std::string& sql, std::string* state = nullptr) {
    return step([&] { return PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0); }, state);
  };
  auto begin = [&]() -> std::optional<Outcome> {
    // SET LOCAL lasts only as long as its transaction, so the limit is set again each time a new
    // one begins.
    for (const char* s : {"BEGIN READ ONLY", "SET LOCAL statement_timeout = '10s'"})
      if (Outcome r = exec(s); r.kind != Outcome::kAnswered) return r;
    return std::nullopt;
  };
  if (auto r = begin()) return *r;
  std::string state;
  o = exec(Wrapped(query), &state);
  // 42601 is Postgres's code for a syntax error, which is what a write such as DELETE gives inside
  // the COPY. Other refusals, such as a missing table, are already the right answer.
  if (o.kind == Outcome::kRefused && state == "42601" && !out.cut) {
    // The refusal left the transaction aborted, and the server would reject everything until it is
    // rolled back.
    if (Outcome r = exec("ROLLBACK"); r.kind != Outcome::kAnswered) return r;
    if (auto r = begin()) return *r;
    // Parsing comes before RunOnce because EXECUTE inside a DO block would accept several
    // statements; here they are refused before anything runs.
    Outcome parsed = step([&] { return PQsendPrepare(c, "", query.c_str(), 0, nullptr); });
    if (parsed.kind != Outcome::kAnswered) return parsed;
    Outcome ran = exec(RunOnce(query));
    if (ran.kind != Outcome::kAnswered) return ran;
    // It ran and gave no refusal, so it is a statement without rows to
    // show: the COPY's refusal says so.
  }
  if (o.kind == Outcome::kAnswered && !out.cut) (void)exec("ROLLBACK");
  return o;
}

}  // namespace

base::Result<base::json::Value> ReadOnlySQL::SQL(const base::Context& ctx, const std::string& app,
                                                 const std::string& query) {
  QV_ASSIGN(Project p, apps_.Get(app));
  if (!ServiceOn(p.database ? &*p.database : nullptr, "postgres"))
    return Catalogued(CatalogErr("QV-DATABASE-011", {{"app", p.name}}, ""));
  // Trailing semicolons go because the text is placed inside brackets, where "SELECT 1;" would be
  // a syntax error.
  std::string q(base::TrimSpace(query));
  while (!q.empty() && std::string_view("; \t\r\n").find(q.back()) != std::string_view::npos) q.pop_back();
  // Held over both runs and the role's setup. Stop ends every session of the role, so a second
  // query on the same database would be ended with the first.
  std::lock_guard l(mu_);
  bool fatal = false;
  auto r = Run(ctx, app, q, &fatal);
  if (!fatal) return r;
  // Tried once only: if the sign-in is refused again after the role was reset, that refusal is the
  // answer.
  QV_TRY(RoleReady(ctx, app));
  return Run(ctx, app, q, &fatal);
}

base::Status ReadOnlySQL::RoleReady(const base::Context& ctx, const std::string& app) {
  const base::Logger& log = services_.uses().log;
  auto pw = Password(app);
  if (!pw) return Internal(log, "run the query", pw.error());
  auto verifier = ScramVerifier(*pw);
  if (!verifier) return Internal(log, "run the query", verifier.error());
  auto addr = services_.Address(ctx, app, "postgres");
  if (!addr) return Catalogued(Refused("the database's password isn't here"));
  auto* exec = dynamic_cast<runtime::Execer*>(services_.uses().engine);
  if (!exec) return Catalogued(Refused("the database's sandbox can't run it"));
  const std::string role(kRole);
  // Creation is conditional but the ALTERs run each time, so an existing role whose password no
  // longer matches the stored secret is brought back in line.
  std::string setup = "DO $$BEGIN\n  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = '" + role +
                      "') THEN\n    CREATE ROLE " + role + ";\n  END IF;\nEND$$;\n";
  setup += "ALTER ROLE " + role +
           " WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT CONNECTION LIMIT 3 "
           "PASSWORD '" + *verifier + "';\n";
  setup += "ALTER ROLE " + role + " SET default_transaction_read_only = on;\n";
  setup += "ALTER ROLE " + role + " SET statement_timeout = '10s';\n";
  Target t{exec, addr->container, addr->user, addr->db, addr->password};
  std::vector<std::string> args = Psql(t.owner, t.db);
  // The script goes in through stdin, which keeps the verifier out of the command's arguments.
  args.insert(args.end(), {"-f", "-"});
  runtime::ExitResult r = ExecIn(services_, t, ctx, args, t.password, setup, nullptr);
  if (r.Error) return Catalogued(Refused("the read-only role couldn't be made (" + r.Error.Message() + ")"));
  return base::Ok();
}

// Ends the role's sessions from the server's side, since closing the client's connection doesn't
// by itself stop a statement that is still running. It has its own 5 seconds because the query's
// context has ended by then. A failure is only logged.
void ReadOnlySQL::Stop(const std::string& app) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto addr = services_.Address(ctx, app, "postgres");
  auto* exec = dynamic_cast<runtime::Execer*>(services_.uses().engine);
  if (addr && exec) {
    Target t{exec, addr->container, addr->user, addr->db, addr->password};
    std::vector<std::string> args = {"psql", "-X", "-q", "-h", "/var/run/postgresql", "-U", t.owner, "-d", t.db, "-c",
                                     "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity "
                                     "WHERE usename = '" + std::string(kRole) + "'"};
    runtime::ExitResult r = ExecIn(services_, t, ctx, args, t.password, "", nullptr);
    if (r.Error) services_.uses().log.Logf("qvd: {}: end the read-only query's session: {}", app, r.Error.Message());
  }
  cancel();
}

// One full attempt. *fatal becomes true only when the role's sign-in is refused, the one case that
// SQL answers by resetting the role.
base::Result<base::json::Value> ReadOnlySQL::Run(const base::Context& ctx, const std::string& app,
                                                 const std::string& query, bool* fatal) {
  *fatal = false;
  const base::Logger& log = services_.uses().log;
  auto ro = Password(app);
  if (!ro) return Internal(log, "run the query", ro.error());
  auto* exec = dynamic_cast<runtime::Execer*>(services_.uses().engine);
  if (!exec) return Catalogued(Refused("the database's sandbox can't run it"));
  auto rec = apps_.Get(app);
  auto addr = services_.Address(ctx, app, "postgres");
  if (!addr) {
    // No address can mean two things, so the password is looked up, without making one, to choose
    // the message.
    auto pw = services_.ServicePassword(app, "postgres", false);
    if (!pw || pw->empty()) return Catalogued(Refused("the database's password isn't here"));
    return Catalogued(Refused("the database isn't running"));
  }
  Target t{exec, addr->container, addr->user, addr->db, addr->password};
  t.supabase = rec && rec->database && rec->database->supabase;
  {
    auto [gctx, gcancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(20));
    std::vector<std::string> args = Psql(t.owner, t.db);
    args.insert(args.end(), {"-c", SQLGrants(t.supabase)});
    runtime::ExitResult r = ExecIn(services_, t, gctx, args, t.password, "", nullptr);
    gcancel();
    if (r.Error)
      return Catalogued(Refused("the read-only role couldn't be given the tables (" + r.Error.Message() + ")"));
  }
  // Longer than the server's limit of 10 seconds per statement, so normally the server stops a
  // slow query first and its own error comes back.
  auto [qctx, qcancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(20));
  auto out = std::make_shared<Writer>();
  out->stop = qcancel;
  Outcome r = Query(qctx, *addr, *ro, query, *out);
  // Must be worked out before qcancel, which also ends qctx. A cut ends it too, through out->stop,
  // and an ended ctx is the caller's doing, so neither counts as a timeout.
  const bool timed_out = qctx.Done() && !ctx.Done() && !out->cut;
  qcancel();
  bool cut = out->cut;
  // After a cut the outcome is ignored: the rows that arrived whole are still shown, and the
  // session is ended.
  if (!cut) {
    if (r.kind == Outcome::kFailed) {
      if (timed_out) {
        Stop(app);
        return Catalogued(Refused("it ran longer than 10 seconds, so it was stopped"));
      }
      return Catalogued(Refused("the database isn't running"));
    }
    if (r.kind == Outcome::kSignIn) {
      *fatal = true;
      return Catalogued(Refused("the read-only role couldn't sign in"));
    }
    if (r.kind == Outcome::kRefused) return Catalogued(Refused(PsqlError(r.error)));
  } else {
    Stop(app);
  }
  auto records = CSVRecords(out->buf, cut);
  base::json::Value v = {{"columns", base::json::Value::array()}, {"rows", base::json::Value::array()},
                         {"truncated", cut}};
  if (records.empty()) return v;
  // A query that matched nothing still sends its header, so columns are filled while rows stay
  // empty.
  for (const auto& c : records.front()) v["columns"].push_back(c.value_or(""));
  for (size_t i = 1; i < records.size(); ++i) {
    // With 1001 rows sent, the loop finds 1000 already stored when it reaches the last, drops it
    // and marks the answer truncated. Exactly 1000 rows never get here.
    if (v["rows"].size() == kMaxRows) {
      v["truncated"] = true;
      break;
    }
    base::json::Value row = base::json::Value::array();
    for (const auto& f : records[i]) {
      // Values stay text, as CSV carries no types: the number 42 arrives as "42". Only NULL
      // becomes a JSON null.
      if (f) row.push_back(*f);
      else row.push_back(nullptr);
    }
    v["rows"].push_back(std::move(row));
  }
  return v;
}

}  // namespace qv::daemon
