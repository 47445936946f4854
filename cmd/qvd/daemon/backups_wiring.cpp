// The backups as the daemon runs them: over the sandbox part's runtime and
// services, each looked up when used, since the sandbox is made only at
// start; with the daemon's stores, registry, locks and jobs.
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/publish/publish_flow.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/publish/job_errors.h"
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/publish/app_lifecycle.h"
#include "cmd/qvd/daemon/publish/going_online.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/machines/machine_backups.h"
#include "qvd/backup/errors.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "base/json_value.h"
#include "core/api/records.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "qvd/publish/publish.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

namespace {

// Null while the daemon has no sandbox. Callers ask again on each use and test the result, rather
// than keep the pointer.
SandboxService* Sandbox(Daemon& d) { return d.sandbox(); }

// The runtime while it can pause and copy: the sandbox is there with its
// app runtime and its engine answers.
runtime::Apps* UpRuntime(Daemon& d) {
  SandboxService* s = Sandbox(d);
  // Null stands for three cases that callers treat alike: no sandbox, one that is not up, and one
  // without an app runtime.
  return s != nullptr && s->up() ? s->runtime_apps() : nullptr;
}

// Fills a table of functions that look up their part of the sandbox at each call, so the table can
// be built before the sandbox exists. They hold the daemon by reference, so it must outlive the
// table. With the part gone, work that has to happen gives an error, while questions get a plain
// answer such as false or nullopt.
BackupRuntime SandboxRuntime(Daemon& d) {
  BackupRuntime r;
  r.running = [&d](const std::string& app) {
    runtime::Apps* rt = UpRuntime(d);
    // A runtime that is down reads as "not running", since this function has no way to report an
    // error.
    return rt != nullptr && rt->Current(app).has_value();
  };
  r.pause = [&d](const base::Context& ctx, const std::string& app) -> base::Status {
    runtime::Apps* rt = UpRuntime(d);
    // This is a named error value, not the general "sandbox is down" text, so a caller can tell a
    // runtime that can't pause from a pause that failed.
    if (rt == nullptr) return runtime::ErrNoPause;
    return rt->Pause(ctx, app);
  };
  r.resume = [&d](const base::Context& ctx, const std::string& app) -> base::Status {
    runtime::Apps* rt = UpRuntime(d);
    if (rt == nullptr) return base::New("qvd: the sandbox is down");
    return rt->Resume(ctx, app);
  };
  r.stop = [&d](const base::Context& ctx, const std::string& app) -> base::Status {
    runtime::Apps* rt = UpRuntime(d);
    if (rt == nullptr) return base::New("qvd: the sandbox is down");
    return rt->Stop(ctx, app);
  };
  r.start_again = [&d](const base::Context& ctx, const std::string& app) -> base::Status {
    SandboxService* s = Sandbox(d);
    // Starting goes through the daemon's app-start part, whereas pause, resume and stop call the
    // runtime directly. A sandbox that has no such part is reported as down.
    AppStarts* starts = s != nullptr ? s->Starts() : nullptr;
    if (starts == nullptr) return base::New("qvd: the sandbox is down");
    return starts->StartAppLocked(ctx, app);
  };
  r.address = [&d](const base::Context& ctx, const std::string& app,
                   const std::string& service) -> std::optional<ServiceAddress> {
    SandboxService* s = Sandbox(d);
    AppServices* svc = s != nullptr ? s->Services() : nullptr;
    // A missing services part gives nullopt, not an error, so a caller can't learn from the result
    // alone that the sandbox was the reason.
    if (svc == nullptr) return std::nullopt;
    return svc->Address(ctx, app, service);
  };
  r.start_service = [&d](const base::Context& ctx, const std::string& app, const std::string& service) -> base::Status {
    SandboxService* s = Sandbox(d);
    AppServices* svc = s != nullptr ? s->Services() : nullptr;
    if (svc == nullptr) return base::New("qvd: the sandbox is down");
    // The service is started under the app's own network index. If that can't be had, the error
    // goes back and nothing has been started.
    QV_ASSIGN(int index, d.net().NetIndex(app));
    // The last argument is the load flag, fixed to false here; start_service_as below is the same
    // call with the flag left to the caller.
    return svc->StartServiceAs(ctx, app, index, service, false);
  };
  r.stop_services = [&d](const base::Context& ctx, const std::string& app,
                         std::vector<std::string> services) -> base::Status {
    SandboxService* s = Sandbox(d);
    AppServices* svc = s != nullptr ? s->Services() : nullptr;
    // With no services part there is nothing to stop services through, so stopping counts as done.
    // The functions that start a service give an error in the same case.
    if (svc == nullptr) return base::Ok();
    return svc->StopServices(ctx, app, std::move(services));
  };
  r.start_service_as = [&d](const base::Context& ctx, const std::string& app, const std::string& service,
                            bool load) -> base::Status {
    SandboxService* s = Sandbox(d);
    AppServices* svc = s != nullptr ? s->Services() : nullptr;
    if (svc == nullptr) return base::New("qvd: the sandbox is down");
    QV_ASSIGN(int index, d.net().NetIndex(app));
    return svc->StartServiceAs(ctx, app, index, service, load);
  };
  // Needs no sandbox: the user id is worked out from the app's network index and the service's
  // name, then the data folder is made sure of with that owner. The id is returned so that the
  // caller knows who owns the folder without working it out again.
  r.fresh_dir = [&d](const std::string& app, const std::string& service) -> base::Result<uid_t> {
    QV_ASSIGN(int index, d.net().NetIndex(app));
    const uid_t uid = runtime::ServiceUID(index, service);
    QV_TRY(d.env().EnsureOwnedDir(ServiceDataDir(d.cfg().data_root, app, service), uid));
    return uid;
  };
  // The lookup shared by the functions below. They capture it by copy, since this local is gone
  // once SandboxRuntime returns, while the daemon it refers to stays.
  auto services = [&d]() -> AppServices* {
    SandboxService* s = Sandbox(d);
    return s != nullptr ? s->Services() : nullptr;
  };
  r.variant_back = [services](const std::string& app, bool postgis, bool supabase) {
    // There is no result to return, so without a services part the call does nothing and the
    // caller isn't told. reload_schema below behaves the same way.
    if (AppServices* svc = services()) svc->VariantBack(app, postgis, supabase);
  };
  r.supabase_fresh = [services](const base::Context& ctx, const std::string& app) -> base::Status {
    AppServices* svc = services();
    if (svc == nullptr) return base::New("qvd: the sandbox is down");
    return svc->SupabaseFreshFor(ctx, app);
  };
  r.reload_schema = [services](const base::Context& ctx, const std::string& app) {
    if (AppServices* svc = services()) svc->ReloadSchema(ctx, app, true);
  };
  r.pg_tools = [services](const ServiceAddress& a) -> backup::PgTools {
    // The caller must get something it can call, so a missing services part gives a tool that
    // fails on each call. The error then appears when a tool is run, not when it is asked for.
    // Otherwise the tools are those for the container in the address.
    AppServices* svc = services();
    if (svc == nullptr)
      return [](const base::Context&, const backup::PgCall&) -> base::Status { return base::New("qvd: the sandbox is down"); };
    return svc->PgToolsIn(a.container);
  };
  r.check_server = [services](const base::Context& ctx, const std::string& app, int index, const std::string& scratch,
                              const DatabaseConf* db,
                              const backup::PgTarget& login) -> base::Result<backup::CheckServer> {
    // The index comes from the caller here, unlike start_service, which looks up the app's own. So
    // a check can run under a number other than the one the app uses.
    AppServices* svc = services();
    if (svc == nullptr) return base::New("qvd: the sandbox is down");
    return svc->CheckServer(ctx, app, index, scratch, db, login);
  };
  r.check_redis = [services](const base::Context& ctx, const std::string& app, int index, const std::string& scratch,
                             const std::string& rdb,
                             const std::string& password) -> base::Result<std::function<void()>> {
    AppServices* svc = services();
    if (svc == nullptr) return base::New("qvd: the sandbox is down");
    return svc->CheckRedis(ctx, app, index, scratch, rdb, password);
  };
  // True under the same conditions that pause, resume and stop need, so it can be asked before
  // they are called. The sandbox may still go down in between, which is why they test again.
  r.up = [&d] { return UpRuntime(d) != nullptr; };
  r.fits = [&d](int64_t extra_mb) {
    SandboxService* s = Sandbox(d);
    Admission* a = s != nullptr ? s->admission() : nullptr;
    // With no admission part to ask, any amount fits: a call with 512 is true while there is no
    // sandbox. Only an existing part can answer no.
    return a == nullptr || a->CheckFits(extra_mb);
  };
  // Tries an app in a copy of its own: the copy is started, asked over HTTP and removed, and the
  // HTTP verdict is what the caller gets. Nothing here makes the copy live.
  r.start_check = [&d](const base::Context& ctx, const runtime::App& app) -> base::Status {
    SandboxService* s = Sandbox(d);
    runtime::Apps* rt = UpRuntime(d);
    if (rt == nullptr) return base::New("qvd: the sandbox is down");
    // An app with an image needs it on this machine already. No engine, an engine that doesn't
    // keep images, or one that can't find this image all give the same error before anything is
    // started. An app with an empty Image skips the test.
    if (!app.Image.empty()) {
      std::shared_ptr<FwdEngine> engine = s->engine();
      if (!engine || !engine->keepsImages() || !engine->ImageInfo(ctx, app.Image)) return ErrImageNotHere();
    }
    // A start that fails returns here, when there is no instance to discard. A copy whose Port is
    // 0 is checked as port 8080 below.
    QV_ASSIGN(runtime::Instance copy, rt->StartStaged(ctx, app));
    // It answers as a publish's new copy must before it goes live.
    base::Status answered = CheckHTTP(ctx, copy.Upstream(), copy.Port == 0 ? 8080 : copy.Port, {});
    // The copy is removed whether or not it answered. The context is cut loose from the caller's
    // cancel, as a cancelled check would otherwise leave its copy behind. A failed removal is only
    // logged and doesn't change the verdict. The log names the project without its first three
    // characters.
    if (base::Status st = rt->Discard(base::Context::WithoutCancel(ctx), app.Project, {copy}); !st)
      d.log().Logf("qvd: ERROR removing the check sandbox of {}: {}", app.Project.substr(3), st.error().Message());
    return answered;
  };
  return r;
}

// The apps' file storage as backups and restores reach it: the daemon's
// images, made when used (they come after the backups).
BackupStorage StorageOf(Daemon& d) {
  // Each function asks the daemon for its storage images when it is called, so building this table
  // touches none of them. The daemon must outlive the table.
  BackupStorage s;
  s.archive = [&d](const base::Context& ctx, const std::string& app,
                   const std::function<base::Status(std::string_view)>& out) {
    return d.storage_images().Archive(ctx, app, out);
  };
  s.place = [&d](const std::string& app, const std::string& tar, const std::string& folder, int index) {
    return d.storage_images().Place(app, tar, folder, index);
  };
  s.image = [&d](const std::string& app) { return d.storage_images().ImagePath(app); };
  s.unmount = [&d](const std::string& app) { return d.storage_images().Unmount(app); };
  s.dir = [&d](const std::string& app, int index) { return d.storage_images().StorageDir(app, index); };
  s.admit = [&d](const std::string& app, const DatabaseConf& db) -> base::Status {
    AppServices* svc = d.parts().sandbox ? d.parts().sandbox->Services() : nullptr;
    // With no services part, or one without a copies part, there is nobody to ask and the database
    // is admitted. Otherwise that part's answer is passed on unchanged.
    if (svc == nullptr || svc->uses().copies == nullptr) return base::Ok();
    return svc->uses().copies->Admit(app, db);
  };
  return s;
}

// The commit of the app's live release; "" when none.
std::string LiveCommit(Daemon& d, const std::string& app) {
  releases::Store* store = d.releases().store();
  if (store == nullptr) return "";
  auto dir = store->Current(app);
  // The result is also empty when the release was recorded without a commit, so "" doesn't prove
  // that the app has no live release.
  return dir ? releases::Store::Read(*dir).release.commit : std::string();
}

// The app's releases as the backups reach them: the daemon's release store
// and the publishing part's hold.
class DaemonReleases final : public BackupReleases {
 public:
  explicit DaemonReleases(Daemon& d) : d_(d) {}
  std::string ReleaseID(const std::string& app) override { return d_.releases().CurrentID(app); }
  std::string ReleaseDir(const std::string& app, const std::string& release) override {
    releases::Store* store = d_.releases().store();
    // Without a release store, the questions for a path answer with an empty string, which callers
    // must test before they use it as a folder. Switch and Discard give an error instead, since a
    // change that was not made must not pass as done.
    return store != nullptr ? store->Dir(app, release) : std::string();
  }
  std::string DumpPath(const std::string& app, const std::string& release) override {
    releases::Store* store = d_.releases().store();
    return store != nullptr ? store->DumpPath(app, release) : std::string();
  }
  base::Status Switch(const std::string& app, const std::string& release) override {
    releases::Store* store = d_.releases().store();
    if (store == nullptr) return base::New("qvd: no release store");
    return store->Switch(app, release);
  }
  base::Status Discard(const std::string& app, const std::string& release) override {
    releases::Store* store = d_.releases().store();
    if (store == nullptr) return base::New("qvd: no release store");
    return store->Discard(app, release);
  }
  // The namespace is needed: inside the class the bare name finds this one-argument member, not
  // the free function with two.
  std::string LiveCommit(const std::string& app) override { return daemon::LiveCommit(d_, app); }
  void HoldLeft(const std::string& app, const std::string& left) override { d_.publishing().HoldLeft(app, left); }

