// Local is the front inside the calling process: one reverse proxy, the
// in-front part of the Cloudflare door, at most one open Tailscale provider
// and the LAN listeners. Every visitor connection any door accepts ends in
// the same proxy, each served on its own task so the door never waits for a
// visit. The daemon makes one when no separate front runs; the front
// process makes one for each connection to the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "base/log.h"
#include "qvd/front/cloudflare.h"
#include "qvd/front/front.h"

namespace qv::front {

struct LocalConfig {
  // The Tailscale provider's state folder; its parent is made (0700) when
  // the door opens, and a "_host" entry marks a host node of an earlier run.
  std::string tailscale_dir{};
  // The connector's folder, for the Cloudflare part.
  std::string cloudflared{};
  std::string host_id{};
  std::vector<uint8_t> gate_key{};
  std::string static_sock{};
  // Static sites read straight from their folders by the proxy (the front
  // inside the daemon); static_sock then goes unused.
  proxy::SiteLookup sites{};
  // The certificates of own domains, for relay streams whose TLS the relay
  // passed through; without it such streams are closed.
  frontdoor::GetCertificateFunc own_certs{};
  // Makes the Tailscale provider; empty where none can run here, and then
  // the door cannot open and every Tailscale operation answers as closed.
  TailscaleFactory tailscale{};
  ProbeFunc probe{};
  ProbeSettings tailscale_probe{};
  HealConfig heal{};
  std::shared_ptr<CloudflareRunner> runner{};
  DownloadSettings cloudflared_download{};
  proxy::NowFunc now{};
  base::Logger log = base::Logger::Discard();
  Events events{};
  // The shield blocks kept by the daemon, taken once when the front is made.
  std::function<std::vector<proxy::Block>()> blocks{};
};

class Local final : public Front {
 public:
  // Nothing listens yet and no Tailscale provider exists. Never fails.
  static std::unique_ptr<Local> New(LocalConfig cfg);
  ~Local() override;

  base::Status Close() override;
  bool CloudflaredBlocked() override;
  base::Result<int> CloudflaredHold(const std::string& project, int port) override;
  void CloudflaredRelease(const std::string& project) override;
  void CloudflaredServe(const std::string& project, bool on) override;
  base::Status CloudflaredPrepare(const base::Context& ctx) override;
  base::Status CloudflaredStart(const base::Context& ctx, const std::string& token) override;
  void CloudflaredStop() override;
  void ForgetRequests(const std::string& project) override;
  int64_t RequestsHour(const std::string& project) override;
  void SetBackend(const std::vector<std::string>& projects, const std::string& gateway) override;
  void SetDashboardUpstream(const std::string& project, const std::string& url) override;
  void SetLAN(const LAN& lan) override;
  void SetProjects(const std::map<std::string, proxy::Route>& projects) override;
  void SetRoutes(const std::map<std::string, proxy::Route>& routes) override;
  void SetShielded(const std::vector<std::string>& projects) override;
  base::Status SetTailscaleKey(const std::string& key, WallTime now) override;
  void SetUpstreams(const std::string& project, const std::vector<std::string>& urls) override;
  int64_t StartCount(const std::string& project) override;
  int64_t StopCount(int64_t id) override;
  base::Status TailscaleClose() override;
  AddressFlag TailscaleDNSBlocked(const std::string& project) override;
  base::Result<std::string> TailscaleExpose(const base::Context& ctx, const std::string& project,
                                            const std::vector<std::string>& hostnames) override;
  int TailscaleFreeAddresses() override;
  KeyInfo TailscaleKey() override;
  KeyExpiry TailscaleKeyExpiry() override;
  AddressFlag TailscaleNotInDNS(const std::string& project) override;
  base::Result<bool> TailscaleOpen() override;
  base::Result<Device> TailscaleRemove(const base::Context& ctx, const std::string& project) override;
  frontdoor::Event TailscaleSetup(const base::Context& ctx) override;
  frontdoor::Status TailscaleStatus(const std::string& project) override;
  base::Status TailscaleUnexpose(const base::Context& ctx, const std::string& project) override;
  void Unblock(const std::string& project, const std::string& visitor) override;
  // Blocks kept elsewhere, handed to the proxy's shield.
  void AddBlocks(const std::vector<proxy::Block>& blocks);
  int64_t UpgradedInFlight(const std::string& upstream) override;
  bool WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) override;

  // One relay-tunnel stream, served through the proxy.
  void ServeEdgeStream(const std::string& kind, const std::string& hostname, const std::string& src,
                       std::shared_ptr<frontdoor::Stream> conn);

  // The LAN certificate every LAN handshake uses; read at each handshake.
  base::Result<std::shared_ptr<const frontdoor::Certificate>> LANCert();

 private:
  explicit Local(LocalConfig cfg);
  std::shared_ptr<TailscaleProvider> Provider();
  void Serve(frontdoor::Conn c);
  void CloseLAN();

  LocalConfig cfg_;
  std::unique_ptr<proxy::Proxy> proxy_;
  std::unique_ptr<CloudflarePart> cf_;
  // The Tailscale connection pump and one serving task per LAN listener.
  base::TaskGroup wg_{base::Context::Background()};

  struct LANState {
    std::mutex mu;  // guards cert and lns
    std::shared_ptr<const frontdoor::Certificate> cert;
    std::map<std::string, std::shared_ptr<Listener>> lns;
    bool closed = false;  // after Close nothing new is served
  } lan_;

  std::mutex mu_;  // guards ts_, closing_, counts_, next_
  std::shared_ptr<TailscaleProvider> ts_;
  bool closing_ = false;
  std::map<int64_t, std::function<int64_t()>> counts_;
  int64_t next_ = 0;

  std::mutex close_mu_;  // makes Close run once
  bool closed_ = false;
};

// The Tailscale nodes' own log: trimmed, and dropped when empty or when it
// holds a URL (sign-in links are for the user, not the log); the rest gets
// "tsnet: " in front. Gives "" for a dropped line.
std::string NodeLogLine(std::string_view line);

}  // namespace qv::front
