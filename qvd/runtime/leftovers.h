// What a restart of the daemon finds of its earlier run: containers that
// outlived it, each with its snapshot, network namespace and perhaps a
// masquerade chain of CNI. The engine removes them by id prefix
// (`ContainerdEngine::RemoveLeftovers`); these are the rules it orders the
// stops by, and the NAT table it clears orphan chains from.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::runtime {

// The backend services in table order: postgres first, studio last.
inline constexpr std::string_view Services[] = {"postgres", "redis", "rest", "auth", "storage",
                                                "imgproxy", "realtime", "functions", "meta", "studio"};

// 0 for anything but a service container ("quorvane-svc-<project>-<service>");
// for one, the number of services less the service's place in Services, so
// postgres stops last. A higher rank stops later.
int StopRank(std::string_view id);
// The project of a service container, else the id itself: the ids of one
// group are stopped one after the other, groups in parallel.
std::string stopGroup(std::string_view id);
// 1 s for a service without a backup method (nothing of its data is lost
// when it is killed), else no cap (0): the stop label's grace applies.
std::chrono::seconds LeftoverGrace(std::string_view id);

// A masquerade chain of CNI: the network and the container it was made for.
struct MasqOrphan {
  std::string network;
  std::string id;
  bool operator==(const MasqOrphan&) const = default;
};

// The host's NAT table as the leftover sweep sees it. The networking
// component supplies it through the engine's host seams.
class MasqTable {
 public:
  virtual ~MasqTable() = default;
  // The chains of ours whose container is not among live and whose id
  // begins with one of prefixes, in the table's order.
  virtual base::Result<std::vector<MasqOrphan>> Orphans(const std::vector<std::string>& live,
                                                        const std::vector<std::string>& prefixes) = 0;
  // Removes the chain and its jump rule.
  virtual base::Status Remove(const MasqOrphan& o) = 0;
  // The chain's name ("CNI-" and 24 hexadecimal digits).
  virtual std::string Chain(const MasqOrphan& o) const = 0;
};

// What a leftover removal did: the removed container ids in text order, then
// one "address <ip> (<id>)" entry per address released and one
// "nat chain <chain> (<id>)" entry per chain removed; and every failure
// joined. Only a failed first listing leaves the list empty for certain.
struct LeftoverResult {
  std::vector<std::string> Removed;
  base::Err Error;
};

// Offered by engines that remove what an earlier run of the daemon left;
// callers ask with dynamic_cast.
class LeftoverRemover {
 public:
  virtual ~LeftoverRemover() = default;
  // The managed containers whose id begins with one of prefixes, each once.
  virtual base::Result<std::vector<std::string>> ListManaged(const base::Context& ctx,
                                                             const std::vector<std::string>& prefixes) = 0;
  // Stops and removes them, then what containers of those prefixes that
  // are gone still hold: their addresses, then their masquerade chains.
  virtual LeftoverResult RemoveLeftovers(const base::Context& ctx, const std::vector<std::string>& prefixes) = 0;
};

}  // namespace qv::runtime
