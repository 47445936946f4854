// The source-NAT chains the CNI bridge plugin leaves in iptables' "nat"
// table: one "CNI-<24 hex>" chain per (network, container) and a jump to it
// from POSTROUTING. Detach removes a container's own; the leftover sweep
// removes those whose container is gone. A chain whose comment names a
// network or container that is not ours, or whose name does not match its
// comment, is never touched.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::net {

// The four operations on iptables' IPv4 "nat" table the clean-up needs.
class NatTable {
 public:
  virtual ~NatTable() = default;
  // Flushes and deletes a chain.
  virtual base::Status ClearAndDeleteChain(const std::string& table, const std::string& chain) = 0;
  // Deletes the rule these arguments describe.
  virtual base::Status Delete(const std::string& table, const std::string& chain,
                              const std::vector<std::string>& rule) = 0;
  // The chain's rules as iptables prints them ("-A CHAIN ...").
  virtual base::Result<std::vector<std::string>> List(const std::string& table, const std::string& chain) = 0;
  virtual base::Result<std::vector<std::string>> ListChains(const std::string& table) = 0;
};

// The table through the iptables program (argument vectors, no shell).
std::unique_ptr<NatTable> IptablesNAT(const base::Context& ctx, std::string program = "iptables");

// "CNI-" and the first 24 hex digits of SHA-512(network + id).
std::string MasqChain(const std::string& network, const std::string& id);
// A printed rule back into its arguments (quotes and escapes undone).
std::vector<std::string> SplitRule(const std::string& rule);

// The container's chain and every POSTROUTING jump to it; a missing chain
// is success and touches nothing.
base::Status RemoveMasq(NatTable& nat, const std::string& network, const std::string& id);

struct MasqPair {
  std::string network;
  std::string id;
  bool operator==(const MasqPair&) const = default;
};
// The chains of this system whose container is not among live and whose
// id begins with one of prefixes, in the table's order.
base::Result<std::vector<MasqPair>> OrphanMasq(NatTable& nat, const std::vector<std::string>& live,
                                               const std::vector<std::string>& prefixes);
// Every chain of one network of ours; the count removed and the failures.
struct RemovedCount {
  int count = 0;
  base::Err err;
};
RemovedCount RemoveNetworkMasq(NatTable& nat, const std::string& network);

}  // namespace qv::net
