#include "qvd/gateway/loops.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http/wire.h"
#include "base/text.h"
#include "base/unix_socket.h"

namespace qv::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
// A caller's connection, over TCP or a Unix socket.
using Stream = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
template <class T = void>
using task = asio::awaitable<T>;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

constexpr size_t kPiece = 64 << 10;
constexpr int kMaxLoops = 8;
// The room a connection's buffer starts with. Beast reads as much as the
// buffer has room for, and an empty one grows only when asked for more
// than it holds, which its 512-byte reads never do: a head and a small
// answer would take a read per 512 bytes.
constexpr size_t kCallerRoom = 8 << 10;
constexpr size_t kServiceRoom = 16 << 10;
// How long a kept connection to a service counts as just given back.
constexpr auto kFreshFor = std::chrono::seconds(1);

// Room for one parsed head's lines, kept by its connection and used again
// for every head that comes over it: Beast's fields take an allocation per
// line otherwise, made and freed at every call. A head past the room takes
// the rest from the heap until the next head.
class HeadRoom {
 public:
  void* Take(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + n <= sizeof room_) {
      used_ = at + n;
      return room_ + at;
    }
    more_.push_back(std::make_unique_for_overwrite<std::max_align_t[]>((n + sizeof(std::max_align_t) - 1) /
                                                                     sizeof(std::max_align_t)));
    return more_.back().get();
  }
  // Only once no head that took from it is left.
  void Reset() {
    used_ = 0;
    more_.clear();
  }

 private:
  alignas(std::max_align_t) char room_[2048];
  size_t used_ = 0;
  std::vector<std::unique_ptr<std::max_align_t[]>> more_;
};

template <class T>
struct HeadAlloc {
  using value_type = T;
  explicit HeadAlloc(HeadRoom* r) : room(r) {}
  template <class U>
  HeadAlloc(const HeadAlloc<U>& o) : room(o.room) {}
  T* allocate(size_t n) { return static_cast<T*>(room->Take(n * sizeof(T), alignof(T))); }
  // The room is taken back whole, by Reset.
  void deallocate(T*, size_t) {}
  template <class U>
  bool operator==(const HeadAlloc<U>& o) const { return room == o.room; }
  HeadRoom* room;
};
using Fields = bhttp::basic_fields<HeadAlloc<char>>;
using RequestHeader = bhttp::request_header<Fields>;
using ResponseHeader = bhttp::response_header<Fields>;

std::string HostPort(const std::string& host, int port) {
  return http::HostPort(host, host.find(':') != std::string::npos, port);
}

// Calls each with every token of a comma-separated list, trimmed, until
// it returns true; whether it did.
template <class F>
bool AnyToken(std::string_view list, F each) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    if (std::string_view t = base::Trim(list.substr(i, j - i), " \t"); !t.empty() && each(t)) return true;
    i = j + 1;
  }
  return false;
}

// The tokens of every value of a comma-separated header, in lower case.
std::vector<std::string> Tokens(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values(name))
    AnyToken(v, [&](std::string_view t) {
      out.push_back(base::Lower(t));
      return false;
    });
  return out;
}

// Whether an answer's line ends at this hop: the hop-by-hop ones, and
// Connection and Upgrade unless the answer switches protocols.
bool EndsHere(std::string_view name, bool upgrade) {
  static constexpr std::string_view kHop[] = {"keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding"};
  for (std::string_view h : kHop)
    if (beast::iequals(name, h)) return true;
  return !upgrade && (beast::iequals(name, "connection") || beast::iequals(name, "upgrade"));
}

