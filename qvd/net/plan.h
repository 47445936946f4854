// The address plan of the sandbox networks: one bridge network per app
// (10.92.<index>.0/24), the site-build and BuildKit networks, the fixed host
// numbers of an app's backend services, the CNI configuration list a
// network is attached with, and the "qv.network" label read back at stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "qvd/runtime/description.h"

namespace qv::net {

using base::Context;
using base::Err;
using base::Result;
using base::Status;
using runtime::Network;

// Host folders of the system's own installation; every one is a setting of
// Paths (attach.h), these are the defaults.
inline constexpr std::string_view kCNIConf = "/etc/quorvane/cni/net.d";
inline constexpr std::string_view kCNIBin = "/opt/quorvane/cni/bin";
inline constexpr std::string_view kCNIData = "/var/lib/quorvane/cni/networks";
inline constexpr std::string_view kCNICache = "/var/lib/quorvane/cni/cache";
inline constexpr std::string_view kNetNS = "/run/quorvane/netns";

// The highest app network index the plan has room for.
inline constexpr int kMaxAppNetworkIndex = 253;

// The network of app index 0..253: "quorvane-app-<project>", bridge
// quorvane-aNNN, 10.92.N.0/24, addresses up to .239 for copies. The caller
// sets NoEgress and, for a service, the one-address range.
Result<Network> AppNetwork(std::string_view project, int index);
// The BuildKit network and the site-build network.
Network BuildkitNetwork();
Network DefaultNetwork();
// The network of the Tailscale nodes' namespaces: "quorvane-tailscale",
// bridge quorvane-ts0, 10.94.0.0/24, ports isolated from each other.
Network TailscaleNetwork();

// Whether the text is an IPv4 address of the service range (.240 and up).
bool ServiceRangeHeld(std::string_view addr);

// The CNI configuration list of a network, compact JSON in a fixed key
// order; the host-local store is data_dir.
std::string ConfList(const Network& n, std::string_view data_dir = kCNIData);

// The network written into a container's "qv.network" label, and whether it
// can be used (it passes Validate). PortIsolation is never recorded.
struct ParsedLabel {
  Network network;
  bool usable = false;
};
ParsedLabel ParseNetworkLabel(std::string_view label);

// An app bridge is "quorvane-a" and three digits reading 0..253; anything
// else (quorvane-a254, quorvane-a07, quorvane-bld0) is not.
std::optional<int> AppBridgeIndex(std::string_view bridge);
// The bridges without the BuildKit network's, order kept.
std::vector<std::string> EgressBridges(const std::vector<std::string>& bridges);

// The host numbers of an app's backend services in its subnet. Only the
// numbers and egress flags the firewall needs are kept here; which
// services an app runs is the service table's business.
struct ServiceHost {
  std::string_view service;
  int host;
  bool egress;
};
const std::vector<ServiceHost>& ServiceHosts();
// 10.92.<index>.<host> of a service, or "" for a name we don't know.
std::string ServiceIP(int index, std::string_view service);
// The hosts of services without egress that sit below .248 (those from
// .248 up are cut off by one mask rule), ascending.
std::vector<int> CutOffHosts();

}  // namespace qv::net
