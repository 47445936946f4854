// The apps' networks as the daemon keeps them: each app's network index,
// given on first use and kept in its record; each app's host service, kept
// in its record in canonical form and pushed with every other app's to the
// sandbox's firewall; and the front's reach to the apps' addresses, widened
// before new routes reach the front and narrowed after.
#pragma once

#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "core/api/route_families.h"
#include "qvd/net/addr.h"
#include "qvd/net/firewall.h"

namespace qv::net {
class HostNet;
class NetIndexes;
}  // namespace qv::net

namespace qv::daemon {

class AppRegistry;

class AppNet final : public api::HostServiceBackend, public FrontReach {
 public:
  struct Uses {
    base::Logger log;
    const Config& cfg;
    // Its host_net and front_net, when set, take the firewall's place.
    const Hooks& hooks;
    AppRegistry& apps;
    // The daemon's own context, for the pushes no caller waits on.
    const base::Context& ctx;
    // Who may publish into an app, the app's view, the routes refreshed once
    // a firewall comes, and the loopback ports the front's user may reach
    // now (FrontAccess::Loopback; an empty function sets no limit): their
    // services are made after this one or above it.
    std::function<Owners()> owners;
    std::function<base::Result<api::Project>(const std::string& id)> view;
    std::function<void()> refresh_routes;
    std::function<std::optional<std::vector<uint16_t>>()> loopback;
  };
  explicit AppNet(Uses u);
  ~AppNet() override;
  AppNet(const AppNet&) = delete;
  AppNet& operator=(const AppNet&) = delete;

  // The app's network index: the one its record holds, else the lowest free
  // one from 0 to 252, saved in the record (a failed save is the error, and
  // the index stays in the record in memory for the next save). A new index
  // pushes the host services, since the app may have one waiting for it.
  base::Result<int> NetIndex(const std::string& id);

  // Holds the highest free network index for a backup check; the release
  // function removes what the check left of that network and gives the
  // index back. "no free network for the check" when all are taken.
  struct CheckNet {
    int index = -1;
    std::function<void()> release;
  };
  base::Result<CheckNet> ReserveCheckNet();

  // Sets the app's host service ("" or blanks: none) for a caller with the
  // publish right on it.
  api::R<api::Project> SetHostService(const api::Ctx& ctx, const std::string& id, const std::string& to) override;

  // Hands the host services of every app with a network index to the
  // firewall, one push at a time; a failure is logged here too.
  base::Status PushHostServices(const base::Context& ctx);
  // The same, on the daemon's own context.
  base::Status PushHostServices();

  // The sandbox's firewall, given by the sandbox once its engine runs.
  // Without one (and without the hooks) nothing reaches a firewall: no
  // container runs that it would guard, and a daemon under test never
  // touches the tables of the machine it runs on. Giving one pushes the
  // host services and the routes, so that it starts from the records.
  void UseFirewall(std::shared_ptr<net::Firewall> fw);
  std::shared_ptr<net::Firewall> firewall() const;
  // Removes the bridge of an app's network index and takes it out of the
  // egress table, once the app's last sandbox is gone. Nothing without the
  // sandbox's firewall: no bridge was made then.
  base::Status DropNetwork(const base::Context& ctx, int index);

  // The sorted address and port pairs ("10.92.3.2:3000") of the plain-HTTP
  // upstreams whose host is an address in the apps' network.
  static std::vector<std::string> FrontPairs(const std::map<std::string, std::vector<std::string>>& upstreams);
  // Lets the front's user reach exactly pairs, or with grow the pairs it
  // may reach already and these, and on loopback the ports FrontLoopback
  // gives at this moment. A failure is logged and the set applied last
  // stays the one the next grow builds on.
  void FrontNet(const std::vector<std::string>& pairs, bool grow) override;
  std::vector<std::string> ReachPairs(const std::map<std::string, std::vector<std::string>>& upstreams) const override {
    return FrontPairs(upstreams);
  }

 private:
  class Records;
  base::Status ApplyFront(const net::FrontAccess& f);

  Uses u_;
  std::function<base::Status(const base::Context&, const std::map<int, net::AddrPort>&)> host_hook_;
  std::function<base::Status(const base::Context&, const net::FrontAccess&)> front_hook_;
  std::unique_ptr<Records> records_;
  std::unique_ptr<net::NetIndexes> indexes_;
  std::unique_ptr<net::HostNet> host_net_;
  mutable std::mutex fw_mu_;  // guards fw_
  std::shared_ptr<net::Firewall> fw_;
  std::mutex net_mu_;  // held for each application of the front's reach; guards net_pairs_
  std::vector<net::AddrPort> net_pairs_;
};

}  // namespace qv::daemon