// Fires at the latest deadline set, lazily: a later deadline leaves the
// timer alone, so that a deadline per request costs no timer operation
// (and no system call); when the timer fires early it is set again to the
// deadline. Made with make_shared; Stop before what on_expire touches goes.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(asio::any_io_executor ex) : timer_(ex, TimePoint::max()) {}
  void Start(std::function<void()> on_expire) {
    on_expire_ = std::move(on_expire);
    Arm();
  }
  void Set(TimePoint t) {
    deadline_ = t;
    fired_ = false;
    if (t < timer_.expiry()) {
      timer_.expires_at(t);
      Arm();
    }
  }
  void After(Clock::duration d) { Set(Clock::now() + d); }
  void Clear() { deadline_ = TimePoint::max(); }
  bool Fired() const { return fired_; }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void Arm() {
    timer_.async_wait([self = shared_from_this(), at = timer_.expiry()](const error_code& ec) {
      // A wait the timer's re-setting ended: the new one is under way.
      if (self->stopped_ || (ec && self->timer_.expiry() != at)) return;
      if (ec && ec != asio::error::operation_aborted) return;
      if (ec) return self->Arm();
      if (Clock::now() >= self->deadline_) {
        self->fired_ = true;
        self->deadline_ = TimePoint::max();
        self->timer_.expires_at(TimePoint::max());
        self->Arm();
        if (self->on_expire_) self->on_expire_();
        return;
      }
      self->timer_.expires_at(self->deadline_);
      self->Arm();
    });
  }
  asio::steady_timer timer_;
  TimePoint deadline_ = TimePoint::max();
  std::function<void()> on_expire_;
  bool stopped_ = false;
  bool fired_ = false;
};

// A kept connection to a service, on one loop.
struct UpConn {
  explicit UpConn(asio::any_io_executor ex) : sock(ex), wd(std::make_shared<Watchdog>(ex)) {
    buf.reserve(kServiceRoom);
    wd->Start([this] {
      error_code ec;
      sock.cancel(ec);
    });
  }
  ~UpConn() { wd->Stop(); }
  UpConn(const UpConn&) = delete;
  UpConn& operator=(const UpConn&) = delete;
  // Whether a kept connection is still good: the service has neither
  // closed it nor sent anything unasked.
  bool Quiet() {
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  tcp::socket sock;
  beast::flat_buffer buf;
  // The service's answer heads' lines; the parser of one is gone before
  // the connection is next used or goes.
  HeadRoom head_room;
  std::shared_ptr<Watchdog> wd;
  TimePoint since{};
};

struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Its own TCP listener, and its copy of the Unix listener's descriptor:
  // every loop waits on the one Unix socket, and the first to take a
  // connection serves it.
  std::optional<Acceptor> acc, unix_acc;
  // Idle connections to the services by "host:port", oldest first. Every
  // call whose answer ended cleanly gives its connection back, so as many
  // stay as were in use at once; those idle past the idle time go when
  // the pool is next used.
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpConn>>> idle;
  TimePoint last_sweep{};
  std::thread th;

  // may_retry: a call that may go once more on a new connection when the kept
  // one fails before any of its answer came. Such a call skips the look
  // at a connection given back within kFreshFor (a system call that finds
  // nothing on nearly every call): a service that closed it meanwhile
  // costs the call a second try, and one that sent something unasked
  // does so when it drops an idle connection, which takes longer than
  // that. A call that must not go twice looks at every connection.
  std::unique_ptr<UpConn> Take(const std::string& key, Clock::duration idle_time, bool may_retry) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    const auto oldest = now - idle_time;
    size_t stale = 0;
    while (stale < list.size() && list[stale]->since < oldest) ++stale;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
    while (!list.empty()) {
      std::unique_ptr<UpConn> c = std::move(list.back());
      list.pop_back();
      if ((may_retry && now - c->since < kFreshFor) || c->Quiet()) return c;
    }
    idle.erase(it);
    return nullptr;
  }

  void Put(const std::string& key, std::unique_ptr<UpConn> c, Clock::duration idle_time) {
    const auto now = Clock::now();
    c->since = now;
    c->wd->Clear();
    idle[key].push_back(std::move(c));
    if (now - last_sweep < std::chrono::seconds(1)) return;
    last_sweep = now;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      size_t stale = 0;
      while (stale < list.size() && now - list[stale]->since >= idle_time) ++stale;
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

int LoopCount(int asked) {
  if (asked > 0) return asked;
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, kMaxLoops);
}

void AddStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::ReasonFor(status);
  out += "\r\n";
}

std::string StatusLine(int status) {
  std::string s;
  AddStatusLine(s, status);
  return s;
}

