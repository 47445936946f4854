// Inside the proxy: the wire library, the event loops and the seams between
// the visitor-facing servers (HTTP/1.x, HTTP/2) and the forwarding path.
// Included only by this folder's .cpp files.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/thread_pool.hpp>

#include "qvd/proxy/gate.h"
#include "qvd/proxy/lines.h"
#include "qvd/proxy/proxy.h"
#include "qvd/proxy/static_answer.h"

namespace qv::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
template <class T = void>
using task = asio::awaitable<T>;
inline constexpr auto tok = asio::as_tuple(asio::use_awaitable);
using Socket = asio::generic::stream_protocol::socket;
using SteadyTime = std::chrono::steady_clock::time_point;

// What the proxy knows of one connection.
struct Meta {
  std::string kind;  // "frontdoor" or the relay stream's kind
  std::string hostname;
  std::string src;  // relay streams: the visitor's "ip:port"
  bool front = false;
  std::string project;
  std::string visitor;
  bool per_request = false;
  bool lan = false;
  // A local preview's connection: the preview it came to (preview.cpp),
  // kept alive by the connection.
  struct PreviewSite* preview = nullptr;
};

// Fires at the latest deadline set, lazily: setting a later deadline does
// not touch the timer, so the common case of a deadline per read costs no
// timer operation. When it fires, on_expire runs (it cancels the stream's
// pending operations). Made with make_shared; Stop before the stream goes.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(asio::any_io_executor ex) : timer_(ex) {}
  void Start(std::function<void()> on_expire);
  void Set(SteadyTime t) {
    deadline_ = t;
    if (t < timer_.expiry()) timer_.expires_at(t);
  }
  void After(std::chrono::steady_clock::duration d) { Set(std::chrono::steady_clock::now() + d); }
  void Clear() { deadline_ = SteadyTime::max(); }
  void Stop();
  bool Fired() const { return fired_; }
  void Reset() { fired_ = false; }

 private:
  void Arm();
  void OnTimer(const error_code& ec);
  asio::steady_timer timer_;
  SteadyTime deadline_ = SteadyTime::max();
  std::function<void()> on_expire_;
  bool stopped_ = false;
  bool fired_ = false;
};

// The visitor's connection once a protocol upgrade took it over.
class Link {
 public:
  virtual ~Link() = default;
  virtual task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) = 0;
  virtual task<error_code> WriteAll(asio::const_buffer b) = 0;
  // Sends what the peer needs to see the end of our direction.
  virtual task<> ShutdownWrite() = 0;
  virtual void Close() = 0;
};

// The visitor's request body. Read gives asio::error::eof at its end.
class Body {
 public:
  virtual ~Body() = default;
  virtual task<std::pair<error_code, size_t>> Read(asio::mutable_buffer b) = 0;
};

// The answer to the visitor.
class Writer {
 public:
  virtual ~Writer() = default;
  Fields& Header() { return header_; }
  // length: the body's length when known; no_body: HEAD, 204, 304 and
  // the like.
  virtual task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length,
                                       bool no_body = false) = 0;
  virtual task<error_code> Write(asio::const_buffer b) = 0;
  virtual task<error_code> Finish() = 0;
  // The same calls for a writer that can often settle them without
  // waiting, which spares a coroutine: the result when settled, else
  // nothing, and then the caller makes the call above with the same
  // arguments (a write may have begun; the call goes on with it).
  virtual std::optional<error_code> WriteHeaderNow(unsigned, std::optional<uint64_t>, bool) { return std::nullopt; }
  virtual std::optional<error_code> WriteNow(asio::const_buffer) { return std::nullopt; }
  virtual std::optional<error_code> FinishNow() { return std::nullopt; }
  // Whether the next bytes of the body can go straight from a file to the
  // visitor's socket (sendfile), without passing through a buffer here: a
  // plain connection and an answer of known length. TLS must see the bytes.
  virtual bool CanSendFile() const { return false; }
  // Sends n bytes of the file fd from off as the body's next bytes, only
  // where CanSendFile said so. A file shorter than that ends the answer
  // (Abort) with asio::error::eof.
  virtual task<error_code> SendFile(int fd, uint64_t off, uint64_t n);
  // Cuts the answer off: the connection (HTTP/2: the stream) is reset.
  virtual void Abort() = 0;
  bool HeaderSent() const { return header_sent_; }
  // After a 101 was written: the visitor's connection, or null where
  // upgrades cannot happen (HTTP/2).
  virtual std::unique_ptr<Link> Hijack() { return nullptr; }

 protected:
  Fields header_;
  bool header_sent_ = false;
};

