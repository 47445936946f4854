/*
 * Imports a Supabase project into a local app: its database, and, when a service key is given, its
 * stored files and sign-in settings. StartImport checks the request, claims the app and hands back
 * a job; running that job goes through RunImport, which reads the hosted database into a private
 * folder, copies files, loads the dumps, then reads the sign-in settings. The app's lock is taken
 * separately for reading and for loading, so the check that the app is empty runs in both phases.
 * A marker file in the app's folder outlives a failed run and tells the next check how far an
 * earlier file copy got. Failures the user can act on become catalogued refusals, the others
 * internal errors.
 */
#include "cmd/qvd/daemon/hosted/import/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/roles/service_roles.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/backup/errors.h"
#include "qvd/runtime/import_sql.h"

namespace qv::daemon {

namespace urls = boost::urls;

namespace {

// Empty content means a file copy has started; a timestamp means that the copy has returned, well
// or badly. It sits in the app's folder rather than the import's own, so it survives the cleanup
// there and Empty can read it on the next attempt.
constexpr const char* kFilesMarker = ".import-files-started";

std::string Cut(const std::string& s) { return base::CutCodePoints(s, 500); }

base::Err Refusal(errors::Id id, std::map<std::string, std::string> fill) {
  return Catalogued(CatalogErr(id, fill, ""));
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Empty text and signs are refused, so a missing port or count field fails here before any number
// is parsed from it.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file of the import folder opened for the load; none when it isn't there.
base::Result<std::unique_ptr<base::Reader>> OpenIfThere(const std::string& path) {
  // With O_NOFOLLOW a symbolic link in the last place of the path is an error, not a missing file.
  // Only ENOENT gives the null reader, which callers must test for or pass on as an absent part.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<base::Reader>();
    return base::SysErr("open " + path, errno);
  }
  struct Owned final : base::Reader {
    explicit Owned(int f) : fd(f), r(f) {}
    ~Owned() override { fd.Reset(); }
    base::Fd fd;
    base::FdReader r;
    base::Result<size_t> Read(char* buf, size_t n) override { return r.Read(buf, n); }
  };
  return std::unique_ptr<base::Reader>(std::make_unique<Owned>(fd));
}

// The SQL of a plain dump less the rows its COPY blocks carry: what the
// scanner of access rules reads, never the data.
base::Result<std::string> SchemaText(const std::string& path) {
  // Opens the file on a descriptor of its own, so the reader that Load keeps for the same dump
  // still starts at the first byte. A dump that isn't there gives empty text.
  QV_ASSIGN(std::unique_ptr<base::Reader> r, OpenIfThere(path));
  std::string out;
  if (r == nullptr) return out;
  std::string line, buf(1 << 16, '\0');
  bool in_copy = false;
  // The COPY line itself is kept, while the rows after it and the closing "\." are dropped. For
  // "COPY t (id) FROM stdin;", "1", "2", "\.", only the first line reaches the result, so memory
  // grows with the schema and not with the data.
  auto take = [&](const std::string& l) {
    if (in_copy) {
      if (l == "\\.\n" || l == "\\.") in_copy = false;
      return;
    }
    if (l.rfind("COPY ", 0) == 0 && EndsWith(l, "FROM stdin;\n")) in_copy = true;
    out += l;
  };
  for (;;) {
    QV_ASSIGN(size_t n, r->Read(buf.data(), buf.size()));
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      // The line is gathered outside the read buffer because one may span two reads: a COPY header
      // or a "\." cut in half would not be recognised.
      line.push_back(buf[i]);
      if (buf[i] == '\n') {
        take(line);
        line.clear();
      }
    }
  }
  // A last line with no newline has not been handed over by the loop; this is also why the end
  // mark is matched without one.
  if (!line.empty()) take(line);
  return out;
}

// The roles the app's dump names that the app's database may lack: the
// owner, "public" and the server's own "pg_" roles left out.
std::vector<std::string> RolesNamed(std::string_view sql, const std::string& owner) {
  std::vector<std::string> out;
  for (std::string& n : DumpRoleNames(sql)) {
    if (n.empty() || n == owner || n == "public" || n.rfind("pg_", 0) == 0) continue;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// ---- texts and the connection string ------------------------------------------------

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural form, as in "0 tables".
  if (n == 1) return "1 " + std::string(one);
  return std::to_string(n) + " " + std::string(many);
}

api::Json ImportResultJSON(const ImportResult& r) {
  api::Json j = {{"users", r.users}, {"tables", r.tables}, {"buckets", r.buckets}, {"files", r.files}};
  // The four counts are always present; these three keys appear only when there is something to
  // tell, so a reader of the answer must allow for their absence.
  if (r.confirm_email) j["confirm_email"] = *r.confirm_email;
  if (!r.paste_again.empty()) j["paste_again"] = r.paste_again;
  if (!r.not_here.empty()) j["not_here"] = r.not_here;
  return j;
}

// Accepts two shapes of connection string, pooled and direct, and draws the project's reference
// from whichever matches. Every rejection gives the same nullopt, which StartImport turns into one
// refusal, so the caller can't tell which rule failed.
std::optional<ImportSource> ParseImportURL(std::string_view raw, const HostedDomains& domains) {
  const std::string text = base::TrimSpace(raw);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  const std::string scheme = base::Lower(std::string(u.scheme()));
  if (scheme != "postgres" && scheme != "postgresql") return std::nullopt;
  if (!u.has_userinfo()) return std::nullopt;
  ImportSource s;
  s.host = base::Lower(std::string(u.host_name()));
  if (s.host.empty()) return std::nullopt;
  s.user = std::string(u.user());
  s.password = u.has_password() ? std::string(u.password()) : "";
  // The port as written: Boost gives an empty one for a port that isn't
  // a number, which must not read as none.
  const std::string hp(u.encoded_host_and_port());
  // What follows the host in the text is ":port" or nothing. With "h.example:6543" the host is 9
  // characters, which leaves ":6543" and then "6543"; with no port the default 5432 is used.
  std::string port = hp.substr(std::min(hp.size(), std::string(u.encoded_host()).size()));
  if (!port.empty() && port.front() == ':') port.erase(0, 1);
  s.port = port.empty() ? "5432" : port;
  // After an authority a path begins with "/"; anything else is a port
  // that isn't a number, which Boost reads as the start of the path.
  std::string path = std::string(u.path());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  if (!path.empty()) path.erase(0, 1);
  // A path of "/" and no path at all both mean the database "postgres".
  s.db = path.empty() ? "postgres" : path;

  std::string ref;
  // The leading dot makes the suffix match only at a label boundary: with a pooler domain
  // "pooler.example", "eu.pooler.example" matches and "mypooler.example" doesn't.
  const std::string pooler = "." + domains.pooler, project = "." + domains.project;
  // Through the pooler the host is shared, so the reference comes from the user name:
  // "postgres.abcd1234" less its first 9 characters is "abcd1234". A direct host carries it
  // between "db." and the project domain, so "db.abcd1234.project.example" gives the same.
  if (s.user.rfind("postgres.", 0) == 0 && EndsWith(s.host, pooler)) {
    ref = s.user.substr(9);
  } else if (s.host.rfind("db.", 0) == 0 && EndsWith(s.host.substr(3), project)) {
    const std::string rest = s.host.substr(3);
    ref = rest.substr(0, rest.size() - project.size());
  } else {
    return std::nullopt;
  }
  // The reference becomes part of the host name in the base URL below, so dots, slashes and the
  // like must not get through. The host was lowered but the user name wasn't, so a pooled
  // reference with capitals is refused.
  static const RE2 kRef("^[a-z0-9]{8,40}$");
  if (!RE2::FullMatch(ref, kRef) || s.user.empty() || s.password.empty() || !Digits(s.port)) return std::nullopt;
  s.base = "https://" + ref + project;
  return s;
}

// ---- starting and running --------------------------------------------------------------

base::Err HostedImports::Internal(std::string_view action, const base::Err& err) const {
  return daemon::Internal(u_.log, action, err);
}

std::string HostedImports::Marker(const std::string& app) const { return u_.apps.Dir(app) + "/" + kFilesMarker; }

// Does the cheap checks and takes the app's claim, but reads nothing from the hosted side; the
// work happens when the returned Run is called. The Run holds a copy of the project as it is now
// and a raw pointer to this object, which must therefore outlive it.
api::R<HostedImports::Run> HostedImports::StartImport(const std::string& id, const api::Json& in) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  if (!p.database || !p.database->backend)
    return Refusal("QV-DATABASE-026", {{"name", p.name}, {"command", "backend " + p.name + " on"}});
  // A missing key, a value that isn't a string and a body that isn't an object all read as empty
  // text, which the checks below handle: an empty URL is refused, while an empty key means no
  // files and no sign-in settings.
  auto text = [&in](const char* key) -> std::string {
    if (!in.is_object() || !in.contains(key) || !in[key].is_string()) return "";
    return in[key].get<std::string>();
  };
  std::optional<ImportSource> src = ParseImportURL(text("database_url"), u_.domains);
  if (!src) return Refusal("QV-DATABASE-027", {});
  const std::string key = base::TrimSpace(text("service_key"));
  if (!key.empty() && p.database->storage_off)
    return Refusal("QV-DATABASE-031", {{"name", p.name},
                                       {"why", "its file storage is off (turn it on: `quorvane backend " + p.name +
                                                   " storage on`, or leave the key out)"}});
  // Without the hosted service's root certificate the hosted server can't
  // be told from any other: nothing is read.
  if (!u_.db_root || u_.db_root().empty())
    return Refusal("QV-DATABASE-029", {{"why", "the root certificate for Supabase's databases that the setting "
                                               "hosted.db_root_ca names can't be read"}});
  {
    std::lock_guard lk(mu_);
    // Testing and claiming are one step under the mutex, so of two requests for the same app only
    // one gets through. The loser returns before the releasing guard exists and so can't drop the
    // winner's claim.
    if (!importing_.insert(id).second)
      return Refusal("QV-DATABASE-028", {{"name", p.name}, {"what", "an import running now"}});
  }
  // The app is free for another import once the run has gone, whether it
  // ran or not.
  auto running = std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard lk(mu_);
    importing_.erase(id);
  });
  return Run([this, p, key, src = *src, running](const api::Ctx& ctx) -> api::R<api::Json> {
    auto r = RunImport(ctx, p, key, src);
    if (!r) return r.error();
    return ImportResultJSON(*r);
  });
}

