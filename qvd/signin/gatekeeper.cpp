#include "qvd/signin/gatekeeper.h"
#include "base/io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sockaddr.h"
#include "base/text.h"

namespace qv::signin {

using base::Clock;

const std::map<std::string, std::vector<std::string>>& GateHosts() {
  static const std::map<std::string, std::vector<std::string>> hosts = {
      {"google",
       {"accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com", "www.googleapis.com"}},
      {"github", {"github.com", "api.github.com"}},
  };
  return hosts;
}

bool GateAllowed(const std::set<std::string>& providers_on, std::string_view host) {
  for (const auto& [provider, names] : GateHosts()) {
    if (!providers_on.count(provider)) continue;
    if (std::find(names.begin(), names.end(), host) != names.end()) return true;
  }
  return false;
}

namespace {

// Standard base64 with its padding, nothing lenient: a login that only
// decodes under a forgiving reading is not a login.
std::optional<std::string> FromStdBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pads = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; j++) {
      const char c = in[i + j];
      if (c == '=') {
        // Padding only in the last group's last one or two places.
        if (!last || j < 2) return std::nullopt;
        pads++;
        n <<= 6;
        continue;
      }
      if (pads) return std::nullopt;
      const int v = val(c);
      if (v < 0) return std::nullopt;
      n = (n << 6) | uint32_t(v);
    }
    const char bytes[3] = {char(n >> 16), char(n >> 8), char(n)};
    // Left-over bits under the padding must be zero.
    if ((pads == 1 && (n & 0xff)) || (pads == 2 && (n & 0xffff))) return std::nullopt;
    out.append(bytes, 3 - pads);
  }
  return out;
}

}  // namespace

std::optional<ProxyLogin> ParseProxyLogin(std::string_view value) {
  const std::string v = base::TrimSpace(value);
  const size_t sp = v.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  if (!base::EqualFold(std::string_view(v).substr(0, sp), "Basic")) return std::nullopt;
  const auto decoded = FromStdBase64(base::TrimSpace(std::string_view(v).substr(sp + 1)));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return ProxyLogin{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string CleanHost(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 80) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == ':') {
      out.push_back(c);
    }
  }
  return out;
}

int GateCounts::Count(const std::string& app, bool allowed) {
  std::lock_guard lk(mu_);
  return ++(allowed ? allowed_ : refused_)[app];
}

int GateCounts::Allowed(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = allowed_.find(app);
  return it == allowed_.end() ? 0 : it->second;
}

int GateCounts::Refused(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = refused_.find(app);
  return it == refused_.end() ? 0 : it->second;
}

GateCounts& ProcessGateCounts() {
  static GateCounts counts;
  return counts;
}

namespace {

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

}  // namespace

base::Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& addr, int port,
                               std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(addr.c_str(), port_text.c_str(), &hints, &ai); rc != 0) {
    return base::New(fmt::format("gatekeeper: not an address: {}", addr));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(ai, ::freeaddrinfo);
  base::Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return base::SysErr("gatekeeper: socket", errno);
  if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::SysErr("gatekeeper: connect", errno);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (ctx.Done()) return ctx.Error();
      const int wait = std::min(MillisLeft(deadline), 100);
      if (wait == 0) return base::New("gatekeeper: connect: timed out");
      pollfd p{fd.Get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, wait);
      if (n < 0 && errno != EINTR) return base::SysErr("gatekeeper: poll", errno);
      if (n > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::SysErr("gatekeeper: connect", soerr);
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

struct Gatekeeper::State {
  std::string app;
  GateDeps deps;
  base::Context daemon_ctx;
  GateCounts* counts;
  GateLimits limits;

  std::mutex mu;  // guards the fields below
  int listener = -1;
  std::set<int> open;  // descriptors of connections in flight, cut at the end
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Running> conns;
  std::thread acceptor;

  void Track(int fd) {
    std::lock_guard lk(mu);
    open.insert(fd);
  }
  void Untrack(int fd) {
    std::lock_guard lk(mu);
    open.erase(fd);
  }

  void Accept();
  void Conn(base::Fd c);
  void Refuse(int fd, int code, std::string_view target, std::string_view why, std::string_view extra = "");
  void Tunnel(base::Fd c, base::Fd up, std::string rest);
};

namespace {

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
  }
  return "Error";
}

struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> proxy_auth;
};