struct Request {
  http::request_header<Fields> head;
  // The declared length, when the request had a Content-Length.
  std::optional<uint64_t> length;
  // The request has a body of unknown length (chunked, or an HTTP/2 stream
  // without a length that did not end with its headers).
  bool unknown_length = false;
  // HTTP/2 request (no upgrades).
  bool h2 = false;
  Meta meta;
  Body* body = nullptr;
  // Set once the visitor went away.
  std::atomic<bool> gone{false};
  // The escaped path sent to the app in place of the joined one (mounts).
  std::optional<std::string> out_path;
};

// The escaped path of the request's target, and its decoded form (the
// escaped one where it does not decode).
std::string_view EscapedPath(const Request& req);
std::string DecodedPath(const Request& req);

// Sends one of the proxy's own HTML pages.
task<> Html(Writer& w, unsigned status, std::string page);

// Sends the proxy's own plain-text answer.
task<> PlainError(Writer& w, unsigned status, std::string_view msg);

// One app's addresses. The set is immutable; only the rotation moves.
struct AppSet {
  std::vector<std::string> urls;
  bool own_limits = false;
  bool no_body_cap = false;
  // Written by every loop on each request: on a line of its own, so that
  // reading the addresses doesn't wait for it.
  alignas(64) mutable std::atomic<uint64_t> next{0};
};

// The tables, replaced whole.
struct Tables {
  std::unordered_map<std::string, Route> routes;
  std::unordered_map<std::string, Route> projects;
  std::unordered_map<std::string, std::shared_ptr<const AppSet>> upstreams;
  std::unordered_map<std::string, std::vector<Mount>> mounts;
  std::unordered_set<std::string> backend;
  // Apps with the bot shield on.
  std::unordered_set<std::string> shielded;
  // Both null when no gateway address is set.
  std::shared_ptr<const AppSet> gateway, gateway_storage;
};
using TablesRef = std::shared_ptr<const Tables>;

// Applies an app's header rules to the answer: on the first final status
// (not 5xx, 408 or 413) the rules' headers replace the app's own.
class HeaderWriter : public Writer {
 public:
  HeaderWriter(Writer& inner, std::vector<proxy::Header> set) : inner_(inner), set_(std::move(set)) {}
  task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body = false) override;
  task<error_code> Write(asio::const_buffer b) override;
  task<error_code> Finish() override { return inner_.Finish(); }
  // The head goes through WriteHeader above first, as with Write.
  bool CanSendFile() const override { return header_sent_ && inner_.CanSendFile(); }
  task<error_code> SendFile(int fd, uint64_t off, uint64_t n) override { return inner_.SendFile(fd, off, n); }
  void Abort() override { inner_.Abort(); }
  std::unique_ptr<Link> Hijack() override { return inner_.Hijack(); }

 private:
  Writer& inner_;
  std::vector<proxy::Header> set_;
  bool done_ = false;
};

// The headers of every rule whose source matches the decoded path, in rule
// order.
std::vector<Header> MatchingHeaders(const std::vector<HeaderRule>& rules, std::string_view path);

// "cache-control" -> "Cache-Control": each letter after the start or a "-"
// upper-cased, the rest lower-cased.
std::string CanonicalHeader(std::string_view name);

