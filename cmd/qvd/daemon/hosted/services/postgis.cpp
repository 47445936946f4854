/*
 * Turns PostGIS on for an app and moves its Postgres between database images by dump and restore.
 * Two functions without side effects choose the step from the app's flags and whether there is
 * data, and SetPostGIS and MoveDatabase carry it out. A move holds the app's lock, fetches the
 * image, stops the copies, dumps roles and data from the old server, sets the image flag and lets
 * LoadMoved fill a new data folder. The flag decides which image the next start uses, so its place
 * among the stops and starts matters. When the load fails, LoadMoved works back towards the old
 * folder and flag.
 */
#include "cmd/qvd/daemon/hosted/services/postgis.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/hosted/services/pg_conn.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/backup/dump.h"
#include "qvd/backup/errors.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// The old server's roles, for the new one: a dump carries grants but not
// the roles they name (the read-only role of the SQL route among them), and
// its load stops at the first grant to a role that isn't there. The owner
// is made by the new image itself; only its CREATE line is left out. The
// lines that fence a plain dump's meta-commands go too: the text is run by
// the psql inside the new database's own sandbox, where a meta-command can
// do nothing its owner can't already, and whose psql may predate them.
base::Result<std::string> DumpRoles(const base::Context& ctx, const backup::PgTools& tools, const ServiceAddress& a) {
  const backup::PgTarget t = InSandbox(a);
  backup::PgCall c;
  // The password goes through the environment and not the command line, where other processes
  // could read it. --no-password makes the tool fail instead of waiting for a prompt.
  c.args = {"pg_dumpall", "--roles-only", "--no-password", "-h", t.host, "-p", std::to_string(t.port), "-U", t.user,
            "-l", t.db};
  c.env = {"PGPASSWORD=" + t.password};
  std::string roles;
  c.out = [&](std::string_view b) -> base::Status {
    // Checked before the piece is added, so the text held in memory never passes 16 MiB.
    if (roles.size() + b.size() > (16 << 20)) return base::New("pg_dumpall: its output is longer than 16 MiB");
    roles.append(b);
    return base::Ok();
  };
  QV_TRY(tools(ctx, c));
  // pg_dumpall writes a name bare or in double quotes depending on its characters, so both forms
  // are prepared: my"app becomes "my""app".
  std::string quoted = "\"";
  for (char ch : a.user) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  quoted += "\"";
  std::istringstream in(roles);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The whole line must match. For the owner app, "CREATE ROLE app;" is dropped while "CREATE
    // ROLE app_ro;" and the owner's ALTER ROLE lines stay.
    if (line == "CREATE ROLE " + a.user + ";" || line == "CREATE ROLE " + quoted + ";") continue;
    if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) continue;
    out += line + "\n";
  }
  return out;
}

// The dump into the new server, streamed into the new image's own
// pg_restore: the objects keep the owners they had.
base::Status Restore(const base::Context& ctx, const backup::PgTools& tools, const ServiceAddress& a,
                     const std::string& dump) {
  const backup::PgTarget t = InSandbox(a);
  int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysErr("open " + dump, errno);
  // Closes the dump once the tool has returned. The reader below uses the same descriptor, so this
  // must outlive it.
  base::Fd file(fd);
  base::FdReader in(file.Get());
  backup::PgCall c;
  // Without --exit-on-error pg_restore would carry on with later objects after one had failed.
  c.args = {"pg_restore", "--exit-on-error", "--no-password", "-h", t.host, "-p", std::to_string(t.port),
            "-U", t.user, "-d", t.db};
  c.env = {"PGPASSWORD=" + t.password};
  c.in = &in;
  return tools(ctx, c);
}

}  // namespace

// ---- the decisions -------------------------------------------------------------

PostGISStep PostGISStepFor(const DatabaseConf* db, bool on, bool has_data) {
  const bool postgis = db && db->postgis, supabase = db && db->supabase;
  const bool pg = ServiceOn(db, "postgres");
  // Once on, PostGIS can't be turned off here; turning it off when it isn't on is simply done
  // already.
  if (!on) return postgis ? PostGISStep::kRefuseOff : PostGISStep::kNothing;
  if (pg && postgis) return PostGISStep::kNothing;
  // With Postgres off, no move is needed if there is no data or the Backend's image is in use.
  // Off, with data on the plain image, falls through to kTurnOnThenMove.
  if (!pg && (supabase || !has_data)) return PostGISStep::kStartFresh;
  if (supabase) return PostGISStep::kOnSupabase;
  return pg ? PostGISStep::kMove : PostGISStep::kTurnOnThenMove;
}

