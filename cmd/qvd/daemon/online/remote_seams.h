// What the online address's sign-in and its own domain ask of the online
// part: its state, its opening and closing, the running server's guard and
// sessions. The online part implements it over the Daemon; the Cloudflare
// door that puts the own domain on its tunnel they read as every service
// below the root does, through the DoorSet.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

}  // namespace qv::daemon
