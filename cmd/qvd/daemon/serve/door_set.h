// The front doors (Tailscale, Cloudflare, the LAN door) as the services
// below the composition root see them: what each door reports of an app,
// whether it is ready, and the few things those services ask of the door of
// the apps' own domains. The doors part that
// answers sits above every family and is opened at the daemon's start (or is
// a test's own) after those services are made, so a DoorSet is asked at each
// call and what it says is never kept. Implemented on top, over the Parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/records.h"
#include "core/errors/errors.h"

namespace qv::daemon {

// The doors' names, as the front-door API, stored records and the
// dashboard spell them.
inline constexpr std::string_view kTailscaleDoor = "tailscale";
inline constexpr std::string_view kCloudflareDoor = "cloudflare";
inline constexpr std::string_view kRelayDoor = "edge";
inline constexpr std::string_view kLANDoor = "lan";

// What a door says of one app.
struct DoorView {
  std::string state;  // "offline" when the app is not on the door
  std::string address;
  std::optional<errors::Error> error;
  bool exposing = false;  // an exposure of the app is under way
};

class DoorSet {
 public:
  // The app as the door of that name sees it (offline, with no address,
  // when there is no such door), and whether that door itself is ready
  // (never, when there is none).
  virtual DoorView AppView(std::string_view door, const Project& p) const = 0;
  virtual bool Ready(std::string_view door) const = 0;
  // One of the app's own domains as users see it.
  virtual api::Domain DomainView(const Project& p, const DomainConf& domain) const = 0;
  // Whether the app's own domain goes before its Tailscale address.
  virtual bool OwnDomainFirst(const Project& p) const = 0;
  // The Cloudflare door, which the apps' own domains go through:
  // (re)starting an app's worker,
  // recording a domain's state, the zones own domains may go in, giving an
  // app an own domain, and the owner's approval of a name whose records
  // clash.
  virtual void CloudflareKick(const std::string& app) const = 0;
  virtual void CloudflareState(const std::string& app, const std::string& domain, const std::string& state) const = 0;
  virtual std::vector<std::string> CloudflareZones() const = 0;
  virtual base::Status SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name) const = 0;
  virtual base::Status CloudflareApprove(const std::string& app, const std::string& name) const = 0;

 protected:
  ~DoorSet() = default;
};

}  // namespace qv::daemon
