// The lifecycle's reach into the daemon's parts (lifecycle_wiring.h).

#include "cmd/qvd/daemon/lifecycle_wiring.h"

#include <string>

#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "qvd/front/front.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {
namespace {

// Each method looks up the part it needs and does nothing when the daemon has none, so the
// lifecycle need not know which doors are set up.
class PartsLifecycle final : public LifecycleParts {
 public:
  explicit PartsLifecycle(const Parts& parts) : parts_(parts) {}

  void ExposeAgain(const std::string& app) const override {
    if (TailscaleDoor* ts = DoorIn<TailscaleDoor>(parts_)) ts->ExposeAgain(app);
  }
  base::Status Unexpose(const base::Context& ctx, const std::string& app) const override {
    if (TailscaleDoor* ts = DoorIn<TailscaleDoor>(parts_)) return ts->Unexpose(ctx, app);
    // Without a Tailscale door nothing is exposed there, so this counts as success.
    return base::Ok();
  }
  base::Result<std::string> RemoveNode(const base::Context& ctx, const std::string& app) const override {
    // Stays default-constructed when there is no Tailscale door, and the note is then made from
    // that. A failed Remove returns its error from QV_ASSIGN and no note is made.
    front::Device device;
    if (TailscaleDoor* ts = DoorIn<TailscaleDoor>(parts_)) {
      QV_ASSIGN(device, ts->Remove(ctx, app));
    }
    return DeviceNote(device);
  }
  void CloudflareStop(const base::Context& ctx, const std::string& app) const override {
    // Both Cloudflare calls go to the OwnDomainDoor.
    if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) own->StopApp(ctx, app);
  }
  void CloudflareRemove(const base::Context& ctx, const std::string& app) const override {
    if (OwnDomainDoor* own = DoorIn<OwnDomainDoor>(parts_)) own->RemoveApp(ctx, app);
  }
  void ForgetShields(const std::string& app) const override {
    if (ShieldStore* s = ShieldsOf(parts_)) s->Forget(app);
  }
  void DropAppTokens(const std::string& app) const override {
    // Only a StoredTokens has a store to clean, and its store may be null; in any other case there
    // is nothing to drop.
    if (auto* stored = dynamic_cast<StoredTokens*>(parts_.tokens.get()); stored && stored->store()) {
      stored->store()->DropDeletedApp(app);
    }
  }

 private:
  // A reference, so a part put in place after construction is found too.
  const Parts& parts_;
};

}  // namespace

std::unique_ptr<LifecycleParts> LifecyclePartsOn(const Parts& parts) {
  return std::make_unique<PartsLifecycle>(parts);
}

}  // namespace qv::daemon
