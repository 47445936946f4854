#include "qvd/frontdoor/tailscale/tailscaled.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/task_group.h"
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"

namespace qv::tailscale {

namespace {

using base::json::Value;
using std::chrono::milliseconds;

// Where the raw rules' listeners are, inside the node's namespace.
constexpr const char* kListenIP = "127.0.0.2";

base::Err Errno(const std::string& what, int e) { return base::New(what + ": " + std::strerror(e)); }

// The LocalAPI's states, named as the node contract names them.
std::string StateName(const std::string& backend) {
  if (backend == "Running") return "running";
  if (backend == "NeedsLogin" || backend == "NeedsMachineAuth") return "needs_login";
  if (backend.empty()) return "";
  return "starting";
}

// The Notify's numbered states, as the status names them.
std::string BackendName(int n) {
  static const char* names[] = {"NoState", "InUseOtherUser", "NeedsLogin", "NeedsMachineAuth",
                                "Stopped", "Starting",       "Running"};
  return n >= 0 && n < 7 ? names[n] : "";
}

const Value* Member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string Str(const Value& v, const char* key) {
  const Value* m = Member(v, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

class LocalAPI {
 public:
  explicit LocalAPI(std::string sock) : sock_(std::move(sock)) {}

  base::Result<http::Response> Call(const base::Context& ctx, const std::string& method, const std::string& name,
                                    std::string body = {}, const http::Headers& extra = {}) const {
    http::ClientOptions o = http::ClientOptions::Unix(sock_);
    o.dial_timeout = milliseconds(5000);
    http::Client c(o);
    http::Request req;
    req.method = method;
    req.target = "/localapi/v0/" + name;
    req.headers = extra;
    req.headers.Set("Host", "local-tailscaled.sock");
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    return c.Do(ctx, req);
  }

  // The answer's body when its status is the one wanted, else its text as
  // the error.
  base::Result<std::string> Expect(const base::Context& ctx, const std::string& method, const std::string& name,
                                   int want, std::string body = {}) const {
    QV_ASSIGN(http::Response r, Call(ctx, method, name, std::move(body)));
    if (r.status != want) {
      std::string text = r.body.substr(0, 300);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return base::New("tailscale: " + name + ": HTTP " + std::to_string(r.status) + (text.empty() ? "" : ": " + text));
    }
    return r.body;
  }

  base::Result<Value> Json(const base::Context& ctx, const std::string& name) const {
    QV_ASSIGN(std::string body, Expect(ctx, "GET", name, 200));
    return base::json::ParseLenient(body);
  }

  // A streaming GET; each whole line goes to line, until ctx ends or the
  // stream does.
  base::Status Stream(const base::Context& ctx, const std::string& name,
                      const std::function<void(const std::string&)>& line) const {
    http::ClientOptions o = http::ClientOptions::Unix(sock_);
    o.dial_timeout = milliseconds(5000);
    http::Client c(o);
    http::Request req;
    req.target = "/localapi/v0/" + name;
    req.headers.Set("Host", "local-tailscaled.sock");
    std::string buf;
    int status = 0;
    http::Client::Streams s;
    s.on_head = [&](const http::Response& head) -> base::Status {
      status = head.status;
      return base::Ok();
    };
    s.on_body = [&](std::string_view chunk) -> base::Status {
      if (status != 200) return base::New("tailscale: " + name + ": HTTP " + std::to_string(status));
      buf.append(chunk);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string one = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!one.empty()) line(one);
      }
      return base::Ok();
    };
    QV_ASSIGN(http::Response r, c.Do(ctx, req, s));
    if (r.status != 200) return base::New("tailscale: " + name + ": HTTP " + std::to_string(r.status));
    return base::New("tailscale: the node's bus ended");
  }

  const std::string& sock() const { return sock_; }

 private:
  std::string sock_;
};

class TailscaledNode;

class Listener final : public FunnelListener {
 public:
  Listener(int fd, std::function<void()> on_close) : fd_(fd), on_close_(std::move(on_close)) {}
  ~Listener() override {
    (void)Close();
    ::close(fd_);
  }
  base::Result<Accepted> Accept() override {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Errno("tailscale: accept", errno);
      }
      // tailscaled puts the visitor in front of every connection of the
      // raw rule; one without it did not come through the node.
      auto visitor = ReadHeader(c);
      if (!visitor) {
        ::close(c);
        if (closed_.load()) return base::New("tailscale: listener closed");
        continue;
      }
      return Accepted{frontdoor::SocketStream(c), *visitor};
    }
  }
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    ::shutdown(fd_, SHUT_RDWR);
    if (on_close_) on_close_();
    return base::Ok();
  }

 private:
  // Reads exactly the PROXY header, within 10 s, so nothing of the
  // visitor's own bytes is taken from the stream.
  static base::Result<std::string> ReadHeader(int c) {
    std::string buf;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      tunnel::ProxyParse p = tunnel::ParseProxyV2(buf);
      if (p.err) return p.err;
      if (p.consumed) return p.header.local ? std::string() : p.header.src_ip;
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return base::New("tailscale: no PROXY header in time");
      pollfd pf{c, POLLIN, 0};
      if (::poll(&pf, 1, int(left)) <= 0) continue;
      char tmp[256];
      const size_t want = std::min(sizeof tmp, p.need > buf.size() ? p.need - buf.size() : size_t(1));
      ssize_t n = ::read(c, tmp, want);
      if (n <= 0) return base::New("tailscale: connection ended before its PROXY header");
      buf.append(tmp, size_t(n));
    }
  }

  int fd_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

