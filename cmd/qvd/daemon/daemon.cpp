#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/front_wiring.h"
#include "cmd/qvd/daemon/gateway_wiring.h"
#include "cmd/qvd/daemon/doors/tailscale_nodes.h"

#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/run/sched_jobs.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/dns/dns.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/hosted/signin/auth_settings.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/hosted/import/import.h"
#include "cmd/qvd/daemon/hosted/realtime/realtime.h"
#include "cmd/qvd/daemon/hosted/sites/sites.h"
#include "cmd/qvd/daemon/hosted/storage/storage.h"
#include "cmd/qvd/daemon/hosted/studio/studio.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/health_wiring.h"
#include "cmd/qvd/daemon/outside_watch.h"
#include "cmd/qvd/daemon/keepawake.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/lifecycle_wiring.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/apps/resources.h"
#include "cmd/qvd/daemon/room_wiring.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"
#include "cmd/qvd/daemon/storage_wiring.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "cmd/qvd/daemon/hosted/storage/storagemigrate.h"
#include "qvd/tokens/tokens.h"
#include "qvd/frontdoor/relay/tunnel/loop.h"
#include "qvd/frontdoor/frontdoor.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/push_wiring.h"
#include "core/api/events.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "qvd/watch/watch.h"
#include "qvd/publish/step_writer.h"
#include "qvd/releases/store.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kHostOwner = "host";
constexpr int64_t kMaxRelease = int64_t{4} << 30;
constexpr auto kJobsBudget = std::chrono::seconds(5);

base::Result<std::string> OwnPath() {
  char buf[PATH_MAX];
  if (::realpath("/proc/self/exe", buf) == nullptr) return base::SysErr("qvd: own path", errno);
  return std::string(buf);
}

int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<bool> DenyAuthority::CheckAuthorization(const base::Context&, const api::Subject&, const std::string&,
                                                     bool) {
  return base::New("polkit unavailable");
}

Daemon::Daemon(Config cfg, Hooks hooks, Parts parts)
    : tunnel_loop_(tunnel::TheLoop().Take()),
      door_loop_(frontdoor::TheLoop().Take()),
      cfg_(std::move(cfg)),
      hooks_(std::move(hooks)),
      log_(*hooks_.log),
      now_(hooks_.now),
      parts_(std::move(parts)) {
  MakeRecords();
  MakeServing();
  MakeViews();
  MakePublishing();
  MakeAppUpkeep();
  MakeCare();
  MakeSignIn();
  MakeImports();
  MakeBackendParts();
  ConnectLateUses();
  SetUpBuilder();
  TakeParts();
  TakeOwnLoops();
  front_parts_ = MakeFrontParts(*this, parts_);
}

// The records and stores every later service reads, the event stream
// first: every part may emit from its first step on.
void Daemon::MakeRecords() {
  events_ = std::make_unique<api::Events>(now_);
  host_ = std::make_unique<HostRecord>(cfg_.data_root + "/host.json", now_, log_);
  apps_ = std::make_unique<AppRegistry>(cfg_.data_root + "/projects", log_);
  locks_ = std::make_unique<AppLocks>();
  stores_ = std::make_unique<KeyStores>();
  env_ = std::make_unique<AppEnvironment>(AppEnvironment::Uses{
      log_, cfg_.data_root + "/projects", *apps_, *stores_, hooks_.chown ? hooks_.chown : ChownNoFollow});
  app_keys_ = std::make_unique<AppKeys>(AppKeys::Uses{
      log_, *apps_, *stores_,
      [this](const base::Context& ctx, const std::string& app) { return key_holds_->KeysChanged(ctx, app); }});
  releases_ = std::make_unique<LiveReleases>();
  uploads_ = std::make_unique<UploadIntake>(*apps_, cfg_, hooks_, log_);
}