// The order matters: everything is read from the hosted database before the app is changed, and
// the rows are loaded only after the file copy has succeeded. Any early return leaves the marker
// in place for the next attempt.
base::Result<ImportResult> HostedImports::RunImport(const base::Context& ctx, const Project& p, const std::string& key,
                                                    const ImportSource& src) {
  std::string dir;
  // mkdir fails on a name already taken, so the folder is new and, with mode 0700, open only to
  // its owner. Only EEXIST is worth another name; any other error would come back on each of the
  // eight tries.
  for (int i = 0; i < 8 && dir.empty(); i++) {
    std::string d = u_.apps.Dir(p.id) + "/.import-" + base::RandomHex(8);
    if (::mkdir(d.c_str(), 0700) == 0) {
      dir = d;
    } else if (errno != EEXIST) {
      return Internal("make the import's folder", base::SysErr("mkdir " + d, errno));
    }
  }
  if (dir.empty()) return Internal("make the import's folder", base::New("no free name for it"));
  // Removes the folder with its dumps on every way out of the function, including files that a
  // failed read left half written.
  struct Gone {
    std::string d;
    ~Gone() { (void)base::RemoveTree(d); }
  } gone{dir};

  QV_TRY(Read(ctx, p, dir, src));
  ImportResult result;
  if (!key.empty()) {
    const std::string marker = Marker(p.id);
    // Written before the first file is copied: should the process die during the copy, the empty
    // marker tells the next attempt that the buckets and files it finds are leftovers.
    if (base::Status st = base::WriteFileAtomic(marker, "", 0600); !st)
      return Internal("mark the import's files", st.error());
    base::Status copied = Storage(ctx, p, key, src, result);
    // The time is written before looking at whether the copy succeeded, so a failed copy is
    // stamped too. Load's emptiness check comes after this copy and passes the stamp on to the
    // counting query.
    base::Status marked = base::WriteFileAtomic(marker, base::FormatRFC3339(u_.now()), 0600);
    if (!copied) {
      // Masking comes before cutting, so the mask is given the whole message and not one that ends
      // in the middle of a value.
      const std::string why = u_.mask ? u_.mask(p.id, copied.error().Message()) : copied.error().Message();
      return Refusal("QV-DATABASE-031", {{"name", p.name}, {"why", Cut(why)}});
    }
    if (!marked) return Internal("mark the import's files", marked.error());
  }
  QV_ASSIGN(ImportCounts loaded, Load(ctx, p, dir));
  result.users = loaded.users;
  result.tables = loaded.tables;
  // By now the data is in place, so a failure here is only logged and the import still counts as
  // done.
  if (!key.empty())
    if (base::Status st = Auth(ctx, p, key, src, result); !st)
      u_.log.Logf("qvd: {}'s import: the Supabase project's sign-in settings weren't read: {}", p.id,
                  st.error().Message());
  // Tried without a key as well, since an earlier failed attempt may have left a marker; its
  // absence is no error.
  if (::unlink(Marker(p.id).c_str()) != 0 && errno != ENOENT)
    u_.log.Logf("qvd: ERROR removing {}'s import marker: {}", p.id, base::SysErr("unlink", errno).Message());
  u_.log.Logf("qvd: {} imported from Supabase: {} users, {} tables, {} buckets, {} files", p.id, result.users,
              result.tables, result.buckets, result.files);
  return result;
}

