// The relay door: this computer signed in to the vendor's relay service with
// a device code, registered there as a device, a relay project with a test
// host name per app, the relay tunnel whose visitor streams go to the front
// inside the daemon, and own domains added at the relay and followed until
// they are routed here and have their certificate. It exists only when the
// configuration names relay nodes, and only with the front in the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/config/relay_tunnel.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "core/api/route_families.h"
#include "qvd/frontdoor/relay/relay.h"

namespace qv::certs {
class Certs;
}
namespace qv::front {
class Local;
}
namespace qv::frontlink {
class Core;
}

namespace qv::daemon {

class AppRegistry;
class AppViews;
class HostRecord;
class KeyStores;

// A device-code sign-in under way: the relay's answer to starting it.
struct PendingLogin {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int64_t expires_in = 0;
  int64_t interval = 0;
};

class RelayDoor final : public RelayRoutes, public FrontDoor {
 public:
  struct Uses {
    base::Logger log;
    const Config& cfg;  // the relay nodes and the test domain
    // Its machine_name, edge_calls, relay_dial, version, lookup_txt and
    // relay_tick.
    const Hooks& hooks;
    // The daemon's own context: no tunnel is dialled once it ends.
    const base::Context& ctx;
    // Runs a task on the daemon's task group; it must end when its context
    // does.
    std::function<void(std::function<void(const base::Context&)>)> go;
    HostRecord& host;   // the device id and the relay session
    KeyStores& stores;  // the session as the host's private secret
    AppRegistry& apps;
    AppServing& routes;
    AppViews& views;
    // What the machine part and the front part hold, above the door: the
    // identity's certificate for the device (the relay calls' client
    // certificate), its two public keys, its certificate made for a name;
    // the front inside the daemon, the front link's core, the certificate
    // store, each none while not made.
    std::function<base::Result<relay::ClientCert>()> device_cert;
    std::function<base::Result<std::pair<std::string, std::string>>()> public_keys;
    std::function<base::Result<relay::ClientCert>(const std::string& name)> certificate;
    std::function<front::Local*()> local_front;
    std::function<frontlink::Core*()> front_core;
    std::function<certs::Certs*()> certs;
  };

  explicit RelayDoor(Uses u);
  ~RelayDoor() override;

  // Brings the apps and the tunnel up to date when the stored session
  // signs this computer in, and starts the domain loop.
  void Start();
  // Takes the tunnel out and closes it (the daemon's shut-down).
  void CloseTunnel();

  // The local API's operations.
  api::R<api::Json> Login(const base::Context& ctx);
  api::R<api::Json> LoginState(const base::Context& ctx);
  api::R<api::Json> AddDomain(const base::Context& ctx, const std::string& app, const std::string& typed);
  // Signs out at the relay (a failure there is only logged) and here.
  base::Status Logout(const base::Context& ctx);
  // Signs out here only; the device id and the apps' projects stay.
  base::Status SignOutLocal();

  // FrontDoor: "edge", which has no setup of its own (Login is its
  // sign-in), and signing out is Logout. An app's view is offline: the
  // relay serves an app only by its own domains, whose views the Cloudflare
  // door gives.
  std::string_view Provider() const override { return kRelayDoor; }
  // Ready while this computer is signed in at the relay.
  bool Ready() override { return SignedIn(); }
  std::optional<api::Json> Entry() override;
  api::St SignOut(const api::Ctx& ctx) override { return Logout(ctx); }
  DoorView AppView(const Project& p) override;
  // It opens once the front is made, so that the route pushes name its
  // routes; its sign-in and domain loop start last; its tunnel closes at
  // the shut-down.
  DoorStep OpensAt() const override { return DoorStep::kFront; }
  base::Status OpenAtStart() override {
    u_.routes.UseRelay(this);
    return base::Ok();
  }
  void AfterStart() override { Start(); }
  base::Status CloseAtStop() override {
    CloseTunnel();
    return base::Ok();
  }

  // Makes the app's relay project when it has none.
  base::Status EnsureProject(const base::Context& ctx, const std::string& app);

  // RelayRoutes.
  bool SignedIn() override;
  bool HasTunnel() override;
  void TunnelRoutes(const std::vector<std::string>& hosts) override;

  // The nodes' statuses of the running tunnel; empty without one.
  std::map<std::string, TunnelNodeStatus> TunnelStatus();

 private:
  void PollLogin(const base::Context& ctx, PendingLogin start);
  base::Status Register(const base::Context& ctx, const std::string& token);
  void AfterSignIn(const base::Context& ctx);
  void DialTunnel();
  void AcceptLoop(const base::Context& ctx, std::shared_ptr<RelayTunnel> tun);
  void ObtainReady(const std::string& app);
  void DomainLoop(const base::Context& ctx);
  void DomainPass(const base::Context& ctx);
  std::string Token();

  Uses u_;
  relay::Client api_;
  std::mutex mu_;  // guards login_ and tun_; no relay call is made while held
  std::optional<PendingLogin> login_;
  std::shared_ptr<RelayTunnel> tun_;
  // Serialises making relay projects, so that a sign-in and an added
  // domain never make two for one app; held across the relay call.
  std::mutex project_mu_;
  // A pass that gives apps without a relay project theirs is running.
  std::atomic<bool> projecting_{false};
  std::mutex obtain_mu_;  // guards obtains_
  std::set<std::string> obtains_;
};

// The own-domain routes of the local API: adding a domain at the relay is
// the relay door's, the rest the Cloudflare door's.
class OwnDomainRoutes final : public api::DomainsBackend {
 public:
  OwnDomainRoutes(api::DomainsBackend& cf, RelayDoor* relay) : cf_(cf), relay_(relay) {}
  api::R<std::vector<api::Domain>> Domains(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> AddDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;
  api::R<api::Domain> SaveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;
  api::R<api::Domain> ApproveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) override;

 private:
  api::DomainsBackend& cf_;
  RelayDoor* relay_;
};

// A name as the relay takes it: trimmed, one trailing dot dropped, lower
// case; empty when it is not a host name.
std::string RelayHostname(const std::string& typed);

}  // namespace qv::daemon
