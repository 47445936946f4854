/*
 * Carries one bodiless HTTP/1.1 call at a time over a non-blocking socket that the calling thread
 * polls itself. Do takes a kept connection from the pool or dials one, runs a single exchange on
 * it, and then either puts it back or lets its unique_ptr close it. Waits on a socket go through
 * Await, so an ended context shows up the same way in dialing, writing and reading. The pool is
 * the only state that threads share, and its mutex is not held during an exchange, since a
 * connection in use belongs to its caller alone.
 */
#include "qvd/gateway/upstream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <cstring>

#include "base/http/wire.h"

namespace qv::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The longest a wait goes without looking at the caller's context.
constexpr std::chrono::milliseconds kSlice{200};
// The most that one on_body call is given: 64 << 10 is 65536 bytes.
constexpr size_t kChunk = 64 << 10;
// The room a connection's buffer starts with: Beast reads as much as the
// buffer has room for, and an empty one would take a 512-byte read at a
// time without ever growing.
constexpr size_t kRoom = 16 << 10;

using http::Idempotent;
using http::WantsLength;

// The one spelling of an address here: pool key, default Host line and the dial error's text. A
// colon inside the host, as in ::1, marks an IPv6 literal, which neither a name nor an IPv4
// address can contain.
std::string HostPort(const std::string& host, int port) {
  return http::HostPort(host, host.find(':') != std::string::npos, port);
}

// On kFailed errno is still poll's, so the caller must read it before any other call.
enum class Wait { kReady, kTimeout, kCanceled, kFailed };

// Waits for fd to be ready for events, in slices so that an ended context
// is seen; a deadline of max waits for ever.
Wait Await(int fd, short events, Clock::time_point deadline, const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Wait::kCanceled;
    auto now = Clock::now();
    if (now >= deadline) return Wait::kTimeout;
    // The cast rounds down, so with 0.4 ms left it gives 0 and poll would return at once, spinning
    // until the deadline. The added millisecond makes that a wait of 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    // Ready includes an error or a hang-up on the socket; the caller's next recv, send or SO_ERROR
    // tells which.
    if (n > 0) return Wait::kReady;
    // A signal or an elapsed slice falls through to the top, where context and deadline are looked
    // at again.
    if (n < 0 && errno != EINTR) return Wait::kFailed;
  }
}

// A socket as beast's synchronous reads want it: each read waits at most
// until the deadline and no longer than the caller's context lasts.
struct Reader {
  int fd;
  const base::Context& ctx;
  Clock::time_point deadline = Clock::time_point::max();
  // Tells the header timeout apart from other read errors after Beast has returned.
  bool timed_out = false;

  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    // Tries recv first and polls only when nothing is there, so bytes that already arrived cost
    // one system call. The socket must be non-blocking, or recv would wait past the deadline and
    // the context.
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
      if (asio::mutable_buffer m(*it); m.size() > 0) {
        b = m;
        break;
      }
    // With no room to read into, recv would return 0 and pass for the end of the stream.
    if (b.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      switch (Await(fd, POLLIN, deadline, ctx)) {
        case Wait::kReady:
          // Continues the for loop, not the switch: recv runs again, and a false wakeup only leads
          // to another wait.
          continue;
        case Wait::kTimeout:
          timed_out = true;
          ec = asio::error::timed_out;
          return 0;
        case Wait::kCanceled:
          ec = asio::error::operation_aborted;
          return 0;
        case Wait::kFailed:
          ec = error_code(errno, boost::system::system_category());
          return 0;
      }
    }
  }
  // Beast's synchronous stream requirements ask for this throwing form beside the one with an
  // error_code.
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