 private:
  Daemon& d_;
};

// The paired machines' places, the part looked up when used: it is opened
// at start.
class DaemonMachinePlaces final : public MachinePlaces {
 public:
  explicit DaemonMachinePlaces(Daemon& d) : d_(d) {}
  std::unique_ptr<backup::Place> Place(const std::string& id, const std::string& host_id) override {
    PairedMachines* m = MachinesOf(d_);
    // The result is never null: without the machines part, the place is one that is down and says
    // why. It keeps the id it was asked for, so it can still be matched to its record.
    if (m == nullptr) return std::make_unique<DownPlace>(id, "machine", backup::PlaceErr(id, "unknown place type"));
    // The place is handed the machines part by reference, so that part has to stay while the place
    // is in use.
    return std::make_unique<MachinePlace>(*m, id, host_id);
  }
  std::optional<MachineRef> Named(const std::string& name) override {
    PairedMachines* m = MachinesOf(d_);
    // Nullopt covers three cases: no machines part, a part without a store, and a name the store
    // doesn't know. Of does the same, with the host id as the key.
    auto got = m && m->store() ? m->store()->Get(name) : std::nullopt;
    if (!got) return std::nullopt;
    return MachineRef{got->name, got->host_id, got->elsewhere};
  }
  std::optional<MachineRef> Of(const std::string& host_id) override {
    PairedMachines* m = MachinesOf(d_);
    auto got = m && m->store() ? m->store()->ByHost(host_id) : std::nullopt;
    if (!got) return std::nullopt;
    return MachineRef{got->name, got->host_id, got->elsewhere};
  }
  std::unique_ptr<backup::Place> Kept() override {
    PairedMachines* m = MachinesOf(d_);
    // Null here means that the part is not there, so unlike Place this result has to be tested
    // before use.
    return m ? m->KeptStore() : nullptr;
  }