class TailscaledNode final : public Node, public std::enable_shared_from_this<TailscaledNode> {
 public:
  TailscaledNode(const TailscaledOptions& o, NodeConfig cfg)
      : o_(o), cfg_(std::move(cfg)), api_(cfg_.dir + "/tailscaled.sock") {
    auto c = base::Context::WithCancel(base::Context::Background());
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    watches_ = std::make_unique<base::TaskGroup>(ctx_);
  }
  ~TailscaledNode() override { (void)Close(); }

  base::Status Start(const base::Context& ctx) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::New("tailscale: node closed");
    if (proc_) return base::Ok();
    if (o_.launch) {
      QV_ASSIGN(proc_, o_.launch(ctx, cfg_));
    } else {
      QV_ASSIGN(proc_, LaunchTailscaled(ctx, o_, cfg_));
    }
    QV_ASSIGN(Value prefs, api_.Json(ctx, "prefs"));
    if (!prefs.is_object()) prefs = Value::object();
    prefs["Hostname"] = cfg_.hostname;
    prefs["WantRunning"] = true;
    prefs["LoggedOut"] = false;
    Value opts = Value::object();
    opts["UpdatePrefs"] = prefs;
    if (!cfg_.auth_key.empty()) opts["AuthKey"] = cfg_.auth_key;
    QV_TRY(api_.Expect(ctx, "POST", "start", 204, base::json::Marshal(opts)));
    if (cfg_.auth_key.empty()) {
      QV_ASSIGN(Value st, api_.Json(ctx, "status?peers=false"));
      // A node that knows its key signs in by itself; one that does not
      // gets a sign-in URL, which comes on the bus.
      if (Str(st, "BackendState") == "NeedsLogin")
        QV_TRY(api_.Expect(ctx, "POST", "login-interactive", 204));
    }
    return base::Ok();
  }

  base::Result<std::shared_ptr<NodeEvents>> Watch(const base::Context& ctx) override {
    {
      std::lock_guard lk(mu_);
      if (!proc_) return base::New("tailscale: node not started");
    }
    auto q = std::make_shared<NodeEvents>(16);
    // A task of the node, so that Close returns only once the watch has
    // ended; it holds no reference to the node, whose last one may go in
    // Close itself.
    watches_->Go([this, q, ctx](const base::Context& node_ctx) {
      auto [wctx, wcancel] = base::Context::WithCancel(node_ctx);
      auto stop = ctx.OnDone(wcancel);
      RunWatch(wctx, *q);
      q->Close();
      wcancel();
    });
    // A node closed meanwhile starts no task; its watch has ended too.
    if (watches_->Ctx().Done()) q->Close();
    return q;
  }

  base::Result<std::string> CertDomain(const base::Context& ctx) override {
    QV_ASSIGN(Value st, api_.Json(ctx, "status?peers=false"));
    const Value* doms = Member(st, "CertDomains");
    if (!doms || !doms->is_array() || doms->empty() || !(*doms)[0].is_string())
      return base::New("tailscale: node has no certificate domain (HTTPS not enabled)");
    return (*doms)[0].get<std::string>();
  }

  base::Result<std::shared_ptr<const frontdoor::Certificate>> GetCertificate(
      const frontdoor::ClientHello& hello) override {
    auto [ctx, cancel] = base::Context::WithTimeout(ctx_, std::chrono::seconds(60));
    std::string domain = hello.server_name;
    if (domain.empty()) {
      QV_ASSIGN(domain, CertDomain(ctx));
    }
    {
      std::lock_guard lk(mu_);
      auto it = certs_.find(domain);
      // tailscaled renews on its own; asking it again now and then picks
      // the renewal up.
      if (it != certs_.end() && std::chrono::steady_clock::now() - it->second.first < std::chrono::hours(6))
        return it->second.second;
    }
    // Only names this node holds are asked for: the name comes from the
    // visitor's hello.
    QV_ASSIGN(std::string own, CertDomain(ctx));
    if (domain != own) return base::New("tailscale: no certificate for " + domain);
    auto pem = api_.Expect(ctx, "GET", "cert/" + domain + "?type=pair", 200);
    cancel();
    if (!pem) return pem.error();
    QV_ASSIGN(frontdoor::Certificate c, SplitPair(*pem));
    auto shared = std::make_shared<const frontdoor::Certificate>(std::move(c));
    std::lock_guard lk(mu_);
    certs_[domain] = {std::chrono::steady_clock::now(), shared};
    return std::shared_ptr<const frontdoor::Certificate>(shared);
  }

  base::Result<std::shared_ptr<FunnelListener>> ListenFunnel(int port) override {
    if (port <= 0 || port > 65535) return base::New("tailscale: no such port " + std::to_string(port));
    auto [ctx, cancel] = base::Context::WithTimeout(ctx_, std::chrono::seconds(30));
    QV_ASSIGN(Value st, api_.Json(ctx, "status?peers=false"));
    std::string dns = Str(Member(st, "Self") ? *Member(st, "Self") : Value(), "DNSName");
    if (!dns.empty() && dns.back() == '.') dns.pop_back();
    if (dns.empty()) return base::New("tailscale: the node has no tailnet name yet");
    const Value* self = Member(st, "Self");
    const Value* caps = self ? Member(*self, "CapMap") : nullptr;
    const bool funnel = caps && Member(*caps, "funnel") && FunnelPorts(*caps).count(port);

    // Not on 127.0.0.1: tailscaled hands a tailnet connection to a port
    // without a rule to 127.0.0.1 of its namespace, so a listener there
    // would take connections past the rule, and with them a PROXY header
    // written by the peer instead of by tailscaled.
    std::shared_ptr<NodeProcess> proc;
    {
      std::lock_guard lk(mu_);
      proc = proc_;
    }
    if (!proc) return base::New("tailscale: node not started");
    QV_ASSIGN(int fd, proc->Listen(ctx));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int local = ntohs(a.sin_port);

    const std::string key = dns + ":" + std::to_string(port);
    auto st2 = EditServe(ctx, [&](Value& sc) {
      Value rule = Value::object();
      rule["TCPForward"] = std::string(kListenIP) + ":" + std::to_string(local);
      rule["ProxyProtocol"] = 2;
      sc["TCP"][std::to_string(port)] = rule;
      if (funnel) sc["AllowFunnel"][key] = true;
    });
    if (!st2) {
      ::close(fd);
      return st2.error();
    }
    std::weak_ptr<TailscaledNode> weak = weak_from_this();
    auto unset = [weak, port, key, local] {
      auto n = weak.lock();
      if (!n) return;
      auto [c, cc] = base::Context::WithTimeout(n->ctx_, std::chrono::seconds(10));
      (void)n->EditServe(c, [&](Value& sc) {
        // Only the rule this listener set: a newer one for the port stays.
        auto& tcp = sc["TCP"];
        const std::string p = std::to_string(port);
        if (tcp.is_object() && tcp.contains(p) && Str(tcp[p], "TCPForward") == std::string(kListenIP) + ":" + std::to_string(local)) {
          tcp.erase(p);
          if (sc["AllowFunnel"].is_object()) sc["AllowFunnel"].erase(key);
        }
      });
    };
    return std::shared_ptr<FunnelListener>(std::make_shared<Listener>(fd, unset));
  }

  base::Status Logout(const base::Context& ctx) override {
    {
      std::lock_guard lk(mu_);
      if (!proc_) return base::New("tailscale: node not started");
    }
    QV_TRY(api_.Expect(ctx, "POST", "logout", 204));
    return base::Ok();
  }

  base::Result<FeatureResult> QueryFeature(const base::Context& ctx, const std::string& feature) override {
    QV_ASSIGN(Value st, api_.Json(ctx, "status?peers=false"));
    const Value* self = Member(st, "Self");
    const Value* caps = self ? Member(*self, "CapMap") : nullptr;
    const std::string cap = feature == "serve" ? "https" : feature;
    if (caps && Member(*caps, cap.c_str())) return FeatureResult{true, ""};
    // The answer names where the owner turns the feature on.
    QV_ASSIGN(std::string body, api_.Expect(ctx, "POST", "query-feature?feature=" + feature, 200));
    return ReadFeatureAnswer(body);
  }

  bool HasKeyExpiry() const override { return true; }
  base::Result<std::pair<WallTime, bool>> KeyExpiry(const base::Context& ctx) override {
    QV_ASSIGN(Value st, api_.Json(ctx, "status?peers=false"));
    const Value* self = Member(st, "Self");
    const std::string exp = self ? Str(*self, "KeyExpiry") : "";
    if (exp.empty()) return std::make_pair(WallTime{}, false);
    auto t = ParseTime(exp);
    if (!t) return base::New("tailscale: the node's key expiry " + exp + " is not a time");
    return std::make_pair(*t, true);
  }

  base::Status Close() override {
    std::shared_ptr<NodeProcess> p;
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      p = std::move(proc_);
    }
    cancel_();
    if (p) p->Stop();
    watches_->Close();
    return base::Ok();
  }

 private:
  // Reads, changes and writes the serve config against its ETag, again if
  // another writer came first.
  base::Status EditServe(const base::Context& ctx, const std::function<void(Value&)>& change) {
    std::lock_guard lk(serve_mu_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      QV_ASSIGN(http::Response r, api_.Call(ctx, "GET", "serve-config"));
      if (r.status != 200) return base::New("tailscale: serve-config: HTTP " + std::to_string(r.status));
      QV_ASSIGN(Value sc, base::json::ParseLenient(r.body.empty() ? "null" : r.body));
      if (!sc.is_object()) sc = Value::object();
      change(sc);
      http::Headers h;
      if (std::string etag = r.headers.Get("Etag"); !etag.empty()) h.Set("If-Match", etag);
      QV_ASSIGN(http::Response w, api_.Call(ctx, "POST", "serve-config", base::json::Marshal(sc), h));
      if (w.status == 200) return base::Ok();
      if (w.status != 412)
        return base::New("tailscale: serve-config: HTTP " + std::to_string(w.status) + ": " + w.body.substr(0, 300));
    }
    return base::New("tailscale: serve-config kept changing under us");
  }

  void RunWatch(const base::Context& ctx, NodeEvents& q) {
    NodeEvent view;
    auto st = api_.Stream(ctx, "watch-ipn-bus?mask=2", [&](const std::string& line) {
      ReadBusLine(line, view);
      // Rights and the state in full come from status: the bus tells of a
      // change, not always of what changed.
      auto [c, cc] = base::Context::WithTimeout(ctx, std::chrono::seconds(10));
      if (auto s = api_.Json(c, "status?peers=false"); s) ReadStatus(*s, view);
      if (view.state == "running") view.login_url.clear();
      (void)q.Push(ctx, view);
      view.err = {};
    });
    if (ctx.Done()) return;
    NodeEvent end = view;
    end.err = st ? base::New("tailscale: the node's bus ended") : st.error();
    (void)q.TryPush(end);
  }

  TailscaledOptions o_;
  NodeConfig cfg_;
  LocalAPI api_;
  base::Context ctx_;
  std::function<void()> cancel_;
  // The bus watches; ended by Close.
  std::unique_ptr<base::TaskGroup> watches_;
  std::mutex mu_;
  std::mutex serve_mu_;
  std::shared_ptr<NodeProcess> proc_;
  bool closed_ = false;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const frontdoor::Certificate>>>
      certs_;
};