MoveStep MoveStepFor(const DatabaseConf* db, const std::string& target, bool has_data) {
  // A database switched off is left alone, even with data in its folder. A caller that wants it
  // moved has to switch it on first.
  if (ImageOf(db, "postgres") == target || !ServiceOn(db, "postgres")) return MoveStep::kNothing;
  // Without data there is nothing to dump: the flag alone makes the next start use the new image.
  return has_data ? MoveStep::kMove : MoveStep::kFlagOnly;
}

std::string MoveLabel(const std::string& target) { return target == "supabase" ? "Backend" : "PostGIS"; }

base::Status CreatePostGIS(const base::Context& ctx, const std::string& host, int port, const std::string& user,
                           const std::string& password, const std::string& db) {
  (void)ctx;
  // The connection takes at most 5 s and the statement the rest of the
  // minute, bounded by the server itself.
  const std::string conninfo =
      PgConnInfo(host, port, user, password, db) + " options='-c statement_timeout=55s'";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, because the text belongs to the connection. PQconnectdb hands back a
    // connection to finish even when it failed.
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return base::Wrap(base::New(m), "postgres login on " + PgHostPort(host, port));
  }
  base::Status out = base::Ok();
  // "already exists, skipping" is no one's to read.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  // IF NOT EXISTS lets this run again on a database that has the extension, so callers needn't
  // look first.
  PGresult* r = PQexec(c, "CREATE EXTENSION IF NOT EXISTS postgis");
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::string m = PQresultErrorMessage(r);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    out = base::Wrap(base::New(m), "create the postgis extension");
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

// ---- the switch ----------------------------------------------------------------

base::Status AppServices::SetPostGIS(const base::Context& ctx, const std::string& app, bool on) {
  QV_ASSIGN(Project p, u_.apps.Get(app));
  if (p.kind == "static") return WebsiteRefusal(p, "PostGIS");
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  switch (PostGISStepFor(db, on, ServiceHasData(app, "postgres"))) {
    case PostGISStep::kNothing:
      return base::Ok();
    case PostGISStep::kRefuseOff:
      return Catalogued(CatalogErr("QV-DATABASE-014", {{"name", p.name}}, ""));
    case PostGISStep::kStartFresh:
      return ServiceOnSwitch(ctx, p, "postgres", true, false);
    case PostGISStep::kOnSupabase:
      return PostGISOnSupabase(ctx, app);
    case PostGISStep::kTurnOnThenMove:
      // Has to come before the move, since MoveStepFor answers kNothing while Postgres is switched
      // off.
      QV_TRY(ServiceOnSwitch(ctx, p, "postgres"));
      return MovePostGIS(ctx, app);
    case PostGISStep::kMove:
      return MovePostGIS(ctx, app);
  }
  return base::Ok();
}

base::Status AppServices::MovePostGIS(const base::Context& ctx, const std::string& app, bool held) {
  // Read again instead of passed in, because the step before may have changed the record.
  QV_ASSIGN(Project p, u_.apps.Get(app));
  // The Backend's image carries the extension already.
  if (p.database && p.database->supabase) return PostGISOnSupabase(ctx, app, held);
  return MoveDatabase(ctx, app, "postgis", held);
}

// ---- the move ------------------------------------------------------------------

