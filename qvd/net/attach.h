// Attaching a container to its network: a pinned network namespace, CNI
// set-up on it, the address it got; and detaching it again, which releases
// the CNI attachment (address included), the bridge plugin's masquerade
// chain and the namespace. Also the factory that hands the engine these
// steps, with the firewall's, as its host seams.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "qvd/net/cni.h"
#include "qvd/net/masq.h"
#include "qvd/net/plan.h"
#include "qvd/runtime/containerd.h"

namespace qv::net {

class Firewall;

struct Paths {
  std::string cni_bin{kCNIBin};
  std::string cni_data{kCNIData};
  std::string cni_cache{kCNICache};
  std::string netns{kNetNS};
  // The NAT table the masquerade chains are removed from; empty: iptables.
  std::function<std::unique_ptr<NatTable>(const base::Context&)> nat;
  // The program that flushes the bridge's neighbour entry of a new address.
  std::string ip = "ip";
};

// A CNI client loaded with the loopback network and the network's list.
base::Result<std::unique_ptr<CniClient>> CniFor(const Paths& p, const Network& n);

// One container's attachment, from Attach until Detach.
struct Attached {
  std::string ns;                   // the namespace file
  std::unique_ptr<CniClient> cni;   // absent when loading it failed
  std::string id;
  std::string ip;                   // dotted; empty when none was reported
  std::string network;              // the CNI network name
};

// On failure nothing of the attachment remains; the error joins the step's
// failure with any of the undoing.
base::Result<Attached> Attach(const base::Context& ctx, const Paths& p, const std::string& id, const Network& n);
// Every step runs even when one before it failed; all failures joined.
base::Status Detach(const base::Context& ctx, const Paths& p, Attached& a);
// The attachment a stop rebuilds from a container's labels: the namespace,
// and when the network label reads back and its client loads, the client
// and the network's name.
Attached FromLabels(const Paths& p, const std::string& id, const std::string& netns, const std::string& label);

// What containers that are gone still hold of their networks, as a daemon
// killed before it detached them leaves it: the address plugin's
// reservations of ids that begin with one of prefixes and are not among
// live, each released with what its set-up's record keeps (the CNI removal,
// then the namespace), and removed by itself where no record tells how.
// Removed has one "address <ip> (<id>)" entry per reservation released.
runtime::LeftoverResult ReleaseOrphanAddresses(const base::Context& ctx, const Paths& p,
                                               const std::vector<std::string>& live,
                                               const std::vector<std::string>& prefixes);

// The engine's host steps: attach and detach above, the release of orphan
// addresses, the route_localnet
// guard on /proc, the egress table and the resolver file of fw.
runtime::HostSeams Seams(std::shared_ptr<Firewall> fw, Paths p);

// Namespaces of one kind that are no app's (image builds' RUN steps, the
// Tailscale nodes), each attached on demand to one network and held until
// its holder detaches it. What an earlier run left of the kind (namespaces
// still mounted in its folder, the network's masquerade chains, its held
// addresses) goes before the first namespace of this run is made, so that
// nothing of an earlier run is in use then. That is done here rather than
// at every start: a daemon whose engine is a stand-in would otherwise sweep
// the host's own.
class OwnNamespaces {
 public:
  // p.netns + "/" + folder holds the kind's namespaces; the firewall is
  // asked at each Make (it may come up after this is made); log takes a
  // failure that stops nothing, kind names it ("image builds").
  OwnNamespaces(Paths p, const std::string& folder, Network n, std::function<std::shared_ptr<Firewall>()> firewall,
                std::function<void(const std::string&)> log, std::string kind);

  // A namespace named prefix and a random tail, attached, with the egress
  // table written again: the table names the network's bridge only once it
  // is there. On failure nothing of it remains.
  base::Result<std::shared_ptr<Attached>> Make(const base::Context& ctx, const std::string& prefix);
  // Detaches one that Make gave; a failure is logged with whose.
  void Remove(Attached& a, const std::string& whose) const;

  const Network& network() const { return n_; }

 private:
  void Sweep(const base::Context& ctx);

  Paths p_;
  Network n_;
  std::function<std::shared_ptr<Firewall>()> firewall_;
  std::function<void(const std::string&)> log_;
  std::string kind_;
  std::mutex mu_;
  bool swept_ = false;
};

}  // namespace qv::net