 private:
  Daemon& d_;
};

// The apps' side of the backups: the uploads' owners, the adding, deleting
// and going-online parts, and the publish results a restore leaves.
class DaemonRestoreApps final : public RestoreApps {
 public:
  explicit DaemonRestoreApps(Daemon& d) : d_(d) {}
  std::optional<int64_t> OwnerUID(const Project& p) override { return daemon::OwnerUID(p, d_.uploads().owners()); }
  // The risk notice first, then the sandbox check's verdict, as for a
  // publish: a restored app goes live.
  base::Status MayPublish(const base::Context&) override {
    // This refusal comes before the gate is read, so an owner who has yet to accept the notice
    // gets that error whatever the self-test says. The error carries the notice's version and
    // text, so the caller can show it without a second request.
    if (d_.host().NoticeRequired()) {
      api::Json notice = api::Json::object();
      notice["version"] = api::kNoticeVersion;
      notice["text"] = api::NoticeText();
      return base::Err::Make<api::NoticeRequired>(std::move(notice));
    }
    // The gate judges by the setting and by the self-test result stored under the data root; no
    // test is run here.
    const publish::GateConfig gate{d_.cfg().sandbox.require_selftest, d_.cfg().data_root + "/selftest.json"};
    // An error value counts as true when it holds an error, so this branch is the refusal and
    // falling through is the pass.
    if (base::Err refused = publish::SandboxGate(gate)) return refused;
    return base::Ok();
  }
  base::Result<std::string> NewApp(const base::Context& ctx, const std::string& name,
                                   std::optional<int64_t> owner) override {
    // The new app is marked as coming from a backup, and the caller gets back its new id, not the
    // id it had when it was backed up.
    Source src;
    src.kind = "backup";
    // The user the backup names keeps the app it restores.
    if (owner && *owner > 0) src.owner = *owner;
    // An owner of 1000 has been passed on by now, while 0 or none leaves the source's owner unset.
    // If the project can't be made, the error goes back and there is no id.
    QV_ASSIGN(api::Project p, d_.adding().NewProject(ctx, name, src));
    return p.id;
  }
  base::Status DeleteApp(const base::Context& ctx, const std::string& app) override {
    QV_TRY(d_.lifecycle().DeleteProject(ctx, app));
    return base::Ok();
  }
  base::Status GoOnline(const base::Context& ctx, jobs::Run& run, const std::string& app) override {
    auto p = d_.apps().Get(app);
    // Falls back to the id as the name when the app has no record, so the call still has something
    // to show.
    return d_.going_online().GoOnline(ctx, run, app, p ? p->name : app);
  }
  // Runs its steps in order and returns nothing, so no failure in here can undo the restore. The
  // routes are refreshed last, after the preview and the publish result are in place.
  void Restored(const std::string& app) override {
    auto p = d_.apps().Get(app);
    // Only apps of kind node or image have their disk use checked; for other kinds, or an app
    // whose record is gone, the step is skipped.
    if (p && (p->kind == "node" || p->kind == "image")) d_.disk().CheckDisk(app);
    // A preview that can't be made is logged, and the steps after it still run.
    if (auto st = d_.publishing().EnsurePreview(app); !st)
      d_.log().Log("qvd: preview " + app + ": " + st.error().Message());
    // Nullopt records a result without an error. StartFailed uses the same call to store one, so a
    // later good restore replaces what an earlier failed start left.
    d_.jobs().PublishResult(app, std::nullopt);
    d_.routes().RefreshRoutes();
  }
  // The error is put in the words of a publish, by the same conversion that job_error uses below,
  // and kept as the app's publish result.
  void StartFailed(const std::string& app, const base::Err& err) override {
    d_.jobs().PublishResult(app, d_.job_errors().As(app, err, "publishing"));
  }

