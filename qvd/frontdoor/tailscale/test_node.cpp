/*
 * Simulates tailnet nodes inside one process, using loopback TCP sockets for their Funnel ports.
 * Make hands out nodes that each carry a copy of the plan set for their host name, and the
 * tailnet, its nodes and their listeners meet in one shared record. ListenFunnel enters the real
 * port there, and Probe and LoopbackPort look it up. Send goes the other way, from the tailnet to
 * the live nodes and on to their open watches. The record's mutex is not recursive, so whatever
 * locks it again, such as Deliver or a node's destructor, must run after it is released.
 */
#include "qvd/frontdoor/tailscale/test_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "testing/cert.h"

namespace qv::tailscale {

// Declared ahead because Shared keeps weak pointers to nodes, while TestNode's own body needs
// Shared to be complete.
class TestNode;

struct TestTailnet::Shared {
  mutable std::mutex mu;
  // Set once in the TestTailnet constructor and not changed after, which is why CertDomain and
  // Probe read it without the mutex.
  std::string suffix;
  std::map<std::string, Plan> plans;
  std::vector<NodeConfig> made;
  // Raised by a successful Start and lowered by the Close that follows it, so a node that was made
  // but not started does not count.
  std::map<std::string, int> live;
  std::map<std::string, std::vector<std::string>> queried;
  std::vector<std::string> logged_out;
  // Maps host name and Funnel port to the loopback port really bound, for example {web, 443} to
  // 40001.
  std::map<std::pair<std::string, int>, int> ports;
  std::map<std::string, base::Err> held;
  std::map<std::string, testing::TestCert> certs;
  // Every node made, by host name.
  std::map<std::string, std::vector<std::weak_ptr<TestNode>>> nodes;

  // The caller must hold mu. The certificate is made on first use and then kept, so GetCertificate
  // and RootPEM agree whichever is called first. The reference stays valid after unlocking because
  // map entries do not move when others are added.
  const testing::TestCert& Cert(const std::string& host) {
    auto it = certs.find(host);
    if (it == certs.end()) {
      const std::string domain = host + "." + suffix;
      it = certs.emplace(host, testing::MakeSelfSigned(domain, "DNS:" + domain)).first;
    }
    return it->second;
  }
};

namespace {

class TestListener final : public FunnelListener {
 public:
  TestListener(int fd, std::shared_ptr<TestTailnet::Shared> s, std::pair<std::string, int> key)
      : fd_(fd), s_(std::move(s)), key_(std::move(key)) {}
  // Close comes first to withdraw the port entry and wake an Accept; the descriptor itself is
  // released only here, so its number cannot be reused while the listener exists.
  ~TestListener() override {
    (void)Close();
    ::close(fd_);
  }
  base::Result<Accepted> Accept() override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) return base::New(std::string("testnode: accept: ") + std::strerror(errno));
    char buf[INET6_ADDRSTRLEN] = {};
    // For a peer that is not IPv4 the address text stays empty.
    if (ss.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return Accepted{frontdoor::SocketStream(c), buf};
  }
  // Shuts the socket down without closing it, which on Linux makes a blocked accept return with an
  // error. Later calls return Ok at once. mu_ is released before the shared mutex is taken, so the
  // two are not held together here.
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Ok();
      ::shutdown(fd_, SHUT_RDWR);
      closed_ = true;
    }
    std::lock_guard lk(s_->mu);
    // The entry may already belong to a newer listener on the same key. If this one had 40001 and
    // the map now says 40002, the entry must stay.
    if (auto it = s_->ports.find(key_); it != s_->ports.end() && it->second == port_) s_->ports.erase(it);
    return base::Ok();
  }
  // The real loopback port, filled in by ListenFunnel before it releases the shared mutex; Close
  // compares it with the map entry.
  int port_ = 0;

 private:
  int fd_;
  std::shared_ptr<TestTailnet::Shared> s_;
  std::pair<std::string, int> key_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

