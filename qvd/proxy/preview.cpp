#include "qvd/proxy/preview.h"
#include "base/io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fd.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/text.h"
#include "qvd/proxy/counters.h"
#include "qvd/proxy/internal.h"
#include "qvd/proxy/request_head.h"

namespace qv::proxy {

const base::Err ErrPortBusy = base::New("proxy: preview port busy");

namespace {

// Preview forwarding counts here, for as long as the process lives.
FlightCount& Flights() {
  static FlightCount* f = new FlightCount();
  return *f;
}

// The taken-over connections of every preview by the app address they
// reach, so that the stop of a copy can cut them: a stopped sandbox never
// closes its side.
struct SplicedByAddr {
  std::mutex mu;
  std::multimap<std::string, int> fds;
};
SplicedByAddr& Spliced() {
  static SplicedByAddr* s = new SplicedByAddr();
  return *s;
}

void Plain(qv::http::Exchange& ex, int status, std::string_view msg) {
  std::string body(msg);
  body += '\n';
  qv::http::Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(body.size()));
  if (!ex.WriteHeader(status, h)) return;
  (void)ex.Write(body);
}

// The names a Connection header lists, which are hop-by-hop too.
bool ListedInConnection(const qv::http::Headers& h, std::string_view name) {
  for (const auto& v : h.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (base::EqualFold(base::Trim(rest.substr(0, comma), " \t"), name)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
}

bool CookieValueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The cookies a request carries that still go to the app: not the local
// dashboard's login cookies, not the password gate's, and only the ones
// that parse.
std::string KeptCookies(const qv::http::Headers& h) {
  std::string out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::Trim(rest.substr(0, semi), " \t");
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = !name.empty();
      for (unsigned char c : name) ok = ok && TokenChar(c);
      for (unsigned char c : value) ok = ok && CookieValueChar(c);
      if (!ok) continue;
      if (name.substr(0, 11) == "quorvane-ui" || name.substr(0, 20) == "__Host-quorvane-gate") continue;
      if (!out.empty()) out += "; ";
      out.append(name);
      out += '=';
      out.append(value);
    }
  }
  return out;
}

struct AppURL {
  std::string host;
  int port = 80;
  std::string path, query;
};

std::optional<AppURL> ParseAppURL(std::string_view u) {
  constexpr std::string_view scheme = "http://";
  if (u.substr(0, scheme.size()) != scheme) return std::nullopt;
  u.remove_prefix(scheme.size());
  size_t end = u.find_first_of("/?");
  std::string_view auth = u.substr(0, end), rest = end == std::string_view::npos ? "" : u.substr(end);
  AppURL out;
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(auth.substr(1, close - 1));
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      port = auth.substr(close + 2);
    }
  } else {
    size_t colon = auth.rfind(':');
    out.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    out.port = p;
  }
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}


bool WantsUpgrade(const qv::http::Headers& h) {
  if (!h.Has("Upgrade")) return false;
  return ListedInConnection(h, "upgrade");
}

// A TCP connection to host:port within 10 s; -1 when there is none.
int Connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
      continue;
    }
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  freeaddrinfo(res);
  return fd;
}


// The event loops that serve every preview's visitors, as the proxy's own
// loops serve the front doors', for as long as the process lives. One:
// this computer's own view has one visitor, whom a loop serves tens of
// thousands of files a second, and a second loop only halves how busy
// each is, so that both sleep and wake between visitors' connections
// (a switch each way) where one would have gone on to the next.
constexpr int kPreviewLoops = 1;
constexpr auto kPreviewHeaderTime = std::chrono::seconds(10);

}  // namespace

// What a preview's connections share with it: they keep it alive, and
// Close ends them and waits until they are gone.
struct PreviewSite {
  PreviewFuncs f;
  int port = 0;
  std::string url, host_local, host_ip;  // the URL, "localhost:PORT", "127.0.0.1:PORT"
  // A preview answers only at its own address, so a page elsewhere can't
  // reach it under another name.
  bool AnswersAt(std::string_view host) const { return base::EqualFold(host, host_ip) || base::EqualFold(host, host_local); }
  std::string Misdirected() const { return "Misdirected request: the preview answers only at " + url; }
  // Serves the connections of a preview whose app runs.
  qv::http::Server* apps = nullptr;

