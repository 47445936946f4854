#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "base/text.h"
#include "qvd/proxy/internal.h"

// After the event loop's own headers, which this one needs before it.
#include <boost/asio/detail/reactor.hpp>

namespace qv::proxy {

// ---- small pieces ------------------------------------------------------------

// The wait is begun from the loop once what runs now has run: a
// connection served without ever waiting (a request that had come, an
// answer the kernel took at once) is done by then and never touches the
// loop's timers, whose first wait costs a system call.
void Watchdog::Start(std::function<void()> on_expire) {
  on_expire_ = std::move(on_expire);
  timer_.expires_at(SteadyTime::max());
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    if (!self->stopped_) self->Arm();
  });
}

void Watchdog::Stop() {
  stopped_ = true;
  on_expire_ = nullptr;
  timer_.cancel();
}

// A plain completion rather than a coroutine: one is armed per connection
// to an app, and a coroutine frame and its start cost more than the wait.
void Watchdog::Arm() {
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
}

void Watchdog::OnTimer(const error_code& ec) {
  if (stopped_) return;
  if (!ec) {
    if (deadline_ <= std::chrono::steady_clock::now()) {
      fired_ = true;
      deadline_ = SteadyTime::max();
      timer_.expires_at(SteadyTime::max());
      if (on_expire_) on_expire_();
      if (stopped_) return;
    } else {
      timer_.expires_at(deadline_);
    }
  }
  // An error: moved to an earlier deadline, which the new wait serves.
  Arm();
}

void CancelIO(Socket& s) {
  error_code ec;
  s.cancel(ec);
}
void CloseIO(Socket& s) {
  error_code ec;
  s.shutdown(Socket::shutdown_both, ec);
  s.close(ec);
}
namespace {
// Asio keeps what it knows of a socket in its implementation, which only
// its derived classes may reach.
struct SocketState : Socket {
  static auto& Of(Socket& s) { return (s.*(&SocketState::impl_)).get_implementation(); }
};
}  // namespace

// What Asio's assign would record, without its registration with the
// loop's epoll set: non-blocking (accept4 made it so) and with no other
// descriptor of it, so that its close removes it from the set by itself.
void AdoptAccepted(Socket& s, int fd, int family) {
  namespace ops = asio::detail::socket_ops;
  auto& impl = SocketState::Of(s);
  impl.socket_ = fd;
  impl.state_ = ops::stream_oriented | ops::internal_non_blocking;
  impl.protocol_ = asio::generic::stream_protocol(family, IPPROTO_TCP);
}

void Waitable(Socket& s) {
  auto& impl = SocketState::Of(s);
  if (impl.reactor_data_ || impl.socket_ == asio::detail::invalid_socket) return;
  auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(s.get_executor(), asio::execution::context));
  // Unregistered, the wait that follows fails at once rather than never
  // ending.
  if (reactor.register_descriptor(impl.socket_, impl.reactor_data_) != 0)
    reactor.cleanup_descriptor_data(impl.reactor_data_);
}

// The tries at once pass MSG_DONTWAIT rather than switching the socket to
// non-blocking mode, which would cost a system call per connection.
size_t RecvNow(Socket& s, asio::mutable_buffer b, error_code& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  ssize_t n;
  do n = ::recv(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n > 0) return size_t(n);
  if (n == 0)
    ec = asio::error::eof;
  else if (errno != EAGAIN && errno != EWOULDBLOCK)
    ec = error_code(errno, asio::error::get_system_category());
  return 0;
}

task<std::pair<error_code, size_t>> ReadSome(Socket& s, asio::mutable_buffer b, bool likely) {
  if (likely && b.size() > 0) {
    error_code ec;
    size_t n = RecvNow(s, b, ec);
    if (n > 0 || ec) co_return std::pair{ec, n};
  }
  // The loop's read tries once at once too, then waits for readiness. A
  // wait of our own first saves nothing: the loop re-arms the socket for a
  // wait (an epoll_ctl) so as not to miss readiness it reported while
  // nothing waited, a system call as dear as the failed try.
  Waitable(s);
  auto [ec, n] = co_await s.async_read_some(b, tok);
  co_return std::pair{ec, n};
}

