// The room rules and the usage loop as the daemon runs them: over the
// sandbox part's runtime, starts, automatic copies and admission, each
// looked up when used, since the sandbox is made only at start.
#include "cmd/qvd/daemon/room_wiring.h"

#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/run/autocopies.h"
#include "cmd/qvd/daemon/backend.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health/health.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/run/usage_loop.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "core/api/server.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

namespace {

SandboxService* Sandbox(Daemon& d) { return d.sandbox(); }

runtime::Apps* Runtime(Daemon& d) {
  SandboxService* s = Sandbox(d);
  return s != nullptr ? s->runtime_apps() : nullptr;
}

bool Up(Daemon& d) {
  SandboxService* s = Sandbox(d);
  return s != nullptr && s->up() && s->runtime_apps() != nullptr;
}

api::Server* ApiServer(Daemon& d) {
  auto* part = d.api_server();
  return part != nullptr ? part->server() : nullptr;
}

}  // namespace

std::unique_ptr<AppRoom> MakeDaemonRoom(Daemon& d) {
  auto has_release = [&d](const std::string& app) {
    releases::Store* store = d.releases().store();
    return store != nullptr && !store->CurrentID(app).empty();
  };
  auto copies = [&d](const std::string& app) {
    runtime::Apps* rt = Runtime(d);
    return rt != nullptr ? rt->Copies(app) : std::vector<runtime::Instance>{};
  };
  return std::make_unique<AppRoom>(AppRoom::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .apps = d.apps(),
      .views = d.views(),
      .lock_app = [&d](const std::string& app) -> AppRoom::Unlock {
        AppUnlock unlock = d.locks().LockApp(app);
        return [unlock] { unlock(); };
      },
      .up = [&d] { return Up(d); },
      .has_release = has_release,
      .copies = copies,
      .set_weight = [&d](const base::Context& ctx, const std::string& app, int weight) -> base::Status {
        runtime::Apps* rt = Runtime(d);
        if (rt == nullptr) return base::Ok();
        return rt->SetCPUWeight(ctx, app, weight);
      },
      .promote = [&d](const base::Context& ctx, const std::string& app,
                      const std::vector<runtime::Instance>& set) -> base::Done {
        AppStarts* starts = d.parts().sandbox->Starts();
        if (starts == nullptr) return base::Done::Closed();
        return starts->PromoteApp(ctx, app, set);
      },
      .stop_app = [&d](const base::Context& ctx, const std::string& app) -> base::Status {
        AppStarts* starts = d.parts().sandbox->Starts();
        if (starts == nullptr) return base::Ok();
        // The runtime's stop ends at the first copy whose stop fails (a
        // network teardown that timed out on a busy computer), leaving the
        // later copies running: a paused app is stopped again, twice at
        // most, from the copy that failed on.
        base::Status st = starts->StopApp(ctx, app);
        for (int again = 0; again < 2 && !st; ++again) {
          d.log().Logf("qvd: make room: stop {} again: {}", app, st.error().Message());
          st = starts->StopApp(ctx, app);
        }
        return st;
      },
      .start_app = [&d](const base::Context& ctx, const std::string& app) -> base::Status {
        AppStarts* starts = d.parts().sandbox->Starts();
        if (starts == nullptr) return base::New("qvd: no app runtime");
        return starts->StartApp(ctx, app);
      },
      .add_copy = [&d](const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                       const std::string& line) {
        SandboxService* s = Sandbox(d);
        return s != nullptr && s->autocopies() != nullptr && s->autocopies()->AddCopy(app, p, live, line);
      },
      .remove_copy = [&d](const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                          const std::function<std::string(int)>& line) {
        SandboxService* s = Sandbox(d);
        return s != nullptr && s->autocopies() != nullptr && s->autocopies()->RemoveCopy(app, p, live, line);
      },
      .admit = [&d, has_release](const std::string& app) -> base::Status {
        SandboxService* s = Sandbox(d);
        if (s == nullptr || s->admission() == nullptr) return base::Ok();
        auto rec = d.apps().Get(app);
        const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
        int workers = 0;
        if (AppWorkers* w = s->Workers(); w != nullptr && has_release(app))
          workers = static_cast<int>(w->ReleaseWorkers(app, d.releases().store()->CurrentID(app)).size());
        return s->admission()->AdmitWith(app, db, workers);
      },
      .mask_err = [&d](const std::string& app, const base::Err& err) {
        AppStarts* starts = d.parts().sandbox->Starts();
        return starts != nullptr ? starts->MaskErr(app, err) : err;
      },
      .refresh_routes = [&d] { d.routes().RefreshRoutes(); },
      .note = [&d](const std::string& app, const std::string& text) {
        NoteSink notes{d.cfg().data_root, &d.events(), [&d] { return d.Now(); }, d.log()};
        SupNote(notes, app, "Copies", text);
        if (api::Server* s = ApiServer(d)) s->AppNote(app, text);
      },
      .audit_ended = [&d](const std::string& app) {
        if (api::Server* s = ApiServer(d)) s->AuditMakeRoomEnded(app);
      },
      .go = [&d](std::function<void()> task) {
        d.Go([task = std::move(task)](const base::Context&) { task(); });
      },
      .ctx = [&d] { return d.ctx(); },
  });
}

void RoomUsageLoop(Daemon& d, const base::Context& ctx) {
  SandboxService* s = Sandbox(d);
  UsageLoop loop(UsageLoop::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .up = [&d] { return Up(d); },
      .apps = [&d] {
        runtime::Apps* rt = Runtime(d);
        return rt != nullptr ? rt->Projects() : std::vector<std::string>{};
      },
      .record = [&d](const std::string& app) -> std::optional<Project> {
        auto rec = d.apps().Get(app);
        if (!rec) return std::nullopt;
        return *rec;
      },
      .copies = [&d](const std::string& app) {
        runtime::Apps* rt = Runtime(d);
        return rt != nullptr ? rt->Copies(app) : std::vector<runtime::Instance>{};
      },
      .stats = [s](const base::Context& c, const std::string& id) -> base::Result<runtime::Stats> {
        if (s == nullptr || !s->engine()) return base::New("qvd: no sandbox engine");
        return s->engine()->Stats(c, id);
      },
      .feed = [s](const Project& p, const UsageSample& sample) {
        if (s != nullptr && s->autocopies() != nullptr) s->autocopies()->Sample(p, sample);
      },
      .host_memory = [] {
        Meminfo m = ReadMeminfo("/proc/meminfo");
        return HostMemory{.seq = 0, .total_mb = m.total_kb / 1024, .used_mb = (m.total_kb - m.available_kb) / 1024};
      },
      .room = &d.room(),
      .table = &d.health().usage(),
      .every = d.usage_every(),
      .sleep = nullptr,
      .clock = nullptr,
  });
  loop.Run(ctx);
}

}  // namespace qv::daemon
