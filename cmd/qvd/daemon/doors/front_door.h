// A front door as the daemon holds it: one kind each door implements (the
// Tailscale door, the relay, Cloudflare, the LAN door), so that the
// front-door API walks one list of doors instead of naming each. What only
// one door does stays on that door's own class.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "core/api/route_families.h"

namespace qv::daemon {

class FrontDoor {
 public:
  virtual ~FrontDoor() = default;
  // The name the front-door API knows the door by; stored records and the
  // dashboard use it too, so it never changes.
  virtual std::string_view Provider() const = 0;
  // The door's entry of the front-door list; none for a door the list
  // leaves out.
  virtual std::optional<api::Json> Entry() = 0;
  // Sets the door up, and signs this computer out of it; "not found" for a
  // door that has no such step.
  virtual api::R<api::Json> Setup(const api::Ctx& ctx);
  virtual api::St SignOut(const api::Ctx& ctx);
  // Whether the door is ready to serve apps.
  virtual bool Ready() = 0;
  // What the door says of one app: online there at an address, or not.
  virtual DoorView AppView(const Project& p) = 0;
  // Whether the door is being set up or connecting, so that it gives an
  // address soon.
  virtual bool Coming() { return false; }
  // Offers the API's route families that are the door's own.
  virtual void OfferRoutes(api::Families&) {}
};

// The front-door API over the list of doors: each call about one door goes
// to the door the provider names, or to the one door that has the call.
class DoorList final : public api::FrontdoorBackend {
 public:
  // The doors in the order the list shows them.
  explicit DoorList(std::vector<FrontDoor*> doors) : doors_(std::move(doors)) {}

  FrontDoor* Find(std::string_view provider) const;
  template <class D>
  D* Find() const {
    for (FrontDoor* door : doors_)
      if (auto* d = dynamic_cast<D*>(door)) return d;
    return nullptr;
  }

  api::R<std::vector<api::Json>> Frontdoors(const api::Ctx& ctx) override;
  api::R<api::Json> FrontdoorSetup(const api::Ctx& ctx, const std::string& provider) override;
  api::St FrontdoorSignOut(const api::Ctx& ctx, const std::string& provider) override;
  api::R<api::Json> ConnectCloudflare(const api::Ctx& ctx, const std::string& token) override;
  api::R<api::Json> SetTailscaleKey(const api::Ctx& ctx, const std::string& key) override;
  api::R<api::Json> Login(const api::Ctx& ctx) override;
  api::R<api::Json> LoginState(const api::Ctx& ctx) override;

 private:
  std::vector<FrontDoor*> doors_;
};

}  // namespace qv::daemon