base::Status AppServices::MoveDatabase(const base::Context& ctx, const std::string& app, const std::string& target,
                                       bool held) {
  const std::string label = MoveLabel(target);
  const std::string action = "move the database to " + label;
  std::function<void()> unlock = Lock(app, held);
  // Releases the lock on each way out. As it is declared before the folder's guard it is destroyed
  // after it, so the work folder is removed with the lock still held.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Read under the lock, so the decision below rests on what an operation that held it before has
  // left.
  QV_ASSIGN(Project p, u_.apps.Get(app));
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  auto set_flag = [&](bool on) {
    return u_.apps.Update(app, [&](Project& r) {
      // Copies the record's present settings inside the update, so the other flags are kept, and
      // an app without settings gets new ones.
      DatabaseConf c = r.database ? *r.database : DatabaseConf{};
      (target == "supabase" ? c.supabase : c.postgis) = on;
      r.database = c;
    });
  };
  switch (MoveStepFor(db, target, ServiceHasData(app, "postgres"))) {
    case MoveStep::kNothing:
      return base::Ok();
    case MoveStep::kFlagOnly:
      return set_flag(true);
    case MoveStep::kMove:
      break;
  }
  // Fetched before anything is stopped, so an image that can't be had costs the app no downtime.
  QV_TRY(ServiceImage(ctx, "postgres", target));

  // Inside the daemon's data folder and not a system temporary one, because LoadMoved renames the
  // data folder into it and a rename can't cross filesystems.
  std::string tmpl = u_.data_root + "/projects/" + app + "/." + target + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Internal(u_.log, action, base::Err::Make<base::SysError>("make the move's folder", errno));
  const std::string work = tmpl;
  // Removes the work folder on each way out from here. After a move that worked it holds the dump
  // and the old data folder.
  struct Remove {
    const AppServices* s;
    std::string app, label, work;
    ~Remove() {
      if (base::Status st = base::RemoveTree(work); !st)
        s->u_.log.Logf("qvd: ERROR removing {}'s {} move folder: {}", app, label, st.error().Message());
    }
  } remove{this, app, label, work};

  // Begun, the move is finished or undone, whoever goes away.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  // Both are noted before anything changes, since they decide how it ends: a live app is
  // restarted, and a database that wasn't running is stopped again.
  const bool live = u_.copies && u_.copies->Live(p);
  const bool running = ServiceRunning(keep, app, "postgres");
  auto index = u_.net_index ? u_.net_index(app) : base::Result<int>(base::New("no network index"));
  if (!index) return Internal(u_.log, action, index.error());
  // The copies stop before the dump, or what they wrote after it would be missing from the new
  // database.
  if (live)
    if (base::Status st = u_.copies->StopCopies(keep, app); !st)
      return base::As<errors::Error>(st.error()) ? st.error() : base::New(Mask(app, st.error().Message()));

  // Ends a failed move: restarts a live app, or stops a database that was only started for the
  // move. It returns the reason it was given, and a failure of its own is only logged.
  auto back_as_before = [&](const base::Err& why) -> base::Err {
    base::Status st = base::Ok();
    if (live) st = u_.copies->RestartLive(keep, app, "its database");
    else if (!running) st = StopServices(keep, app, {"postgres"});
    if (!st)
      u_.log.Logf("qvd: ERROR starting {} again after its {} move: {}", app, label, Mask(app, st.error().Message()));
    return why;
  };

  // The dump, with the database running for it as long as it takes.
  const std::string dump = work + "/postgres.dump";
  std::string roles;
  {
    base::Status dumped = base::Ok();
    // The flag isn't set yet, so this still starts the old image, the one that can read the old
    // data.
    if (!running) dumped = StartServiceAs(keep, app, *index, "postgres", false);
    if (dumped) {
      auto a = Address(keep, app, "postgres");
      if (!a) dumped = base::New("the database isn't running");
      if (dumped) {
        auto r = DumpRoles(keep, PgToolsIn(a->container), *a);
        if (!r) dumped = r.error();
        else roles = *r;
      }
      if (dumped) dumped = backup::DumpPostgres(keep, PgToolsIn(a->container), InSandbox(*a), dump,
                                                backup::ComputerRoom(u_.data_root));
      if (!running)
        if (base::Status st = StopServices(keep, app, {"postgres"}); !st)
          u_.log.Logf("qvd: ERROR stopping {}'s services after their backup: {}", app, st.error().Message());
    }
    if (!dumped) {
      // An error from the catalogue is already worded for the owner and passes unchanged. Other
      // text may hold the app's secrets and is masked first.
      if (base::As<errors::Error>(dumped.error())) return back_as_before(dumped.error());
      // No room for the dump is the owner's to mend, not a fault inside.
      if (base::As<backup::NoSpaceError>(dumped.error()))
        return back_as_before(Catalogued(*backup::CatalogError(dumped.error(), "this computer", "")));
      return back_as_before(Internal(u_.log, action, base::New(Mask(app, dumped.error().Message()))));
    }
  }
  // Set after the dump and before the load: earlier, the start above would have put the new image
  // on the old data; later, LoadMoved would start the old image again.
  if (base::Status st = set_flag(true); !st) return back_as_before(st.error());
  if (base::Status st = LoadMoved(keep, app, *index, target, work, dump, roles); !st) {
    if (base::As<errors::Error>(st.error())) return back_as_before(st.error());
    errors::Error e =
        CatalogErr("QV-DATABASE-008", {{"service", label}}, base::CutCodePoints(Mask(app, st.error().Message()), 500));
    e.context.settings = std::map<std::string, std::string>{{"service", "postgres"}};
    return back_as_before(Catalogued(std::move(e)));
  }
  u_.log.Logf("qvd: {}'s Postgres moved to {}", app, label);
  if (live) return u_.copies->RestartLive(keep, app, "its database");
  // What remains is a database that ran without live copies, and it is left running on the new
  // image.
  if (!running) return StopServices(keep, app, {"postgres"});
  return base::Ok();
}

