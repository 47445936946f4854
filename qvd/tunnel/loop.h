// The tunnel's own event loop: one thread that runs the TLS sockets, the
// multiplexer's timers and every completion handler the tunnel calls, so a
// handler never runs inside the lock of the code that completed it.
#pragma once

#include <boost/asio/io_context.hpp>

namespace qv::tunnel {

boost::asio::io_context& Loop();

}  // namespace qv::tunnel
