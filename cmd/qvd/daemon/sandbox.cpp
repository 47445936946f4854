#include "cmd/qvd/daemon/backend_parts.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/hosted/sites/sites.h"
#include "cmd/qvd/daemon/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/app_keys.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/run/autocopies.h"
#include "cmd/qvd/daemon/run/images.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "base/files.h"
#include "qvd/build/buildah.h"
#include "qvd/build/builder.h"
#include "qvd/buildkit/supervisor.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/run/reboot.h"
#include "cmd/qvd/daemon/run/recorded_apps.h"
#include "cmd/qvd/daemon/run/room.h"
#include "cmd/qvd/daemon/run/release_cmd.h"
#include "cmd/qvd/daemon/run/sched_jobs.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/storage_wiring.h"
#include "qvd/build/dockerfile.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/run/supervise.h"
#include "core/api/events.h"
#include "qvd/releases/store.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/build/gitnet.h"
#include "base/random.h"
#include "qvd/net/attach.h"
#include "qvd/net/hostfacts.h"
#include "qvd/net/masq.h"
#include "qvd/net/netns.h"
#include "qvd/net/firewall.h"
#include "qvd/net/leftover_masq.h"
#include "qvd/publish/publish.h"
#include "qvd/build/image_pins.h"
#include "qvd/applog/applog.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/leftovers.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

using namespace std::chrono_literals;

namespace {

base::Err Plain(std::string_view text) { return base::New(std::string(text)); }

// Leftovers of app copies, builds and self-tests go first; service
// containers only when that went well, so that a project's services are
// never stopped while its app may still be standing.
const std::vector<std::string> kFirstLeftovers = {"quorvane-build-", "quorvane-selftest-", "quorvane-app-"};
const std::vector<std::string> kServiceLeftovers = {"quorvane-svc-"};

// A list as the log prints it: "[a b c]".
std::string Listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

bool RealSleep(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto until = base::Clock::now() + d;
  while (!ctx.Done()) {
    auto left = until - base::Clock::now();
    if (left <= 0s) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 100ms));
  }
  return false;
}

}  // namespace

RetryConfig RetryConfig::Filled() const {
  RetryConfig r = *this;
  if (r.Engine <= 0s) r.Engine = 1s;
  if (r.EngineMax <= 0s) r.EngineMax = 30s;
  return r;
}

// ---- the forwarder ----

void FwdEngine::setErr(base::Err e) {
  std::lock_guard l(mu_);
  err_ = std::move(e);
}

base::Err FwdEngine::down() const {
  std::lock_guard l(mu_);
  return base::Err::Make<EngineDown>(err_ ? err_ : Plain("the sandbox engine hasn't answered yet"));
}

runtime::ExitResult FwdEngine::Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) {
  auto e = inner_.load();
  if (!e) return {-1, down()};
  return e->Run(ctx, std::move(spec), out);
}

base::Result<runtime::Instance> FwdEngine::Start(const base::Context& ctx, runtime::Spec spec) {
  auto e = inner_.load();
  if (!e) return down();
  return e->Start(ctx, std::move(spec));
}

base::Result<runtime::State> FwdEngine::Status(const base::Context& ctx, const std::string& id) {
  auto e = inner_.load();
  if (!e) return down();
  return e->Status(ctx, id);
}

base::Status FwdEngine::Stop(const base::Context& ctx, const std::string& id) {
  auto e = inner_.load();
  if (!e) return down();
  return e->Stop(ctx, id);
}

runtime::ExitResult FwdEngine::Exec(const base::Context& ctx, const std::string& id, const runtime::Exec& x) {
  auto e = inner_.load();
  if (!e) return {-1, down()};
  auto* ex = dynamic_cast<runtime::Execer*>(e.get());
  if (!ex) return {-1, Plain("runtime: the engine can't run commands in a sandbox")};
  return ex->Exec(ctx, id, x);
}

base::Result<runtime::Stats> FwdEngine::Stats(const base::Context& ctx, const std::string& id) {
  auto e = inner_.load();
  if (!e) return down();
  auto* s = dynamic_cast<runtime::Statser*>(e.get());
  if (!s) return Plain("runtime: the engine has no usage numbers");
  return s->Stats(ctx, id);
}

base::Status FwdEngine::Pause(const base::Context& ctx, const std::string& id) {
  auto e = inner_.load();
  if (!e) return down();
  auto* p = dynamic_cast<runtime::Pauser*>(e.get());
  if (!p) return Plain("runtime: the engine can't pause an app");
  return p->Pause(ctx, id);
}

base::Status FwdEngine::Resume(const base::Context& ctx, const std::string& id) {
  auto e = inner_.load();
  if (!e) return down();
  auto* p = dynamic_cast<runtime::Pauser*>(e.get());
  if (!p) return Plain("runtime: the engine can't pause an app");
  return p->Resume(ctx, id);
}

base::Status FwdEngine::SetCPUWeight(const base::Context& ctx, const std::string& id, int weight) {
  auto e = inner_.load();
  if (!e) return down();
  auto* w = dynamic_cast<runtime::Weighter*>(e.get());
  if (!w) return Plain("runtime: the engine can't change an app's cpu.weight");
  return w->SetCPUWeight(ctx, id, weight);
}

namespace {

template <class F>
auto WithStore(const std::shared_ptr<runtime::Engine>& e, const FwdEngine& f, F&& call) -> decltype(call(nullptr)) {
  if (!e) return f.down();
  auto* s = dynamic_cast<runtime::ImageStore*>(e.get());
  if (!s) return Plain("runtime: the engine has no image store");
  return call(s);
}

}  // namespace

