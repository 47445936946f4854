// The front doors (Tailscale, Cloudflare, the LAN door) as the services
// below the composition root see them: what each door reports of an app and
// the few things those services ask of the doors. The doors part that
// answers sits above every family and is opened at the daemon's start (or is
// a test's own) after those services are made, so a DoorSet is asked at each
// call and what it says is never kept. Implemented on top, over the Parts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/records.h"
#include "core/errors/errors.h"

namespace qv::daemon {

// What the Tailscale door says of one app.
struct DoorView {
  std::string state;  // "offline" when the app is not on the door
  std::string address;
  std::optional<errors::Error> error;
  bool exposing = false;  // an exposure of the app is under way
};

class DoorSet {
 public:
  // The app as the Tailscale door sees it, and whether that door itself is
  // ready.
  virtual DoorView AppDoor(const Project& p) const = 0;
  virtual bool DoorReady() const = 0;
  // One of the app's own domains as users see it.
  virtual api::Domain DomainView(const Project& p, const DomainConf& domain) const = 0;
  // Whether the app's own domain goes before its Tailscale address.
  virtual bool OwnDomainFirst(const Project& p) const = 0;
  // The app's address on the LAN door, "" when the door gives it none.
  virtual std::string LANAddress(const Project& p) const = 0;
  // The Cloudflare door: whether it is ready, (re)starting an app's worker,
  // recording a domain's state, the zones own domains may go in, giving an
  // app an own domain, and the owner's approval of a name whose records
  // clash.
  virtual bool CloudflareReady() const = 0;
  virtual void CloudflareKick(const std::string& app) const = 0;
  virtual void CloudflareState(const std::string& app, const std::string& domain, const std::string& state) const = 0;
  virtual std::vector<std::string> CloudflareZones() const = 0;
  virtual base::Status SaveDomain(const base::Context& ctx, const std::string& app, const std::string& name) const = 0;
  virtual base::Status CloudflareApprove(const std::string& app, const std::string& name) const = 0;

 protected:
  ~DoorSet() = default;
};

}  // namespace qv::daemon
