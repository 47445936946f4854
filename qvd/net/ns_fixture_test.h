// What the tests on a real network stack share: the programs they need,
// commands run in and out of namespaces, TCP probes, and a fixture with a
// temporary CNI tree, a firewall whose resolver files are the test's, and
// peers joined to the test's own namespace by veth pairs.
#pragma once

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
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::net::nstest {

inline std::string cniBin() {
  const char* e = std::getenv("QV_CNI_BIN");
  return e && *e ? e : "/usr/lib/cni";
}

// The namespaces of this process are its own, and the programs are here.
inline std::string skipReason() {
  if (::geteuid() != 0) return "needs root";
  if (!std::getenv("QV_NET_PRIVATE_NS")) return "not in a private network namespace";
  for (std::string p : {cniBin() + "/bridge", cniBin() + "/host-local", cniBin() + "/firewall", cniBin() + "/loopback",
                        std::string("/usr/sbin/nft"), std::string("/usr/sbin/iptables"), std::string("/usr/bin/nsenter")})
    if (::access(p.c_str(), X_OK) != 0) return p + " is not installed";
  return "";
}

inline base::Result<std::string> run(std::vector<std::string> argv) {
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

inline std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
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

inline sockaddr_in sa(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening socket at ip:port in ns; the kernel finishes handshakes
// without an accept, which is all a probe needs.
inline std::unique_ptr<Listener> listenAt(const std::string& ns, const std::string& ip, int port) {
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
inline bool connects(const std::string& ns, const std::string& ip, int port, int ms = 1200) {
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

inline bool exists(const std::string& p) {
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
      EXPECT_TRUE(IsOk(r));
    }
    return *ns;
  }

  Attached& attach(const std::string& id, const Network& n) {
    auto a = Attach({}, paths_, id, n);
    EXPECT_TRUE(IsOk(a));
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

}  // namespace qv::net::nstest
