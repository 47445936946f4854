#include "qvd/net/firewall.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "qvd/net/golden_test_util.h"
#include "testing/temp_dir.h"

namespace qv::net {
namespace {

AddrPort ap(const char* text) { return *ParseAddrPort(text).v4; }

TEST(EgressRules, GoldenTablesForSeveralAppSets) {
  // No resolvers: neither the set dns4 nor the DNS rule; two app bridges,
  // the first with a host service.
  EgressInputs plain;
  plain.host.on_link = {"192.168.1.0/24"};
  plain.host.bridges = {"quorvane-a000", "quorvane-a001"};
  plain.host_services[0] = ap("192.168.1.20:5432");
  testutil::ExpectGolden("egress-no-resolvers.nft", EgressRules(plain));

  // Bridges that are not app bridges get only their same-bridge accept,
  // and BuildKit's bridge is never named.
  EgressInputs others;
  others.host.resolvers = {"192.168.1.1", "203.0.113.53"};
  others.host.bridges = {"quorvane-bld0", "quorvane-bldk", "quorvane-a254", "quorvane-a07", "quorvane-a002"};
  testutil::ExpectGolden("egress-non-app-bridges.nft", EgressRules(others));

  // The import relay opens the postgres address to the gateway's port; a
  // LAN front comes after the host service in the reach rules.
  EgressInputs relay;
  relay.host.resolvers = {"192.168.1.1"};
  relay.host.on_link = {"192.168.1.0/24", "172.20.0.0/16"};
  relay.host.bridges = {"quorvane-a005", "quorvane-a009"};
  relay.import_relays[5] = 40123;
  relay.host_services[5] = ap("192.168.1.20:5432");
  relay.lan_fronts[5] = ap("192.168.1.2:8443");
  relay.import_relays[7] = 40999;  // no bridge for 7: no rule
  testutil::ExpectGolden("egress-import-relay.nft", EgressRules(relay));

  // No bridges at all: only what is emitted always.
  testutil::ExpectGolden("egress-no-bridges.nft", EgressRules(EgressInputs{}));
}

TEST(FrontRules, GoldenTablesForUID0LoopbackAndPairs) {
  FrontAccess root;  // no separate front: only root reaches the apps
  root.Pairs = {{"10.92.3.7", 3000}};
  root.Loopback = std::vector<uint16_t>{80};
  testutil::ExpectGolden("front-uid0.nft", FrontRules(root));

  FrontAccess front;
  front.UID = 1234;
  front.Pairs = {{"10.92.3.7", 3000}, {"10.92.3.250", 5432}, {"192.168.1.5", 80}, {"10.92.3.7", 0},
                 {"::ffff:10.92.1.9", 8080}, {"10.92.3.7", 3000}, {"10.92.0.2", 8080}};
  front.Loopback = std::vector<uint16_t>{443, 0, 80, 443};
  testutil::ExpectGolden("front-pairs-loopback.nft", FrontRules(front));

  FrontAccess empty_loop;
  empty_loop.UID = 1234;
  empty_loop.Loopback = std::vector<uint16_t>{};
  testutil::ExpectGolden("front-empty-loopback.nft", FrontRules(empty_loop));

  FrontAccess no_loop;
  no_loop.UID = 1234;
  no_loop.Pairs = {{"10.92.3.7", 3000}};
  testutil::ExpectGolden("front-no-loopback.nft", FrontRules(no_loop));
}

TEST(FrontRules, PairsKeepOnlyAppAddressesBelow248WithAPort) {
  FrontAccess f;
  f.UID = 5;
  f.Pairs = {{"10.92.3.250", 5432}, {"192.168.1.5", 80}, {"10.92.3.7", 0}, {"::ffff:10.92.3.7", 3000},
             {"10.92.3.7", 3000}, {"10.92.1.1", 22}, {"fe80::1", 80}, {"nonsense", 80}, {"::ffff:a5c:203", 443}};
  std::vector<std::string> got;
  for (const auto& p : FrontPairs(f)) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.92.1.1:22", "10.92.2.3:443", "10.92.3.7:3000"}));
}

struct Loads {
  std::vector<std::string> texts;
  bool fail = false;
};

FirewallConfig fakeConfig(const std::string& run_dir, Loads& loads, HostFacts facts = {}) {
  FirewallConfig c;
  c.run_dir = run_dir;
  c.host = [facts](const base::Context&) -> base::Result<HostFacts> { return facts; };
  c.load = [&loads](const base::Context&, const std::string& text) -> base::Status {
    loads.texts.push_back(text);
    if (loads.fail) return base::New("runtime: nft table inet quorvane: exit status 1: refused");
    return base::Ok();
  };
  return c;
}

TEST(Firewall, HostServicesAreCheckedStoredAndKeptWhenTheLoadFails) {
  testing::TempDir dir("qvnet");
  Loads loads;
  HostFacts facts;
  facts.bridges = {"quorvane-a003"};
  Firewall fw(fakeConfig(dir / "run", loads, facts));
  // 127.0.0.1 is not a host service: dropped, the rest kept.
  loads.fail = true;
  base::Status st = fw.SetHostServices({}, {{3, ap("192.168.1.20:5432")}, {4, ap("127.0.0.1:80")}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("refused"), std::string::npos);
  EXPECT_EQ(dir.Read("run/host-services.json"), R"({"3":"192.168.1.20:5432"})");
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "run/host-services.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The state survived the failed load: the next apply carries it.
  loads.fail = false;
  ASSERT_TRUE(fw.ApplyEgress({}));
  ASSERT_EQ(loads.texts.size(), 2u);
  EXPECT_NE(loads.texts[1].find("ip daddr 192.168.1.20 tcp dport 5432 accept"), std::string::npos);
  EXPECT_EQ(loads.texts[1].find("127.0.0.1"), std::string::npos);
}

TEST(Firewall, AHostServicesFileThatCannotBeReplacedIsEmptied) {
  testing::TempDir dir("qvnet");
  Loads loads;
  HostFacts facts;
  facts.bridges = {"quorvane-a003"};
  Firewall fw(fakeConfig(dir / "run", loads, facts));
  ASSERT_TRUE(fw.SetHostServices({}, {{3, ap("192.168.1.20:5432")}}));
  base::testing::SetAtomicWriteHook([](std::string_view step, const std::string&) -> base::Status {
    if (step == "rename") return base::New("rename refused");
    return base::Ok();
  });
  base::Status st = fw.SetHostServices({}, {{3, ap("192.168.1.30:5432")}});
  base::testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("runtime: host services: ", 0), 0u) << st.error().Message();
  // The old opening is not left in the file; the table has the new one.
  EXPECT_EQ(dir.Read("run/host-services.json"), "{}");
  EXPECT_NE(loads.texts.back().find("ip daddr 192.168.1.30 tcp dport 5432 accept"), std::string::npos);
}

TEST(Firewall, BeforeAnySetterTheFilesAreTheSource) {
  testing::TempDir dir("qvnet");
  Loads loads;
  HostFacts facts;
  facts.bridges = {"quorvane-a001", "quorvane-a002"};
  // Members named with a negative number or a word, or holding loopback,
  // are skipped without an error.
  dir.Write("run/host-services.json", R"({"-1":"192.168.1.20:80","x":"192.168.1.20:80","2":"127.0.0.1:80"})");
  dir.Write("run/lan-fronts.json", R"({"1":"192.168.1.9:8443","2":"8.8.8.8:443"})");
  Firewall fw(fakeConfig(dir / "run", loads, facts));
  ASSERT_TRUE(fw.ApplyEgress({}));
  ASSERT_EQ(loads.texts.size(), 1u);
  EXPECT_EQ(loads.texts[0].find("192.168.1.20"), std::string::npos);
  EXPECT_NE(loads.texts[0].find("iifname \"quorvane-a001\" ip saddr & 0.0.0.248 != 0.0.0.248"), std::string::npos);
  EXPECT_EQ(loads.texts[0].find("8.8.8.8"), std::string::npos);

  // The file is read again on every apply until a setter ran.
  dir.Write("run/host-services.json", R"({"2":"192.168.1.20:80"})");
  ASSERT_TRUE(fw.ApplyEgress({}));
  EXPECT_NE(loads.texts[1].find("ip daddr 192.168.1.20 tcp dport 80 accept"), std::string::npos);

  // A file that is not JSON stops the apply before anything is loaded.
  dir.Write("run/host-services.json", "{");
  base::Status st = fw.ApplyEgress({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("runtime: host services " + (dir / "run/host-services.json"), 0), 0u)
      << st.error().Message();
  EXPECT_EQ(loads.texts.size(), 2u);
}

TEST(Firewall, LANFrontsKeepOnlyPrivateAddresses) {
  testing::TempDir dir("qvnet");
  Loads loads;
  HostFacts facts;
  facts.bridges = {"quorvane-a001", "quorvane-a002"};
  Firewall fw(fakeConfig(dir / "run", loads, facts));
  ASSERT_TRUE(fw.SetLANFronts({}, {{1, ap("192.168.1.9:8443")}, {2, ap("8.8.8.8:443")}, {-1, ap("10.0.0.1:80")}}));
  EXPECT_EQ(dir.Read("run/lan-fronts.json"), R"({"1":"192.168.1.9:8443"})");
  EXPECT_NE(loads.texts.back().find("iifname \"quorvane-a001\" ip saddr & 0.0.0.248 != 0.0.0.248 ip saddr != "
                                    "10.92.1.241 ip saddr != 10.92.1.242 ip daddr 192.168.1.9 tcp dport 8443 accept"),
            std::string::npos);
  EXPECT_EQ(loads.texts.back().find("8.8.8.8"), std::string::npos);
}

TEST(Firewall, ImportRelayComesAndGoes) {
  testing::TempDir dir("qvnet");
  Loads loads;
  HostFacts facts;
  facts.bridges = {"quorvane-a006"};
  Firewall fw(fakeConfig(dir / "run", loads, facts));
  const std::string rule = "iifname \"quorvane-a006\" ip saddr 10.92.6.250 ip daddr 10.92.6.1 tcp dport 41000 accept";
  ASSERT_TRUE(fw.SetImportRelay({}, 6, 41000));
  EXPECT_NE(loads.texts.back().find(rule), std::string::npos);
  ASSERT_TRUE(fw.SetImportRelay({}, 6, 0));
  EXPECT_EQ(loads.texts.back().find(rule), std::string::npos);
}

TEST(Firewall, AHostFactFailureLoadsNothing) {
  testing::TempDir dir("qvnet");
  Loads loads;
  FirewallConfig c = fakeConfig(dir / "run", loads);
  c.host = [](const base::Context&) -> base::Result<HostFacts> { return base::New("runtime: ip link: broken"); };
  Firewall fw(c);
  base::Status st = fw.ApplyEgress({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runtime: ip link: broken");
  EXPECT_TRUE(loads.texts.empty());
}

}  // namespace
}  // namespace qv::net