// What serves the apps: the serving state, their network, the route push,
// the git tokens and the commits update on push follows.
void Daemon::MakeServing() {
  serving_ = std::make_unique<Serving>();
  net_ = std::make_unique<AppNet>(AppNet::Uses{
      .log = log_,
      .cfg = cfg_,
      .hooks = hooks_,
      .apps = *apps_,
      .ctx = ctx_,
      .owners = [this] { return uploads_->owners(); },
      .view = [this](const std::string& id) { return views_->One(id); },
      .refresh_routes = [this] { routes_->RefreshRoutes(); },
      .loopback = [this] { return FrontLoopback(*this); }});
  routes_ = std::make_unique<AppServing>(cfg_, log_, *apps_, *releases_, *stores_, *serving_, *net_);
  git_tokens_ = std::make_unique<GitTokens>(log_, now_, *apps_, *stores_);
  push_commits_ = std::make_unique<PushCommits>(log_, *apps_, [this](const std::string& app) {
    releases::Store* store = releases_->store();
    if (store == nullptr) return std::string();
    auto dir = store->Current(app);
    return dir ? releases::Store::Read(*dir).release.commit : std::string();
  });
}

// The apps' views, over the doors and the parts as they are asked, the one
// mapping of failures to the catalogue, and what going online drives of
// the doors.
void Daemon::MakeViews() {
  doors_ = std::make_unique<PartsDoors>(parts_);
  view_sources_ = std::make_unique<PartsViewSources>(parts_, *git_tokens_);
  views_ = std::make_unique<AppViews>(cfg_, log_, *apps_, *releases_, *stores_, *host_, *serving_, *doors_,
                                     *view_sources_);
  job_errors_ = std::make_unique<JobErrors>(DaemonJobErrorUses(log_, cfg_.data_root, *apps_, *stores_));
  front_doors_ = std::make_unique<FrontDoors>(FrontDoors::Uses{
      log_, *apps_, *stores_, *doors_,
      [this](std::function<void(const base::Context&)> task) { Go(std::move(task)); }});
}

// Going online, the jobs, the publish, adding an app and its lifecycle.
void Daemon::MakePublishing() {
  going_online_ = std::make_unique<GoingOnline>(std::make_unique<GoingOnline::Uses>(GoingOnline::Uses{
      log_, *apps_, *front_doors_, [this] { routes_->RefreshRoutes(); },
      [this](const base::Context& ctx, const std::string& app, bool online) {
        return lifecycle_->SetOnlineKeepWait(ctx, app, online);
      },
      [this](const std::string& action, const std::string& app, const std::string& summary,
             std::function<base::Status(const base::Context&)> work,
             const api::Grant& g) -> base::Result<api::Json> {
        auto* part = api_server();
        if (part == nullptr || part->server() == nullptr)
          return base::New("qvd: no API server to file the approval with");
        return part->server()->AskAgent(action, app, summary, std::move(work), g);
      }}));
  jobs_ = std::make_unique<PublishJobs>(PublishJobs::Uses{
      .log = log_,
      .now = now_,
      .data_root = cfg_.data_root,
      .events = *events_,
      .apps = *apps_,
      .held = [this](const std::string& job) { return going_online_->held().Get(job); },
      .forget_held = [this](const std::string& job) { going_online_->held().Forget(job); },
      .ask_pending = [this](const std::string& ask) {
        auto* api = api_server();
        return api != nullptr && api->server() != nullptr && api->server()->AskPending(ask);
      },
      .error_as = job_errors_->Hook(),
      .failed_commit = [this](const std::string& job, const std::string& app,
                              bool failed) { push_commits_->FailedCommit(failed, job, app); },
      .forget_commit = [this](const std::string& job,
                              const std::string& app) { (void)push_commits_->TakeJobCommit(job, app); },
      .not_publish = [this](const std::string& job) {
        if (!backups_ || !backups_->IsBackupJob(job)) return false;
        backups_->ForgetJob(job);
        return true;
      }});
  publish_sandbox_ = std::make_unique<PartsPublishSandbox>(parts_);
  publishing_ = std::make_unique<PublishFlow>(PublishFlow::Uses{
      cfg_, log_, now_, *apps_, *locks_, *env_, *releases_, *host_, *uploads_, *serving_, *routes_, *views_,
      *publish_sandbox_,
      [this](std::function<void()> task) { Go([task = std::move(task)](const base::Context&) { task(); }); },
      *going_online_, *jobs_, [this] { return key_holds_.get(); },
      [this](const std::string& app) { disk_->CheckDisk(app); }, git_tokens_.get(),
      [this](const std::string& job, const std::string& commit) { push_commits_->SetJobCommit(job, commit); },
      [this](const base::Context& ctx, jobs::Run& run, const std::string& app, const std::string& release) {
        return backups_->BeforeNewRelease(ctx, &run, app, release);
      },
      [this](const base::Context& ctx, const std::string& app) { return sites_->StartForPublish(ctx, app); },
      [this](const base::Context& ctx, const std::string& app) { functions_->Follow(ctx, app); },
      [this](const base::Context& ctx, const std::string& app, const std::string& release) {
        return backups_->DumpBeforeStart(ctx, app, release);
      }});
  adding_ = std::make_unique<AddFlow>(AddFlow::Uses{cfg_, log_, *apps_, *stores_, *host_, *uploads_, *views_,
                                                   [this](const std::string& app) { return jobs_->Active(app); }});
  lifecycle_parts_ = LifecyclePartsOn(parts_);
  lifecycle_ = std::make_unique<AppLifecycle>(AppLifecycle::Uses{
      log_, *events_, *apps_, *locks_, *stores_, *serving_, *routes_, *views_, *adding_, *net_, *publish_sandbox_,
      *doors_, *lifecycle_parts_, *job_errors_, *jobs_});
}

