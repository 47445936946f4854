// Attachment, firewall and clean-up against the real plugins, iptables and
// nftables, inside the private namespaces nstest_main made. An "outside"
// peer (standing for the internet) and a "LAN" peer are namespaces joined
// to the test's own namespace by veth pairs.
#include "qvd/net/ns_fixture_test.h"

#include <sys/syscall.h>

#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

#include "testing/status.h"

namespace qv::net {
namespace {

using namespace nstest;


TEST_F(NetNS, AppNetworksReachWhatTheFirewallAllowsAndNothingElse) {
  std::string outside = peer("o", "198.51.100.1", "203.0.113.2", false);
  std::string lan = peer("l", "192.168.77.1", "192.168.77.2", true);
  auto web = listenAt(outside, "203.0.113.2", 8080);
  auto db = listenAt(lan, "192.168.77.2", 5432);
  auto ssh = listenAt(lan, "192.168.77.2", 2222);
  auto gw = listenAt("", "0.0.0.0", 7000);        // a port of the host, on every address
  auto gate = listenAt("", "0.0.0.0", 3129);      // the sign-in gate's port
  ASSERT_GE(web->fd, 0);
  ASSERT_GE(db->fd, 0);
  ASSERT_GE(gw->fd, 0);
  ASSERT_GE(gate->fd, 0);

  auto n0 = AppNetwork("abcdefgh", 0);
  auto n1 = AppNetwork("ijklmnop", 1);
  ASSERT_TRUE(n0 && n1);
  n1->NoEgress = true;
  Attached& a = attach("quorvane-app-abcdefgh-1", *n0);
  ASSERT_FALSE(a.ip.empty());
  auto ip = ParseIPv4(a.ip);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->In(IPv4::Of(10, 92, 0, 0), 24) && ip->Byte(3) >= 2 && ip->Byte(3) <= 239) << a.ip;
  EXPECT_TRUE(exists(a.ns));

  Attached& b = attach("quorvane-app-ijklmnop-1", *n1);
  Attached& a2 = attach("quorvane-app-abcdefgh-2", *n0);
  Network auth = *n0;
  auth.NoEgress = true;
  auth.RangeStart = auth.RangeEnd = ServiceIP(0, "auth");
  Attached& svc = attach("quorvane-svc-abcdefgh-auth", auth);
  EXPECT_EQ(svc.ip, "10.92.0.249");
  auto ipb = ParseIPv4(b.ip);
  ASSERT_TRUE(ipb);
  EXPECT_TRUE(ipb->In(IPv4::Of(10, 92, 1, 0), 24)) << b.ip;
  auto lb = listenAt(b.ns, b.ip, 9000);
  auto la2 = listenAt(a2.ns, a2.ip, 9000);
  auto la = listenAt(a.ns, a.ip, 9000);

  // Without the egress table everything is routed: the gateway answers on
  // any port, and so do the other app and the LAN. What follows is the
  // table's doing.
  EXPECT_TRUE(connects(a.ns, "10.92.0.1", 7000));
  EXPECT_TRUE(connects(a.ns, b.ip, 9000));
  EXPECT_TRUE(connects(a.ns, "192.168.77.2", 5432));

  ASSERT_TRUE(fw_->ApplyEgress({}));
  EXPECT_FALSE(connects(a.ns, "10.92.0.1", 7000)) << "the gateway's other ports";
  EXPECT_FALSE(connects(a.ns, "10.92.0.1", 3129)) << "the gate is only for the sign-in service";
  EXPECT_TRUE(connects(a.ns, "203.0.113.2", 8080)) << "egress allowed";
  EXPECT_FALSE(connects(b.ns, "203.0.113.2", 8080)) << "egress off";
  EXPECT_TRUE(connects(a.ns, a2.ip, 9000)) << "its own bridge";
  EXPECT_FALSE(connects(a.ns, b.ip, 9000)) << "another app's network";
  EXPECT_FALSE(connects(b.ns, a.ip, 9000)) << "another app's network";
  EXPECT_FALSE(connects(a.ns, "192.168.77.2", 5432)) << "the machine's private ranges";
  EXPECT_TRUE(connects(svc.ns, "10.92.0.1", 3129)) << "the sign-in service reaches its gate";