// Owns its socket: dropping the unique_ptr is how a connection is closed throughout. The buffer
// lives as long as the connection, so its room is allocated once and serves each later exchange.
struct Upstream::Conn {
  int fd = -1;
  beast::flat_buffer buf;
  // Set by Put and compared with the idle time in Take and in the sweep; it means nothing while a
  // call holds the connection.
  Clock::time_point idle_since{};
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a kept connection is still good: the service has neither closed
  // it nor sent anything unasked.
  bool Quiet() const {
    char c;
    // Peeks without waiting. 0 means the service closed, and 1 means a stray byte that would be
    // read as the start of the next answer; only "nothing there yet" counts as good.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

namespace {

using Conn = Upstream::Conn;

base::Result<std::unique_ptr<Conn>> Dial(const UpstreamOptions& o, const base::Context& ctx, const std::string& host,
                                         int port) {
  const std::string where = "dial tcp " + HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return base::New(where + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  // One deadline for all addresses together. If the first is refused after 3 s of a 10 s limit,
  // the second has 7 s left; running out of time ends the dial without trying the rest.
  const auto deadline = Clock::now() + o.dial_timeout;
  std::string last = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    auto c = std::make_unique<Conn>();
    c->buf.reserve(kRoom);
    c->fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (c->fd < 0) {
      // A failed address leaves its reason here and the next is tried; the last reason is what the
      // caller reads. The continue also destroys c, closing its socket.
      last = std::strerror(errno);
      continue;
    }
    if (::connect(c->fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      Wait w = Await(c->fd, POLLOUT, deadline, ctx);
      if (w == Wait::kTimeout) return base::WrapWith(http::ErrTimeout, "http: " + where + ": i/o timeout");
      if (w == Wait::kCanceled) return base::Wrap(ctx.Error(), "http: " + where);
      // A writable socket only means that the connect has ended; SO_ERROR says whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (w == Wait::kFailed) err = errno;
      else if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    // The head goes out in one write, and without TCP_NODELAY the end of it could wait for an
    // acknowledgement of earlier bytes.
    int one = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (int idle_s = static_cast<int>(o.tcp_keepalive.count()); idle_s > 0) {
      ::setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
      ::setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_s, sizeof idle_s);
    }
    return c;
  }
  return base::New("http: " + where + ": " + last);
}

// Sends all of data or fails, moving on after each partial send. No deadline applies, only ctx.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
base::Status SendAll(int fd, std::string_view data, const base::Context& ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Await(fd, POLLOUT, Clock::time_point::max(), ctx) == Wait::kReady) continue;
      if (ctx.Done()) return base::Wrap(ctx.Error(), "write");
    }
    return base::New(std::string("write: ") + std::strerror(errno));
  }
  return base::Ok();
}

// One exchange on c. silent: it failed before any byte of the answer came
// (a kept connection the service had dropped); reusable: the answer ended
// cleanly and the connection may go back.
struct Outcome {
  base::Result<http::Response> resp = base::New("http: no answer");
  bool silent = false;
  bool reusable = false;
};

// Writes the head, reads the answer's head under header_timeout, then hands on the body. Any early
// return leaves reusable false, so a connection with part of an answer still on it never goes back
// to the pool.
Outcome Exchange(const UpstreamOptions& o, Conn& c, const base::Context& ctx, const http::Request& req,
                 const std::string& head, const http::Client::Streams& st, const std::string& what) {
  Outcome out;
  if (auto s = SendAll(c.fd, head, ctx); !s) {
    out.resp = base::New("http: " + what + ": " + s.error().Message());
    out.silent = !ctx.Done();
    return out;
  }
  Reader rd{c.fd, ctx, Clock::now() + o.header_timeout};
  bhttp::response_parser<bhttp::buffer_body> p;
  // The parser's limit is 32 bits wide, so a larger option is clamped rather than cut to its low
  // bits.
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  // An answer to HEAD may carry a Content-Length with no body after it; without the skip the
  // parser would wait for those bytes.
  if (req.method == "HEAD") p.skip(true);
  error_code ec;
  bhttp::read_header(rd, c.buf, p, ec);
  if (ec) {
    if (rd.timed_out) out.resp = base::WrapWith(http::ErrTimeout, "http: " + what + ": no answer in time");
    else if (ctx.Done()) out.resp = base::Wrap(ctx.Error(), "http: " + what);
    else out.resp = base::New("http: " + what + ": read answer: " + ec.message());
    // A timeout is not silent, although no byte came: the service may still be working on the
    // request.
    out.silent = !p.got_some() && !rd.timed_out && !ctx.Done();
    return out;
  }
  // The time limit covers the head alone. A body may pause for as long as ctx lasts, as a stream
  // of events does.
  rd.deadline = Clock::time_point::max();
  http::Response r;
  r.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (st.on_head) {
    if (auto h = st.on_head(r); !h) {
      out.resp = h.error();
      return out;
    }
  }
  std::unique_ptr<char[]> chunk;
  while (!p.is_done()) {
    // Allocated on the first pass, so an answer without a body costs no chunk.
    if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    auto& b = p.get().body();
    b.data = chunk.get();
    b.size = kChunk;
    // Some at a time, so that a body the service sends in pieces (a stream
    // of events) is handed on as each piece comes.
    bhttp::read_some(rd, c.buf, p, ec);
    // Beast lowers b.size to the room left: from 65536 down to 65531 means 5 bytes came.
    // need_buffer only says the chunk is full, which the next pass cures.
    size_t got = kChunk - b.size;
    if (ec && ec != bhttp::error::need_buffer) {
      if (ctx.Done()) out.resp = base::Wrap(ctx.Error(), "http: " + what);
      else out.resp = base::New("http: " + what + ": read answer: " + ec.message());
      return out;
    }
    // A read may bring framing alone, such as a chunk's size line, with nothing to hand on.
    if (got == 0) continue;
    if (st.on_body) {
      if (auto h = st.on_body(std::string_view(chunk.get(), got)); !h) {
        out.resp = h.error();
        return out;
      }
    } else {
      r.body.append(chunk.get(), got);
    }
  }
  // Bytes left in the buffer lie past this answer's end and would be taken for the start of the
  // next one.
  out.reusable = p.get().keep_alive() && c.buf.size() == 0;
  out.resp = std::move(r);
  return out;
}

}  // namespace