// ---- reading the hosted database ----------------------------------------------------

base::Status HostedImports::Read(const base::Context& ctx, const Project& p, const std::string& dir,
                                 const ImportSource& src) {
  // Held for the whole read and let go by the destructor below, whatever the outcome. It is not
  // held during the file copy that follows in RunImport, and Load takes it afresh.
  std::function<void()> unlock = u_.lock_app(p.id);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } release{unlock};
  return u_.with_database(ctx, p.id, [&] { return ReadLocked(ctx, p, dir, src); });
}

base::Status HostedImports::ReadLocked(const base::Context& ctx, const Project& p, const std::string& dir,
                                       const ImportSource& src) {
  // First, so an app that already has data is refused before the hosted server is contacted.
  QV_TRY(Empty(ctx, p));
  auto index = u_.net_index(p.id);
  if (!index) return Internal("find the app's network", index.error());
  auto addrs = u_.hosted.net.PublicAddrs(ctx, src.host);
  if (!addrs || addrs->empty())
    return Refusal("QV-DATABASE-029", {{"why", "its address " + src.host + " isn't a public one here"}});
  // The relay is given an address already resolved and found public, not the host name. It lives
  // until this function returns and so spans every read below.
  auto relay = ImportRelay::Open(u_.relay, p.id, *index, addrs->front(), std::stoi(src.port));
  if (!relay) return Internal("open the import relay", relay.error());
  const std::vector<std::string> env = runtime::ImportConnEnv(src.host, (*relay)->Address(),
                                                              std::to_string((*relay)->Port()), src.user,
                                                              src.password, src.db);
  base::StringReader cert(u_.db_root());
  if (base::Status st = u_.exec(ctx, p.id, runtime::ImportCAWrite(), {}, &cert, nullptr); !st)
    return Internal("put the hosted database's root certificate in the app's database sandbox", st.error());
  // Built only once the certificate is written. The context without cancellation lets the removal
  // run even when the import was cancelled, which would otherwise stop this command too.
  struct TakeOut {
    const HostedImports& self;
    const base::Context& ctx;
    const std::string& app;
    ~TakeOut() { (void)self.u_.exec(base::Context::WithoutCancel(ctx), app, runtime::ImportCARemove(), {}, nullptr, nullptr); }
  } take_out{*this, ctx, p.id};

  // The list of schemas is read first because the arguments of the remaining reads are built from
  // it.
  const runtime::ImportRead list = runtime::ImportSchemasRead();
  QV_TRY(ReadStep(ctx, p, dir, list.Args, list.File, env));
  std::vector<std::string> schemas;
  if (auto text = base::ReadFile(dir + "/" + list.File, 16 << 20)) {
    size_t from = 0;
    // The bound takes in the end of the text, so a last line without a newline is still seen:
    // "a\nb" gives "a" and "b". With a newline at the end, one more empty piece turns up and is
    // skipped.
    while (from <= text->size()) {
      size_t nl = text->find('\n', from);
      if (nl == std::string::npos) nl = text->size();
      std::string s = base::TrimSpace(std::string_view(*text).substr(from, nl - from));
      if (!s.empty()) schemas.push_back(std::move(s));
      from = nl + 1;
    }
  }
  for (const runtime::ImportRead& r : runtime::ImportReads(schemas)) QV_TRY(ReadStep(ctx, p, dir, r.Args, r.File, env));
  return base::Ok();
}

