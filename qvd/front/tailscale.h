// What the front needs of a Tailscale provider: the records it reports and
// the operations the in-process front calls. The provider itself (the
// embedded nodes, Funnel, healing) lives behind this interface; on a
// computer where no provider can run, the front has none and every
// Tailscale operation gives the answers of a closed door.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::front {

using WallTime = std::chrono::system_clock::time_point;

// The stored auth key's state.
struct KeyInfo {
  bool set = false;
  WallTime added{};
  bool refused = false;
};

// The host node's key expiry.
struct KeyExpiry {
  bool known = false;
  bool on = false;
  WallTime expires{};
};

// The tailnet device of an app whose node was removed.
struct Device {
  std::string name{};
  std::string slug{};
  bool signed_out = false;
};

// One self-heal notice about an app's address. phase is "restart",
// "restart_shared", "back", "wait" or "failed".
struct Heal {
  std::string project{};
  std::string address{};
  std::string phase{};
  int fails = 0;
  std::chrono::nanoseconds down{0};
  std::chrono::nanoseconds retry{0};
};

// Healing settings; zero values mean the provider's defaults.
struct HealConfig {
  std::chrono::nanoseconds every{0};
  int fails = 0;
  std::chrono::nanoseconds gap{0};
  std::chrono::nanoseconds restart_wait{0};
};

using ProbeFunc = std::function<base::Status(const base::Context&, const std::string& url)>;

// Where the provider's own reachability probe (and healing's check) looks
// a name up and what its TLS trusts. Each left empty is the public default
// (two well-known DNS servers on port 53, two DNS-over-HTTPS endpoints, the
// system's roots); this computer's own resolver is asked first either way.
// A tailnet of another's making, or a test's, names its own.
struct ProbeSettings {
  std::vector<std::string> dns{};  // "ip:port", in the order asked
  std::vector<std::string> doh{};  // https:// endpoints with JSON answers, no query
  std::string roots_pem{};         // server certificates must chain to these
  bool Empty() const { return dns.empty() && doh.empty() && roots_pem.empty(); }
};

// What a provider is made with.
struct TailscaleConfig {
  std::string dir{};
  std::string host_id{};
  ProbeFunc probe{};  // empty: the provider's own
  ProbeSettings probe_net{};
  HealConfig heal{};
  std::function<void(const std::string&)> logf{};
  // The embedded nodes' own log lines.
  std::function<void(const std::string&)> node_logf{};
  std::function<void(const std::string& project, const std::string& address)> on_online{};
  std::function<void(const Heal&)> on_heal{};
};

class TailscaleProvider {
 public:
  virtual ~TailscaleProvider() = default;
  // The next visitor connection; nullopt once the provider is closed and
  // all its own tasks have ended.
  virtual std::optional<frontdoor::Conn> NextConn() = 0;
  // Runs setup, calling each with every event as it comes, and returns when
  // the provider ends the events. Events with a url wait for the user; the
  // last one without is the outcome (not sent while the provider closes).
  virtual void Setup(const base::Context& ctx, const std::function<void(const frontdoor::Event&)>& each) = 0;
  virtual base::Result<std::string> Expose(const base::Context& ctx, const std::string& project,
                                           const std::vector<std::string>& hostnames) = 0;
  virtual void Unexpose(const base::Context& ctx, const std::string& project) = 0;
  virtual base::Result<Device> Remove(const base::Context& ctx, const std::string& project) = 0;
  virtual frontdoor::Status Status(const std::string& project) = 0;
  // The app's address and true when it is exposed, not reachable yet, and
  // its last probe got no public DNS answer from here / found the address
  // not in public DNS yet.
  virtual std::pair<std::string, bool> ProbeDNSBlocked(const std::string& project) = 0;
  virtual std::pair<std::string, bool> ProbeNotInDNS(const std::string& project) = 0;
  virtual KeyInfo AuthKey() = 0;
  virtual base::Status SetAuthKey(const std::string& key, WallTime now) = 0;
  virtual KeyExpiry HostKeyExpiry(const base::Context& ctx) = 0;
  virtual int FreeAddresses() = 0;
  // Closes once; later calls succeed and do nothing.
  virtual base::Status Close() = 0;
};

using TailscaleFactory = std::function<base::Result<std::shared_ptr<TailscaleProvider>>(TailscaleConfig)>;

}  // namespace qv::front
