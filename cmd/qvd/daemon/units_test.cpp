/*
 * Compares the generated unit and policy texts byte for byte with files under testdata, and runs
 * the resolver filter over a table of small configurations. The paths are relative, so the tests
 * must run from the folder that holds testdata. The filter's result also feeds the front unit's
 * text, so a change to it can fail both tests.
 */
#include "cmd/qvd/daemon/units.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv::daemon {
namespace {

// A missing or empty file records a failure but doesn't stop the test; the caller then compares
// against "".
std::string Golden(const std::string& name) {
  std::ifstream f("testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << "missing testdata/" << name;
  return ss.str();
}

TEST(Units, PrintedTextsMatchTheirGoldenFiles) {
  EXPECT_EQ(DaemonUnit("/usr/local/bin/quorvane-daemon", ""), Golden("daemon.unit"));
  EXPECT_EQ(DaemonUnit("/usr/local/bin/quorvane-daemon", "/etc/q.json"), Golden("daemon-config.unit"));
  EXPECT_EQ(FrontUnit("/usr/local/bin/quorvane-front", "/run/quorvane/front/front.sock",
                      LANResolvers(Golden("resolv.conf"))),
            Golden("front.unit"));
  EXPECT_EQ(PolkitPolicy(), Golden("polkit.policy"));
}

TEST(Units, FrontUnitWithoutResolversAllowsOnlyTheFixedAddresses) {
  std::string unit = FrontUnit("/p/quorvane-front", "/s", {});
  // The newlines on both sides pin the whole line, so an extra address at its end would fail.
  EXPECT_NE(unit.find("\nIPAddressAllow=127.0.0.0/8 ::1 10.92.0.0/16\n"), std::string::npos);
  EXPECT_NE(unit.find("\nIPAddressDeny=10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 fc00::/7 fe80::/10\n"),
            std::string::npos);
  // The fixed list is copied, never extended.
  (void)FrontUnit("/p", "/s", {"10.1.1.1"});
  EXPECT_EQ(FrontAllow.size(), 3u);
}

TEST(Units, LANResolvers) {
  struct Case {
    std::string conf;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nameserver 192.168.1.1\nnameserver 8.8.8.8\nnameserver 127.0.0.53\nnameserver 192.168.1.1\n",
       {"192.168.1.1"}},
      {"nameserver fe80::1%eth0\n", {"fe80::1"}},
      {"nameserver ::ffff:10.0.0.2\n", {"10.0.0.2"}},
      {"nameserver fd12:3456::53\nnameserver 2001:db8::1\n", {"fd12:3456::53"}},
      {"nameserver 169.254.1.1\nnameserver 172.31.0.1\nnameserver 172.32.0.1", {"169.254.1.1", "172.31.0.1"}},
      {"Nameserver 10.0.0.1\nnameserver\n#nameserver 10.0.0.3\nnameserver not-an-address\n", {}},
      {"nameserver 10.0.0.1%eth0\n", {}},
      {"", {}},
      // A line too long to read ends the reading; what came before stays.
      {"nameserver 10.0.0.1\n# " + std::string(70 * 1024, 'x') + "\nnameserver 10.0.0.2\n", {"10.0.0.1"}},
  };
  // The label is cut because one input exceeds 70 KiB.
  for (const auto& c : cases) EXPECT_EQ(LANResolvers(c.conf), c.want) << c.conf.substr(0, 80);
}

}  // namespace
}  // namespace qv::daemon
