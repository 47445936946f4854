/*
 * Checks the address plan through its public functions: the networks built for app indexes, the
 * CNI JSON made from them, the label text read back into a network, and the lookups of bridges and
 * service hosts. A Network is a plain value here, so the cases take one, change its fields and
 * hand it to ConfList or to the label writer. The JSON is held against golden files, so a change
 * to the generated text has to be matched there.
 */
#include "qvd/net/plan.h"

#include <gtest/gtest.h>

#include "qvd/net/golden_test_util.h"
#include "qvd/runtime/containerd.h"

namespace qv::net {
namespace {

TEST(AppNetwork, IndexesMapToTheirBridgeSubnetAndRange) {
  auto n0 = AppNetwork("abcdefgh", 0);
  ASSERT_TRUE(n0);
  EXPECT_EQ(n0->Name, "quorvane-app-abcdefgh");
  EXPECT_EQ(n0->Bridge, "quorvane-a000");
  EXPECT_EQ(n0->Subnet, "10.92.0.0/24");
  EXPECT_EQ(n0->RangeEnd, "10.92.0.239");
  EXPECT_EQ(n0->RangeStart, "");
  EXPECT_FALSE(n0->NoEgress);
  EXPECT_TRUE(n0->Validate());
  auto n253 = AppNetwork("abcdefgh", 253);
  ASSERT_TRUE(n253);
  EXPECT_EQ(n253->Bridge, "quorvane-a253");
  EXPECT_TRUE(n253->Validate());
  // The nearest values on either side of 0..253. The message carries the index as it was given,
  // sign included.
  for (int bad : {254, -1}) {
    auto n = AppNetwork("abcdefgh", bad);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "runtime: app network index " + std::to_string(bad) + " out of range");
  }
}

TEST(AppNetwork, ServiceRangeIsFrom240Up) {
  EXPECT_FALSE(ServiceRangeHeld("10.92.3.239"));
  EXPECT_TRUE(ServiceRangeHeld("10.92.3.240"));
  EXPECT_TRUE(ServiceRangeHeld("10.92.3.254"));
  // Text that is not a plain dotted IPv4 address is never in the range. That covers "0240" too,
  // although its digits read as 240.
  EXPECT_FALSE(ServiceRangeHeld("::1"));
  EXPECT_FALSE(ServiceRangeHeld("10.92.3.x"));
  EXPECT_FALSE(ServiceRangeHeld("10.92.3.0240"));
}

TEST(ConfList, GoldenForEgressNoEgressAndServiceRange) {
  auto app = AppNetwork("abcdefgh", 3);
  ASSERT_TRUE(app);
  testutil::ExpectGolden("conflist-egress.json", ConfList(*app));

  // No egress wins over port isolation: no masquerade, no hairpin, no
  // portIsolation key and no default route.
  Network closed = *app;
  closed.NoEgress = true;
  closed.PortIsolation = true;
  testutil::ExpectGolden("conflist-noegress.json", ConfList(closed));

  // A backend service: its one address as both bounds.
  auto svc = AppNetwork("abcdefgh", 4);
  ASSERT_TRUE(svc);
  svc->NoEgress = true;
  svc->RangeStart = svc->RangeEnd = "10.92.4.250";
  testutil::ExpectGolden("conflist-service.json", ConfList(*svc));

  // BuildKit's network keeps port isolation, since it has egress.
  testutil::ExpectGolden("conflist-buildkit.json", ConfList(BuildkitNetwork(), "/tmp/cni-data"));
}

TEST(NetworkLabel, ReadsBackWhatTheEngineWrites) {
  Network n;
  n.Name = "quorvane-app-abcdefgh";
  n.Bridge = "quorvane-a004";
  n.Subnet = "10.92.4.0/24";
  n.NoEgress = true;
  // Set only to show that it gets lost: the label does not carry it, so it reads back as false
  // below.
  n.PortIsolation = true;
  n.RangeStart = "10.92.4.250";
  n.RangeEnd = "10.92.4.250";
  // The writer belongs to the runtime package and the reader to this one, so the round trip fails
  // when just one of them changes the format.
  ParsedLabel l = ParseNetworkLabel(runtime::NetworkLabel(n));
  EXPECT_TRUE(l.usable);
  EXPECT_EQ(l.network.Name, n.Name);
  EXPECT_EQ(l.network.Bridge, n.Bridge);
  EXPECT_EQ(l.network.Subnet, n.Subnet);
  EXPECT_TRUE(l.network.NoEgress);
  EXPECT_FALSE(l.network.PortIsolation);
  EXPECT_EQ(l.network.RangeStart, "10.92.4.250");
  EXPECT_EQ(l.network.RangeEnd, "10.92.4.250");

  ParsedLabel plain = ParseNetworkLabel("quorvane-build|quorvane-bld0|10.91.0.0/24");
  EXPECT_TRUE(plain.usable);
  EXPECT_FALSE(plain.network.NoEgress);

  // Fields are judged by position: "noegress" counts only as the fourth, and a range must come
  // last, as the fourth or fifth. The bounds need a dash between them but are not checked as
  // addresses, so "a-b" and the two empty bounds of "-" are usable.
  struct Case {
    const char* label;
    bool usable;
  } cases[] = {
      {"n|quorvane-a001|10.92.1.0/24|range=10.92.1.2", false},           // no dash
      {"n|quorvane-a001|10.92.1.0/24|range=a-b|noegress", false},       // range not last
      {"n|quorvane-a001|10.92.1.0/24|x|noegress", false},               // noegress fifth
      {"n|quorvane-a001|10.92.1.0/24|noegress|range=a-b", true},
      {"n|quorvane-a001|10.92.1.0/24|range=-", true},
      {"n|quorvane-a001", false},
      {"n|quorvane-a001|10.92.1.0/24|noegress|range=a-b|x", false},
      {"n|docker0|10.92.1.0/24", false},                                // bridge fails Validate
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNetworkLabel(c.label).usable, c.usable) << c.label;
  // A label whose bridge fails the check is still returned.
  EXPECT_EQ(ParseNetworkLabel("n|docker0|10.92.1.0/24").network.Bridge, "docker0");
}

TEST(AppBridges, OnlyThreeDigitIndexesUpTo253) {
  EXPECT_EQ(AppBridgeIndex("quorvane-a000"), 0);
  EXPECT_EQ(AppBridgeIndex("quorvane-a253"), 253);
  EXPECT_EQ(AppBridgeIndex("quorvane-a254"), std::nullopt);
  EXPECT_EQ(AppBridgeIndex("quorvane-a07"), std::nullopt);
  EXPECT_EQ(AppBridgeIndex("quorvane-a0x1"), std::nullopt);
  EXPECT_EQ(AppBridgeIndex("quorvane-bld0"), std::nullopt);
  EXPECT_EQ(EgressBridges({"quorvane-a001", "quorvane-bldk", "quorvane-bld0"}),
            (std::vector<std::string>{"quorvane-a001", "quorvane-bld0"}));
}

TEST(ServiceHosts, AddressesAndCutOffHosts) {
  EXPECT_EQ(ServiceIP(3, "rest"), "10.92.3.248");
  EXPECT_EQ(ServiceIP(3, "functions"), "10.92.3.240");
  EXPECT_EQ(ServiceIP(3, "nope"), "");
  // Host 240 (functions) is absent because it has egress, and 248 (rest) because the list stops
  // below .248.
  EXPECT_EQ(CutOffHosts(), (std::vector<int>{241, 242}));
}

}  // namespace
}  // namespace qv::net