base::Result<runtime::CopiedImage> FwdEngine::CopyImage(const base::Context& ctx, const std::string& from_ns,
                                                        const std::string& from, const std::string& to) {
  return WithStore(inner_.load(), *this, [&](runtime::ImageStore* s) { return s->CopyImage(ctx, from_ns, from, to); });
}

base::Result<runtime::ImageFacts> FwdEngine::ImageInfo(const base::Context& ctx, const std::string& ref) {
  return WithStore(inner_.load(), *this, [&](runtime::ImageStore* s) { return s->ImageInfo(ctx, ref); });
}

base::Result<std::vector<std::string>> FwdEngine::ListImages(const base::Context& ctx, const std::string& ns,
                                                             const std::string& prefix) {
  return WithStore(inner_.load(), *this, [&](runtime::ImageStore* s) { return s->ListImages(ctx, ns, prefix); });
}

base::Status FwdEngine::RemoveImage(const base::Context& ctx, const std::string& ns, const std::string& ref) {
  return WithStore(inner_.load(), *this, [&](runtime::ImageStore* s) { return s->RemoveImage(ctx, ns, ref); });
}

base::Result<std::string> FwdEngine::ImportDir(const base::Context& ctx, const std::string& ns,
                                                   const std::string& path, const std::string& name) {
  return WithStore(inner_.load(), *this,
                   [&](runtime::ImageStore* s) { return s->ImportDir(ctx, ns, path, name); });
}

int64_t FwdEngine::BlobSize(const base::Context& ctx, const std::string& digest) {
  auto e = inner_.load();
  auto* s = dynamic_cast<runtime::ImageStore*>(e.get());
  return s ? s->BlobSize(ctx, digest) : -1;
}

bool FwdEngine::CanPull() const {
  auto e = inner_.load();
  auto* s = dynamic_cast<runtime::ImageStore*>(e.get());
  return s != nullptr && s->CanPull();
}

base::Status FwdEngine::PullImage(const base::Context& ctx, const std::string& ref) {
  return WithStore(inner_.load(), *this, [&](runtime::ImageStore* s) { return s->PullImage(ctx, ref); });
}

void FwdEngine::Close() {
  auto e = inner_.load();
  if (auto* c = dynamic_cast<runtime::ContainerdEngine*>(e.get())) (void)c->Close();
}

// ---- the service ----

SandboxService::SandboxService(SandboxSeams seams) : seams_(std::move(seams)) {
  if (!seams_.sleep) seams_.sleep = RealSleep;
  seams_.retry = seams_.retry.Filled();
}

SandboxService::~SandboxService() = default;

namespace {

// What a key change restarts: the live copies, through the sandbox.
class Restarts final : public KeyChanges {
 public:
  Restarts(SandboxService& s, Daemon& d) : s_(s), d_(d) {}
  bool Running() override { return s_.up(); }
  void FunctionsKeys(const base::Context& ctx, const std::string& app) override { d_.functions().Keys(ctx, app); }
  base::Status RestartLive(const base::Context& ctx, const std::string& app, const std::string& why) override {
    return s_.Starts()->RestartLive(ctx, app, why);
  }

 private:
  SandboxService& s_;
  Daemon& d_;
};

}  // namespace

namespace {

// The job runner installed beside this program, when it is one that only
// root may change; "" (and a log line) otherwise, and then nothing runs
// through it.
std::string JobRunnerBeside(const std::string& self, const base::Logger& log) {
  auto slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  std::string path = self.substr(0, slash) + "/quorvane-jobrun";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 ||
      (::geteuid() == 0 && st.st_uid != 0)) {
    log.Logf("qvd: no job runner at {}: release commands and scheduled jobs can't run", path);
    return "";
  }
  return path;
}

// A copy start admitted against the hosted-memory budget with the app's
// database setting and the workers of the release it starts.
class SandboxAdmission final : public CopyAdmission {
 public:
  SandboxAdmission(const Admission& admission, const AppRegistry& apps, SandboxService& sandbox)
      : admission_(admission), apps_(apps), sandbox_(sandbox) {}
  base::Status AdmitRelease(const std::string& app, const std::string& rel) override {
    auto rec = apps_.Get(app);
    const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
    return admission_.AdmitWith(app, db, static_cast<int>(sandbox_.Workers()->ReleaseWorkers(app, rel).size()));
  }
  base::Status KeepReserve(const std::string& app, int copies, int workers) override {
    auto rec = apps_.Get(app);
    const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
    return admission_.KeepReserve(app, db, copies, workers);
  }
  base::Status AdmitCopies(const std::string& app, int n) override {
    auto rec = apps_.Get(app);
    const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
    return admission_.AdmitN(app, db, n, 0);
  }

 private:
  const Admission& admission_;
  const AppRegistry& apps_;
  SandboxService& sandbox_;
};

// A failed start as the owner reads it: the app's secrets hidden, the
// failure mapped through the daemon's job errors.
class SandboxErrors final : public StartErrors {
 public:
  SandboxErrors(SecretSources secrets, StartFailure known, const JobErrors& errors)
      : secrets_(std::move(secrets)), known_(std::move(known)), errors_(errors) {}
  base::Err Mask(const std::string& app, const base::Err& err) override {
    return MaskErr(secrets_, known_, app, err);
  }
  base::Err As(const std::string& app, const base::Err& err, const std::string& action) override {
    auto mapped = errors_.As(app, err, action);
    return mapped ? Catalogued(std::move(*mapped)) : err;
  }

 private:
  const SecretSources secrets_;
  const StartFailure known_;
  const JobErrors& errors_;
};

