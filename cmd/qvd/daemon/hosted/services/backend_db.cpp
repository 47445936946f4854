/*
 * Prepares an app's Supabase Postgres: it writes the files the container needs, then logs in as
 * supabase_admin and runs SQL that sets up the owner, the database's grants and the service roles'
 * passwords. SupabaseRunFor comes before the container starts, and SupabaseUp waits for the server
 * before it sends the setup. SupabaseFresh replaces the database with an empty one, and
 * ReloadSchema tells the Data API that the schema changed. The SQL builders only return
 * statements; ExecOn sends them one by one over a single session. Secrets come from the key store
 * on each call and aren't kept in this code.
 */
#include "cmd/qvd/daemon/hosted/services/backend_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "base/fd.h"
#include "base/files.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/hosted/services/pg_conn.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/services/sql.h"
#include "core/api/records.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes content to path's temporary file with mode (owned by owner when
// given), then renames it over path.
base::Status WriteOne(const std::string& path, const std::string& content, mode_t mode,
                      const std::function<base::Status(const std::string&)>& owner) {
  // The temporary file sits beside path, so the rename stays within one directory and a reader
  // sees the old content or the new, not a part of it. A leftover from an interrupted run is
  // removed first because O_EXCL below would refuse it; ENOENT is the usual case.
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::SysErr("create " + tmp, errno);
  base::Err failed;
  // The mode given to open is cut down by the process's umask; fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) failed = base::SysErr("chmod " + tmp, errno);
  // A write may take fewer bytes than asked, so done moves on by what was written and the rest is
  // sent again. An interrupted call is retried without counting as a failure.
  for (size_t done = 0; !failed && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = base::SysErr("write " + tmp, errno);
    else done += static_cast<size_t>(n);
  }
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && !failed) failed = base::SysErr("close " + tmp, errno);
  // The owner is set before the rename, so the file doesn't appear at path under the wrong user.
  if (!failed && owner) {
    if (base::Status st = owner(tmp); !st) failed = st.error();
  }
  if (failed) {
    ::unlink(tmp.c_str());
    return failed;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::SysErr("rename " + tmp, errno);
  return base::Ok();
}

// A dollar-quoted body whose tag the body doesn't hold: a role name with
// "$$" in it (a compose file names the role) can't end the quote early.
std::string DollarTag(const std::string& body) {
  // A body without "$$" keeps the plain tag. One that holds "$$" gets "$qv0$", and one that holds
  // that too gets "$qv1$". The loop ends because a finite body can't hold every number.
  std::string tag = "$$";
  for (int i = 0; body.find(tag) != std::string::npos; ++i) tag = "$qv" + std::to_string(i) + "$";
  return tag;
}

// Error messages carry this word in place of the whole statement, which may hold a password
// verifier: "ALTER ROLE ..." gives "ALTER". Without a space, find gives npos and the whole text is
// returned.
std::string FirstWord(const std::string& sql) { return sql.substr(0, sql.find(' ')); }

// One deadline covers the login and all the statements together. The first failure stops the run,
// and nothing here undoes the statements that went before it.
base::Status ExecOn(const base::Context& ctx, const std::string& conninfo, const std::string& login_what,
                    const std::vector<std::string>& statements, Clock::time_point deadline) {
  auto s = PgSession::Open(ctx, conninfo, deadline);
  if (!s) return base::Wrap(s.error(), login_what);
  for (const std::string& sql : statements)
    if (base::Status st = (*s)->Exec(ctx, sql, deadline); !st)
      return base::Wrap(st.error(), "supabase setup (" + FirstWord(sql) + ")");
  return base::Ok();
}

std::string AdminLogin(const std::string& address, int port) {
  return "supabase_admin's login on " + PgHostPort(address, port);
}

}  // namespace

base::Status WriteSupabaseFiles(const std::string& folder, uint32_t uid, const std::string& root_key,
                                const OwnerFunc& chown) {
  QV_TRY(base::MkdirAll(folder, 0700));
  for (const auto& [name, content] : runtime::SupabaseFiles(uid, root_key)) {
    // The root key is the one file kept to its owner (0600) and handed to uid; the others are
    // readable by all and keep the daemon as owner. Without a chown function the key's owner is
    // left alone too.
    const bool key = name == "pgsodium_root.key";
    std::function<base::Status(const std::string&)> owner;
    if (key && chown) owner = [&](const std::string& tmp) { return chown(tmp, uid); };
    QV_TRY(WriteOne(folder + "/" + name, content, key ? 0600 : 0644, owner));
  }
  return base::Ok();
}