// What each app holds: its disk use, its storage image, hold and moves,
// the publishes that wait for its keys, its size and its room.
void Daemon::MakeAppUpkeep() {
  disk_ = std::make_unique<DiskUse>(DiskUse::Uses{
      log_, now_, cfg_.data_root + "/projects", *apps_, *releases_,
      [this](std::function<void(const base::Context&)> task) { Go(std::move(task)); }, nullptr});
  storage_images_ = MakeDaemonStorageImages(*this, StorageImagesOn(parts_));
  storage_hold_ = std::make_unique<StorageFreeze>();
  storage_moves_ = MakeDaemonStorageMoves(*this);
  key_holds_ = std::make_unique<KeyHolds>(KeyHolds::Uses{
      log_, *apps_, *stores_, *releases_, *views_,
      [this](const base::Context& ctx, const std::string& app, bool online) {
        return lifecycle_->SetOnlineKeepWait(ctx, app, online);
      },
      [this](const std::string& app) { return publishing_->EnsurePreview(app); },
      [this] { routes_->RefreshRoutes(); },
      [this] {
        AppStarts* starts = parts_.sandbox ? parts_.sandbox->Starts() : nullptr;
        return starts != nullptr && starts->Up();
      },
      // What the publish road takes before a new release starts, under
      // the lock the held publish already holds.
      [this](const base::Context& ctx, jobs::Run& run, const std::string& app, const std::string& release) {
        return backups_->BeforeNewRelease(ctx, &run, app, release);
      },
      nullptr, [this] { return host_->NoticeRequired(); },
      [this](const Project& p, const api::Grant& g) { return going_online_->AskPublic(p, g); },
      [this](const std::string& job, api::Json approval) { going_online_->held().Put(job, std::move(approval)); },
      [this](const std::string& app, const KeysWait& w) {
        std::optional<api::Grant> ask, codev;
        if (w.ask) ask = w.ask->g;
        if (w.codev) codev = w.codev->g;
        publishing_->Republish(app, w.uid, w.gid, ask, codev);
      }});
  sizes_ = std::make_unique<AppResources>(AppResources::Uses{
      .log = log_,
      .apps = *apps_,
      .host = *host_,
      .env = *env_,
      .releases = *releases_,
      .disk = *disk_,
      .views = *views_,
      .starts = [this]() -> AppStarts* { return parts_.sandbox ? parts_.sandbox->Starts() : nullptr; },
      .busy = nullptr,
      .storage_grow = [this](const std::string& app, int64_t) { storage_images_->Grow(app); },
      .host_size = nullptr,
      .data_root = cfg_.data_root});
  room_parts_ = std::make_unique<RoomParts>();
  room_ = MakeDaemonRoom(*this, *room_parts_);
}

