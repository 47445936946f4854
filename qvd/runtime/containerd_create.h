// Inside the containerd engine: making a container, the first half that
// Run and Start share.
#pragma once

#include "qvd/runtime/containerd_rpc.h"

namespace qv::runtime {

// Checks the description, prepares the host, attaches the network and makes
// the container with its snapshot. On an error nothing is left behind: the
// network is detached again and the snapshot removed.
Result<Attachment> CreateContainer(ContainerdEngine::Impl& im, const Context& ctx, const Spec& s);

}  // namespace qv::runtime
