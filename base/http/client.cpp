/*
 * Performs HTTP/1.1 exchanges over Unix or TCP sockets and keeps idle connections for reuse.
 * Client and Transport both hand their calls to Impl::Do, which takes a pooled connection or makes
 * a new one, and has Run drive that connection's own event loop on the calling thread. On the
 * loop, Attempt dials if needed and Exchange writes the request while it reads the answer. A
 * connection goes back to the pool after a complete exchange that both ends agree to keep alive.
 * The mutex guards the pool alone and is not held during network work.
 */
#include "base/http/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>

#include "base/http/wire.h"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Err;
using base::Result;
using boost::system::error_code;

namespace {

// One connection with the event loop that drives it. The loop runs on the
// calling thread for the length of one exchange, so a connection needs no
// thread of its own and a call blocks exactly as long as its exchange.
// One socket type for every family, so the exchange is compiled once.
using Socket = asio::generic::stream_protocol::socket;

// The loop is declared first and so destroyed last: the socket is tied to it and must go before
// it. buf stays with the connection between exchanges, as a read may take in more than was asked
// for.
struct Conn {
  asio::io_context ioc{1};
  std::optional<Socket> sock;
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idle_since{};

  bool Open() const { return sock && sock->is_open(); }
  void Close() {
    error_code ec;
    if (sock) sock->close(ec);
  }
};

// What one attempt gave: an answer, or an error and whether the peer sent
// nothing at all (so that a stale kept-alive connection can be retried).
struct Outcome {
  // Starts as an error, so an outcome that nobody fills in can't pass for an answer.
  Result<Response> resp = Err();
  bool silent = false;
  bool reusable = false;
};

// Where one call goes: a Unix socket, else host and port.
struct Addr {
  const std::string& unix_path;
  const std::string& host;
  int port = 0;
};

// Waits on a connection's loop for a limit to pass, then closes the
// connection under whatever it is doing. Cancelled (or destroyed) before
// that, it does nothing.
struct Limit {
  explicit Limit(Conn& c) : c(c), timer(c.ioc) {}
  ~Limit() { Cancel(); }
  void Arm(std::chrono::milliseconds d) {
    // A limit of zero or less means none. After Cancel this does nothing, which matters when the
    // answer's head comes before the request is all sent: the writer still arms the limit when it
    // ends.
    if (d.count() <= 0 || over || done) return;
    armed = true;
    timer.expires_after(d);
    timer.async_wait([this](error_code ec) {
      if (ec || done) return;
      over = true;
      c.Close();
    });
  }
  void Cancel() {
    done = true;
    if (armed) timer.cancel();
  }
  Conn& c;
  asio::steady_timer timer;
  bool armed = false;
  bool done = false;
  bool over = false;
};

// Asio's asynchronous operations put a descriptor in non-blocking mode, and the flag stays on it
// after release. It is cleared for a new owner that uses plain reads and writes.
void SetBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  // Idle connections of all addresses together; a Client has one address.
  size_t max_total = SIZE_MAX;
  mutable std::mutex mu;  // guards idle and idle_count
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;  // by Where, oldest first
  size_t idle_count = 0;

  // Serves both as the pool key and as the address shown in dial errors. The prefix keeps a socket
  // path from matching a host and port.
  static std::string Where(const Addr& a) {
    if (!a.unix_path.empty()) return "unix " + a.unix_path;
    return "tcp " + HostPort(a.host, a.host.find(':') != std::string::npos, a.port);
  }

  Err DialFailed(const Addr& a, const Limit& limit, const error_code& ec) const {
    // The limit works by closing the socket, so ec would then report an aborted operation; the
    // timeout has to be looked at first.
    if (limit.over) return Err::Make<DialError>("http: dial " + Where(a) + ": i/o timeout", ErrTimeout);
    return Err::Make<DialError>("http: dial " + Where(a) + ": " + ec.message());
  }