// Backups, health, the alerts and their mail, the outside watch and the
// self-update.
void Daemon::MakeCare() {
  backups_ = MakeDaemonBackups(*this);
  health_ = MakeDaemonHealth(*this);
  alert_parts_ = std::make_unique<DaemonAlertParts>(*this);
  alerts_ = MakeDaemonAlerts(*this, *alert_parts_);
  email_ = std::make_unique<EmailSettings>(EmailSettings::Uses{
      .log = log_,
      .data_root = cfg_.data_root,
      .now = [this] { return hooks_.now ? hooks_.now() : std::chrono::system_clock::now(); },
      .secrets = [this]() -> keys::Store* { return stores_ ? &stores_->secrets() : nullptr; },
      .resend_api = hooks_.resend_api,
      .resend_ca = hooks_.resend_ca,
      .machine_name = [this] { return hooks_.machine_name ? hooks_.machine_name() : MachineName(); },
      .get = [this](const std::string& id) { return apps_->Get(id); },
      .watch_refresh = [this](const base::Context& ctx, const std::string& what) {
        watch_->Refresh(ctx, what, false);
      }});
  watch_ = MakeDaemonWatcher(*this);
  updates_ = std::make_unique<SelfUpdate>(SelfUpdate::Uses{
      log_, [this] { return Now(); }, cfg_, hooks_,
      [this](std::function<void(const base::Context&)> task) { Go(std::move(task)); },
      [this] { return routes_->FrontConnected(); }, [this] { return swept_; }});
}

// What the services built first reach of those built after them.
void Daemon::ConnectLateUses() {
  lifecycle_->OnDeleted([this](const std::string& id) {
    health_->Forget(id);
    signin_net_->CloseAuthNet(id);
    if (GwKeys* keys = GwKeysOf(*this)) keys->Forget(id);
  });
  lifecycle_->UseStorageUnmount([this](const std::string& id) { return storage_images_->DeleteUnmount(id); });
  lifecycle_->UseSiteStart([this](const base::Context& ctx, const std::string& id) { return sites_->Start(ctx, id); });
  disk_->UseStorage([this](const std::string& app) { return storage_images_->Use(app); });
  views_->UseUsage([this](const Project& p, const std::string& release) { return UsageView(*this, p, release); });
  views_->UseProtection([this](const Project& p) { return backups_->Summary(p); });
  views_->UseActiveJob([this](const std::string& app) { return jobs_->Active(app); });
  views_->UseAppTokens([this](const std::string& app) -> int64_t {
    StoredTokens* t = TokensOf(*this);
    return t != nullptr && t->store() != nullptr ? t->store()->AppTokenCount(app) : 0;
  });
}

// Where builds run, what a build hands on and who runs a build's helper.
void Daemon::SetUpBuilder() {
  serving_->builder.root = cfg_.data_root + "/builds";
  // A finished build's work folder goes after the publish, as one of the
  // daemon's tasks, so that Close waits for it; a crash leaves it to Sweep.
  serving_->builder.later = [this](std::function<void()> task) {
    Go([task = std::move(task)](const base::Context&) { task(); });
  };
  // What a build tells the daemon goes to its log, one line at a time.
  serving_->builder.journal = publish::JournalWriter(log_).Journal();
  serving_->builder.git_net = hooks_.git_net;
  if (!hooks_.self.empty()) {
    serving_->builder.self = hooks_.self;
  } else if (auto self = OwnPath(); self) {
    serving_->builder.self = *self;
  }
}

void Daemon::TakeParts() {
  // The parts not given are this build's, each handed the services it
  // works with.
  const PartServices services{
      .log = log_,
      .now = [this] { return Now(); },
      .ctx = ctx_,
      .go = [this](std::function<void(const base::Context&)> task) { Go(std::move(task)); },
      .apps = *apps_,
      .releases = *releases_,
      .uploads = *uploads_,
      .serving = *serving_,
      .routes = *routes_,
      .net = *net_,
      .publishing = *publishing_};
  Parts defaults = DefaultParts(services);
  if (!parts_.machine) {
    MadeMachines made = PairedMachinesPart(*this);
    machines_ = made.machines;
    parts_.machine = std::move(made.part);
  }
  if (!parts_.registry) parts_.registry = defaults.registry;
  if (!parts_.releases) parts_.releases = defaults.releases;
  if (!parts_.tokens) {
    auto tokens = StoredTokensPart(*this);
    stored_tokens_ = tokens.get();
    parts_.tokens = std::move(tokens);
  }
  if (!parts_.sandbox) parts_.sandbox = defaults.sandbox;
  // A sandbox of this build's, given or not, reaches the daemon's services.
  sandbox_ = dynamic_cast<SandboxService*>(parts_.sandbox.get());
  if (sandbox_) sandbox_->Use(*this);
  if (parts_.files)
    parts_.files->Use(services);
  else
    parts_.files = defaults.files;
  if (!parts_.gateway) parts_.gateway = defaults.gateway;
  gateway_ = UseGateway(parts_.gateway.get(), *this);
  if (!parts_.polkit) parts_.polkit = defaults.polkit;
  if (!parts_.logind) parts_.logind = defaults.logind;
  if (!parts_.nodes_stop) parts_.nodes_stop = defaults.nodes_stop;
}

