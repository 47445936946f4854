// The Tailscale door walked as the owner walks it, with the real programs:
// the sandboxed daemon, quorvane-front as a user of its own (in the
// daemon's network namespace, as both share the host's on a real
// computer), and the stand-in tailscaled the daemon fetches from the walk's
// own release and runs for the front. The walk plays the rest of the
// tailnet: the owner's approval of a sign-in, public DNS for the nodes'
// names (the probe is pointed at it by the configuration), and Funnel's
// edge, which takes a visitor's TLS connection on the name's address and
// hands it to the node's control socket with the visitor's own address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/e2e/sandbox_road_test.h"
#include "testing/cert.h"
#include "testing/status.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSuffix = ".tail0test.ts.net";
// Funnel's edge, where the walk's public DNS puts every node's name, and
// that DNS server: public addresses of the daemon's namespace, not its
// loopback, which the front's user may not dial.
constexpr const char* kEdgeIP = "198.18.0.44";
constexpr const char* kDNSIP = "198.18.0.53";
// The Funnel visitor's address, which only the PROXY header of the node
// carries: the edge itself connects from loopback.
constexpr const char* kVisitor = "198.51.100.23";

// A socket made inside the network namespace ns by a thread that enters it;
// the socket stays there. -1 when it could not be made.
int SocketIn(const std::string& ns, int type, const char* ip, int port) {
  int out = -1;
  std::thread([&] {
    int nfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nfd < 0 || ::setns(nfd, CLONE_NEWNET) != 0) {
      if (nfd >= 0) ::close(nfd);
      return;
    }
    ::close(nfd);
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
      if (fd >= 0) ::close(fd);
      return;
    }
    out = fd;
  }).join();
  return out;
}

// A connection to a Unix socket, or -1.
int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One line from fd, byte by byte, so nothing after it is taken.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// One command to a stand-in node's control socket: its answer line.
std::string Control(const std::string& sock, const std::string& command) {
  int fd = DialUnix(sock);
  if (fd < 0) return "no control socket";
  const std::string line = command + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string said = ReadLine(fd);
  ::close(fd);
  return said;
}

// Bytes both ways until either side ends.
void Splice(int a, int b) {
  char buf[16384];
  bool open_a = true, open_b = true;
  while (open_a || open_b) {
    pollfd p[2] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? open_a : open_b) = false;
        continue;
      }
      if (::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) open_a = open_b = false;
    }
  }
}

// Public DNS for the tailnet's names: every name under the suffix has the
// edge's address (and no IPv6 one); any other name does not exist.
class TailnetDNS {
 public:
  bool Start(const std::string& ns) {
    fd_ = SocketIn(ns, SOCK_DGRAM, kDNSIP, 53);
    if (fd_ < 0) return false;
    t_ = std::thread([this] { Serve(); });
    return true;
  }
  ~TailnetDNS() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::atomic<int> asked{0};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char q[512];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++asked;
      std::string name;
      size_t at = 12;
      while (at < size_t(n) && q[at] != 0) {
        const size_t len = uint8_t(q[at]);
        if (!name.empty()) name += '.';
        name.append(q + at + 1, std::min(len, size_t(n) - at - 1));
        at += 1 + len;
      }
      const size_t qend = at + 5;
      if (qend > size_t(n)) continue;
      const int type = uint8_t(q[at + 1]) << 8 | uint8_t(q[at + 2]);
      const bool ours = name.size() > std::strlen(kSuffix) && name.ends_with(kSuffix);
      const bool a = ours && type == 1;
      // The header: the query's id, an answer (recursion available) with
      // the code, one question, the answer count.
      std::string m(q, 2);
      m += char(0x81);
      m += char(0x80 | (ours ? 0 : 3));
      m += std::string("\x00\x01\x00", 3);
      m += char(a ? 1 : 0);
      m += std::string(4, '\0');
      m.append(q + 12, qend - 12);
      if (a) {
        m += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        in_addr ip{};
        ::inet_pton(AF_INET, kEdgeIP, &ip);
        m.append(reinterpret_cast<const char*>(&ip), 4);
      }
      ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Funnel's edge on kEdgeIP:443: each visitor goes to the control socket the
// walk names at that moment as a Funnel visitor from kVisitor.
class FunnelEdge {
 public:
  bool Start(const std::string& ns, std::function<std::string()> target) {
    target_ = std::move(target);
    fd_ = SocketIn(ns, SOCK_STREAM, kEdgeIP, 443);
    if (fd_ < 0) return false;
    t_ = std::thread([this] { Accept(); });
    return true;
  }
  ~FunnelEdge() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    for (auto& p : pumps_) p.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int in = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (in < 0) continue;
      pumps_.emplace_back([this, in, port = ntohs(peer.sin_port)] {
        // A node that is down leaves the visitor with a closed connection,
        // as Funnel's edge does.
        int out = DialUnix(target_());
        if (out >= 0) {
          const std::string cmd = std::string("funnel 443 ") + kVisitor + " " + std::to_string(port) + "\n";
          (void)!::write(out, cmd.data(), cmd.size());
          if (ReadLine(out) == "ok") Splice(in, out);
          ::close(out);
        }
        ::close(in);
      });
    }
  }
  std::function<std::string()> target_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::vector<std::thread> pumps_;
};

