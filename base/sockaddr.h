// Socket addresses as text: the forms logs, headers and records carry.
#pragma once

#include <sys/socket.h>

#include <string>

namespace qv::base {

// The numeric IP of an IPv4 or IPv6 address ("" for any other family).
std::string IPText(const sockaddr_storage& ss);
// The port of an IPv4 or IPv6 address, -1 for any other family.
int PortOf(const sockaddr_storage& ss);
// "1.2.3.4:80" or "[::1]:80"; "" for any other family.
std::string HostPortText(const sockaddr_storage& ss);
// The socket's own address (peer false) or its peer's; false when the
// call fails.
bool SockAddr(int fd, bool peer, sockaddr_storage* out);

}  // namespace qv::base