  // Leaves c with a connected socket, or returns a DialError. The limit is armed once for the name
  // lookup and all addresses together, not anew for each address.
  asio::awaitable<Result<void>> Dial(Conn& c, const Addr& a) {
    using generic = asio::generic::stream_protocol;
    Limit limit(c);
    limit.Arm(opts.dial_timeout);
    if (!a.unix_path.empty()) {
      c.sock.emplace(c.ioc);
      generic::endpoint ep(asio::local::stream_protocol::endpoint(a.unix_path));
      auto [ec] = co_await c.sock->async_connect(ep, as_tuple(use_awaitable));
      if (ec || limit.over) co_return DialFailed(a, limit, ec);
      co_return base::Ok();
    }
    asio::ip::tcp::resolver res(c.ioc);
    auto [rec, eps] = co_await res.async_resolve(a.host, std::to_string(a.port), as_tuple(use_awaitable));
    if (rec) co_return DialFailed(a, limit, rec);
    // Stands if the lookup yields no addresses, so that an empty list ends as an error and
    // native_handle isn't reached without a socket.
    error_code last = asio::error::host_not_found;
    for (const auto& e : eps) {
      // Each address gets a new socket, because the next one may be of another family;
      // async_connect opens it to suit the endpoint.
      c.sock.emplace(c.ioc);
      auto [ec] = co_await c.sock->async_connect(generic::endpoint(e.endpoint()), as_tuple(use_awaitable));
      last = limit.over ? asio::error::timed_out : ec;
      if (!last) break;
      c.Close();
      if (limit.over) break;
    }
    if (last) co_return DialFailed(a, limit, last);
    int fd = c.sock->native_handle();
    // The head and the body go out in separate writes. Without TCP_NODELAY a small body could wait
    // for the peer to acknowledge the head.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The same number of seconds serves as the idle time before the first probe and as the gap
    // between probes; zero leaves keepalive off.
    if (int idle_s = static_cast<int>(opts.tcp_keepalive.count()); idle_s > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_s, sizeof idle_s);
    }
    co_return base::Ok();
  }

  asio::awaitable<Outcome> Exchange(Conn& c, Socket& sock, const Addr& a, const Request& req, const Streams& st,
                                    const std::string& what) {
    Outcome out;
    auto head = std::make_shared<bhttp::request<bhttp::empty_body>>();
    head->method_string(req.method);
    head->target(req.target);
    head->version(11);
    for (const auto& f : req.headers.All()) {
      // The framing is chosen below from the body itself. A length or encoding copied from the
      // caller could contradict it, and the peer would misjudge where the request ends.
      if (beast::iequals(f.name, "Content-Length") || beast::iequals(f.name, "Transfer-Encoding")) continue;
      head->insert(f.name, f.value);
    }
    if (!req.headers.Has("Host"))
      head->set(bhttp::field::host,
                a.unix_path.empty() ? HostPort(a.host, a.host.find(':') != std::string::npos, a.port) : "localhost");
    // There are three framings: a body held in memory goes with its length, a source with a known
    // size with that size, and a source without one in chunks.
    const bool source = static_cast<bool>(st.body);
    if (!source) {
      if (!req.body.empty() || WantsLength(req.method)) head->content_length(req.body.size());
    } else if (st.body_size) {
      head->content_length(*st.body_size);
    } else {
      head->chunked(true);
    }
    head->keep_alive(opts.keep_alive);

    // The request goes out while the answer is read: a server may answer
    // (413, say) before it has taken the whole body.
    struct WriteState {
      error_code ec;
      Err source_err;
      bool done = false;
    };
    // Shared, because the writer and its completion handler can still run after Exchange has
    // returned. The request and streams they refer to stay valid since Run doesn't return normally
    // until the exchange is done.
    auto ws = std::make_shared<WriteState>();
    // The answer's head is waited for from the moment the request is sent.
    auto head_limit = std::make_shared<Limit>(c);
    auto writer = [&c, &sock, &req, &st, head, ws, source]() -> asio::awaitable<void> {
      bhttp::request_serializer<bhttp::empty_body> sr(*head);
      auto [ec, n] = co_await bhttp::async_write_header(sock, sr, as_tuple(use_awaitable));
      if (ec) {
        ws->ec = ec;
        co_return;
      }
      if (!source) {
        if (!req.body.empty())
          std::tie(ws->ec, std::ignore) =
              co_await asio::async_write(sock, asio::buffer(req.body), as_tuple(use_awaitable));
        co_return;
      }
      std::string chunk(64 << 10, '\0');
      uint64_t sent = 0;
      for (;;) {
        // The source is called on the loop's thread, so reads and timers wait for as long as it
        // blocks.
        auto got = st.body(chunk.data(), chunk.size());
        // The size has already been promised in the head, so a mismatch can't be mended. With 10
        // declared and 8 sent, a piece of 3 fails here before any of it is written, and an end at
        // 8 fails in the next check.
        if (got && st.body_size && sent + *got > *st.body_size)
          got = base::New("http: request body longer than its declared size");
        if (got && *got == 0 && st.body_size && sent != *st.body_size)
          got = base::New("http: request body shorter than its declared size");
        if (!got) {
          ws->source_err = got.error();
          // Closing the socket wakes the reader, whose failed read then reports source_err.
          c.Close();
          co_return;
        }
        if (*got == 0) break;
        sent += *got;
        auto data = asio::buffer(chunk.data(), *got);
        if (st.body_size)
          std::tie(ws->ec, std::ignore) = co_await asio::async_write(sock, data, as_tuple(use_awaitable));
        else
          std::tie(ws->ec, std::ignore) =
              co_await asio::async_write(sock, bhttp::make_chunk(data), as_tuple(use_awaitable));
        // A failed write ends the writer but leaves the socket open: the peer may have answered
        // before it stopped reading, and that answer can still be read.
        if (ws->ec) co_return;
      }
      if (!st.body_size)
        std::tie(ws->ec, std::ignore) =
            co_await asio::async_write(sock, bhttp::make_chunk_last(), as_tuple(use_awaitable));
    };
    asio::co_spawn(c.ioc, std::move(writer), [this, ws, head_limit](std::exception_ptr) {
      ws->done = true;
      head_limit->Arm(opts.header_timeout);
    });

    // Ends the exchange with the error nearest the cause. A failed source or a passed limit closes
    // the socket, so the read error in e is then a mere consequence; neither case counts as
    // silent, which also rules out a retry. Closing the socket here also ends a write still in
    // progress.
    auto fail = [&](Err e, bool silent) -> Outcome {
      head_limit->Cancel();
      c.Close();
      Outcome o;
      if (ws->source_err)
        o.resp = ws->source_err;
      else if (head_limit->over)
        o.resp = base::WrapWith(ErrTimeout, "http: " + what + ": no answer in time");
      else
        o.resp = std::move(e);
      o.silent = silent && !ws->source_err && !head_limit->over;
      return o;
    };

    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // The parser's own limit is off; the size is checked below, and just for bodies gathered in
    // memory.
    p.body_limit(boost::none);
    // An answer to HEAD may declare a length but carries no body; without this the parser would
    // wait for one.
    if (req.method == "HEAD") p.skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(sock, c.buf, p, as_tuple(use_awaitable));
    if (ec) {
      // With no byte of an answer, the write error says more than the read error that follows it.
      if (ws->ec && !p.got_some()) co_return fail(base::New("http: " + what + ": write: " + ws->ec.message()), true);
      co_return fail(base::New("http: " + what + ": read answer: " + ec.message()), !p.got_some());
    }
    // From here on no timer runs, so a long stream of events isn't cut off; cancelling the context
    // still ends it.
    head_limit->Cancel();
    Response r;
    r.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (r.status == 101 && st.on_upgrade) {
      // The writer uses this same socket, which is about to be released, so it must have finished.
      if (!ws->done || ws->ec) co_return fail(base::New("http: " + what + ": upgraded before the request was sent"), false);
      Hijacked h;
      auto data = c.buf.data();
      // The read may have taken in bytes past the head. They belong to the new protocol and can't
      // be read from the descriptor again, so they are handed over with it.
      h.buffered.assign(static_cast<const char*>(data.data()), data.size());
      c.buf.consume(c.buf.size());
      error_code rec;
      h.fd = sock.release(rec);
      if (rec) co_return fail(base::New("http: " + what + ": take the upgraded connection: " + rec.message()), false);
      SetBlocking(h.fd);
      // Makes Open() false, as the descriptor is no longer this connection's. Until on_upgrade is
      // called it must be closed here on failure.
      c.sock.reset();
      if (st.on_head) {
        if (auto hs = st.on_head(r); !hs) {
          ::close(h.fd);
          out.resp = hs.error();
          co_return out;
        }
      }
      st.on_upgrade(std::move(h));
      out.resp = std::move(r);
      co_return out;
    }
    if (st.on_head) {
      if (auto h = st.on_head(r); !h) co_return fail(h.error(), false);
    }
    std::string chunk(64 << 10, '\0');
    if (!p.is_done() && c.buf.capacity() < chunk.size()) c.buf.reserve(chunk.size());
    while (!p.is_done()) {
      // The parser moves data and size on as it fills the chunk, so both are set anew each time.
      // If 65036 of the 65536 bytes are left, 500 were received. need_buffer just means the chunk
      // is full.
      auto& b = p.get().body();
      b.data = chunk.data();
      b.size = chunk.size();
      // Some at a time, so that a body the peer sends in pieces (a stream
      // of events) is handed on as each piece comes.
      auto [rec, rn] = co_await bhttp::async_read_some(sock, c.buf, p, as_tuple(use_awaitable));
      size_t got = chunk.size() - b.size;
      if (rec && rec != bhttp::error::need_buffer)
        co_return fail(base::New("http: " + what + ": read answer: " + rec.message()), false);
      if (got == 0) continue;
      if (st.on_body) {
        if (auto h = st.on_body(std::string_view(chunk.data(), got)); !h) co_return fail(h.error(), false);
      } else {
        // Checked before the piece is added: with a limit of 10 and 8 bytes held, 2 more pass and
        // 3 fail. A negative max_body means no limit.
        if (opts.max_body >= 0 && r.body.size() + got > static_cast<uint64_t>(opts.max_body))
          co_return fail(base::WrapWith(ErrBodyTooLarge, "http: " + what + ": answer body over " +
                                                             std::to_string(opts.max_body) + " bytes"),
                         false);
        r.body.append(chunk.data(), got);
      }
    }
    // A request that is not fully sent would leave the next one to start in the middle of its
    // body, so such a connection is not reused.
    out.reusable = opts.keep_alive && p.get().keep_alive() && ws->done && !ws->ec;
    // The close makes the pending write fail; otherwise the loop would go on until the peer took
    // the rest.
    if (!ws->done) c.Close();  // answered before the request was all sent
    out.resp = std::move(r);
    co_return out;
  }

  asio::awaitable<Outcome> Attempt(Conn& c, const Addr& a, const Request& req, const Streams& st,
                                   const std::string& what) {
    // A pooled connection is already open and skips the dial. If it has gone stale, that shows in
    // the exchange.
    if (!c.Open()) {
      auto d = co_await Dial(c, a);
      if (!d) {
        Outcome o;
        o.resp = d.error();
        co_return o;
      }
    }
    co_return co_await Exchange(c, *c.sock, a, req, st, what);
  }

  // Drops the connections that have waited too long; mu must be held. The
  // dropped ones are handed back, to be closed outside the lock.
  void SweepLocked(std::chrono::steady_clock::time_point now, std::vector<std::shared_ptr<Conn>>& gone) {
    if (opts.idle_timeout.count() <= 0) return;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      // The list is oldest first, so everything before the first fresh connection has expired.
      // With a timeout of 90 s and ages of 120, 95 and 10 s, the first two go.
      auto keep = std::find_if(list.begin(), list.end(),
                               [&](const auto& c) { return now - c->idle_since < opts.idle_timeout; });
      idle_count -= static_cast<size_t>(keep - list.begin());
      std::move(list.begin(), keep, std::back_inserter(gone));
      list.erase(list.begin(), keep);
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  std::shared_ptr<Conn> TakeIdle(const std::string& key) {
    // Declared before the lock, so it is destroyed after the lock is released and the sockets are
    // closed outside it.
    std::vector<std::shared_ptr<Conn>> gone;
    std::lock_guard lk(mu);
    SweepLocked(std::chrono::steady_clock::now(), gone);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    // Takes the newest, which the server is least likely to have dropped yet.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle.erase(it);
    --idle_count;
    return c;
  }

  void PutIdle(const std::string& key, std::shared_ptr<Conn> c) {
    std::vector<std::shared_ptr<Conn>> gone;
    std::lock_guard lk(mu);
    // Read under the lock, so that connections are appended in the order of their times, as
    // SweepLocked relies on.
    auto now = std::chrono::steady_clock::now();
    SweepLocked(now, gone);
    auto& list = idle[key];
    if (list.size() >= opts.max_idle) {
      if (list.empty()) idle.erase(key);
      gone.push_back(std::move(c));
      return;
    }
    if (idle_count >= max_total) {
      // The oldest idle connection of any address makes room.
      auto oldest = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it)
        if (!it->second.empty() &&
            (oldest == idle.end() || it->second.front()->idle_since < oldest->second.front()->idle_since))
          oldest = it;
      if (oldest == idle.end()) {
        gone.push_back(std::move(c));
        return;
      }
      gone.push_back(std::move(oldest->second.front()));
      oldest->second.erase(oldest->second.begin());
      --idle_count;
      // The list of key itself may stay empty for a moment, as it is filled just below.
      if (oldest->second.empty() && oldest->first != key) idle.erase(oldest);
    }
    c->idle_since = now;
    idle[key].push_back(std::move(c));
    ++idle_count;
  }

  void CloseIdle() {
    // The pool is swapped out under the lock and closed after it. Connections in use are not in
    // the pool; they are untouched and may be put back later.
    std::map<std::string, std::vector<std::shared_ptr<Conn>>> gone;
    std::lock_guard lk(mu);
    gone.swap(idle);
    idle_count = 0;
  }

  Outcome Run(const std::shared_ptr<Conn>& c, const Addr& a, const base::Context& ctx, const Request& req,
              const Streams& st, const std::string& what) {
    Outcome out;
    // Cancelling the context closes the socket under the exchange; the
    // token keeps a late cancellation from closing the connection after it
    // has gone back to the pool.
    auto live = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<Conn> weak = c;
    auto reg = ctx.OnDone([weak, live] {
      if (auto s = weak.lock())
        asio::post(s->ioc, [weak, live] {
          auto conn = weak.lock();
          if (conn && *live) conn->Close();
        });
    });
    // A loop that has run out of work stays stopped, and on a reused connection run() would return
    // at once without this.
    c->ioc.restart();
    bool done = false;
    asio::co_spawn(c->ioc, Attempt(*c, a, req, st, what), [&](std::exception_ptr e, Outcome o) {
      done = true;
      if (e) {
        c->Close();
        out.resp = base::New("http: " + what + ": internal failure");
        return;
      }
      out = std::move(o);
    });
    // An exception from a handler leaves run() with work still queued. The connection is closed so
    // that pending operations fail, and the loop is run again until the exchange has ended.
    for (;;) {
      try {
        c->ioc.run();
        break;
      } catch (const std::exception& e) {
        c->Close();
        if (done) break;
      }
    }
    *live = false;
    if (!done) {
      c->Close();
      out.resp = base::New("http: " + what + ": exchange did not finish");
    }
    // A cancelled exchange fails with whatever the closed socket gave; the caller gets the
    // context's error instead. An answer that was complete before the cancellation is kept.
    if (!out.resp && ctx.Done()) out.resp = base::Wrap(ctx.Error(), "http: " + what);
    return out;
  }

  Result<Response> Do(const base::Context& ctx, const Addr& a, const Request& req, const Streams& streams) {
    std::string what = req.method + " " + req.target;
    if (ctx.Done()) return base::Wrap(ctx.Error(), "http: " + what);
    if (a.unix_path.empty() && a.host.empty()) return base::New("http: " + what + ": no address to connect to");
    const std::string key = opts.keep_alive ? Where(a) : std::string();
    try {
      for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Conn> c = opts.keep_alive ? TakeIdle(key) : nullptr;
        bool reused = c != nullptr;
        if (!c) c = std::make_shared<Conn>();
        Outcome o = Run(c, a, ctx, req, streams, what);
        if (o.resp) {
          if (o.reusable && c->Open()) PutIdle(key, std::move(c));
          return std::move(o.resp);
        }
        // A kept-alive connection the server has dropped meanwhile: nothing
        // came back, so a request that may be repeated is sent again.
        if (reused && o.silent && attempt == 0 && Idempotent(req.method) && !streams.body && !ctx.Done()) continue;
        return std::move(o.resp);
      }
    } catch (const std::exception& e) {
      return base::New("http: " + what + ": " + e.what());
    }
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
// The destructor and the moves are defined here, where Impl is a complete type.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::Do(const base::Context& ctx, const Request& req) { return Do(ctx, req, Streams{}); }

Result<Response> Client::Do(const base::Context& ctx, const Request& req, const Streams& streams) {
  const ClientOptions& o = impl_->opts;
  return impl_->Do(ctx, Addr{o.unix_path, o.host, o.port}, req, streams);
}

Transport::Transport(ClientOptions opts, size_t max_idle_total) : impl_(std::make_unique<Client::Impl>()) {
  impl_->opts = std::move(opts);
  // A transport gets its address with each call, and a path left in the options must not play a
  // part.
  impl_->opts.unix_path.clear();
  impl_->max_total = max_idle_total;
}
Transport::~Transport() = default;

Result<Response> Transport::Do(const base::Context& ctx, const std::string& host, int port, const Request& req,
                               const Client::Streams& streams) {
  // Addr keeps a reference to the path, so the empty one is an object that outlives the call.
  static const std::string kNoPath;
  return impl_->Do(ctx, Addr{kNoPath, host, port}, req, streams);
}

void Transport::CloseIdle() { impl_->CloseIdle(); }

size_t Transport::Idle() const {
  // Other threads change the count. Connections in use are not in it, while expired ones are until
  // the next sweep.
  std::lock_guard lk(impl_->mu);
  return impl_->idle_count;
}

}  // namespace qv::http
