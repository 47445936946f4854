// The reverse proxy that serves every app to its visitors. It owns no
// listening socket: front doors hand it connections (ServeFrontdoor), the
// relay tunnel hands it streams (ServeStream). It speaks HTTP/1.1, HTTP/1.1
// over TLS and HTTP/2 (ALPN "h2") to visitors and HTTP/1.1 with kept-alive
// connections to apps, streaming bodies both ways, and splices upgraded
// connections (WebSocket) after the 101.
//
// The route and address tables are immutable snapshots swapped atomically:
// a request uses the snapshot it loaded even when the tables change while
// it runs, and lookups take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/proxy/counters.h"
#include "qvd/proxy/paths.h"
#include "qvd/proxy/shield.h"
#include "qvd/proxy/visitor_log.h"
#include "qvd/proxy/static.h"

namespace qv::proxy {

using NowFunc = std::function<Time()>;

// The visitor body cap (shown to visitors as "100 MB") and the longest a
// single read of the visitor's body or write of the answer may take.
inline constexpr int64_t kBodyCap = 104857600;
inline constexpr std::chrono::seconds kProgress{60};

// The proxy's time limits. Tests shorten them; production keeps these.
struct Timing {
  std::chrono::milliseconds progress{kProgress};  // one body read, one answer write
  std::chrono::milliseconds answer_header{std::chrono::seconds(100)};  // the app's answer head
  std::chrono::milliseconds dial{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake{std::chrono::seconds(15)};
  std::chrono::milliseconds request_header{std::chrono::seconds(20)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
};

struct Config {
  // Key of the password gate's cookies and form tokens.
  std::vector<uint8_t> gate_key{};
  // Defaults to the system clock.
  NowFunc now{};
  // The error log of the servers and the handshake notes; defaults to a
  // logger that drops everything.
  base::Logger log = base::Logger::Discard();
  // The daemon's static-site socket; empty: no static-site transport.
  std::string static_sock{};
  // Static sites answered from their folders on the proxy's own loops, for
  // a proxy inside the daemon: the placeholder address is then served here
  // and never over static_sock. Asked on a loop thread for every such
  // request, so it must answer without waiting on anything slow.
  SiteLookup sites{};
  // The certificates of own domains, for relay streams whose TLS the
  // relay passed through; without it such streams are refused.
  frontdoor::GetCertificateFunc own_certs{};
  // One line per front-door request, handed over in batches from a thread
  // of its own, never from an event loop; empty: no visit is recorded.
  std::function<void(const VisitBatch&)> visit{};
  // Each new block of the bot shield, called outside the shield's lock.
  std::function<void(const Block&)> block{};
  // Event-loop threads; 0 means one per processor.
  int threads = 0;
  Timing timing{};
};

// How one app is routed.
struct Route {
  std::string project{};
  bool gated = false;
  std::string password_hash{};
  // Response headers by path; a host route without any takes those of its
  // app's front-door route.
  std::vector<HeaderRule> headers{};
};

// The host of every static site's placeholder address. Requests for it are
// answered from the site's folder (Config::sites) or go over the daemon's
// static-site socket, never over the network.
inline constexpr std::string_view kStaticHost = "static.quorvane.invalid";

// The placeholder address of an app's static site, the only address of a
// site that has no other.
std::string StaticUpstream(const std::string& app);

class Proxy {
 public:
  // A running proxy. It never fails.
  static std::unique_ptr<Proxy> New(Config cfg);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Closes every connection and waits for the serving threads.
  void Close();

  // Host name (any case) to route, for relay streams.
  void SetRoutes(const std::map<std::string, Route>& routes);
  // App id to route, for front doors.
  void SetProjects(const std::map<std::string, Route>& projects);

  // Hands one front-door connection over; returns at once, the proxy owns
  // the connection from here (it closes it when it refuses it).
  void ServeFrontdoor(frontdoor::Conn c);
  // Hands one relay stream over: its kind and host name as the relay
  // declared them, and the visitor's address and port ("ip:port").
  void ServeStream(const std::string& kind, const std::string& hostname, const std::string& src,
                   std::shared_ptr<frontdoor::Stream> conn);

  // An app's addresses ("http://127.0.0.1:8080"); an empty list removes them.
  void SetUpstreams(const std::string& app, const std::vector<std::string>& urls);
  void SetUpstream(const std::string& app, const std::string& url);
  // The daemon's own dashboard: not counted, no body cap.
  void SetDashboardUpstream(const std::string& app, const std::string& url);

  // The path mounts of the home network door, app id to its mounts in the
  // order they are tried; replaces all of them.
  void SetMounts(const std::map<std::string, std::vector<Mount>>& mounts);
  // The apps whose backend paths go to the gateway, and the gateway's
  // address ("http://127.0.0.1:PORT", or "unix:/path" for HTTP over a Unix
  // socket); without an address the backend paths go to the apps themselves.
  void SetBackend(const std::vector<std::string>& apps, const std::string& gateway);

  // The bot shield: the apps it is on for, blocks kept elsewhere (ended or
  // invalid ones are skipped), and lifting one visitor's block (an address
  // or a visitor key).
  void SetShielded(const std::vector<std::string>& apps);
  void AddBlocks(const std::vector<Block>& blocks);
  void Unblock(const std::string& app, const std::string& visitor);

  // Draining and counting.
  int64_t InFlight(const std::string& addr) const;
  int64_t UpgradedInFlight(const std::string& addr) const;
  bool WaitIdle(const base::Context& ctx, const std::string& addr, std::chrono::nanoseconds grace);
  std::function<int64_t()> StartCount(const std::string& app);
  void CountRequest(const std::string& app);
  int64_t RequestsHour(const std::string& app) const;
  void ForgetRequests(const std::string& app);

  struct Impl;

 private:
  explicit Proxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::proxy