// The app's live copies as a switch of its services needs them, over the
// runtime, the starts, the admission and the daemon's locks and jobs.
class SandboxCopies final : public LiveCopies {
 public:
  SandboxCopies(SandboxService& sandbox, Daemon& d) : sandbox_(sandbox), d_(d) {}
  std::function<void()> Lock(const std::string& app) override {
    AppUnlock unlock = d_.locks().LockApp(app);
    return [unlock] { unlock(); };
  }
  bool Live(const Project& p) override {
    return IsApp(p.kind) && !p.offline && !d_.releases().CurrentID(p.id).empty() && sandbox_.up() &&
           sandbox_.runtime_apps()->Current(p.id).has_value();
  }
  base::Status Admit(const std::string& app, const DatabaseConf& db) override {
    const std::string rel = d_.releases().CurrentID(app);
    AppWorkers* workers = sandbox_.Workers();
    const int n = workers && !rel.empty() ? static_cast<int>(workers->ReleaseWorkers(app, rel).size()) : 0;
    return sandbox_.admission()->AdmitWith(app, &db, n);
  }
  base::Status RestartLive(const base::Context& ctx, const std::string& app, const std::string& reason) override {
    return sandbox_.Starts()->RestartLiveLocked(ctx, app, reason);
  }
  base::Status StopCopies(const base::Context& ctx, const std::string& app) override {
    return sandbox_.runtime_apps()->Stop(ctx, app);
  }
  std::optional<std::vector<std::string>> LiveEnv(const std::string& app) override {
    if (sandbox_.runtime_apps()->Copies(app).empty()) return std::nullopt;
    auto params = sandbox_.Starts()->LiveParams(app);
    if (!params) return std::nullopt;
    return params->env;
  }
  bool Busy(const std::string& app) override { return !d_.jobs().Active(app).empty(); }

 private:
  SandboxService& sandbox_;
  Daemon& d_;
};

base::Err EngineDownOf(base::Err cause) { return base::Err::Make<EngineDown>(std::move(cause)); }

}  // namespace

void SandboxService::MakeStarts(Daemon& d) {
  MakeRuntime(d);
  MakeAdmission(d);
  SecretSources secrets;
  secrets.private_keys = PrivateKeys(&d.keys());
  secrets.service_secrets = [this](const std::string& app) {
    return services_ ? services_->ServiceSecrets(app) : std::map<std::string, std::string>{};
  };
  MakeServices(d, secrets);
  // The kinds of start failure the owner reads about are told apart before
  // the mask drops the error's chain.
  StartFailure known = [&d](const std::string& app, const base::Err& err) -> base::Err {
    if (!base::As<EngineDown>(err) && !base::As<NotAnswering>(err) && !base::Is(err, runtime::ErrNotReady))
      return {};
    return Catalogued(*d.job_errors().As(app, err, "publishing"));
  };
  copy_admission_ = std::make_unique<SandboxAdmission>(*admission_, d.apps(), *this);
  start_errors_ = std::make_unique<SandboxErrors>(secrets, known, d.job_errors());
  const StartMasks masks{
      .err = [secrets, known](const std::string& app, const base::Err& err) { return MaskErr(secrets, known, app, err); },
      .line = [secrets](const std::string& app, const std::string& text) { return LogMask(secrets, app)(text); },
  };
  MakeWorkersAndStarts(d, masks);
  MakeImages(d);
  apps_->Drain = [s = starts_.get()](const base::Context& ctx, const std::string& app, const runtime::Instance& old) {
    s->DrainCopy(ctx, app, old);
  };
  d.routes().UseStarts(starts_.get());
  d.app_keys().SetChanges(std::make_shared<Restarts>(*this, d));
  MakeCommands(d, masks);
}

// The app runtime the copies run on.
void SandboxService::MakeRuntime(Daemon& d) {
  const Config& cfg = d.cfg();
  apps_ = std::make_unique<runtime::Apps>();
  apps_->Engine = fwd_.get();
  if (seams_.ready > std::chrono::nanoseconds(0)) apps_->Ready = seams_.ready;
  apps_->Root = cfg.data_root + "/projects";
  apps_->LogPath = [root = cfg.data_root](const std::string& app) { return applog::AppPath(root, app); };
  // Node apps run on the image the site builds use.
  apps_->Image = d.serving().builder.image;
  apps_->JobRunner = JobRunnerBeside(d.serving().builder.self, d.log());
}

void SandboxService::MakeAdmission(Daemon& d) {
  const Config& cfg = d.cfg();
  // Every copy start is admitted against the hosted-memory budget.
  AdmissionSeams as;
  // A test's engine runs nothing in the host's hosted parent cgroup, which
  // is an installed system's where one runs beside the test.
  // A test that gives a cgroup tree of its own has its reserve written
  // there.
  as.test_engine = static_cast<bool>(seams_.connect) && seams_.cgroup_root.empty();
  if (!seams_.cgroup_root.empty()) as.cgroup_root = seams_.cgroup_root;
  as.live = [this] {
    std::map<std::string, LiveParts> out;
    for (const std::string& app : apps_->Projects())
      out[app].copies = static_cast<int64_t>(apps_->Copies(app).size());
    for (const std::string& app : apps_->WorkerProjects())
      out[app].workers = static_cast<int64_t>(apps_->Workers(app).size());
    return out;
  };
  as.copies = [this](const std::string& app) { return int64_t{starts_->Copies(app)}; };
  // Until the starts after a restart are done, their whole reserves count.
  as.boot_pending = [this] {
    std::vector<BootPending> out;
    if (boot_)
      for (const std::string& app : boot_->Pending()) out.push_back({app, false});
    return out;
  };
  CountServiceReserves(as, [this] { return services_.get(); }, d.apps());
  admission_ = std::make_unique<Admission>(
      MemorySettings{cfg.sandbox.hosted_memory_mb, cfg.sandbox.dev_reserve_mb}, std::move(as), d.log());
}