std::vector<std::string> SupabaseDBSQL(const DatabaseConf* db) {
  const std::string d = SQLIdent(PgDB(db));
  // The ownership statement must stay first: SupabaseFresh removes the first element by position.
  return {
      "ALTER DATABASE " + d + " OWNER TO " + SQLIdent(PgUser(db)),
      "GRANT CREATE ON DATABASE " + d + " TO supabase_storage_admin, supabase_etl_admin",
      "GRANT ALL ON DATABASE " + d + " TO postgres, dashboard_user",
  };
}

// The statements depend on their order: the owner role must exist before it is altered, and before
// the database is given to it. Passwords go in as SCRAM verifiers, so the plain text isn't part of
// the SQL.
base::Result<std::vector<std::string>> SupabaseSetupSQL(const DatabaseConf* db, const std::string& app_password,
                                                        const std::map<std::string, std::string>& role_passwords) {
  const std::string owner = PgUser(db);
  QV_ASSIGN(std::string verifier, ScramVerifier(app_password));
  // CREATE ROLE has no IF NOT EXISTS form, so a DO block looks the role up first and the setup can
  // be run again. The name appears twice, quoted as text for the lookup and as an identifier for
  // the creation.
  const std::string body = "BEGIN\n  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = " +
                           SQLText(owner) + ") THEN\n    CREATE ROLE " + SQLIdent(owner) + ";\n  END IF;\nEND";
  const std::string tag = DollarTag(body);
  std::vector<std::string> out = {
      "DO " + tag + body + tag,
      "ALTER ROLE " + SQLIdent(owner) + " WITH SUPERUSER LOGIN PASSWORD " + SQLText(verifier),
  };
  for (std::string& s : SupabaseDBSQL(db)) out.push_back(std::move(s));
  for (std::string& s : runtime::SupabaseWatchSQL(owner)) out.push_back(std::move(s));
  for (const backend::ServiceRole& r : backend::SupabaseRoles()) {
    auto it = role_passwords.find(r.role);
    // A service role without an entry in the map is skipped, so its password on the server stays
    // as it was.
    if (it == role_passwords.end()) continue;
    QV_ASSIGN(std::string v, ScramVerifier(it->second));
    out.push_back("ALTER ROLE " + SQLIdent(r.role) + " WITH PASSWORD " + SQLText(v));
  }
  return out;
}

base::Status SupabaseExec(const base::Context& ctx, const std::string& address, int port,
                          const std::string& admin_password, const std::string& database,
                          const std::vector<std::string>& statements) {
  // The 60 seconds start here, before the login, and are shared by every statement in the list.
  return ExecOn(ctx, PgConnInfo(address, port, "supabase_admin", admin_password, database), AdminLogin(address, port),
                statements, Clock::now() + 60s);
}

base::Status SupabaseSetup(const base::Context& ctx, const std::string& address, int port, const DatabaseConf* db,
                           const std::string& admin_password, const std::map<std::string, std::string>& role_passwords,
                           const std::string& app_password) {
  // All the SQL is built before a connection is opened, so a verifier that can't be made leaves
  // the server untouched.
  QV_ASSIGN(std::vector<std::string> sql, SupabaseSetupSQL(db, app_password, role_passwords));
  return SupabaseExec(ctx, address, port, admin_password, PgDB(db), sql);
}

base::Status SupabaseFresh(const base::Context& ctx, const std::string& address, int port, const DatabaseConf* db,
                           const std::string& admin_password) {
  const std::string name = PgDB(db);
  const std::string d = SQLIdent(name);
  // Postgres can't drop the database a session is connected to, so the login goes to "postgres",
  // or to "template1" when "postgres" is the one being replaced. FORCE ends other sessions that
  // would block the drop. The two commands are separate statements because neither may run inside
  // a transaction block.
  QV_TRY(SupabaseExec(ctx, address, port, admin_password, name == "postgres" ? "template1" : "postgres",
                      {"DROP DATABASE " + d + " WITH (FORCE)",
                       "CREATE DATABASE " + d + " OWNER " + SQLIdent(PgUser(db)) + " TEMPLATE template0"}));
  std::vector<std::string> grants = SupabaseDBSQL(db);
  // CREATE DATABASE already named the owner, so only the two grants remain to be run. They were
  // lost with the dropped database.
  grants.erase(grants.begin());
  return SupabaseExec(ctx, address, port, admin_password, name, grants);
}

// ---- the daemon's side ---------------------------------------------------------