error_code WriteNow(Socket& s, std::span<const asio::const_buffer> bufs, Unsent& rest, int flags) {
  rest.first = rest.count = 0;
  for (auto& b : bufs)
    if (b.size() > 0) {
      if (rest.count == rest.iov.size()) return error_code(asio::error::invalid_argument);
      rest.iov[rest.count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
  while (rest.first < rest.count) {
    msghdr msg{};
    msg.msg_iov = rest.iov.data() + rest.first;
    msg.msg_iovlen = rest.count - rest.first;
    ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    // No room: the rest waits for the loop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return error_code{};
    if (n < 0) return error_code(errno, asio::error::get_system_category());
    size_t done = size_t(n);
    while (done > 0 && rest.first < rest.count) {
      size_t k = std::min(done, rest.iov[rest.first].iov_len);
      rest.iov[rest.first].iov_base = static_cast<char*>(rest.iov[rest.first].iov_base) + k;
      rest.iov[rest.first].iov_len -= k;
      done -= k;
      if (rest.iov[rest.first].iov_len == 0) ++rest.first;
    }
  }
  return error_code{};
}

task<error_code> WriteRest(Socket& s, const Unsent& rest) {
  std::array<asio::const_buffer, 4> left{};
  for (size_t i = rest.first; i < rest.count; ++i)
    left[i - rest.first] = asio::buffer(rest.iov[i].iov_base, rest.iov[i].iov_len);
  Waitable(s);
  auto [ec, n] = co_await asio::async_write(s, left, tok);
  co_return ec;
}

task<error_code> WriteAll(Socket& s, std::span<const asio::const_buffer> bufs) {
  Unsent rest;
  if (auto ec = WriteNow(s, bufs, rest)) co_return ec;
  if (rest.Left()) co_return co_await WriteRest(s, rest);
  co_return error_code{};
}

void CancelIO(ErasedStream& s) {
  // A deadline in the past ends pending operations; the next Set of the
  // stream's deadlines (none: the stream stays usable for an answer) is
  // done by clearing them here once they fired.
  auto now = std::chrono::steady_clock::now();
  s.inner().SetDeadline(now);
  s.inner().SetDeadline({});
}
void CloseIO(ErasedStream& s) { s.inner().Close(); }

error_code ErasedStream::Translate(std::error_code ec) {
  if (!ec) return {};
  if (ec == frontdoor::ErrEOF()) return asio::error::eof;
  if (ec == std::errc::timed_out) return asio::error::timed_out;
  return error_code(ec.value(), boost::system::system_category());
}

void Idle::Discard() {
  if (wd) wd->Stop();
  // The socket is ours alone: closing it ends the connection without a
  // separate shutdown.
  error_code ec;
  if (sock) sock->close(ec);
}

// Closing first leaves the connection's address pair in TIME_WAIT for a
// minute. Past the idle caps, a busy app is redialed thousands of times a
// second: the waiting pairs fill the ephemeral ports toward it, which makes
// every connect search longer and, to an app that isn't on loopback, makes
// connects fail once the ports run out. An idle connection whose answer was
// read whole has nothing in flight, so a reset loses nothing.
void Idle::Shed() {
  if (tcp && sock && sock->is_open()) {
    linger l{1, 0};
    setsockopt(sock->native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  Discard();
}

std::shared_ptr<IdleLimits::HostCount> IdleLimits::Host(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& h = hosts_[key];
  if (!h) {
    h = std::make_shared<HostCount>();
    h->cap.store(host_cap_, std::memory_order_relaxed);
  }
  return h;
}

bool IdleLimits::Reserve(HostCount& host) {
  if (total_.fetch_add(1, std::memory_order_relaxed) >= total_cap_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (host.n.fetch_add(1, std::memory_order_relaxed) >= host.cap.load(std::memory_order_relaxed)) {
    Release(host);
    return false;
  }
  return true;
}

Pool::~Pool() {
  // Waiters' frames wait on their timers in the loop, which goes after the
  // pool, and with them their tries (below).
  for (auto& [k, h] : hosts_) {
    h->waiting.clear();
    for (auto& c : h->idle) {
      limits_.Release(*h->count);
      c.Discard();
    }
    h->idle.clear();
    if (h->tries > 0) {
      h->orphan = true;
      (void)h.release();
    }
  }
}

Pool::Host& Pool::HostOf(const std::string& key) {
  auto& h = hosts_[key];
  if (!h) {
    h = std::make_unique<Host>();
    h->count = limits_.Host(key);
  }
  return *h;
}

namespace {

// Whether the app still holds an idle connection open: nothing to read
// yet. The end of the stream (the app closed it while idle, as most
// servers do after a few seconds) or bytes nobody asked for mean it can't
// carry a request.
bool StillOpen(Socket& s) {
  char b;
  ssize_t n;
  do n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<Idle> Pool::Take(const std::string& key) {
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return std::nullopt;
  auto& h = *it->second;
  auto now = std::chrono::steady_clock::now();
  while (!h.idle.empty()) {
    Idle c = std::move(h.idle.back());
    h.idle.pop_back();
    limits_.Release(*h.count);
    // One that was idle a while is looked at first: a request sent on a
    // connection the app had closed fails, and one with a body can't be
    // sent again, as its body was read. One given back a moment ago is
    // spared the system call; an app closing it just then is a race that
    // no look could win.
    auto idle = now - c.since;
    if (idle < std::chrono::seconds(90) && c.sock->is_open() && (idle < kSureOpen || StillOpen(*c.sock))) return c;
    c.Shed();
  }
  return std::nullopt;
}

void Pool::Put(const std::string& key, Idle c) {
  auto& h = HostOf(key);
  if (!h.waiting.empty()) {
    Waiter w = std::move(h.waiting.front());
    h.waiting.pop_front();
    *w.out = std::move(c);
    w.woken->cancel();
    h.handed = true;
    return;
  }
  if (!limits_.Reserve(*h.count)) {
    // Make room by dropping the oldest of this host here, else refuse. A
    // connection never kept before is refused: the ones kept are as good
    // and already set up.
    if (h.idle.empty() || !c.probes) {
      c.Shed();
      return;
    }
    h.idle.front().Shed();
    h.idle.pop_front();
    limits_.Release(*h.count);
    if (!limits_.Reserve(*h.count)) {
      c.Shed();
      return;
    }
  }
  if (c.tcp && !c.probes) {
    // An idle connection to an app that went away unseen is found by the
    // probes.
    int one = 1, idle = 30;
    if (!c.nodelay) setsockopt(c.sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.nodelay = true;
    setsockopt(c.sock->native_handle(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(c.sock->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(c.sock->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    c.probes = true;
  }
  c.since = std::chrono::steady_clock::now();
  h.idle.push_back(std::move(c));
}

void Pool::Enlist(Try& t, asio::steady_timer& woken, std::optional<Idle>& out) {
  Host& h = *t.h_;
  if (!h.listed) {
    h.listed = true;
    waited_.push_back(&h);
  }
  h.waiting.push_back(Waiter{&out, &woken});
  if (!tick_) {
    tick_ = true;
    asio::post(ex_, [this] { Tick(); });
  }
}

// A post made in a turn of the loop runs before what the next look for
// events finds. A turn in which a connection of the host came back moves
// its waiters up the line and counts for none of them; a waiter is let go
// at the second tick without one after it came, once a whole turn's events
// had their chance to give a connection back.
void Pool::Tick() {
  tick_ = false;
  std::vector<Host*> still;
  for (auto* h : waited_) {
    if (h->handed) {
      h->handed = false;
    } else {
      while (!h->waiting.empty() && h->waiting.front().turns > 0) {
        h->waiting.front().woken->cancel();
        h->waiting.pop_front();
      }
      for (auto& w : h->waiting) ++w.turns;
    }
    if (!h->waiting.empty())
      still.push_back(h);
    else
      h->listed = false;
  }
  waited_ = std::move(still);
  if (!waited_.empty()) {
    tick_ = true;
    asio::post(ex_, [this] { Tick(); });
  }
}

task<error_code> Writer::SendFile(int, uint64_t, uint64_t) { co_return error_code(asio::error::operation_not_supported); }

task<> PlainError(Writer& w, unsigned status, std::string_view msg) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  std::string body(msg);
  body += '\n';
  if (co_await w.WriteHeader(status, body.size())) co_return;
  if (co_await w.Write(asio::buffer(body))) co_return;
  co_await w.Finish();
}

// ---- the proxy -----------------------------------------------------------------

namespace {

// The IP of "ip:port" or "[ip]:port", in canonical text.
std::string HostOf(const std::string& addr) {
  std::string h = addr;
  if (!h.empty() && h[0] == '[') {
    auto e = h.find(']');
    h = e == std::string::npos ? "" : h.substr(1, e - 1);
  } else if (auto c = h.rfind(':'); c != std::string::npos) {
    h = h.substr(0, c);
  }
  return frontdoor::CanonicalIP(h);
}

void TuneSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A front door's route is read in place in the snapshot it was found in,
// which the caller holds until the request is answered: a gated route's
// hash and the rules would otherwise be copied on each request. A host
// route is a copy of its own (it may take its app's header rules).
struct Found {
  const Route* in = nullptr;
  std::optional<Route> own;
  std::shared_ptr<const AppSet> app;
  const Route& route() const { return own ? *own : *in; }
};

// The sets handed out share the count of the snapshot that holds them,
// which is the caller's own, not the shared count of each set.
std::shared_ptr<const AppSet> Held(const TablesRef& t, const std::shared_ptr<const AppSet>& set) {
  if (!set) return nullptr;
  return std::shared_ptr<const AppSet>(t, set.get());
}

std::optional<Found> ProjectRoute(const TablesRef& t, const std::string& id) {
  auto it = t->projects.find(id);
  if (it == t->projects.end()) return std::nullopt;
  Found f{&it->second, std::nullopt, nullptr};
  if (auto u = t->upstreams.find(it->second.project); u != t->upstreams.end()) f.app = Held(t, u->second);
  return f;
}

std::optional<Found> HostRoute(const TablesRef& t, const std::string& host) {
  auto it = t->routes.find(base::Lower(host));
  if (it == t->routes.end()) return std::nullopt;
  Found f{nullptr, it->second, nullptr};
  if (auto u = t->upstreams.find(f.own->project); u != t->upstreams.end()) f.app = Held(t, u->second);
  if (f.own->headers.empty())
    if (auto pr = t->projects.find(f.own->project); pr != t->projects.end()) f.own->headers = pr->second.headers;
  return f;
}

// The first mount of the app whose prefix is the escaped path or is
// followed in it by "/".
const Mount* MountFor(const Tables& t, const std::string& app, std::string_view escaped) {
  auto it = t.mounts.find(app);
  if (it == t.mounts.end()) return nullptr;
  for (const auto& m : it->second) {
    if (escaped.substr(0, m.path.size()) != m.path) continue;
    if (escaped.size() == m.path.size() || escaped[m.path.size()] == '/') return &m;
  }
  return nullptr;
}

// The gateway's address set for a backend path of an app with a backend.
std::shared_ptr<const AppSet> BackendRoute(const TablesRef& t, const std::string& app, std::string_view path) {
  static constexpr std::string_view prefixes[] = {"/rest/v1/",     "/auth/v1/",     "/storage/v1/",
                                                  "/graphql/v1/",  "/realtime/v1/", "/functions/v1/"};
  bool hit = path == "/graphql/v1";
  for (auto pre : prefixes) hit = hit || path.substr(0, pre.size()) == pre;
  if (!hit || !t->backend.contains(app)) return nullptr;
  return Held(t, path.substr(0, 12) == "/storage/v1/" ? t->gateway_storage : t->gateway);
}

// The host of a Host header without its port.
std::string HostWithoutPort(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    auto e = h.find(']');
    if (e != std::string_view::npos) return std::string(h.substr(1, e - 1));
    return std::string(h);
  }
  auto c = h.rfind(':');
  if (c != std::string_view::npos && h.find(':') == c) return std::string(h.substr(0, c));
  return std::string(h);
}

template <class S>
task<> Frontdoor(Proxy::Impl& p, Worker& w, std::unique_ptr<S> s, frontdoor::Conn c, Meta meta) {
  S* raw = s.get();
  auto guard = p.Register(w, [raw] { CloseIO(*raw); });
  if (c.tls != frontdoor::kTLSHost) {
    co_await ServeHTTP1(p, w, std::move(s), std::move(meta));
    co_return;
  }
  if (!c.get_certificate) {
    CloseIO(*s);
    co_return;
  }
  auto tls = std::make_unique<TlsStream<S>>(std::move(*s), p.tls_host->native_handle());
  auto* t = tls.get();
  w.sessions[guard->id] = [t] { CloseIO(*t); };
  CertChoice hello{&c.get_certificate, &p.certs};
  SetCertChoice(tls->native_handle(), &hello);
  auto wd = std::make_shared<Watchdog>(co_await asio::this_coro::executor);
  wd->Start([t] { CancelIO(*t); });
  wd->After(p.cfg.timing.handshake);
  auto ec = co_await tls->Handshake();
  wd->Stop();
  if (ec) {
    CloseIO(*tls);
    p.ShakeNote(meta.project, wd->Fired() ? "i/o timeout" : ec.message());
    co_return;
  }
  SetCertChoice(tls->native_handle(), nullptr);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2")
    co_await ServeHTTP2(p, w, std::move(tls), std::move(meta));
  else
    co_await ServeHTTP1(p, w, std::move(tls), std::move(meta));
}

// A relay stream of an own domain: TLS ended with the domain's
// certificate, then HTTP/1.1. A handshake that chose "acme-tls/1" was the
// authority's validation, which the challenge certificate itself answered.
task<> Passthrough(Proxy::Impl& p, Worker& w, std::unique_ptr<ErasedStream> s, Meta meta) {
  ErasedStream* raw = s.get();
  auto guard = p.Register(w, [raw] { CloseIO(*raw); });
  auto tls = std::make_unique<TlsStream<ErasedStream>>(std::move(*s), p.tls_relay->native_handle());
  auto* t = tls.get();
  w.sessions[guard->id] = [t] { CloseIO(*t); };
  CertChoice hello{&p.cfg.own_certs, &p.certs};
  SetCertChoice(tls->native_handle(), &hello);
  auto wd = std::make_shared<Watchdog>(co_await asio::this_coro::executor);
  wd->Start([t] { CancelIO(*t); });
  wd->After(p.cfg.timing.handshake);
  auto ec = co_await tls->Handshake();
  wd->Stop();
  SetCertChoice(tls->native_handle(), nullptr);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  if (!ec) SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
  if (ec || std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "acme-tls/1") {
    CloseIO(*tls);
    co_return;
  }
  co_await ServeHTTP1(p, w, std::move(tls), std::move(meta));
}

void Spawn(Proxy::Impl& p, Worker& w, task<> t) {
  asio::co_spawn(w.ioc, std::move(t), [&p](std::exception_ptr e) {
    // Nothing on the data plane throws by design; an exception here ends
    // only its own connection, and the log says which fault it was.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      p.cfg.log.Logf("proxy: a connection ended on an unexpected exception: {}", x.what());
    } catch (...) {
      p.cfg.log.Logf("proxy: a connection ended on an unexpected exception of an unknown kind");
    }
  });
}

}  // namespace

Proxy::Impl::SessionGuard::~SessionGuard() {
  w->sessions.erase(id);
  if (p->live.fetch_sub(1) == 1) {
    std::lock_guard lk(p->live_mu);
    p->live_cv.notify_all();
  }
}

std::unique_ptr<Proxy::Impl::SessionGuard> Proxy::Impl::Register(Worker& w, std::function<void()> close) {
  uint64_t id = ids.fetch_add(1) + 1;
  live.fetch_add(1);
  w.sessions.emplace(id, std::move(close));
  return std::unique_ptr<SessionGuard>(new SessionGuard{this, &w, id});
}

void Proxy::Impl::Update(const std::function<void(Tables&)>& f) {
  std::lock_guard lk(set_mu);
  auto next = std::make_shared<Tables>(*Snapshot());
  f(*next);
  tables.store(std::move(next), std::memory_order_release);
  tables_version.fetch_add(1, std::memory_order_release);
}

TablesRef Proxy::Impl::Snapshot(Worker& w) const {
  uint64_t v = tables_version.load(std::memory_order_acquire);
  if (w.tables_seen != v) {
    auto shared = Snapshot();
    const Tables* raw = shared.get();
    w.tables = TablesRef(std::make_shared<TablesRef>(std::move(shared)), raw);
    w.tables_seen = v;
  }
  return w.tables;
}

void Proxy::Impl::SetApp(const std::string& app, const std::vector<std::string>& urls, bool own_limits) {
  std::shared_ptr<AppSet> set;
  if (!urls.empty()) {
    set = std::make_shared<AppSet>();
    set->urls = urls;
    set->own_limits = own_limits;
  }
  Update([&](Tables& t) {
    if (set)
      t.upstreams[app] = set;
    else
      t.upstreams.erase(app);
  });
}

void Proxy::Impl::ShakeNote(const std::string& app, const std::string& err) {
  Time now = cfg.now();
  {
    std::lock_guard lk(shake_mu);
    auto it = shakes.find(app);
    if (it != shakes.end() && now - it->second < std::chrono::seconds(60)) return;
    shakes[app] = now;
  }
  cfg.log.Logf("proxy: {}: a visitor connection closed during the TLS handshake: {} (at most one line a minute)",
               app, err);
}

// Not a coroutine: the request is sorted here, and most go straight on
// to the route without a frame of this function's own.
task<> Proxy::Impl::ServeHTTP(Request& req, Writer& w, Worker& worker) {
  Meta& m = req.meta;
  // With two Host lines a request could be routed by one while the app
  // reads the other.
  if (CountLines(req.head, http::field::host) > 1) {
    w.Header().set(http::field::connection, "close");
    return PlainError(w, 400, kBadRequest);
  }
  if (m.preview) return ServePreview(*this, req, w, worker, *m.preview);
  if (m.per_request) {
    m.hostname = HostWithoutPort(LineValue(req.head, http::field::host));
    auto* cf = FirstLine(req.head, "Cf-Connecting-Ip");
    m.visitor = cf ? frontdoor::CanonicalIP(base::TrimSpace(cf->value())) : "";
  }
  auto t = Snapshot(worker);
  if (!m.front) return ServeHost(req, w, worker, std::move(t));
  EraseLines(req.head, "X-Quorvane-Backend-App");
  if (!cfg.visit && !t->shielded.contains(m.project)) return ServeFront(req, w, worker, std::move(t));
  return ServeWatched(req, w, worker, std::move(t));
}

task<> Proxy::Impl::ServeHost(Request& req, Writer& w, Worker& worker, TablesRef t) {
  Meta& m = req.meta;
  std::optional<Found> found;
  if (m.kind != "acme-http01") found = HostRoute(t, m.hostname);
  if (!found) co_return co_await PlainError(w, 404, kNotFound);
  co_await ServeRoute(req, w, worker, found->route(), found->app, HostOf(m.src));
}

task<> Proxy::Impl::ServeWatched(Request& req, Writer& w, Worker& worker, TablesRef t) {
  Meta& m = req.meta;
  const bool logged = bool(cfg.visit);
  const bool shielded = t->shielded.contains(m.project);
  // The answer is watched for its status (the shield's count and the
  // visit line) and its size (the visit line).
  Time start = logged ? cfg.now() : Time{};
  WatchWriter watch(w);
  co_await ServeFront(req, watch, worker, t);
  unsigned status = watch.code;
  if (status == 0 && watch.hijacked) status = 101;
  if (shielded && status != 0 && Shield::MayCount(status)) {
    std::string path = DecodedPath(req);
    shield->Hit(m.project, m.visitor, req.head.method_string(), path, status);
  }
  if (logged) {
    VisitorLine line;
    line.time = start;
    line.hostname = m.hostname;
    line.visitor_ip = m.visitor;
    line.method = LoggedMethod(req.head.method_string());
    line.status = int(status == 0 ? 200 : status);
    line.bytes = watch.bytes;
    line.duration = std::chrono::duration<double>(cfg.now() - start).count();
    Visit(worker, m.project, std::move(line));
  }
}

std::optional<task<>> Proxy::Impl::ServeNow(Request& req, Writer& w, Worker& worker) {
  if (req.meta.preview && CountLines(req.head, http::field::host) <= 1)
    return ServePreviewNow(*this, req, w, worker, *req.meta.preview);
  return ServeHTTP(req, w, worker);
}

// Not a coroutine either on the common path (an app with addresses, no
// mounts or backend in the way): the route's set of addresses, handed on,
// holds the snapshot and so the route alive until the request is answered.
task<> Proxy::Impl::ServeFront(Request& req, Writer& w, Worker& worker, TablesRef t) {
  Meta& m = req.meta;
  auto found = ProjectRoute(t, m.project);
  if (!found) return PlainError(w, 404, kNotFound);
  const std::string& visitor = m.visitor;
  if (t->shielded.contains(m.project) && shield->Blocked(m.project, visitor)) {
    w.Header().set(http::field::cache_control, "no-store");
    return Html(w, 403, std::string(kBlockedPage));
  }
  if (m.lan || t->backend.contains(m.project) || !found->app) return ServeFrontWith(req, w, worker, std::move(t));
  return ServeRoute(req, w, worker, found->route(), std::move(found->app), visitor);
}

// A front-door request that may go to a mount or the backend, or whose
// app has no addresses yet.
task<> Proxy::Impl::ServeFrontWith(Request& req, Writer& w, Worker& worker, TablesRef t) {
  Meta& m = req.meta;
  auto found = ProjectRoute(t, m.project);
  const std::string& visitor = m.visitor;
  if (m.lan) {
    if (const Mount* mount = MountFor(*t, m.project, EscapedPath(req))) {
      // The gate stands in front of a gated app's mounts too.
      if (found->route().gated && !gate->ValidCookie(req.head, m.project))
        co_return co_await GateAnswer(req, w, m.project, found->route().password_hash, visitor);
      requests.Count(m.project, cfg.now());
      co_return co_await ServeMount(req, w, worker, *mount, visitor);
    }
  }
  if (t->backend.contains(m.project))
    if (auto gw = BackendRoute(t, m.project, DecodedPath(req)))
      co_return co_await ServeBackend(req, w, worker, std::move(gw), m.project, visitor);
  co_await ServeRoute(req, w, worker, found->route(), found->app, visitor);
}

void Proxy::Impl::Visit(Worker& w, const std::string& app, VisitorLine line) {
  // A loop that makes lines faster than the visit thread takes them drops
  // the surplus rather than grow without bound. The visit thread takes the
  // lines on its own round (waking it for them would cost the loop a
  // system call).
  constexpr size_t kQueueCap = 65536;
  std::lock_guard lk(w.visits_mu);
  if (w.visits.size() >= kQueueCap) return;
  w.visits.push_back(AppVisit{app, std::move(line)});
}

void Proxy::Impl::VisitLoop() {
  // The loops' lines go to the log as one batch: it checks each day file
  // once for all of them. The round is short because the batch runs on the
  // loops' processors: a 200 ms round's batch held a loop off long enough to
  // add about 2 ms to the p99 of small answers under load.
  VisitBatch batch, taken;
  for (;;) {
    bool stop;
    {
      std::unique_lock lk(visit_mu);
      visit_cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return visit_stop; });
      stop = visit_stop;
    }
    for (auto& wk : workers) {
      {
        std::lock_guard lk(wk->visits_mu);
        taken.swap(wk->visits);
      }
      if (batch.empty()) {
        batch.swap(taken);
      } else {
        std::move(taken.begin(), taken.end(), std::back_inserter(batch));
        taken.clear();
      }
    }
    if (!batch.empty()) cfg.visit(batch);
    batch.clear();
    if (stop) return;
  }
}

Proxy::Proxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Proxy> Proxy::New(Config cfg) {
  auto impl = std::make_unique<Impl>();
  if (!cfg.now) cfg.now = [] { return std::chrono::system_clock::now(); };
  int n = cfg.threads > 0 ? cfg.threads : int(std::max(1u, std::thread::hardware_concurrency()));
  impl->cfg = std::move(cfg);
  impl->tables.store(std::make_shared<const Tables>());
  impl->gate = std::make_unique<Gate>(impl->cfg.gate_key, impl->cfg.now);
  impl->shield = std::make_unique<Shield>(impl->cfg.now, impl->cfg.log, impl->cfg.block);

  SetUpHostTls(*impl->tls_host);
  SetUpRelayTls(*impl->tls_relay);

  // Each event loop keeps its own idle connections to apps without a lock;
  // only their counts are shared.
  for (int i = 0; i < n; ++i) impl->workers.push_back(std::make_unique<Worker>(impl->idle));
  for (auto& w : impl->workers) {
    Worker* wp = w.get();
    wp->thread = std::thread([wp] {
      auto guard = asio::make_work_guard(wp->ioc);
      wp->ioc.run();
    });
  }
  if (impl->cfg.visit) impl->visit_thread = std::thread([p = impl.get()] { p->VisitLoop(); });
  return std::unique_ptr<Proxy>(new Proxy(std::move(impl)));
}

Proxy::~Proxy() { Close(); }

void Proxy::Close() {
  auto& p = *impl_;
  if (p.closed.exchange(true)) return;
  for (auto& w : p.workers) {
    Worker* wp = w.get();
    asio::post(wp->ioc, [wp] {
      auto all = wp->sessions;
      for (auto& [id, close] : all) close();
    });
  }
  {
    std::unique_lock lk(p.live_mu);
    p.live_cv.wait_for(lk, std::chrono::seconds(10), [&] { return p.live.load() == 0; });
  }
  // A password being checked finishes and posts its answer to a loop that
  // still exists.
  p.hashing.join();
  for (auto& w : p.workers) {
    w->ioc.stop();
    if (w->thread.joinable()) w->thread.join();
  }
  // The lines of the last requests go out before the loops do.
  if (p.visit_thread.joinable()) {
    {
      std::lock_guard lk(p.visit_mu);
      p.visit_stop = true;
    }
    p.visit_cv.notify_one();
    p.visit_thread.join();
  }
  // Frames of coroutines that never ran to their end go with the loops.
  p.workers.clear();
}

void Proxy::SetRoutes(const std::map<std::string, Route>& routes) {
  std::unordered_map<std::string, Route> next;
  for (auto& [host, r] : routes) next[base::Lower(host)] = r;
  impl_->Update([&](Tables& t) { t.routes = std::move(next); });
}

void Proxy::SetProjects(const std::map<std::string, Route>& projects) {
  std::unordered_map<std::string, Route> next;
  for (auto& [id, r] : projects) {
    Route copy = r;
    copy.project = id;
    next[id] = std::move(copy);
  }
  impl_->Update([&](Tables& t) { t.projects = std::move(next); });
}

void Proxy::ServeFrontdoor(frontdoor::Conn c) {
  auto& p = *impl_;
  if (!c.conn) return;
  if (p.closed.load() || !ProjectRoute(p.Snapshot(), c.project)) {
    c.Close();
    return;
  }
  Meta meta;
  meta.kind = "frontdoor";
  meta.hostname = c.hostname;
  meta.front = true;
  meta.project = c.project;
  meta.per_request = c.tls == frontdoor::kTLSProvider;
  meta.lan = c.via == "lan";
  meta.visitor = frontdoor::CanonicalIP(c.visitor_ip);
  Worker& w = p.Pick();
  int fd = c.conn->ReleaseFd();
  if (fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) TuneSocket(fd);
    auto s = std::make_unique<Socket>(w.ioc);
    error_code ec;
    s->assign(asio::generic::stream_protocol(ss.ss_family, 0), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    c.conn.reset();
    Spawn(p, w, Frontdoor(p, w, std::move(s), std::move(c), std::move(meta)));
    return;
  }
  auto s = std::make_unique<ErasedStream>(w.ioc.get_executor(), c.conn);
  Spawn(p, w, Frontdoor(p, w, std::move(s), std::move(c), std::move(meta)));
}

void Proxy::ServeStream(const std::string& kind, const std::string& hostname, const std::string& src,
                        std::shared_ptr<frontdoor::Stream> conn) {
  auto& p = *impl_;
  if (!conn) return;
  auto found = p.closed.load() ? std::nullopt : HostRoute(p.Snapshot(), hostname);
  bool plain = found && ((kind == "testlink-http" && found->route().gated) || kind == "acme-http01");
  // An own domain's stream: the relay passed its TLS through, so it ends
  // here with the domain's certificate.
  bool own = found && kind == "tls-passthrough" && !found->route().gated && p.cfg.own_certs;
  if (!plain && !own) {
    conn->Close();
    return;
  }
  Meta meta;
  meta.kind = kind;
  meta.hostname = hostname;
  meta.src = src;
  Worker& w = p.Pick();
  auto s = std::make_unique<ErasedStream>(w.ioc.get_executor(), std::move(conn));
  if (own) {
    Spawn(p, w, Passthrough(p, w, std::move(s), std::move(meta)));
    return;
  }
  Spawn(p, w, [](Proxy::Impl& p, Worker& w, std::unique_ptr<ErasedStream> s, Meta meta) -> task<> {
    ErasedStream* raw = s.get();
    auto guard = p.Register(w, [raw] { CloseIO(*raw); });
    co_await ServeHTTP1(p, w, std::move(s), std::move(meta));
  }(p, w, std::move(s), std::move(meta)));
}

void Proxy::SetUpstreams(const std::string& app, const std::vector<std::string>& urls) {
  impl_->SetApp(app, urls, false);
}
void Proxy::SetUpstream(const std::string& app, const std::string& url) {
  impl_->SetApp(app, url.empty() ? std::vector<std::string>{} : std::vector<std::string>{url}, false);
}
void Proxy::SetDashboardUpstream(const std::string& app, const std::string& url) {
  impl_->SetApp(app, url.empty() ? std::vector<std::string>{} : std::vector<std::string>{url}, true);
}

void Proxy::SetShielded(const std::vector<std::string>& apps) {
  impl_->shield->SetShielded(apps);
  std::unordered_set<std::string> on(apps.begin(), apps.end());
  impl_->Update([&](Tables& t) { t.shielded = std::move(on); });
}
void Proxy::AddBlocks(const std::vector<Block>& blocks) { impl_->shield->AddBlocks(blocks); }
void Proxy::Unblock(const std::string& app, const std::string& visitor) { impl_->shield->Unblock(app, visitor); }

int64_t Proxy::InFlight(const std::string& addr) const { return impl_->flights.InFlight(addr); }
int64_t Proxy::UpgradedInFlight(const std::string& addr) const { return impl_->flights.UpgradedInFlight(addr); }
bool Proxy::WaitIdle(const base::Context& ctx, const std::string& addr, std::chrono::nanoseconds grace) {
  return impl_->flights.WaitIdle(ctx, addr, grace);
}
std::function<int64_t()> Proxy::StartCount(const std::string& app) { return impl_->drops.StartCount(app); }
void Proxy::CountRequest(const std::string& app) { impl_->requests.Count(app, impl_->cfg.now()); }
int64_t Proxy::RequestsHour(const std::string& app) const { return impl_->requests.Hour(app, impl_->cfg.now()); }
void Proxy::ForgetRequests(const std::string& app) { impl_->requests.Forget(app); }

}  // namespace qv::proxy