void AddLines(std::string& out, const http::Headers& h) {
  for (const auto& f : h.All()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}

// A service's answer lines as they go on, written straight from the parsed
// head: AnswerHeaders' cleaning for an answer that switches no protocol,
// without a set of our own made and made again for it.
void AddAnswerLines(std::string& out, const ResponseHeader& h) {
  const auto connection = h.equal_range(bhttp::field::connection);
  auto listed = [&](std::string_view n) {
    for (auto c = connection.first; c != connection.second; ++c)
      if (AnyToken(std::string_view(c->value().data(), c->value().size()),
                   [&](std::string_view t) { return beast::iequals(t, n); }))
        return true;
    return false;
  };
  for (const auto& f : h) {
    const std::string_view n(f.name_string().data(), f.name_string().size());
    if (EndsHere(n, false) || listed(n)) continue;
    out += n;
    out += ": ";
    out += std::string_view(f.value().data(), f.value().size());
    out += "\r\n";
  }
}

bool Bodiless(std::string_view method, int status) {
  return method == "HEAD" || status < 200 || status == 204 || status == 304;
}

// An answer of the gateway's own as it goes out, as the blocking server
// would send it.
std::string AnswerBytes(const Answer& a, std::string_view method, bool keep) {
  std::string out = StatusLine(a.status);
  AddLines(out, a.headers);
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  if (!Bodiless(method, a.status)) out += a.body;
  return out;
}

// The request's head as the blocking server is to read it, followed by
// what was read past it.
std::string HandOffBytes(const RequestHeader& h, bool upgrade, const beast::flat_buffer& rest) {
  std::string out;
  out.reserve(1024 + rest.size());
  out += h.method_string();
  out += ' ';
  out += h.target();
  out += h.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  std::string conn;
  for (const auto& f : h) {
    if (!upgrade && beast::iequals(f.name_string(), "Connection")) {
      if (!conn.empty()) conn += ", ";
      conn += f.value();
      continue;
    }
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  if (!upgrade) {
    out += "Connection: ";
    out += conn.empty() ? "close" : conn + ", close";
    out += "\r\n";
  }
  out += "\r\n";
  auto d = rest.data();
  out.append(static_cast<const char*>(d.data()), d.size());
  return out;
}

http::Request RequestOf(const RequestHeader& h) {
  http::Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers.Reserve(static_cast<size_t>(std::distance(h.begin(), h.end())));
  for (const auto& f : h) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  return r;
}

// Reads into buf and parses it with p until settled(p) or a failure, as
// Beast's reads do, but without their layers of composed operations (each
// with its own state and executor to carry, which cost a call more than
// its parsing). When what buf held already settles it, the loop's other
// work still goes first once, as after Beast's reads: going straight on
// saved little CPU and lengthened the tail at 64 callers.
template <bool isRequest, class S, class Settled>
task<error_code> ReadParse(S& s, beast::flat_buffer& buf, bhttp::basic_parser<isRequest>& p, Settled settled) {
  error_code ec;
  bool waited = false;
  for (;;) {
    if (buf.size() > 0) {
      ec = {};
      const size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      else if (ec || settled(p)) break;
      // A head just ended: what followed it is parsed next.
      else if (used > 0 && buf.size() > 0) continue;
    }
    // As much as the buffer has room for, as Beast reads: at least 512
    // bytes, at most 64 KiB.
    const size_t room = std::min<size_t>(std::max<size_t>(512, buf.capacity() - buf.size()),
                                         std::min<size_t>(65536, buf.max_size() - buf.size()));
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      break;
    }
    auto [rec, n] = co_await s.async_read_some(buf.prepare(room), tok);
    waited = true;
    buf.commit(n);
    if (rec == asio::error::eof) {
      if (!p.got_some()) {
        ec = bhttp::error::end_of_stream;
        break;
      }
      ec = {};
      p.put_eof(ec);
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  if (!waited) co_await asio::post(s.get_executor(), asio::use_awaitable);
  co_return ec;
}

// What the kernel takes of data at once, without a turn of the loop: a
// write that goes whole (nearly every one here) costs its system call
// alone. The rest, if any, is for the loop's write.
template <class S>
size_t SendNow(S& s, std::string_view data, error_code& ec) {
  for (;;) {
    const ssize_t n = ::send(s.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void AnswerHeaders(http::Response& head) {
  auto listed = Tokens(head.headers, "Connection");
  const bool up = head.status == 101;
  http::Headers out;
  for (const auto& f : head.headers.All()) {
    if (EndsHere(f.name, up)) continue;
    if (!up && std::find(listed.begin(), listed.end(), base::Lower(f.name)) != listed.end()) continue;
    out.Add(f.name, f.value);
  }
  head.headers = std::move(out);
}

struct Loops::Impl {
  LoopOptions o;
  int port = 0;
  std::vector<std::unique_ptr<Loop>> loops;
  std::mutex close_mu;  // guards closed
  bool closed = false;

  void Log(const std::string& line) const {
    if (o.log) o.log(line);
  }

  int peer_uid = -1;
  task<void> Accept(Loop& L, Acceptor& acc, bool unix_socket);
  task<void> Serve(Loop& L, Stream s);
  task<void> Splice(Loop& L, Stream caller, std::string first);
  task<bool> Send(Stream& s, Watchdog& wd, std::string_view data);
  // Passes the call on and its answer back; whether the caller's
  // connection may serve another request.
  // out: the connection's room for the request's head and then the answer
  // as it goes, kept between calls (a small answer with its head is past
  // what malloc keeps at hand).
  task<bool> Pass(Loop& L, Stream& caller, Watchdog& cwd, const http::Request& req, Forward& f, bool keep,
                  std::string& out);
  task<base::Result<std::unique_ptr<UpConn>>> Dial(Loop& L, const std::string& host, int port);
};

task<void> Loops::Impl::Accept(Loop& L, Acceptor& acc, bool unix_socket) {
  asio::steady_timer pause(L.ioc);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(tok);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      // Out of descriptors, most likely: a moment for some to be freed.
      Log("accept: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(tok);
      continue;
    }
    // A stranger's connection closes here, nothing read or sent.
    if (unix_socket && peer_uid >= 0 && base::PeerUID(sock.native_handle()) != peer_uid) continue;
    if (!unix_socket) NoDelay(sock.native_handle());
    asio::co_spawn(L.ioc, Serve(L, std::move(sock)), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Log(std::string("connection: ") + x.what());
      }
    });
  }
}

task<bool> Loops::Impl::Send(Stream& s, Watchdog& wd, std::string_view data) {
  error_code ec;
  const size_t now = SendNow(s, data, ec);
  if (ec) co_return false;
  if (now == data.size()) co_return true;
  wd.After(o.write_timeout);
  std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(data.data() + now, data.size() - now), tok);
  wd.Clear();
  co_return !ec;
}

task<void> Loops::Impl::Serve(Loop& L, Stream s) {
  auto wd = std::make_shared<Watchdog>(s.get_executor());
  wd->Start([&s] {
    error_code ec;
    s.cancel(ec);
  });
  struct Stop {
    Watchdog& wd;
    ~Stop() { wd.Stop(); }
  } stop{*wd};
  beast::flat_buffer buf;
  buf.reserve(kCallerRoom);
  HeadRoom head_room;
  std::string room;
  bool first = true;
  for (;;) {
    wd->After(first ? o.header_timeout : o.idle_timeout);
    first = false;
    // The last head's parser is gone: its room is free again.
    head_room.Reset();
    bhttp::request_parser<bhttp::empty_body, HeadAlloc<char>> p{RequestHeader(HeadAlloc<char>(&head_room))};
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    p.body_limit(boost::none);
    const error_code ec = co_await ReadParse(s, buf, p, [](const auto& q) { return q.is_header_done(); });
    wd->Clear();
    if (ec) {
      if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || wd->Fired()) break;
      // The blocking server's refusals, with their plain-text bodies.
      int status = 0;
      if (ec == bhttp::error::header_limit) status = 431;
      else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) status = 400;
      if (status != 0) {
        Answer a{status, {}, std::string(http::StatusText(status)) + "\n"};
        a.headers.Set("Content-Type", "text/plain; charset=utf-8");
        a.headers.Set("Content-Length", std::to_string(a.body.size()));
        (void)co_await Send(s, *wd, AnswerBytes(a, "", false));
      }
      break;
    }
    const auto& h = p.get();
    const bool upgrade = !h[bhttp::field::upgrade].empty();
    if (h.version() != 11 || upgrade || h.find(bhttp::field::content_length) != h.end() ||
        h.find(bhttp::field::transfer_encoding) != h.end() || h.find(bhttp::field::expect) != h.end()) {
      co_await Splice(L, std::move(s), HandOffBytes(h, upgrade, buf));
      co_return;
    }
    bool keep = h.keep_alive();
    http::Request req = RequestOf(h);
    Decision d = o.decide(req);
    if (std::holds_alternative<HandOff>(d)) {
      co_await Splice(L, std::move(s), HandOffBytes(h, false, buf));
      co_return;
    }
    if (auto* a = std::get_if<Answer>(&d)) {
      if (http::ConnectionClose(a->headers)) keep = false;
      if (!co_await Send(s, *wd, AnswerBytes(*a, req.method, keep))) break;
    } else {
      keep = co_await Pass(L, s, *wd, req, std::get<Forward>(d), keep, room);
      // A large answer's room is not held while the connection idles.
      if (room.capacity() > kCallerRoom) std::string().swap(room);
    }
    if (!keep) break;
  }
  error_code ec;
  s.shutdown(Stream::shutdown_both, ec);
}

