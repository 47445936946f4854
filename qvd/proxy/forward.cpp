// Forwarding to an app: rotation over its addresses, a retry only after a
// failed connection and only while nothing of the body was read, the body
// cap and progress limits, the rewrite of the request, kept-alive
// connections to apps, the answers when something goes wrong, and splicing
// after a protocol switch.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/container/small_vector.hpp>

#include "qvd/proxy/answer_head.h"
#include "qvd/proxy/internal.h"
#include "qvd/proxy/request_head.h"

namespace qv::proxy {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::literals;

// How forwarding failed, in the terms the answer depends on.
enum class Fail { kNone, kDial, kTimeout, kOther };

// The visitor's body as the app sees it: counted, capped, with the first
// failure kept.
class VisitorBody {
 public:
  enum class Err { kNone, kTooLarge, kBroken };
  VisitorBody(Body* inner, bool cap) : inner_(inner), cap_(cap) {}

  task<std::pair<error_code, size_t>> Read(asio::mutable_buffer b) {
    if (cap_ && b.size() > size_t(kBodyCap - n_ + 1)) b = asio::buffer(b.data(), size_t(kBodyCap - n_ + 1));
    auto [ec, got] = co_await inner_->Read(b);
    n_ += int64_t(got);
    if (cap_ && n_ > kBodyCap) {
      if (err_ == Err::kNone) err_ = Err::kTooLarge;
      co_return std::pair{error_code(http::error::body_limit), size_t(0)};
    }
    if (ec && ec != asio::error::eof && err_ == Err::kNone) err_ = Err::kBroken;
    co_return std::pair{ec, got};
  }
  int64_t n() const { return n_; }
  Err err() const { return err_; }

 private:
  Body* inner_;
  bool cap_;
  int64_t n_ = 0;
  Err err_ = Err::kNone;
};

// The idle pool's name for a parsed address.
std::string KeyOf(const Target& t) { return t.sock.empty() ? t.host + ":" + t.port : "unix:" + t.sock; }

}  // namespace

std::string PoolKey(std::string_view addr) {
  auto t = ParseURL(addr);
  return t ? KeyOf(*t) : "";
}