  // A connection served on a loop, linked in while it is served. It lives
  // in the frame of the coroutine that serves it, so that registering a
  // connection takes no allocation.
  struct Conn {
    Socket* s = nullptr;
    Conn *prev = nullptr, *next = nullptr;
  };

  // What each loop alone touches: its connections, and what the
  // preview's functions said when it last asked them (f.version).
  struct alignas(64) Loop {
    Conn* conns = nullptr;
    std::atomic<int64_t> live{0};  // its connections, for Close to wait on
    bool seen = false;
    uint64_t version = 0;
    bool is_app = false;
    std::optional<Site> site;
  };
  std::array<Loop, kPreviewLoops> loops;

  std::atomic<bool> closing{false};
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  int accepting = 0;  // accept loops still running
  std::function<void()> stop_accepting;

  // Run on the connection's loop, as is Remove.
  bool Add(int loop, Conn& c) {
    if (closing.load()) return false;
    Loop& l = loops[size_t(loop)];
    c.prev = nullptr;
    c.next = l.conns;
    if (l.conns) l.conns->prev = &c;
    l.conns = &c;
    l.live.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void Remove(int loop, Conn& c) {
    Loop& l = loops[size_t(loop)];
    (c.prev ? c.prev->next : l.conns) = c.next;
    if (c.next) c.next->prev = c.prev;
    if (l.live.fetch_sub(1) == 1 && closing.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
  bool Gone() const {
    for (const Loop& l : loops)
      if (l.live.load() != 0) return false;
    return true;
  }

  // The loop's copy of what the functions say, asked anew when f.version
  // moved; without f.version nothing is kept (seen stays false). The count
  // is read before the answers, so that a change between the two makes the
  // next request ask again. A site that can't be had is asked for again.
  Loop& Seen(int loop) {
    Loop& l = loops[size_t(loop)];
    if (!f.version) return l;
    uint64_t v = f.version();
    if (l.seen && l.version == v && (l.is_app || l.site)) return l;
    l.seen = true;
    l.version = v;
    l.is_app = f.app && f.app().second;
    l.site.reset();
    if (!l.is_app && f.site)
      if (auto got = f.site()) l.site = std::move(*got);
    return l;
  }
};

namespace {

Proxy::Impl& Loops() {
  static Proxy::Impl* loops = [] {
    auto* p = new Proxy::Impl();
    p->cfg.now = [] { return std::chrono::system_clock::now(); };
    p->cfg.timing.request_header = kPreviewHeaderTime;
    p->tables.store(std::make_shared<const Tables>());
    for (int i = 0; i < kPreviewLoops; ++i) p->workers.push_back(std::make_unique<Worker>(p->idle));
    for (auto& w : p->workers) {
      Worker* wp = w.get();
      wp->thread = std::thread([wp] {
        auto guard = asio::make_work_guard(wp->ioc);
        wp->ioc.run();
      });
    }
    return p;
  }();
  return *loops;
}

// The index of a loop among the preview loops.
int LoopOf(const Worker& w) {
  const auto& workers = Loops().workers;
  for (size_t i = 0; i < workers.size(); ++i)
    if (workers[i].get() == &w) return int(i);
  return 0;
}

// A listening socket on 127.0.0.1:port (non-blocking, so that the accept
// loop takes what is queued and then waits); invalid when the port can't
// be had.
base::Fd ListenLoopback(int port) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return fd;
  int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A small answer must not wait for the visitor's acknowledgement of the
  // one before it: without no-delay, every request after the first on a
  // kept connection waits out the visitor's delayed acknowledgement. Set
  // here, every accepted socket has it from the start (Linux copies it),
  // without a system call of its own.
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connection is handed over once its request came: the first read
  // then finds it, rather than the connection waiting in the loop for it
  // (a failed read, a wait and a wake-up more per connection). One that
  // never sends stays with the kernel, as a half-open request rather than
  // a descriptor of ours, for about the header time; then it is handed
  // over and the header time runs as for any other.
  int defer = int(std::chrono::duration_cast<std::chrono::seconds>(kPreviewHeaderTime).count());
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.Get(), SOMAXCONN) != 0)
    return base::Fd();
  return fd;
}

// The rest of a connection that the loop could not serve at once, linked
// into its site while it is served.
task<> ServeConn(Proxy::Impl& p, Worker& w, H1Left left, std::shared_ptr<PreviewSite> site) {
  PreviewSite::Conn conn{&SocketOf(*left)};
  int loop = LoopOf(w);
  if (!site->Add(loop, conn)) {
    CloseIO(*conn.s);
    co_return;
  }
  struct Gone {
    PreviewSite& site;
    int loop;
    PreviewSite::Conn& conn;
    ~Gone() { site.Remove(loop, conn); }
  } gone{*site, loop, conn};
  co_await ServeHTTP1Begun(p, w, std::move(left));
}

// Hands one accepted visitor on: to the loops while the preview serves a
// site, to the preview's HTTP server while it forwards to an app. On the
// loops a visitor whose request came with the connection is mostly served
// right here, and only what is left of the connection gets a coroutine.
void Hand(Proxy::Impl& p, Worker& w, const std::shared_ptr<PreviewSite>& site, int fd) {
  // The socket has no-delay from its listener (ListenLoopback).
  PreviewSite::Loop& seen = site->Seen(LoopOf(w));
  bool is_app = seen.seen ? seen.is_app : site->f.app && site->f.app().second;
  if (is_app) {
    (void)site->apps->ServeConn(fd);
    return;
  }
  auto s = std::make_unique<Socket>(w.ioc);
  AdoptAccepted(*s, fd, AF_INET);
  Meta meta;
  meta.kind = "preview";
  meta.preview = site.get();
  if (H1Left left = ServeHTTP1Now(p, w, std::move(s), std::move(meta)))
    asio::co_spawn(w.ioc, ServeConn(p, w, std::move(left), site), asio::detached);
}

// One loop's accepting: every loop waits on the listener and serves what
// it accepted itself, so that no connection crosses between threads.
task<> Accept(Proxy::Impl& p, Worker& w, std::shared_ptr<PreviewSite> site, std::shared_ptr<Socket> ln) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (site->closing.load()) break;
    auto [ec] = co_await ln->async_wait(Socket::wait_read, tok);
    // Cancelled by Close, which the check above sees.
    if (ec == asio::error::operation_aborted) continue;
    bool pause = bool(ec);
    while (!ec) {
      int fd = accept4(ln->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Hand(p, w, site, fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: a pause rather than a spin.
      pause = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    if (pause) {
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(tok);
    }
  }
  CloseIO(*ln);
  std::lock_guard lk(site->mu);
  --site->accepting;
  site->cv.notify_all();
}

bool StartAccepting(const std::shared_ptr<PreviewSite>& site, base::Fd fd) {
  Proxy::Impl& p = Loops();
  // One descriptor of the listener for each loop (the first is fd itself).
  std::vector<std::shared_ptr<Socket>> lns;
  for (auto& w : p.workers) {
    int own = lns.empty() ? fd.Release() : fcntl(lns.front()->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    auto ln = std::make_shared<Socket>(w->ioc);
    error_code ec;
    ln->assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), own, ec);
    if (ec) {
      ::close(own);
      return false;
    }
    lns.push_back(std::move(ln));
  }
  {
    std::lock_guard lk(site->mu);
    site->accepting = int(lns.size());
    // Each cancel runs on the listener's own loop; the listener stays until
    // it has run.
    site->stop_accepting = [&p, lns] {
      for (size_t i = 0; i < lns.size(); ++i) asio::post(p.workers[i]->ioc, [ln = lns[i]] { CancelIO(*ln); });
    };
  }
  for (size_t i = 0; i < lns.size(); ++i)
    asio::co_spawn(p.workers[i]->ioc, Accept(p, *p.workers[i], site, lns[i]), asio::detached);
  return true;
}

// Stops accepting and ends every connection on the loops, and waits for
// both: the preview's functions are not called after this.
void CloseLoops(const std::shared_ptr<PreviewSite>& shared) {
  PreviewSite& site = *shared;
  std::unique_lock lk(site.mu);
  if (site.closing.load()) return;
  site.closing.store(true);
  if (site.stop_accepting && site.accepting > 0) site.stop_accepting();
  // Each loop closes its own connections, those still linked in when the
  // close runs there: a connection's socket and its link go only on its
  // loop, and one that comes after sees the preview closing.
  for (size_t i = 0; i < Loops().workers.size(); ++i) {
    asio::post(Loops().workers[i]->ioc, [shared, i] {
      for (PreviewSite::Conn* c = shared->loops[i].conns; c; c = c->next) CloseIO(*c->s);
    });
  }
  site.cv.wait(lk, [&] { return site.accepting == 0 && site.Gone(); });
}

}  // namespace

