// Attachment, firewall and clean-up against the real plugins, iptables and
// nftables, inside the private namespaces nstest_main made. An "outside"
// peer (standing for the internet) and a "LAN" peer are namespaces joined
// to the test's own namespace by veth pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "qvd/net/attach.h"
#include "qvd/net/firewall.h"
#include "qvd/net/hostfacts.h"
#include "qvd/net/netns.h"
#include "qvd/net/plan.h"
#include "testing/temp_dir.h"

namespace qv::net {
namespace {

std::string cniBin() {
  const char* e = std::getenv("QV_CNI_BIN");
  return e && *e ? e : "/usr/lib/cni";
}

// The namespaces of this process are its own, and the programs are here.
std::string skipReason() {
  if (::geteuid() != 0) return "needs root";
  if (!std::getenv("QV_NET_PRIVATE_NS")) return "not in a private network namespace";
  for (std::string p : {cniBin() + "/bridge", cniBin() + "/host-local", cniBin() + "/firewall", cniBin() + "/loopback",
                        std::string("/usr/sbin/nft"), std::string("/usr/sbin/iptables"), std::string("/usr/bin/nsenter")})
    if (::access(p.c_str(), X_OK) != 0) return p + " is not installed";
  return "";
}

base::Result<std::string> run(std::vector<std::string> argv) {
  base::Command c;
  c.argv = std::move(argv);
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = std::chrono::seconds(30);
  auto r = c.Run({});
  if (!r) return r.error();
  if (!r->exit.Success()) return base::New(base::FormatList(c.argv) + ": " + r->exit.String() + ": " + r->err);
  return r->out;
}
#define RUN(...) ASSERT_TRUE(run({__VA_ARGS__})) << run({__VA_ARGS__}).error().Message()

std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> v = {"nsenter", "--net=" + ns, "--"};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

// Runs f on a thread that has entered the namespace file ns ("" for ours).
template <class F>
auto inNs(const std::string& ns, F f) {
  decltype(f()) out{};
  std::thread t([&] {
    if (!ns.empty()) {
      int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    out = f();
  });
  t.join();
  return out;
}

struct Listener {
  int fd = -1;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in sa(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening socket at ip:port in ns; the kernel finishes handshakes
// without an accept, which is all a probe needs.
std::unique_ptr<Listener> listenAt(const std::string& ns, const std::string& ip, int port) {
  auto l = std::make_unique<Listener>();
  l->fd = inNs(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = sa(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  return l;
}

// Whether a TCP connection from ns to ip:port is set up within the time.
bool connects(const std::string& ns, const std::string& ip, int port, int ms = 1200) {
  return inNs(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = sa(ip, port);
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
    return ok;
  });
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

class NetNS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
    dir_ = std::make_unique<testing::TempDir>("qvnet");
    paths_.cni_bin = cniBin();
    paths_.cni_data = *dir_ / "cni/networks";
    paths_.cni_cache = *dir_ / "cni/cache";
    paths_.netns = *dir_ / "netns";
    // The resolvers the sandboxes would be told of; nothing asks them.
    dir_->Write("resolv.conf", "nameserver 127.0.0.53\n");
    dir_->Write("resolved.conf", "nameserver 203.0.113.53\n");
    FirewallConfig fc;
    fc.run_dir = *dir_ / "run";
    fc.resolver_files = {*dir_ / "resolv.conf", *dir_ / "resolved.conf"};
    fw_ = std::make_shared<Firewall>(fc);
  }
  void TearDown() override {
    for (auto& a : attached_) (void)Detach({}, paths_, a);
    for (const auto& p : peers_) (void)RemoveNetNS(p);
    // A failed check may leave a pinned namespace behind; unpinned, the
    // temporary folder can go.
    if (dir_) {
      for (const char* sub : {"netns", "peers"}) {
        auto found = run({"find", *dir_ / sub, "-mindepth", "1", "-maxdepth", "1", "-type", "f"});
        if (!found) continue;
        std::istringstream lines(*found);
        for (std::string f; std::getline(lines, f);) (void)RemoveNetNS(f);
      }
    }
  }

  // A namespace joined to ours by a veth pair (qvt<tag>0 ours, qvt<tag>1
  // theirs). A LAN peer shares an on-link /24 with us, as a machine of the
  // local network does; the outside peer is reached only through our
  // default route, as the internet is, so its address is on no link of ours.
  std::string peer(const std::string& tag, const std::string& host_ip, const std::string& peer_ip, bool lan) {
    (void)base::MkdirAll(*dir_ / "peers", 0700);
    auto ns = NewNetNS(*dir_ / "peers");
    EXPECT_TRUE(ns);
    if (!ns) return "";
    peers_.push_back(*ns);
    std::string ours = "qvt" + tag + "0", theirs = "qvt" + tag + "1";
    std::string bits = lan ? "/24" : "/32";
    std::vector<std::vector<std::string>> steps = {
        in(*ns, {"ip", "link", "add", theirs, "type", "veth", "peer", "name", ours, "netns",
                 std::to_string(::getpid())}),
        {"ip", "addr", "add", host_ip + bits, "dev", ours},
        {"ip", "link", "set", ours, "up"},
        in(*ns, {"ip", "link", "set", "lo", "up"}),
        in(*ns, {"ip", "addr", "add", peer_ip + bits, "dev", theirs}),
        in(*ns, {"ip", "link", "set", theirs, "up"}),
    };
    if (!lan) {
      steps.push_back({"ip", "route", "add", peer_ip, "dev", ours});
      steps.push_back({"ip", "route", "add", "default", "via", peer_ip, "dev", ours});
      steps.push_back(in(*ns, {"ip", "route", "add", host_ip, "dev", theirs}));
    }
    steps.push_back(in(*ns, {"ip", "route", "add", "default", "via", host_ip, "dev", theirs}));
    for (const auto& s : steps) {
      auto r = run(s);
      EXPECT_TRUE(r) << r.error().Message();
    }
    return *ns;
  }

  Attached& attach(const std::string& id, const Network& n) {
    auto a = Attach({}, paths_, id, n);
    EXPECT_TRUE(a) << a.error().Message();
    attached_.push_back(a ? std::move(*a) : Attached{});
    return attached_.back();
  }

  std::string natRules() { return run({"iptables", "-w", "-t", "nat", "-S"}).value_or(""); }

  std::unique_ptr<testing::TempDir> dir_;
  Paths paths_;
  std::shared_ptr<Firewall> fw_;
  std::deque<Attached> attached_;
  std::vector<std::string> peers_;
};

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
  ASSERT_TRUE(orphans) << orphans.error().Message();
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
  ASSERT_TRUE(att) << att.error().Message();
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
