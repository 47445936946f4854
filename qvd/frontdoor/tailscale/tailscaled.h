// Tailscale nodes as tailscaled processes. The node library is Go and
// cannot be linked here, so every node (the host's and each app's) is a
// tailscaled of its own in userspace-networking mode, with its own state
// folder, LocalAPI socket and log folder under the node's folder, driven
// over the LocalAPI.
//
// In userspace mode a tailnet connection to a port without a serve rule is
// passed on to 127.0.0.1 of the namespace tailscaled runs in. So each node
// can run in a network namespace of its own, where loopback holds nothing
// but the node's own listeners: those are made inside that namespace and
// handed out as descriptors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/tailscale/node.h"

namespace qv::tailscale {

// A network namespace a node runs in: the file it is pinned at, and what
// removes it once the node is closed.
struct NodeNetns {
  std::string path{};
  std::function<void()> remove{};
};

struct TailscaledOptions {
  // The tailscaled program, found at the first start (a fetch may be
  // behind it).
  std::function<base::Result<std::string>(const base::Context&)> program{};
  // A namespace for a new node, by host name; unset: the node shares ours
  // (and with it every loopback port of the host).
  std::function<base::Result<NodeNetns>(const std::string& hostname)> netns{};
  // How long a new tailscaled may take to answer on its socket.
  std::chrono::milliseconds ready_timeout{15000};
};

std::shared_ptr<NodeFactory> TailscaledFactory(TailscaledOptions opts);

// A listening TCP socket on ip:port (a loopback address; port 0: any)
// made inside the namespace pinned at netns ("" : ours), by a thread that
// enters it and ends; the socket stays in that namespace. Returns the
// descriptor.
base::Result<int> ListenInNetns(const std::string& netns, int port, const std::string& ip = "127.0.0.1");

// Sets the loopback interface of the namespace pinned at netns up: a new
// namespace has it down, and tailscaled hands unserved ports to it.
base::Status LoopbackUp(const std::string& netns);

}  // namespace qv::tailscale
