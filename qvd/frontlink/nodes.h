// The separate front's Tailscale nodes. The front's user can make no
// network namespace, so the daemon runs each node's tailscaled, in a
// namespace of its own, as the front's user, with its folder (named by the
// front, under the front's tailscale folder) and LocalAPI socket the
// front's alone; the front drives the LocalAPI itself. A node runs as long
// as the front link that started it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::frontlink {

// What runs the nodes: the daemon's own part, and the front's calls to it
// over the link.
class FrontNodes {
 public:
  virtual ~FrontNodes() = default;
  // Starts (or starts again) the node; returns once its LocalAPI answers.
  virtual base::Status Start(const base::Context& ctx, const std::string& folder, const std::string& hostname) = 0;
  // A listener made inside the node's namespace, for one raw serve rule.
  virtual base::Result<base::Fd> Listen(const base::Context& ctx, const std::string& folder) = 0;
  virtual void Stop(const std::string& folder) = 0;
};

// What a node's folder may be named: letters, digits, '_' and '-', at most
// 63, so the front can name no path but one of its own folders.
bool ValidNodeFolder(const std::string& folder);

}  // namespace qv::frontlink
