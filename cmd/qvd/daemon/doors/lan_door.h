// The daemon's side of the LAN door: which apps are on it, keeping the
// store in line with the registry after every route push, handing the
// listeners, the certificate and the mounts to the front (inside the daemon
// or the separate front process alike), letting each app's sandbox reach its
// own LAN address, renewing the certificate on a timer, and the owner's LAN
// routes with their catalogued refusals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "cmd/qvd/daemon/doors/front_door.h"
#include "core/api/route_families.h"
#include "qvd/frontdoor/lan/store.h"
#include "qvd/proxy/paths.h"

namespace qv::daemon {

class AppNet;
class AppRegistry;
class AppServing;
class LiveReleases;
struct Serving;

class LANDoor final : public api::LANBackend, public FrontDoor {
 public:
  struct Uses {
    base::Logger log;
    // The sandbox switch and the front's kind and user, its lan_addrs,
    // lan_bind, lan_net, lan_tick and listening.
    const Config& cfg;
    const Hooks& hooks;
    const base::Context& ctx;  // the daemon's own, for the firewall's calls
    std::function<std::chrono::system_clock::time_point()> now;
    AppRegistry& apps;
    LiveReleases& releases;
    Serving& serving;  // the front the door is handed to; whether the online address runs
    AppServing& routes;
    AppNet& net;  // the firewall and the front's reach
    // The online address's LAN address when it changes ("" for none), and
    // an app answering on its address: their services sit above the door.
    std::function<void(const std::string& url)> dashboard_address;
    std::function<void(const std::string& app)> address_seen;
  };
  explicit LANDoor(Uses u) : u_(std::move(u)) {}

  // Opens the store in dir; a store that opened with its certificate
  // failed is logged and kept (the door is off then).
  base::Status Open(const std::string& dir);
  // After every route push: ports and listeners follow the apps.
  void Sync();
  // Hands the door to the front when it changed since the last push, or
  // always with force.
  void Push(bool force);
  // Every tick: renewal, then a push.
  void Loop(const base::Context& ctx);
  // The app's LAN address while a listener is open for it.
  std::string Address(const std::string& app);
  // The target ports of the mounts last pushed to the front, in push order;
  // read without any lock, so the front's reach may ask while a push holds
  // the push lock.
  std::vector<uint16_t> MountPorts() const;

  api::R<api::Json> LANCA(const api::Ctx& ctx) override;
  api::R<api::Json> LANMount(const api::Ctx& ctx, const api::Json& in) override;
  api::R<api::Json> LANOff(const api::Ctx& ctx) override;
  api::R<api::Json> LANOn(const api::Ctx& ctx, const api::Json& in) override;
  api::R<api::Json> LANStatus(const api::Ctx& ctx) override;
  api::R<api::Json> LANUnmount(const api::Ctx& ctx, const api::Json& in) override;

  // FrontDoor: "lan". The door is switched on and off by its own routes, so
  // it is not in the front-door list and has neither setup nor sign-out.
  // An app's view is its LAN address.
  std::string_view Provider() const override { return kLANDoor; }
  // Ready while the door is switched on.
  bool Ready() override;
  std::optional<api::Json> Entry() override { return std::nullopt; }
  DoorView AppView(const Project& p) override;
  // Its routes switch it and its apps on and off.
  void OfferRoutes(api::Families& f) override { f.Set<api::LANBackend>(this); }
  // Its store opens in <data root>/lan once the apps' host services are
  // up, before the first route push; a store that can't be opened at all
  // fails the start.
  DoorStep OpensAt() const override { return DoorStep::kRoutes; }
  base::Status OpenAtStart() override { return Open(u_.cfg.data_root + "/lan"); }

  // The store's errors as users read them; anything else unchanged.
  static base::Err Catalogue(const base::Err& err, const std::string& asked_address, const std::string& domain);

 private:
  std::pair<std::vector<std::string>, std::vector<std::string>> Apps();
  void Net(const lan::View& v);
  std::set<int> OwnPorts();
  void Changed();
  api::Json Status();

  Uses u_;
  std::unique_ptr<lan::Front> lan_;
  std::mutex push_mu_;  // serialises pushes; guards sig_ and pushed_
  std::string sig_;
  std::string dash_;  // the online address's LAN address last handed over
  std::vector<std::shared_ptr<lan::Listener>> pushed_;
  // The mounts of the last push; replaced whole under push_mu_, never changed.
  using Mounts = std::map<std::string, std::vector<proxy::Mount>>;
  std::atomic<std::shared_ptr<const Mounts>> mounts_{std::make_shared<const Mounts>()};
};

// The ports this process listens on and those the separate front's user
// listens on, read from /proc (or the hooks' listening).
std::pair<std::vector<int>, std::vector<int>> Listening(const Config& cfg, const Hooks& hooks);

}  // namespace qv::daemon