// An idle connection to an app, kept for reuse.
struct Idle {
  std::unique_ptr<Socket> sock;
  beast::flat_buffer buf;
  std::shared_ptr<Watchdog> wd;
  SteadyTime since;
  // A TCP connection, and whether its keep-alive probes and no-delay are
  // on: they are turned on when it is first kept idle (no-delay also before
  // a request body), so that connections used once, past the idle caps,
  // skip the system calls.
  bool tcp = false, probes = false, nodelay = false;
  void Discard();
  // Discard for a connection the pool lets go: closed with a reset.
  void Shed();
};

// The caps on idle app connections, counted across every worker's pool:
// a busy worker may keep more than its share while the others keep fewer.
class IdleLimits {
 public:
  IdleLimits(int64_t total, int64_t per_host) : total_cap_(total), host_cap_(per_host) {}
  // The count of one key's idle connections; the same for every caller.
  std::shared_ptr<std::atomic<int64_t>> Host(const std::string& key);
  // Counts one more idle connection of the key, when both caps allow it.
  bool Reserve(std::atomic<int64_t>& host);
  void Release(std::atomic<int64_t>& host) {
    host.fetch_sub(1, std::memory_order_relaxed);
    total_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const int64_t total_cap_, host_cap_;
  std::atomic<int64_t> total_{0};
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<int64_t>>> hosts_;
};

// Idle connections of one worker (one event loop thread); no lock of its
// own, only the shared counts.
class Pool {
 public:
  explicit Pool(IdleLimits& limits) : limits_(limits) {}
  ~Pool();
  std::optional<Idle> Take(const std::string& key);
  void Put(const std::string& key, Idle c);

 private:
  struct Host {
    std::deque<Idle> idle;
    std::shared_ptr<std::atomic<int64_t>> count;
  };
  IdleLimits& limits_;
  std::unordered_map<std::string, Host> hosts_;
};

// A buffer lent by a worker for the length of one request; it goes back to
// the worker's spares when the request ends. Its bytes are not cleared.
class Buffers {
 public:
  static constexpr size_t kSize = 32768;
  class Lease {
   public:
    Lease(Buffers& b, std::unique_ptr<char[]> p) : b_(&b), p_(std::move(p)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { b_->Give(std::move(p_)); }
    char* data() { return p_.get(); }
    size_t size() const { return kSize; }

   private:
    Buffers* b_;
    std::unique_ptr<char[]> p_;
  };
  Lease Take() { return Lease(*this, Spare()); }
  void TakeInto(std::optional<Lease>& out) { out.emplace(*this, Spare()); }

 private:
  // Spares beyond this are freed: a burst does not pin its memory.
  static constexpr size_t kKeep = 256;
  std::unique_ptr<char[]> Spare() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kSize);
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  void Give(std::unique_ptr<char[]> p) {
    if (p && spare_.size() < kKeep) spare_.push_back(std::move(p));
  }
  std::vector<std::unique_ptr<char[]>> spare_;
};

// One event loop thread with its idle app connections and its sessions.
struct Worker {
  // Before the loop, so that they outlive it: frames of coroutines that
  // never ran to their end (an HTTP/2 stream still waiting when the proxy
  // closed) go with the loop, and hold buffers and sessions' guards.
  Buffers buffers;
  // Sessions that Close must end, by id.
  std::unordered_map<uint64_t, std::function<void()>> sessions;
  // The tables as this loop last took them, under a count of its own: a
  // request's copy then touches no cache line that other loops write.
  TablesRef tables;
  uint64_t tables_seen = 0;
  // Visit lines of this loop's requests, taken by the visit thread.
  std::mutex visits_mu;
  std::vector<std::pair<std::string, VisitorLine>> visits;
  asio::io_context ioc{1};
  // After the loop: its idle sockets go before it.
  Pool pool;
  std::thread thread;
  explicit Worker(IdleLimits& limits) : pool(limits) {}
};

class TlsContext;
struct Parsed;

// Certificates read into OpenSSL's form, by the certificate they came from.
class CertCache {
 public:
  // Null when the certificate or its key can't be read, or don't match.
  std::shared_ptr<const Parsed> Get(const std::shared_ptr<const frontdoor::Certificate>& c);

