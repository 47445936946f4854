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

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "qvd/frontdoor/tailscale/node.h"

namespace qv::tailscale {

// A network namespace a node runs in: the file it is pinned at, the
// resolver file the node reads as its /etc/resolv.conf (empty: the
// host's), and what removes it once the node is closed. A host's file
// may name a resolver on its own loopback (systemd-resolved's 127.0.0.53),
// which the namespace's loopback doesn't have.
struct NodeNetns {
  std::string path{};
  std::string resolv{};
  std::function<void()> remove{};
};

// A node's tailscaled while it runs.
class NodeProcess {
 public:
  virtual ~NodeProcess() = default;
  // A listening socket on a loopback address of the node's namespace other
  // than 127.0.0.1, its port the kernel's choice: the target of one raw
  // serve rule. The caller owns the descriptor.
  virtual base::Result<int> Listen(const base::Context& ctx) = 0;
  // Ends the process and removes its namespace; once.
  virtual void Stop() = 0;
};

// Starts a node's tailscaled; once it returns, the node's LocalAPI answers
// on cfg.dir/tailscaled.sock.
using NodeLauncher =
    std::function<base::Result<std::unique_ptr<NodeProcess>>(const base::Context& ctx, const NodeConfig& cfg)>;

struct TailscaledOptions {
  // Set: every node is started through it (the separate front asks the
  // daemon, which can make namespaces); the fields below are then unused.
  NodeLauncher launch{};
  // The tailscaled program, found at the first start (a fetch may be
  // behind it).
  std::function<base::Result<std::string>(const base::Context&)> program{};
  // A namespace for a new node, by host name; unset: the node shares ours
  // (and with it every loopback port of the host).
  std::function<base::Result<NodeNetns>(const std::string& hostname)> netns{};
  // How long a new tailscaled may take to answer on its socket.
  std::chrono::milliseconds ready_timeout{15000};
  // The user and group tailscaled runs as; -1: ours. A node of another
  // user has its folder made by that user: nothing is written there.
  int uid = -1;
  int gid = -1;
  // Where the program's own output goes, by node; unset: the node's
  // logs/tailscaled.out; "": nowhere.
  std::function<std::string(const NodeConfig&)> output{};
};

std::shared_ptr<NodeFactory> TailscaledFactory(TailscaledOptions opts);

// The nodes this process runs for another that can make no namespace (the
// separate front): each by its folder's name under dir, with opts' user;
// that process made the folder and drives the LocalAPI itself.
class HostedNodes {
 public:
  HostedNodes(TailscaledOptions opts, std::string dir) : o_(std::move(opts)), dir_(std::move(dir)) {}
  ~HostedNodes();
  // Starts the node, ending the one of that folder first; returns once
  // its LocalAPI answers.
  base::Status Start(const base::Context& ctx, const std::string& folder, const std::string& hostname);
  // A listener made in the node's namespace; the caller owns it.
  base::Result<int> Listen(const base::Context& ctx, const std::string& folder);
  void Stop(const std::string& folder);

 private:
  TailscaledOptions o_;
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<NodeProcess>> procs_;
};

// How a process that can make no namespace has another run its nodes: by
// the node folder's name (the last part of NodeConfig::dir) and host name.
struct RemoteNodes {
  std::function<base::Status(const base::Context&, const std::string& folder, const std::string& hostname)> start{};
  // A listening descriptor, the caller's to own.
  std::function<base::Result<int>(const base::Context&, const std::string& folder)> listen{};
  std::function<void(const std::string& folder)> stop{};
};
// Starts each node through remote; the node's state and log folders are
// made here first, as this process's user, whom tailscaled runs as.
NodeLauncher RemoteLauncher(RemoteNodes remote);

// A node's tailscaled started by this process as opts say (launch unused).
base::Result<std::unique_ptr<NodeProcess>> LaunchTailscaled(const base::Context& ctx, const TailscaledOptions& opts,
                                                            const NodeConfig& cfg);

// A listening TCP socket on ip:port (a loopback address; port 0: any)
// made inside the namespace pinned at netns ("" : ours), by a thread that
// enters it and ends; the socket stays in that namespace. Returns the
// descriptor.
base::Result<int> ListenInNetns(const std::string& netns, int port, const std::string& ip = "127.0.0.1");

// Sets the loopback interface of the namespace pinned at netns up: a new
// namespace has it down, and tailscaled hands unserved ports to it.
base::Status LoopbackUp(const std::string& netns);

// What a node's local API answers, read apart from the calls.
//
// One line of the IPN bus: what it changes of view.
void ReadBusLine(std::string_view line, NodeEvent& view);
// A status answer: the backend's state, the login address and the rights.
void ReadStatus(const base::json::Value& st, NodeEvent& view);
// The answer to query-feature.
base::Result<FeatureResult> ReadFeatureAnswer(std::string_view body);
// Funnel's allowed ports, from the capability whose name carries them.
std::set<int> FunnelPorts(const base::json::Value& capmap);
// RFC 3339 as status gives it ("2027-01-02T03:04:05Z", maybe with
// fractions or an offset).
std::optional<WallTime> ParseTime(const std::string& s);
// A "pair" answer split into the key's blocks and the chain's.
base::Result<frontdoor::Certificate> SplitPair(const std::string& pem);

}  // namespace qv::tailscale
