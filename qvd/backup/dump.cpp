/*
 * Writes an app's Postgres and Redis data into dump files, loads Postgres dumps back, and tries
 * copies out on throwaway servers. Postgres tools run through the caller's PgTools with their
 * input and output streamed through a PgCall, while the Redis programs are child processes started
 * here. Both ways of writing a dump create a new file, count the bytes against a Room before each
 * write and remove the file on failure. A check that succeeds leaves its server running and hands
 * the caller the function that stops it; one that fails cleans up first. The last functions wrap
 * such failures into QV-BACKUP-004 for one app.
 */
#include "qvd/backup/dump.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/text.h"
#include "core/errors/errors.h"
#include "qvd/backup/errors.h"

namespace qv::backup {
namespace {

// Tool output in a message: at most 500 code points.
std::string Cut(const std::string& s) { return base::CutCodePoints(s, 500); }

// The failure of a tool: its name and the last line it wrote, or its exit
// code when it said nothing.
base::Err ToolError(const std::string& prog, const base::RunResult& r) {
  // Only standard error is passed on, so a tool that explains itself on standard output is
  // reported by its exit code.
  return ToolFailure(prog, r.err, r.exit.Status());
}

// Runs a tool with its standard output into path through the room check.
base::Status RunInto(const base::Context& ctx, base::Command c, const std::string& prog, const std::string& path,
                     Room room) {
  // O_EXCL refuses a path that exists, so the unlink in fail below can only meet a file that this
  // call made.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err::Make<base::SysError>("data: create " + path, errno);
  base::Fd file(fd);
  c.out = base::Output::Pipe();
  c.err = base::Output::Capture(4096);
  c.in = base::Input::Null();
  // Every failure after the open leaves through here, so no partial dump stays behind.
  auto fail = [&](base::Err e) -> base::Status {
    file.Reset();
    ::unlink(path.c_str());
    return e;
  };
  auto p = c.Start(ctx);
  if (!p) return fail(p.error());
  int64_t n = 0;
  base::Err werr;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t k = ::read((*p)->Stdout().Get(), buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (werr) continue;  // keep draining so the tool can end
    // The check comes before the write, so the file never grows past the room: with a room of 100
    // and 90 bytes written, a read of 20 makes 110 and none of those 20 are written.
    if (n + k > room.room) {
      werr = NoSpace(room.free, n + k);
      (void)(*p)->Signal(SIGTERM);
      continue;
    }
    if (auto st = base::WriteAll(file.Get(), std::string_view(buf.data(), size_t(k))); !st) werr = st.error();
    n += k;
  }
  (*p)->Stdout().Reset();
  // The tool is reaped before any outcome is judged. werr goes first because a tool stopped for
  // lack of room also ends badly, and its own error would hide the real reason.
  auto r = (*p)->Wait();
  if (werr) return fail(werr);
  if (!r) return fail(r.error());
  if (r->stopped) return fail(r->stopped);
  if (!r->exit.Success()) return fail(ToolError(prog, *r));
  // Closing can report a write error that came late, so a dump counts as written only after it.
  // Release gives up the descriptor first, so file doesn't close it a second time.
  if (::close(file.Release()) != 0) return fail(base::Err::Make<base::SysError>("data: write " + path, errno));
  return base::Ok();
}

// The connection arguments shared by pg_dump and pg_restore. The password is left out, as
// arguments show in the process list; callers pass it in PGPASSWORD.
std::vector<std::string> PgConn(const PgTarget& t) {
  return {"-h", t.host, "-p", std::to_string(t.port), "-U", t.user, "-d", t.db};
}

// Keeps a tool's output in memory. A non-zero exit is still a result here, so callers must look at
// exit themselves; only a run that couldn't be made or was stopped is an error.
base::Result<base::RunResult> Run(const base::Context& ctx, base::Command c) {
  c.out = base::Output::Capture(64 << 20);
  c.err = base::Output::Capture(4096);
  QV_ASSIGN(auto r, c.Run(ctx));
  if (r.stopped) return r.stopped;
  return r;
}

// Steps over the text it has just put in, so a replacement that contains from isn't replaced
// again: doubling the quote in a'b gives a''b and ends. from must not be empty, or the loop would
// never end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

// Trailing newlines go first, or the last line would be empty. "pg_dump: error: a\npg_dump:
// detail: b\n" gives "pg_dump: detail: b", and an empty text with code 1 gives "pg_dump: exit code
// 1". The name is put in front only where the line doesn't begin with it already.
base::Err ToolFailure(const std::string& prog, std::string_view err_text, int code) {
  std::string err(err_text);
  while (!err.empty() && err.back() == '\n') err.pop_back();
  std::string last = base::TrimSpace(err.substr(err.find_last_of('\n') == std::string::npos ? 0 : err.find_last_of('\n') + 1));
  if (last.empty()) last = "exit code " + std::to_string(code);
  if (last.rfind(prog + ":", 0) != 0) last = prog + ": " + last;
  return base::New(Cut(last));
}

// On a disk of 100 GB with 25 GB free the room is 15 GB; with 8 GB free it is -2 GB, and every
// write is refused. A folder that can't be measured gives a room of zero, which refuses any data
// too. f_bavail leaves out the blocks reserved for root.
Room ComputerRoom(const std::string& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return {};
  int64_t free = int64_t(v.f_bavail) * int64_t(v.f_frsize), size = int64_t(v.f_blocks) * int64_t(v.f_frsize);
  return {free - size * 10 / 100, free};
}

base::Status DumpPostgres(const base::Context& ctx, const PgTools& tools, const PgTarget& t, const std::string& path,
                          Room room) {
  return DumpInto(path, room, [&](const std::function<base::Status(std::string_view)>& write) {
    PgCall c;
    // The custom format is what pg_restore can list and load later. --no-password makes a missing
    // or wrong password an error instead of a prompt that nobody would answer.
    c.args = {"pg_dump", "-Fc", "--no-password"};
    for (auto& a : PgConn(t)) c.args.push_back(a);
    c.env = {"PGPASSWORD=" + t.password};
    c.out = write;
    return tools(ctx, c);
  });
}

base::Status DumpRedis(const base::Context& ctx, const RedisTarget& t, const std::string& path, Room room) {
  base::Command save;
  // SAVE answers only once the snapshot is on disk, so the copy fetched next holds the data as of
  // this call or later.
  save.argv = {"redis-cli", "-h", t.host, "-p", std::to_string(t.port), "SAVE"};
  save.env = {"PATH=/usr/bin:/bin", "REDISCLI_AUTH=" + t.password};
  QV_ASSIGN(auto r, Run(ctx, save));
  if (!r.exit.Success()) return ToolError("redis-cli", r);
  std::string answer = base::TrimSpace(r.out);
  // redis-cli can end with code 0 although the server answered with an error, so the answer's text
  // is checked as well as the exit code.
  if (answer != "OK") return base::New("redis-cli SAVE: " + Cut(answer));
  base::Command get;
  // --rdb writes the saved file to a path; "-" sends it to standard output,
  // which goes through the room check like every dump.
  get.argv = {"redis-cli", "-h", t.host, "-p", std::to_string(t.port), "--rdb", "-"};
  get.env = save.env;
  return RunInto(ctx, std::move(get), "redis-cli", path, room);
}

base::Status LoadPostgres(const base::Context& ctx, const PgTools& tools, const PgTarget& t, const std::string& dump,
                          bool keep_owners) {
  int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err::Make<base::SysError>("data: open " + dump, errno);
  base::Fd file(fd);
  // The reader uses file's descriptor, so both must live until tools returns.
  base::FdReader in(file.Get());
  PgCall c;
  c.args = {"pg_restore", "--no-password"};
  for (auto& a : PgConn(t)) c.args.push_back(a);
  // Without the owners, everything restored belongs to the role that connects, and the roles named
  // in the dump needn't exist.
  if (!keep_owners) c.args.push_back("--no-owner");
  c.args.insert(c.args.end(), {"--exit-on-error", "--single-transaction"});
  c.env = {"PGPASSWORD=" + t.password};
  c.in = &in;
  return tools(ctx, c);
}

// Turning the file on makes Redis write its data in memory out to it in the background, so the
// switch alone proves nothing; INFO is polled until the write is reported as done. The time limit
// covers the polling, not the CONFIG SET before it.
base::Status RedisAOFOn(const base::Context& ctx, const RedisTarget& t, std::chrono::nanoseconds wait) {
  auto cli = [&](const base::Context& c, std::vector<std::string> args) -> base::Result<std::string> {
    base::Command cmd;
    cmd.argv = {"redis-cli", "--no-auth-warning", "-h", t.host, "-p", std::to_string(t.port)};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.env = {"PATH=/usr/bin:/bin", "REDISCLI_AUTH=" + t.password};
    QV_ASSIGN(auto r, Run(c, cmd));
    if (!r.exit.Success()) return ToolError("redis-cli", r);
    return r.out;
  };
  QV_ASSIGN(std::string set, cli(ctx, {"CONFIG", "SET", "appendonly", "yes"}));
  if (base::TrimSpace(set) != "OK") return base::New("redis-cli CONFIG SET appendonly yes: " + Cut(base::TrimSpace(set)));
  if (wait <= std::chrono::nanoseconds(0)) wait = std::chrono::seconds(120);
  auto timed = base::Context::WithTimeout(ctx, wait);
  const base::Context& w = timed.ctx;
  // Cancels the timed context on every way out of the loop.
  struct Stop {
    base::CancelFunc f;
    ~Stop() { f(); }
  } stop{timed.cancel};
  for (;;) {
    auto info = cli(w, {"INFO", "persistence"});
    if (!info) {
      // w ends with its own time limit or with ctx. Only when ctx is still running was it the
      // limit, so a caller's cancellation isn't reported as a slow Redis.
      if (w.Done() && !ctx.Done()) return base::New("its append-only file wasn't written in time");
      return info.error();
    }
    // INFO ends its lines with \r\n. With the \r dropped and a newline at both ends, a search for
    // "\nname:value\n" matches whole lines only, even the first and the last.
    std::string text = "\n" + ReplaceAll(*info, "\r", "") + "\n";
    if (text.find("\naof_last_bgrewrite_status:err") != std::string::npos)
      return base::New("its append-only file couldn't be written");
    if (text.find("\naof_rewrite_in_progress:0\n") != std::string::npos &&
        text.find("\naof_last_bgrewrite_status:ok\n") != std::string::npos)
      return base::Ok();
    if (w.WaitFor(std::chrono::milliseconds(200))) {
      if (ctx.Done()) return ctx.Error();
      return base::New("its append-only file wasn't written in time");
    }
  }
}

// A ping that fails is no error in itself, as a Redis that is still starting refuses or answers
// LOADING; the loop ends on PONG, on ctx, on ended or on the deadline. ended must return an empty
// error while the server still runs.
base::Status WaitRedisLoaded(const base::Context& ctx, const RedisTarget& t, std::chrono::nanoseconds wait,
                             const std::function<base::Err()>& ended) {
  if (wait <= std::chrono::nanoseconds(0)) wait = std::chrono::seconds(120);
  const auto until = std::chrono::steady_clock::now() + wait;
  // The last answer other than PONG, kept so that the timeout message can say what the server was
  // still doing.
  std::string last;
  for (;;) {
    base::Command ping;
    ping.argv = {"redis-cli", "--no-auth-warning", "-h", t.host, "-p", std::to_string(t.port), "PING"};
    ping.env = {"PATH=/usr/bin:/bin", "REDISCLI_AUTH=" + t.password};
    // Bounds a single ping, so that one hanging redis-cli can't use up the whole wait.
    ping.timeout = std::chrono::seconds(10);
    // While it reads its file it answers LOADING; a file it can't read
    // ends it.
    auto r = Run(ctx, ping);
    if (r && r->exit.Success()) {
      last = base::TrimSpace(r->out);
      if (last == "PONG") return base::Ok();
    }
    if (ctx.Done()) return ctx.Error();
    if (ended)
      if (base::Err e = ended()) return e;
    // Looked at after the ping, so even a very short wait gets one try. The steady clock keeps the
    // deadline right when the system time is changed.
    if (std::chrono::steady_clock::now() >= until)
      return base::New("it didn't answer in time" + (last.empty() ? std::string() : " (" + Cut(last) + ")"));
    if (ctx.WaitFor(std::chrono::milliseconds(200))) return ctx.Error();
  }
}

// "215; 1259 16385 TABLE public a app" counts: its id is all digits, two numbers follow and the
// description starts with "TABLE ". "3350; 0 16385 TABLE DATA public a app" doesn't count, as it
// is the rows of a table that has an entry of its own.
int DumpTables(const std::string& toc) {
  int n = 0;
  std::istringstream in(toc);
  std::string line;
  while (std::getline(in, line)) {
    // "<id>; <n> <n> <description...>"
    size_t semi = line.find("; ");
    if (semi == std::string::npos || semi == 0) continue;
    // The first character that is no digit must be the semicolon itself, which drops the header
    // lines and anything else without a plain id.
    if (line.find_first_not_of("0123456789") != semi) continue;
    std::istringstream rest(line.substr(semi + 2));
    long a, b;
    if (!(rest >> a >> b)) continue;
    std::string desc;
    std::getline(rest, desc);
    desc = base::TrimSpace(desc);
    // A partition has its own TABLE entry besides its TABLE ATTACH, so counting both would ask for
    // more tables than the restore makes.
    if (desc.rfind("TABLE ", 0) == 0 && desc.rfind("TABLE DATA ", 0) != 0 && desc.rfind("TABLE ATTACH ", 0) != 0) n++;
  }
  return n;
}

namespace {

// A tool's standard output, at most cap bytes.
base::Result<std::string> ToolOutput(const base::Context& ctx, const PgTools& tools, PgCall c, size_t cap) {
  std::string out;
  const std::string prog = c.args.empty() ? "" : c.args.front();
  // Refuses a piece that would pass the cap before storing any of it, and that failure ends the
  // run. The function refers to locals here, so it mustn't be called after tools returns.
  c.out = [&](std::string_view b) -> base::Status {
    if (out.size() + b.size() > cap) return base::New(prog + ": its output is longer than " + std::to_string(cap >> 20) + " MiB");
    out.append(b);
    return base::Ok();
  };
  QV_TRY(tools(ctx, c));
  return out;
}

// Quoting for values and names that go into SQL text: O'Neil becomes 'O''Neil', and a"b becomes
// "a""b". Names in quotes also keep their capitals.
std::string SqlText(const std::string& s) { return "'" + ReplaceAll(s, "'", "''") + "'"; }
std::string SqlName(const std::string& s) { return "\"" + ReplaceAll(s, "\"", "\"\"") + "\""; }

}  // namespace

// The order matters: the role and database first, then the roles, extensions and before_load's
// work that the dump's objects rely on, then the load, and the count last. The expected number
// comes from the dump's own table of contents, so a restore that ends without error but leaves a
// table out is still caught.
base::Result<DumpCheck> CheckDump(const base::Context& ctx, const CheckServer& server, const std::string& dump,
                                  const BeforeLoad& before_load) {
  // Every failure must return through here, or the throwaway server would go on running; the
  // caller gets a stop function only with a success.
  auto fail = [&](base::Err e) -> base::Result<DumpCheck> {
    if (server.stop) server.stop();
    return e;
  };
  const PgTarget& admin = server.admin;
  // Runs SQL as the given role. The text goes in on standard input because it can hold a password,
  // which would show among the arguments. ON_ERROR_STOP makes a failing statement fail the run,
  // and -At prints bare values that can be parsed.
  auto psql = [&](const PgTarget& as, const std::string& db, const std::string& sql) {
    base::StringReader in(sql);
    PgCall c;
    c.args = {"psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", as.host, "-p", std::to_string(as.port),
              "-U", as.user, "-d", db, "-f", "-"};
    c.env = {"PGPASSWORD=" + as.password};
    c.in = &in;
    return ToolOutput(ctx, server.tools, std::move(c), 1 << 20);
  };
  auto with_dump = [&](PgCall c, size_t cap) -> base::Result<std::string> {
    // Opened anew for each call, since the listing and the load must both read the dump from its
    // first byte.
    int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Err::Make<base::SysError>("data: open " + dump, errno);
    base::Fd file(fd);
    base::FdReader in(file.Get());
    c.in = &in;
    return ToolOutput(ctx, server.tools, std::move(c), cap);
  };
  // The dump is the app's to shape: it is loaded as a role that is no
  // superuser and owns only its database, so nothing in it (a check
  // constraint that copies to a program, a function in C) runs anything
  // with more than that role's rights. The superuser only makes the roles.
  // A Backend's database is the exception: its setup made the app's role
  // one that may do all, and its dump is loaded as a restore loads it.
  PgTarget app = server.app;
  // The app's login lives on the throwaway server, so whatever host and port came with it are
  // replaced by the admin's.
  app.host = admin.host;
  app.port = admin.port;
  if (!server.backend) {
    // Without a user the whole target is replaced, a database name given alone included. With a
    // user, only a missing password or database name is filled in, the latter with the user's
    // name.
    if (app.user.empty()) app = {admin.host, admin.port, "app", base::Hex(base::RandomBytes(16)), "app"};
    if (app.password.empty()) app.password = base::Hex(base::RandomBytes(16));
    if (app.db.empty()) app.db = app.user;
    // Loading under the admin's own role would give the dump the superuser's rights.
    if (app.user == admin.user) return fail(base::New("its database's owner is the check's own role"));
    // psql sends these one statement at a time, which CREATE DATABASE needs, as it can't run
    // inside a transaction. Owning the database is what lets the plain role create the dump's
    // objects there.
    if (auto r = psql(admin, admin.db,
                      "CREATE ROLE " + SqlName(app.user) + " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD " +
                          SqlText(app.password) + ";\nCREATE DATABASE " + SqlName(app.db) + " OWNER " +
                          SqlName(app.user) + ";\n");
        !r)
      return fail(r.error());
  }
  PgCall list;
  list.args = {"pg_restore", "-l"};
  auto toc = with_dump(std::move(list), 64 << 20);
  if (!toc) return fail(toc.error());
  int wanted = DumpTables(*toc);
  // Roles that own objects of the dump and are missing here are made, so a
  // restore that keeps grants does not stop on them.
  std::set<std::string> owners;
  {
    std::istringstream in(*toc);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ';') continue;
      // The owner is the last word of an entry: "215; 1259 16385 TABLE public a app" gives "app".
      // Lines that start with a semicolon are the listing's header.
      size_t sp = line.find_last_of(' ');
      if (sp != std::string::npos && line.find("; ") != std::string::npos) owners.insert(line.substr(sp + 1));
    }
  }
  std::string make_owners;
  for (const auto& o : owners) {
    if (o == app.user || o == "-" || o.empty()) continue;
    // CREATE ROLE has no IF NOT EXISTS, hence the block around it. A role made this way can't log
    // in; it exists only to be named.
    make_owners += "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " + SqlText(o) +
                   ") THEN CREATE ROLE " + SqlName(o) + "; END IF; END$$;\n";
  }
  // The extensions are the superuser's, as their tables are: the app's
  // role may write into those tables (PostGIS's reference systems) as it
  // may in its own database, where it is the superuser.
  for (const auto& e : server.extensions) make_owners += "CREATE EXTENSION IF NOT EXISTS " + SqlName(e) + ";\n";
  if (!server.extensions.empty())
    make_owners += "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + SqlName(app.user) + ";\n";
  // Run in the app's database, not the admin's, because extensions and table grants belong to a
  // single database.
  if (!make_owners.empty())
    if (auto r = psql(admin, app.db, make_owners); !r) return fail(r.error());
  if (before_load) {
    // The admin's rights, but pointed at the database that the dump is about to go into.
    PgTarget in_app = admin;
    in_app.db = app.db;
    if (auto st = before_load(ctx, server.tools, in_app, *toc); !st) return fail(st.error());
  }
  {
    PgCall load;
    load.args = {"pg_restore", "--no-password", "-h", app.host, "-p", std::to_string(app.port), "-U", app.user,
                 "-d", app.db};
    // The plain role may not hand objects to other owners, so a load that kept them would stop at
    // its first error.
    if (!server.backend) load.args.push_back("--no-owner");
    // Only an extension's owner may comment on it, and the dump's comments
    // are no data.
    if (!server.extensions.empty()) load.args.push_back("--no-comments");
    load.args.insert(load.args.end(), {"--exit-on-error", "--single-transaction"});
    load.env = {"PGPASSWORD=" + app.password};
    if (auto r = with_dump(std::move(load), 1 << 20); !r) return fail(r.error());
  }
  // Counts ordinary and partitioned tables outside the system schemas, which is what DumpTables
  // counts in the listing; a partition is an ordinary table here. The backslash makes the
  // underscore literal, so only names that start with "pg_" are left out.
  auto count = psql(app, app.db,
                    "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                    "WHERE c.relkind IN ('r', 'p') AND n.nspname <> 'information_schema' "
                    "AND n.nspname NOT LIKE 'pg\\_%';\n");
  if (!count) return fail(count.error());
  std::string text = base::TrimSpace(*count);
  // atoi would turn an unexpected answer into 0, which would pass for a dump without tables.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return fail(base::New("its tables can't be counted (" + base::Quote(Cut(text)) + ")"));
  int got = std::atoi(text.c_str());
  // More tables than listed is fine, since extensions and before_load can add their own. With 5
  // listed and 4 present, the message is "4 of its 5 tables are there".
  if (got < wanted)
    return fail(base::New(std::to_string(got) + " of its " + std::to_string(wanted) + " tables are there"));
  return DumpCheck{got, server.stop};
}