 private:
  std::mutex mu_;
  std::unordered_map<const frontdoor::Certificate*, std::shared_ptr<const Parsed>> read_;
};

struct Proxy::Impl {
  Config cfg;
  std::atomic<std::shared_ptr<const Tables>> tables;
  // Moves on after every swap of the tables.
  std::atomic<uint64_t> tables_version{1};
  std::mutex set_mu;  // serialises the setters' copy-and-swap
  FlightCount flights;
  Drops drops;
  Requests requests;
  // The idle connections to apps: 256 in all, 32 per address.
  IdleLimits idle{256, 32};
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<uint64_t> rr{0};
  std::atomic<uint64_t> ids{0};
  std::atomic<bool> closed{false};
  std::atomic<int64_t> live{0};  // sessions alive
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::unique_ptr<TlsContext> tls_host = std::make_unique<TlsContext>();
  // Passed-through relay streams: no HTTP/2, and the ACME challenge.
  std::unique_ptr<TlsContext> tls_relay = std::make_unique<TlsContext>();
  CertCache certs;
  std::mutex shake_mu;
  std::map<std::string, Time> shakes;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<Shield> shield;
  // bcrypt runs here, off the loops.
  asio::thread_pool hashing{2};
  // Hands the loops' visit lines to cfg.visit.
  std::thread visit_thread;
  std::mutex visit_mu;
  std::condition_variable visit_cv;
  bool visit_stop = false;
  void VisitLoop();
  void Visit(Worker& w, const std::string& app, VisitorLine line);

  TablesRef Snapshot() const { return tables.load(std::memory_order_acquire); }
  // The same from the worker's own loop, without touching the shared one
  // unless the tables changed since.
  TablesRef Snapshot(Worker& w) const;
  void Update(const std::function<void(Tables&)>& f);
  void SetApp(const std::string& app, const std::vector<std::string>& urls, bool own_limits);
  Worker& Pick() { return *workers[rr.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }

  // A session registers so Close can end it; the guard unregisters.
  struct SessionGuard {
    Impl* p;
    Worker* w;
    uint64_t id;
    ~SessionGuard();
  };
  std::unique_ptr<SessionGuard> Register(Worker& w, std::function<void()> close);

  void ShakeNote(const std::string& app, const std::string& err);

  // The password gate's own answers, for a request without a valid cookie.
  task<> GateAnswer(Request& req, Writer& w, const std::string& app, const std::string& hash,
                    const std::string& visitor);
  task<bool> CheckPassword(std::string hash, std::string password);

  // The chain every request enters.
  task<> ServeHTTP(Request& req, Writer& w, Worker& worker);
  // A front-door request from its route lookup on.
  task<> ServeFront(Request& req, Writer& w, Worker& worker, const TablesRef& t);
  // Answers req from an app's addresses (forward.cpp).
  task<> ServeApp(Request& req, Writer& w, Worker& worker, std::shared_ptr<const AppSet> set,
                  const std::string& app, const std::string& visitor);
  // Hands req to a mount's address (forward.cpp).
  task<> ServeMount(Request& req, Writer& w, Worker& worker, const Mount& m, const std::string& visitor);
  // Answers a backend path from the gateway, naming the app.
  task<> ServeBackend(Request& req, Writer& w, Worker& worker, std::shared_ptr<const AppSet> set,
                      const std::string& app, const std::string& visitor);
  // Header rules, the gate and the app's own addresses, in that order.
  task<> ServeRoute(Request& req, Writer& w, Worker& worker, const Route& route,
                    std::shared_ptr<const AppSet> app, const std::string& visitor);
  // open: the route is ungated or the request's gate cookie is valid.
  task<> ServeRouteWith(Request& req, Writer& w, Worker& worker, const Route& route,
                        std::shared_ptr<const AppSet> app, const std::string& visitor, bool open);
};

// The password gate's lockout key of a request: the visitor's address
// (an IPv6 visitor's /64), or the app for a front-door visitor whose
// address is unknown.
std::string LockoutKey(const Request& req, const std::string& app, const std::string& visitor);

// Reports the first status of an answer once: to the shield's count and
// the visit line.
class WatchWriter : public Writer {
 public:
  explicit WatchWriter(Writer& inner) : inner_(inner) {}
  task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body = false) override;
  task<error_code> Write(asio::const_buffer b) override;
  task<error_code> Finish() override { return inner_.Finish(); }
  std::optional<error_code> WriteHeaderNow(unsigned status, std::optional<uint64_t> length, bool no_body) override;
  std::optional<error_code> WriteNow(asio::const_buffer b) override;
  std::optional<error_code> FinishNow() override { return inner_.FinishNow(); }
  bool CanSendFile() const override { return header_sent_ && inner_.CanSendFile(); }
  task<error_code> SendFile(int fd, uint64_t off, uint64_t n) override;
  void Abort() override { inner_.Abort(); }
  std::unique_ptr<Link> Hijack() override;

