/*
 * Checks the home network front door at two levels. The free functions that pick an address,
 * assign ports and vet mounts are called directly with literal inputs, and a whole Front is run
 * over a temporary folder through the Door fixture. The fixture replaces the host's addresses, the
 * clock and the binding of ports with members that a test changes between calls. Tests then
 * compare snapshots, URLs and the files under lan/, which outlive a Front, so opening a second one
 * on the same folder stands for a restart.
 */
#include "qvd/frontdoor/lan/store.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

using namespace std::chrono_literals;

const HostAddrs kHome{{"192.168.1.20", "fe80::1"}, {"127.0.0.1", "192.168.1.20", "fe80::1", "10.0.0.9"}};

TEST(LanStore, PickAddress) {
  EXPECT_EQ(*PickAddress("", kHome), "192.168.1.20");
  EXPECT_EQ(*PickAddress(" 10.0.0.9 ", kHome), "10.0.0.9");
  // An IPv4 address written in its IPv6-mapped form is reduced to plain IPv4 before it is looked
  // up.
  EXPECT_EQ(*PickAddress("::ffff:10.0.0.9", kHome), "10.0.0.9");
  for (const char* bad : {"8.8.8.8", "192.168.1.99", "fe80::1", "127.0.0.1", "x"})
    EXPECT_EQ(PickAddress(bad, kHome).error(), ErrAddress) << bad;
  // Candidates exist here, but a link-local IPv6 and a public address both drop out, which ends
  // the same way as having none.
  EXPECT_EQ(PickAddress("", HostAddrs{{"fe80::1", "8.8.8.8"}, {}}).error(), ErrNoAddress);
  EXPECT_EQ(PickAddress("", HostAddrs{}).error(), ErrNoAddress);
}

TEST(LanStore, AssignPortsKeepsPortsStable) {
  using P = std::map<std::string, int>;
  // With no main app named, the first app takes 443 and the others count up from 8443.
  P p = AssignPorts({}, {"a", "b"}, "");
  EXPECT_EQ(p, (P{{"a", 443}, {"b", 8443}}));
  // Naming b as main moves it to 443, and a, pushed out, takes the 8443 that b left.
  p = AssignPorts(p, {"a", "b"}, "b");
  EXPECT_EQ(p, (P{{"a", 8443}, {"b", 443}}));
  // A new app gets the next free port, 8444, and the ports already given don't move.
  p = AssignPorts(p, {"a", "b", "c"}, "b");
  EXPECT_EQ(p, (P{{"a", 8443}, {"b", 443}, {"c", 8444}}));
  // The app named as main is gone, so 443 falls to a. c stays on 8444 although 8443 is free again,
  // because its saved URL would otherwise change.
  p = AssignPorts(p, {"a", "c"}, "b");  // the main app deleted
  EXPECT_EQ(p, (P{{"a", 443}, {"c", 8444}}));
  // A saved port outside the scheme, here 80, isn't kept; b is given 8443 as if it were new.
  EXPECT_EQ(AssignPorts({{"a", 443}, {"b", 80}}, {"a", "b"}, ""), (P{{"a", 443}, {"b", 8443}}));
  EXPECT_TRUE(AssignPorts({{"a", 443}}, {}, "a").empty());
}

