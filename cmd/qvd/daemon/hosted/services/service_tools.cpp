// Postgres's tools where the daemon runs them: inside the database's own
// sandbox, the tools of its image. The host's would refuse a server or a
// dump of a later major version than theirs, and the image knows its own
// server best. The same holds for a backup's check: its throwaway servers
// are containers of the app's own service images, on the check's network.
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/hosted/services/backend_db.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/runtime/jobexec.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

// The folder the images' servers keep their socket in (a mount point of
// its own in every Postgres sandbox).
constexpr const char* kSocketDir = "/var/run/postgresql";

// The last 4096 bytes of a tool's error output.
struct Tail {
  std::string buf;
  void Write(std::string_view p) {
    buf.append(p);
    if (buf.size() > 4096) buf.erase(0, buf.size() - 4096);
  }
};

}  // namespace

backup::PgTarget InSandbox(const ServiceAddress& a) { return {kSocketDir, 5432, a.user, a.password, a.db}; }

backup::PgTools AppServices::PgToolsIn(const std::string& container) {
  return [this, container](const base::Context& ctx, const backup::PgCall& call) -> base::Status {
    auto* exec = dynamic_cast<runtime::Execer*>(u_.engine);
    if (exec == nullptr) return base::New("this sandbox engine can't run a command in the database's sandbox");
    // An output that can't be kept ends the tool at once rather than at
    // its end.
    auto run = base::Context::WithCancel(ctx);
    struct Cancel {
      base::CancelFunc f;
      ~Cancel() { f(); }
    } cancel{run.cancel};
    runtime::Exec e;
    e.Args = call.args;
    e.Env = call.env;
    e.Env.push_back("LC_ALL=C");
    auto in_err = std::make_shared<base::Err>();
    if (call.in != nullptr)
      e.Stdin = [in = call.in, in_err](char* buf, size_t len) -> base::Result<size_t> {
        auto n = in->Read(buf, len);
        if (!n) *in_err = n.error();
        return n;
      };
    auto out_err = std::make_shared<base::Err>();
    if (call.out)
      e.Stdout = [out = call.out, out_err, stop = run.cancel](std::string_view p) {
        if (*out_err) return;
        if (base::Status st = out(p); !st) {
          *out_err = st.error();
          stop();
        }
      };
    auto tail = std::make_shared<Tail>();
    e.Stderr = [tail](std::string_view p) { tail->Write(p); };
    runtime::ExitResult r = exec->Exec(run.ctx, container, ServiceExec(container, std::move(e)));
    if (*out_err) return *out_err;
    if (*in_err) return *in_err;
    if (r.Error) return r.Error;
    if (r.Code != 0) return backup::ToolFailure(call.args.empty() ? "" : call.args.front(), tail->buf, r.Code);
    return base::Ok();
  };
}

namespace {

// A throwaway service of a check: its container goes and its data with it.
std::function<void()> CheckStop(runtime::Engine* engine, const base::Logger& log, const std::string& id,
                                const std::string& data, const std::string& what,
                                std::function<void()> untrack) {
  return [engine, log, id, data, what, untrack] {
    if (base::Status st = engine->Stop(base::Context::Background(), id); !st && !base::Is(st.error(), runtime::ErrGone))
      log.Logf("qvd: ERROR stopping a backup check's {}: {}", what, st.error().Message());
    if (untrack) untrack();
    if (base::Status st = base::RemoveTree(data); !st)
      log.Logf("qvd: ERROR removing a backup check's {} folder: {}", what, st.error().Message());
  };
}

}  // namespace