class TailscaleWalk : public e2e::SandboxRoad {
 protected:
  TailscaleWalk() : SandboxRoad("qve2e-tailscale") {
    tailscale_door_ = true;
    ca_ = testing::MakeSelfSigned("standin tailnet authority", "DNS:tailnet-ca.test");
    tailnet_ca_ = ca_.key_pem + ca_.cert_pem;
  }

  void SetUp() override {
    if (!front_user_.Valid()) GTEST_SKIP() << "needs root and useradd to make the front's user";
    front_state_ = dir_ / "front-state";
    fs::create_directories(front_state_);
    ::chmod(front_state_.c_str(), 0700);
    ASSERT_EQ(::chown(front_state_.c_str(), front_user_.uid(), front_user_.gid()), 0);
    dir_.Write("tailnet-ca.pem", ca_.cert_pem);
    config_extra_ = {{"front", "socket"},
                     {"front_uid", front_user_.uid()},
                     {"front_gid", front_user_.gid()},
                     {"front_state", front_state_},
                     {"frontdoor",
                      {{"tailscale",
                        {{"probe", {{"dns", {std::string(kDNSIP) + ":53"}}, {"ca", dir_ / "tailnet-ca.pem"}}},
                         {"sign_in_host", "login.standin.test"}}}}}};
    SandboxRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [ns, notice] = Call("GET", "notice");
    ASSERT_EQ(ns, 200) << notice.dump();
    auto [as, accepted] = Call("POST", "notice", nlohmann::json{{"version", notice["version"]}, {"via", "install"}}.dump());
    ASSERT_LT(as, 300) << accepted.dump();
    // The outside's two addresses, on an interface of their own.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "qvout0", "type", "veth", "peer", "name", "qvout1"},
             {"ip", "addr", "add", std::string(kEdgeIP) + "/32", "dev", "qvout0"},
             {"ip", "addr", "add", std::string(kDNSIP) + "/32", "dev", "qvout0"},
             {"ip", "link", "set", "qvout0", "up"},
             {"ip", "link", "set", "qvout1", "up"}}) {
      std::vector<std::string> argv = {"/usr/bin/nsenter", "--net=" + netns_};
      argv.insert(argv.end(), step.begin(), step.end());
      e2e::Must(argv);
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(dns_.Start(netns_)) << "no DNS server on " << kDNSIP << ":53 in the daemon's namespace";
    ASSERT_TRUE(edge_.Start(netns_, [this] { return AppControl(); })) << "no edge on " << kEdgeIP << ":443";
    ASSERT_NO_FATAL_FAILURE(StartFront());
  }

  void TearDown() override {
    StopFront();
    SandboxRoad::TearDown();
    if (HasFailure()) std::cerr << "front said:\n" << front_said_;
  }

  // The front as its own user in the daemon's namespace; nsenter becomes
  // the front, so its process is the front's.
  void StartFront() {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "--setuid=" + std::to_string(front_user_.uid()),
              "--setgid=" + std::to_string(front_user_.gid()), "--", QV_FRONT_BIN, "-socket",
              host_ + "/run/quorvane/front/front.sock", "-state", front_state_};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 20);
    auto p = c.Start(base::Context::Background());
    ASSERT_TRUE(IsOk(p));
    front_ = std::move(*p);
  }
  void StopFront(int sig = SIGTERM) {
    if (!front_) return;
    (void)front_->Signal(sig);
    auto r = front_->Wait();
    if (r) front_said_ += r->err;
    front_.reset();
  }

  // A node's folder under the front's state, by what its state holds; ""
  // when none does.
  std::string NodeFolder(const std::function<bool(const nlohmann::json&)>& is) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(front_state_ + "/tailscale", ec)) {
      auto st = nlohmann::json::parse(e2e::Slurp(e.path() / "state/tailscaled.state"), nullptr, false);
      if (st.is_object() && is(st)) return e.path();
    }
    return "";
  }
  // The app's own node: the one with a Funnel rule on 443.
  std::string AppNode() const {
    return NodeFolder([](const nlohmann::json& st) {
      const auto& sc = st.value("serve", nlohmann::json());
      return sc.is_object() && sc.contains("TCP") && sc["TCP"].contains("443");
    });
  }
  std::string AppControl() const {
    const std::string n = AppNode();
    return n.empty() ? "" : n + "/state/control.sock";
  }
  std::string HostNode() const { return front_state_ + "/tailscale/_host"; }

  // A LocalAPI GET of the node in folder, as tailscale's own CLI makes it.
  nlohmann::json LocalAPI(const std::string& folder, const std::string& name) {
    base::Command c;
    c.argv = {"/usr/bin/curl", "-sS", "--max-time", "10", "--unix-socket", folder + "/tailscaled.sock",
              "http://local-tailscaled.sock/localapi/v0/" + name};
    e2e::Ran r = e2e::RunCaptured(std::move(c));
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // A visitor through Funnel: curl inside the daemon's namespace, the name
  // at the edge, trusting only the tailnet's authority. Status and body.
  std::pair<int, std::string> Visit(const std::string& name) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "curl", "-sS", "--max-time", "20", "--resolve",
              name + ":443:" + kEdgeIP, "--cacert", dir_ / "tailnet-ca.pem", "-o", "-", "-w", "\n%{http_code}",
              "https://" + name + "/"};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    e2e::Ran r = e2e::RunCaptured(std::move(c));
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, r.err};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }
  bool Serves(const std::string& name, const std::string& page, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto [status, body] = Visit(name);
      if (status == 200 && body == page) return true;
      std::this_thread::sleep_for(1s);
    }
    return false;
  }

  // The leaf certificate the edge's name presents, as PEM.
  std::string PresentedCert(const std::string& name) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "openssl", "s_client", "-connect", std::string(kEdgeIP) + ":443",
              "-servername", name};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.timeout = 30s;
    e2e::Ran r = e2e::RunCaptured(std::move(c), "Q\n");
    const size_t b = r.out.find("-----BEGIN CERTIFICATE-----");
    const size_t e = r.out.find("-----END CERTIFICATE-----", b);
    if (b == std::string::npos || e == std::string::npos) return r.All();
    return r.out.substr(b, e + 25 - b) + "\n";
  }

  int NodePid(const std::string& folder) {
    auto j = nlohmann::json::parse(e2e::Slurp(folder + "/state/standin.json"), nullptr, false);
    return j.is_object() ? j.value("pid", 0) : 0;
  }

  testing::LocalUser front_user_;
  testing::TestCert ca_;
  std::string front_state_;
  TailnetDNS dns_;
  FunnelEdge edge_;
  std::unique_ptr<base::Process> front_;
  std::string front_said_;
};