task<base::Result<std::unique_ptr<UpConn>>> Loops::Impl::Dial(Loop& L, const std::string& host, int port) {
  const std::string where = "dial tcp " + HostPort(host, port);
  error_code ec;
  std::vector<tcp::endpoint> eps;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    eps.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver res(L.ioc);
    auto [rec, found] = co_await res.async_resolve(host, std::to_string(port), tok);
    if (rec) co_return base::New("http: " + where + ": " + rec.message());
    for (const auto& e : found) eps.push_back(e.endpoint());
  }
  std::string last = "no address";
  for (const auto& ep : eps) {
    auto c = std::make_unique<UpConn>(L.ioc.get_executor());
    c->wd->After(o.upstream.dial_timeout);
    auto [cec] = co_await c->sock.async_connect(ep, tok);
    c->wd->Clear();
    if (c->wd->Fired()) co_return base::WrapWith(http::ErrTimeout, "http: " + where + ": i/o timeout");
    if (cec) {
      last = cec.message();
      continue;
    }
    const int fd = c->sock.native_handle();
    NoDelay(fd);
    if (int idle_s = static_cast<int>(o.upstream.tcp_keepalive.count()); idle_s > 0) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_s, sizeof idle_s);
    }
    co_return c;
  }
  co_return base::New("http: " + where + ": " + last);
}