namespace {

// Passes the lines of from that skip does not refuse on to to. The lines
// move, with no copy, while to is still empty (the usual case: nothing was
// set on the visitor's answer before the app's head came).
template <class Skip>
void PassLines(Fields& from, Fields& to, Skip skip) {
  if (to.begin() == to.end()) {
    to = std::move(from);
    // Decided for all lines before any goes: skip may look at the
    // Connection line's text.
    boost::container::small_vector<Fields::const_iterator, 8> drop;
    for (auto it = to.begin(); it != to.end(); ++it)
      if (skip(*it)) drop.push_back(it);
    for (auto it : drop) to.erase(it);
    return;
  }
  for (auto& f : from)
    if (!skip(f)) to.insert(f.name(), f.name_string(), f.value());
}

// Small writes go out at once. A connection's first write needs no such
// setting (nothing is unacknowledged before it); later ones do, so it is
// made before a body follows the head, and when the connection is kept.
void NoDelay(Idle& c) {
  if (!c.tcp || c.nodelay) return;
  int one = 1;
  setsockopt(c.sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.nodelay = true;
}

// Connects s to ep. Since on loopback the handshake is usually over by the
// time connect returns, the socket's state is looked at once before
// waiting through the loop.
task<error_code> Connect(Socket& s, const asio::ip::tcp::endpoint& ep) {
  auto sys = [](int e) { return error_code(e, asio::error::get_system_category()); };
  error_code ec;
  s.open(asio::generic::stream_protocol(ep.protocol().family(), IPPROTO_TCP), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) co_return ec;
  int fd = s.native_handle();
  int r;
  do r = ::connect(fd, ep.data(), socklen_t(ep.size()));
  while (r < 0 && errno == EINTR);
  if (r == 0) co_return error_code{};
  if (errno != EINPROGRESS) co_return sys(errno);
  pollfd pf{fd, POLLOUT, 0};
  if (::poll(&pf, 1, 0) == 0) {
    auto [wec] = co_await s.async_wait(Socket::wait_write, tok);
    if (wec) co_return wec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  co_return err ? sys(err) : error_code{};
}

// A new connection to the app within 10 s.
task<std::pair<error_code, Idle>> Dial(const Target& t, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  Idle c;
  c.sock = std::make_unique<Socket>(ex);
  c.wd = std::make_shared<Watchdog>(ex);
  Socket* raw = c.sock.get();
  c.wd->Start([raw] { CancelIO(*raw); });
  c.wd->After(limit);
  std::vector<asio::ip::tcp::endpoint> eps;
  error_code ec;
  auto addr = asio::ip::make_address(t.host, ec);
  uint16_t port = uint16_t(std::stoul(t.port));
  if (!ec) {
    eps.emplace_back(addr, port);
  } else {
    asio::ip::tcp::resolver r(ex);
    auto [rec, res] = co_await r.async_resolve(t.host, t.port, tok);
    if (rec) co_return std::pair{rec, std::move(c)};
    for (auto& e : res) eps.push_back(e.endpoint());
  }
  ec = asio::error::host_not_found;
  for (auto& ep : eps) {
    error_code ign;
    if (c.sock->is_open()) c.sock->close(ign);
    ec = co_await Connect(*c.sock, ep);
    if (!ec || c.wd->Fired()) break;
  }
  c.wd->Clear();
  if (c.wd->Fired()) ec = asio::error::timed_out;
  // Reads of the answer size themselves by the buffer's room: with room for
  // a whole small answer it comes in one read, not in 512-byte steps. A
  // larger body goes straight into the request's own buffer.
  c.buf.reserve(kAnswerRoom);
  c.tcp = true;
  co_return std::pair{ec, std::move(c)};
}

// A new connection to a Unix socket (the static-site server), with no
// time limit of its own.
task<std::pair<error_code, Idle>> DialUnix(const std::string& path) {
  auto ex = co_await asio::this_coro::executor;
  Idle c;
  c.sock = std::make_unique<Socket>(ex);
  c.wd = std::make_shared<Watchdog>(ex);
  Socket* raw = c.sock.get();
  c.wd->Start([raw] { CancelIO(*raw); });
  auto [ec] = co_await c.sock->async_connect(
      asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path)), tok);
  c.buf.reserve(kAnswerRoom);
  co_return std::pair{ec, std::move(c)};
}

struct Attempt {
  Proxy::Impl* p = nullptr;
  std::string project{};
  // A mount: no retry, no drop, and a failure is an empty 502.
  bool mount = false;
  bool last = false;
  bool retry = false;
  bool upgraded = false;
  bool dropped = false;
  void Drop() {
    if (dropped) return;
    dropped = true;
    p->drops.Add(project);
  }
};

// The answer when forwarding failed before anything of the app's answer
// reached the visitor.
task<> OnFail(Request& req, Writer& w, VisitorBody& body, Attempt& at, Fail f) {
  if (body.err() == VisitorBody::Err::kTooLarge) {
    w.Header().set(http::field::connection, "close");
    co_return co_await PlainError(w, 413, kTooLarge);
  }
  if (body.err() == VisitorBody::Err::kBroken) {
    w.Header().set(http::field::connection, "close");
    co_return co_await PlainError(w, 408, kTooSlow);
  }
  if (req.gone.load() || at.mount) {
    co_await w.WriteHeader(502, 0);
    co_return;
  }
  if (f == Fail::kDial && body.n() == 0 && !at.last) {
    at.retry = true;
    co_return;
  }
  at.Drop();
  if (f == Fail::kTimeout) co_return co_await PlainError(w, 504, kTookTooLong);
  co_await PlainError(w, 502, kNotAnswering);
}

// Copies one direction of an upgraded connection until it ends.
task<> PipeUp(Link& from, Socket& to) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec, n] = co_await from.ReadSome(asio::buffer(buf));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
      if (wec) break;
    }
    if (ec) break;
  }
  error_code ign;
  to.shutdown(Socket::shutdown_send, ign);
}

task<> PipeDown(Socket& from, beast::flat_buffer& pending, Link& to) {
  if (pending.size() > 0) {
    std::string first(static_cast<const char*>(pending.data().data()), pending.size());
    pending.consume(pending.size());
    if (co_await to.WriteAll(asio::buffer(first))) co_return;
  }
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tok);
    if (n > 0 && co_await to.WriteAll(asio::buffer(buf.data(), n))) break;
    if (ec) break;
  }
  co_await to.ShutdownWrite();
}