  // The host service opens exactly its address and port, for its app only.
  ASSERT_TRUE(fw_->SetHostServices({}, {{0, *ParseAddrPort("192.168.77.2:5432").v4}}));
  EXPECT_TRUE(connects(a.ns, "192.168.77.2", 5432)) << "host service set";
  EXPECT_FALSE(connects(a.ns, "192.168.77.2", 2222)) << "another port of the host service's machine";
  EXPECT_FALSE(connects(b.ns, "192.168.77.2", 5432)) << "another app's host service";
  ASSERT_TRUE(fw_->SetHostServices({}, {}));
  EXPECT_FALSE(connects(a.ns, "192.168.77.2", 5432)) << "host service cleared";
}

// A Tailscale node's namespace reaches the internet and nothing of the
// machine: not the host's ports, not the LAN.
TEST_F(NetNS, TailscaleNodesReachOnlyTheInternet) {
  std::string outside = peer("o", "198.51.100.1", "203.0.113.2", false);
  std::string lan = peer("l", "192.168.77.1", "192.168.77.2", true);
  auto web = listenAt(outside, "203.0.113.2", 443);
  auto db = listenAt(lan, "192.168.77.2", 5432);
  auto host = listenAt("", "0.0.0.0", 7000);
  ASSERT_GE(web->fd, 0);
  ASSERT_GE(db->fd, 0);
  ASSERT_GE(host->fd, 0);
  Attached& one = attach("qvts-one", TailscaleNetwork());
  auto ip = ParseIPv4(one.ip);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->In(IPv4::Of(10, 94, 0, 0), 24)) << one.ip;

  ASSERT_TRUE(fw_->ApplyEgress({}));
  EXPECT_TRUE(connects(one.ns, "203.0.113.2", 443)) << "the internet";
  EXPECT_FALSE(connects(one.ns, "10.94.0.1", 7000)) << "the host through its gateway";
  EXPECT_FALSE(connects(one.ns, "198.51.100.1", 7000)) << "the host on another address";
  EXPECT_FALSE(connects(one.ns, "192.168.77.2", 5432)) << "the LAN";
}

TEST_F(NetNS, DetachReleasesNamespaceAddressAndMasquerade) {
  auto n0 = AppNetwork("abcdefgh", 0);
  ASSERT_TRUE(n0);
  Attached& a = attach("quorvane-app-abcdefgh-1", *n0);
  ASSERT_FALSE(a.ip.empty());
  const std::string lease = paths_.cni_data + "/" + n0->Name + "/" + a.ip;
  const std::string chain = MasqChain(n0->Name, a.id);
  std::string ns = a.ns;
  EXPECT_TRUE(exists(ns));
  EXPECT_TRUE(exists(lease));
  EXPECT_NE(natRules().find("-N " + chain), std::string::npos);
  ASSERT_TRUE(Detach({}, paths_, a));
  a = Attached{};
  EXPECT_FALSE(exists(ns));
  EXPECT_FALSE(exists(lease));
  std::string rules = natRules();
  EXPECT_EQ(rules.find(chain), std::string::npos) << rules;
  // Detaching again finds nothing left and is no error.
  Attached again = FromLabels(paths_, "quorvane-app-abcdefgh-1", ns, runtime::NetworkLabel(*n0));
  EXPECT_TRUE(Detach({}, paths_, again));
}


