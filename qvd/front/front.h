// Front is the daemon's one handle on everything that faces the internet:
// the proxy's routes and upstreams, the Tailscale door, the cloudflared
// connector with its held ports, and the LAN listeners. Local does the work
// in the calling process; the daemon's side of a separate front process
// turns each operation into a message. Both report back through Events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/front/lan.h"
#include "qvd/front/tailscale.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/proxy/proxy.h"

namespace qv::proxy {
// The visitor log's line and the bot shield's block.
struct VisitorLine;
struct Block;
}  // namespace qv::proxy

namespace qv::front {

// What the front reports to the daemon. Each may be empty.
struct Events {
  std::function<void(const frontdoor::Event&)> setup_action{};
  std::function<void(const std::string& project, const std::string& address)> online{};
  std::function<void(const Heal&)> heal{};
  std::function<void(const proxy::VisitBatch&)> visit{};
  std::function<void(const proxy::Block&)> block{};
  // A new front link is set up while Tailscale is wanted.
  std::function<void()> up{};
};

// An app's address and whether the condition asked about holds.
struct AddressFlag {
  std::string address{};
  bool flag = false;
};

class Front {
 public:
  virtual ~Front() = default;

  // Takes everything public down and ends the front.
  virtual base::Status Close() = 0;
  // Whether the cloudflared connector's outbound connection is blocked.
  virtual bool CloudflaredBlocked() = 0;
  // Holds a loopback port for the app's ingress (0: any free port); an app
  // that holds one gets it back.
  virtual base::Result<int> CloudflaredHold(const std::string& project, int port) = 0;
  virtual void CloudflaredRelease(const std::string& project) = 0;
  // Hands the held port's connections to the proxy (on) or closes them.
  virtual void CloudflaredServe(const std::string& project, bool on) = 0;
  // Gets the connector program ready to run (fetched and checked when
  // needed); its failure is catalogued.
  virtual base::Status CloudflaredPrepare(const base::Context& ctx) = 0;
  virtual base::Status CloudflaredStart(const base::Context& ctx, const std::string& token) = 0;
  // Stops the connector and closes every held port.
  virtual void CloudflaredStop() = 0;
  virtual void ForgetRequests(const std::string& project) = 0;
  virtual int64_t RequestsHour(const std::string& project) = 0;
  // Apps whose backend paths go to the gateway.
  virtual void SetBackend(const std::vector<std::string>& projects, const std::string& gateway) = 0;
  // The single upstream of one of the daemon's own sites.
  virtual void SetDashboardUpstream(const std::string& project, const std::string& url) = 0;
  virtual void SetLAN(const LAN& lan) = 0;
  // Routes for connections that name their app.
  virtual void SetProjects(const std::map<std::string, proxy::Route>& projects) = 0;
  // Routes chosen by host name.
  virtual void SetRoutes(const std::map<std::string, proxy::Route>& routes) = 0;
  // The apps with the bot shield on.
  virtual void SetShielded(const std::vector<std::string>& projects) = 0;
  virtual base::Status SetTailscaleKey(const std::string& key, WallTime now) = 0;
  // An empty list removes the app's upstreams.
  virtual void SetUpstreams(const std::string& project, const std::vector<std::string>& urls) = 0;
  // Starts counting the app's dropped requests; the id to stop it with.
  virtual int64_t StartCount(const std::string& project) = 0;
  // The requests dropped since StartCount; 0 for an id not handed out or
  // already stopped.
  virtual int64_t StopCount(int64_t id) = 0;
  virtual base::Status TailscaleClose() = 0;
  virtual AddressFlag TailscaleDNSBlocked(const std::string& project) = 0;
  // Puts the app online on Tailscale and waits for its address or ctx.
  virtual base::Result<std::string> TailscaleExpose(const base::Context& ctx, const std::string& project,
                                                    const std::vector<std::string>& hostnames) = 0;
  // How many more apps can share the host node; -1 when not sharing or not
  // known.
  virtual int TailscaleFreeAddresses() = 0;
  virtual KeyInfo TailscaleKey() = 0;
  virtual KeyExpiry TailscaleKeyExpiry() = 0;
  virtual AddressFlag TailscaleNotInDNS(const std::string& project) = 0;
  // True when the host node's state folder is there from an earlier run.
  virtual base::Result<bool> TailscaleOpen() = 0;
  virtual base::Result<Device> TailscaleRemove(const base::Context& ctx, const std::string& project) = 0;
  // Runs sign-in and setup to the end; the outcome event.
  virtual frontdoor::Event TailscaleSetup(const base::Context& ctx) = 0;
  virtual frontdoor::Status TailscaleStatus(const std::string& project) = 0;
  virtual base::Status TailscaleUnexpose(const base::Context& ctx, const std::string& project) = 0;
  virtual void Unblock(const std::string& project, const std::string& visitor) = 0;
  // Upgraded connections to the upstream still open.
  virtual int64_t UpgradedInFlight(const std::string& upstream) = 0;
  // True when no request to the upstream is in flight, waiting at most
  // grace and no longer than ctx.
  virtual bool WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) = 0;
};

}  // namespace qv::front