class Factory final : public NodeFactory {
 public:
  explicit Factory(TailscaledOptions o) : o_(std::move(o)) {}
  base::Result<std::shared_ptr<Node>> Make(const NodeConfig& cfg) override {
    if (cfg.dir.empty()) return base::New("tailscale: a node needs a folder");
    // The LocalAPI socket's path must fit a Unix socket address.
    if (cfg.dir.size() + sizeof("/tailscaled.sock") > sizeof(sockaddr_un{}.sun_path))
      return base::New("tailscale: the node folder's path is too long for its socket: " + cfg.dir);
    return std::shared_ptr<Node>(std::make_shared<TailscaledNode>(o_, cfg));
  }

 private:
  TailscaledOptions o_;
};


// Enters the namespace on this thread alone; the thread must end after.
base::Status EnterNetns(const std::string& netns) {
  if (netns.empty()) return base::Ok();
  int nfd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nfd < 0) return Errno("tailscale: open " + netns, errno);
  int rc = ::setns(nfd, CLONE_NEWNET);
  int e = errno;
  ::close(nfd);
  if (rc != 0) return Errno("tailscale: enter " + netns, e);
  return base::Ok();
}

}  // namespace

std::set<int> FunnelPorts(const Value& capmap) {
  std::set<int> ports;
  if (!capmap.is_object()) return ports;
  const std::string prefix = "https://tailscale.com/cap/funnel-ports?ports=";
  for (auto it = capmap.begin(); it != capmap.end(); ++it) {
    if (it.key().rfind(prefix, 0) != 0) continue;
    std::stringstream list(it.key().substr(prefix.size()));
    std::string item;
    while (std::getline(list, item, ',')) {
      int lo = 0, hi = 0;
      if (std::sscanf(item.c_str(), "%d-%d", &lo, &hi) == 2) {
        // Counted wider than int: a range may end at the largest int.
        for (int64_t p = lo; p <= hi && p - lo < 65536; ++p) ports.insert(int(p));
      } else if (std::sscanf(item.c_str(), "%d", &lo) == 1) {
        ports.insert(lo);
      }
    }
  }
  return ports;
}