TEST_F(NetNS, ARefusedLoadLeavesThePreviousTable) {
  EgressInputs before;
  before.host.bridges = {"quorvane-a000"};
  before.host_services[0] = *ParseAddrPort("192.168.1.20:5432").v4;
  std::string good = EgressRules(before);
  ASSERT_TRUE(NftLoad({}, good));
  auto listed = run({"nft", "list", "table", "inet", "quorvane"});
  ASSERT_TRUE(listed);
  ASSERT_NE(listed->find("192.168.1.20"), std::string::npos);

  // The next text deletes the table and then fails on its last rule: the
  // whole run is refused, the deletion included.
  EgressInputs after;
  after.host.bridges = {"quorvane-a001"};
  std::string bad = EgressRules(after);
  size_t at = bad.rfind("counter drop");
  ASSERT_NE(at, std::string::npos);
  bad.replace(at, 12, "counter dorp");
  base::Status st = NftLoad({}, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("runtime: nft table inet quorvane: exit status 1: ", 0), 0u)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("dorp"), std::string::npos) << st.error().Message();
  EXPECT_EQ(run({"nft", "list", "table", "inet", "quorvane"}).value_or(""), *listed);

  // The front table the same way, beside it and untouched by it.
  FrontAccess f;
  f.UID = 4242;
  f.Pairs = {{"10.92.0.2", 8080}};
  f.Loopback = std::vector<uint16_t>{80};
  ASSERT_TRUE(fw_->SetFront({}, f));
  auto front = run({"nft", "list", "table", "inet", "quorvane-front"});
  ASSERT_TRUE(front);
  EXPECT_NE(front->find("10.92.0.2 . 8080"), std::string::npos);
  EXPECT_EQ(run({"nft", "list", "table", "inet", "quorvane"}).value_or(""), *listed);
}

// A TCP connection to ip (IPv4 or IPv6) and port opened by a thread that
// runs as uid; only that thread changes user (the raw call, not the
// process-wide one), and it ends with the probe. On loopback a connection
// that is let through is set up at once, so a short wait is enough.
bool connectsAs(int uid, const std::string& ip, int port) {
  bool ok = false;
  std::thread t([&] {
    if (uid != 0 && ::syscall(SYS_setresuid, uid, uid, uid) != 0) return;
    const bool v6 = ip.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(port));
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      *reinterpret_cast<sockaddr_in*>(&ss) = sa(ip, port);
      len = sizeof(sockaddr_in);
    }
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 400) == 1) {
        int err = 0;
        socklen_t el = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        ok = err == 0;
      }
    }
    ::close(fd);
  });
  t.join();
  return ok;
}

// A listener on [::1]:port, -1 when this namespace has no IPv6 loopback.
int listenV6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  a.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The front's user opens loopback TCP connections to the listed ports and
// to no other; root and the other users are never held back, and with no
// list the front's user is not either.
TEST_F(NetNS, TheFrontsUserReachesOnlyItsLoopbackPorts) {
  constexpr int kFront = 4242, kOther = 4343, kOpen = 7101, kShut = 7102;
  auto open4 = listenAt("", "127.0.0.1", kOpen);
  auto shut4 = listenAt("", "127.0.0.1", kShut);
  ASSERT_GE(open4->fd, 0);
  ASSERT_GE(shut4->fd, 0);
  Listener open6, shut6;
  open6.fd = listenV6(kOpen);
  shut6.fd = listenV6(kShut);
  const bool v6 = open6.fd >= 0 && shut6.fd >= 0;

  struct Case {
    const char* what;
    std::optional<std::vector<uint16_t>> loopback;
    bool open, shut;
  } cases[] = {
      {"no list", std::nullopt, true, true},
      {"one port listed", std::vector<uint16_t>{53, kOpen}, true, false},
      {"an empty list", std::vector<uint16_t>{}, false, false},
  };
  for (const Case& c : cases) {
    FrontAccess f;
    f.UID = kFront;
    f.Loopback = c.loopback;
    ASSERT_TRUE(fw_->SetFront({}, f)) << c.what;
    EXPECT_EQ(connectsAs(kFront, "127.0.0.1", kOpen), c.open) << c.what;
    EXPECT_EQ(connectsAs(kFront, "127.0.0.1", kShut), c.shut) << c.what;
    if (v6) {
      EXPECT_EQ(connectsAs(kFront, "::1", kOpen), c.open) << c.what;
      EXPECT_EQ(connectsAs(kFront, "::1", kShut), c.shut) << c.what;
    }
    EXPECT_TRUE(connectsAs(0, "127.0.0.1", kShut)) << c.what;
    EXPECT_TRUE(connectsAs(kOther, "127.0.0.1", kShut)) << c.what;
  }
  if (!v6) std::cout << "[ note ] no IPv6 loopback in this namespace: [::1] was not probed\n";
  ASSERT_TRUE(fw_->SetFront({}, FrontAccess{}));
}

