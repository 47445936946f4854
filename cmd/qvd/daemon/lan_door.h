// The daemon's side of the LAN door: which apps are on it, keeping the
// store in line with the registry after every route push, handing the
// listeners, the certificate and the mounts to the front (inside the daemon
// or the separate front process alike), letting each app's sandbox reach its
// own LAN address, renewing the certificate on a timer, and the owner's LAN
// routes with their catalogued refusals.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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
  std::pair<std::vector<int>, std::vector<int>> Listening();
  void Changed();
  api::Json Status();

  Daemon& d_;
  std::unique_ptr<lan::Front> lan_;
  std::mutex push_mu_;  // serialises pushes; guards sig_ and pushed_
  std::string sig_;
  std::vector<std::shared_ptr<lan::Listener>> pushed_;
};

// The doors part with the LAN door built.
std::shared_ptr<DoorsPart> LANDoorsPart();
// The LAN door of a daemon whose doors part has one; null otherwise.
LANDoor* LANDoorOf(const Daemon& d);
// The LAN loop: renewal and a push every tick, while the daemon runs.
void LANLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