namespace {

// A plain answer whose text the coroutine keeps.
task<> PlainOwned(Writer& w, unsigned status, std::string msg) { co_await PlainError(w, status, msg); }

}  // namespace

// The request on a loop: the same answers the preview's HTTP server gives
// for a site.
std::optional<task<>> ServePreviewNow(Proxy::Impl&, Request& req, Writer& w, Worker& worker, PreviewSite& site) {
  if (!site.AnswersAt(LineValue(req.head, http::field::host))) return PlainOwned(w, 421, site.Misdirected());
  PreviewSite::Loop& seen = site.Seen(LoopOf(worker));
  std::pair<std::string, bool> app{"", false};
  if (site.f.app && !(seen.seen && !seen.is_app)) app = site.f.app();
  auto& [addr, is_app] = app;
  if (site.f.count && (!is_app || !addr.empty())) site.f.count();
  if (is_app) {
    // The app started while this connection was kept: a new connection
    // reaches it.
    w.Header().set(http::field::connection, "close");
    return PlainError(w, 503, kStarting);
  }
  if (!site.f.site) return PlainError(w, 404, kNotFound);
  std::string_view target = req.head.target();
  StaticAsk ask = StaticAskOf(req, target.substr(0, target.find('?')));
  return SendStaticNow(req, w, worker, seen.site ? AnswerSite(ask, *seen.site) : AnswerSite(ask, site.f.site));
}