TEST_F(NetNS, TheSweepRemovesOrphansAndSkipsLiveAndForeignChains) {
  auto n0 = AppNetwork("abcdefgh", 0);
  ASSERT_TRUE(n0);
  Attached& live = attach("quorvane-app-abcdefgh-1", *n0);
  Attached& gone = attach("quorvane-app-abcdefgh-2", *n0);
  ASSERT_TRUE(live.cni && gone.cni);
  const std::string gone_chain = MasqChain(n0->Name, gone.id), live_chain = MasqChain(n0->Name, live.id);

  // Its stop found a label it could not read: only the namespace went.
  Attached stopped = FromLabels(paths_, gone.id, gone.ns, "not|a label");
  EXPECT_FALSE(stopped.cni);
  std::string gone_ns = gone.ns;
  ASSERT_TRUE(Detach({}, paths_, stopped));
  EXPECT_FALSE(exists(gone_ns));
  gone = Attached{};
  ASSERT_NE(natRules().find("-N " + gone_chain), std::string::npos);

  // A chain named as the plugin names them, for a network that is not ours.
  const std::string foreign = MasqChain("cbr0", "quorvane-app-x");
  RUN("iptables", "-w", "-t", "nat", "-N", foreign);
  RUN("iptables", "-w", "-t", "nat", "-A", foreign, "-m", "comment", "--comment", "name: \"cbr0\" id: \"quorvane-app-x\"",
      "-j", "MASQUERADE");

  auto nat = IptablesNAT({});
  auto orphans = OrphanMasq(*nat, {live.id}, {"quorvane-app-"});
  ASSERT_TRUE(IsOk(orphans));
  ASSERT_EQ(*orphans, (std::vector<MasqPair>{{n0->Name, "quorvane-app-abcdefgh-2"}}));
  for (const auto& o : *orphans) ASSERT_TRUE(RemoveMasq(*nat, o.network, o.id));
  std::string rules = natRules();
  EXPECT_EQ(rules.find(gone_chain), std::string::npos) << rules;
  EXPECT_NE(rules.find("-N " + live_chain), std::string::npos);
  EXPECT_NE(rules.find("-j " + live_chain), std::string::npos);
  EXPECT_NE(rules.find("-N " + foreign), std::string::npos);
}