// The apps' services and what they ask of the copies and the Backend.
void SandboxService::MakeServices(Daemon& d, const SecretSources& secrets) {
  const Config& cfg = d.cfg();
  std::map<std::string, std::string> service_pins;
  if (auto pins = build::ImagePins(cfg.sandbox.image_pins)) service_pins = build::ServicePins(*pins);
  copies_ = std::make_unique<SandboxCopies>(*this, d);
  service_parts_ = std::make_unique<DaemonServiceParts>(d);
  AppServices::Uses su{
      .log = d.log(),
      .data_root = cfg.data_root,
      .apps = d.apps(),
      .secrets = [&d] { return &d.secrets(); },
      .keys = [&d] { return &d.keys(); },
      .engine = fwd_.get(),
      .up = [this] { return up(); },
      .engine_down = EngineDownOf,
      .images = [this]() -> runtime::ImageStore* { return fwd_ && fwd_->keepsImages() ? fwd_.get() : nullptr; },
      .builder = &d.serving().builder,
      .pins = [service_pins] { return service_pins; },
      .job_runner = apps_->JobRunner,
      .mask = [secrets](const std::string& app, std::string_view text) { return LogMask(secrets, app)(text); },
      .owned_dir = [&d](const std::string& folder, int64_t uid) { return d.env().EnsureOwnedDir(folder, uid); },
      .ready = seams_.service_ready,
      .net_index = [&d](const std::string& app) { return d.net().NetIndex(app); },
      .copies = copies_.get(),
      .stop_left = [&d] { return d.StopLeft(0s); },
      .chown = d.hooks().chown ? d.hooks().chown : ChownNoFollow,
      .address = [&d](const Project& p) { return d.views().View(p).address; },
      .parts = service_parts_.get(),
      .notices = service_parts_.get(),
      .site = &d.sites(),
  };
  services_ = std::make_unique<AppServices>(std::move(su));
}

void SandboxService::MakeWorkersAndStarts(Daemon& d, const StartMasks& masks) {
  const Config& cfg = d.cfg();
  const std::string root = cfg.data_root;
  // The workers come first: the starts bring them in line after every
  // promotion, and they describe their sandboxes as the starts do.
  workers_ = std::make_unique<AppWorkers>(AppWorkers::Uses{
      .log = d.log(),
      .apps = d.apps(),
      .store = [&d] { return d.releases().store(); },
      .runtime = apps_.get(),
      .up = [this] { return up(); },
      .engine_down = EngineDownOf,
      .describe = [this](const base::Context& ctx, const std::string& app, const std::string& rel,
                         const std::optional<AppParams>& params) -> base::Result<runtime::App> {
        QV_ASSIGN(AppStarts::Description desc, starts_->AppRun(ctx, app, rel, "", params, 0));
        return *desc.app;
      },
      .live_params = [this](const std::string& app) { return starts_->LiveParams(app); },
      .mask_err = masks.err,
      .mask_line = masks.line,
      .log_lines = [root](const std::string& app, int n) {
        std::vector<std::string> out;
        for (auto& l : applog::Tail(root, app, "app", n, "").lines) out.push_back(std::move(l.text));
        return out;
      },
      .maker_limits = [&d](const std::string& app) -> std::optional<api::Grant> {
        auto rec = d.apps().Get(app);
        if (!rec || !rec->made_by || rec->made_by->id.empty()) return std::nullopt;
        StoredTokens* stored = TokensOf(d);
        tokens::Store* store = stored ? stored->store() : nullptr;
        if (store == nullptr) return std::nullopt;
        return store->CodevGrant(rec->made_by->id);
      },
      .settle = seams_.worker_settle,
  });
  starts_ = std::make_unique<AppStarts>(AppStarts::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .apps = d.apps(),
      .store = [&d] { return d.releases().store(); },
      .runtime = apps_.get(),
      .up = [this] { return up(); },
      .engine_down = EngineDownOf,
      .net_index = [&d](const std::string& app) { return d.net().NetIndex(app); },
      .locks = &d.locks(),
      .front = &d.routes(),
      .files = &d.env(),
      .services = services_.get(),
      .workers = workers_.get(),
      .admission = copy_admission_.get(),
      .errors = start_errors_.get(),
      .check_timeout = seams_.check_timeout,
      .drain_grace = seams_.drain_grace,
      .go = [&d](std::function<void()> task) { d.Go([task = std::move(task)](const base::Context&) { task(); }); },
  });
}

void SandboxService::MakeImages(Daemon& d) {
  const Config& cfg = d.cfg();
  AppImages::Uses iu{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .data_root = cfg.data_root,
      .apps = d.apps(),
      .store = [&d] { return d.releases().store(); },
      .builder = &d.serving().builder,
      .images = [this]() -> runtime::ImageStore* { return up() && fwd_->keepsImages() ? fwd_.get() : nullptr; },
      .engine_down = EngineDownOf,
      .build_vars = [this, &d](const Project& p) {
        publish::App a = PublishApp(p, d.env(), nullptr, services_.get());
        return build::WithKeys(a.build_env, a.keys);
      },
      .sweep_services = [this] {
        if (services_) services_->SweepServiceImages(base::Context::Background());
      },
  };
  images_ = std::make_unique<AppImages>(std::move(iu));
  starts_->UseImages(images_.get());
}

