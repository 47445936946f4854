// The tunnel's own event loop: one thread that runs the TLS sockets, the
// multiplexer's timers and every completion handler the tunnel calls, so a
// handler never runs inside the lock of the code that completed it.
#pragma once

#include <boost/asio/io_context.hpp>

#include "base/shared_loop.h"

namespace qv::tunnel {

boost::asio::io_context& Loop();

// Each owner of tunnel sessions (the daemon, a test's relay) holds the loop
// for as long as it uses it; the last one's release waits for the loop's
// work to end.
base::SharedLoop& TheLoop();

}  // namespace qv::tunnel
