// The apps' file storage as the daemon runs it: the images over this
// machine's loop devices, the moves of older folders with the sandbox
// part's storage services (looked up when used, since the sandbox is made
// only at start), the daemon's locks, notes and masks.
#include "cmd/qvd/daemon/storage_wiring.h"

#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "cmd/qvd/daemon/hosted/storage/storagemigrate.h"

namespace qv::daemon {

namespace {

// Looks the services up afresh on each call and gives null while no sandbox part exists, so
// callers must not keep the pointer from an earlier time. Each caller decides what null means: not
// running, nothing to stop, or a failed start.
AppServices* ServicesOf(Daemon& d) {
  SandboxPart* s = d.parts().sandbox.get();
  return s != nullptr ? s->Services() : nullptr;
}

// False covers both a stopped service and a sandbox that isn't there yet; callers can't tell the
// two apart.
bool Runs(Daemon& d, const base::Context& ctx, const std::string& app, const std::string& service) {
  AppServices* svc = ServicesOf(d);
  return svc != nullptr && svc->ServiceRunning(ctx, app, service);
}

// The storage container paused or resumed, when the engine can.
base::Status PauseStorage(Daemon& d, const base::Context& ctx, const std::string& id, bool pause) {
  auto* s = d.sandbox();
  // The shared pointer holds the engine for the whole pause or resume, even if the sandbox lets go
  // of it meanwhile.
  std::shared_ptr<FwdEngine> e = s != nullptr ? s->engine() : nullptr;
  if (e == nullptr || !e->answers()) return base::New("qvd: the sandbox is down");
  return pause ? e->Pause(ctx, id) : e->Resume(ctx, id);
}

}  // namespace

bool StorageImagesOn(const Parts& given) {
  if (!given.sandbox) return true;
  // A given sandbox of any other type makes the cast null and turns images off, as does a
  // SandboxService that reports a test engine.
  const auto* s = dynamic_cast<const SandboxService*>(given.sandbox.get());
  return s != nullptr && !s->TestEngine();
}

std::unique_ptr<StorageImages> MakeDaemonStorageImages(Daemon& d, bool on) {
  const Hooks& h = d.hooks();
  // The callbacks hold d by reference, so the daemon must outlive the returned object. The owner
  // is kept only when images are off and no chown hook is set: with on false and an empty hook
  // keep_owner is true, while a hook or on true makes it false.
  StorageImages::Uses u{
      .log = d.log(),
      .data_root = d.cfg().data_root,
      .apps = d.apps(),
      .on = on,
      .host = {},
      .room = nullptr,
      .in_use =
          [&d](const std::string& app) {
            // The in_use callback is given no context, so this check runs under one that nobody
            // cancels. Either service running is enough to count the app as in use.
            const base::Context bg = base::Context::Background();
            return Runs(d, bg, app, "storage") || Runs(d, bg, app, "imgproxy");
          },
      .storage_running = [&d](const base::Context& ctx,
                              const std::string& app) { return Runs(d, ctx, app, "storage"); },
      .pause = [&d](const base::Context& ctx,
                    const std::string& id) { return PauseStorage(d, ctx, id, true); },
      .resume = [&d](const base::Context& ctx,
                     const std::string& id) { return PauseStorage(d, ctx, id, false); },
      .chown = h.chown,
      .keep_owner = !on && !h.chown,
  };
  return std::make_unique<StorageImages>(std::move(u));
}

std::unique_ptr<StorageMoves> MakeDaemonStorageMoves(Daemon& d) {
  // The images and the hold are taken from the daemon now, whereas the services are looked up
  // inside the callbacks at each use.
  StorageMoves::Uses u{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .data_root = d.cfg().data_root,
      .apps = d.apps(),
      .images = d.storage_images(),
      .freeze = d.storage_hold(),
      .notes = NoteSink{d.cfg().data_root, &d.events(), [&d] { return d.Now(); }, d.log()},
      .lock_app = [&d](const std::string& app) -> std::function<void()> {
        // The lock is taken here and outlasts this callback; the caller must run the returned
        // function to release it.
        AppUnlock unlock = d.locks().LockApp(app);
        return [unlock] { unlock(); };
      },
      .net_index = [&d](const std::string& app) { return d.net().NetIndex(app); },
      .running = [&d](const base::Context& ctx, const std::string& app,
                      const std::string& service) { return Runs(d, ctx, app, service); },
      .stop = [&d](const base::Context& ctx, const std::string& app,
                   std::vector<std::string> services) -> base::Status {
        AppServices* svc = ServicesOf(d);
        // Without services there is nothing to stop, so this counts as success, while a start in
        // the same state is an error.
        if (svc == nullptr) return base::Ok();
        return svc->StopServices(ctx, app, std::move(services));
      },
      .start = [&d](const base::Context& ctx, const std::string& app, int index,
                    const std::string& service) -> base::Status {
        AppServices* svc = ServicesOf(d);
        if (svc == nullptr) return base::New("qvd: the sandbox is down");
        return svc->StartServiceAs(ctx, app, index, service, false);
      },
      // The key stores open at start: the mask reads them when used.
      .mask = [&d](const std::string& app, std::string_view text) {
        SecretSources secrets;
        secrets.private_keys = PrivateKeys(&d.keys());
        secrets.service_secrets = [&d](const std::string& a) {
          AppServices* svc = ServicesOf(d);
          // With no services the map is empty, and the mask has only the private keys to go by.
          return svc != nullptr ? svc->ServiceSecrets(a) : std::map<std::string, std::string>{};
        };
        // The mask is built again for each text, so no secrets are kept here between calls.
        return LogMask(secrets, app)(text);
      },
      .free = nullptr,
      .at = nullptr,
  };
  return std::make_unique<StorageMoves>(std::move(u));
}

void StorageAtEngineStart(Daemon& d) {
  // Interrupted moves are settled first, so that the sweep doesn't judge images of a move still
  // half done.
  d.storage_moves().Recover();
  d.storage_images().Sweep();
}

// Blocks the calling thread until MigrateAll returns; ctx is what the caller has to end it early.
void MigrateStorageLoop(Daemon& d, const base::Context& ctx) { d.storage_moves().MigrateAll(ctx); }

}  // namespace qv::daemon
