// The Tailscale nodes of the front inside the daemon: tailscaled processes,
// the program fetched at first use, each in a namespace of its own on the
// Tailscale network, whose traffic the egress table holds to the internet
// and the resolvers as an app's is. So a tailnet connection to a port of a
// node without a serve rule finds nothing, and the host's own loopback
// ports stay out of the tailnet's reach.
#pragma once

#include <memory>

#include "base/log.h"
#include "qvd/frontdoor/tailscale/node.h"
#include "qvd/frontlink/nodes.h"
#include "qvd/net/attach.h"

namespace qv::daemon {

class AppNet;
struct Config;

// What the nodes are made with: the configuration (the program's release,
// the data root, the front's user), the log, the apps' network for its
// firewall, and the host paths of the sandboxes' networks.
struct NodeUses {
  const Config& cfg;
  base::Logger log;
  AppNet& net;
  net::Paths paths;
};

std::shared_ptr<tailscale::NodeFactory> TailscaledNodes(const NodeUses& u);

// The same nodes for the separate front, which can make no namespace: run
// here as the front's user, in its folders.
std::shared_ptr<frontlink::FrontNodes> FrontTailscaledNodes(const NodeUses& u);

}  // namespace qv::daemon