std::string RequestHead(const http::Request& req, const std::string& host, int port) {
  std::string h;
  h.reserve(512);
  AppendRequestHead(h, req, host, port);
  return h;
}

void AppendRequestHead(std::string& h, const http::Request& req, const std::string& host, int port) {
  h += req.method;
  h += ' ';
  h += req.target;
  h += " HTTP/1.1\r\n";
  for (const auto& f : req.headers.All()) {
    // Names are compared without regard to case. Forwarding a Content-Length of 12 would make the
    // service wait for 12 bytes that are never sent.
    if (beast::iequals(f.name, "Content-Length") || beast::iequals(f.name, "Transfer-Encoding")) continue;
    h += f.name;
    h += ": ";
    h += f.value;
    h += "\r\n";
  }
  if (!req.headers.Has("Host")) h += "Host: " + HostPort(host, port) + "\r\n";
  if (WantsLength(req.method)) h += "Content-Length: 0\r\n";
  h += "\r\n";
}

Upstream::Upstream(UpstreamOptions o) : o_(o) {}
// Defined here because destroying the pool needs the whole of Conn, which the header only
// declares.
Upstream::~Upstream() = default;

base::Result<http::Response> Upstream::Do(const base::Context& ctx, const std::string& host, int port,
                                          const http::Request& req, const http::Client::Streams& streams) {
  const std::string what = req.method + " " + req.target;
  if (ctx.Done()) return base::Wrap(ctx.Error(), "http: " + what);
  const std::string key = HostPort(host, port);
  // Built once, so a second attempt sends the same bytes.
  const std::string head = RequestHead(req, host, port);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c = Take(key);
    const bool reused = c != nullptr;
    if (!c) {
      auto d = Dial(o_, ctx, host, port);
      if (!d) return d.error();
      c = std::move(*d);
    }
    Outcome out = Exchange(o_, *c, ctx, req, head, streams, what);
    if (out.resp) {
      if (out.reusable) Put(key, std::move(c));
      return std::move(out.resp);
    }
    // Silent also means that no stream callback has run, so the caller cannot see two answers
    // mixed. The attempt check stops the loop after a second try.
    if (reused && out.silent && attempt == 0 && Idempotent(req.method) && !ctx.Done()) continue;
    return std::move(out.resp);
  }
}

std::unique_ptr<Upstream::Conn> Upstream::Take(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> gone;  // closed outside the lock
  std::unique_lock lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  // The newest is the likeliest to be good; those past the idle time go.
  const auto oldest = Clock::now() - o_.idle_timeout;
  // The list is oldest first, so the scan stops at the first connection young enough.
  while (!list.empty() && list.front()->idle_since < oldest) {
    gone.push_back(std::move(list.front()));
    list.erase(list.begin());
  }
  while (!list.empty()) {
    std::unique_ptr<Conn> c = std::move(list.back());
    list.pop_back();
    if (c->Quiet()) return c;
    gone.push_back(std::move(c));
  }
  // Reached only with the list emptied, so the address goes from the map too.
  idle_.erase(it);
  lk.unlock();
  return nullptr;
}

void Upstream::Put(const std::string& key, std::unique_ptr<Conn> c) {
  const auto now = Clock::now();
  c->idle_since = now;
  std::vector<std::unique_ptr<Conn>> gone;  // closed outside the lock
  std::unique_lock lk(mu_);
  idle_[key].push_back(std::move(c));
  // Now and then the idle ones of every address past the idle time go, so
  // that a service no longer called leaves none open.
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front()->idle_since >= o_.idle_timeout) {
      gone.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  lk.unlock();
}

void Upstream::CloseIdle() {
  // Declared before the guard, so the sockets close once the mutex is free.
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> gone;
  std::lock_guard lk(mu_);
  gone.swap(idle_);
}

// Counts kept connections only; one that a call is using is not in the pool.
size_t Upstream::Idle() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, list] : idle_) n += list.size();
  return n;
}

}  // namespace qv::gateway