// The daemon's own loops run over the daemon.
void Daemon::TakeOwnLoops() {
  auto own = [this](void (*loop)(Daemon&, const base::Context&)) -> Loop {
    return [this, loop](const base::Context& ctx) { loop(*this, ctx); };
  };
  if (!parts_.loops.usage) parts_.loops.usage = own(RoomUsageLoop);
  if (!parts_.loops.nightly) parts_.loops.nightly = own(NightlyBackupLoop);
  if (!parts_.loops.front_up) parts_.loops.front_up = own(FrontUpLoop);
  if (!parts_.loops.shield) parts_.loops.shield = own(ShieldLoop);
  if (!parts_.loops.prune) parts_.loops.prune = own(VisitorPruneLoop);
  if (!parts_.loops.lan) parts_.loops.lan = own(LANLoop);
  if (!parts_.loops.health) parts_.loops.health = own(HealthLoop);
  if (!parts_.loops.watch) parts_.loops.watch = own(AlertWatchLoop);
  if (!parts_.loops.disk) parts_.loops.disk = own(DiskAlertLoop);
  if (!parts_.loops.place) parts_.loops.place = own(PlaceAlertLoop);
  if (!parts_.loops.push) {
    parts_.loops.push = [this](const base::Context& ctx) { RunPushLoop(*this, ctx, hooks_.push_tick); };
  }
  if (!parts_.loops.jobs) {
    parts_.loops.jobs = [this](const base::Context& ctx) {
      if (JobScheduler* s = parts_.sandbox->Jobs()) s->Loop(ctx);
    };
  }
}

Daemon::~Daemon() {
  if (started_ && !closed_) (void)Close();
}

base::Result<std::unique_ptr<Daemon>> Start(Config cfg, Hooks hooks) {
  return Daemon::Start(std::move(cfg), std::move(hooks));
}

base::Result<std::unique_ptr<Daemon>> Daemon::Start(Config cfg, Hooks hooks, Parts parts) {
  InitShared();
  QV_TRY(cfg.Defaults());
  QV_TRY(CheckHarnessUpstreams(cfg.harness_upstreams));
  if (!hooks.now) hooks.now = [] { return std::chrono::system_clock::now(); };
  if (!hooks.log) hooks.log = base::Logger::Discard();
  if (!hooks.lookup_txt) {
    hooks.lookup_txt = [](const base::Context& ctx, const std::string& name) {
      return dns::LookupTXT(ctx, name);
    };
  }
  const bool nodes_given = hooks.nodes != nullptr;
  // A node is isolated by the sandbox's network rules: with the sandbox off
  // there are none, and no node runs; the owner may turn them off too. The
  // separate front's user can make no namespace: its nodes run here.
  const bool wanted = !nodes_given && hooks.tailscaled;
  const bool no_isolation = wanted && cfg.sandbox.disabled;
  const bool turned_off = wanted && cfg.frontdoor.tailscale.disabled;
  const bool tailscaled = wanted && !no_isolation && !turned_off;
  const bool front_apart = cfg.front == "socket";
  const bool stop_given = parts.nodes_stop != nullptr;
  if (tailscaled) QV_TRY(CheckTailscaleFake(cfg.frontdoor));
  std::unique_ptr<Daemon> d(new Daemon(std::move(cfg), std::move(hooks), std::move(parts)));
  if (tailscaled) {
    const NodeUses nodes{d->cfg_, d->log_, d->net(), NetPaths(d->cfg_)};
    if (front_apart)
      d->hooks_.front_nodes = FrontTailscaledNodes(nodes);
    else
      d->hooks_.nodes = TailscaledNodes(nodes);
  }
  if (nodes_given || tailscaled) {
    // Each node's process and namespace end with the node; a stop the
    // caller gave is still the one that runs.
    if (!stop_given) d->parts_.nodes_stop = [] { return base::Ok(); };
  } else {
    QV_TRY(CheckTailscaleFake(d->cfg_.frontdoor));
    if (turned_off)
      d->log_.Log("qvd: the Tailscale nodes: turned off (frontdoor.tailscale.disabled); skipped");
    else if (no_isolation)
      d->log_.Log("qvd: the Tailscale nodes: the sandbox is off, so nothing would keep them apart; skipped");
    else
      d->log_.Log("qvd: the Tailscale nodes: this program gave no way to run them; skipped");
  }

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  d->ctx_ = ctx;
  d->cancel_ = cancel;
  d->tasks_ = std::make_unique<base::TaskGroup>(d->ctx_);
  d->started_ = true;

  if (base::Status st = d->Open(); !st) {
    d->Abort(false);
    return st.error();
  }
  QV_TRY(d->StartRest());
  return d;
}

