/*
 * Tests the address rules, the ip output parsers, the resolver choice and the route_localnet guard
 * on fixed text and on files in a temporary folder, so the ip command is not run. ResolversFrom
 * takes its host check as a function, which lets a test decide which addresses belong to the host.
 * Resolvers and WriteResolvConf go through the real HostAddr instead.
 */
#include "qvd/net/hostfacts.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qv::net {
namespace {

TEST(HostServiceAddr, AcceptsLanAndHostAddressesRefusesTheRest) {
  for (const char* ok : {"192.168.1.20:5432", "  192.168.1.20:5432\t", "8.8.4.4:53", "10.1.2.3:80", "172.16.0.9:22"}) {
    auto a = HostServiceAddr(ok);
    ASSERT_TRUE(a) << ok;
  }
  // Blanks and the port's leading zero are gone because the text is rebuilt from the parsed value.
  EXPECT_EQ(HostServiceAddr(" 192.168.1.20:05432 ")->String(), "192.168.1.20:5432");
  for (const char* bad : {"127.0.0.1:80", "10.92.1.5:80", "10.93.0.2:80", "10.91.7.7:80", "168.63.129.16:80",
                          "169.254.169.254:80", "224.0.0.1:80", "0.1.2.3:80", "0.0.0.0:80", "255.255.255.255:80",
                          "240.0.0.1:80", "100.100.100.200:80", "192.0.0.192:80", "192.168.1.20:0",
                          "[::1]:80", "[::ffff:192.168.1.20]:80", "[2001:db8::1]:5432", "192.168.1.20",
                          "192.168.01.20:80", "192.168.1.20:65536", "host:80", ""}) {
    auto a = HostServiceAddr(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(base::Is(a.error(), ErrHostService)) << bad;
    EXPECT_EQ(a.error().Message(), "runtime: not a host service address");
  }
}

TEST(LanFrontAddr, OnlyPrivateAddressesWithAPort) {
  EXPECT_TRUE(LanFrontAddr(*ParseAddrPort("192.168.1.2:8443").v4));
  EXPECT_TRUE(LanFrontAddr(*ParseAddrPort("10.0.0.2:443").v4));
  EXPECT_FALSE(LanFrontAddr(*ParseAddrPort("8.8.8.8:443").v4));
  // Port 0 parses, so v4 is set and the refusal comes from LanFrontAddr itself. The dereference in
  // these lines needs text that ParseAddrPort accepts.
  EXPECT_FALSE(LanFrontAddr(*ParseAddrPort("192.168.1.2:0").v4));
}

TEST(HostFacts, BridgesAndOnLinkPrefixesFromIpOutput) {
  // docker0 has a foreign name, quorvane-a0001 is one character too long, and the line "8:" has a
  // single field; quorvane-bldk must lose its @if2.
  const char* links =
      "3: quorvane-a000: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n"
      "4: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500\n"
      "5: quorvane-bld0: <BROADCAST> mtu 1500\n"
      "6: quorvane-bldk@if2: <BROADCAST> mtu 1500\n"
      "7: quorvane-a0001: <BROADCAST> mtu 1500\n"
      "\n"
      "8:\n";
  EXPECT_EQ(ParseBridges(links), (std::vector<std::string>{"quorvane-a000", "quorvane-bld0", "quorvane-bldk"}));
  const char* routes =
      "10.92.3.0/24 dev quorvane-a003 proto kernel src 10.92.3.1\n"
      "192.168.1.0/24 dev eth0 proto kernel src 192.168.1.7\n"
      "172.20.5.9/16 dev eth1\n"
      "10.91.0.0/24 dev quorvane-bld0\n"
      "203.0.113.9 dev eth2\n"
      "default via 192.168.1.1 dev eth0\n"
      "\n";
  EXPECT_EQ(ParseOnLink(routes), (std::vector<std::string>{"192.168.1.0/24", "172.20.0.0/16"}));
}

TEST(Resolvers, FilesInOrderLoopbackOnlyFallsThrough) {
  testing::TempDir dir("qvnet");
  auto none = [](IPv4) { return false; };
  dir.Write("etc", "# stub resolver\nnameserver 127.0.0.53\noptions edns0\n");
  dir.Write("systemd", "nameserver 192.168.1.1\n");
  // The first file exists but yields only loopback, so the search must go on to the second.
  auto r = ResolversFrom(none, {dir / "etc", dir / "systemd"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"192.168.1.1"}));

  // The first file that yields one wins; later files are not read.
  dir.Write("first", "nameserver 192.168.7.7\nnameserver  10.0.0.2 \n");
  EXPECT_EQ(*ResolversFrom(none, {dir / "first", dir / "systemd"}),
            (std::vector<std::string>{"192.168.7.7", "10.0.0.2"}));

  // IPv6, a lone field, the host's own address and a missing file don't count.
  dir.Write("odd", "nameserver ::1\nnameserver 2001:db8::53\nnameserver\nnameserver 192.168.9.9\n");
  auto own = [](IPv4 a) { return a == IPv4::Of(192, 168, 9, 9); };
  // Every entry fails for a different reason: two are IPv6, one has no address and the last is
  // claimed by own.
  auto odd = ResolversFrom(own, {dir / "missing", dir / "odd"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "runtime: no upstream IPv4 resolver found (only one on this host?)");

  // Nothing usable anywhere: the public two.
  EXPECT_EQ(Resolvers({dir / "etc", dir / "missing"}), PublicResolvers());

  // A line over 64 KiB ends the file; what came before it counts.
  dir.Write("long", "nameserver 192.168.5.5\n# " + std::string(70000, 'x') + "\nnameserver 192.168.6.6\n");
  EXPECT_EQ(*ResolversFrom(none, {dir / "long"}), (std::vector<std::string>{"192.168.5.5"}));
}

TEST(Resolvers, TheSandboxFile) {
  testing::TempDir dir("qvnet");
  dir.Write("etc", "nameserver 127.0.0.53\n");
  dir.Write("systemd", "nameserver 192.168.1.1\nnameserver 192.168.1.2\n");
  // WriteResolvConf has to create run/quorvane itself, as nothing above does.
  ASSERT_TRUE(WriteResolvConf(dir / "run/quorvane/resolv.conf", {dir / "etc", dir / "systemd"}));
  EXPECT_EQ(dir.Read("run/quorvane/resolv.conf"),
            "# quorvane: upstream resolvers for sandboxes\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n");
}

TEST(RouteLocalnet, AnythingButZeroIsRefusedMissingIsSkipped) {
  testing::TempDir dir("qvnet");
  dir.Write("sys/net/ipv4/conf/default/route_localnet", "0\n");
  dir.Write("sys/net/ipv4/conf/all/route_localnet", "1\n");
  // eth9 has no file, which must not count as a failure.
  EXPECT_TRUE(CheckRouteLocalnet(dir.path(), {"default", "eth9"}));
  // default holds 0 and passes, so the error has to name the second interface, all.
  base::Status st = CheckRouteLocalnet(dir.path(), {"default", "all"});
  ASSERT_FALSE(st);
  // The concrete type survives inside the Status, so a caller can get at Setting() and need not
  // take the message apart.
  const auto* e = base::As<RouteLocalnetError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "runtime: net.ipv4.conf.all.route_localnet=1; sandboxes are not started until it is 0");
  EXPECT_EQ(e->Setting(), "net.ipv4.conf.all.route_localnet=1");
}

}  // namespace
}  // namespace qv::net
