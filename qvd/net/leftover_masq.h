// The host's NAT table as the engine's leftover removal sees it: the orphan
// masquerade chains of CNI and their removal, through the iptables program
// (or the table Paths names).
#pragma once

#include <functional>
#include <memory>

#include "qvd/net/attach.h"
#include "qvd/runtime/leftovers.h"

namespace qv::net {

// The engine's `masq` host seam.
std::function<base::Result<std::unique_ptr<runtime::MasqTable>>(const base::Context&)> MasqSeam(Paths p);

}  // namespace qv::net