// Writes the visitor's body to the app.
task<std::pair<error_code, bool>> SendBody(VisitorBody& body, Socket& up, bool chunked, Buffers::Lease& buf) {
  for (;;) {
    auto [ec, n] = co_await body.Read(asio::buffer(buf.data(), buf.size()));
    if (n > 0) {
      error_code wec;
      if (chunked) {
        char hex[24];
        int k = snprintf(hex, sizeof hex, "%zx\r\n", n);
        std::array<asio::const_buffer, 3> parts{asio::buffer(hex, size_t(k)), asio::buffer(buf.data(), n),
                                                asio::buffer("\r\n", 2)};
        wec = co_await WriteAll(up, std::span<const asio::const_buffer>(parts));
      } else {
        wec = co_await WriteAll(up, asio::buffer(buf.data(), n));
      }
      if (wec) co_return std::pair{wec, false};
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::pair{ec, true};  // the visitor's side failed
  }
  if (chunked) {
    auto [e, m] = co_await asio::async_write(up, asio::buffer("0\r\n\r\n", 5), tok);
    if (e) co_return std::pair{e, false};
  }
  co_return std::pair{error_code{}, false};
}

bool Is1xx(unsigned s) { return s >= 100 && s < 200; }

// One try's connection to the app and what it has read of the answer.
struct Exchange {
  std::string key;     // the idle pool's name for the app's address
  // A Unix socket's path (the static-site socket, or the address's own);
  // empty: over TCP.
  std::string sock;
  std::optional<Idle> conn;
  bool reused = false;
  // The app stopped taking the body before its end: what it answered
  // still goes to the visitor, but the connection serves no other request.
  bool cut = false;
  // The try's part in its worker's count of tries of the address.
  Pool::Try* pooled = nullptr;
  // The request's buffer is taken only when a body must pass through it: a
  // small answer goes out from the connection's own buffer.
  std::optional<Buffers::Lease> held;
  // Body bytes read with the head into held, at pre_off.
  size_t pre_off = 0, pre_len = 0;
  // The answer's head: in head when our own parser read it (fast), else in
  // the wire library's parser, which then also reads the body.
  bool fast = false;
  AnswerHead head;
  // Made only when our own parser could not take the head: its making and
  // unmaking, and its room in the try's frame, are spared the usual answer.
  using Parser = http::response_parser<http::buffer_body, LineAlloc<char>>;
  std::unique_ptr<Parser> slow;
  Parser& parser() {
    if (!slow) {
      slow = std::make_unique<Parser>();
      slow->header_limit(1 << 20);
      slow->body_limit(boost::none);
    }
    return *slow;
  }
  unsigned Status() { return fast ? head.status : parser().get().result_int(); }
  std::optional<uint64_t> Length() {
    if (fast) return head.length;
    if (auto l = parser().content_length()) return *l;
    return std::nullopt;
  }
  bool KeepAlive() { return fast ? head.keep_alive : parser().keep_alive(); }
  // Nothing of the body is left to read.
  bool BodyDone() { return fast ? head.length.value_or(0) == 0 : parser().is_done(); }
  Buffers::Lease& Lease(Worker& worker) {
    if (!held) worker.buffers.TakeInto(held);
    return *held;
  }
  // For a body of the given length still to come.
  Buffers::Lease& Lease(Worker& worker, uint64_t left) {
    if (!held && left > Buffers::kSize) worker.buffers.TakeLargeInto(held);
    return Lease(worker);
  }
  void ResetParser() {
    slow.reset();
    parser();
  }
};

// The answer's head: by our own parser when it is plain and came whole
// with what was read, else by the wire library's, from the same bytes.
task<error_code> ReadAnswerHead(Socket& up, Exchange& x, Worker& worker, bool into_large) {
  auto& buf = x.conn->buf;
  x.fast = false;
  x.pre_len = 0;
  if (buf.size() == 0 && into_large) {
    // A large answer is read from its head on into the large buffer, so
    // that what came of it is taken in one read rather than the head's
    // and then the rest's. Only the head moves into the connection's.
    if (!x.held) worker.buffers.TakeLargeInto(x.held);
    auto [ec, n] = co_await ReadLoop(up, asio::buffer(x.held->data(), x.held->size()));
    if (n == 0 && ec) co_return ec == asio::error::eof ? error_code(http::error::end_of_stream) : ec;
    size_t keep = n;
    if (ParseAnswerHead(x.held->data(), n, x.head) == HeadParse::kDone) {
      x.fast = true;
      keep = x.head.used;
      x.pre_off = keep;
      x.pre_len = n - keep;
    }
    std::memcpy(buf.prepare(keep).data(), x.held->data(), keep);
    buf.commit(keep);
    if (x.fast) co_return error_code{};
    co_return co_await ReadHeader(up, buf, x.parser());
  }
  if (buf.size() == 0) {
    auto [ec, n] = co_await ReadLoop(up, buf.prepare(ReadRoom(buf)));
    buf.commit(n);
    if (n == 0 && ec) co_return ec == asio::error::eof ? error_code(http::error::end_of_stream) : ec;
  }
  // The head stays in the buffer until it was passed on.
  if (ParseAnswerHead(static_cast<char*>(buf.data().data()), buf.size(), x.head) == HeadParse::kDone) {
    x.fast = true;
    co_return error_code{};
  }
  co_return co_await ReadHeader(up, buf, x.parser());
}

// A new connection for a try that found none idle and had none handed
// over. False when none could be had and the try's answer was given.
task<bool> Obtain(Proxy::Impl& p, Request& req, Writer& w, const Target& t, Attempt& at, VisitorBody& body,
                  Exchange& x) {
  std::pair<error_code, Idle> dialed;
  if (!x.sock.empty())
    dialed = co_await DialUnix(x.sock);
  else
    dialed = co_await Dial(t, p.cfg.timing.dial);
  auto& [ec, c] = dialed;
  if (ec) {
    c.Discard();
    co_await OnFail(req, w, body, at, Fail::kDial);
    co_return false;
  }
  x.conn = std::move(c);
  x.reused = false;
  co_return true;
}

// Sends the request (head, then body) and reads the answer's head. True
// with the head in x; false when the try ended and its answer, if
// any, was given. Dialing, which most requests skip, has a coroutine of
// its own: this one's frame stays small enough for the loop's cache of
// frames. Waiting for a connection another try gives back is done here:
// under many HTTP/2 streams at once most tries do.
task<bool> SendAndReadHead(Proxy::Impl& p, Request& req, Writer& w, Worker& worker, const Target& t,
                           const std::string& head, bool chunked, Attempt& at, VisitorBody& body, Exchange& x) {
  const bool has_body = req.length.value_or(0) > 0 || chunked;
  for (int round = 0;; ++round) {
    if (!x.conn && round == 0 && x.pooled && worker.pool.MayWait(*x.pooled)) {
      // One another try gives back is as good as a new one, and cheaper.
      asio::steady_timer woken(co_await asio::this_coro::executor, SteadyTime::max());
      worker.pool.Enlist(*x.pooled, woken, x.conn);
      co_await woken.async_wait(tok);
      x.reused = x.conn.has_value();
    }
    if (!x.conn && !co_await Obtain(p, req, w, t, at, body, x)) co_return false;
    Socket& up = *x.conn->sock;
    Watchdog& wd = *x.conn->wd;
    wd.Reset();
    Unsent rest;
    asio::const_buffer hb = asio::buffer(head);
    error_code ec = WriteNow(up, std::span<const asio::const_buffer>(&hb, 1), rest);
    if (!ec && rest.Left()) {
      wd.After(p.cfg.timing.progress);
      ec = co_await WriteRest(up, rest);
      wd.Clear();
    }
    if (!ec && has_body) {
      NoDelay(*x.conn);
      // A failure of the visitor's side ends the try; the body's state
      // says how, and the answer reads it first. An app may answer before
      // it took the whole body (a refusal) and close: what it sent is read
      // as any answer, and only when none came is the try a failure.
      auto [bec, visitor_side] = co_await SendBody(body, up, chunked, x.Lease(worker));
      if (bec && visitor_side) {
        x.conn->Discard();
        co_await OnFail(req, w, body, at, Fail::kOther);
        co_return false;
      }
      x.cut = bool(bec);
    }
    if (!ec) {
      // The answer's head must come within 100 s. A parser an earlier
      // round used starts afresh.
      x.slow.reset();
      wd.After(p.cfg.timing.answer_header);
      if (!has_body && x.conn->buf.size() == 0)
        co_await YieldBeforeRead(co_await asio::this_coro::executor);
      ec = co_await ReadAnswerHead(up, x, worker, x.conn->large && !req.h2);
      while (!ec && !x.fast && Is1xx(x.Status()) && x.Status() != 101) {
        // An interim answer (100 Continue): wait for the real one.
        x.ResetParser();
        ec = co_await ReadHeader(up, x.conn->buf, x.parser());
      }
      wd.Clear();
      if (ec && wd.Fired()) {
        x.conn->Discard();
        co_await OnFail(req, w, body, at, Fail::kTimeout);
        co_return false;
      }
    }
    if (!ec) co_return true;
    x.conn->Discard();
    x.conn.reset();
    // A kept-alive connection the app had closed: once more on a new one,
    // as long as the body was not touched.
    if (x.reused && round == 0 && body.n() == 0) continue;
    co_await OnFail(req, w, body, at, Fail::kOther);
    co_return false;
  }
}

// After the app switched protocols: its answer goes to the visitor, then
// both directions are copied until either side ends.
task<> Splice(Proxy::Impl& p, const std::string& addr, Writer& w, Attempt& at, Exchange& x) {
  at.upgraded = true;
  auto end_up = p.flights.Upgrade(addr);
  auto& res = x.parser().get();
  auto tokens = ConnectionTokens(res);
  PassLines(res, w.Header(), [&](const Fields::value_type& f) {
    return (HopByHop(f) || Listed(tokens, f.name_string())) && f.name() != http::field::upgrade;
  });
  w.Header().set(http::field::connection, "Upgrade");
  if (!co_await w.WriteHeader(101, std::nullopt)) {
    if (auto link = w.Hijack()) {
      NoDelay(*x.conn);
      x.conn->wd->Stop();
      co_await (PipeUp(*link, *x.conn->sock) && PipeDown(*x.conn->sock, x.conn->buf, *link));
      link->Close();
    }
  }
  x.conn->Discard();
  end_up();
}

// How a body's copy to the visitor ended.
struct Copied {
  bool clean = true;  // the whole body went out and both sides are well
  // The body of known length was read here rather than by the parser: the
  // whole of it came, and nothing after it.
  bool whole = false;
};

// A body of known length goes from the app's socket straight into the
// buffer, without the parser's copy: first what came with the head, then
// reads of at most what is left.
task<Copied> CopyKnownLength(Request& req, Writer& w, Worker& worker, Attempt& at, Exchange& x, uint64_t left) {
  Copied out;
  Idle& conn = *x.conn;
  bool broke = false;
  // The answer is on its way: data is likely there until a read comes back
  // short.
  bool likely = true;
  if (x.pre_len > 0) {
    // What came with the head in the large buffer goes out from there.
    size_t got = size_t(std::min<uint64_t>(x.pre_len, left));
    likely = x.pre_off + x.pre_len == x.held->size();
    error_code wec = co_await w.Write(asio::buffer(x.held->data() + x.pre_off, got));
    x.pre_len -= got;
    left -= got;
    if (wec) {
      req.gone.store(true);
      out.clean = false;
      co_return out;
    }
  }
  while (left > 0) {
    size_t got;
    if (conn.buf.size() >= left) {
      // The rest came with the head: it goes out from where it lies.
      got = std::min<size_t>(conn.buf.size(), size_t(left));
      auto piece = asio::buffer(conn.buf.data().data(), got);
      // (No co_await inside a conditional expression: the compiler runs
      // both of its arms.)
      error_code wec;
      if (auto now = w.WriteNow(piece))
        wec = *now;
      else
        wec = co_await w.Write(piece);
      bool failed = bool(wec);
      conn.buf.consume(got);
      left -= got;
      if (failed) {
        req.gone.store(true);
        out.clean = false;
        break;
      }
      continue;
    }
    auto& buf = x.Lease(worker, left);
    {
      size_t want = size_t(std::min<uint64_t>(left, buf.size()));
      // What came with the head but not all of the body goes out with
      // what follows it, in one write.
      size_t had = std::min(conn.buf.size(), want);
      std::memcpy(buf.data(), conn.buf.data().data(), had);
      conn.buf.consume(had);
      got = had;
      if (had < want) {
        auto [rec, rn] = co_await ReadSome(*conn.sock, asio::buffer(buf.data() + had, want - had), likely);
        got += rn;
        likely = rn == want - had;
        broke = bool(rec);
      }
    }
    left -= got;
    // (The write is awaited apart from the test of got: a co_await inside
    // a condition is another place the compiler gets wrong.)
    error_code wec;
    if (got > 0) wec = co_await w.Write(asio::buffer(buf.data(), got));
    if (wec) {
      req.gone.store(true);
      out.clean = false;
      break;
    }
    if (broke && left > 0) {
      if (!req.gone.load() && !at.mount) at.Drop();
      w.Abort();
      out.clean = false;
      break;
    }
  }
  out.whole = left == 0 && conn.buf.size() == 0 && x.pre_len == 0;
  co_return out;
}

// Any other body, chunked or up to the connection's end, through the
// parser.
task<Copied> CopyParsed(Request& req, Writer& w, Worker& worker, Attempt& at, Exchange& x) {
  Copied out;
  auto& res = x.parser().get();
  auto& buf = x.Lease(worker);
  while (!x.parser().is_done()) {
    res.body().data = buf.data();
    res.body().size = buf.size();
    auto [rec, rn] = co_await http::async_read(*x.conn->sock, x.conn->buf, x.parser(), tok);
    size_t got = buf.size() - res.body().size;
    if (rec == http::error::need_buffer) rec = {};
    error_code wec;
    if (got > 0) wec = co_await w.Write(asio::buffer(buf.data(), got));
    if (wec) {
      // The visitor went away or stopped reading.
      req.gone.store(true);
      out.clean = false;
      break;
    }
    if (rec) {
      // The app's answer broke off: cut the visitor's answer off too.
      if (!req.gone.load() && !at.mount) at.Drop();
      w.Abort();
      out.clean = false;
      break;
    }
  }
  co_return out;
}

// Passes the app's answer on to the visitor, then keeps its connection
// when the answer ended cleanly and the app lets it be reused.
task<> PumpAnswer(Request& req, Writer& w, Worker& worker, Attempt& at, Exchange& x) {
  unsigned status = x.Status();
  auto& buf = x.conn->buf;
  if (x.fast) {
    // The lines to pass on lie at the buffer's start, as the app wrote them.
    std::string_view lines(static_cast<const char*>(buf.data().data()), x.head.lines);
    if (w.TakesLines())
      w.PassLines(lines);
    else
      EachLine(lines, [&](std::string_view n, std::string_view v) { w.Header().insert(n, v); });
  } else {
    auto& res = x.parser().get();
    auto tokens = ConnectionTokens(res);
    PassLines(res, w.Header(), [&](const Fields::value_type& f) {
      return HopByHop(f) || Listed(tokens, f.name_string()) || f.name() == http::field::content_length;
    });
  }
  bool no_body = status == 204 || status == 304 || req.head.method() == http::verb::head;
  std::optional<uint64_t> length = x.Length();
  error_code hec;
  if (auto r = w.WriteHeaderNow(status, length, no_body))
    hec = *r;
  else
    hec = co_await w.WriteHeader(status, length, no_body);
  // The head went into the visitor's; the body follows it in the buffer.
  if (x.fast) buf.consume(x.head.used);
  if (hec) {
    x.conn->Discard();
    co_return;
  }
  Copied copied;
  if (!no_body && length && !x.BodyDone())
    copied = co_await CopyKnownLength(req, w, worker, at, x, *length);
  else if (!no_body && !x.fast)
    copied = co_await CopyParsed(req, w, worker, at, x);
  if (copied.clean) {
    error_code fec;
    if (auto now = w.FinishNow())
      fec = *now;
    else
      fec = co_await w.Finish();
    if (fec) copied.clean = false;
  }
  // Bytes past the answer would be read as the answer to the next
  // request, which may be another visitor's: such a connection goes.
  bool complete = copied.whole || (x.fast ? no_body || x.BodyDone() : x.parser().is_done());
  if (copied.clean && complete && !x.cut && x.KeepAlive() && buf.size() == 0 && x.pre_len == 0) {
    x.conn->large = length && *length > Buffers::kSize;
    worker.pool.Put(x.key, std::move(*x.conn));
  } else {
    x.conn->Discard();
  }
}

}  // namespace

