// The tailscaled node against the stand-in tailscaled of testdata/, each
// node in a network namespace of its own made for the test.
#include "qvd/frontdoor/tailscale/tailscaled.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/json.h"
#include "base/json_value.h"
#include "qvd/frontdoor/tailscale/provider.h"
#include "qvd/net/hostfacts.h"
#include "qvd/net/netns.h"

namespace qv::tailscale {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Funnel's ports as the capability's name lists them; a range that ends
// at the largest int once counted past it.
TEST(FunnelPorts, FromTheCapabilityName) {
  const std::string cap = "https://tailscale.com/cap/funnel-ports?ports=";
  struct Case {
    std::string ports;
    std::set<int> want;
  } cases[] = {
      {"443,8443,10000-10002", {443, 8443, 10000, 10001, 10002}},
      {"2147483646-2147483647", {2147483646, 2147483647}},
      {"x,80", {80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    base::json::Value caps = base::json::Value::object();
    caps[cap + c.ports] = nullptr;
    caps["https"] = nullptr;
    EXPECT_EQ(FunnelPorts(caps), c.want);
  }
}

// The key's expiry as status gives it; a year the clock can't hold once
// overflowed it.
TEST(KeyExpiryTime, ReadsRFC3339WithinTheClock) {
  using std::chrono::system_clock;
  const auto at = [](int64_t secs) { return std::optional(system_clock::from_time_t(secs)); };
  struct Case {
    std::string text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2027-01-02T03:04:05Z", at(1798859045)},
      {"2027-01-02T03:04:05.25+02:00", at(1798859045 - 7200)},
      {"2027-01-02T03:04:05-01:30", at(1798859045 + 5400)},
      {"1013-01-02T03:04:05Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTime(c.text), c.want);
  }
}

// One command on the stand-in's tailnet side; the connection stays open
// for the bytes that follow an "ok".
struct Tailnet {
  int fd = -1;
  std::string answer;
  ~Tailnet() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<Tailnet> Say(const std::string& state_dir, const std::string& line) {
  auto t = std::make_unique<Tailnet>();
  t->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = state_dir + "/control.sock";
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(t->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    t->answer = "no control socket";
    return t;
  }
  const std::string msg = line + "\n";
  (void)!::write(t->fd, msg.data(), msg.size());
  char c;
  while (::read(t->fd, &c, 1) == 1 && c != '\n') t->answer += c;
  return t;
}

// A listener on the host's own loopback: a port of the daemon's.
int HostListener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Each test runs over nodes this process starts, and over nodes started
// for it by another's HostedNodes, as the separate front's are by the
// daemon (here in one process, as one user).
class TailscaledTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    char tmpl[] = "/tmp/qvt-tsd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(base::MkdirAll(root_ + "/ns", 0700));
    // A host whose resolver is systemd-resolved's on its own loopback,
    // which no node's namespace has: each node gets the sandboxes' file,
    // made from the host's files as the daemon makes it.
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/host-resolv.conf", "nameserver 127.0.0.53\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/resolved.conf", "nameserver 203.0.113.53\n", 0644));
    ASSERT_TRUE(net::WriteResolvConf(root_ + "/run/resolv.conf", {root_ + "/host-resolv.conf", root_ + "/resolved.conf"}));
    program_ = std::filesystem::absolute("testdata/standin_tailscaled.py").string();
    TailscaledOptions o;
    o.program = [p = program_](const base::Context&) -> base::Result<std::string> { return p; };
    o.netns = [this](const std::string&) -> base::Result<NodeNetns> {
      QV_ASSIGN(std::string ns, net::NewNetNS(root_ + "/ns"));
      if (auto st = LoopbackUp(ns); !st) {
        (void)net::RemoveNetNS(ns);
        return st.error();
      }
      std::lock_guard lk(mu_);
      made_.push_back(ns);
      return NodeNetns{ns, root_ + "/run/resolv.conf", [ns] { (void)net::RemoveNetNS(ns); }};
    };
    if (GetParam()) {
      hosted_ = std::make_shared<HostedNodes>(o, root_);
      RemoteNodes r;
      r.start = [h = hosted_](const base::Context& ctx, const std::string& folder, const std::string& host) {
        return h->Start(ctx, folder, host);
      };
      r.listen = [h = hosted_](const base::Context& ctx, const std::string& folder) { return h->Listen(ctx, folder); };
      r.stop = [h = hosted_](const std::string& folder) { h->Stop(folder); };
      TailscaledOptions remote;
      remote.launch = RemoteLauncher(std::move(r));
      factory_ = TailscaledFactory(remote);
    } else {
      factory_ = TailscaledFactory(o);
    }
    // An app's PORT must not reach the node's program.
    ::setenv("PORT", "41999", 1);
  }
  void TearDown() override {
    ::unsetenv("PORT");
    for (auto& n : nodes_) (void)n->Close();
    hosted_.reset();
    for (const std::string& ns : made_) (void)net::RemoveNetNS(ns);
    if (!root_.empty()) (void)base::RemoveTree(root_);
  }

  std::shared_ptr<Node> Make(const std::string& host, const std::string& key = "") {
    NodeConfig c;
    c.hostname = host;
    c.dir = root_ + "/" + host;
    c.auth_key = key;
    auto n = factory_->Make(c);
    EXPECT_TRUE(n) << n.error().Message();
    nodes_.push_back(*n);
    return *n;
  }
  std::string State(const std::string& host) const { return root_ + "/" + host + "/state"; }

  // Pops events until one passes want; fails after 10 s.
  static std::optional<NodeEvent> Until(NodeEvents& q, const std::function<bool(const NodeEvent&)>& want) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    NodeEvent ev;
    while (q.Pop(ctx, ev) == NodeEvents::Got::kItem)
      if (want(ev)) return ev;
    return std::nullopt;
  }

  std::string root_, program_;
  const std::string host_resolv_ = Slurp("/etc/resolv.conf");
  std::shared_ptr<HostedNodes> hosted_;
  std::shared_ptr<NodeFactory> factory_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::mutex mu_;
  std::vector<std::string> made_;
};

TEST_P(TailscaledTest, SignsInByURLServesFunnelAndLogsOut) {
  auto bg = base::Context::Background();
  auto node = Make("app1");
  ASSERT_TRUE(node->Start(bg));
  auto events = node->Watch(bg);
  ASSERT_TRUE(events);

  auto login = Until(**events, [](const NodeEvent& e) { return e.state == "needs_login" && !e.login_url.empty(); });
  ASSERT_TRUE(login);
  EXPECT_EQ(login->login_url.rfind("https://login.standin.test/a/", 0), 0u) << login->login_url;

  // Its own folders, userspace mode, and no PORT.
  auto seen = base::json::ParseLenient(Slurp(State("app1") + "/standin.json"));
  ASSERT_TRUE(seen);
  for (const auto& k : (*seen)["env"]) EXPECT_NE(k.get<std::string>(), "PORT");
  const std::string argv = base::json::Marshal((*seen)["argv"]);
  EXPECT_NE(argv.find("--tun=userspace-networking"), std::string::npos);
  EXPECT_NE(argv.find("--socket=" + root_ + "/app1/tailscaled.sock"), std::string::npos);
  // Its lookups go to the host's upstream resolver, not to a loopback its
  // namespace doesn't share; the host's own file is left as it was.
  const std::string resolv = (*seen)["resolv"].get<std::string>();
  EXPECT_NE(resolv.find("nameserver 203.0.113.53\n"), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find("127.0.0.53"), std::string::npos) << resolv;
  EXPECT_EQ(Slurp("/etc/resolv.conf"), host_resolv_);

  ASSERT_EQ(Say(State("app1"), "approve")->answer, "ok");
  auto running = Until(**events, [](const NodeEvent& e) { return e.state == "running"; });
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->https);
  EXPECT_TRUE(running->funnel);
  EXPECT_EQ(running->login_url, "");

  auto domain = node->CertDomain(bg);
  ASSERT_TRUE(domain) << domain.error().Message();
  EXPECT_EQ(*domain, "app1.tail0test.ts.net");
  auto cert = node->GetCertificate({*domain, {}});
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ((*cert)->chain_pem, Slurp(State("app1") + "/certs/" + *domain + ".crt"));
  EXPECT_NE((*cert)->key_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(node->GetCertificate({"other.tail0test.ts.net", {}}));

  auto feature = node->QueryFeature(bg, "funnel");
  ASSERT_TRUE(feature);
  EXPECT_TRUE(feature->complete);
  auto expiry = node->KeyExpiry(bg);
  ASSERT_TRUE(expiry);
  EXPECT_TRUE(expiry->second);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(expiry->first), 1811808000);  // 2027-06-01

  auto ln = node->ListenFunnel(443);
  ASSERT_TRUE(ln) << ln.error().Message();
  // The visitor's bytes come after the header, untouched.
  auto visit = Say(State("app1"), "funnel 443 203.0.113.7 40001");
  ASSERT_EQ(visit->answer, "ok");
  ASSERT_EQ(::write(visit->fd, "hello", 5), 5);
  auto got = (*ln)->Accept();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->visitor, "203.0.113.7");
  int fd = got->conn->ReleaseFd();
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  ASSERT_EQ(::read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ::close(fd);

  // Funnel reaches only the port with a rule.
  EXPECT_EQ(Say(State("app1"), "funnel 8443 203.0.113.7 40002")->answer, "refused");

  // Logging out drops the rule with the profile; the node asks for a
  // sign-in again.
  ASSERT_TRUE(node->Logout(bg));
  EXPECT_TRUE(Until(**events, [](const NodeEvent& e) { return e.state == "needs_login"; }));
  EXPECT_EQ(Say(State("app1"), "funnel 443 203.0.113.7 40003")->answer, "refused");
  EXPECT_EQ(Slurp(State("app1") + "/tailscaled.state").find("TCPForward"), std::string::npos);
}

// Tailnet devices reach what the node serves and nothing else: not another
// port of its namespace, not the host's loopback.
TEST_P(TailscaledTest, TailnetSideReachesOnlyTheNodesOwnListener) {
  auto bg = base::Context::Background();
  int host_port = 0;
  int host_fd = HostListener(&host_port);
  auto node = Make("app2", "tskey-test-1");
  ASSERT_TRUE(node->Start(bg));
  auto events = node->Watch(bg);
  ASSERT_TRUE(events);
  ASSERT_TRUE(Until(**events, [](const NodeEvent& e) { return e.state == "running"; }));
  auto ln = node->ListenFunnel(443);
  ASSERT_TRUE(ln) << ln.error().Message();

  auto served = Say(State("app2"), "dial 443 100.64.0.9 50000");
  EXPECT_EQ(served->answer, "ok");
  auto got = (*ln)->Accept();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->visitor, "100.64.0.9");
  got->conn->Close();