// The release commands and the scheduled jobs, which run in sandboxes the
// starts describe.
void SandboxService::MakeCommands(Daemon& d, const StartMasks& masks) {
  AppStarts* starts = starts_.get();
  release_cmd_ = std::make_unique<ReleaseCommand>(ReleaseCommand::Uses{
      .log = d.log(),
      .store = [&d] { return d.releases().store(); },
      .runtime = apps_.get(),
      .up = [this] { return up(); },
      .engine_down = EngineDownOf,
      .describe = [starts](const base::Context& ctx, const std::string& app,
                           const std::string& rel) -> base::Result<runtime::App> {
        QV_ASSIGN(AppStarts::Description desc, starts->AppRun(ctx, app, rel, "", std::nullopt, 0));
        return *desc.app;
      },
      .mask_err = masks.err,
      .mask_line = masks.line,
      .open_app_log = [&d](const std::string& app) { return applog::AppendApp(d.cfg().data_root, app, [&d] { return d.Now(); }); },
      // A release command may change the schema: the Data API reads it again.
      .reload_schema = [this](const std::string& app) { services_->ReloadSchema(base::Context::Background(), app, false); },
      .limit = 0ns,
  });
  jobs_ = std::make_unique<JobScheduler>(JobScheduler::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .apps = d.apps(),
      .store = [&d] { return d.releases().store(); },
      .runtime = apps_.get(),
      .execer = [this]() -> runtime::Execer* { return up() ? fwd_.get() : nullptr; },
      .serves_live = [&d](const Project& p) { return d.views().ServesLive(p); },
      .open_app_log = [&d](const std::string& app) { return applog::AppendApp(d.cfg().data_root, app, [&d] { return d.Now(); }); },
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .ctx = d.ctx(),
      .tick = 0ns,
  });
}

void SandboxService::MakeSupervision(Daemon& d) {
  const Config& cfg = d.cfg();
  SecretSources secrets;
  secrets.private_keys = PrivateKeys(&d.keys());
  NoteSink notes{cfg.data_root, &d.events(), [&d] { return d.Now(); }, d.log()};
  CrashSeams cs;
  cs.store = CrashStoreOf(d.apps());
  cs.notes = notes;
  cs.mask = [secrets](const std::string& app) { return LogMask(secrets, app); };
  cs.service_kind = [](const std::string& kind) { return runtime::KindOf(kind).second; };
  cs.service_tail = [this](const std::string& app, const std::string& kind) {
    return services_ ? services_->ServiceTail(app, kind) : std::vector<std::string>{};
  };
  crashes_ = std::make_unique<CrashRecords>(std::move(cs));

  AppStarts* starts = starts_.get();
  runtime::Apps* rt = apps_.get();
  runnable_ = std::make_unique<RecordedApps>(d.apps(), [&d] { return d.releases().store(); });
  BootStarts::Uses bu{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .boot_apps = [this] { return runnable_->Selected(); },
      .record = [&d](const std::string& app) -> std::optional<Project> {
        auto rec = d.apps().Get(app);
        if (!rec) return std::nullopt;
        return *rec;
      },
      .has_release = [&d](const std::string& app) {
        releases::Store* store = d.releases().store();
        return store != nullptr && !store->CurrentID(app).empty();
      },
      .live = [rt](const std::string& app) { return rt->Current(app).has_value(); },
      .lock_app = [&d](const std::string& app) -> BootStarts::Unlock {
        AppUnlock unlock = d.locks().LockApp(app);
        return [unlock] { unlock(); };
      },
      .start_locked = [starts](const base::Context& ctx, const std::string& app) {
        return starts->StartAppLocked(ctx, app);
      },
      .refresh_routes = [&d] { d.routes().RefreshRoutes(); },
      .error_as = [log = d.log()](const std::string&, const base::Err& err) {
        return StartErrorAs(log, err, "publishing");
      },
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .sleep = nullptr,  // real waits: the engine's test clock is the connection's alone
      .retry = seams_.boot_retry,
      .retry_max = seams_.boot_retry_max,
  };
  boot_ = std::make_unique<BootStarts>(std::move(bu));

  Supervisor::Uses su{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .runtime = rt,
      .engine = fwd_.get(),
      .apps = runnable_.get(),
      .locks = &d.locks(),
      .probe = nullptr,
      .copies = starts,
      .errors = start_errors_.get(),
      .workers = workers_.get(),
      .crashes = crashes_.get(),
      .services = services_.get(),
      .notes = crashes_.get(),
      .sleep = nullptr,  // real waits: the engine's test clock is the connection's alone
      .cfg = seams_.supervise,
  };
  supervisor_ = std::make_unique<Supervisor>(std::move(su));

  AutoCopies::Uses au{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .apps = runnable_.get(),
      .locks = &d.locks(),
      .active_job = nullptr,
      .copies = starts,
      .admission = copy_admission_.get(),
      .room = &d.room(),
      .errors = start_errors_.get(),
      .notes = crashes_.get(),
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .ctx = d.ctx(),
  };
  auto_ = std::make_unique<AutoCopies>(std::move(au));
}

void SandboxService::UserTook(const std::string& app) {
  if (boot_) boot_->UserTook(app);
}