task<> ServePreview(Proxy::Impl& p, Request& req, Writer& w, Worker& worker, PreviewSite& site) {
  if (auto rest = ServePreviewNow(p, req, w, worker, site)) co_await std::move(*rest);
}

struct Preview::Impl {
  std::shared_ptr<PreviewSite> site = std::make_shared<PreviewSite>();
  PreviewFuncs& f = site->f;
  int port = 0;
  std::unique_ptr<qv::http::Server> srv;
  std::mutex clients_mu;
  std::map<std::string, std::shared_ptr<qv::http::Client>> clients;  // by address
  std::once_flag closed;
  // The descriptors of taken-over connections, which Close shuts so that
  // their copying ends.
  std::mutex spliced_mu;
  std::set<int> spliced;
  bool closing = false;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::shared_ptr<qv::http::Client> ClientFor(const AppURL& u) {
    std::string key = u.host + ":" + std::to_string(u.port);
    std::lock_guard lk(clients_mu);
    // A preview sends to one copy at a time. The connections kept to an
    // earlier copy go once another answers in its place: a stopped
    // sandbox's connections never see a close, and a later copy may get
    // the same address, where a kept connection would fail its request.
    std::erase_if(clients, [&](const auto& kv) { return kv.first != key; });
    auto& c = clients[key];
    if (!c) {
      auto o = qv::http::ClientOptions::Tcp(u.host, u.port);
      o.keep_alive = true;
      c = std::make_shared<qv::http::Client>(o);
    }
    return c;
  }

  void Serve(const qv::http::Request& req, qv::http::Exchange& ex) {
    if (!site->AnswersAt(req.headers.Get("Host"))) return Plain(ex, 421, site->Misdirected());
    auto [addr, is_app] = f.app ? f.app() : std::pair<std::string, bool>{"", false};
    if (f.count && (!is_app || !addr.empty())) f.count();
    if (is_app && addr.empty()) return Plain(ex, 503, std::string(kStarting));
    if (!is_app) {
      if (!f.site) return Plain(ex, 404, std::string(kNotFound));
      return StaticSite(f.site)(req, ex);
    }
    Forward(req, ex, addr);
  }

