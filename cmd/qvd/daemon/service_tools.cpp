// Postgres's tools where the daemon runs them: inside the database's own
// sandbox, the tools of its image. The host's would refuse a server or a
// dump of a later major version than theirs, and the image knows its own
// server best. The same holds for a backup's check: its throwaway server
// is a container of the app's database image.
#include <fmt/format.h>

#include <memory>

#include "base/files.h"
#include "base/hex.h"
#include "base/random.h"
#include "cmd/qvd/daemon/answers.h"
#include "cmd/qvd/daemon/record.h"
#include "cmd/qvd/daemon/registry.h"
#include "cmd/qvd/daemon/services.h"
#include "qvd/runtime/jobexec.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

// The folder the images' servers keep their socket in (a mount point of
// its own in every Postgres sandbox).
constexpr const char* kSocketDir = "/var/run/postgresql";

// The check's container sits on the app's network at an address of the
// service range no service holds, with no route out.
constexpr int kCheckHost = 243;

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

base::Result<backup::CheckServer> AppServices::CheckServer(const base::Context& ctx, const std::string& app,
                                                           const std::string& scratch) {
  if (!Up()) return u_.engine_down(base::New("no sandbox engine"));
  if (!u_.net_index || !u_.owned_dir) return base::New("the sandbox is down");
  QV_ASSIGN(Project p, u_.apps.Get(app));
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  // The Backend's image starts only with the files and settings of a
  // Backend; PostGIS is the same major version with its extension.
  std::string kind = ImageOf(db, "postgres");
  if (kind == "supabase") kind = "postgis";
  QV_ASSIGN(std::string image, ServiceImage(ctx, "postgres", kind));
  QV_ASSIGN(int index, u_.net_index(app));
  const std::string data = scratch + "/postgres";
  if (auto made = u_.owned_dir(data, runtime::ServiceUID(index, "postgres")); !made) return made.error();
  runtime::ServiceRun run;
  run.Project = app;
  run.NetIndex = index;
  run.Service = "postgres";
  run.Image = image;
  run.DataDir = data;
  run.Password = base::Hex(base::RandomBytes(24));
  run.PostgresUser = "qvcheck";
  run.PostgresDB = "postgres";
  run.LogPath = scratch + "/postgres.log";
  run.JobRunner = u_.job_runner;
  QV_ASSIGN(runtime::Spec spec, runtime::ServiceSpec(run));
  // Named as the app's services are, so that one a crash left behind goes
  // with the other leftovers.
  spec.ID = runtime::ServiceID(app, "check");
  spec.Labels["qv.service"] = "check";
  spec.Network.NoEgress = true;
  spec.Network.RangeStart = spec.Network.RangeEnd = fmt::format("10.92.{}.{}", index, kCheckHost);
  const std::string id = spec.ID;
  (void)u_.engine->Stop(ctx, id);
  {
    std::lock_guard l(mu_);
    runner_[id] = !spec.JobRunner.empty();
  }
  runtime::Engine* engine = u_.engine;
  auto stop = [this, engine, id, data] {
    if (base::Status st = engine->Stop(base::Context::Background(), id); !st && !base::Is(st.error(), runtime::ErrGone))
      u_.log.Logf("qvd: ERROR stopping a backup check's database: {}", st.error().Message());
    {
      std::lock_guard l(mu_);
      runner_.erase(id);
    }
    if (base::Status st = base::RemoveTree(data); !st)
      u_.log.Logf("qvd: ERROR removing a backup check's database folder: {}", st.error().Message());
  };
  const std::chrono::nanoseconds limit = u_.ready > 0ns ? u_.ready : std::chrono::nanoseconds(120s);
  auto inst = u_.engine->Start(ctx, spec);
  if (!inst) {
    stop();
    return base::Wrap(inst.error(), "start the check's database");
  }
  if (base::Status st = WaitPostgres(ctx, inst->IP, 5432, run.PostgresUser, run.Password, run.PostgresDB, limit);
      !st) {
    stop();
    return base::Wrap(st.error(), "start the check's database");
  }
  backup::CheckServer s;
  s.admin = {kSocketDir, 5432, run.PostgresUser, run.Password, run.PostgresDB};
  s.tools = PgToolsIn(id);
  s.stop = stop;
  return s;
}

}  // namespace qv::daemon