base::Result<std::function<void()>> CheckRedis(const base::Context& ctx, const std::string& scratch,
                                               const std::string& rdb, const std::string& run_as,
                                               std::chrono::nanoseconds wait) {
  namespace fs = std::filesystem;
  passwd* pw = ::getpwnam(run_as.c_str());
  if (!pw) return base::New("data: no user " + run_as + " to run the throwaway Redis");
  // getpwnam returns storage that a later lookup may overwrite, so the ids are copied out at once.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string dir = scratch + "/services/redis", sock = dir + "/redis.sock";
  std::error_code ec;
  // A folder that couldn't be made shows up in the chown below. Mode 0711 on the parent lets
  // run_as pass through to its own folder without listing what else is there.
  fs::create_directories(dir, ec);
  ::chmod((scratch + "/services").c_str(), 0711);
  if (::chown(dir.c_str(), uid, gid) != 0 || ::chmod(dir.c_str(), 0700) != 0)
    return base::Err::Make<base::SysError>("data: prepare " + dir, errno);
  // Holds its own copy of dir, because the stop function built on it is used after this call has
  // returned.
  auto gone = [dir] {
    std::error_code e;
    fs::remove_all(dir, e);
  };
  // The copy is the server's own file, as in the app's data folder.
  const std::string file = dir + "/dump.rdb";
  // The server gets a copy it owns, so the backup's file is neither written to nor opened to
  // run_as. ec is set only when the copy fails; for the chown and chmod the reason is in errno.
  if (!fs::copy_file(rdb, file, ec) || ::chown(file.c_str(), uid, gid) != 0 || ::chmod(file.c_str(), 0600) != 0) {
    gone();
    return base::New("data: place the Redis copy: " + (ec ? ec.message() : std::string(std::strerror(errno))));
  }
  // No TCP port: it answers on a socket in the check's folder only.
  base::Command c;
  // With its append-only file on, Redis would load that instead of dump.rdb. Staying in the
  // foreground keeps the server itself as the child that proc watches and stops.
  c.argv = {"redis-server", "--port", "0", "--unixsocket", sock, "--unixsocketperm", "700", "--dir", dir,
            "--dbfilename", "dump.rdb", "--appendonly", "no", "--save", "", "--daemonize", "no", "--logfile", ""};
  c.uid = uid;
  c.gid = gid;
  c.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  c.in = base::Input::Null();
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  c.end_with_parent = true;
  c.kill_grace = std::chrono::milliseconds(0);
  // Not started under ctx, as the server has to outlive this call on success; from here on, stop
  // or ended must end it.
  auto started = c.Start(base::Context::Background());
  if (!started) {
    gone();
    return started.error();
  }
  // Shared because the returned std::function has to be copyable, and each copy must keep the
  // process handle alive.
  std::shared_ptr<base::Process> proc(std::move(*started));
  auto stop = [proc, gone] {
    (void)proc->Signal(SIGKILL);
    (void)proc->Wait();
    gone();
  };
  // Why the server ended: its last log line, without the line's prefix.
  auto ended = [&]() -> base::Err {
    // Called only once zombie has found the process gone, so the Wait doesn't block. It clears the
    // folder itself, so stop isn't needed afterwards.
    auto r = proc->Wait();
    gone();
    if (!r) return r.error();
    std::string out = r->out + r->err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::string last = out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
    // Redis puts the process, the time and a level mark before its text: "1:M <time> # Wrong
    // signature" gives "Wrong signature". Each mark is three characters long, hence the + 3.
    for (const char* mark : {" # ", " * ", " - "}) {
      if (size_t at = last.find(mark); at != std::string::npos) {
        last = last.substr(at + 3);
        break;
      }
    }
    last = base::TrimSpace(last);
    if (last.empty()) last = "exit code " + std::to_string(r->exit.Status());
    return base::New(Cut("redis-server: " + last));
  };
  // An ended child keeps its /proc entry in state Z until it is waited for, so this can look
  // without reaping it. The state follows the last ')', as the program's name may hold brackets
  // itself: in "12 (redis-server) Z 1" that is index 16, and the state is at 18. An entry that
  // can't be read counts as ended.
  auto zombie = [&] {
    auto stat = base::ReadFile("/proc/" + std::to_string(proc->Pid()) + "/stat", 4096);
    if (!stat) return true;
    size_t close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
  };
  if (wait <= std::chrono::nanoseconds(0)) wait = std::chrono::seconds(120);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    base::Command ping;
    ping.argv = {"redis-cli", "-s", sock, "PING"};
    ping.env = {"PATH=/usr/bin:/bin"};
    ping.timeout = std::chrono::seconds(10);
    auto r = Run(ctx, ping);
    if (r && r->exit.Success() && base::TrimSpace(r->out) == "PONG") return std::function<void()>(stop);
    // Asked before the deadline, so a server that gave up on a bad file is reported with its own
    // words and not as a timeout.
    if (zombie()) return ended();
    if (ctx.Done()) {
      stop();
      return ctx.Error();
    }
    if (std::chrono::steady_clock::now() >= until) {
      stop();
      return base::New("it didn't answer in time");
    }
    if (ctx.WaitFor(std::chrono::milliseconds(100))) {
      stop();
      return ctx.Error();
    }
  }
}

