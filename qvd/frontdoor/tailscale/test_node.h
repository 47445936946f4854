// A tailnet of scripted nodes for tests: each node does what a node is
// asked to do (signs in by URL or by key, reports its state, gets HTTPS and
// Funnel rights, has a tailnet name and a certificate for it, listens for
// Funnel visitors on loopback, signs out, tells its key's expiry), and the
// test decides, per host name, how each start of that node behaves and
// what it reports next.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvd/frontdoor/tailscale/node.h"

namespace qv::tailscale {

class TestTailnet : public NodeFactory, public std::enable_shared_from_this<TestTailnet> {
 public:
  // How every start of a node of one host name behaves.
  struct Plan {
    // Sent, in order, on every watch of the node; empty: running with
    // HTTPS and Funnel when started with a key or planned so, else waiting
    // for sign-in at a URL of its own.
    std::vector<NodeEvent> events{};
    base::Err start_err{};
    // Answers of QueryFeature by feature; missing: complete.
    std::map<std::string, FeatureResult> features{};
    base::Err logout_err{};
    // The key's expiry and whether it expires; none: the node can't tell.
    std::optional<std::pair<WallTime, bool>> expiry{};
    bool https = true;  // without, CertDomain fails as a node without HTTPS does
  };

  explicit TestTailnet(std::string suffix = "tail0test.ts.net");
  ~TestTailnet() override;

  void SetPlan(const std::string& hostname, Plan p);
  // Changes the view of every live node of that host name; their open
  // watches hear of it, and later watches start from it.
  void Send(const std::string& hostname, const NodeEvent& ev);

  base::Result<std::shared_ptr<Node>> Make(const NodeConfig& cfg) override;
  // An address passes when its node listens on its Funnel port and a
  // connection to it on loopback succeeds, unless the test holds it back:
  // then the check fails with err (the probe's "not in public DNS yet" or
  // "no public DNS answer" wrapped, or anything else).
  void HoldBack(const std::string& hostname, base::Err err);
  std::function<base::Status(const base::Context&, const std::string&)> Probe() override;

  // What each node was made with, in order.
  std::vector<NodeConfig> Made() const;
  // Nodes of the host name started and not closed.
  int Live(const std::string& hostname) const;
  std::vector<std::string> Queried(const std::string& hostname) const;
  std::vector<std::string> LoggedOut() const;
  std::string Domain(const std::string& hostname) const { return hostname + "." + suffix_; }
  // The loopback port a visitor dials to reach the node's Funnel port;
  // 0 when nothing listens there.
  int LoopbackPort(const std::string& hostname, int funnel_port) const;
  // The certificate every node's name chains to.
  std::string RootPEM(const std::string& hostname) const;

  // What the nodes and listeners of one tailnet share.
  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
  std::string suffix_;
};

}  // namespace qv::tailscale