base::Status AppServices::LoadRoles(const base::Context& ctx, const ServiceAddress& a, const std::string& sql) {
  // Running a command inside a sandbox is an extra ability of an engine, so it is asked for here
  // and its absence reported as an error.
  auto* exec = dynamic_cast<runtime::Execer*>(u_.engine);
  if (exec == nullptr) return base::New("this sandbox engine can't run a command in the database's sandbox");
  runtime::Exec e;
  // -X skips any psqlrc, and "-f -" reads the script from standard input. Without ON_ERROR_STOP
  // psql would go on after a failed statement and still exit with 0.
  e.Args = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "/var/run/postgresql", "-U", a.user, "-d", a.db,
            "-f", "-"};
  e.Env = {"PGPASSWORD=" + a.password};
  // Shared, because the reader is stored as a function that may be copied: the copies must go on
  // from the same position.
  auto in = std::make_shared<std::string>(sql);
  auto pos = std::make_shared<size_t>(0);
  e.Stdin = [in, pos](char* buf, size_t len) -> base::Result<size_t> {
    // At the end n is 0, which tells the reader there is no more. Ten bytes read through a buffer
    // of four come as 4, 4, 2 and then 0.
    size_t n = std::min(len, in->size() - *pos);
    std::memcpy(buf, in->data() + *pos, n);
    *pos += n;
    return n;
  };
  auto err = std::make_shared<std::string>();
  e.Stderr = [err](std::string_view p) {
    err->append(p);
    // Keeps the last 4096 bytes, where the error that ended psql is found, however much it printed
    // before.
    if (err->size() > 4096) err->erase(0, err->size() - 4096);
  };
  runtime::ExitResult r = exec->Exec(ctx, a.container, ServiceExec(a.container, std::move(e)));
  if (r.Error) return r.Error;
  if (r.Code == 0) return base::Ok();
  return backup::ToolFailure("psql", *err, r.Code);
}

base::Status AppServices::LoadMoved(const base::Context& ctx, const std::string& app, int index,
                                    const std::string& target, const std::string& work, const std::string& dump,
                                    const std::string& roles) {
  const std::string data = ServiceDataDir(u_.data_root, app, "postgres");
  const std::string aside = work + "/postgres";
  // Clears the flag MoveDatabase set, so that later starts use the old image again.
  auto flag_back = [&] {
    if (base::Status st = u_.apps.Update(app, [&](Project& r) {
          if (!r.database) return;
          (target == "supabase" ? r.database->supabase : r.database->postgis) = false;
        });
        !st)
      u_.log.Logf("qvd: ERROR putting {}'s database image back: {}", app, st.error().Message());
  };
  // The server must be down before its folder is renamed under it. If it can't be stopped, no
  // folder has moved yet and putting the flag back is enough.
  if (base::Status st = StopServices(ctx, app, {"postgres"}); !st) {
    flag_back();
    return st;
  }
  // With the old folder out of the way, the next start finds no data and the new image sets up a
  // database of its own.
  if (::rename(data.c_str(), aside.c_str()) != 0) {
    base::Err err = base::Err::Make<base::SysError>("set the old data folder aside", errno);
    flag_back();
    if (base::Status st = StartServiceAs(ctx, app, index, "postgres", false); !st)
      u_.log.Logf("qvd: ERROR starting {}'s database again: {}", app, Mask(app, st.error().Message()));
    return err;
  }
  base::Status st = StartServiceAs(ctx, app, index, "postgres", false);
  if (st) {
    auto a = Address(ctx, app, "postgres");
    if (!a) st = base::New("the new database isn't running");
    // The roles go in before the dump, whose grants name them.
    if (st && !roles.empty()) st = LoadRoles(ctx, *a, roles);
    if (st) st = Restore(ctx, PgToolsIn(a->container), *a, dump);
  }
  if (st) return st;
  // Back to the old data on the old image.
  if (base::Status stop = StopServices(ctx, app, {"postgres"}); !stop)
    u_.log.Logf("qvd: ERROR stopping {}'s new database: {}", app, stop.error().Message());
  // Must go before the rename below, which can't replace a folder that has something in it.
  if (base::Status rm = base::RemoveTree(data); !rm)
    u_.log.Logf("qvd: ERROR removing {}'s new data folder: {}", app, rm.error().Message());
  if (::rename(aside.c_str(), data.c_str()) != 0)
    u_.log.Logf("qvd: ERROR putting {}'s old data folder back from {}: {}", app, aside, std::strerror(errno));
  // Put back before the start that follows, so the old data meets the old image.
  flag_back();
  // The record is read again, and the database started only if Postgres is still switched on in
  // it.
  auto rec = u_.apps.Get(app);
  if (rec && ServiceOn(rec->database ? &*rec->database : nullptr, "postgres"))
    if (base::Status again = StartServiceAs(ctx, app, index, "postgres", false); !again)
      u_.log.Logf("qvd: ERROR starting {}'s database again: {}", app, Mask(app, again.error().Message()));
  // The caller gets the failure that stopped the load; trouble while undoing it is only logged.
  return st;
}

}  // namespace qv::daemon