base::Status Daemon::Open() {
  const std::string& root = cfg_.data_root;
  // The folders every later step writes into.
  for (const std::string& dir : {root, root + "/projects", cfg_.run_dir}) QV_TRY(base::MkdirAll(dir, 0755));
  // No build runs yet: every work folder is one a crash interrupted.
  if (base::Status st = serving_->builder.Sweep(); !st) log_.Logf("qvd: builds: {}", st.error().Message());
  // The machine identity, then the key stores: the apps' keys and the
  // daemon's own secrets.
  QV_TRY(parts_.machine->OpenIdentity(root + "/identity"));
  QV_TRY(stores_->Open(root));
  QV_ASSIGN(std::string gate_key, ReadHostSecrets());
  // Paired machines; a damaged store is moved aside, so this never fails.
  parts_.machine->OpenMachines(root + "/machines.json");
  host_->Load();
  // The apps come before the release store, which asks the registry for each
  // app's release limit; owners and the token sweep need both.
  QV_TRY(parts_.registry->LoadProjects());
  auto registry = parts_.registry;
  QV_TRY(parts_.releases->Open(root + "/projects", kMaxRelease,
                               [registry](const std::string& app) { return registry->ReleaseLimit(app); }));
  // A restore that a stop cut short is put back before anything reads the
  // apps' releases, keys or data.
  backups_->SettleRestores();
  QV_TRY(parts_.registry->MarkWasPublic());
  QV_TRY(parts_.files->RecordOwners());
  QV_ASSIGN(swept_, parts_.tokens->Sweep());
  // What the front reads as it is made: certificates, the visitor log, the
  // shield.
  QV_TRY(parts_.front->OpenCertificates());
  QV_TRY(parts_.front->OpenVisits());
  QV_TRY(parts_.doors->OpenShield());
  // The front is handed the static-site socket's path, so the socket listens
  // before the front is made.
  QV_TRY(parts_.files->StartStatic(cfg_.run_dir + "/front/static.sock"));
  QV_TRY(parts_.gateway->Start());
  // The front alone is handed the gate key.
  QV_TRY(parts_.front->Make(gate_key));
  // The doors, each opened at its step of the start from here on.
  parts_.doors->MakeDoors();
  QV_TRY(parts_.doors->OpenDoors(DoorStep::kFront));
  // Every app's certificates and previews, once the front can take them.
  parts_.front->LoadCertificates();
  parts_.registry->EnsurePreviews();
  parts_.files->HostNet();
  QV_TRY(parts_.doors->OpenDoors(DoorStep::kRoutes));
  // The routes are pushed once every door and preview they name is open.
  parts_.registry->PushRoutes();
  return base::Ok();
}

