// Serving the apps to visitors: the route table pushed to the front, the
// static-site socket the front fetches websites' files over, the sites' live
// folders and the gate hashes the front checks passwords against. Its state
// is the Serving pieces (serving.h), each under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/start_seams.h"
#include "qvd/proxy/paths.h"

namespace qv::daemon {

class AppRegistry;
class AppStarts;
class KeyStores;
class LiveReleases;
struct Config;
struct Serving;

// What the routes read of the relay door: whether its test host names are
// served, and the tunnel that is told every relay host name.
class RelayRoutes {
 public:
  virtual ~RelayRoutes() = default;
  virtual bool SignedIn() = 0;
  virtual bool HasTunnel() = 0;
  virtual void TunnelRoutes(const std::vector<std::string>& hosts) = 0;
};

// What the routes read of the apps' network: which address and port pairs
// of the upstreams are in it, and the front's reach to exactly those
// (widened before a push, narrowed after it).
class FrontReach {
 public:
  virtual std::vector<std::string> ReachPairs(const std::map<std::string, std::vector<std::string>>& upstreams) const = 0;
  virtual void FrontNet(const std::vector<std::string>& pairs, bool grow) = 0;

 protected:
  ~FrontReach() = default;
};

class AppServing final : public AppFront {
 public:
  AppServing(const Config& cfg, base::Logger log, AppRegistry& apps, const LiveReleases& releases,
             const KeyStores& keys, Serving& pieces, FrontReach& net)
      : cfg_(cfg), log_(std::move(log)), apps_(apps), releases_(releases), keys_(keys), s_(pieces), net_(net) {}
  AppServing(const AppServing&) = delete;
  AppServing& operator=(const AppServing&) = delete;

  // Rebuilds the route table and pushes it to the front, then runs what
  // follows every push; never fails.
  void RefreshRoutes() override;
  // A switch's view of the requests to an upstream, through the front and
  // the local previews (app_front.cpp).
  void SetUpstreams(const std::string& app, const std::vector<std::string>& urls) override;
  int64_t StartCount(const std::string& app) override;
  int64_t StopCount(int64_t id) override;
  int64_t UpgradedInFlight(const std::string& upstream) override;
  bool WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) override;
  int64_t LocalInFlight(const std::string& upstream) override;
  void CutUpgrades(const std::string& upstream) override;
  // What runs after every push from now on (the LAN door follows the apps,
  // sign-in follows moved addresses), in the order added; added at start,
  // before the pushes begin.
  void AfterRefresh(std::function<void()> f) { after_.push_back(std::move(f)); }
  // Listens on the static-site socket and serves it; the socket's path.
  base::Result<std::string> StartStatic(const std::string& path);
  void CloseStatic();
  // The app's live output folder and its rewrites while it is served as a
  // static site.
  base::Result<std::pair<std::string, std::vector<proxy::Rewrite>>> SiteDir(const std::string& id) const;
  // The live release's folder as Store::Current resolves it, kept for as
  // long as the live release stays: asked on the proxy's loops for every
  // static request, it costs one readlink while the release is unchanged.
  base::Result<std::string> LiveFolder(const std::string& id) const;
  // A count that moves whenever LiveFolder, an app's kind or Starts may
  // give something else: read before them, it lets a caller keep what they
  // gave for as long as it stays.
  uint64_t ServingVersion() const;
  // bcrypt hashes of the gate passwords of the apps that have one.
  std::map<std::string, std::string> GateHashes(const std::vector<std::string>& ids);
  int64_t FrontUID() const;
  // The group the sockets made for the front are in (-1: left alone).
  int FrontGID() const;
  bool FrontConnected() const;
  // The app copies whose live upstreams the routes send apps' visitors to;
  // set once by the sandbox when it has a runtime.
  void UseStarts(const AppStarts* starts) { starts_.store(starts); }
  const AppStarts* Starts() const { return starts_.load(); }
  // The relay door, set when it opens; it must outlive every push.
  void UseRelay(RelayRoutes* relay) { relay_.store(relay); }

 private:
  const Config& cfg_;
  const base::Logger log_;
  AppRegistry& apps_;
  const LiveReleases& releases_;
  const KeyStores& keys_;
  Serving& s_;
  FrontReach& net_;  // the front's reach to the apps, widened and narrowed around each push
  std::atomic<const AppStarts*> starts_{nullptr};
  std::atomic<RelayRoutes*> relay_{nullptr};
  std::vector<std::function<void()>> after_;
};

}  // namespace qv::daemon
