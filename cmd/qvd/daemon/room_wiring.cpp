// The room rules and the usage loop as the daemon runs them: over the
// sandbox part's runtime, starts, automatic copies and admission, each
// looked up when used, since the sandbox is made only at start.
#include "cmd/qvd/daemon/room_wiring.h"

#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/run/autocopies.h"
#include "cmd/qvd/daemon/api_server_part.h"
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

// Connects the room rules and the usage loop to the daemon's parts through three adapters and a
// set of callbacks. MakeDaemonRoom stores the adapters in RoomParts and gives the room bare
// pointers to them, so parts must outlive the room. The adapters hold just a reference to the
// daemon and look up the runtime, starts or API server on each call, with a fallback when one is
// null. RoomUsageLoop builds its loop on the stack and hands it the same room until the context
// ends.
SandboxService* Sandbox(Daemon& d) { return d.sandbox(); }

// Null both before the sandbox exists and while it has no runtime; callers must test for it on
// each call.
runtime::Apps* Runtime(Daemon& d) {
  SandboxService* s = Sandbox(d);
  return s != nullptr ? s->runtime_apps() : nullptr;
}

// Stricter than Runtime: a runtime that exists while the sandbox isn't up yet doesn't count.
bool Up(Daemon& d) {
  SandboxService* s = Sandbox(d);
  return s != nullptr && s->up() && s->runtime_apps() != nullptr;
}

api::Server* ApiServer(Daemon& d) {
  auto* part = d.api_server();
  return part != nullptr ? part->server() : nullptr;
}

}  // namespace

namespace {

// The sandbox part's copies; without the part no copy runs, the engine has
// not answered and every start is admitted.
class SandboxRoomCopies final : public RoomCopies {
 public:
  explicit SandboxRoomCopies(Daemon& d) : d_(d) {}

  // The qualified name is needed, as a bare Up would find this method, which takes no argument.
  bool Up() override { return daemon::Up(d_); }
  bool HasRelease(const std::string& app) override {
    releases::Store* store = d_.releases().store();
    return store != nullptr && !store->CurrentID(app).empty();
  }
  std::vector<runtime::Instance> CopiesOf(const std::string& app) override {
    runtime::Apps* rt = Runtime(d_);
    return rt != nullptr ? rt->Copies(app) : std::vector<runtime::Instance>{};
  }
  base::Status SetWeight(const base::Context& ctx, const std::string& app, int weight) override {
    runtime::Apps* rt = Runtime(d_);
    // With no runtime there is no copy to weigh, so this is a success and not an error.
    if (rt == nullptr) return base::Ok();
    return rt->SetCPUWeight(ctx, app, weight);
  }
  base::Done PromoteApp(const base::Context& ctx, const std::string& app,
                        const std::vector<runtime::Instance>& set) override {
    AppStarts* starts = d_.parts().sandbox->Starts();
    // With nothing to promote the caller gets a closed Done, not an error.
    if (starts == nullptr) return base::Done::Closed();
    return starts->PromoteApp(ctx, app, set);
  }
  base::Status StopApp(const base::Context& ctx, const std::string& app) override {
    AppStarts* starts = d_.parts().sandbox->Starts();
    if (starts == nullptr) return base::Ok();
    // The runtime's stop ends at the first copy whose stop fails (a
    // network teardown that timed out on a busy computer), leaving the
    // later copies running: a paused app is stopped again, twice at most,
    // from the copy that failed on.
    base::Status st = starts->StopApp(ctx, app);
    // Makes at most three stops in all and ends at the first that succeeds; if the third fails
    // too, its error is what the caller gets.
    for (int again = 0; again < 2 && !st; ++again) {
      d_.log().Logf("qvd: make room: stop {} again: {}", app, st.error().Message());
      st = starts->StopApp(ctx, app);
    }
    return st;
  }
  base::Status StartApp(const base::Context& ctx, const std::string& app) override {
    AppStarts* starts = d_.parts().sandbox->Starts();
    // An error here, where StopApp answers Ok: without a runtime an app is already stopped, but it
    // can't be said to have started.
    if (starts == nullptr) return base::New("qvd: no app runtime");
    return starts->StartApp(ctx, app);
  }
  base::Status Admit(const std::string& app) override {
    SandboxService* s = Sandbox(d_);
    if (s == nullptr || s->admission() == nullptr) return base::Ok();
    auto rec = d_.apps().Get(app);
    // Points into rec, which must therefore live until AdmitWith returns. It is null for an
    // unknown app as well as for one without a database.
    const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
    int workers = 0;
    // HasRelease being true also proves that the release store isn't null, which the next line
    // relies on. Without a release the app is admitted with 0 workers.
    if (AppWorkers* w = s->Workers(); w != nullptr && HasRelease(app))
      workers = static_cast<int>(w->ReleaseWorkers(app, d_.releases().store()->CurrentID(app)).size());
    return s->admission()->AdmitWith(app, db, workers);
  }
  base::Err Mask(const std::string& app, const base::Err& err) override {
    AppStarts* starts = d_.parts().sandbox->Starts();
    // Without starts the error passes through unchanged.
    return starts != nullptr ? starts->MaskErr(app, err) : err;
  }