std::optional<WallTime> ParseTime(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  // Only what the clock can hold, with room for an offset of a few days:
  // a year like 1013 or 3000 counts as no time rather than overflowing.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 400000;
  const int64_t secs = timegm(&tm);
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  auto t = std::chrono::system_clock::from_time_t(secs);
  size_t i = 19;
  while (i < s.size() && (s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-') && s.size() >= i + 6) {
    int h = std::atoi(s.substr(i + 1, 2).c_str()), m = std::atoi(s.substr(i + 4, 2).c_str());
    auto off = std::chrono::minutes(h * 60 + m);
    t = s[i] == '+' ? t - off : t + off;
  }
  return t;
}

base::Result<frontdoor::Certificate> SplitPair(const std::string& pem) {
  frontdoor::Certificate c;
  size_t pos = 0;
  while ((pos = pem.find("-----BEGIN ", pos)) != std::string::npos) {
    size_t head_end = pem.find("-----", pos + 11);
    if (head_end == std::string::npos) break;
    const std::string label = pem.substr(pos + 11, head_end - pos - 11);
    const std::string end_mark = "-----END " + label + "-----";
    size_t end = pem.find(end_mark, head_end);
    if (end == std::string::npos) break;
    end += end_mark.size();
    const std::string block = pem.substr(pos, end - pos) + "\n";
    (label.find("PRIVATE KEY") != std::string::npos ? c.key_pem : c.chain_pem) += block;
    pos = end;
  }
  if (c.key_pem.empty() || c.chain_pem.empty()) return base::New("tailscale: the node's certificate pair is incomplete");
  return c;
}


void ReadBusLine(std::string_view line, NodeEvent& view) {
  auto n = base::json::ParseLenient(line);
  if (!n || !n->is_object()) return;
  if (const Value* s = Member(*n, "State"); s && s->is_number_integer())
    view.state = StateName(BackendName(s->get<int>()));
  if (std::string url = Str(*n, "BrowseToURL"); !url.empty()) view.login_url = url;
  if (std::string msg = Str(*n, "ErrMessage"); !msg.empty()) view.err = base::New("tailscale: " + msg);
}

void ReadStatus(const Value& st, NodeEvent& view) {
  if (std::string b = Str(st, "BackendState"); !b.empty()) view.state = StateName(b);
  if (std::string url = Str(st, "AuthURL"); !url.empty()) view.login_url = url;
  const Value* self = Member(st, "Self");
  const Value* caps = self ? Member(*self, "CapMap") : nullptr;
  view.https = caps && Member(*caps, "https");
  view.funnel = caps && Member(*caps, "funnel");
}

base::Result<FeatureResult> ReadFeatureAnswer(std::string_view body) {
  QV_ASSIGN(Value v, base::json::ParseLenient(body));
  const Value* done = Member(v, "Complete");
  FeatureResult r;
  r.complete = done && done->is_boolean() && done->get<bool>();
  r.url = Str(v, "URL");
  return r;
}


base::Status LoopbackUp(const std::string& netns) {
  base::Status out = base::Ok();
  std::thread t([&] {
    if (out = EnterNetns(netns); !out) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      out = Errno("tailscale: socket", errno);
      return;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      out = Errno("tailscale: loopback flags", errno);
    } else {
      ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) out = Errno("tailscale: loopback up", errno);
    }
    ::close(s);
  });
  t.join();
  return out;
}

