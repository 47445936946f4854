// The Tailscale nodes of the front inside the daemon: tailscaled processes,
// the program fetched at first use, each in a namespace of its own on the
// Tailscale network, whose traffic the egress table holds to the internet
// and the resolvers as an app's is. So a tailnet connection to a port of a
// node without a serve rule finds nothing, and the host's own loopback
// ports stay out of the tailnet's reach.
#pragma once

#include <memory>

#include "qvd/frontdoor/tailscale/node.h"
#include "qvd/frontlink/nodes.h"
#include "qvd/net/attach.h"

namespace qv::daemon {

class Daemon;
struct Config;

// The host paths of the sandboxes' networks, under the configured host
// root when there is one.
net::Paths NetPaths(const Config& cfg);

std::shared_ptr<tailscale::NodeFactory> TailscaledNodes(Daemon& d);

// The same nodes for the separate front, which can make no namespace: run
// here as the front's user, in its folders.
std::shared_ptr<frontlink::FrontNodes> FrontTailscaledNodes(Daemon& d);

}  // namespace qv::daemon