// Runs one command in the app's database sandbox and streams its output to a new file in the
// import's folder. O_EXCL means each step needs a file name of its own; a repeated one fails
// instead of overwriting an earlier dump.
base::Status HostedImports::ReadStep(const base::Context& ctx, const Project& p, const std::string& dir,
                                     const std::vector<std::string>& args, const std::string& file,
                                     const std::vector<std::string>& env) {
  const std::string path = dir + "/" + file;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Internal("write the import's files", base::SysErr("create " + path, errno));
  base::Fd out(fd);
  const backup::Room room = u_.room ? u_.room() : backup::Room{};
  auto [run_ctx, stop] = base::Context::WithCancel(ctx);
  int64_t written = 0;
  base::Err werr;
  auto write = [&](std::string_view piece) {
    if (werr) return;
    // Checked before writing, against room measured once at the start of the step. With 1000 bytes
    // of room and 900 written, a piece of 200 would make 1100, so none of it is written and the
    // read stops.
    if (written + static_cast<int64_t>(piece.size()) > room.room) {
      werr = backup::NoSpace(room.free, written + static_cast<int64_t>(piece.size()));
    } else if (base::Status st = base::WriteAll(out.Get(), piece); !st) {
      werr = st.error();
    } else {
      written += static_cast<int64_t>(piece.size());
      return;
    }
    stop();  // nothing more of this read is wanted
  };
  base::Status ran = u_.exec(run_ctx, p.id, args, env, nullptr, write);
  // Release gives up ownership first, so the descriptor isn't closed a second time by its holder.
  // It is closed by hand because a write error may show only at close.
  const int closed = ::close(out.Release());
  auto failed = [](const std::string& why) { return Refusal("QV-DATABASE-029", {{"why", Cut(why)}}); };
  // Looked at before the command's own result: a failed write cancels the command, and the error
  // from that would hide the real cause.
  if (werr) {
    if (base::As<backup::NoSpaceError>(werr)) return failed("this computer has no room for it");
    return failed(werr.Message());
  }
  if (!ran) return failed(ran.error().Message());
  if (closed != 0) return failed(base::SysErr("close " + file, errno).Message());
  return base::Ok();
}