base::Result<int> ListenInNetns(const std::string& netns, int port, const std::string& ip) {
  base::Result<int> out = base::New("tailscale: listener not made");
  auto make = [&] {
    if (auto st = EnterNetns(netns); !st) {
      out = st.error();
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out = Errno("tailscale: socket", errno);
      return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
      ::close(fd);
      out = base::New("tailscale: no such address " + ip);
      return;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      int e = errno;
      ::close(fd);
      out = Errno("tailscale: listen on " + ip + ":" + std::to_string(port), e);
      return;
    }
    out = fd;
  };
  if (netns.empty()) {
    make();
  } else {
    std::thread t(make);
    t.join();
  }
  return out;
}

namespace {

// A tailscaled this process started, in its namespace.
class LocalProcess final : public NodeProcess {
 public:
  LocalProcess(std::unique_ptr<base::Process> p, NodeNetns ns) : p_(std::move(p)), ns_(std::move(ns)) {}
  ~LocalProcess() override { Stop(); }
  base::Result<int> Listen(const base::Context&) override { return ListenInNetns(ns_.path, 0, kListenIP); }
  void Stop() override {
    std::call_once(stop_, [&] {
      if (p_) {
        (void)p_->Signal(SIGTERM);
        (void)p_->Wait();
      }
      if (ns_.remove) ns_.remove();
    });
  }

