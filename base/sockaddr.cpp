/*
 * Reads a sockaddr_storage through the IPv4 or IPv6 layout that its family field selects.
 * HostPortText builds on IPText and takes an empty IP as the sign of an unsupported family, so
 * port -1 never reaches its text.
 */
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qv::base {

std::string IPText(const sockaddr_storage& ss) {
  // Zeroed, so a family that neither branch handles gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

std::string HostPortText(const sockaddr_storage& ss) {
  std::string ip = IPText(ss);
  if (ip.empty()) return "";
  std::string port = std::to_string(PortOf(ss));
  // Brackets keep the port's colon apart from those inside an IPv6 address.
  return ss.ss_family == AF_INET6 ? "[" + ip + "]:" + port : ip + ":" + port;
}

bool SockAddr(int fd, bool peer, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  socklen_t len = sizeof *out;
  auto* sa = reinterpret_cast<sockaddr*>(out);
  return (peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) == 0;
}

}  // namespace qv::base
