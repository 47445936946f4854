// Loopback ports for the tunnel tests: one held open, and a first port
// whose next few are free, picked apart per test process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::remotes::testing {

// A listener on 127.0.0.1:port, or -1 when the port is taken.
inline int Held(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
inline int PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}
// A first port whose next few are free now.
inline int FreeRun() {
  for (int p = 40000 + (::getpid() % 2000) * 10; p < 65000; p += 10) {
    int a = Held(p), b = Held(p + 1);
    bool ok = a >= 0 && b >= 0;
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (ok) return p;
  }
  return 0;
}

}  // namespace qv::remotes::testing
