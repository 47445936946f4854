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

// The steps of the daemon's start at which a door opens, each once what
// the doors opening then lead to runs.
enum class DoorStep {
  kFront,   // the front is made: doors whose streams the front serves
  kRoutes,  // the apps' previews and host services are up; the routes are pushed next
  kAPI,     // the API server and the local dashboard answer
  kLast,    // everything else runs: the doors to the internet
};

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

  // The step of the daemon's start at which the door opens, and its
  // opening then; an error fails the start.
  virtual DoorStep OpensAt() const = 0;
  virtual base::Status OpenAtStart() { return base::Ok(); }
  // What the door runs behind it once the start has opened everything
  // else, the online dashboard included.
  virtual void AfterStart() {}
  // Closes what the door holds open to the outside, at the shut-down and
  // before the dashboards, the API server and the front; the shut-down
  // goes on after an error.
  virtual base::Status CloseAtStop() { return base::Ok(); }
};

// The door the apps' own domains go through (the Cloudflare door), as the
// services below the root reach it through the DoorSet and an app's
// lifecycle reaches it: found among the doors by this kind, so that no
// part names it.
class OwnDomainDoor {
 public:
  virtual ~OwnDomainDoor() = default;
  // One of the app's own domains as users see it.
  virtual api::Domain DomainView(const Project& p, const DomainConf& domain) = 0;
  // Whether the app's own domain goes before its Tailscale address.
  virtual bool OwnDomainFirst(const Project& p) = 0;
  // (Re)starts the app's worker, which cancels the old one; stops it and
  // takes its names off the tunnel; removes its records and routes from the
  // account as well.
  virtual void KickApp(const std::string& app) = 0;
  virtual void StopApp(const base::Context& ctx, const std::string& app) = 0;
  virtual void RemoveApp(const base::Context& ctx, const std::string& app) = 0;
  // Records a domain's state.
  virtual void SetDomainState(const std::string& app, const std::string& domain, const std::string& state) = 0;
  // The zones own domains may go in.
  virtual std::vector<std::string> Zones() = 0;
  // Gives the app an own domain.
  virtual base::Status GiveDomain(const base::Context& ctx, const std::string& app, const std::string& name) = 0;
  // The owner's approval of records that clash with one of the app's names
  // on the tunnel: the name is connecting again and its worker restarts.
  // QV-DOMAIN-018 when the door isn't ready or the name isn't the app's,
  // QV-DOMAIN-014 when nothing clashed.
  virtual base::Status ApproveClash(const std::string& app, const std::string& name) = 0;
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
