// The two nftables tables the daemon owns, each rewritten whole by one
// `nft -f -` run: the egress table "inet quorvane" (what containers on the
// system's bridges may reach) and the front table "inet quorvane-front"
// (which local users may open connections to app addresses). Each text
// declares its table, deletes it and declares it again with its content, so
// a run replaces it atomically and a refused run leaves the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/net/addr.h"

namespace qv::net {

// The host facts the egress table is built from, gathered afresh each time.
struct HostFacts {
  std::vector<std::string> resolvers;
  std::vector<std::string> on_link;
  std::vector<std::string> bridges;
};

struct EgressInputs {
  HostFacts host;
  std::map<int, AddrPort> host_services;
  std::map<int, uint16_t> import_relays;
  std::map<int, AddrPort> lan_fronts;
};
std::string EgressRules(const EgressInputs& in);

// What the front process may reach. UID 0 or below: no separate front.
struct FrontAccess {
  struct Pair {
    std::string addr;  // an IP address as text; IPv4-mapped IPv6 allowed
    uint16_t port = 0;
  };
  int UID = 0;
  std::vector<Pair> Pairs;
  // Absent: no limit on loopback; empty: no loopback TCP at all.
  std::optional<std::vector<uint16_t>> Loopback;
};
// The pairs the front may reach: IPv4 in 10.92.0.0/16 below .248 with a
// port, sorted, without duplicates.
std::vector<AddrPort> FrontPairs(const FrontAccess& f);
std::string FrontRules(const FrontAccess& f);

// Runs `nft -f -` with the text on its standard input.
base::Status NftLoad(const base::Context& ctx, const std::string& text);

struct FirewallConfig {
  // Where host-services.json, lan-fronts.json and resolv.conf live.
  std::string run_dir = "/run/quorvane";
  std::vector<std::string> resolver_files;  // empty: ResolverFiles()
  // Seams; empty means the real host: `ip` for bridges and prefixes, the
  // resolver files, `nft` for loads.
  std::function<base::Result<HostFacts>(const base::Context&)> host;
  std::function<base::Status(const base::Context&, const std::string&)> load;
};

// The firewall state of one daemon: every change and every table load under
// one lock, so loads never overlap and the openings are read and changed
// only under it.
class Firewall {
 public:
  explicit Firewall(FirewallConfig cfg);

  base::Status ApplyEgress(const base::Context& ctx);
  base::Status SetFront(const base::Context& ctx, const FrontAccess& f);
  // Each setter keeps its new state even when writing its file or loading
  // the table fails; the next load that works uses it.
  base::Status SetHostServices(const base::Context& ctx, const std::map<int, AddrPort>& services);
  base::Status SetLANFronts(const base::Context& ctx, const std::map<int, AddrPort>& fronts);
  base::Status SetImportRelay(const base::Context& ctx, int index, uint16_t port);
  // The sandboxes' resolver file, <run_dir>/resolv.conf.
  base::Status WriteResolvConf();

  std::string HostServicesFile() const { return cfg_.run_dir + "/host-services.json"; }
  std::string LANFrontsFile() const { return cfg_.run_dir + "/lan-fronts.json"; }
  std::string ResolvFile() const { return cfg_.run_dir + "/resolv.conf"; }
  const std::vector<std::string>& ResolverFilesUsed() const;
  base::Result<HostFacts> Host(const base::Context& ctx) const;

 private:
  base::Status applyEgress(const base::Context& ctx);
  base::Result<std::map<int, AddrPort>> currentHostServices();
  base::Result<std::map<int, AddrPort>> currentLANFronts();

  FirewallConfig cfg_;
  std::mutex egress_mu_;
  std::map<int, AddrPort> host_services_;
  bool host_services_set_ = false;
  std::map<int, AddrPort> lan_fronts_;
  bool lan_fronts_set_ = false;
  std::map<int, uint16_t> import_relays_;
};

}  // namespace qv::net