// One try of one address: where it goes, the exchange with the app, and
// what the visitor gets of its answer.
static task<> Try(Proxy::Impl& p, Request& req, Writer& w, Worker& worker, const std::string& addr,
                  const std::string& visitor, Attempt& at, VisitorBody& body) {
  auto end_flight = p.flights.Start(addr);
  struct EndFlight {
    FlightCount::End& f;
    ~EndFlight() { f(); }
  } ender{end_flight};

  auto t = ParseURL(addr);
  if (!t) co_return co_await OnFail(req, w, body, at, Fail::kOther);
  if (t->host == kStaticHost && p.cfg.sites) {
    // Inside the daemon a static site is answered here, from its folder:
    // the same answer the static-site socket gives for the same path,
    // without the second server on the way.
    std::string_view target = req.head.target();
    std::string path = req.out_path ? *req.out_path : JoinPath(t->path, target.substr(0, target.find('?')));
    StaticAnswer a = AnswerSites(StaticAskOf(req, std::move(path)), p.cfg.sites);
    co_return co_await SendStatic(req, w, worker, a);
  }
  Exchange x;
  // Otherwise static sites are served by the daemon over its static-site
  // socket, whatever the placeholder's port says.
  x.sock = t->host == kStaticHost ? p.cfg.static_sock : t->sock;
  // Without the socket the placeholder is an address nothing answers at;
  // the name is never looked up.
  if (t->host == kStaticHost && x.sock.empty()) co_return co_await OnFail(req, w, body, at, Fail::kDial);
  x.key = t->host == kStaticHost ? "unix:" + x.sock : KeyOf(*t);
  bool chunked = !req.length && req.unknown_length;
  std::string head = RewriteHead(req, *t, visitor, chunked);
  auto pooled = worker.pool.Start(x.key);
  x.pooled = &pooled;
  x.conn = worker.pool.Take(x.key);
  x.reused = x.conn.has_value();
  if (!co_await SendAndReadHead(p, req, w, worker, *t, head, chunked, at, body, x)) co_return;
  if (x.Status() == 101) co_return co_await Splice(p, addr, w, at, x);
  co_await PumpAnswer(req, w, worker, at, x);
}

