// The benchmark programs' listening socket: loopback only, at a port the
// run script chose, with a backlog for the load generators' bursts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace qv::bench
