// The tunnels' own parts: the login's address, the local ports and the
// Studio's listeners.
#include "core/remotes/db_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/remotes/loopback_ports_test.h"
#include "core/remotes/studio.h"
#include "testing/status.h"

namespace qv::remotes {
namespace {

using testing::FreeRun;
using testing::Held;
using testing::PortOf;

TEST(DBLoginInfo, URLEscapesTheUserInformation) {
  DBLoginInfo l{"app_1", "p/a@ss:w", "shop"};
  EXPECT_EQ(l.URL(5433), "postgresql://app_1:p%2Fa%40ss%3Aw@127.0.0.1:5433/shop");
}

TEST(ListenLocal, TakesTheNextFreePortAndNamesATakenOne) {
  int first = FreeRun();
  ASSERT_NE(first, 0);
  int taken = Held(first);
  ASSERT_GE(taken, 0);
  auto next = ListenLocal(0, first, 5432);
  ASSERT_TRUE(IsOk(next));
  EXPECT_EQ(PortOf(*next), first + 1);
  ::close(*next);
  auto exact = ListenLocal(first, first, 5432);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().Message(),
            "Port " + std::to_string(first) + " on this computer is taken; choose another with --port.");
  ::close(taken);
}

TEST(StudioListen, APortTakenOnEitherLoopbackIsTaken) {
  int first = FreeRun();
  ASSERT_NE(first, 0);
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(first));
  sa.sin6_addr = in6addr_loopback;
  if (::bind(v6, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(v6, 1) != 0) {
    ::close(v6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto r = StudioListen(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Port " + std::to_string(first) + " on this computer is taken; choose another with --port.");
  ::close(v6);
  auto free = StudioListen(first);
  ASSERT_TRUE(IsOk(free));
  EXPECT_EQ(free->size(), 2u);
  for (int fd : *free) ::close(fd);
}

}  // namespace
}  // namespace qv::remotes
