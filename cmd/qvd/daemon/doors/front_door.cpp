/*
 * Answers the front-door API by picking one door from a list and passing the call on. Calls that
 * carry a provider name match it against Provider(); the others look for a door's concrete class,
 * which is why the door headers are included here. When no door matches, the call ends as "not
 * found". The list holds plain pointers and deletes none, so the doors must outlive it.
 */
#include "cmd/qvd/daemon/doors/front_door.h"

#include <string>
#include <vector>

#include "cmd/qvd/daemon/doors/cloudflare_door.h"
#include "cmd/qvd/daemon/doors/relay_door.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "core/api/server.h"

namespace qv::daemon {

api::R<api::Json> FrontDoor::Setup(const api::Ctx&) { return api::ErrNotFound; }
api::St FrontDoor::SignOut(const api::Ctx&) { return api::ErrNotFound; }

// The first match wins, so a second door with the same provider name would never be reached.
FrontDoor* DoorList::Find(std::string_view provider) const {
  for (FrontDoor* door : doors_)
    if (door->Provider() == provider) return door;
  return nullptr;
}

api::R<std::vector<api::Json>> DoorList::Frontdoors(const api::Ctx&) {
  std::vector<api::Json> out;
  // Doors without an entry are skipped: four doors, one of them with none, give three entries.
  for (FrontDoor* door : doors_)
    if (std::optional<api::Json> entry = door->Entry()) out.push_back(std::move(*entry));
  return out;
}

api::R<api::Json> DoorList::FrontdoorSetup(const api::Ctx& ctx, const std::string& provider) {
  FrontDoor* door = Find(provider);
  if (door == nullptr) return api::ErrNotFound;
  return door->Setup(ctx);
}

api::St DoorList::FrontdoorSignOut(const api::Ctx& ctx, const std::string& provider) {
  FrontDoor* door = Find(provider);
  if (door == nullptr) return api::ErrNotFound;
  return door->SignOut(ctx);
}

api::R<api::Json> DoorList::ConnectCloudflare(const api::Ctx& ctx, const std::string& token) {
  // Found by class, since Connect isn't part of FrontDoor.
  CloudflareDoor* cf = Find<CloudflareDoor>();
  if (cf == nullptr) return api::ErrNotFound;
  return cf->Connect(ctx, token);
}

api::R<api::Json> DoorList::SetTailscaleKey(const api::Ctx& ctx, const std::string& key) {
  TailscaleDoor* ts = Find<TailscaleDoor>();
  if (ts == nullptr) return api::ErrNotFound;
  return ts->SetTailscaleKey(ctx, key);
}

api::R<api::Json> DoorList::Login(const api::Ctx& ctx) {
  RelayDoor* relay = Find<RelayDoor>();
  if (relay == nullptr) return api::ErrNotFound;
  return relay->Login(ctx);
}

api::R<api::Json> DoorList::LoginState(const api::Ctx& ctx) {
  RelayDoor* relay = Find<RelayDoor>();
  if (relay == nullptr) return api::ErrNotFound;
  return relay->LoginState(ctx);
}

}  // namespace qv::daemon