class TestNode final : public Node {
 public:
  TestNode(std::shared_ptr<TestTailnet::Shared> s, NodeConfig cfg, TestTailnet::Plan plan)
      : s_(std::move(s)), cfg_(std::move(cfg)), plan_(std::move(plan)) {}
  ~TestNode() override { (void)Close(); }

  // Joins the same parts as Cert does: host web with suffix tail0test.ts.net gives
  // web.tail0test.ts.net, which matches the name in the certificate.
  base::Result<std::string> CertDomain(const base::Context&) override {
    if (!plan_.https) return base::New("tailscale: node has no certificate domain (HTTPS not enabled)");
    return cfg_.hostname + "." + s_->suffix;
  }
  // Does nothing before Start or on a second call, so the destructor can call it again without
  // lowering the live count twice.
  base::Status Close() override {
    std::lock_guard lk(s_->mu);
    if (!started_ || closed_) return base::Ok();
    closed_ = true;
    s_->live[cfg_.hostname]--;
    // Only the entries go. The sockets stay with their listeners, but Probe and LoopbackPort no
    // longer find them.
    for (auto& [port, fd] : mine_) s_->ports.erase({cfg_.hostname, port});
    for (auto& w : watches_)
      if (auto q = w.lock()) q->Close();
    return base::Ok();
  }
  // The hello is ignored: whatever name the client asks for, it gets this host's one certificate.
  base::Result<std::shared_ptr<const frontdoor::Certificate>> GetCertificate(const frontdoor::ClientHello&) override {
    std::lock_guard lk(s_->mu);
    const testing::TestCert& c = s_->Cert(cfg_.hostname);
    return std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{c.cert_pem, c.key_pem});
  }
  // The requested port is only a key in the shared map. sin_port stays 0, so the kernel picks a
  // free port and getsockname reads it back, which lets many nodes "listen" on 443 at once.
  // Listening again on the same port replaces the entry.
  base::Result<std::shared_ptr<FunnelListener>> ListenFunnel(int port) override {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::New(std::string("testnode: socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::New(std::string("testnode: listen: ") + std::strerror(e));
    }
    std::lock_guard lk(s_->mu);
    s_->ports[{cfg_.hostname, port}] = ntohs(a.sin_port);
    mine_[port] = fd;
    auto l = std::make_shared<TestListener>(fd, s_, std::make_pair(cfg_.hostname, port));
    l->port_ = ntohs(a.sin_port);
    return std::shared_ptr<FunnelListener>(l);
  }
  // The planned error is returned before anything is recorded, so LoggedOut lists only logouts
  // that succeeded. The node still counts as live until Close.
  base::Status Logout(const base::Context&) override {
    if (!started_) return base::New("tailscale: node not started");
    if (plan_.logout_err) return plan_.logout_err;
    std::lock_guard lk(s_->mu);
    s_->logged_out.push_back(cfg_.hostname);
    return base::Ok();
  }
  base::Result<FeatureResult> QueryFeature(const base::Context&, const std::string& feature) override {
    std::lock_guard lk(s_->mu);
    // Recorded before the lookup, so Queried also shows features the plan has no answer for.
    s_->queried[cfg_.hostname].push_back(feature);
    auto it = plan_.features.find(feature);
    if (it == plan_.features.end()) return FeatureResult{true, ""};
    return it->second;
  }
  base::Status Start(const base::Context&) override {
    // A planned failure leaves the node unstarted: the live count is unchanged, Logout reports
    // "not started" and Close has nothing to do.
    if (plan_.start_err) return plan_.start_err;
    std::lock_guard lk(s_->mu);
    started_ = true;
    s_->live[cfg_.hostname]++;
    return base::Ok();
  }
  // Picks the starting events from the current view, else the plan, else a default. With planned
  // events A then B, the first watch gets both and the view becomes B, so a second watch gets only
  // B.
  base::Result<std::shared_ptr<NodeEvents>> Watch(const base::Context& ctx) override {
    auto q = std::make_shared<NodeEvents>(64);
    std::vector<NodeEvent> first;
    {
      // A later watch starts from the node's current view, as a node's does.
      std::lock_guard lk(s_->mu);
      if (view_) first.push_back(*view_);
    }
    if (first.empty()) first = plan_.events;
    if (first.empty()) {
      NodeEvent e;
      // With no plan, an auth key means signed in with all rights; without one the node waits at a
      // login URL that ends in its host name.
      if (!cfg_.auth_key.empty()) {
        e.state = "running";
        e.https = e.funnel = true;
      } else {
        e.state = "needs_login";
        e.login_url = "https://login.test/" + cfg_.hostname;
      }
      first.push_back(e);
    }
    // The queue is filled before it joins watches_, so an event from Deliver cannot land ahead of
    // the starting ones.
    for (auto& e : first) q->TryPush(e);
    {
      std::lock_guard lk(s_->mu);
      view_ = first.back();
      if (closed_) q->Close();
      watches_.push_back(q);
    }
    // The watch ends with its context, as a node's does.
    std::weak_ptr<NodeEvents> wq = q;
    // The callback holds the queue weakly, because regs_ keeps the registration as long as the
    // node lives and would otherwise keep a dropped watch alive too.
    auto reg = std::make_shared<base::Context::Registration>(ctx.OnDone([wq] {
      if (auto x = wq.lock()) x->Close();
    }));
    regs_.push_back(reg);
    return q;
  }
  // The node's view changes: every open watch hears of it.
  void Deliver(const NodeEvent& ev) {
    // Strong references are collected under the mutex and used after it is released, so no push
    // happens while it is held.
    std::vector<std::shared_ptr<NodeEvents>> qs;
    {
      std::lock_guard lk(s_->mu);
      if (closed_) return;
      // Set even when nobody watches yet; a first watch after this starts from the event and the
      // planned ones are not sent.
      view_ = ev;
      for (auto& w : watches_)
        if (auto q = w.lock()) qs.push_back(q);
    }
    for (auto& q : qs) q->TryPush(ev);
  }
  bool HasKeyExpiry() const override { return plan_.expiry.has_value(); }
  // Call only when HasKeyExpiry is true, since the optional is read without a check.
  base::Result<std::pair<WallTime, bool>> KeyExpiry(const base::Context&) override {
    if (!started_) return base::New("tailscale: node not started");
    return *plan_.expiry;
  }

 private:
  std::shared_ptr<TestTailnet::Shared> s_;
  NodeConfig cfg_;
  TestTailnet::Plan plan_;
  bool started_ = false, closed_ = false;  // under s_->mu
  // Keyed by Funnel port. Close uses the keys to remove this node's entries from the shared map
  // and does not close the descriptors.
  std::map<int, int> mine_;
  // Weak, so that each watcher decides how long its queue lives; expired entries are skipped.
  std::vector<std::weak_ptr<NodeEvents>> watches_;
  // The last event sent to or delivered by this node; empty until the first Watch or Deliver.
  std::optional<NodeEvent> view_;
  std::vector<std::shared_ptr<base::Context::Registration>> regs_;
};