TEST_F(NetNS, RefusedNetworksChangeNothingOnTheHost) {
  auto links = [] { return run({"ip", "-o", "link", "show"}).value_or("?"); };
  auto entries = [](const std::string& d) {
    std::vector<std::string> out;
    auto r = run({"find", d, "-mindepth", "1"});
    if (r) out.push_back(*r);
    return out;
  };
  ASSERT_TRUE(base::MkdirAll(paths_.netns, 0711));
  const std::string links0 = links(), nat0 = natRules();

  // A bridge name the plan never gives.
  auto n = AppNetwork("abcdefgh", 0);
  ASSERT_TRUE(n);
  Network eth = *n;
  eth.Bridge = "eth0";
  auto a = Attach({}, paths_, "quorvane-app-abcdefgh-1", eth);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "runtime: bad network {Name:quorvane-app-abcdefgh Bridge:eth0 Subnet:10.92.0.0/24 NoEgress:false "
            "PortIsolation:false RangeStart: RangeEnd:10.92.0.239}");
  EXPECT_EQ(links(), links0);
  EXPECT_EQ(entries(paths_.netns), std::vector<std::string>{""});

  // No plugins where the setting says: the namespace made for it goes again.
  Paths none = paths_;
  none.cni_bin = *dir_ / "no-plugins";
  a = Attach({}, none, "quorvane-app-abcdefgh-1", *n);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("runtime: cni: cni: plugin folder " + none.cni_bin, 0), 0u)
      << a.error().Message();
  EXPECT_EQ(links(), links0);
  EXPECT_EQ(entries(paths_.netns), std::vector<std::string>{""});

  // An address range outside the subnet, which the address plugin would
  // refuse only after the bridge plugin made the bridge.
  Network range = *n;
  range.RangeStart = range.RangeEnd = "10.93.0.5";
  a = Attach({}, paths_, "quorvane-app-abcdefgh-1", range);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "runtime: bad network {Name:quorvane-app-abcdefgh Bridge:quorvane-a000 Subnet:10.92.0.0/24 "
            "NoEgress:false PortIsolation:false RangeStart:10.93.0.5 RangeEnd:10.93.0.5}");
  EXPECT_EQ(links(), links0);
  EXPECT_EQ(entries(paths_.netns), std::vector<std::string>{""});
  EXPECT_EQ(natRules(), nat0);
}

TEST_F(NetNS, AFailedSetUpIsUndone) {
  // The real plugins, but a firewall plugin that refuses every ADD: the
  // bridge and the address plugin have done their part by then.
  const std::string bin = *dir_ / "plugins";
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  for (const char* p : {"bridge", "host-local", "loopback"})
    ASSERT_EQ(::symlink((cniBin() + "/" + p).c_str(), (bin + "/" + p).c_str()), 0);
  dir_->Write("plugins/firewall",
              "#!/bin/sh\ncat >/dev/null\n[ \"$CNI_COMMAND\" = DEL ] && exit 0\n"
              "echo '{\"cniVersion\":\"1.0.0\",\"code\":100,\"msg\":\"refused by the test\"}'\nexit 1\n",
              0755);
  Paths p = paths_;
  p.cni_bin = bin;
  auto n = AppNetwork("abcdefgh", 0);
  ASSERT_TRUE(n);
  auto a = Attach({}, p, "quorvane-app-abcdefgh-1", *n);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("runtime: cni setup on quorvane-app-abcdefgh: ", 0), 0u) << a.error().Message();
  EXPECT_NE(a.error().Message().find("refused by the test"), std::string::npos) << a.error().Message();
  EXPECT_EQ(run({"find", paths_.netns, "-mindepth", "1"}).value_or("?"), "");
  EXPECT_EQ(run({"find", paths_.cni_data, "-type", "f", "-name", "10.*"}).value_or("?"), "");
  EXPECT_EQ(run({"find", paths_.cni_cache, "-type", "f"}).value_or(""), "");
  std::string nat = natRules();
  EXPECT_EQ(nat.find(MasqChain(n->Name, "quorvane-app-abcdefgh-1")), std::string::npos) << nat;
}