 private:
  Daemon& d_;
};

}  // namespace

// Gathers what the backups use and hands it over in one go. Some parts are passed on now; others
// sit behind functions that are called only when used, so they needn't be ready yet. These
// functions refer to the daemon, which must outlive the backups. A runtime given in the hooks
// replaces the sandbox's whole table, which lets a test run backups without a sandbox.
std::unique_ptr<AppBackups> MakeDaemonBackups(Daemon& d) {
  const Hooks& h = d.hooks();
  const std::string data_root = d.cfg().data_root;
  AppBackups::Uses u{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .data_root = data_root,
      .apps = d.apps(),
      .events = d.events(),
      .locks = d.locks(),
      .jobs = d.jobs(),
      .secrets = [&d]() -> keys::Store* { return &d.secrets(); },
      .keys = [&d]() -> keys::Store* { return &d.keys(); },
      .releases = std::make_unique<DaemonReleases>(d),
      .data_dir = [&d](const std::string& app) { return d.env().DataDir(app); },
      .host_id = [&d]() -> base::Result<std::string> { return d.parts().machine->HostID(); },
      .folder_device = h.folder_device,
      .bucket_limits = h.bucket_limits,
      .runtime = h.backup_runtime ? *h.backup_runtime : SandboxRuntime(d),
      .mask = [&d](const std::string& app, std::string_view text) {
        SecretSources s;
        // The sources are put together anew for each text, so a key stored after start is masked
        // too.
        s.private_keys = PrivateKeys(&d.keys());
        return LogMask(s, app)(text);
      },
      .job_error = [&d](const std::string& app, const base::Err& err) {
        return d.job_errors().As(app, err, "publishing");
      },
      .tick = h.backup_tick,
      .net_index = [&d](const std::string& app) { return d.net().NetIndex(app); },
      .check_net = [&d]() -> base::Result<std::pair<int, std::function<void()>>> {
        // Reserves a network index for a check and returns it together with its release function.
        // The caller must keep both and call the function when the check is over; nothing here
        // does so.
        QV_ASSIGN(AppNet::CheckNet net, d.net().ReserveCheckNet());
        return std::make_pair(net.index, net.release);
      },
      .keep_data_owner = static_cast<bool>(h.chown),
      .service_ready = std::chrono::nanoseconds(0),
      .held_mb = [&d](const Project& p, const std::string& release) -> int64_t {
        AppWorkers* w = d.parts().sandbox->Workers();
        // No workers part means that no worker memory is held, so the figure is 0.
        return w != nullptr ? w->HeldMB(p, release) : 0;
      },
      .workers_fit = [&d](const std::string& app, const std::string& release, int64_t held) -> base::Status {
        AppWorkers* w = d.parts().sandbox->Workers();
        // Without a workers part there is nothing to fit, so this passes, in line with the 0 that
        // held_mb gives in that case.
        if (w == nullptr) return base::Ok();
        return w->WorkersFitHeld(app, release, std::nullopt, held);
      },
      .restore_apps = std::make_unique<DaemonRestoreApps>(d),
      // Paired machines, looked up when used: the part is opened at start.
      .machines = std::make_unique<DaemonMachinePlaces>(d),
      .storage = StorageOf(d),
  };
  // The struct is moved, as it holds the owning pointers made above.
  return std::make_unique<AppBackups>(std::move(u));
}

// Runs on the calling thread and returns only when the loop does, so it needs a thread of its own.
// The context is the caller's means of ending it.
void NightlyBackupLoop(Daemon& d, const base::Context& ctx) { d.backups().NightlyLoop(ctx); }

}  // namespace qv::daemon