// Images pulled from a registry pass the builds' address rules, except on
// the one mirror the pin table names; without a readable table no mirror
// is trusted past those rules.
namespace {
runtime::PullSettings PullsFor(Daemon& d) {
  const Config& cfg = d.cfg();
  runtime::PullSettings ps;
  ps.dir = cfg.data_root + "/builds/pulls";
  ps.registry.ca_file = cfg.sandbox.image_ca;
  if (auto pins = build::ImagePins(cfg.sandbox.image_pins))
    ps.registry.mirror = pins->mirror;
  else
    d.log().Logf("qvd: ERROR the image pin table: {}", pins.error().Message());
  build::GitNet rules;
  rules.ca_file = cfg.sandbox.image_ca;
  ps.registry.addrs = [rules](const base::Context& ctx, std::string_view host) { return rules.PublicAddrs(ctx, host); };
  return ps;
}

// The image site builds run in: the pin of the build image's key. Without
// one the builder is still given the sandbox, and each build that needs it
// is refused before a container is made.
std::string BuildImage(Daemon& d) {
  const Config& cfg = d.cfg();
  const std::string key(publish::kBuildImageKey);
  auto pins = build::ImagePins(cfg.sandbox.image_pins);
  if (!pins) return "";  // PullsFor logs why
  auto it = pins->pins.find(key);
  if (it == pins->pins.end() || it->second.empty()) {
    // Only a configured table can lack it: the built-in one pins it.
    d.log().Logf("qvd: builds: {} has no pinned image for \"{}\": site builds are refused", cfg.sandbox.image_pins,
                 key);
    return "";
  }
  return it->second;
}

// Each host path moved under the configured host root, once; without one
// they stay the system's own.
void UnderHostRoot(const Config& cfg, std::initializer_list<std::string*> ps) {
  const std::string& r = cfg.sandbox.host_root;
  if (r.empty()) return;
  for (std::string* p : ps)
    if (!p->starts_with(r + "/")) *p = r + *p;
}

}  // namespace

net::Paths NetPaths(const Config& cfg) {
  net::Paths np;
  UnderHostRoot(cfg, {&np.cni_bin, &np.cni_data, &np.cni_cache, &np.netns});
  return np;
}

namespace {

// The network of image builds' RUN steps: a namespace of the build's own on
// the build network, whose bridge isolates its ports from each other's and
// whose traffic the egress table holds to the internet and the resolvers,
// as the apps' is.
class BuildNetworks {
 public:
  BuildNetworks(Daemon& d, net::Paths p)
      : d_(d),
        own_(std::make_shared<net::OwnNamespaces>(std::move(p), "build", net::BuildkitNetwork(), [&d] { return d.net().firewall(); },
             [log = d.log()](const std::string& line) { log.Logf("{}", line); }, "image builds")) {}

  base::Result<build::BuildNetwork> Make(const base::Context& ctx) {
    QV_ASSIGN(std::shared_ptr<net::Attached> held, own_->Make(ctx, "qvbuild-"));
    if (held->ip.empty()) {
      own_->Remove(*held, "a build");
      return base::New("the build network gave no address");
    }
    const net::Network& n = own_->network();
    build::BuildNetwork out;
    out.netns = held->ns;
    // The bridge plugin's one interface after loopback, its address in the
    // subnet, the bridge the gateway at the subnet's first address.
    const std::string base = n.Subnet.substr(0, n.Subnet.find('/'));
    out.iface = "eth0";
    out.address = held->ip + n.Subnet.substr(n.Subnet.find('/'));
    out.gateway = base.substr(0, base.rfind('.') + 1) + "1";
    std::shared_ptr<net::Firewall> fw = d_.net().firewall();
    out.dns = net::Resolvers(fw ? fw->ResolverFilesUsed() : std::vector<std::string>{});
    out.release = [own = own_, held] { own->Remove(*held, "a build"); };
    return out;
  }

