// A read-only look at this computer's own firewall (ufw, firewalld) for the
// two ports an app's sign-in service reaches on the host's address of its
// network: the sign-in mail relay (2525) and the sign-in gatekeeper (3129).
// It gives the owner one sentence, never changes anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"

namespace qv::signin {

inline constexpr int kRelayPort = 2525;
inline constexpr int kGatePort = 3129;

// A firewall tool that is installed but didn't answer (failed to start,
// exited non-zero, ran out of time). A tool that isn't installed is a plain
// error instead: that firewall is simply absent.
class FirewallUnread : public base::ErrorBase {
 public:
  explicit FirewallUnread(base::Err cause) : cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override { return {cause_}; }

 private:
  base::Err cause_;
};

struct FirewallOutput {
  std::string out;  // standard output, as much as was read
  base::Err err;
};
using FirewallCmd =
    std::function<FirewallOutput(const base::Context&, const std::string& name, const std::vector<std::string>& args)>;

// Runs a firewall tool for at most 5 s under ctx with only PATH and LC_ALL=C
// in its environment.
FirewallOutput RunFirewallCmd(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);

struct FirewallFinding {
  std::string sentence;  // empty when there is nothing to say
  bool blocks = false;   // only with the blocking sentence
};

// The finding for the app network of index; no sentence for an index that
// has no network. cmd unset runs the real tools.
FirewallFinding CheckFirewall(const base::Context& ctx, int index, const FirewallCmd& cmd = {});

// An active ufw whose incoming default is deny or reject blocks, unless one
// allow rule on the bridge names both ports.
bool UfwBlocks(std::string_view status, std::string_view bridge, const std::vector<int>& ports);
// A zone whose target isn't ACCEPT blocks when any port is neither in its
// open ports nor accepted by a rich rule from the source address.
bool FirewalldBlocks(std::string_view target, std::string_view ports, std::string_view rich, std::string_view source,
                     const std::vector<int>& want);
bool FirewalldOpen(std::string_view ports, std::string_view rich, std::string_view source, int port);

}  // namespace qv::signin