  unsigned code = 0;  // the first status written
  int64_t bytes = 0;
  bool hijacked = false;

 private:
  void Head(unsigned status);
  Writer& inner_;
};

// Static answers on the loops (sites.cpp): the parts of the request an
// answer depends on, for the site path given, and the sending of an answer
// (its file read a piece at a time into the worker's buffers).
StaticAsk StaticAskOf(const Request& req, std::string path);
task<> SendStatic(Request& req, Writer& w, Worker& worker, StaticAnswer& a);

// A preview's request (preview.cpp).
task<> ServePreview(Proxy::Impl& p, Request& req, Writer& w, Worker& worker, PreviewSite& site);

// The server sides (http1.cpp, h2.cpp), one coroutine per connection.
template <class Stream>
task<> ServeHTTP1(Proxy::Impl& p, Worker& w, std::unique_ptr<Stream> s, Meta meta);
template <class Stream>
task<> ServeHTTP2(Proxy::Impl& p, Worker& w, std::unique_ptr<Stream> s, Meta meta);

// How a stream's pending operations are ended from a watchdog, and how it
// is closed, for each stream type.
void CancelIO(Socket& s);
void CloseIO(Socket& s);
// Gives s (open on no descriptor yet) the descriptor fd of a connection
// just accepted non-blocking, of which there is no other descriptor. Asio
// is told both, which it can't see for itself: that spares the switch to
// non-blocking mode at the socket's first wait and the removal from the
// loop's epoll set at its close (closing its only descriptor removes it).
// And the socket joins the loop's epoll set only at its first wait
// (Waitable): a visitor whose request had come and whose answer the kernel
// took at once is served and gone without it, as a new connection per
// request mostly is. Every wait on such a socket must be preceded by
// Waitable; the tries at once (RecvNow, WriteNow, sendfile) need nothing.
void AdoptAccepted(Socket& s, int fd, int family);
// Adds s to its loop's epoll set unless it is there already.
void Waitable(Socket& s);

// A frontdoor::Stream seen as an Asio stream. Its completions are posted
// to the worker's executor.
class ErasedStream {
 public:
  using executor_type = asio::any_io_executor;
  ErasedStream(executor_type ex, std::shared_ptr<frontdoor::Stream> s) : ex_(ex), s_(std::move(s)) {}
  executor_type get_executor() { return ex_; }
  using lowest_layer_type = ErasedStream;
  lowest_layer_type& lowest_layer() { return *this; }

