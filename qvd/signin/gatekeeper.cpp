#include "qvd/signin/gatekeeper.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/sockaddr.h"
#include "base/text.h"
#include "qvd/signin/conn_server.h"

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


std::optional<ProxyLogin> ParseProxyLogin(std::string_view value) {
  const std::string v = base::TrimSpace(value);
  const size_t sp = v.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  if (!base::EqualFold(std::string_view(v).substr(0, sp), "Basic")) return std::nullopt;
  // A login that only decodes under a forgiving reading is not a login.
  const auto decoded = base::FromBase64Std(base::TrimSpace(std::string_view(v).substr(sp + 1)));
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
  base::CancelFunc cancel;
  GateCounts* counts;
  GateLimits limits;
  std::unique_ptr<ConnServer> owned;
  // The same server: a tunnel still tracks through it while the server's
  // destructor, which waits for that tunnel, runs.
  ConnServer* server = nullptr;

  void Conn(int c);
  void Refuse(int fd, int code, std::string_view target, std::string_view why, std::string_view extra = "");
  void Tunnel(int c, base::Fd up, std::string rest);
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

ConnectVerdict JudgeConnect(std::string_view head_text,
                            const std::function<bool(std::string_view user, std::string_view password)>& login_ok,
                            const std::set<std::string>& providers_on) {
  ConnectVerdict v;
  const auto head = ParseHead(head_text);
  if (!head) return v;
  v.target = head->target;
  auto refuse = [&](int code, std::string why, std::string extra = "") {
    v.kind = ConnectVerdict::kRefuse;
    v.code = code;
    v.why = std::move(why);
    v.extra = std::move(extra);
    return v;
  };
  if (head->method != "CONNECT") return refuse(405, "not a CONNECT");
  const auto login = head->proxy_auth ? ParseProxyLogin(*head->proxy_auth) : std::nullopt;
  if (!login || !login_ok || !login_ok(login->user, login->password)) {
    return refuse(407, "a wrong login", "Proxy-Authenticate: Basic realm=\"sign-in\"");
  }
  std::string host, port;
  if (!SplitHostPort(head->target, &host, &port)) return refuse(400, "not host:port");
  if (port != "443") return refuse(403, "only port 443");
  if (host.ends_with('.')) host.pop_back();
  host = base::Lower(host);
  if (!GateAllowed(providers_on, host)) return refuse(403, "not a sign-in host of a provider that is on");
  v.kind = ConnectVerdict::kResolve;
  v.host = std::move(host);
  return v;
}

void Gatekeeper::State::Refuse(int fd, int code, std::string_view target, std::string_view why,
                               std::string_view extra) {
  const int n = counts->Count(app, false);
  base::Logf("qvd: sign-in gatekeeper of {}: CONNECT {} refused: {} ({} refused)", app, CleanHost(target), why, n);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, ReasonPhrase(code));
  if (!extra.empty()) out += fmt::format("{}\r\n", extra);
  out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  (void)SendAll(fd, out);
}

void Gatekeeper::State::Conn(int c) {
  if (!FromSignIn(c, "sign-in gatekeeper", app, deps.signin_ip ? deps.signin_ip(app) : "")) return;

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
    pollfd p{c, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::read(c, chunk, std::min(sizeof chunk, limits.head_bytes - buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
    buf.append(chunk, size_t(n));
    end = buf.find("\r\n\r\n", from);
  }
  const std::string rest = buf.substr(end + 4);
  const ConnectVerdict v = JudgeConnect(
      std::string_view(buf).substr(0, end + 4),
      [&](std::string_view user, std::string_view password) {
        return deps.login_ok && deps.login_ok(app, user, password);
      },
      deps.providers_on ? deps.providers_on(app) : std::set<std::string>{});
  if (v.kind == ConnectVerdict::kDrop) return;
  if (v.kind == ConnectVerdict::kRefuse) return Refuse(c, v.code, v.target, v.why, v.extra);
  const std::string& host = v.host;

  // Under the daemon's context, not the connection's: a client hanging up
  // mid-resolve doesn't matter, the daemon shutting down does.
  auto dial_ctx = base::Context::WithTimeout(daemon_ctx, limits.dial_time);
  auto addrs = deps.net.PublicAddrs(dial_ctx.ctx, host);
  if (!addrs || addrs->empty()) {
    return Refuse(c, 403, v.target, "it doesn't resolve to public addresses only");
  }
  // The address that was checked is the one connected to: resolving again
  // could give another answer.
  auto up = deps.dial ? deps.dial(dial_ctx.ctx, addrs->front(), 443)
                      : DialTCP(dial_ctx.ctx, addrs->front(), 443, limits.dial_time);
  if (!up) return Refuse(c, 502, v.target, "no answer");

  const int n = counts->Count(app, true);
  base::Logf("qvd: sign-in gatekeeper of {}: CONNECT {} allowed ({} allowed)", app, CleanHost(v.target), n);
  if (!SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  Tunnel(c, std::move(*up), std::move(rest));
}

void Gatekeeper::State::Tunnel(int c, base::Fd up, std::string rest) {
  // Bytes the client sent behind its request head (its TLS hello) go first.
  Splice(*server, c, up.Get(), std::move(rest), Clock::now() + limits.tunnel_time);
}

Gatekeeper::Gatekeeper(std::string app, GateDeps deps, base::Context daemon_ctx, GateCounts* counts,
                       GateLimits limits)
    : s_(std::make_shared<State>()) {
  s_->app = std::move(app);
  s_->deps = std::move(deps);
  // Its own child of the daemon's context, ended when it goes, so a send
  // or dial in flight doesn't hold its end up.
  auto [ctx, cancel] = base::Context::WithCancel(daemon_ctx);
  s_->daemon_ctx = std::move(ctx);
  s_->cancel = std::move(cancel);
  s_->counts = counts;
  s_->limits = limits;
  s_->owned = std::make_unique<ConnServer>([s = s_.get()](int c) { s->Conn(c); });
  s_->server = s_->owned.get();
}

void Gatekeeper::Serve(base::Fd listener) { s_->server->Serve(std::move(listener)); }

void Gatekeeper::Close() { s_->server->Close(); }

Gatekeeper::~Gatekeeper() {
  s_->cancel();
  s_->owned.reset();
}

}  // namespace qv::signin