 private:
  std::unique_ptr<base::Process> p_;
  NodeNetns ns_;
  std::once_flag stop_;
};

// A tailscaled that outlived the process that started it (a crash) still
// answers on the socket, from a namespace no longer ours: it would take
// the new node's calls. It is ended by the pid its socket gives, when it
// runs as the user the new one would: a socket of anyone else's is not
// ours to end.
base::Status EndLeftover(const std::string& sock, uid_t as, const NodeConfig& cfg) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("tailscale: socket", errno);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  if (!answers || cred.pid <= 0) return base::Ok();
  if (cred.uid != as) return base::New("tailscale: another user's program answers on " + sock);
  if (cfg.logf) cfg.logf("tailscale: ending a leftover tailscaled (pid " + std::to_string(cred.pid) + ")");
  ::kill(cred.pid, SIGKILL);
  // Ended once gone or a zombie: its parent may reap it late.
  auto alive = [pid = cred.pid] {
    if (::kill(pid, 0) != 0) return false;
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return false;
    const size_t close = stat->rfind(')');
    return !(close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z');
  };
  for (int i = 0; i < 100 && alive(); i++) std::this_thread::sleep_for(milliseconds(20));
  if (alive()) return base::New("tailscale: a leftover tailscaled would not end");
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<NodeProcess>> LaunchTailscaled(const base::Context& ctx, const TailscaledOptions& o,
                                                            const NodeConfig& cfg) {
  if (!o.program) return base::New("tailscale: no tailscaled program");
  const bool as_other = o.uid >= 0;
  // Another user's folder is made by that user: nothing is written in it
  // from here.
  if (!as_other) {
    QV_TRY(base::MkdirAll(cfg.dir + "/state", 0700));
    QV_TRY(base::MkdirAll(cfg.dir + "/logs", 0700));
  }
  LocalAPI api(cfg.dir + "/tailscaled.sock");
  QV_TRY(EndLeftover(api.sock(), as_other ? uid_t(o.uid) : ::geteuid(), cfg));
  // The namespace first: a node that may not have one needs no program.
  NodeNetns ns;
  if (o.netns) {
    QV_ASSIGN(ns, o.netns(cfg.hostname));
  }
  // What is made here goes again unless the process runs.
  struct Undo {
    NodeNetns* ns;
    ~Undo() {
      if (ns && ns->remove) ns->remove();
    }
  } undo{&ns};
  QV_ASSIGN(std::string prog, o.program(ctx));
  base::Command cmd;
  if (!ns.path.empty() && !ns.resolv.empty()) {
    // A mount namespace of the node's own, where its resolver file lies
    // over /etc/resolv.conf; the host's stays as it is. The file is passed
    // as an argument, never put into the shell's text.
    cmd.argv = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                "mount --bind -- \"$0\" /etc/resolv.conf && exec \"$@\"", ns.resolv};
  }
  if (!ns.path.empty()) {
    for (const std::string& a : {std::string("nsenter"), "--net=" + ns.path}) cmd.argv.push_back(a);
    if (as_other) {
      cmd.argv.push_back("--setuid=" + std::to_string(o.uid));
      cmd.argv.push_back("--setgid=" + std::to_string(o.gid));
    }
    cmd.argv.push_back("--");
  } else if (as_other) {
    cmd.uid = uid_t(o.uid);
    cmd.gid = gid_t(o.gid);
  }
  for (const std::string& a : {prog, std::string("--tun=userspace-networking"), "--statedir=" + cfg.dir + "/state",
                               "--socket=" + api.sock(), std::string("--port=0"), std::string("--no-logs-no-support")})
    cmd.argv.push_back(a);
  // Only what it needs: an app's PORT would become its WireGuard port.
  cmd.env = {"TS_LOGS_DIR=" + cfg.dir + "/logs", "HOME=" + cfg.dir, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  const std::string out_path = o.output ? o.output(cfg) : cfg.dir + "/logs/tailscaled.out";
  int out = out_path.empty() ? -1 : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out >= 0) cmd.out = cmd.err = base::Output::ToFd(out);
  cmd.kill_grace = milliseconds(3000);
  auto started = cmd.Start(base::Context::Background());
  if (out >= 0) ::close(out);
  if (!started) return started.error();
  auto proc = std::make_unique<LocalProcess>(std::move(*started), std::exchange(ns, NodeNetns{}));
  const auto until = std::chrono::steady_clock::now() + o.ready_timeout;
  base::Err last;
  while (std::chrono::steady_clock::now() < until && !ctx.Done()) {
    auto [c, cc] = base::Context::WithTimeout(ctx, std::chrono::seconds(2));
    auto r = api.Call(c, "GET", "status?peers=false");
    if (r && r->status == 200) return std::unique_ptr<NodeProcess>(std::move(proc));
    last = r ? base::New("HTTP " + std::to_string(r->status)) : r.error();
    std::this_thread::sleep_for(milliseconds(50));
  }
  proc->Stop();
  return base::Wrap(last ? last : base::New("gave up"), "tailscale: tailscaled did not answer on its socket");
}

HostedNodes::~HostedNodes() {
  std::map<std::string, std::shared_ptr<NodeProcess>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(procs_);
  }
  for (auto& [f, p] : all) p->Stop();
}