TestTailnet::TestTailnet(std::string suffix) : s_(std::make_shared<Shared>()), suffix_(std::move(suffix)) {
  // Copied from the member because the parameter has already been moved from.
  s_->suffix = suffix_;
}
TestTailnet::~TestTailnet() = default;

// Nodes copy their plan in Make, so a new plan affects only nodes made afterwards.
void TestTailnet::SetPlan(const std::string& hostname, Plan p) {
  std::lock_guard lk(s_->mu);
  s_->plans[hostname] = std::move(p);
}

void TestTailnet::Send(const std::string& hostname, const NodeEvent& ev) {
  // Declared outside the locked block on purpose. Deliver takes the same mutex, and if one of
  // these is the last reference, the node's destructor does too; either would deadlock under the
  // lock.
  std::vector<std::shared_ptr<TestNode>> ns;
  {
    std::lock_guard lk(s_->mu);
    for (auto& w : s_->nodes[hostname])
      if (auto n = w.lock()) ns.push_back(n);
  }
  for (auto& n : ns) n->Deliver(ev);
}

base::Result<std::shared_ptr<Node>> TestTailnet::Make(const NodeConfig& cfg) {
  std::lock_guard lk(s_->mu);
  s_->made.push_back(cfg);
  Plan p;
  // A host name without a plan gets the default one: HTTPS on, no errors, no known expiry.
  if (auto it = s_->plans.find(cfg.hostname); it != s_->plans.end()) p = it->second;
  auto n = std::make_shared<TestNode>(s_, cfg, std::move(p));
  // Stored as a weak pointer, since nodes own Shared and a strong one would form a cycle that
  // frees neither.
  s_->nodes[cfg.hostname].push_back(n);
  return std::shared_ptr<Node>(n);
}