  // Nor the listener itself past its rule: a peer there could write a
  // PROXY header of its own.
  auto state = base::json::ParseLenient(Slurp(State("app2") + "/tailscaled.state"));
  ASSERT_TRUE(state);
  const std::string target = (*state)["serve"]["TCP"]["443"]["TCPForward"].get<std::string>();
  const int listener_port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
  ASSERT_GT(listener_port, 0) << target;

  const int others[] = {host_port, listener_port, 22, 5432, 8080};
  for (int port : others)
    EXPECT_EQ(Say(State("app2"), "dial " + std::to_string(port) + " 100.64.0.9 50001")->answer, "refused")
        << "port " << port;
  ::close(host_fd);
}

TEST_P(TailscaledTest, KeyFailureAndRestartAfterKill) {
  auto bg = base::Context::Background();
  auto bad = Make("app3", "not-a-key");
  auto st = bad->Start(bg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("invalid key"), std::string::npos) << st.error().Message();
  (void)bad->Close();

  auto node = Make("app4", "tskey-test-2");
  ASSERT_TRUE(node->Start(bg));
  auto events = node->Watch(bg);
  ASSERT_TRUE(events);
  ASSERT_TRUE(Until(**events, [](const NodeEvent& e) { return e.state == "running"; }));
  ASSERT_TRUE(node->ListenFunnel(443));

  auto seen = base::json::ParseLenient(Slurp(State("app4") + "/standin.json"));
  ASSERT_TRUE(seen);
  ASSERT_EQ(::kill(pid_t((*seen)["pid"].get<int>()), SIGKILL), 0);
  auto broken = Until(**events, [](const NodeEvent& e) { return bool(e.err); });
  EXPECT_TRUE(broken);
  (void)node->Close();

  // One left running by a process that died holds the socket; the new
  // node ends it rather than talk to it.
  base::Command left;
  left.argv = {program_, "--tun=userspace-networking", "--statedir=" + State("app4"),
               "--socket=" + root_ + "/app4/tailscaled.sock"};
  auto stray = left.Start(bg);
  ASSERT_TRUE(stray);
  // It has the socket once it has written its pid and the socket answers.
  auto stray_up = [&] {
    auto v = base::json::ParseLenient(Slurp(State("app4") + "/standin.json"));
    if (!v || !v->is_object() || (*v)["pid"] != int((*stray)->Pid())) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (root_ + "/app4/tailscaled.sock").c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int i = 0; i < 100 && !stray_up(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(stray_up());

  // A new node over the same folder comes back signed in, without a key.
  NodeConfig c;
  c.hostname = "app4";
  c.dir = root_ + "/app4";
  auto again = factory_->Make(c);
  ASSERT_TRUE(again);
  nodes_.push_back(*again);
  ASSERT_TRUE((*again)->Start(bg));
  auto ev2 = (*again)->Watch(bg);
  ASSERT_TRUE(ev2);
  EXPECT_TRUE(Until(**ev2, [](const NodeEvent& e) { return e.state == "running"; }));
  // Ended: a zombie waiting for us, or the destructor's kill would be the
  // first to end it.
  auto zombie = [&] {
    const std::string stat = Slurp("/proc/" + std::to_string((*stray)->Pid()) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  for (int i = 0; i < 100 && !zombie(); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(zombie());
  auto ended = (*stray)->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit.signal, SIGKILL);
}

// The front's end of a visit: TLS with the certificate it was given, then
// the visitor's first bytes.
std::string ServeTLS(int fd, const frontdoor::Certificate& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(c.chain_pem.data(), int(c.chain_pem.size()));
  BIO* kb = BIO_new_mem_buf(c.key_pem.data(), int(c.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  std::string got = "no handshake";
  if (cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[64];
      int n = SSL_read(ssl, buf, sizeof buf);
      got = n > 0 ? std::string(buf, size_t(n)) : "nothing read";
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  SSL_CTX_free(ctx);
  ::close(fd);
  return got;
}

// A visitor's HTTPS handshake to name, trusting only the roots in ca_file,
// then its first bytes; false when the handshake or the name check fails.
bool VisitTLS(int fd, const std::string& name, const std::string& ca_file, const std::string& msg) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool ok = SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  ok = ok && SSL_connect(ssl) == 1 && SSL_write(ssl, msg.data(), int(msg.size())) == int(msg.size());
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

// What each node was made with, for the test to find its stand-in.
class Recording final : public NodeFactory {
 public:
  explicit Recording(std::shared_ptr<NodeFactory> f) : f_(std::move(f)) {}
  base::Result<std::shared_ptr<Node>> Make(const NodeConfig& cfg) override {
    std::lock_guard lk(mu_);
    made_.push_back(cfg);
    return f_->Make(cfg);
  }
  std::string StateOf(const std::string& hostname) {
    std::lock_guard lk(mu_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (it->hostname == hostname) return it->dir + "/state";
    return "";
  }

 private:
  std::shared_ptr<NodeFactory> f_;
  std::mutex mu_;
  std::vector<NodeConfig> made_;
};

// The provider over tailscaled nodes: the host node signs in at the URL the
// stand-in gives, an app gets a node of its own through the key, a Funnel
// visitor reaches the front raw with its address and the node's certificate,
// and a node whose process is killed is restarted by healing and serves again.
TEST_P(TailscaledTest, ProviderSignsInServesAndHealsOverTailscaled) {
  auto nodes = std::make_shared<Recording>(factory_);
  std::mutex mu;
  std::vector<std::string> phases;
  front::TailscaleConfig c;
  // Hosted nodes are found under the folder their host was given.
  c.dir = GetParam() ? root_ : root_ + "/ts";
  c.host_id = "a1b2c3d4";
  c.probe = [](const base::Context&, const std::string&) { return base::Ok(); };
  c.heal.every = 50ms;
  c.heal.fails = 2;
  c.heal.gap = 300ms;
  c.heal.restart_wait = 10s;
  c.on_heal = [&](const front::Heal& h) {
    std::lock_guard lk(mu);
    phases.push_back(h.project + " " + h.phase);
  };
  Config tc{c, nodes};
  // An address answers when a Funnel visitor would get through to it.
  tc.heal_check = [&](const base::Context&, const std::string&) -> base::Status {
    auto t = Say(nodes->StateOf("blog"), "ping 443");
    if (t->answer == "ok") return base::Ok();
    return base::WrapWith(ErrNoAnswer(), "no answer: " + t->answer);
  };
  auto made = New(std::move(tc));
  ASSERT_TRUE(made) << made.error().Message();
  auto p = *made;

  std::promise<std::string> url;
  std::vector<frontdoor::Event> events;
  std::thread setup([&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    bool told = false;
    p->Setup(ctx, [&](const frontdoor::Event& e) {
      events.push_back(e);
      if (!e.url.empty() && !told) {
        told = true;
        url.set_value(e.url);
      }
    });
  });
  auto fut = url.get_future();
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(fut.get().rfind("https://login.standin.test/a/", 0), 0u);
  ASSERT_EQ(Say(nodes->StateOf("quorvane-a1b2c3"), "approve")->answer, "ok");
  setup.join();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().ready);

  ASSERT_TRUE(p->SetAuthKey("tskey-auth-k1", std::chrono::system_clock::now()));
  auto addr = p->Expose(base::Context::Background(), "p1", {"blog"});
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(*addr, "https://blog.tail0test.ts.net");

  auto visit = [&](const std::string& ip) {
    auto v = Say(nodes->StateOf("blog"), "funnel 443 " + ip + " 40000");
    ASSERT_EQ(v->answer, "ok");
    ASSERT_EQ(::write(v->fd, "hello", 5), 5);
    auto conn = p->NextConn();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->project, "p1");
    EXPECT_EQ(conn->hostname, "blog.tail0test.ts.net");
    EXPECT_EQ(conn->visitor_ip, ip);
    auto cert = conn->get_certificate({"blog.tail0test.ts.net", {}});
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ((*cert)->chain_pem, Slurp(nodes->StateOf("blog") + "/certs/blog.tail0test.ts.net.crt"));
    char buf[8] = {};
    std::promise<size_t> got;
    conn->conn->AsyncRead(buf, sizeof buf, [&](std::error_code, size_t n) { got.set_value(n); });
    EXPECT_EQ(got.get_future().get(), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    conn->conn->Close();
  };
  visit("198.51.100.4");

  // The site over HTTPS on the node's tailnet name, with the certificate
  // from cert/: what a visitor's browser checks.
  {
    auto v = Say(nodes->StateOf("blog"), "funnel 443 198.51.100.9 40000");
    ASSERT_EQ(v->answer, "ok");
    std::promise<bool> visited;
    std::thread visitor([&] {
      visited.set_value(VisitTLS(v->fd, "blog.tail0test.ts.net",
                                 nodes->StateOf("blog") + "/certs/blog.tail0test.ts.net.crt", "GET / HTTP/1.1"));
    });
    auto conn = p->NextConn();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->visitor_ip, "198.51.100.9");
    auto cert = conn->get_certificate({"blog.tail0test.ts.net", {}});
    ASSERT_TRUE(cert);
    EXPECT_EQ(ServeTLS(conn->conn->ReleaseFd(), **cert), "GET / HTTP/1.1");
    visitor.join();
    EXPECT_TRUE(visited.get_future().get());
  }

  auto seen = base::json::ParseLenient(Slurp(nodes->StateOf("blog") + "/standin.json"));
  ASSERT_TRUE(seen);
  ASSERT_EQ(::kill(pid_t((*seen)["pid"].get<int>()), SIGKILL), 0);
  auto healed = [&] {
    std::lock_guard lk(mu);
    return std::find(phases.begin(), phases.end(), "p1 back") != phases.end();
  };
  for (int i = 0; i < 300 && !healed(); i++) std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0], "p1 restart");
  }
  ASSERT_TRUE(healed());
  visit("198.51.100.5");
  ASSERT_TRUE(p->Close());
}

INSTANTIATE_TEST_SUITE_P(Nodes, TailscaledTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Hosted" : "Own"; });

}  // namespace
}  // namespace qv::tailscale
