/*
 * Checks the text forms on hand-built addresses of three families, then the socket lookup on a
 * loopback connection made within one thread. V4 and V6 fill a zeroed sockaddr_storage through the
 * family's own layout.
 */
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace qv::base {
namespace {

sockaddr_storage V4(const char* ip, int port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

sockaddr_storage V6(const char* ip, int port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

// The IPv4-mapped case pins that such an address keeps its IPv6 form and brackets; AF_UNIX stands
// in for families that have no IP.
TEST(SockAddr, TextOfEachFamily) {
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  struct Case {
    sockaddr_storage ss;
    std::string ip;
    int port;
    std::string host_port;
  } cases[] = {
      {V4("127.0.0.1", 8080), "127.0.0.1", 8080, "127.0.0.1:8080"},
      {V6("::1", 443), "::1", 443, "[::1]:443"},
      {V6("::ffff:10.0.0.1", 1), "::ffff:10.0.0.1", 1, "[::ffff:10.0.0.1]:1"},
      {unix_addr, "", -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPText(c.ss), c.ip);
    EXPECT_EQ(PortOf(c.ss), c.port);
    EXPECT_EQ(HostPortText(c.ss), c.host_port);
  }
}

TEST(SockAddr, ReadsOwnAndPeerAddressOfAConnectedSocket) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  // Port 0 lets the kernel choose a free port, which SockAddr reads back for connect to use.
  auto any = V4("127.0.0.1", 0);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(l, 1), 0);
  sockaddr_storage bound;
  ASSERT_TRUE(SockAddr(l, false, &bound));
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds with no accept, since the kernel completes the handshake for a listening socket.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
  sockaddr_storage peer;
  ASSERT_TRUE(SockAddr(c, true, &peer));
  EXPECT_EQ(HostPortText(peer), HostPortText(bound));
  EXPECT_FALSE(SockAddr(l, true, &peer));  // a listener has no peer
  close(c);
  close(l);
}

}  // namespace
}  // namespace qv::base
