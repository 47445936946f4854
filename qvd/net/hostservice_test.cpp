/*
 * Tests the canonical form, then drives HostNet into a real Firewall whose host facts and rule
 * loading are lambdas. That way the rule text and the saved JSON can be compared without loading
 * any rules into the system.
 */
#include "qvd/net/hostservice.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "qvd/net/firewall.h"
#include "qvd/net/hostfacts.h"
#include "testing/temp_dir.h"

namespace qv::net {
namespace {

TEST(HostService, CanonicalFormOrTheRefusal) {
  EXPECT_EQ(*CanonicalHostService(" 192.168.1.10:5432 "), "192.168.1.10:5432");
  EXPECT_EQ(*CanonicalHostService("   "), "");
  EXPECT_EQ(*CanonicalHostService(""), "");
  for (const char* bad : {"127.0.0.1:5432", "10.92.3.1:80", "169.254.1.1:80", "0.0.0.0:80", "[::1]:80",
                          "2001:db8::1", "192.168.1.10"}) {
    auto v = CanonicalHostService(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(base::Is(v.error(), ErrHostService)) << bad;
  }
}

TEST(HostService, PushCarriesEveryAppWithAnIndexAndLogsTheDropped) {
  testing::TempDir dir("qvnet");
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it is taken out again below before lines goes away.
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::string> loads;
  FirewallConfig c;
  c.run_dir = dir / "run";
  c.host = [](const base::Context&) -> base::Result<HostFacts> {
    HostFacts h;
    h.bridges = {"quorvane-a000", "quorvane-a001", "quorvane-a002"};
    return h;
  };
  c.load = [&](const base::Context&, const std::string& t) -> base::Status {
    loads.push_back(t);
    return base::Ok();
  };
  auto fw = std::make_shared<Firewall>(c);
  std::vector<HostServiceEntry> records = {
      {"with", 0, "192.168.1.10:5432"},
      {"no-index", std::nullopt, "192.168.1.11:5432"},  // left out until it has an index
      {"none", 1, ""},
      {"stale", 2, "127.0.0.1:5432"},  // stored before the check refused it
  };
  // records is captured by reference, so the change made further down reaches the next Apply.
  HostNet hn([&] { return records; },
             [fw](const base::Context& ctx, const std::map<int, AddrPort>& m) { return fw->SetHostServices(ctx, m); },
             base::Logger("qvd: "));
  ASSERT_TRUE(hn.Apply({}));
  base::SetLogSink(nullptr);
  EXPECT_EQ(dir.Read("run/host-services.json"), R"({"0":"192.168.1.10:5432"})");
  ASSERT_EQ(loads.size(), 1u);
  // The mask leaves out sources whose last byte is 248 to 255: 250 & 248 is 248 and does not
  // match, while 10 & 248 is 8 and does.
  EXPECT_NE(loads[0].find("iifname \"quorvane-a000\" ip saddr & 0.0.0.248 != 0.0.0.248 ip saddr != 10.92.0.241 "
                          "ip saddr != 10.92.0.242 ip daddr 192.168.1.10 tcp dport 5432 accept"),
            std::string::npos);
  EXPECT_EQ(loads[0].find("192.168.1.11"), std::string::npos);
  // Only the refused address is logged; the app without an index and the one without a host
  // service are left out silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qvd: host service \"127.0.0.1:5432\" of stale dropped from the firewall: not an address "
                          "an app may reach"),
            std::string::npos);

  // Clearing it: the next push leaves the app out.
  records[0].host_service = "";
  ASSERT_TRUE(hn.Apply({}));
  // An empty map is still pushed and saved, which is what takes the old opening away.
  EXPECT_EQ(dir.Read("run/host-services.json"), "{}");
  EXPECT_EQ(loads[1].find("192.168.1.10"), std::string::npos);
}

}  // namespace
}  // namespace qv::net
