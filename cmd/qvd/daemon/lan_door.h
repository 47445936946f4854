// The daemon's side of the LAN door: which apps are on it, keeping the
// store in line with the registry after every route push, handing the
// listeners, the certificate and the mounts to the front (inside the daemon
// or the separate front process alike), letting each app's sandbox reach its
// own LAN address, renewing the certificate on a timer, and the owner's LAN
// routes with their catalogued refusals.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/backend.h"
#include "qvd/frontdoor/lan/store.h"
#include "qvd/proxy/paths.h"

namespace qv::daemon {

class LANDoor final : public api::LANBackend {
 public:
  explicit LANDoor(Daemon& d) : d_(d) {}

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

  // The store's errors as users read them; anything else unchanged.
  static base::Err Catalogue(const base::Err& err, const std::string& asked_address, const std::string& domain);

 private:
  std::pair<std::vector<std::string>, std::vector<std::string>> Apps();
  void Net(const lan::View& v);
  std::set<int> OwnPorts();
  void Changed();
  api::Json Status();

  Daemon& d_;
  std::unique_ptr<lan::Front> lan_;
  std::mutex push_mu_;  // serialises pushes; guards sig_ and pushed_
  std::string sig_;
  std::string dash_;  // the online address's LAN address last handed over
  std::vector<std::shared_ptr<lan::Listener>> pushed_;
  // The mounts of the last push; replaced whole under push_mu_, never changed.
  using Mounts = std::map<std::string, std::vector<proxy::Mount>>;
  std::atomic<std::shared_ptr<const Mounts>> mounts_{std::make_shared<const Mounts>()};
};

// The LAN door of a daemon whose doors part has one; null otherwise.
LANDoor* LANDoorOf(const Daemon& d);
// The Cloudflare door of such a daemon; null otherwise.
class CloudflareDoor;
CloudflareDoor* CloudflareDoorOf(const Daemon& d);
// The LAN loop: renewal and a push every tick, while the daemon runs.
void LANLoop(Daemon& d, const base::Context& ctx);
// The ports this process listens on and those the separate front's user
// listens on, read from /proc (or the hooks' listening).
std::pair<std::vector<int>, std::vector<int>> Listening(const Daemon& d);
// The loopback ports the separate front process may reach, each once, in
// this order: DNS, the online address's server while it runs, the ports its
// user listens on, the targets of the mounts last pushed. Worked out whether
// or not the LAN door is on: an empty list would cut the front off from the
// online address's server too. None with the front inside the daemon, where
// there is no front user for a limit to name.
std::optional<std::vector<uint16_t>> FrontLoopback(Daemon& d);

}  // namespace qv::daemon