// The gate key (made once, kept in the host secrets), returned, and the
// relay session.
base::Result<std::string> Daemon::ReadHostSecrets() {
  keys::Store& secrets = stores_->secrets();
  QV_ASSIGN(auto host_secrets, secrets.Values(kHostOwner, keys::kPrivate));
  std::string gate_key;
  if (auto it = host_secrets.find("GATE_KEY"); it != host_secrets.end()) {
    if (auto raw = base::Unhex(it->second); raw && raw->size() == 32) gate_key = std::move(*raw);
  }
  if (gate_key.empty()) {
    auto fresh = base::TryRandomBytes(32);
    if (!fresh) return base::Wrap(fresh.error(), "qvd");
    gate_key = std::move(*fresh);
    QV_TRY(secrets.Set(kHostOwner, "GATE_KEY", keys::kPrivate, base::Hex(gate_key)));
  }
  if (auto it = host_secrets.find("SESSION"); it != host_secrets.end()) host_->SetSession(it->second);
  return gate_key;
}

base::Status Daemon::StartRest() {
  const Loops& loops = parts_.loops;
  // The sandbox and an interrupted update settle before anything answers
  // users; then the loops that only watch the front.
  parts_.sandbox->Start();
  backups_->RemoveUnplaced();
  updates_->Load();
  Go(loops.front_up);
  Go(loops.shield);
  ChooseAuthority();
  if (base::Status st = OpenUploads(); !st) {
    Abort(false);
    return st;
  }
  // The API server: from here on users are answered.
  if (base::Status st = parts_.api->Start(APIConfig()); !st) {
    Abort(false);
    return st;
  }
  // The local dashboard and the doors that open next need the API server;
  // a failure of either stops it again.
  if (base::Status st = parts_.dashboard->StartLocal(); !st) {
    Abort(true);
    return st;
  }
  if (base::Status st = parts_.doors->OpenDoors(DoorStep::kAPI); !st) {
    Abort(true);
    return st;
  }
  TakeSleepInhibitor();
  StartLoops();
  // The doors to the internet open last, once everything they lead to
  // runs; then the online dashboard, and what the doors run behind them.
  if (base::Status st = parts_.doors->OpenDoors(DoorStep::kLast); !st) {
    Abort(true);
    return st;
  }
  if (base::Status st = parts_.dashboard->StartRemote(); !st) {
    log_.Logf("qvd: online dashboard: {}", st.error().Message());
  }
  parts_.doors->StartDoors();
  return base::Ok();
}

// The approval authority, which the API server is handed.
void Daemon::ChooseAuthority() {
  if (parts_.authority) {
    authority_ = parts_.authority;
  } else if (auto polkit = parts_.polkit(); polkit) {
    authority_ = *polkit;
  } else {
    log_.Logf("qvd: polkit unavailable ({}); desktop approvals refused, sudo + code still works",
              polkit.error().Message());
    authority_ = std::make_shared<DenyAuthority>();
  }
}

// Uploads: the API server's intake hands them to the store.
base::Status Daemon::OpenUploads() {
  QV_ASSIGN(std::string self, OwnPath());
  return parts_.files->OpenUploads(self, cfg_.data_root + "/uploads");
}

api::Config Daemon::APIConfig() const {
  api::Config api;
  api.api_sock = cfg_.run_dir + "/daemon.sock";
  api.approve_sock = cfg_.run_dir + "/approve.sock";
  api.approvals_dir = cfg_.run_dir + "/approvals";
  api.audit_log = cfg_.data_root + "/audit.log";
  api.gid = static_cast<gid_t>(cfg_.group_gid.value_or(0));
  api.user_uid = static_cast<uid_t>(cfg_.api_user_uid);
  api.agent_command = ClientCommand(cfg_);
  api.upload_parts_dir = cfg_.data_root + "/upload-parts";
  api.upload_max_body = uploadMaxBody;
  // Uploads in parts judge the disk by the same figures as whole uploads.
  if (hooks_.upload_statfs) {
    api.disk_size = [f = hooks_.upload_statfs](const std::string& dir) -> api::R<std::pair<uint64_t, uint64_t>> {
      QV_ASSIGN(uploads::DiskStat ds, f(dir));
      return std::pair{ds.total, ds.available};
    };
  }
  api.authority = authority_.get();
  return api;
}

// The sleep inhibitor; the daemon runs on without it.
void Daemon::TakeSleepInhibitor() {
  if (!cfg_.keep_awake.value_or(true)) return;
  if (auto logind = parts_.logind(); !logind) {
    log_.Logf("qvd: keep-awake: {}", logind.error().Message());
  } else {
    awake_ = std::make_unique<KeepAwake>(*logind);
    if (base::Status st = awake_->Start(); !st) log_.Logf("qvd: keep-awake: {}", st.error().Message());
  }
}