namespace {

// QV-BACKUP-004 with its detail: what didn't work, then why.
base::Err CheckFailed(const std::string& app_name, const std::string& what, const base::Err& e) {
  auto err = errors::New("QV-BACKUP-004");
  // When the catalogue can't supply the code, the caller gets that error instead of the check's.
  if (!err) return err.error();
  err->Fill({{"name", app_name}, {"detail", what + Cut(e.Message())}});
  return base::Err::Make<errors::Error>(*err);
}

}  // namespace

base::Err ServiceCheckError(const std::string& app_name, const std::string& label, const base::Err& e) {
  return CheckFailed(app_name, "its " + label + " copy didn't start: ", e);
}

base::Err DumpCheckError(const std::string& app_name, const base::Err& e) {
  return CheckFailed(app_name, "its database copy (postgres.dump) didn't load: ", e);
}

base::Err StorageCheckError(const std::string& app_name, const base::Err& e) {
  return CheckFailed(app_name, "its file storage copy (storage.tar) didn't open: ", e);
}

base::Err ReleaseCheckError(const std::string& app_name, const std::string& detail) {
  // Unlike CheckFailed, this puts the detail in whole, without cutting it.
  auto err = errors::New("QV-BACKUP-004");
  if (!err) return err.error();
  err->Fill({{"name", app_name}, {"detail", detail}});
  return base::Err::Make<errors::Error>(*err);
}

// produce must pass on a failure of its writer, since its own status alone decides whether the
// file is kept. The writer refers to locals here and must not be kept for later.
base::Status DumpInto(const std::string& path, Room room,
                      const std::function<base::Status(const std::function<base::Status(std::string_view)>&)>& produce) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err::Make<base::SysError>("data: create " + path, errno);
  base::Fd file(fd);
  int64_t n = 0;
  base::Status st = produce([&](std::string_view b) -> base::Status {
    // With a room of 100, a piece of 60 bytes is written; a next one of 50 would make 110 and is
    // refused whole, leaving n at 60.
    if (n + int64_t(b.size()) > room.room) return NoSpace(room.free, n + int64_t(b.size()));
    QV_TRY(base::WriteAll(file.Get(), b));
    n += int64_t(b.size());
    return base::Ok();
  });
  // Closed here only after success, to catch a late write error; that error then takes the same
  // path as the others and removes the file.
  if (st && ::close(file.Release()) != 0) st = base::Err::Make<base::SysError>("data: write " + path, errno);
  if (st) return st;
  file.Reset();
  ::unlink(path.c_str());
  return st;
}

}  // namespace qv::backup