TEST(LanStore, MountChecks) {
  for (const char* ok : {"/globe", "/a/b.c", "/~x_-y", "/authx"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  // The last entry is 201 characters long with its slash and fails on length alone.
  for (const std::string& bad : std::vector<std::string>{"/", "/a/", "/a/../b", "/./a", "a", "/a b", "/" + std::string(200, 'x')})
    EXPECT_EQ(ValidPath(bad).error(), ErrMountPath) << bad;
  EXPECT_EQ(*ParseTarget(" 127.0.0.1:8080 "), "127.0.0.1:8080");
  EXPECT_EQ(*ParseTarget("[::1]:80"), "[::1]:80");
  // Only a literal loopback IP with a port from 1 to 65535 passes. Even localhost is refused, as
  // is an IPv6 address with a zone.
  for (const char* bad : {"localhost:8080", "127.0.0.1:0", "10.0.0.5:80", "[::1%lo]:80", "127.0.0.1", "127.0.0.1:99999"})
    EXPECT_EQ(ParseTarget(bad).error(), ErrMountTarget) << bad;
  const std::vector<Mount> have{{"p1", "/globe", "127.0.0.1:1", false}};
  // Gives the path that m collides with, an empty string when the mount is allowed, or the message
  // of another error.
  auto overlap = [&](const Mount& m) -> std::string {
    auto st = CheckMount(m, have);
    if (st) return "";
    auto* o = base::As<OverlapError>(st.error());
    return o ? o->with : st.error().Message();
  };
  // /auth/v1 is in no mount of have, so it is a reserved path, and a mount above it is refused as
  // well.
  EXPECT_EQ(overlap({"p1", "/auth", "127.0.0.1:2", false}), "/auth/v1");
  // Paths are compared by whole segments: /authx shares letters with /auth but isn't above
  // /auth/v1.
  EXPECT_EQ(overlap({"p1", "/authx", "127.0.0.1:2", false}), "");
  EXPECT_EQ(overlap({"p1", "/globe", "127.0.0.1:2", false}), "/globe");
  EXPECT_EQ(overlap({"p1", "/globe/x", "127.0.0.1:2", false}), "/globe");
  // The same path under another project is no overlap.
  EXPECT_EQ(overlap({"p2", "/globe", "127.0.0.1:2", false}), "");
}

// A store over a folder of its own, on the test's clock, whose binds listen
// on loopback and fail for the ports in refuse.
class Door : public ::testing::Test {
 protected:
  std::unique_ptr<Front> OpenStore(base::Err* warning = nullptr) {
    Config c;
    c.dir = dir_ / "lan";
    // Read at each call, so a test can change addrs_ while the store is open.
    c.addrs = [this]() -> base::Result<HostAddrs> { return addrs_; };
    c.bind = [this](const std::string& ip, int port) -> base::Result<std::shared_ptr<Listener>> {
      binds_.push_back(ip + ":" + std::to_string(port));
      if (refuse_.count(port)) return base::New("address already in use");
      return front::ListenTCP("127.0.0.1", 0);
    };
    c.now = [this] { return now_; };
    auto f = Front::Open(std::move(c));
    EXPECT_TRUE(IsOk(f));
    if (warning) *warning = f->warning;
    return std::move(f->front);
  }

  testing::TempDir dir_{"qv-lan"};
  HostAddrs addrs_ = kHome;
  std::set<int> refuse_;
  std::vector<std::string> binds_;
  Time now_ = Clock::now();
  const std::vector<std::string> apps_{"a", "b"};
};

TEST_F(Door, OffThenOnRestoresTheSameDoorAndARestartBringsItBack) {
  auto f = OpenStore();
  ASSERT_TRUE(f->On(apps_, apps_, Settings{.domain = "Twin.Lab.Example", .main = "b"}));
  View v = f->Snapshot();
  EXPECT_EQ(v.address, "192.168.1.20");
  EXPECT_EQ(v.domain, "twin.lab.example");
  EXPECT_EQ(v.ports, (std::map<std::string, int>{{"a", 8443}, {"b", 443}}));
  EXPECT_EQ(v.listening.size(), 2u);
  // 443 is the default port of https and is left out of the URL.
  EXPECT_EQ(f->URL("b"), "https://twin.lab.example");
  EXPECT_EQ(f->URL("a"), "https://twin.lab.example:8443");
  EXPECT_FALSE(v.gone);
  const std::string cert = v.cert;

  ASSERT_TRUE(f->Off());
  v = f->Snapshot();
  EXPECT_FALSE(v.on);
  EXPECT_TRUE(v.listening.empty());
  EXPECT_TRUE(v.cert.empty());
  EXPECT_EQ(f->URL("a"), "");
  EXPECT_NE(dir_.Read("lan/state.json").find(R"("on":false)"), std::string::npos);

  // Empty settings mean the saved ones: domain, main app and ports must all come back from before
  // Off.
  ASSERT_TRUE(f->On(apps_, apps_, Settings{}));
  v = f->Snapshot();
  EXPECT_EQ(v.address, "192.168.1.20");
  EXPECT_EQ(v.domain, "twin.lab.example");
  EXPECT_EQ(v.main, "b");
  EXPECT_EQ(v.ports, (std::map<std::string, int>{{"a", 8443}, {"b", 443}}));
  EXPECT_EQ(v.listening.size(), 2u);
  EXPECT_NE(v.cert, cert);  // a fresh leaf of the same authority
  const std::string ca = *f->CA();

  // A restart: the door comes back on with the same authority.
  f.reset();
  base::Err warning;
  f = OpenStore(&warning);
  EXPECT_FALSE(warning);
  v = f->Snapshot();
  EXPECT_TRUE(v.on);
  EXPECT_FALSE(v.cert.empty());
  EXPECT_EQ(*f->CA(), ca);
  // The second list holds the live apps. b is still known and keeps its port, but loses its
  // listener.
  ASSERT_TRUE(f->Sync(apps_, {"a"}));
  EXPECT_EQ(f->Snapshot().listening.count("a"), 1u);
  EXPECT_EQ(f->URL("b"), "");  // not live: no listener, though it has a port
  EXPECT_EQ(f->Snapshot().ports.at("b"), 443);
}

TEST_F(Door, ABindFailureLeavesEverythingAsItWas) {
  auto f = OpenStore();
  ASSERT_TRUE(f->On(apps_, apps_, Settings{}));
  const View before = f->Snapshot();
  const std::string file = dir_.Read("lan/state.json");
  const std::string ca = dir_.Read("lan/ca.pem");

  refuse_ = {8443};
  addrs_.def = {"10.0.0.9"};
  auto st = f->On({"a", "b", "c"}, {"a", "b", "c"}, Settings{.address = "10.0.0.9", .domain = "twin.lab.example"});
  ASSERT_FALSE(st);
  auto* be = base::As<BindError>(st.error());
  ASSERT_NE(be, nullptr) << st.error().Message();
  EXPECT_EQ(be->ip, "10.0.0.9");
  EXPECT_EQ(be->port, 8443);
  const View after = f->Snapshot();
  EXPECT_EQ(after.address, before.address);
  EXPECT_EQ(after.domain, "");
  EXPECT_FALSE(after.ca_new);
  EXPECT_EQ(after.ports, before.ports);
  EXPECT_EQ(after.listening, before.listening);
  EXPECT_EQ(after.cert, before.cert);
  EXPECT_EQ(dir_.Read("lan/state.json"), file);
  EXPECT_EQ(dir_.Read("lan/ca.pem"), ca);
  // The old listeners must still be open, so On can't close them before the new ones are all
  // bound.
  for (const auto& [id, l] : after.listening) EXPECT_FALSE(l->Closed()) << id;

  // Outside On a port that can't be bound is that app's problem alone.
  refuse_ = {8444};
  auto changed = f->Sync({"a", "b", "c"}, {"a", "b", "c"});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);  // a and b keep theirs; c has none
  View v = f->Snapshot();
  // The port stays assigned to c although the bind failed, so a later Sync tries the same one.
  EXPECT_EQ(v.ports.at("c"), 8444);
  EXPECT_EQ(v.listening.count("c"), 0u);
  ASSERT_EQ(v.bind_err.count("c"), 1u);
  EXPECT_EQ(base::As<BindError>(v.bind_err.at("c"))->port, 8444);
  refuse_.clear();
  // The retry binds c, which counts as a change and clears its error.
  EXPECT_TRUE(*f->Sync({"a", "b", "c"}, {"a", "b", "c"}));
  EXPECT_TRUE(f->Snapshot().bind_err.empty());
}

TEST_F(Door, RenewsWithinThirtyDaysOfTheEndOnly) {
  auto f = OpenStore();
  ASSERT_TRUE(f->On(apps_, apps_, Settings{}));
  const View v0 = f->Snapshot();
  // 31 days before the end is too early and 29 days is inside the window, so the limit lies
  // between the two.
  now_ = v0.leaf_end - 31 * 24h;
  EXPECT_FALSE(*f->Renew());
  EXPECT_EQ(f->Snapshot().cert, v0.cert);
  now_ = v0.leaf_end - 29 * 24h;
  EXPECT_TRUE(*f->Renew());
  const View v1 = f->Snapshot();
  EXPECT_NE(v1.cert, v0.cert);
  EXPECT_GT(v1.leaf_end, v0.leaf_end);
  ASSERT_TRUE(f->Off());
  // However far the clock moves, a door that is off has nothing to renew.
  now_ += 365 * 24h;
  EXPECT_FALSE(*f->Renew());
}

TEST_F(Door, AnotherHostNameMakesANewAuthorityFetchedOnce) {
  auto f = OpenStore();
  EXPECT_EQ(f->CA().error(), ErrNoCA);
  ASSERT_TRUE(f->On(apps_, apps_, Settings{}));
  const std::string first = *f->CA();
  // The authority is tied to the host name, so going from the bare address to a domain replaces it
  // and raises ca_new.
  ASSERT_TRUE(f->On(apps_, apps_, Settings{.domain = "twin.lab.example"}));
  EXPECT_TRUE(f->Snapshot().ca_new);
  const std::string second = *f->CA();
  EXPECT_NE(Fingerprint(first), Fingerprint(second));
  // Reading the authority through CA is what lowers ca_new, in memory and in the state file.
  EXPECT_FALSE(f->Snapshot().ca_new);
  EXPECT_EQ(dir_.Read("lan/state.json").find("ca_new"), std::string::npos);
  EXPECT_EQ(f->On(apps_, apps_, Settings{.domain = "bad_name.lab"}).error(), ErrCertFlags);
  EXPECT_EQ(f->On(apps_, apps_, Settings{.domain = "x.lab", .cert_pem = "c"}).error(), ErrCertFlags);
}

TEST_F(Door, Mounts) {
  auto f = OpenStore();
  const Mount m{"a", "/globe", " 127.0.0.1:8080 ", true};
  EXPECT_EQ(f->AddMount(m, nullptr).error(), ErrOff);
  EXPECT_EQ(f->RemoveMount("a", "/globe").error(), ErrNoMount);
  ASSERT_TRUE(f->On(apps_, apps_, Settings{}));
  // Stands in for the check whether a port is one of the program's own; a mount to such a port is
  // refused.
  auto own = [](const std::string&, int port) { return port == 9999; };
  auto st = f->AddMount({"a", "/x", "127.0.0.1:9999", false}, own);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<OwnPortError>(st.error()), nullptr);
  EXPECT_EQ(base::As<OwnPortError>(st.error())->target, "127.0.0.1:9999");
  ASSERT_TRUE(f->AddMount(m, own));
  // The target is stored as ParseTarget returns it, without the spaces around it.
  EXPECT_EQ(f->Snapshot().mounts.at(0).target, "127.0.0.1:8080");
  EXPECT_NE(dir_.Read("lan/state.json").find(R"("strip":true)"), std::string::npos);
  ASSERT_TRUE(f->Off());
  ASSERT_TRUE(f->Sync({"b"}, {"b"}));  // app a is gone, and so is its mount
  EXPECT_TRUE(f->Snapshot().mounts.empty());
}

TEST(LanView, URL) {
  View v;
  v.on = true;
  v.address = "192.168.1.20";
  v.ports = {{"m", 443}, {"o", 8443}};
  EXPECT_EQ(v.URL("m"), "https://192.168.1.20");
  EXPECT_EQ(v.URL("o"), "https://192.168.1.20:8443");
  EXPECT_EQ(v.URL("none"), "");
  // A domain takes the place of the address in the URL; the port rule stays the same.
  v.domain = "twin.lab.example";
  EXPECT_EQ(v.URL("o"), "https://twin.lab.example:8443");
  v.on = false;
  EXPECT_EQ(v.URL("m"), "");
}

}  // namespace
}  // namespace qv::lan