// The background loops, in this order.
void Daemon::StartLoops() {
  const Loops& loops = parts_.loops;
  Go(loops.prune);
  Go(loops.nightly);
  Go(loops.disk);
  Go(loops.watch);
  Go(loops.place);
  Go(loops.health);
  Go(loops.lan);
  if (!cfg_.sandbox.disabled) {
    Go(loops.push);
    Go(loops.usage);
    Go(loops.jobs);
  }
}

void Daemon::Abort(bool api_started) {
  cancel_();
  if (api_started) (void)parts_.api->Close();
  CloseParts();
  // Tasks that parts started before the failure end with the context; none
  // may outlive the failed start.
  tasks_->Close();
  backups_->Close();
  (void)parts_.nodes_stop();
  tunnel_loop_.Release();
  door_loop_.Release();
  closed_ = true;
}

base::Status Daemon::Close() {
  if (!started_ || closed_) return base::Ok();
  closed_ = true;
  // The deadline, then the end of every loop's context.
  stop_by_.store(Nanos(now_() + kStopBudget));
  cancel_();
  // The doors from outside close first, so no new visitor arrives.
  if (base::Status st = parts_.doors->CloseDoors(); !st) {
    log_.Logf("qvd: front door: {}", st.error().Message());
  }
  parts_.dashboard->Close();
  // The API server, then every task.
  base::Status api_st = parts_.api->Close();
  tasks_->Close();
  // Jobs get what is left, at most 5 s, keeping 5 s for the rest.
  auto budget = std::min<std::chrono::nanoseconds>(kJobsBudget, StopLeft(kJobsBudget));
  std::vector<std::string> running =
      jobs_->Close(std::chrono::duration_cast<std::chrono::milliseconds>(budget));
  for (std::string& id : parts_.sandbox->CloseJobs(budget)) running.push_back(std::move(id));
  // What the jobs handed on as they ended.
  backups_->Close();
  if (!running.empty()) {
    std::string ids;
    for (const auto& id : running) ids += (ids.empty() ? "" : ", ") + id;
    log_.Logf("qvd: stopping with jobs still running: {}", ids);
  }
  // The parts, the visitor log and the shield's last write.
  CloseParts();
  parts_.front->CloseVisits();
  parts_.doors->WriteShield();
  base::Status nodes_st = parts_.nodes_stop();
  // Last, the work the doors left on the shared loops.
  tunnel_loop_.Release();
  door_loop_.Release();
  base::Err err = base::Join({api_st ? base::Err() : api_st.error(), nodes_st ? base::Err() : nodes_st.error()});
  if (!err) return base::Ok();
  return err;
}

void Daemon::CloseParts() {
  parts_.sandbox->Stop();
  parts_.front->Close();
  parts_.files->CloseStatic();
  parts_.gateway->Close();
  signin_net_->CloseAuthNets();
  parts_.registry->ClosePreviews();
  if (awake_) {
    if (base::Status st = awake_->Stop(); !st) log_.Logf("qvd: keep-awake: {}", st.error().Message());
  }
}

void Daemon::Go(std::function<void(const base::Context&)> task) { tasks_->Go(std::move(task)); }

std::chrono::nanoseconds Daemon::StopLeft(std::chrono::nanoseconds margin) const {
  int64_t by = stop_by_.load();
  std::chrono::nanoseconds left = by == 0 ? std::chrono::nanoseconds(kStopBudget)
                                          : std::chrono::nanoseconds(by - Nanos(now_()));
  left -= margin;
  return std::max(left, std::chrono::nanoseconds(0));
}

base::Status Daemon::WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

base::Result<TLSCert> Daemon::DeviceCert() {
  std::string name = host_->Get().device_id;
  if (name.empty()) name = "unregistered";
  return parts_.machine->Certificate(name);
}

void Daemon::SetUpstream(const std::string& app_id, const std::string& address) {
  serving_->push.SetUpstream(app_id, address);
  parts_.registry->PushRoutes();
}

std::map<std::string, std::string> Daemon::TestUpstreams() const { return serving_->push.Upstreams(); }

}  // namespace qv::daemon