 private:
  Daemon& d_;
  std::shared_ptr<net::OwnNamespaces> own_;
};

// Image builds run buildah, one at a time in the supervisor's slot, with
// RUN steps under gVisor through a wrapper the daemon writes, each build on
// a network of its own; the result goes into the build namespace of the
// engine. Without the wrapper no builder is set and image builds are
// refused. The wrapper goes into the data folder, not the run folder:
// systemd mounts /run noexec, and buildah could not start a program there.
std::shared_ptr<buildkit::Supervisor> ImageBuilds(Daemon& d, FwdEngine* engine) {
  const Config& cfg = d.cfg();
  build::Builder& b = d.serving().builder;
  b.image_ca = cfg.sandbox.image_ca;
  if (auto pins = build::ImagePins(cfg.sandbox.image_pins)) {
    b.pins = *pins;
    b.mirror = pins->mirror;
  }
  const std::string dir = cfg.run_dir + "/buildah";
  const std::string programs = cfg.data_root + "/buildah-runtime";
  const std::string wrapper = programs + "/runsc-quorvane-build";
  // The system's link to runsc where it is there: under a host root that
  // root's, so a daemon beside an installed system never runs the install's.
  std::string linked = runtime::HostPaths{}.Runsc;
  UnderHostRoot(cfg, {&linked});
  const std::string runsc = ::access(linked.c_str(), X_OK) == 0 ? linked : "/usr/bin/runsc";
  // The steps run on the platform every sandbox runs on.
  const std::string platform = runtime::paths.RunscPlatform.empty() ? "systrap" : runtime::paths.RunscPlatform;
  base::Status wrote = base::MkdirAll(dir, 0700);
  if (wrote) wrote = base::MkdirAll(programs, 0700);
  if (wrote) wrote = base::WriteFileAtomic(wrapper, build::BuildWrapperScript(runsc, dir + "/runsc", platform, true), 0700);
  if (!wrote) {
    d.log().Logf("qvd: image builds: the build wrapper: {} (image builds are refused)", wrote.error().Message());
    return nullptr;
  }
  build::BuildahConfig bc;
  bc.storage = cfg.data_root + "/buildah";
  bc.runroot = dir + "/state";
  bc.runtime = wrapper;
  bc.runsc = runsc;
  bc.runsc_root = dir + "/runsc";
  bc.log = [log = d.log()](std::string_view line) { log.Logf("qvd: image builds: {}", line); };
  bc.import = [engine](const base::Context& ctx, const std::string& dir, const std::string& name) {
    return engine->ImportDir(ctx, std::string(runtime::kBuildkitNamespace), dir, name);
  };
  bc.held = [engine](const base::Context& ctx, const std::string& digest) { return engine->BlobSize(ctx, digest); };
  bc.network = [nets = std::make_shared<BuildNetworks>(d, NetPaths(cfg))](const base::Context& ctx) {
    return nets->Make(ctx);
  };
  auto solver = std::make_shared<build::BuildahSolver>(std::move(bc));
  buildkit::Config kc;
  kc.Solver = solver;
  kc.Cleanup = [solver](const base::Context& ctx) { return solver->Leftovers(ctx); };
  kc.Logf = [log = d.log()](std::string_view line) { log.Log(line); };
  auto sup = std::make_shared<buildkit::Supervisor>(std::move(kc));
  b.buildkit = [sup, engine](const base::Context& ctx) -> base::Result<build::SolverLease> {
    if (!engine->answers()) return engine->down();
    return sup->Ensure(ctx);
  };
  b.has_base = [solver](const base::Context& ctx, std::string_view digest) { return solver->HasBase(ctx, digest); };
  return sup;
}

// The daemon's builder runs install and build commands in the sandbox, in
// the settings every site build has.
void SandboxBuilds(Daemon& d, runtime::Engine* engine) {
  build::Builder& b = d.serving().builder;
  b.engine = engine;
  b.image = BuildImage(d);
  b.sandbox_class = runtime::DefaultClass;
  b.network = net::DefaultNetwork();
  b.memory_mb = 4096;
  b.cpus = 2;
  b.timeout = std::chrono::minutes(20);
}

}  // namespace

base::Result<HostEngine> ConnectHostEngine(const Config& cfg, std::vector<std::string> allowed_roots) {
  // The sandboxes' networks, egress table and resolver file, and the
  // masquerade chains the leftover sweep clears.
  net::FirewallConfig fc;
  fc.run_dir = cfg.run_dir.empty() ? "/run/quorvane" : cfg.run_dir;
  net::Paths np = NetPaths(cfg);
  if (!cfg.sandbox.containerd_namespace.empty()) {
    QV_TRY(runtime::CheckNamespace(cfg.sandbox.containerd_namespace));
    runtime::paths.Namespace = cfg.sandbox.containerd_namespace;
  }
  runtime::HostPaths& hp = runtime::paths;
  UnderHostRoot(cfg, {&hp.CNICache, &hp.Resolv, &hp.RunscWrapper, &hp.Runsc, &hp.RunscRoot, &hp.RunscDebugRoot,
                      &hp.KataConfig, &hp.FIFODir});
  HostEngine out;
  out.fw = std::make_shared<net::Firewall>(fc);
  runtime::HostSeams hs = net::Seams(out.fw, np);
  hs.masq = net::MasqSeam(np);
  std::string socket = cfg.sandbox.containerd_socket.empty() ? std::string(runtime::kContainerdSocket)
                                                             : cfg.sandbox.containerd_socket;
  QV_ASSIGN(out.engine, runtime::ContainerdEngine::Connect(socket, std::move(allowed_roots), std::move(hs)));
  out.engine->TrustEgressCA(cfg.sandbox.egress_ca);
  return out;
}

base::Result<std::shared_ptr<runtime::Engine>> SandboxService::ConnectEngine(Daemon& d, const base::Context& ctx) {
  if (seams_.connect) return seams_.connect(ctx);
  const Config& cfg = d.cfg();
  QV_ASSIGN(HostEngine he, ConnectHostEngine(cfg, {cfg.data_root + "/builds", cfg.data_root + "/projects"}));
  fw_ = std::move(he.fw);
  he.engine->SetPulls(PullsFor(d));
  return std::shared_ptr<runtime::Engine>(std::move(he.engine));
}

void SandboxService::Start() {
  Daemon& d = *d_;
  if (d.cfg().sandbox.disabled) return;
  fwd_ = std::make_shared<FwdEngine>();
  // Before anything answers, so no build sees the builder change; until
  // the engine answers, the forwarder refuses its runs.
  SandboxBuilds(d, fwd_.get());
  builds_ = ImageBuilds(d, fwd_.get());
  // What builds killed with the daemon left goes before the first build
  // (which waits for it), without holding up the start.
  if (builds_) {
    d.Go([b = builds_, log = d.log()](const base::Context& ctx) {
      if (base::Status st = b->Clean(ctx); !st) log.Logf("qvd: buildkitd leftovers: {}", st.error().Message());
    });
  }
  MakeStarts(d);
  MakeSupervision(d);
  auto e = ConnectEngine(d, d.ctx());
  if (!e) {
    fwd_->setErr(e.error());
    // The apps owe their start from now on, with the engine's absence as
    // the last failure their alert shows.
    boot_->Waiting(fwd_->down());
    d.log().Logf("qvd: sandbox engine: {} (builds and apps are refused until it answers; trying again)",
                 e.error().Message());
    d.Go([this, &d](const base::Context& ctx) { WaitEngine(d, ctx); });
    return;
  }
  EngineAnswers(d, std::move(*e));
}

