// A TCP listener on 127.0.0.1 at a port of the kernel's choice, for tests
// that stand a server of their own, or one of the daemon's, on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::testing {

// The listening socket; port, when given, gets its port.
inline base::Result<base::Fd> ListenLoopback(int* port = nullptr) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.Get(), 16) != 0) {
    return base::SysErr("listen on loopback", errno);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nothing listens on now, for a server that takes its port
// as a number; 0 when none could be had. Another program may take it before
// the server binds it: such a server is started with a few tries.
inline int FreePort() {
  int port = 0;
  auto fd = ListenLoopback(&port);
  return fd ? port : 0;
}

}  // namespace qv::testing
