// The relay tunnel client as the relay door's dial: what the daemon uses
// when no test gives its own.
#pragma once

#include "cmd/qvd/daemon/config/relay_tunnel.h"

namespace qv::daemon {

RelayDial TunnelClientDial();

}  // namespace qv::daemon