// ---- loading and counting -------------------------------------------------------------

base::Result<ImportCounts> HostedImports::Load(const base::Context& ctx, const Project& p, const std::string& dir) {
  // The app was unlocked while files were copied, so the emptiness check is repeated under this
  // lock, just before the load.
  std::function<void()> unlock = u_.lock_app(p.id);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } release{unlock};
  ImportCounts counts;
  QV_TRY(u_.with_database(ctx, p.id, [&]() -> base::Status {
    QV_TRY(Empty(ctx, p));
    auto pw = u_.db_password(p.id);
    if (!pw || pw->empty())
      return Internal("read the app's database password", pw ? base::New("its password isn't here") : pw.error());
    std::unique_ptr<base::Reader> parts[4];
    // The order here fixes which part goes to which argument of ImportLoadInput below. A file that
    // isn't there leaves its part null.
    const char* names[4] = {"extensions.sql", "auth.sql", "app.sql", "triggers.sql"};
    for (int i = 0; i < 4; i++) {
      auto r = OpenIfThere(dir + "/" + names[i]);
      if (!r) return Internal("read the import's files", r.error());
      parts[i] = std::move(*r);
    }
    const DatabaseConf* db = p.database ? &*p.database : nullptr;
    // The roles the dump's grants, policies and default privileges name
    // are made first, in the same transaction.
    auto schema = SchemaText(dir + "/app.sql");
    if (!schema) return Internal("read the import's files", schema.error());
    const std::vector<std::string> roles = RolesNamed(*schema, PgUser(db));
    auto load_failed = [&p](const std::string& why) {
      return Refusal("QV-DATABASE-030", {{"name", p.name}, {"why", Cut(why)}});
    };
    // Refused before anything is sent to the database; exactly kMaxDumpRoles roles still pass.
    if (roles.size() > kMaxDumpRoles)
      return load_failed(fmt::format("it names {} database roles; an import makes at most {}", roles.size(),
                                     kMaxDumpRoles));
    std::unique_ptr<base::Reader> in =
        runtime::ImportLoadInput(roles.empty() ? "" : CreateRolesSQL(roles), std::move(parts[0]),
                                 std::move(parts[1]), std::move(parts[2]), std::move(parts[3]));
    const std::vector<std::string> env = {"PGPASSWORD=" + *pw};
    if (base::Status st = u_.exec(ctx, p.id, runtime::ImportLoadArgs(PgUser(db), PgDB(db)), env, in.get(), nullptr); !st)
      return load_failed(st.error().Message());
    // Counts what the database now holds instead of trusting the dump. RunImport takes only the
    // users and tables from this; its bucket and file figures come from the copy.
    auto c = Count(ctx, p, std::nullopt);
    if (!c) return Internal("count the imported users and tables", c.error());
    counts = *c;
    if (u_.reload_schema) u_.reload_schema(ctx, p.id);
    return base::Ok();
  }));
  return counts;
}