 private:
  Daemon& d_;
};

// The sandbox part's automatic copies; without them none is added or
// taken away.
class SandboxGrowth final : public CopyGrowth {
 public:
  explicit SandboxGrowth(Daemon& d) : d_(d) {}

  bool AddCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
               const std::string& line) override {
    SandboxService* s = Sandbox(d_);
    // False covers a missing part as well as a refusal, so the room can't take a copy for added
    // when nothing could add it.
    return s != nullptr && s->autocopies() != nullptr && s->autocopies()->AddCopy(app, p, live, line);
  }
  bool RemoveCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                  const std::function<std::string(int)>& line) override {
    SandboxService* s = Sandbox(d_);
    return s != nullptr && s->autocopies() != nullptr && s->autocopies()->RemoveCopy(app, p, live, line);
  }

 private:
  Daemon& d_;
};

// The owner's "Copies" note in the events log and on the API server, the
// API server's audit line, and the daemon's routes.
class DaemonRoomNotices final : public RoomNotices {
 public:
  explicit DaemonRoomNotices(Daemon& d) : d_(d) {}

  void Note(const std::string& app, const std::string& text) override {
    NoteSink notes{d_.cfg().data_root, &d_.events(), [this] { return d_.Now(); }, d_.log()};
    // Written to the events first, so the note is kept even when there is no API server to pass it
    // on.
    SupNote(notes, app, "Copies", text);
    if (api::Server* s = ApiServer(d_)) s->AppNote(app, text);
  }
  void AuditEnded(const std::string& app) override {
    if (api::Server* s = ApiServer(d_)) s->AuditMakeRoomEnded(app);
  }
  void RefreshRoutes() override { d_.routes().RefreshRoutes(); }

 private:
  Daemon& d_;
};

}  // namespace

// The adapters must be made before Uses takes their raw pointers. Calling this again with the same
// parts would destroy the adapters an earlier room still points to.
std::unique_ptr<AppRoom> MakeDaemonRoom(Daemon& d, RoomParts& parts) {
  parts.copies = std::make_unique<SandboxRoomCopies>(d);
  parts.growth = std::make_unique<SandboxGrowth>(d);
  parts.notices = std::make_unique<DaemonRoomNotices>(d);
  return std::make_unique<AppRoom>(AppRoom::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .apps = d.apps(),
      .views = d.views(),
      .locks = &d.locks(),
      .copies = parts.copies.get(),
      .growth = parts.growth.get(),
      .notices = parts.notices.get(),
      .go = [&d](std::function<void()> task) {
        // The room's tasks take no argument while Go passes a context, so it is dropped here; the
        // room gets its context through the ctx callback.
        d.Go([task = std::move(task)](const base::Context&) { task(); });
      },
      .ctx = [&d] { return d.ctx(); },
  });
}

void RoomUsageLoop(Daemon& d, const base::Context& ctx) {
  // Looked up once, unlike in the callbacks that go through Runtime. The sandbox must exist before
  // this is called, or stats would fail and feed would do nothing for as long as the loop runs.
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
        // Returns a copy, so the loop never holds a reference into the app registry.
        return *rec;
      },
      .copies = [&d](const std::string& app) {
        runtime::Apps* rt = Runtime(d);
        return rt != nullptr ? rt->Copies(app) : std::vector<runtime::Instance>{};
      },
      .stats = [s](const base::Context& c, const std::string& id) -> base::Result<runtime::Stats> {
        // The engine is tested on each call, so a missing one costs that reading and doesn't end
        // the loop here.
        if (s == nullptr || !s->engine()) return base::New("qvd: no sandbox engine");
        return s->engine()->Stats(c, id);
      },
      .feed = [s](const Project& p, const UsageSample& sample) {
        if (s != nullptr && s->autocopies() != nullptr) s->autocopies()->Sample(p, sample);
      },
      .host_memory = [] {
        Meminfo m = ReadMeminfo("/proc/meminfo");
        // Used means whatever isn't available. The division drops the remainder: 16000000 kB in
        // total with 4000000 available gives 15625 and 11718 MB.
        return HostMemory{.seq = 0, .total_mb = m.total_kb / 1024, .used_mb = (m.total_kb - m.available_kb) / 1024};
      },
      .room = &d.room(),
      .table = &d.health().usage(),
      .every = d.usage_every(),
      .sleep = nullptr,
      .clock = nullptr,
  });
  // Blocks until ctx ends, which is why the callbacks may capture d by reference and the loop may
  // live on the stack.
  loop.Run(ctx);
}

}  // namespace qv::daemon