base::Result<backup::CheckServer> AppServices::CheckServer(const base::Context& ctx, const std::string& app, int index,
                                                           const std::string& scratch, const DatabaseConf* db,
                                                           const backup::PgTarget& login) {
  if (!Up()) return u_.engine_down(base::New("no sandbox engine"));
  if (!u_.owned_dir) return base::New("the sandbox is down");
  // The image the app's database runs on, with what that image gets at
  // its start: the Backend's its files, settings and roles, PostGIS its
  // extension.
  const std::string kind = ImageOf(db, "postgres");
  QV_ASSIGN(std::string image, ServiceImage(ctx, "postgres", kind));
  const uint32_t uid = runtime::ServiceUID(index, "postgres");
  const std::string data = scratch + "/postgres";
  if (auto made = u_.owned_dir(data, uid); !made) return made.error();
  runtime::ServiceRun run;
  // Under the check's id on the check's network, at the address the app
  // reaches its database at: the backup's release finds it as its own.
  run.Project = "chk" + app;
  run.NetIndex = index;
  run.Service = "postgres";
  run.Image = image;
  run.DataDir = data;
  run.Password = base::Hex(base::RandomBytes(24));
  run.PostgresUser = "qvcheck";
  run.PostgresDB = "postgres";
  run.LogPath = scratch + "/postgres.log";
  run.JobRunner = u_.job_runner;
  const bool backend = kind == "supabase";
  if (backend) {
    // Secrets of the check's own: none of the app's Backend is used.
    const std::string files = scratch + "/supabase-files";
    if (base::Status st = WriteSupabaseFiles(files, uid, base::Hex(base::RandomBytes(32)), u_.chown); !st)
      return st.error();
    run.PostgresUser = PgUser(db);
    run.PostgresDB = PgDB(db);
    run.Password = login.password;
    run.Supabase = runtime::SupabaseRun{base::Hex(base::RandomBytes(24)), files, BackendCPUs(app)};
  }
  QV_ASSIGN(runtime::Spec spec, runtime::ServiceSpec(run));
  spec.Network.NoEgress = true;
  const std::string id = spec.ID;
  (void)u_.engine->Stop(ctx, id);
  {
    std::lock_guard l(mu_);
    runner_[id] = !spec.JobRunner.empty();
  }
  auto stop = CheckStop(u_.engine, u_.log, id, scratch, "database", [this, id] {
    std::lock_guard l(mu_);
    runner_.erase(id);
  });
  const std::chrono::nanoseconds limit = u_.ready > 0ns ? u_.ready : std::chrono::nanoseconds(120s);
  const int port = runtime::KindOf("postgres").first.Port;
  auto inst = u_.engine->Start(ctx, spec);
  if (!inst) {
    stop();
    return base::Wrap(inst.error(), "start the check's database");
  }
  u_.log.Logf("qvd: check of {}'s backup: its database copy runs on {}", app, image);
  backup::CheckServer s;
  s.tools = PgToolsIn(id);
  s.stop = stop;
  if (backend) {
    // Set up as the Backend's database is at its start, then made empty
    // as a restore makes it before the dump goes in.
    const std::string admin = run.Supabase->AdminPassword;
    base::Status st = WaitPostgres(ctx, inst->IP, port, "supabase_admin", admin, PgDB(db), u_.ready > 0ns ? u_.ready : 300s);
    if (st) st = SupabaseSetup(ctx, inst->IP, port, db, admin, {}, login.password);
    if (st) st = SupabaseFresh(ctx, inst->IP, port, db, admin);
    if (!st) {
      stop();
      return base::Wrap(st.error(), "start the check's database");
    }
    s.admin = {kSocketDir, port, "supabase_admin", admin, PgDB(db)};
    s.app = {kSocketDir, port, PgUser(db), login.password, PgDB(db)};
    s.backend = true;
    return s;
  }
  if (base::Status st = WaitPostgres(ctx, inst->IP, port, run.PostgresUser, run.Password, run.PostgresDB, limit); !st) {
    stop();
    return base::Wrap(st.error(), "start the check's database");
  }
  s.admin = {kSocketDir, port, run.PostgresUser, run.Password, run.PostgresDB};
  s.app = login;
  if (db && db->postgis) s.extensions = {"postgis"};
  return s;
}

base::Result<std::function<void()>> AppServices::CheckRedis(const base::Context& ctx, const std::string& app, int index,
                                                            const std::string& scratch, const std::string& rdb,
                                                            const std::string& password) {
  if (!Up()) return u_.engine_down(base::New("no sandbox engine"));
  if (!u_.owned_dir) return base::New("the sandbox is down");
  auto [kind, _] = runtime::KindOf("redis");
  QV_ASSIGN(std::string image, ServiceImage(ctx, "redis", ImageOf(nullptr, "redis")));
  const uint32_t uid = runtime::ServiceUID(index, "redis");
  const std::string data = scratch + "/redis";
  if (auto made = u_.owned_dir(data, uid); !made) return made.error();
  // The copy is the server's own file, as in the app's data folder; with
  // none, it starts empty as the app's would.
  if (!rdb.empty()) {
    const std::string file = data + "/" + (kind.SavedFile.empty() ? "dump.rdb" : kind.SavedFile);
    if (std::error_code ec; !std::filesystem::copy_file(rdb, file, ec) || ::chmod(file.c_str(), 0600) != 0)
      return base::New("place the Redis copy: " + (ec ? ec.message() : std::string(std::strerror(errno))));
    if (u_.chown)
      if (base::Status st = u_.chown(file, uid); !st) return base::Wrap(st.error(), "place the Redis copy");
  }
  runtime::ServiceRun run;
  run.Project = "chk" + app;
  run.NetIndex = index;
  run.Service = "redis";
  run.Image = image;
  run.DataDir = data;
  run.Password = password;
  run.LogPath = scratch + "/redis.log";
  run.LoadSaved = !rdb.empty();
  run.JobRunner = u_.job_runner;
  QV_ASSIGN(runtime::Spec spec, runtime::ServiceSpec(run));
  spec.Network.NoEgress = true;
  const std::string id = spec.ID;
  (void)u_.engine->Stop(ctx, id);
  auto stop = CheckStop(u_.engine, u_.log, id, data, "Redis", nullptr);
  auto inst = u_.engine->Start(ctx, spec);
  if (!inst) {
    stop();
    return base::Wrap(inst.error(), "start the check's Redis");
  }
  // A copy it can't read ends it: its log's last line says why.
  auto ended = [&]() -> base::Err {
    auto st = u_.engine->Status(ctx, id);
    if (st && (*st == runtime::State::kRunning || *st == runtime::State::kPaused)) return base::Err();
    auto log = base::ReadFile(run.LogPath, 1 << 20);
    std::string text = log ? base::TrimSpace(*log) : "";
    std::string last = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    return base::New("redis-server: " + (last.empty() ? std::string("it ended") : last));
  };
  if (base::Status st = backup::WaitRedisLoaded(ctx, {inst->IP, kind.Port, password}, u_.ready, ended); !st) {
    stop();
    return st.error();
  }
  return std::function<void()>(stop);
}

}  // namespace qv::daemon