  template <class MB, class Token>
  auto async_read_some(const MB& b, Token&& t) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, const MB& b) {
          asio::mutable_buffer buf = *asio::buffer_sequence_begin(b);
          Issue(true, buf.data(), buf.size(), std::move(h));
        },
        t, b);
  }
  template <class CB, class Token>
  auto async_write_some(const CB& b, Token&& t) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, const CB& b) {
          asio::const_buffer buf = *asio::buffer_sequence_begin(b);
          Issue(false, const_cast<void*>(buf.data()), buf.size(), std::move(h));
        },
        t, b);
  }
  frontdoor::Stream& inner() { return *s_; }

 private:
  template <class H>
  void Issue(bool read, void* data, size_t size, H h) {
    auto hp = std::make_shared<H>(std::move(h));
    auto ex = asio::get_associated_executor(*hp, ex_);
    auto done = [hp, ex](std::error_code ec, size_t n) {
      asio::post(ex, [hp, ec, n]() mutable { (*hp)(Translate(ec), n); });
    };
    if (size == 0) return done({}, 0);
    if (read)
      s_->AsyncRead(data, size, std::move(done));
    else
      s_->AsyncWrite(data, size, std::move(done));
  }
  static error_code Translate(std::error_code ec);
  executor_type ex_;
  std::shared_ptr<frontdoor::Stream> s_;
};

void CancelIO(ErasedStream& s);
void CloseIO(ErasedStream& s);

// Reads and writes. On a plain socket a write is first tried at once and
// goes through the event loop only when the kernel has no room, so a write
// that can finish at once costs one system call and no trip through the
// loop; a read is tried at once when the caller says data is likely there
// (the last read filled its buffer). Other streams take the usual
// asynchronous path.
task<std::pair<error_code, size_t>> ReadSome(Socket& s, asio::mutable_buffer b, bool likely = false);
task<error_code> WriteAll(Socket& s, std::span<const asio::const_buffer> bufs);
// What the kernel holds now, without waiting: 0 with no ec when nothing
// is there yet, 0 with eof when the peer closed.
size_t RecvNow(Socket& s, asio::mutable_buffer b, error_code& ec);

// The write's two halves, for callers that save the coroutine when the
// kernel takes it all: WriteNow sends what fits at once and leaves the
// rest in rest; WriteRest waits through the loop until that went.
struct Unsent {
  std::array<iovec, 4> iov{};
  size_t first = 0, count = 0;
  bool Left() const { return first < count; }
};
// flags are added to the send's (MSG_MORE: more of the answer follows at
// once, so a small piece waits to leave in one segment with it).
error_code WriteNow(Socket& s, std::span<const asio::const_buffer> bufs, Unsent& rest, int flags = 0);
task<error_code> WriteRest(Socket& s, const Unsent& rest);

template <class S>
task<std::pair<error_code, size_t>> ReadSome(S& s, asio::mutable_buffer b, bool = false) {
  auto [ec, n] = co_await s.async_read_some(b, tok);
  co_return std::pair{ec, n};
}
template <class S>
task<error_code> WriteAll(S& s, std::span<const asio::const_buffer> bufs) {
  std::array<asio::const_buffer, 4> a{};
  if (bufs.size() > a.size()) co_return error_code(asio::error::invalid_argument);
  std::copy(bufs.begin(), bufs.end(), a.begin());
  auto [ec, n] = co_await asio::async_write(s, a, tok);
  co_return ec;
}
template <class S>
task<error_code> WriteAll(S& s, asio::const_buffer b) {
  co_return co_await WriteAll(s, std::span<const asio::const_buffer>(&b, 1));
}

// Lets the loop run what else is ready before a read that can't find
// anything yet: the next request right after an answer went out, an app's
// answer right after its request went in. The loop's read tries the socket
// at once, and a try that finds it empty is a system call spent for
// nothing; after the other connections had their turn, what is awaited
// has often come, and the try finds it.
inline auto YieldBeforeRead(const asio::any_io_executor& ex) { return asio::post(ex, asio::use_awaitable); }