TEST_F(NetNS, AKilledDaemonsAddressesAreReleasedBeforeTheirIdsAttachAgain) {
  // A daemon killed with its containers attached: their reservations,
  // namespaces and chains stay, and the next attach of the same id is
  // refused ("duplicate allocation is not allowed").
  auto n = AppNetwork("abcdefgh", 3);
  ASSERT_TRUE(n);
  const std::string killed = "quorvane-app-abcdefgh-r1", older = "quorvane-app-abcdefgh-r0",
                    live = "quorvane-app-abcdefgh-r2";
  Attached& k = attach(killed, *n);
  Attached& l = attach(live, *n);
  ASSERT_FALSE(k.ip.empty());
  const std::string killed_ip = k.ip, killed_ns = k.ns, store = paths_.cni_data + "/" + n->Name;
  attached_.erase(attached_.begin());  // never detached
  // An earlier release's set-up record names no plugins: only its
  // reservation tells of it. Another program's reservation is left alone.
  dir_->Write("cni/networks/" + n->Name + "/10.92.3.200", older + "\r\neth0");
  dir_->Write("cni/networks/" + n->Name + "/10.92.3.201", "someone-else-1\r\neth0");

  runtime::HostSeams s = Seams(fw_, paths_);
  ASSERT_TRUE(s.orphanAddresses);
  runtime::LeftoverResult r = s.orphanAddresses({}, {live}, {"quorvane-app-"});
  EXPECT_TRUE(r.Error.IsNil()) << r.Error.Message();
  std::vector<std::string> removed = r.Removed;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {"address 10.92.3.200 (" + older + ")", "address " + killed_ip + " (" + killed + ")"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_FALSE(exists(store + "/" + killed_ip));
  EXPECT_FALSE(exists(store + "/10.92.3.200"));
  EXPECT_FALSE(exists(killed_ns));
  EXPECT_EQ(natRules().find(MasqChain(n->Name, killed)), std::string::npos);
  EXPECT_EQ(run({"find", paths_.cni_cache, "-name", "*" + killed + "*"}).value_or("?"), "");
  EXPECT_TRUE(exists(store + "/" + l.ip)) << "a live container's address went";
  EXPECT_TRUE(exists(l.ns));
  EXPECT_TRUE(exists(store + "/10.92.3.201")) << "another program's address went";

  Attached& again = attach(killed, *n);
  EXPECT_FALSE(again.ip.empty());
}

TEST_F(NetNS, TheUninstallTakesThePluginsChainsTablesAndLockWhereTheHostHadNone) {
  // What the installer's uninstall runs, in this process's own namespaces:
  // the plugins' chains and the tables iptables made for them go unless the
  // host had them first, or something not ours is in them.
  const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/network-leftovers";
  const std::string conf = *dir_ / "etc/cni/net.d";
  auto n = AppNetwork("abcdefgh", 4);
  ASSERT_TRUE(n);
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> before;  // the host's own, made first
    bool listed;                                   // the installer listed it as the host's
    bool chains_stay, filter_stays;
  } cases[] = {
      {"nothing before", {}, false, false, false},
      {"the host's empty filter table and the plugin's chains",
       {{"iptables", "-w", "-N", "CNI-FORWARD"}, {"iptables", "-w", "-N", "CNI-ADMIN"}},
       true, true, true},
      {"another program's sandbox in the plugin's chain",
       {{"iptables", "-w", "-N", "CNI-FORWARD"}, {"iptables", "-w", "-A", "CNI-FORWARD", "-s", "10.88.0.5/32", "-j", "ACCEPT"}},
       false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RUN("nft", "flush", "ruleset");
    ASSERT_TRUE(base::MkdirAll(conf, 0755));
    dir_->Write("etc/cni/net.d/cni.lock", "");
    for (const auto& step : c.before) ASSERT_TRUE(IsOk(run(step))) << base::FormatList(step);
    auto had = run({"env", "CNI_CONF_DIR=" + conf, "bash", script, "had"});
    ASSERT_TRUE(IsOk(had));
    dir_->Write("installed", c.listed ? *had : "f /etc/quorvane/installed\n");
    Attached& a = attach("quorvane-app-abcdefgh-1", *n);
    ASSERT_FALSE(a.ip.empty());
    const std::string ip = a.ip, ns = a.ns;
    attached_.clear();  // killed with the system: never detached

    auto removed = run({"env", "CNI_CONF_DIR=" + conf, "bash", script, "remove", *dir_ / "installed"});
    ASSERT_TRUE(IsOk(removed)) << removed.error().Message();
    std::string rules = run({"iptables-save"}).value_or("?");
    std::string tables = run({"nft", "list", "tables"}).value_or("?");
    EXPECT_EQ(rules.find(ip), std::string::npos) << rules;
    EXPECT_EQ(rules.find(":CNI-FORWARD") != std::string::npos, c.chains_stay) << rules;
    EXPECT_EQ(rules.find("-j CNI-FORWARD") != std::string::npos, c.chains_stay) << rules;
    EXPECT_EQ(tables.find("table ip filter") != std::string::npos, c.filter_stays) << tables;
    EXPECT_EQ(tables.find("table ip nat"), std::string::npos) << tables;
    EXPECT_EQ(exists(conf + "/cni.lock"), c.listed);
    EXPECT_EQ(exists(*dir_ / "etc/cni"), c.listed);
    if (c.name == "another program's sandbox in the plugin's chain") {
      EXPECT_NE(rules.find("-A CNI-FORWARD -s 10.88.0.5/32 -j ACCEPT"), std::string::npos) << rules;
    }
    (void)RemoveNetNS(ns);
    (void)run({"rm", "-rf", *dir_ / "etc", paths_.cni_data, paths_.cni_cache});
  }
}

TEST_F(NetNS, RouteLocalnetOfThisNamespace) {
  ASSERT_TRUE(CheckRouteLocalnet("/proc", {"all", "default", "lo"}));
  RUN("sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1");
  base::Status st = CheckRouteLocalnet("/proc", {"default", "all"});
  RUN("sysctl", "-qw", "net.ipv4.conf.all.route_localnet=0");
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<RouteLocalnetError>(st.error()), nullptr);
  EXPECT_EQ(base::As<RouteLocalnetError>(st.error())->Setting(), "net.ipv4.conf.all.route_localnet=1");
}