// Setup and sign-in with the URL the owner is shown, an app on its own node
// over HTTPS on its tailnet name with the node's certificate, its Funnel
// visitor in its visit line, nothing else of the node's namespace or the
// daemon's loopback on the tailnet side, a front restart and a killed node
// healed without the daemon restarting, and the log-out.
TEST_F(TailscaleWalk, TheOwnerSignsInPublishesAndTheDoorServesHealsAndSignsOut) {
  const int daemon_pid = daemon_->Pid();

  // The owner runs setup and is shown the host node's sign-in URL; once
  // they approve it in the tailnet, setup ends ready.
  base::RunResult setup;
  std::thread run([&] { setup = Client({"frontdoor", "setup"}, "/"); });
  // The owner approves once shown the address, as the daemon's event of it
  // shows it: approved sooner, the node can be running before the daemon
  // ever saw it waiting, and setup has no address to show.
  std::string url;
  for (int i = 0; i < 240 && url.empty(); ++i) {
    std::this_thread::sleep_for(500ms);
    auto [es, page] = Call("GET", "events?since=0");
    if (es == 200 && page.is_object() && page.contains("events"))
      for (const auto& e : page["events"])
        if (e.is_object() && e.value("type", "") == "frontdoor_action" && e.value("provider", "") == "tailscale")
          url = e.value("url", "");
  }
  EXPECT_EQ(url.rfind("https://login.standin.test/a/", 0), 0u) << url;
  auto host = LocalAPI(HostNode(), "status");
  EXPECT_EQ(host.is_object() ? host.value("AuthURL", "") : "", url) << host.dump();
  EXPECT_EQ(Control(HostNode() + "/state/control.sock", "approve"), "ok");
  run.join();
  ASSERT_EQ(setup.exit.Status(), 0) << setup.out << setup.err;
  EXPECT_NE((setup.out + setup.err).find(url), std::string::npos) << setup.out << setup.err;

  // With a key every app signs its own node in.
  auto [ks, key] = Call("PUT", "frontdoor/tailscale/key", nlohmann::json{{"key", "tskey-auth-walk1"}}.dump());
  ASSERT_LT(ks, 300) << key.dump();

  const std::string page = "<h1>on the tailnet</h1>";
  dir_.Write("apps/card/index.html", page);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(dir_ / "apps"));
  // The publish goes online through the door: the owner is told the
  // tailnet address, and this computer's one beside it.
  base::RunResult pub = Publish(dir_ / "apps/card");
  Served card;
  card.said = pub.out + pub.err;
  ASSERT_EQ(pub.exit.Status(), 0) << card.said;
  std::smatch live;
  ASSERT_TRUE(std::regex_search(card.said, live, std::regex("Live at https://([a-z0-9-]+\\.tail0test\\.ts\\.net)\\.")))
      << card.said;
  const std::string name = live[1];
  card.url = e2e::LocalAddress(card.said, "On this computer: ");
  ASSERT_EQ(WaitServed(card.url, page).first, 200) << card.said;
  WaitJobsEnded();
  auto [ls, list] = Call("GET", "projects");
  card.id = AppID(list, "card");
  ASSERT_FALSE(card.id.empty()) << list.dump();
  const std::string node = AppNode();
  ASSERT_FALSE(node.empty()) << "no node of the app's own serves port 443";
  EXPECT_NE(node, HostNode());

  // A visitor through Funnel gets the site over HTTPS on the tailnet name,
  // with the very certificate the node's cert/ issued.
  ASSERT_TRUE(Serves(name, page, 60s)) << Visit(name).second;
  EXPECT_EQ(PresentedCert(name), e2e::Slurp(node + "/state/certs/" + name + ".crt"));
  // The app's visit line names the visitor the node's PROXY header gave.
  bool seen = false;
  nlohmann::json visits;
  for (int i = 0; i < 60 && !seen; ++i) {
    auto [vs, v] = Call("GET", "projects/" + card.id + "/visitors");
    visits = v;
    if (v.contains("visitors"))
      for (const auto& line : v["visitors"]) seen = seen || line.value("visitor_ip", "") == kVisitor;
    if (!seen) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(seen) << visits.dump();

  // From the tailnet the served port answers; every other port of the
  // node's namespace, the app's own port on the daemon's loopback among
  // them, finds nothing.
  const std::string ctl = node + "/state/control.sock";
  EXPECT_EQ(Control(ctl, "dial 443 100.90.1.2 40000"), "ok");
  const int local_port = std::atoi(card.url.substr(card.url.rfind(':') + 1).c_str());
  ASSERT_GT(local_port, 0) << card.url;
  for (int port : {local_port, 22, 80, 8080})
    EXPECT_EQ(Control(ctl, "dial " + std::to_string(port) + " 100.90.1.2 40001"), "refused") << port;

  // The front is killed and started again: the door comes back on its
  // own, the daemon untouched.
  StopFront(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartFront());
  EXPECT_TRUE(Serves(name, page, 180s)) << Visit(name).second;
  EXPECT_EQ(daemon_->Pid(), daemon_pid);
  EXPECT_EQ(::kill(daemon_pid, 0), 0);
  // Serving comes before the restarted front's probe has seen the address
  // from outside; healing watches only an address that is online, so the
  // node dies once the app is online again.
  nlohmann::json view;
  for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(500ms)) {
    view = Call("GET", "projects/" + card.id).second;
    if (view.value("address", "") == "https://" + name) break;
  }
  ASSERT_EQ(view.value("address", ""), "https://" + name) << view.dump();

  // The app node's tailscaled dies: healing finds the address failing its
  // handshake and starts the node again, which serves the site again.
  const std::string healed_node = AppNode();
  const int pid = NodePid(healed_node);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(Serves(name, page, 480s)) << Visit(name).second;
  EXPECT_NE(NodePid(AppNode()), pid);

  // Log-out: the door says signed out, the nodes' tailscaleds end and
  // Funnel no longer reaches the app.
  const int serving = NodePid(AppNode()), host_pid = NodePid(HostNode());
  base::RunResult out = Client({"frontdoor", "signout", "tailscale"}, "/");
  EXPECT_EQ(out.exit.Status(), 0) << out.out << out.err;
  std::string door;
  auto [ds, doors] = Call("GET", "frontdoor");
  if (doors.is_object() && doors.contains("frontdoors"))
    for (const auto& d : doors["frontdoors"])
      if (d.value("provider", "") == "tailscale") door = d.value("state", "");
  EXPECT_EQ(door, "signed-out") << doors.dump();
  for (int p : {serving, host_pid}) {
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::kill(p, 0) != 0;
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "tailscaled " << p << " still runs after the log-out";
  }
  std::pair<int, std::string> after{200, ""};
  for (int i = 0; i < 60 && after.first == 200; ++i) {
    after = Visit(name);
    if (after.first == 200) std::this_thread::sleep_for(1s);
  }
  EXPECT_NE(after.first, 200) << after.second;
  EXPECT_EQ(daemon_->Pid(), daemon_pid);
}

}  // namespace
}  // namespace qv