task<bool> Loops::Impl::Pass(Loop& L, Stream& caller, Watchdog& cwd, const http::Request& req, Forward& f,
                             bool keep, std::string& out) {
  // Named only in a failure's words.
  auto what = [&f] { return f.out.method + " " + f.out.target; };
  const std::string key = HostPort(f.host, f.port);
  const auto idle_time = o.upstream.idle_timeout;
  auto fail = [&](const base::Err& err) -> task<bool> {
    Answer a = f.failed(err);
    if (http::ConnectionClose(a.headers)) keep = false;
    co_return co_await Send(caller, cwd, AnswerBytes(a, req.method, keep)) && keep;
  };
  for (int attempt = 0;; ++attempt) {
    const bool may_retry = attempt == 0 && http::Idempotent(req.method);
    std::unique_ptr<UpConn> c = L.Take(key, idle_time, may_retry);
    const bool reused = c != nullptr;
    if (!c) {
      auto d = co_await Dial(L, f.host, f.port);
      if (!d) co_return co_await fail(d.error());
      c = std::move(*d);
    }
    // The request's head goes out of the caller's room, which takes the
    // answer only once it went. Through the loop's write rather than at
    // once: written at once it saved little and lengthened the tail.
    out.clear();
    AppendRequestHead(out, f.out, f.host, f.port);
    c->wd->After(o.upstream.header_timeout);
    error_code wec;
    std::tie(wec, std::ignore) = co_await asio::async_write(c->sock, asio::buffer(out), tok);
    // The answer takes a moment: the loop's other work goes first, so that
    // the read finds it come rather than failing once and waiting.
    if (!wec && c->buf.size() == 0) co_await asio::post(c->sock.get_executor(), asio::use_awaitable);
    c->head_room.Reset();
    bhttp::response_parser<bhttp::buffer_body, HeadAlloc<char>> p{ResponseHeader(HeadAlloc<char>(&c->head_room))};
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(o.upstream.max_header_bytes, UINT32_MAX)));
    p.body_limit(boost::none);
    if (req.method == "HEAD") p.skip(true);
    error_code rec;
    if (!wec) rec = co_await ReadParse(c->sock, c->buf, p, [](const auto& q) { return q.is_header_done(); });
    c->wd->Clear();
    if (wec || rec) {
      base::Err err;
      if (c->wd->Fired()) err = base::WrapWith(http::ErrTimeout, "http: " + what() + ": no answer in time");
      else if (wec) err = base::New("http: " + what() + ": write: " + wec.message());
      else err = base::New("http: " + what() + ": read answer: " + rec.message());
      const bool silent = !c->wd->Fired() && (wec || !p.got_some());
      if (reused && silent && may_retry) continue;
      co_return co_await fail(err);
    }

    const auto& fields = p.get();
    const int status = static_cast<int>(fields.result_int());
    if (status == 101) co_return co_await fail(base::New("gateway: the service switched protocols unasked"));
    // The service's own Access-Control-Allow-Origin is the only one sent.
    if (fields.find(bhttp::field::access_control_allow_origin) != fields.end())
      f.cors.Del("Access-Control-Allow-Origin");
    const bool bodiless = Bodiless(req.method, status);
    std::optional<uint64_t> length;
    if (auto cl = fields.find(bhttp::field::content_length); cl != fields.end())
      length = http::ParseLength(std::string_view(cl->value().data(), cl->value().size()));
    const bool chunked = !bodiless && !length;
    out.clear();
    AddStatusLine(out, status);
    AddLines(out, f.cors);
    AddAnswerLines(out, fields);
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";

    // Reads the next piece of the body into piece; an error once it failed.
    std::unique_ptr<char[]> chunk;
    auto read_piece = [&](std::string_view& piece) -> task<error_code> {
      if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kPiece);
      auto& b = p.get().body();
      b.data = chunk.get();
      b.size = kPiece;
      auto [ec, n] = co_await bhttp::async_read_some(c->sock, c->buf, p, tok);
      piece = std::string_view(chunk.get(), kPiece - b.size);
      if (ec == bhttp::error::need_buffer) ec = {};
      co_return ec;
    };
    if (!bodiless && length && *length > 0 && *length <= kWholeAnswer) {
      // A small answer goes out in one write with its head, read straight
      // in behind it: no piece to allocate and copy from.
      const size_t at = out.size();
      const size_t want = static_cast<size_t>(*length);
      out.resize(at + want);
      auto& b = p.get().body();
      b.data = out.data() + at;
      b.size = want;
      if (!p.is_done()) {
        const error_code ec = co_await ReadParse(c->sock, c->buf, p, [](const auto& q) { return q.is_done(); });
        if (ec && ec != bhttp::error::need_buffer)
          co_return co_await fail(base::New("http: " + what() + ": read answer: " + ec.message()));
      }
      // The parser moves the body's room on by what it put there.
      const size_t filled = want - b.size;
      out.resize(at + filled);
      if (!co_await Send(caller, cwd, out)) co_return false;
    } else {
      if (!co_await Send(caller, cwd, out)) co_return false;
      while (!p.is_done()) {
        std::string_view piece;
        // An answer under way can only be cut off, so that the caller
        // never takes a part for the whole.
        if (auto ec = co_await read_piece(piece)) co_return false;
        if (piece.empty()) continue;
        if (chunked) {
          char size[24];
          int k = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          std::string framed;
          framed.reserve(piece.size() + static_cast<size_t>(k) + 2);
          framed.append(size, static_cast<size_t>(k)).append(piece).append("\r\n");
          if (!co_await Send(caller, cwd, framed)) co_return false;
        } else if (!co_await Send(caller, cwd, piece)) {
          co_return false;
        }
      }
      if (chunked && !co_await Send(caller, cwd, "0\r\n\r\n")) co_return false;
    }
    if (p.get().keep_alive() && c->buf.size() == 0) L.Put(key, std::move(c), idle_time);
    co_return keep;
  }
}