base::Status HostedNodes::Start(const base::Context& ctx, const std::string& folder, const std::string& hostname) {
  if (folder.empty() || folder.find('/') != std::string::npos || folder[0] == '.')
    return base::New("tailscale: no such node folder");
  Stop(folder);
  NodeConfig c;
  c.hostname = hostname;
  c.dir = dir_ + "/" + folder;
  QV_ASSIGN(std::unique_ptr<NodeProcess> p, LaunchTailscaled(ctx, o_, c));
  std::lock_guard lk(mu_);
  procs_[folder] = std::move(p);
  return base::Ok();
}

base::Result<int> HostedNodes::Listen(const base::Context& ctx, const std::string& folder) {
  std::shared_ptr<NodeProcess> p;
  {
    std::lock_guard lk(mu_);
    auto it = procs_.find(folder);
    if (it == procs_.end()) return base::New("tailscale: the node " + folder + " is not running");
    p = it->second;
  }
  return p->Listen(ctx);
}

void HostedNodes::Stop(const std::string& folder) {
  std::shared_ptr<NodeProcess> p;
  {
    std::lock_guard lk(mu_);
    auto it = procs_.find(folder);
    if (it == procs_.end()) return;
    p = std::move(it->second);
    procs_.erase(it);
  }
  p->Stop();
}