TEST_F(NetNS, TheEngineSeamsAttachAndDetachFromLabels) {
  runtime::HostSeams s = Seams(fw_, paths_);
  ASSERT_TRUE(s.attach && s.detach && s.applyEgress && s.writeResolvConf && s.checkRouteLocalnet);
  auto n = AppNetwork("abcdefgh", 2);
  ASSERT_TRUE(n);
  ASSERT_TRUE(s.checkRouteLocalnet("/proc", {"all", "default"}));
  ASSERT_TRUE(s.applyEgress({}));
  ASSERT_TRUE(s.writeResolvConf());
  // The loopback-only file falls through to the next one.
  EXPECT_EQ(dir_->Read("run/resolv.conf"), "# quorvane: upstream resolvers for sandboxes\nnameserver 203.0.113.53\n");
  auto att = s.attach({}, "quorvane-app-abcdefgh-1", *n);
  ASSERT_TRUE(IsOk(att));
  EXPECT_EQ(att->ContainerID, "quorvane-app-abcdefgh-1");
  EXPECT_TRUE(exists(att->NetNS));
  EXPECT_EQ(att->IP.rfind("10.92.2.", 0), 0u) << att->IP;
  ASSERT_TRUE(s.checkRouteLocalnet("/proc", {n->Bridge}));
  ASSERT_TRUE(s.applyEgress({}));
  EXPECT_NE(run({"nft", "list", "table", "inet", "quorvane"}).value_or("").find("quorvane-a002"), std::string::npos);
  // At stop the engine knows only the labels.
  runtime::Attachment stop;
  stop.ContainerID = att->ContainerID;
  stop.NetNS = att->NetNS;
  stop.NetworkLabel = runtime::NetworkLabel(*n);
  ASSERT_TRUE(s.detach({}, stop));
  EXPECT_FALSE(exists(att->NetNS));
  EXPECT_FALSE(exists(paths_.cni_data + "/" + n->Name + "/" + att->IP));
  EXPECT_EQ(natRules().find(MasqChain(n->Name, att->ContainerID)), std::string::npos);
}

}  // namespace
}  // namespace qv::net