// The request line and the one header the gatekeeper reads; nullopt for
// anything that isn't an HTTP/1.x request head.
std::optional<RequestHead> ParseHead(std::string_view head) {
  RequestHead r;
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t a = line.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  const std::string_view proto = line.substr(b + 1);
  if (r.method.empty() || r.target.empty() || !proto.starts_with("HTTP/1.")) return std::nullopt;
  size_t pos = eol + 2;
  while (pos < head.size()) {
    eol = head.find("\r\n", pos);
    const std::string_view h = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = h.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    if (!r.proxy_auth && base::EqualFold(name, "Proxy-Authorization")) {
      r.proxy_auth = std::string(base::Trim(h.substr(colon + 1), " \t"));
    }
  }
  return r;
}

// host:port, or [IPv6]:port; a missing port, or a bare IPv6 address, is
// not a target.
bool SplitHostPort(std::string_view t, std::string* host, std::string* port) {
  if (t.starts_with('[')) {
    const size_t end = t.find(']');
    if (end == std::string_view::npos || end + 1 >= t.size() || t[end + 1] != ':') return false;
    *host = t.substr(1, end - 1);
    *port = t.substr(end + 2);
  } else {
    const size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = t.substr(0, colon);
    *port = t.substr(colon + 1);
    if (host->find(':') != std::string::npos) return false;
  }
  return host->find_first_of("[]") == std::string::npos && port->find_first_of("[]") == std::string::npos;
}

}  // namespace

void Gatekeeper::State::Refuse(int fd, int code, std::string_view target, std::string_view why,
                               std::string_view extra) {
  const int n = counts->Count(app, false);
  base::Logf("qvd: sign-in gatekeeper of {}: CONNECT {} refused: {} ({} refused)", app, CleanHost(target), why, n);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, ReasonPhrase(code));
  if (!extra.empty()) out += fmt::format("{}\r\n", extra);
  out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  (void)base::SendAll(fd, out);
}