base::Result<runtime::SupabaseRun> AppServices::SupabaseRunFor(const std::string& app, int index) {
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's secret");
  // Here KeptSecret may make a secret that isn't stored yet, with the generator passed last;
  // AdminPassword below passes false and no generator.
  QV_ASSIGN(std::string admin, backend::KeptSecret(*store, app, backend::kAdminPassword, true, backend::RandomSecret));
  QV_ASSIGN(std::string root, backend::KeptSecret(*store, app, backend::kRootKey, true, backend::RandomRootKey));
  static const re2::RE2 root_re("^[0-9a-f]{64}$");
  // The stored key is checked before it is written to disk. Upper-case digits or any other length
  // are refused. The pattern is static, so it is compiled once.
  if (!re2::RE2::FullMatch(root, root_re)) return base::New("the database's root key isn't 64 hex digits");
  const std::string folder = ServicesDir(u_.data_root, app) + "/supabase-files";
  QV_TRY(WriteSupabaseFiles(folder, runtime::ServiceUID(index, "postgres"), root, u_.chown));
  return runtime::SupabaseRun{admin, folder, BackendCPUs(app)};
}

base::Status AppServices::SupabaseUp(const base::Context& ctx, const std::string& app, const std::string& address,
                                     int port, const DatabaseConf* db, const std::string& admin_password,
                                     const std::string& app_password) {
  // A ready limit of zero or less means unset and gives 300 seconds.
  const std::chrono::nanoseconds limit = u_.ready > 0ns ? u_.ready : std::chrono::nanoseconds(300s);
  // The setup logs in as supabase_admin, so the wait uses that same login and database. Role
  // passwords are read only once the server answers.
  QV_TRY(WaitPostgres(ctx, address, port, "supabase_admin", admin_password, PgDB(db), limit));
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("read the service's secret");
  QV_ASSIGN(auto roles, backend::SupabaseRolePasswords(*store, app));
  return SupabaseSetup(ctx, address, port, db, admin_password, roles, app_password);
}

namespace {

// The Backend database's admin password, never made here.
base::Result<std::string> AdminPassword(keys::Store* store, const std::string& app) {
  if (store == nullptr) return base::New("its admin password isn't here");
  auto pw = backend::KeptSecret(*store, app, backend::kAdminPassword, false, nullptr);
  // A failed read and an empty secret give the same message as a missing store, so callers have
  // one case to handle.
  if (!pw || pw->empty()) return base::New("its admin password isn't here");
  return *pw;
}

}  // namespace

// Nothing is returned: an app without a Supabase database or a tracked Postgres is passed over
// silently, and a failure is only logged.
void AppServices::ReloadSchema(const base::Context& ctx, const std::string& app, bool watch) {
  auto rec = u_.apps.Get(app);
  if (!rec || !rec->database || !rec->database->supabase) return;
  auto inst = Tracked(app, "postgres");
  if (!inst) return;
  const DatabaseConf* db = &*rec->database;
  // The lambda gives QV_ASSIGN a function that returns a Status, which the surrounding void method
  // can't offer.
  base::Status st = [&]() -> base::Status {
    QV_ASSIGN(std::string admin, AdminPassword(u_.secrets ? u_.secrets() : nullptr, app));
    std::vector<std::string> sql;
    if (watch) sql = runtime::SupabaseWatchSQL(PgUser(db));
    // PostgREST listens on the pgrst channel and reads its schema again on this message. It is
    // added last, so with watch set the watch statements run before it.
    sql.push_back("NOTIFY pgrst, 'reload schema'");
    return SupabaseExec(ctx, inst->IP, runtime::KindOf("postgres").first.Port, admin, PgDB(db), sql);
  }();
  // The message passes through Mask for this app before it reaches the log.
  if (!st) u_.log.Logf("qvd: {}: reload the Data API's schema: {}", app, Mask(app, st.error().Message()));
}

base::Status AppServices::SupabaseFreshFor(const base::Context& ctx, const std::string& app) {
  auto inst = Tracked(app, "postgres");
  if (!inst) return base::New("its database isn't running");
  QV_ASSIGN(std::string admin, AdminPassword(u_.secrets ? u_.secrets() : nullptr, app));
  auto rec = u_.apps.Get(app);
  // The pointer leads into rec, so rec has to stay in scope until SupabaseFresh returns. It is
  // null when the app has no record or no database settings.
  const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
  return SupabaseFresh(ctx, inst->IP, runtime::KindOf("postgres").first.Port, db, admin);
}

// An unknown app, or one whose kind is neither node nor image, gives 0. Otherwise a nonzero CPU
// setting wins, and a missing or zero one falls back to the standard size.
double AppServices::BackendCPUs(const std::string& app) {
  auto rec = u_.apps.Get(app);
  if (!rec || (rec->kind != "node" && rec->kind != "image")) return 0;
  if (rec->resources && rec->resources->cpus != 0) return rec->resources->cpus;
  return api::SizeStandard.cpus;
}

}  // namespace qv::daemon