  void Forward(const qv::http::Request& req, qv::http::Exchange& ex, const std::string& addr) {
    auto u = ParseAppURL(addr);
    if (!u) return Plain(ex, 502, "Bad gateway");
    auto end_flight = Flights().Start(addr);
    struct End {
      FlightCount::End& f;
      ~End() { f(); }
    } ender{end_flight};

    qv::http::Request out;
    out.method = req.method;
    std::string path = JoinPath(u->path, req.path);
    std::string query = u->query.empty() || req.query.empty() ? u->query + req.query : u->query + "&" + req.query;
    out.target = query.empty() ? path : path + "?" + query;
    std::string host = req.headers.Get("Host");
    for (const auto& fld : req.headers.All()) {
      std::string_view n = fld.name;
      if (HopByHop(n) || ListedInConnection(req.headers, n)) continue;
      static constexpr std::string_view dropped[] = {
          "host",      "content-length",   "authorization",   "cookie",        "forwarded", "x-forwarded-for",
          "x-forwarded-host", "x-forwarded-proto", "x-real-ip", "cf-connecting-ip", "true-client-ip"};
      bool drop = false;
      for (auto d : dropped) drop = drop || base::EqualFold(n, d);
      if (!drop) out.headers.Add(fld.name, fld.value);
    }
    out.headers.Set("Host", host);
    if (req.headers.Has("Cookie")) {
      std::string kept = KeptCookies(req.headers);
      if (!kept.empty()) out.headers.Set("Cookie", kept);
    }
    out.headers.Set("X-Forwarded-Proto", "https");
    out.headers.Set("X-Forwarded-Host", host);

    if (WantsUpgrade(req.headers)) {
      // Counted apart as well: a switch's drain asks how many of these an
      // old copy still held when its grace ran out.
      auto end_upgrade = Flights().Upgrade(addr);
      Upgrade(req, ex, *u, out);
      end_upgrade();
      return;
    }

    qv::http::Client::Streams st;
    bool chunked = req.headers.Has("Transfer-Encoding");
    if (chunked || req.content_length.value_or(0) > 0) {
      st.body = [&ex](char* buf, size_t n) { return ex.Read(buf, n); };
      if (!chunked) st.body_size = req.content_length;
    }
    bool answered = false;
    st.on_head = [&](const qv::http::Response& head) -> base::Status {
      qv::http::Headers h;
      for (const auto& fld : head.headers.All())
        if (!HopByHop(fld.name) && !ListedInConnection(head.headers, fld.name)) h.Add(fld.name, fld.value);
      answered = true;
      return ex.WriteHeader(head.status, h);
    };
    st.on_body = [&ex](std::string_view chunk) { return ex.Write(chunk); };
    auto got = ClientFor(*u)->Do(req.ctx, out, st);
    if (!got && !answered) {
      qv::http::Headers h;
      h.Set("Content-Length", "0");
      (void)ex.WriteHeader(502, h);
    }
  }

  // A protocol switch (a dev server's live reload, say): the connection is
  // taken over, the head goes to the app with the upgrade asked for, and
  // from there the bytes pass both ways as they come.
  void Upgrade(const qv::http::Request& req, qv::http::Exchange& ex, const AppURL& u, qv::http::Request& out) {
    base::Fd app(Connect(u.host, u.port));
    if (app.Get() < 0) {
      qv::http::Headers h;
      h.Set("Content-Length", "0");
      (void)ex.WriteHeader(502, h);
      return;
    }
    auto taken = ex.Hijack();
    if (!taken) return;
    base::Fd visitor(taken->fd);
    std::string head = out.method + " " + out.target + " HTTP/1.1\r\n";
    for (const auto& f : out.headers.All()) head += f.name + ": " + f.value + "\r\n";
    head += "Connection: Upgrade\r\nUpgrade: " + req.headers.Get("Upgrade") + "\r\n\r\n";
    const std::string addr = "http://" + u.host + ":" + std::to_string(u.port);
    {
      std::lock_guard lk(spliced_mu);
      if (closing) return;
      spliced.insert(visitor.Get());
      spliced.insert(app.Get());
    }
    {
      std::lock_guard lk(Spliced().mu);
      Spliced().fds.emplace(addr, visitor.Get());
      Spliced().fds.emplace(addr, app.Get());
    }
    if (base::SendAll(app.Get(), head) && base::SendAll(app.Get(), taken->buffered)) base::Splice(visitor.Get(), app.Get());
    {
      std::lock_guard lk(Spliced().mu);
      std::erase_if(Spliced().fds, [&](const auto& kv) { return kv.second == visitor.Get() || kv.second == app.Get(); });
    }
    std::lock_guard lk(spliced_mu);
    spliced.erase(visitor.Get());
    spliced.erase(app.Get());
  }
};