// The connection goes to the blocking server: a pair of connected sockets,
// one end served there, the other copied both ways with the caller's.
task<void> Loops::Impl::Splice(Loop& L, Stream caller, std::string first) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Log(std::string("hand off: ") + std::strerror(errno));
    co_return;
  }
  using unix_socket = asio::local::stream_protocol::socket;
  struct Pair {
    Stream caller;
    unix_socket inner;
  };
  auto pair = std::make_shared<Pair>(Pair{std::move(caller), unix_socket(L.ioc)});
  error_code ec;
  pair->inner.assign(asio::local::stream_protocol(), sv[0], ec);
  if (ec) {
    ::close(sv[0]);
    ::close(sv[1]);
    co_return;
  }
  if (auto st = o.hand_off(sv[1]); !st) {
    Log("hand off: " + st.error().Message());
    co_return;
  }
  if (auto [wec, n] = co_await asio::async_write(pair->inner, asio::buffer(first), tok); wec) co_return;
  // Each way ends at its source's end, which goes on to the other side as
  // a half close; an error ends both.
  auto pump = [](std::shared_ptr<Pair> pr, bool up) -> task<void> {
    std::vector<char> b(kPiece);
    for (;;) {
      error_code rec, wec;
      size_t n = 0;
      if (up) std::tie(rec, n) = co_await pr->caller.async_read_some(asio::buffer(b), tok);
      else std::tie(rec, n) = co_await pr->inner.async_read_some(asio::buffer(b), tok);
      if (n > 0) {
        if (up) std::tie(wec, std::ignore) = co_await asio::async_write(pr->inner, asio::buffer(b.data(), n), tok);
        else std::tie(wec, std::ignore) = co_await asio::async_write(pr->caller, asio::buffer(b.data(), n), tok);
      }
      error_code ig;
      if (rec == asio::error::eof && !wec) {
        if (up) pr->inner.shutdown(unix_socket::shutdown_send, ig);
        else pr->caller.shutdown(Stream::shutdown_send, ig);
        co_return;
      }
      if (rec || wec) {
        pr->caller.close(ig);
        pr->inner.close(ig);
        co_return;
      }
    }
  };
  asio::co_spawn(L.ioc, pump(pair, true), [](std::exception_ptr) {});
  co_await pump(pair, false);
}

