// A CNI client of our own: it runs the plugin programs of a configuration
// list one after another with the CNI environment, hands each plugin the
// result of the one before (prevResult), keeps the last result of every
// set-up in a cache file, and hands that result to every plugin of the
// removal, in reverse order. The loopback network always comes first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::net {

struct CniConfig {
  // The folder of plugin programs (CNI_PATH); the only one searched.
  std::string bin_dir;
  // Where set-up results are kept for removal.
  std::string cache_dir;
  // Interfaces inside the namespace are <prefix>0, <prefix>1, … in the
  // order of the networks after loopback.
  std::string ifname_prefix = "eth";
};

// One address a set-up reported for an interface inside the namespace.
struct IfaceAddr {
  std::string iface;
  std::string addr;  // "10.92.0.2/24"
};

class CniClient {
 public:
  // Loopback first, then the configuration list; a list that is not JSON
  // with a name and plugins that each have a type is refused, as is a
  // plugin folder that is not there.
  static base::Result<std::unique_ptr<CniClient>> Load(CniConfig cfg, const std::string& conflist);
  ~CniClient();

  // ADD of every network on the namespace; the first failure ends it (the
  // caller removes what was set up with Remove).
  base::Result<std::vector<IfaceAddr>> Setup(const base::Context& ctx, const std::string& id,
                                             const std::string& netns);
  // DEL of every network, in reverse order; every network is tried and the
  // failures are joined.
  base::Status Remove(const base::Context& ctx, const std::string& id, const std::string& netns);

  const std::string& NetworkName() const;

  // The removal of a set-up whose caller is gone (a daemon killed before
  // it removed it): the plugins of network, as the set-up's record in the
  // cache keeps them, each get a DEL with its result, and the records go.
  // netns gets the record's namespace file whenever it names one. False
  // when there is no record that tells how (none, or an earlier release's,
  // which names no plugins): nothing was done.
  static base::Result<bool> RemoveLeftover(const base::Context& ctx, const CniConfig& cfg, const std::string& network,
                                           const std::string& id, const std::string& ifname, std::string* netns);

  struct Net;

 private:
  CniClient() = default;
  CniConfig cfg_;
  std::vector<std::unique_ptr<Net>> nets_;
};

}  // namespace qv::net