// A read that waits through the loop: on a plain socket straight to its
// own read, without ReadSome's coroutine; other streams through theirs.
template <class S>
auto ReadLoop(S& s, asio::mutable_buffer b) {
  if constexpr (std::is_same_v<S, Socket>) {
    Waitable(s);
    return s.async_read_some(b, tok);
  } else {
    return ReadSome(s, b);
  }
}

// The size of the next read into buf: what its capacity leaves, at least
// 512 and at most 64 KiB, within its limit (0: the buffer is full).
inline size_t ReadRoom(const beast::flat_buffer& buf) {
  size_t room = std::min<size_t>(std::max<size_t>(512, buf.capacity() - buf.size()), 65536);
  return std::min(room, buf.max_size() - buf.size());
}

// Reads and parses until the parser took some of the message, like Beast's
// read_some on a parser: need_buffer means the body's buffer is full,
// end_of_stream that the peer closed before the message began.
template <class S, bool isRequest>
task<error_code> ReadParse(S& s, beast::flat_buffer& buf, http::basic_parser<isRequest>& p) {
  bool parse = buf.size() > 0;
  for (;;) {
    if (parse) {
      error_code ec;
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec != http::error::need_more) co_return ec;
    }
    parse = true;
    size_t room = ReadRoom(buf);
    if (room == 0) co_return error_code(http::error::buffer_overflow);
    auto [ec, n] = co_await ReadLoop(s, buf.prepare(room));
    buf.commit(n);
    if (ec == asio::error::eof && n == 0) {
      if (!p.got_some()) co_return error_code(http::error::end_of_stream);
      error_code eec;
      p.put_eof(eec);
      co_return eec;
    }
    if (ec && n == 0) co_return ec;
  }
}

// Parses what buf holds into p: true when that settled it (a whole head,
// or ec set to the failure), false when more must be read.
template <bool isRequest>
bool ParseBuffered(beast::flat_buffer& buf, http::basic_parser<isRequest>& p, error_code& ec) {
  if (buf.size() == 0) return false;
  ec = {};
  size_t used = p.put(buf.data(), ec);
  buf.consume(used);
  if (p.is_header_done()) {
    ec = {};
    return true;
  }
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  return bool(ec);
}

// Reads until the parser has a whole head, like Beast's read_header, but
// parses what the buffer already holds without reading or waiting.
template <class S, bool isRequest>
task<error_code> ReadHeader(S& s, beast::flat_buffer& buf, http::basic_parser<isRequest>& p) {
  for (;;) {
    if (error_code ec; ParseBuffered(buf, p, ec)) co_return ec;
    size_t room = ReadRoom(buf);
    if (room == 0) co_return error_code(http::error::buffer_overflow);
    auto [ec, n] = co_await ReadLoop(s, buf.prepare(room));
    buf.commit(n);
    if (ec == asio::error::eof && n == 0) {
      if (!p.got_some() && buf.size() == 0) co_return error_code(http::error::end_of_stream);
      co_return error_code(http::error::partial_message);
    }
    if (ec && n == 0) co_return ec;
  }
}

}  // namespace qv::proxy

#include "qvd/proxy/tls.h"

namespace qv::proxy {

using TlsSocket = TlsStream<Socket>;
using TlsErased = TlsStream<ErasedStream>;

// Plain-text answers the proxy writes itself.
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kStarting = "The app is starting.";
inline constexpr std::string_view kTooLarge = "The upload is too large: the limit is 100 MB.";
inline constexpr std::string_view kTooSlow = "The request didn't arrive in time.";
inline constexpr std::string_view kNotAnswering = "The app isn't answering right now. Try again in a moment.";
inline constexpr std::string_view kTookTooLong = "The app took too long to answer. Try again in a moment.";
inline constexpr std::string_view kBadRequest = "Bad request";

// The room an app connection's buffer starts with for the answer's head.
inline constexpr size_t kAnswerRoom = 8192;

// Header limits of the servers and their times.
inline constexpr size_t kH1HeaderLimit = 61440;
inline constexpr size_t kH2HeaderLimit = 65216;

}  // namespace qv::proxy
