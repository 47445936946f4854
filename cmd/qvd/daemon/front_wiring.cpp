// The front part: the front handed the daemon's services, with what it
// reports going to the doors and the shield, both looked up at each report
// since they are opened after it; and the making of the parts that face
// users.
#include "cmd/qvd/daemon/front_wiring.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/result.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/backend_parts.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serve/local_front.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/online_wiring.h"

namespace qv::daemon {

namespace {

// The front part over the front it was made with.
class FrontWiring final : public FrontPart {
 public:
  explicit FrontWiring(LocalFront::Uses u) : front_(std::move(u)) {}
  base::Status OpenCertificates() override { return front_.OpenCertificates(); }
  base::Status OpenVisits() override { return front_.OpenVisits(); }
  base::Status Make(const std::string& gate_key) override { return front_.Make(gate_key); }
  void LoadCertificates() override { front_.LoadCertificates(); }
  bool HasCertificate(const std::string& name) override { return front_.HasCertificate(name); }
  void Close() override { front_.Close(); }
  void CloseVisits() override { front_.CloseVisits(); }
  LocalFront& front() { return front_; }

 private:
  LocalFront front_;
};

LocalFront::Uses FrontUses(Daemon& d) {
  return LocalFront::Uses{
      .cfg = d.cfg(),
      .hooks = d.hooks(),
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .apps = d.apps(),
      .routes = d.routes(),
      .serving = d.serving(),
      .host_id = [&d]() -> std::optional<std::string> {
        if (!d.parts().machine) return std::nullopt;
        auto id = d.parts().machine->HostID();
        if (!id) return std::nullopt;
        return *id;
      },
      .setup_action = [&d](const frontdoor::Event& e) {
        if (TailscaleDoor* ts = DoorOf<TailscaleDoor>(d)) ts->OnSetupAction(e);
      },
      // The front found an app's address answering (its probe, or
      // healing): the door hears of it, and copies that started before
      // the app had this address get it.
      .online = [&d](const std::string& app, const std::string& address) {
        if (TailscaleDoor* ts = DoorOf<TailscaleDoor>(d)) ts->OnOnline(app, address);
        AddressSeen(d, app);
      },
      .heal = [&d](const front::Heal& h) {
        if (TailscaleDoor* ts = DoorOf<TailscaleDoor>(d)) ts->OnHeal(h);
      },
      // A front that connects again while the door is open gets it
      // opened again, since a new front process has no nodes up.
      .up = [&d] {
        if (TailscaleDoor* ts = DoorOf<TailscaleDoor>(d)) ts->OnFrontUp();
      },
      .shields = [&d] { return ShieldsOf(d.parts()); },
      .block = [&d](const proxy::Block& b) { OnBlock(d, b); },
      .visits_opened = [&d](std::shared_ptr<proxy::VisitorLog> v) { SetVisits(d.parts(), std::move(v)); },
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
  };
}

}  // namespace

FrontParts MakeFrontParts(Daemon& d, Parts& parts) {
  FrontParts built;
  if (!parts.front) {
    auto front = std::make_shared<FrontWiring>(FrontUses(d));
    built.front = &front->front();
    parts.front = std::move(front);
  }
  if (!parts.doors) parts.doors = LANDoorsPart(d);
  parts.doors->UseShield(ShieldUses{d.cfg().data_root + "/projects", [&d] { return d.Now(); }, d.apps(), parts});
  if (!parts.dashboard) {
    auto dashboard = OnlineDashboardPart(MakeOnlineHost(d));
    built.dashboard = dashboard.online;
    parts.dashboard = std::move(dashboard.part);
  }
  if (!parts.api) {
    auto api = std::make_shared<ApiServerPart>(d);
    built.api = api.get();
    parts.api = std::move(api);
  }
  return built;
}

front::Local* LocalFrontOf(const Daemon& d) { return d.local_front() ? d.local_front()->local() : nullptr; }
frontlink::Core* FrontCoreOf(const Daemon& d) { return d.local_front() ? d.local_front()->core() : nullptr; }
certs::Certs* CertsOf(const Daemon& d) { return d.local_front() ? d.local_front()->certs() : nullptr; }

void FrontUpLoop(Daemon& d, const base::Context& ctx) {
  const std::string path = d.cfg().run_dir + "/front.up";
  (void)::unlink(path.c_str());
  bool up = false;
  do {
    // An install that waits for the separate front is settled here too.
    d.updates().Finish();
    bool now = d.routes().FrontConnected();
    if (now != up) {
      bool done = now ? bool(base::WriteFileAtomic(path, fmt::format("uid {}\n", d.routes().FrontUID()), 0644))
                      : (::unlink(path.c_str()) == 0 || errno == ENOENT);
      // A failed write or removal is tried again at the next tick.
      if (done) up = now;
    }
  } while (!ctx.WaitFor(std::chrono::milliseconds(200)));
  (void)::unlink(path.c_str());
}

}  // namespace qv::daemon
