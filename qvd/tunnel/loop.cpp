#include "qvd/tunnel/loop.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace qv::tunnel {

boost::asio::io_context& Loop() {
  // Never destroyed: sessions may still post to it while static objects of
  // a test program go away at exit.
  static boost::asio::io_context* ioc = [] {
    auto* c = new boost::asio::io_context(1);
    std::thread([c] {
      auto guard = boost::asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *ioc;
}

}  // namespace qv::tunnel
