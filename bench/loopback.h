// The benchmark programs' listening socket (loopback only, at a port the
// run script chose, with a backlog for the load generators' bursts) and
// the loop that hands its connections to the proxy.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "qvd/proxy/proxy.h"

namespace qv::bench {

// The socket, or -1 after saying why on standard error under who's name.
inline int ListenLoopback(int port, const std::string& who) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1024) != 0) {
    std::perror((who + ": listen").c_str());
    if (ls >= 0) close(ls);
    return -1;
  }
  return ls;
}

// Every connection on ls goes to the proxy as one of app.test's from a
// visitor on loopback; tls sets how its TLS is ended.
[[noreturn]] inline void ServeApp(int ls, qv::proxy::Proxy& p, const std::function<void(qv::frontdoor::Conn&)>& tls) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(ls, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    qv::frontdoor::Conn c;
    c.conn = qv::frontdoor::SocketStream(fd);
    c.project = "app";
    c.hostname = "app.test";
    c.visitor_ip = "127.0.0.1";
    tls(c);
    p.ServeFrontdoor(std::move(c));
  }
}

}  // namespace qv::bench
