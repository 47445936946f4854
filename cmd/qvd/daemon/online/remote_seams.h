// What the online address's sign-in and its own domain ask of the parts
// around them: the online part (its state, its opening and closing, the
// running server's guard and sessions) and the Cloudflare door that puts
// the own domain on its tunnel. The online part implements both.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::daemon {

class RemoteAccess;
class RemoteDomain;
class RemoteGuard;

// The state of the online address as the view shows it.
struct OnlineState {
  bool running = false;
  std::string remote_addr;  // the dashboard's Tailscale address
  std::optional<errors::Error> remote_err;
  std::string mcp_addr;  // the separate AI address
  std::string dom_live;  // the own domain's address while it is live
};

class OnlineAddress {
 public:
  virtual ~OnlineAddress() = default;
  // The sign-in and the own domain, each made once.
  virtual RemoteAccess& Access() = 0;
  virtual RemoteDomain& Domain() = 0;
  virtual OnlineState State() = 0;
  // Opens or closes the online address as credentials and tokens need it.
  virtual base::Status Sync(const base::Context& ctx) = 0;
  // The running server's guard, keeping the server while held; none while
  // no server runs.
  virtual std::shared_ptr<RemoteGuard> Guard() = 0;
  // Ends every session of the running server, and its pages too when
  // pages_off; nothing while no server runs.
  virtual void SignOut(bool pages_off) = 0;
  // The own domain's live address ("" while it is not live); whether it
  // changed.
  virtual bool SetDomLive(const std::string& address) = 0;
};

// The Cloudflare door as the online address's own domain uses it; the
// online address is one more app to it, named by kDashboardID.
class DomainDoor {
 public:
  virtual ~DomainDoor() = default;
  // The door is connected and its connector runs.
  virtual bool Ready() = 0;
  // A Cloudflare key is stored.
  virtual bool HasKey() = 0;
  // The zones of the connected account.
  virtual std::vector<std::string> Zones() = 0;
  // Restarts the worker of the app's names.
  virtual void Kick(const std::string& app) = 0;
  virtual base::Status Approve(const std::string& app, const std::string& name) = 0;
};

}  // namespace qv::daemon