Loops::Loops(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loops::~Loops() { Close(); }

base::Result<std::unique_ptr<Loops>> Loops::Start(LoopOptions o, const std::string& host, int port,
                                                  std::optional<UnixListener> unix_listener) {
  auto im = std::make_unique<Impl>();
  im->o = std::move(o);
  const int n = LoopCount(im->o.loops);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::New("gateway: listen on " + host + ": " + ec.message());
  if (unix_listener) im->peer_uid = unix_listener->peer_uid;
  for (int i = 0; i < n; ++i) {
    auto L = std::make_unique<Loop>();
    // One listener per loop on the same port: the kernel spreads new
    // connections over them, and none crosses to another loop.
    Acceptor acc(L->ioc);
    asio::generic::stream_protocol::endpoint ep(
        tcp::endpoint(addr, static_cast<unsigned short>(i == 0 ? port : im->port)));
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(Acceptor::reuse_address(true), ec);
    if (!ec) acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::New("gateway: listen on " + HostPort(host, i == 0 ? port : im->port) + ": " + ec.message());
    if (i == 0) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      if (::getsockname(acc.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return base::New(std::string("gateway: listen on ") + host + ": " + std::strerror(errno));
      im->port = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    }
    L->acc.emplace(std::move(acc));
    if (unix_listener) {
      // Unix sockets have no port to share: each loop gets a copy of the
      // one descriptor, and the kernel hands each connection to one.
      int fd = ::fcntl(unix_listener->fd.Get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return base::New(std::string("gateway: listen on the Unix socket: ") + std::strerror(errno));
      Acceptor ua(L->ioc);
      ua.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
      if (ec) {
        ::close(fd);
        return base::New("gateway: listen on the Unix socket: " + ec.message());
      }
      L->unix_acc.emplace(std::move(ua));
    }
    L->work.emplace(L->ioc.get_executor());
    im->loops.push_back(std::move(L));
  }
  // The copies hold the socket open; the one handed in goes now.
  if (unix_listener) unix_listener->fd.Reset();
  for (auto& L : im->loops) {
    Loop& lr = *L;
    asio::co_spawn(lr.ioc, im->Accept(lr, *lr.acc, false), [](std::exception_ptr) {});
    if (lr.unix_acc) asio::co_spawn(lr.ioc, im->Accept(lr, *lr.unix_acc, true), [](std::exception_ptr) {});
    lr.th = std::thread([&lr] { lr.ioc.run(); });
  }
  return std::unique_ptr<Loops>(new Loops(std::move(im)));
}

int Loops::Port() const { return impl_->port; }

void Loops::Close() {
  {
    std::lock_guard lk(impl_->close_mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  for (auto& L : impl_->loops) L->ioc.stop();
  for (auto& L : impl_->loops)
    if (L->th.joinable()) L->th.join();
  // The connections' frames go with their loops, closing their sockets.
  impl_->loops.clear();
}

}  // namespace qv::gateway
