// The front part: the front handed the daemon's services, with what it
// reports going to the doors and the shield, both looked up at each report
// since they are made after it.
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
#include "cmd/qvd/daemon/backend_parts.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serve/local_front.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"

namespace qv::daemon {

namespace {

class FrontWiring final : public FrontPart {
 public:
  base::Status OpenCertificates(Daemon& d) override { return Of(d).OpenCertificates(); }
  base::Status OpenVisits(Daemon& d) override { return Of(d).OpenVisits(); }
  base::Status Make(Daemon& d, const std::string& gate_key) override { return Of(d).Make(gate_key); }
  void LoadCertificates(Daemon& d) override { Of(d).LoadCertificates(); }
  bool HasCertificate(const std::string& name) override { return front_ && front_->HasCertificate(name); }
  void Close(Daemon&) override {
    if (front_) front_->Close();
  }
  void CloseVisits(Daemon&) override {
    if (front_) front_->CloseVisits();
  }
  front::Local* BuiltLocal() const override { return front_ ? front_->local() : nullptr; }
  frontlink::Core* BuiltCore() const override { return front_ ? front_->core() : nullptr; }
  certs::Certs* BuiltCerts() const override { return front_ ? front_->certs() : nullptr; }

 private:
  // The front, made at the first call with the daemon.
  LocalFront& Of(Daemon& d) {
    if (!front_) front_ = std::make_unique<LocalFront>(UsesOf(d));
    return *front_;
  }

  static LocalFront::Uses UsesOf(Daemon& d) {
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

  std::unique_ptr<LocalFront> front_;
};

}  // namespace

std::shared_ptr<FrontPart> LocalFrontPart() { return std::make_shared<FrontWiring>(); }

front::Local* LocalFrontOf(const Daemon& d) {
  return d.parts().front ? d.parts().front->BuiltLocal() : nullptr;
}
frontlink::Core* FrontCoreOf(const Daemon& d) {
  return d.parts().front ? d.parts().front->BuiltCore() : nullptr;
}
certs::Certs* CertsOf(const Daemon& d) {
  return d.parts().front ? d.parts().front->BuiltCerts() : nullptr;
}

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