task<> Proxy::Impl::ServeApp(Request& req, Writer& w, Worker& worker, std::shared_ptr<const AppSet> set,
                             const std::string& app, const std::string& visitor) {
  bool cap = !set->own_limits && !set->no_body_cap;
  if (cap && req.length && *req.length > uint64_t(kBodyCap)) {
    w.Header().set(http::field::connection, "close");
    co_return co_await PlainError(w, 413, kTooLarge);
  }
  VisitorBody body(req.body, cap);
  size_t n = set->urls.size();
  uint64_t b = set->next.fetch_add(1, std::memory_order_relaxed) + 1;
  for (size_t i = 0; i < n; ++i) {
    Attempt at;
    at.p = this;
    at.project = app;
    at.last = i == n - 1;
    co_await Try(*this, req, w, worker, set->urls[(b + i - 1) % n], visitor, at, body);
    if (!at.retry) co_return;
  }
}

task<> Proxy::Impl::ServeMount(Request& req, Writer& w, Worker& worker, const Mount& m, const std::string& visitor) {
  std::string_view escaped = EscapedPath(req);
  if (Escapes(escaped, DecodedPath(req))) co_return co_await PlainError(w, 400, kBadRequest);
  std::string path(escaped);
  if (m.strip) {
    path = path.substr(m.path.size());
    if (path.empty()) path = "/";
  }
  req.out_path = std::move(path);
  VisitorBody body(req.body, false);
  Attempt at;
  at.p = this;
  at.project = req.meta.project;
  at.mount = true;
  at.last = true;
  co_await Try(*this, req, w, worker, "http://" + m.target, visitor, at, body);
}

}  // namespace qv::proxy