namespace {

class RemoteProcess final : public NodeProcess {
 public:
  RemoteProcess(std::shared_ptr<const RemoteNodes> r, std::string folder) : r_(std::move(r)), folder_(std::move(folder)) {}
  ~RemoteProcess() override { Stop(); }
  base::Result<int> Listen(const base::Context& ctx) override { return r_->listen(ctx, folder_); }
  void Stop() override {
    std::call_once(stop_, [&] { r_->stop(folder_); });
  }

 private:
  std::shared_ptr<const RemoteNodes> r_;
  std::string folder_;
  std::once_flag stop_;
};

}  // namespace

NodeLauncher RemoteLauncher(RemoteNodes remote) {
  auto r = std::make_shared<const RemoteNodes>(std::move(remote));
  return [r](const base::Context& ctx, const NodeConfig& cfg) -> base::Result<std::unique_ptr<NodeProcess>> {
    if (!r->start || !r->listen || !r->stop) return base::New("tailscale: no one runs this front's nodes");
    const std::string folder = std::filesystem::path(cfg.dir).filename().string();
    QV_TRY(base::MkdirAll(cfg.dir + "/state", 0700));
    QV_TRY(base::MkdirAll(cfg.dir + "/logs", 0700));
    QV_TRY(r->start(ctx, folder, cfg.hostname));
    return std::unique_ptr<NodeProcess>(std::make_unique<RemoteProcess>(r, folder));
  };
}

std::shared_ptr<NodeFactory> TailscaledFactory(TailscaledOptions opts) {
  return std::make_shared<Factory>(std::move(opts));
}

}  // namespace qv::tailscale