// Refuses an app that holds anything of its own, while allowing for what an earlier import's file
// copy left. With no marker everything is counted; with a stamped one the time goes to the
// counting query.
base::Status HostedImports::Empty(const base::Context& ctx, const Project& p) {
  std::optional<Time> since;
  bool marked = false;
  if (auto text = base::ReadFile(Marker(p.id), 4096)) {
    marked = true;
    if (auto t = base::ParseRFC3339(base::TrimSpace(*text))) since = *t;
  }
  auto c = Count(ctx, p, since);
  // A marker whose text can't be read as a time is treated like an empty one. Only buckets and
  // files are set aside: users and tables still block the import.
  if (!c) return Internal("count the app's users, tables and files", c.error());
  // A copy that began and never ended: what it brought doesn't count.
  if (marked && !since) c->buckets = c->files = 0;
  std::vector<std::string> what;
  if (c->users > 0) what.push_back(Plural(c->users, "sign-in user", "sign-in users"));
  if (c->tables > 0) what.push_back(Plural(c->tables, "table", "tables"));
  if (c->buckets > 0) what.push_back(Plural(c->buckets, "file bucket", "file buckets"));
  if (c->files > 0) what.push_back(Plural(c->files, "file", "files"));
  if (what.empty()) return base::Ok();
  std::string joined;
  // Only the kinds found are named, for instance "3 sign-in users and 1 table".
  for (const std::string& w : what) joined += (joined.empty() ? "" : " and ") + w;
  return Refusal("QV-DATABASE-028", {{"name", p.name}, {"what", joined}});
}

// Asks the app's own database for four numbers in one row. Load and Empty call it with the app's
// lock held and the database available.
base::Result<ImportCounts> HostedImports::Count(const base::Context& ctx, const Project& p, std::optional<Time> since) {
  auto pw = u_.db_password(p.id);
  if (!pw) return pw.error();
  if (pw->empty()) return base::New("its password isn't here");
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  std::string out;
  QV_TRY(u_.exec(ctx, p.id,
                 {"psql", "-X", "-tA", "-h", "/var/run/postgresql", "-U", PgUser(db), "-d", PgDB(db), "-c",
                  runtime::ImportCountSQL(since)},
                 {"PGPASSWORD=" + *pw}, nullptr, [&out](std::string_view piece) {
                   // Bounds what is kept from an unexpectedly long answer; later pieces are
                   // dropped, but the command runs to its end.
                   if (out.size() < 4096) out.append(piece);
                 }));
  const std::string text = base::TrimSpace(out);
  ImportCounts c;
  int64_t* fields[4] = {&c.users, &c.tables, &c.buckets, &c.files};
  size_t from = 0;
  for (int i = 0; i < 4; i++) {
    // "3|12|0|5" gives 3 users, 12 tables, 0 buckets and 5 files. The last field runs to the end
    // of the text, so a fifth value leaves a bar in it and fails the digit check; a missing bar
    // gives an empty field, which fails too.
    const size_t bar = i < 3 ? text.find('|', from) : text.size();
    const std::string part = bar == std::string::npos ? "" : text.substr(from, bar - from);
    // Eighteen digits fit in an int64_t whatever they are, so the conversion below can't overflow.
    if (!Digits(part) || part.size() > 18)
      return base::New("psql: an answer that isn't a count: " + base::Quote(Cut(text)));
    *fields[i] = std::stoll(part);
    from = bar + 1;
  }
  return c;
}

}  // namespace qv::daemon