Preview::Preview(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Preview::~Preview() { Close(); }
std::string Preview::URL() const { return impl_->URL(); }
int Preview::Port() const { return impl_->port; }

void Preview::Close() {
  std::call_once(impl_->closed, [this] {
    {
      std::lock_guard lk(impl_->spliced_mu);
      impl_->closing = true;
      for (int fd : impl_->spliced) shutdown(fd, SHUT_RDWR);
    }
    CloseLoops(impl_->site);
    if (impl_->srv) {
      // Connections are closed under their requests at once. (An ended
      // context rather than a zero deadline: the server checks a deadline
      // while it holds its own lock.)
      auto ended = base::Context::WithCancel(base::Context::Background());
      ended.cancel();
      (void)impl_->srv->Close(ended.ctx);
    }
  });
}

namespace {

// Serves on the first of ports that 127.0.0.1 can be listened on.
base::Result<std::unique_ptr<Preview>> StartOn(const std::vector<int>& ports, PreviewFuncs f) {
  if (ports.empty()) return ErrPortBusy;
  auto impl = std::make_unique<Preview::Impl>();
  impl->f = std::move(f);
  Preview::Impl* raw = impl.get();
  qv::http::ServerOptions o;
  o.stream_handler = [raw](const qv::http::Request& req, qv::http::Exchange& ex) { raw->Serve(req, ex); };
  o.max_body = -1;
  o.header_timeout = kPreviewHeaderTime;
  o.io_threads = 1;
  auto srv = qv::http::Server::Start(std::move(o));
  if (!srv) return ErrPortBusy;
  impl->srv = std::move(*srv);
  for (int port : ports) {
    if (port <= 0 || port > 65535) continue;
    base::Fd ln = ListenLoopback(port);
    if (!ln.Valid()) continue;
    impl->port = port;
    PreviewSite& site = *impl->site;
    site.port = port;
    site.url = impl->URL();
    site.host_local = "localhost:" + std::to_string(port);
    site.host_ip = "127.0.0.1:" + std::to_string(port);
    site.apps = impl->srv.get();
    if (!StartAccepting(impl->site, std::move(ln))) break;
    return std::make_unique<Preview>(std::move(impl));
  }
  (void)impl->srv->Close(base::Context::Background());
  return ErrPortBusy;
}

}  // namespace

base::Result<std::unique_ptr<Preview>> StartPreviewFor(int port, PreviewFuncs f) { return StartOn({port}, std::move(f)); }

base::Result<std::unique_ptr<Preview>> StartPreviewFree(const std::set<int>& used, PreviewFuncs f) {
  std::vector<int> ports;
  for (int port = kPreviewFirstPort; port <= kPreviewLastPort; ++port)
    if (!used.contains(port)) ports.push_back(port);
  return StartOn(ports, std::move(f));
}

namespace {

bool CanListen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

}  // namespace

base::Result<int> FreePort(const std::set<int>& used) {
  for (int port = kPreviewFirstPort; port <= kPreviewLastPort; ++port)
    if (!used.contains(port) && CanListen(port)) return port;
  return ErrPortBusy;
}

bool WaitIdle(const base::Context& ctx, const std::string& addr, std::chrono::nanoseconds grace) {
  return Flights().WaitIdle(ctx, addr, grace);
}

int64_t PreviewInFlight(const std::string& addr) { return Flights().InFlight(addr); }
int64_t PreviewUpgradedInFlight(const std::string& addr) { return Flights().UpgradedInFlight(addr); }

void CutPreviewUpgrades(const std::string& addr) {
  std::lock_guard lk(Spliced().mu);
  auto [from, to] = Spliced().fds.equal_range(addr);
  for (auto it = from; it != to; ++it) shutdown(it->second, SHUT_RDWR);
}

}  // namespace qv::proxy