void SandboxService::WaitEngine(Daemon& d, const base::Context& ctx) {
  auto wait = seams_.retry.Engine;
  for (;;) {
    if (!seams_.sleep(ctx, wait)) return;
    auto e = ConnectEngine(d, ctx);
    if (!e) {
      // Each failure only replaces the recorded cause; nothing is logged
      // per attempt.
      fwd_->setErr(e.error());
      wait = std::min(wait * 2, seams_.retry.EngineMax);
      continue;
    }
    if (ctx.Done()) {
      if (auto* c = dynamic_cast<runtime::ContainerdEngine*>(e->get())) (void)c->Close();
      return;
    }
    EngineAnswers(d, std::move(*e));
    d.log().Log("qvd: sandbox engine is up: builds and apps start again");
    return;
  }
}

void SandboxService::EngineAnswers(Daemon& d, std::shared_ptr<runtime::Engine> e) {
  if (auto* lr = dynamic_cast<runtime::LeftoverRemover*>(e.get())) {
    runtime::LeftoverResult first = lr->RemoveLeftovers(d.ctx(), kFirstLeftovers);
    std::vector<std::string> removed = first.Removed;
    base::Err err = first.Error;
    if (!err) {
      runtime::LeftoverResult services = lr->RemoveLeftovers(d.ctx(), kServiceLeftovers);
      removed.insert(removed.end(), services.Removed.begin(), services.Removed.end());
      err = services.Error;
    }
    if (!removed.empty()) d.log().Logf("qvd: removed leftover sandboxes {}", Listed(removed));
    if (err) d.log().Logf("qvd: ERROR removing leftover sandboxes: {}", err.Message());
  }
  // The kernel protects the hosted apps' memory from the engine's first
  // answer, before the apps that ran before start again. A host that
  // refuses the reserve (no memory controller for the apps' cgroup) is told
  // once, here; each admitted start writes it again.
  if (base::Status st = admission_->SetAppsLow(std::max<int64_t>(admission_->HostedBudgetMB(), 0)); !st)
    d.log().Logf("qvd: ERROR {} (app memory reserves are not effective; each app start retries)",
                 st.error().Message());
  // Storage moves a stop cut short are settled, and the storage images
  // of apps gone or turned off unmounted, before any storage service can
  // start.
  StorageAtEngineStart(d);
  // No copy survives a restart, so neither does its own folder of a
  // Next.js release's server files; the apps' starts make new ones.
  if (base::Status st = apps_->SweepCopies(); !st)
    d.log().Logf("qvd: ERROR removing the app copies' leftover folders: {}", st.error().Message());
  // From here on every forwarded call reaches the engine.
  fwd_->set(std::move(e));
  // The host services and the front's reach go to the firewall the
  // engine's networks use.
  if (fw_) d.net().UseFirewall(fw_);
  // Only apps with live copies are watched, and they run only from here on.
  d.Go([this, &d](const base::Context& ctx) { d.disk().WatchDisk(ctx, [this] { return apps_->Projects(); }); });
  // The apps that ran before start again, one after another, and only then
  // does the supervisor look at them.
  d.Go([this, &d](const base::Context& ctx) {
    images_->Sweep();
    boot_->RestartApps(ctx);
    // Websites' Backends, which have no copies of their own to restart.
    d.sites().StartBootSites(ctx);
    // Older storage folders move into images of their own beside the
    // supervision, one app at a time.
    d.Go([&d](const base::Context& c) { MigrateStorageLoop(d, c); });
    supervisor_->Run(ctx);
  });
}

void SandboxService::Stop() {
  Daemon& d = *d_;
  // No image build starts from here on; the one in the slot gets until 5 s
  // before the deadline to end.
  if (builds_) {
    auto [ctx, cancel] = base::Context::WithTimeout(
        base::Context::Background(), std::chrono::duration_cast<base::Clock::duration>(d.StopLeft(5s)));
    (void)builds_->Close(ctx);
    cancel();
  }
  // The drains of replaced copies end and their copies stop; a drain still
  // running past 4 s before the deadline is named and left.
  if (apps_) {
    std::string left;
    for (const std::string& id : apps_->CloseDrains(d.StopLeft(4s))) left += (left.empty() ? "" : ", ") + id;
    if (!left.empty()) d.log().Logf("qvd: stopping with drains still running: {}", left);
  }
  // The copies automatic copies added stop, so the app runs its set number
  // when it starts again; 4 s of the deadline stay for what follows.
  if (auto_ && apps_ && up()) {
    auto [ctx, cancel] = base::Context::WithTimeout(
        base::Context::Background(), std::chrono::duration_cast<base::Clock::duration>(d.StopLeft(4s)));
    auto_->StopAdded(ctx, apps_->Projects());
    cancel();
  }
  // The services stop in parallel within the deadline; app copies and
  // workers stay until the next start removes them and starts the apps
  // again; closing the client waits for nothing.
  if (services_) services_->StopAllServices();
  if (fwd_) fwd_->Close();
}

base::Err SandboxService::PublishRefusal(const Config& cfg) {
  publish::GateConfig gate{cfg.sandbox.require_selftest, cfg.data_root + "/selftest.json"};
  if (base::Err refused = publish::SandboxGate(gate)) return refused;
  if (up()) return {};
  return Catalogued(CatalogErr("QV-MACHINE-011", {{"reason", "Quorvane's sandbox service isn't running"}},
                               fwd_ ? fwd_->down().Message() : "sandbox engine unavailable: no sandbox engine"));
}

}  // namespace qv::daemon