std::function<base::Status(const base::Context&, const std::string&)> TestTailnet::Probe() {
  // Captures the shared record and not the tailnet, so the function still works after the tailnet
  // is gone.
  return [s = s_](const base::Context&, const std::string& address) -> base::Status {
    // Another scheme leaves rest empty, which then fails the suffix test. Otherwise
    // web.tail0test.ts.net:8443 splits into that host and port 8443, and with no colon the port is
    // 443.
    std::string rest = address.starts_with("https://") ? address.substr(8) : "";
    int port = 443;
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
      port = std::atoi(rest.c_str() + colon + 1);
      rest.resize(colon);
    }
    const std::string tail = "." + s->suffix;
    if (!rest.ends_with(tail)) return base::New("testnode: not a tailnet address: " + address);
    int real = 0;
    {
      std::lock_guard lk(s->mu);
      // A hold wins over the port lookup, even when nothing listens. HoldBack with an empty error
      // lifts it again.
      if (auto h = s->held.find(rest.substr(0, rest.size() - tail.size())); h != s->held.end() && h->second)
        return h->second;
      auto it = s->ports.find({rest.substr(0, rest.size() - tail.size()), port});
      if (it != s->ports.end()) real = it->second;
    }
    if (real == 0) return base::New("testnode: nothing listens at " + address);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(real));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listen backlog, so this succeeds without a
    // pending Accept; a later Accept will see a visitor that has already hung up.
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) return base::New(std::string("testnode: ") + address + ": " + std::strerror(e));
    return base::Ok();
  };
}

void TestTailnet::HoldBack(const std::string& hostname, base::Err err) {
  std::lock_guard lk(s_->mu);
  s_->held[hostname] = std::move(err);
}

std::vector<NodeConfig> TestTailnet::Made() const {
  std::lock_guard lk(s_->mu);
  return s_->made;
}
int TestTailnet::Live(const std::string& hostname) const {
  std::lock_guard lk(s_->mu);
  // Uses find so that asking about an unknown host does not add an entry.
  auto it = s_->live.find(hostname);
  return it == s_->live.end() ? 0 : it->second;
}
std::vector<std::string> TestTailnet::Queried(const std::string& hostname) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->queried.find(hostname);
  return it == s_->queried.end() ? std::vector<std::string>{} : it->second;
}
std::vector<std::string> TestTailnet::LoggedOut() const {
  std::lock_guard lk(s_->mu);
  return s_->logged_out;
}
int TestTailnet::LoopbackPort(const std::string& hostname, int funnel_port) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->ports.find({hostname, funnel_port});
  return it == s_->ports.end() ? 0 : it->second;
}
// The certificate is self-signed, so it serves as its own root. It is made here if needed, so a
// test can fetch it before the node exists.
std::string TestTailnet::RootPEM(const std::string& hostname) const {
  std::lock_guard lk(s_->mu);
  return s_->Cert(hostname).cert_pem;
}

}  // namespace qv::tailscale