void Gatekeeper::State::Accept() {
  for (;;) {
    int lfd;
    {
      std::lock_guard lk(mu);
      lfd = listener;
    }
    if (lfd < 0) return;
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was closed
    }
    Track(c);
    std::lock_guard lk(mu);
    // A thread that has ended still holds its stack until it is joined:
    // reap those before adding one, so a long-lived gatekeeper stays small.
    std::erase_if(conns, [](Running& r) {
      if (!r.ended->load()) return false;
      r.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    conns.push_back({std::thread([this, c, ended] {
                       Conn(base::Fd(c));
                       ended->store(true);
                     }),
                     ended});
  }
}

void Gatekeeper::State::Conn(base::Fd c) {
  struct Untracker {
    State* s;
    int fd;
    ~Untracker() { s->Untrack(fd); }
  } untrack{this, c.Get()};

  sockaddr_storage ss{};
  std::string ip;
  if (base::SockAddr(c.Get(), true, &ss)) ip = base::IPText(ss);
  const std::string want = deps.signin_ip ? deps.signin_ip(app) : "";
  if (ip.empty() || want.empty() || ip != want) {
    base::Logf("qvd: sign-in gatekeeper of {}: a connection from {} refused (not its sign-in service)", app,
               ip.empty() ? "?" : ip);
    return;
  }

  // The head must arrive whole, within its size and time; anything else is
  // dropped without a word, as it isn't a client worth answering.
  const auto deadline = Clock::now() + limits.head_time;
  std::string buf;
  size_t end = std::string::npos;
  char chunk[4096];
  while (end == std::string::npos) {
    if (buf.size() >= limits.head_bytes) return;
    const int wait = MillisLeft(deadline);
    if (wait == 0) return;
    pollfd p{c.Get(), POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::read(c.Get(), chunk, std::min(sizeof chunk, limits.head_bytes - buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
    buf.append(chunk, size_t(n));
    end = buf.find("\r\n\r\n", from);
  }
  const auto head = ParseHead(std::string_view(buf).substr(0, end + 4));
  if (!head) return;
  std::string rest = buf.substr(end + 4);

  if (head->method != "CONNECT") return Refuse(c.Get(), 405, head->target, "not a CONNECT");
  const auto login = head->proxy_auth ? ParseProxyLogin(*head->proxy_auth) : std::nullopt;
  if (!login || !deps.login_ok || !deps.login_ok(app, login->user, login->password)) {
    return Refuse(c.Get(), 407, head->target, "a wrong login", "Proxy-Authenticate: Basic realm=\"sign-in\"");
  }
  std::string host, port;
  if (!SplitHostPort(head->target, &host, &port)) return Refuse(c.Get(), 400, head->target, "not host:port");
  if (port != "443") return Refuse(c.Get(), 403, head->target, "only port 443");
  if (host.ends_with('.')) host.pop_back();
  host = base::Lower(host);
  const std::set<std::string> on = deps.providers_on ? deps.providers_on(app) : std::set<std::string>{};
  if (!GateAllowed(on, host)) {
    return Refuse(c.Get(), 403, head->target, "not a sign-in host of a provider that is on");
  }

  // Under the daemon's context, not the connection's: a client hanging up
  // mid-resolve doesn't matter, the daemon shutting down does.
  auto dial_ctx = base::Context::WithTimeout(daemon_ctx, limits.dial_time);
  auto addrs = deps.net.PublicAddrs(dial_ctx.ctx, host);
  if (!addrs || addrs->empty()) {
    return Refuse(c.Get(), 403, head->target, "it doesn't resolve to public addresses only");
  }
  // The address that was checked is the one connected to: resolving again
  // could give another answer.
  auto up = deps.dial ? deps.dial(dial_ctx.ctx, addrs->front(), 443)
                      : DialTCP(dial_ctx.ctx, addrs->front(), 443, limits.dial_time);
  if (!up) return Refuse(c.Get(), 502, head->target, "no answer");

  const int n = counts->Count(app, true);
  base::Logf("qvd: sign-in gatekeeper of {}: CONNECT {} allowed ({} allowed)", app, CleanHost(head->target), n);
  if (!base::SendAll(c.Get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  Tunnel(std::move(c), std::move(*up), std::move(rest));
}

void Gatekeeper::State::Tunnel(base::Fd c, base::Fd up, std::string rest) {
  Track(up.Get());
  const auto deadline = Clock::now() + limits.tunnel_time;
  std::mutex done_mu;
  std::condition_variable done_cv;
  int done = 0;
  auto copy = [&](int from, int to, std::string first) {
    if (base::SendAll(to, first)) {
      char b[16384];
      for (;;) {
        const ssize_t n = ::read(from, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !base::SendAll(to, std::string_view(b, size_t(n)))) break;
      }
    }
    std::lock_guard lk(done_mu);
    done++;
    done_cv.notify_all();
  };
  // Bytes the client sent behind its request head (its TLS hello) go first.
  std::thread to_up(copy, c.Get(), up.Get(), std::move(rest));
  std::thread to_client(copy, up.Get(), c.Get(), std::string());
  {
    std::unique_lock lk(done_mu);
    done_cv.wait_until(lk, deadline, [&] { return done > 0; });
  }
  // The first copy to end, or the tunnel's time, ends both.
  ::shutdown(c.Get(), SHUT_RDWR);
  ::shutdown(up.Get(), SHUT_RDWR);
  to_up.join();
  to_client.join();
  Untrack(up.Get());
}

Gatekeeper::Gatekeeper(std::string app, GateDeps deps, base::Context daemon_ctx, GateCounts* counts,
                       GateLimits limits)
    : s_(std::make_shared<State>()) {
  s_->app = std::move(app);
  s_->deps = std::move(deps);
  s_->daemon_ctx = std::move(daemon_ctx);
  s_->counts = counts;
  s_->limits = limits;
}

void Gatekeeper::Serve(base::Fd listener) {
  std::lock_guard lk(s_->mu);
  s_->listener = listener.Release();
  s_->acceptor = std::thread([s = s_.get()] { s->Accept(); });
}

void Gatekeeper::Close() {
  std::lock_guard lk(s_->mu);
  // Shutting a listening socket down wakes the accept that waits on it.
  if (s_->listener >= 0) ::shutdown(s_->listener, SHUT_RDWR);
}

Gatekeeper::~Gatekeeper() {
  Close();
  if (s_->acceptor.joinable()) s_->acceptor.join();
  std::vector<State::Running> conns;
  {
    std::lock_guard lk(s_->mu);
    if (s_->listener >= 0) ::close(s_->listener);
    s_->listener = -1;
    for (int fd : s_->open) ::shutdown(fd, SHUT_RDWR);
    conns.swap(s_->conns);
  }
  for (auto& r : conns) r.thread.join();
}

}  // namespace qv::signin
