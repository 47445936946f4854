#include "qvd/frontdoor/relay/tunnel/loop.h"

namespace qv::tunnel {

base::SharedLoop& TheLoop() {
  // Never destroyed: sessions may still post to it while static objects of
  // a test program go away at exit.
  static base::SharedLoop* loop = new base::SharedLoop("tunnel");
  return *loop;
}

boost::asio::io_context& Loop() { return TheLoop().Context(); }

}  // namespace qv::tunnel
