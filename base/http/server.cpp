#include "base/http/server.h"
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/http/wire.h"
#include "base/text.h"
#include "base/unix_socket.h"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using base::Err;
using base::Result;
using base::Status;
using Strand = asio::strand<asio::io_context::executor_type>;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kForever = TimePoint::max();
constexpr size_t kReadChunk = 64 << 10;
// After refusing a request whose body is still coming, the rest is read and
// dropped for a moment before closing: closing with unread bytes makes the
// kernel reset the connection, and the peer may then lose the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;
// A body a handler answered without reading is read and dropped after the
// answer, so that the connection can take the next request, when no more
// than this much of it is left; a larger one ends the connection, and the
// answer says so. The rest must come within the time.
constexpr uint64_t kDropBytes = 256 << 10;
constexpr auto kDropTime = std::chrono::seconds(5);

// Handler threads, started as needed and kept for later requests.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(max < 1 ? 1 : max) {}
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> f) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(f));
    // Each idle thread takes one queued task; a task beyond them gets a new
    // thread, so a long poll never waits behind another.
    if (static_cast<int>(q_.size()) > idle_ && static_cast<int>(threads_.size()) < max_)
      threads_.emplace_back([this] { Loop(); });
    else
      cv_.notify_one();
  }

  void Stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      ts.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : ts) t.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (q_.empty()) return;  // stopping with nothing left
      auto f = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      f();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  int max_;
  bool stop_ = false;
};

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(Strand s) : strand(std::move(s)) {}
  virtual ~ConnBase() = default;
  // Both run on the connection's strand.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  Strand strand;
};

std::string ErrText(const error_code& ec) { return ec.message(); }

void SetCloseOnExec(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

void SetBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// One socket type serves every family: the code below is compiled once,
// not once per protocol.
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

int FamilyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

asio::generic::stream_protocol ProtocolOf(int family) {
  return asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
}

Peer ReadPeer(Socket& s) {
  Peer p;
  int fd = s.native_handle();
  int fam = FamilyOf(fd);
  if (fam == AF_UNIX) {
    p.kind = Peer::Kind::kUnix;
    if (auto c = base::PeerCredentials(fd)) {
      p.has_cred = true;
      p.uid = c->uid;
      p.gid = c->gid;
      p.pid = c->pid;
      p.start_time = c->start_time;
    }
    return p;
  }
  p.kind = Peer::Kind::kTcp;
  sockaddr_storage ss;
  if (!base::SockAddr(fd, true, &ss)) return p;
  p.address = base::HostPortText(ss);
  return p;
}

bool ReadAt(int fd, char* buf, size_t n, uint64_t off, size_t* got) {
  for (;;) {
    ssize_t r = pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    *got = static_cast<size_t>(r);
    return true;
  }
}

}  // namespace

Status Exchange::SendFile(int fd, uint64_t offset, uint64_t length) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(length, kReadChunk)), '\0');
  while (length > 0) {
    size_t got = 0;
    if (!ReadAt(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(length, buf.size())), offset, &got))
      return base::New("http: read file: " + std::string(strerror(errno)));
    if (got == 0) return base::New("http: read file: it ended early");
    QV_TRY(Write(std::string_view(buf.data(), got)));
    offset += got;
    length -= got;
  }
  return base::Ok();
}

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)), ioc(opts.io_threads), workers(opts.max_workers) {
    auto r = base::Context::WithCancel(base::Context::Background());
    base_ctx = std::move(r.ctx);
    cancel_all = std::move(r.cancel);
  }

  void Log(const std::string& s) {
    if (opts.log) opts.log(s);
  }

  // Registers a connection; false once the server is closing.
  bool Add(const std::shared_ptr<ConnBase>& c, uint64_t* id) {
    std::lock_guard lk(mu);
    if (closing) return false;
    *id = next_id++;
    conns[*id] = c;
    return true;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    cv.notify_all();
  }
  template <class F>
  void EachConn(F f) {
    std::lock_guard lk(mu);
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) asio::post(c->strand, [c, f] { f(*c); });
  }

  Status Spawn(Socket sock);
  Status SpawnAcceptor(Acceptor acc);

  ServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  WorkerPool workers;
  base::Context base_ctx;
  base::CancelFunc cancel_all;
  std::atomic<bool> closing_flag{false};

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool closed = false;
  Status close_status;
  std::vector<std::function<void()>> acceptor_closers;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;
  uint64_t next_id = 1;
  int live_acceptors = 0;
};

namespace {

// A piece of an answer's body the handler left to the connection.
struct Part {
  std::string bytes;
  base::Fd file;
  uint64_t off = 0, left = 0;
};

class Conn final : public ConnBase, public Exchange {
 public:
  Conn(Server::Impl* srv, Socket s, Strand st)
      : ConnBase(std::move(st)), srv_(srv), sock_(std::move(s)), timer_(strand), write_timer_(strand) {
    peer_ = ReadPeer(sock_);
  }

  asio::awaitable<void> Run();

  void CloseIfIdle() override {
    if (idle_) Shut();
  }
  void ForceClose() override { Shut(); }

  // Exchange, called from the handler's worker thread.
  Result<size_t> Read(char* buf, size_t n) override {
    return OnStrand([this, buf, n]() { return ReadSome(buf, n); });
  }
  Status WriteHeader(int status, const Headers& h) override {
    return OnStrand([this, status, &h]() { return StartAnswer(status, h); });
  }
  Status Write(std::string_view data) override {
    return OnStrand([this, data]() { return WriteBody(data); });
  }
  Status WriteAnswer(int status, const Headers& h, std::string_view body) override {
    return OnStrand([this, status, &h, body]() -> asio::awaitable<Status> {
      QV_CO_TRY(co_await StartAnswer(status, h));
      co_return co_await WriteBody(body);
    });
  }
  Status SendFile(int fd, uint64_t offset, uint64_t length) override {
    // The first piece is read here, on the handler's thread: an answer that
    // fits in it needs no trip to a worker later.
    Part part;
    part.bytes.resize(static_cast<size_t>(std::min<uint64_t>(length, kReadChunk)));
    size_t got = 0;
    if (!ReadAt(fd, part.bytes.data(), part.bytes.size(), offset, &got))
      return base::New("http: read file: " + std::string(strerror(errno)));
    if (got < part.bytes.size()) return base::New("http: read file: it ended early");
    if (got < length) {
      part.file = base::Fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!part.file) return base::New("http: read file: " + std::string(strerror(errno)));
      part.off = offset + got;
      part.left = length - got;
    }
    return OnStrand([this, &part, length]() { return QueuePart(std::move(part), length); });
  }
  Result<Hijacked> Hijack() override {
    return OnStrand([this]() -> asio::awaitable<Result<Hijacked>> { co_return TakeOver(); });
  }
  void Abort() override {
    (void)OnStrand([this]() -> asio::awaitable<Status> {
      if (!hijacked_) Shut();
      co_return base::Ok();
    });
  }

 private:
  // Runs a coroutine on the strand and waits for it. The connection's own
  // coroutine is parked meanwhile, so the socket has one user at a time.
  template <class F>
  auto OnStrand(F f) -> typename decltype(f())::value_type {
    using T = typename decltype(f())::value_type;
    try {
      return asio::co_spawn(strand, f(), asio::use_future).get();
    } catch (const std::exception& e) {
      return T(base::New(std::string("http: ") + e.what()));
    }
  }

  // Closes the socket under whatever is pending and ends the request.
  void Shut() {
    if (shut_) return;
    shut_ = true;
    error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    write_timer_.cancel();
    if (cancel_req_) cancel_req_();
  }

  // A write to the peer began or moved on: the connection is closed unless
  // the next progress comes within the write limit. One wait at a time
  // serves every write, moving itself on to the latest limit.
  void WriteProgress() {
    auto limit = srv_->opts.write_timeout;
    if (limit.count() <= 0 || shut_) return;
    write_by_ = std::chrono::steady_clock::now() + limit;
    outq_seen_ = false;
    if (!write_watch_) WatchWrite();
  }
  void WriteDone() { write_by_ = kForever; }
  void WatchWrite() {
    write_watch_ = true;
    write_timer_.expires_at(write_by_);
    write_timer_.async_wait([self = shared_from_this(), this](error_code ec) {
      write_watch_ = false;
      if (ec || shut_ || write_by_ == kForever) return;
      auto now = std::chrono::steady_clock::now();
      if (now < write_by_) return WatchWrite();
      // Our writes complete only when the kernel has much room again; what
      // it still holds shows whether the peer takes anything meanwhile.
      int held = 0;
      if (ioctl(sock_.native_handle(), SIOCOUTQ, &held) != 0) return Shut();
      auto limit = srv_->opts.write_timeout;
      if (!outq_seen_) {
        // A first look: another shortly tells.
        write_by_ = now + limit / 4;
      } else if (held < outq_) {
        write_by_ = now + limit;
      } else {
        return Shut();
      }
      outq_seen_ = true;
      outq_ = held;
      WatchWrite();
    });
  }

  // Writes all of b under the write limit, which each step of progress
  // renews.
  template <class Buffers>
  asio::awaitable<error_code> Send(const Buffers& b) {
    WriteProgress();
    size_t seen = 0;
    auto [ec, n] = co_await asio::async_write(
        sock_, b,
        [this, &seen](const error_code& e, size_t done) -> size_t {
          if (e) return 0;
          if (done != seen) {
            seen = done;
            WriteProgress();
          }
          return kReadChunk;
        },
        as_tuple(use_awaitable));
    WriteDone();
    co_return ec;
  }
  // The same for a message of Beast's.
  template <class Serializer>
  asio::awaitable<error_code> SendMessage(Serializer& sr, bool head_only) {
    error_code ec;
    while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
      WriteProgress();
      if (head_only)
        std::tie(ec, std::ignore) = co_await bhttp::async_write_header(sock_, sr, as_tuple(use_awaitable));
      else
        std::tie(ec, std::ignore) = co_await bhttp::async_write_some(sock_, sr, as_tuple(use_awaitable));
    }
    WriteDone();
    co_return ec;
  }

  void Arm(TimePoint at) {
    ++timer_gen_;
    if (at == kForever) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), this, gen = timer_gen_](error_code ec) {
      if (!ec && gen == timer_gen_) Shut();
    });
  }

  // Watches a request whose body has been read for the peer going away, so
  // that a handler waiting on a long poll learns of it through its context.
  void WatchHangUp() {
    if (buf_.size() > 0) return;  // a pipelined request is already here
    sock_.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), this, gen = req_gen_](error_code ec) {
      if (ec || gen != req_gen_ || shut_) return;
      char c;
      ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        if (cancel_req_) cancel_req_();
    });
  }

  asio::awaitable<Status> SendContinue() {
    if (!expect_continue_ || sent_continue_) co_return base::Ok();
    sent_continue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto ec = co_await Send(asio::buffer(kContinue));
    if (ec) co_return base::New("http: write: " + ErrText(ec));
    co_return base::Ok();
  }

  asio::awaitable<Result<size_t>> ReadSome(char* out, size_t n) {
    if (hijacked_) co_return base::New("http: connection hijacked");
    if (parser_->is_done() || n == 0) co_return 0;
    QV_CO_TRY(co_await SendContinue());
    // A read takes what the buffer has room for: a body comes in large
    // reads, not in the few hundred bytes a head needed.
    if (buf_.capacity() < kReadChunk) buf_.reserve(kReadChunk);
    for (;;) {
      auto& b = parser_->get().body();
      b.data = out;
      b.size = n;
      auto [ec, used] = co_await bhttp::async_read_some(sock_, buf_, *parser_, as_tuple(use_awaitable));
      size_t got = n - b.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        too_large_ = true;
        co_return ErrBodyTooLarge;
      }
      if (ec) {
        broken_ = true;
        if (req_ctx_.Done()) co_return base::Wrap(req_ctx_.Error(), "http: read body");
        co_return base::New("http: read body: " + ErrText(ec));
      }
      if (got > 0 || parser_->is_done()) co_return got;
    }
  }

  // Reads the whole body for a plain handler.
  asio::awaitable<Status> ReadAll(std::string& out) {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      auto r = co_await ReadSome(chunk.data(), chunk.size());
      if (!r) co_return r.error();
      if (*r == 0) co_return base::Ok();
      out.append(chunk.data(), *r);
    }
  }

  asio::awaitable<Status> StartAnswer(int status, const Headers& h) {
    if (hijacked_) co_return base::New("http: connection hijacked");
    if (answer_) co_return base::New("http: answer header written twice");
    if (status < 100 || status > 999) co_return base::New("http: bad status " + std::to_string(status));
    answer_.emplace(static_cast<bhttp::status>(status), 11);
    auto& m = *answer_;
    m.result(status);
    m.reason(ReasonFor(status));
    for (const auto& f : h.All()) m.insert(f.name, f.value);
    if (ConnectionClose(h) || srv_->closing_flag || !CanDropUnread()) keep_ = false;
    bool bodiless = head_ || status < 200 || status == 204 || status == 304;
    std::string cl = h.Get("Content-Length");
    if (!cl.empty()) {
      auto v = ParseLength(cl);
      if (!v) co_return base::New("http: bad Content-Length " + cl);
      fixed_left_ = bodiless ? 0 : *v;
      fixed_ = true;
    } else if (!bodiless) {
      if (http10_) {
        // No chunks in HTTP/1.0: the body ends where the connection does.
        keep_ = false;
        raw_ = true;
      } else {
        m.chunked(true);
      }
    }
    m.keep_alive(keep_);
    bhttp::response_serializer<bhttp::empty_body> sr(m);
    auto ec = co_await SendMessage(sr, true);
    if (ec) {
      broken_ = true;
      co_return base::New("http: write: " + ErrText(ec));
    }
    bodiless_ = bodiless;
    co_return base::Ok();
  }

  asio::awaitable<Status> WriteBody(std::string_view data) {
    if (!answer_) QV_CO_TRY(co_await StartAnswer(200, Headers{}));
    if (broken_) co_return base::New("http: write on a broken connection");
    if (data.empty()) co_return base::Ok();
    if (bodiless_) co_return base::New("http: this answer has no body");
    if (fixed_ && data.size() > fixed_left_) co_return base::New("http: body longer than its Content-Length");
    if (fixed_) fixed_left_ -= data.size();
    // Behind a file part, in turn.
    if (!queue_.empty()) {
      Part p;
      p.bytes.assign(data);
      queue_.push_back(std::move(p));
      co_return base::Ok();
    }
    co_return co_await PutBody(data);
  }

  // Body bytes framed as the answer needs.
  asio::awaitable<Status> PutBody(std::string_view data) {
    error_code ec;
    if (fixed_ || raw_)
      ec = co_await Send(asio::buffer(data));
    else
      ec = co_await Send(bhttp::make_chunk(asio::buffer(data)));
    if (ec) {
      broken_ = true;
      co_return base::New("http: write: " + ErrText(ec));
    }
    co_return base::Ok();
  }

  asio::awaitable<Status> QueuePart(Part part, uint64_t length) {
    if (!answer_) QV_CO_TRY(co_await StartAnswer(200, Headers{}));
    if (broken_) co_return base::New("http: write on a broken connection");
    if (length == 0) co_return base::Ok();
    if (bodiless_) co_return base::New("http: this answer has no body");
    if (fixed_ && length > fixed_left_) co_return base::New("http: body longer than its Content-Length");
    if (fixed_) fixed_left_ -= length;
    queue_.push_back(std::move(part));
    co_return base::Ok();
  }

  // Sends the parts the handler left, reading files in pieces on the
  // workers: while the peer is slow only this coroutine waits.
  asio::awaitable<void> SendQueued() {
    while (!queue_.empty() && !broken_ && !shut_) {
      Part& p = queue_.front();
      if (!p.bytes.empty() && !(co_await PutBody(p.bytes))) co_return;
      if (p.left == 0) {
        queue_.pop_front();
        continue;
      }
      p.bytes.resize(static_cast<size_t>(std::min<uint64_t>(p.left, kReadChunk)));
      bool ok = false;
      size_t got = 0;
      co_await OnWorker([&] { ok = ReadAt(p.file.Get(), p.bytes.data(), p.bytes.size(), p.off, &got); });
      if (shut_) co_return;
      if (!ok || got == 0) {
        srv_->Log("http: read file: " + std::string(ok ? "it ended early" : strerror(errno)));
        broken_ = true;
        co_return;
      }
      p.bytes.resize(got);
      p.off += got;
      p.left -= got;
    }
  }

  // Ends an answer a streaming handler began.
  asio::awaitable<void> FinishStream() {
    if (broken_ || hijacked_) co_return;
    co_await SendQueued();
    if (broken_ || shut_) co_return;
    if (!answer_) {
      Headers h;
      h.Set("Content-Length", "0");
      if (!(co_await StartAnswer(200, h))) broken_ = true;
      co_return;
    }
    if (fixed_) {
      if (fixed_left_ > 0) broken_ = true;  // the peer cannot tell where the body ends
      co_return;
    }
    if (bodiless_ || raw_) co_return;
    if (co_await Send(bhttp::make_chunk_last())) broken_ = true;
  }

  Result<Hijacked> TakeOver() {
    if (hijacked_) return base::New("http: connection hijacked");
    if (answer_) return base::New("http: hijack after the answer began");
    if (shut_) return base::New("http: connection closed");
    Arm(kForever);
    error_code ec;
    int fd = sock_.release(ec);
    if (ec) return base::New("http: hijack: " + ErrText(ec));
    SetBlocking(fd);
    hijacked_ = true;
    Hijacked h;
    h.fd = fd;
    auto data = buf_.data();
    h.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    return h;
  }

  asio::awaitable<void> WriteSimple(Response r) {
    if (r.status < 100 || r.status > 999) {
      srv_->Log("http: handler answered with status " + std::to_string(r.status));
      r = Response{500, {}, "Internal Server Error\n"};
    }
    bool bodiless = head_ || r.status < 200 || r.status == 204 || r.status == 304;
    if (ConnectionClose(r.headers) || srv_->closing_flag) keep_ = false;
    r.headers.Del("Content-Length");
    r.headers.Del("Transfer-Encoding");
    bhttp::response<bhttp::string_body> m;
    m.result(r.status);
    m.reason(ReasonFor(r.status));
    m.version(11);
    for (const auto& f : r.headers.All()) m.insert(f.name, f.value);
    m.keep_alive(keep_);
    if (!bodiless) {
      m.body() = std::move(r.body);
      m.content_length(m.body().size());
    } else if (head_) {
      m.content_length(r.body.size());
    }
    bhttp::response_serializer<bhttp::string_body> sr(m);
    if (co_await SendMessage(sr, bodiless)) broken_ = true;
  }

  // Whether what is left of the request's body, if any, can be read and
  // dropped once the answer went: not a body the peer holds back until we
  // ask for it (100 Continue), nor one of unknown or large size.
  bool CanDropUnread() const {
    if (parser_->is_done()) return true;
    if (expect_continue_ && !sent_continue_) return false;
    auto left = parser_->content_length_remaining();
    return left && *left <= kDropBytes;
  }

  // After the answer to a request whose body the handler left unread. On a
  // kept connection the rest is read and dropped; otherwise, or when it
  // doesn't come in time, the connection is let go gently.
  asio::awaitable<void> EndUnread() {
    if (keep_) {
      Arm(std::chrono::steady_clock::now() + kDropTime);
      std::string sink(kReadChunk, '\0');
      while (!parser_->is_done() && !shut_) {
        auto r = co_await ReadSome(sink.data(), sink.size());
        if (!r) break;
      }
      if (parser_->is_done() || shut_) co_return;
      keep_ = false;
    }
    co_await Linger();
  }

  // Lets the peer see the answer before the connection goes: nothing more
  // is sent, and what it still sends is read and dropped for a moment, so
  // that the close finds nothing unread (which would reset the connection,
  // and the answer with it).
  asio::awaitable<void> Linger() {
    error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
    Arm(std::chrono::steady_clock::now() + kLingerTime);
    std::string sink(kReadChunk, '\0');
    size_t total = 0;
    while (total < kLingerBytes && !shut_) {
      auto [rec, n] = co_await sock_.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (rec) break;
      total += n;
    }
  }

  // Answers a request the server refuses by itself, then closes.
  asio::awaitable<void> Refuse(int status) {
    keep_ = false;
    Response r;
    if (srv_->opts.refusal) {
      r = srv_->opts.refusal(status);
    } else {
      r.headers.Set("Content-Type", "text/plain; charset=utf-8");
      r.body = std::string(StatusText(status)) + "\n";
    }
    r.status = status;
    co_await WriteSimple(std::move(r));
    if (broken_ || shut_) co_return;
    co_await Linger();
  }

  template <class F>
  asio::awaitable<void> OnWorker(F f) {
    asio::steady_timer done_timer(strand, kForever);
    bool done = false;
    srv_->workers.Submit([&, self = shared_from_this()] {
      f();
      asio::post(strand, [&] {
        done = true;
        done_timer.cancel();
      });
    });
    while (!done) co_await done_timer.async_wait(as_tuple(use_awaitable));
  }

  Request MakeRequest() {
    const auto& h = parser_->get();
    Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : h) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser_->content_length()) r.content_length = *cl;
    r.peer = peer_;
    return r;
  }

  Server::Impl* srv_;
  Socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  asio::steady_timer write_timer_;
  TimePoint write_by_ = kForever;
  bool write_watch_ = false;
  // What the kernel held unsent or unacknowledged at the last look.
  bool outq_seen_ = false;
  int outq_ = 0;
  // What a handler left to send: bytes, and then the rest of a file.
  std::deque<Part> queue_;
  beast::flat_buffer buf_;
  Peer peer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  base::Context req_ctx_;
  base::CancelFunc cancel_req_;
  uint64_t req_gen_ = 0;
  bool idle_ = true;
  bool shut_ = false;
  bool keep_ = false;
  bool head_ = false;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool too_large_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  std::optional<bhttp::response<bhttp::empty_body>> answer_;
  bool fixed_ = false;
  bool raw_ = false;
  bool http10_ = false;
  bool bodiless_ = false;
  uint64_t fixed_left_ = 0;
};

asio::awaitable<void> Conn::Run() {
  const ServerOptions& o = srv_->opts;
  using namespace std::chrono;
  // A new connection gets the header deadline from the start, so that one
  // that sends nothing is not kept for a whole idle period.
  bool first = true;
  TimePoint start = steady_clock::now();
  for (;;) {
    idle_ = true;
    if (srv_->closing_flag || shut_) break;
    if (first) {
      Arm(start + o.header_timeout);
    } else if (buf_.size() == 0) {
      Arm(o.idle_timeout.count() > 0 ? steady_clock::now() + o.idle_timeout : kForever);
      auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
      if (ec || shut_) break;
    }
    if (!first) {
      start = steady_clock::now();
      Arm(start + o.header_timeout);
    }
    first = false;
    // What the last request was is no longer this one's: a refusal of a
    // head that can't be read is no answer to a HEAD.
    head_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(sock_, buf_, *parser_, as_tuple(use_awaitable));
    if (ec) {
      if (shut_ || ec == asio::error::eof || ec == bhttp::error::end_of_stream) break;
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await Refuse(400);
      }
      break;
    }
    idle_ = false;

    // A new request: its own context, deadline and state.
    ++req_gen_;
    TimePoint deadline = o.request_timeout.count() > 0 ? start + o.request_timeout : kForever;
    auto rc = deadline == kForever ? base::Context::WithCancel(srv_->base_ctx)
                                   : base::Context::WithDeadline(srv_->base_ctx, deadline);
    req_ctx_ = rc.ctx;
    cancel_req_ = rc.cancel;
    Arm(deadline);
    keep_ = parser_->get().keep_alive() && !srv_->closing_flag;
    head_ = parser_->get().method() == bhttp::verb::head;
    expect_continue_ = beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
    http10_ = parser_->get().version() < 11;
    sent_continue_ = too_large_ = broken_ = fixed_ = raw_ = bodiless_ = false;
    answer_.reset();

    Request req = MakeRequest();
    req.ctx = req_ctx_;
    int64_t limit = o.body_limit ? o.body_limit(req) : o.max_body;
    if (limit >= 0) {
      if (req.content_length && *req.content_length > static_cast<uint64_t>(limit)) {
        co_await Refuse(413);
        break;
      }
      parser_->body_limit(static_cast<uint64_t>(limit));
    }

    if (o.handler) {
      Status st = co_await ReadAll(req.body);
      if (!st) {
        if (too_large_) co_await Refuse(413);
        break;
      }
      WatchHangUp();
      Response resp;
      co_await OnWorker([&] {
        try {
          resp = o.handler(req);
        } catch (const std::exception& e) {
          srv_->Log("http: handler for " + base::Quote(req.method) + " " + base::Quote(req.path) + ": " + e.what());
          resp = Response{500, {}, "Internal Server Error\n"};
        } catch (...) {
          resp = Response{500, {}, "Internal Server Error\n"};
        }
      });
      if (!shut_) {
        error_code cec;
        sock_.cancel(cec);  // ends the hang-up watch
      }
      if (shut_) break;
      co_await WriteSimple(std::move(resp));
    } else {
      if (parser_->is_done()) WatchHangUp();
      co_await OnWorker([&] {
        try {
          o.stream_handler(req, *this);
        } catch (const std::exception& e) {
          srv_->Log("http: handler for " + base::Quote(req.method) + " " + base::Quote(req.path) + ": " + e.what());
          broken_ = true;
        } catch (...) {
          broken_ = true;
        }
      });
      if (hijacked_) {
        cancel_req_();
        co_return;
      }
      if (!shut_) {
        error_code cec;
        sock_.cancel(cec);
      }
      if (shut_) break;
      if (!answer_ && too_large_) {
        co_await Refuse(413);
        break;
      }
      co_await FinishStream();
      if (!broken_ && !shut_ && !parser_->is_done()) co_await EndUnread();
    }
    cancel_req_();
    // A body the handler left unread would be taken for the next request.
    if (broken_ || shut_ || !keep_ || !parser_->is_done() || srv_->closing_flag) break;
    // An idle connection keeps no body-sized buffer.
    if (buf_.size() == 0 && buf_.capacity() > 4096) buf_.shrink_to_fit();
  }
  if (cancel_req_) cancel_req_();
  Shut();
}

std::string SockErr(const char* what, const std::string& where, const error_code& ec) {
  return std::string("http: ") + what + " " + where + ": " + ec.message();
}

}  // namespace

Status Server::Impl::Spawn(Socket sock) {
  // A streaming handler writes its head and its body apart: without this
  // the body's first piece waits for the peer's delayed acknowledgement.
  if (int fam = FamilyOf(sock.native_handle()); fam == AF_INET || fam == AF_INET6) {
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Strand st = asio::make_strand(ioc);
  auto c = std::make_shared<Conn>(this, std::move(sock), st);
  uint64_t id = 0;
  if (!Add(c, &id)) return base::New("http: server closed");  // the socket goes with c
  asio::co_spawn(st, [c]() { return c->Run(); }, [this, id, c](std::exception_ptr e) mutable {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log(std::string("http: connection: ") + ex.what());
      } catch (...) {
      }
    }
    c.reset();
    Remove(id);
  });
  return base::Ok();
}

Status Server::Impl::SpawnAcceptor(Acceptor acc) {
  // The accept loop and the close of its acceptor run on one strand. An
  // acceptor is not safe to use from two threads at once, and a loop that
  // has just taken a connection goes back to its acceptor at any moment: a
  // close from another I/O thread then pulls the acceptor's reactor state
  // out from under the accept it is starting.
  Strand st = asio::make_strand(ioc);
  auto a = std::make_shared<Acceptor>(std::move(acc));
  {
    std::lock_guard lk(mu);
    if (closing) return base::New("http: server closed");
    ++live_acceptors;
    acceptor_closers.push_back([st, a] {
      asio::post(st, [a] {
        error_code ec;
        a->close(ec);
      });
    });
  }
  auto loop = [this, a, st]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(as_tuple(use_awaitable));
      if (closing_flag || !a->is_open()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        Log("http: accept: " + ec.message());
        // Out of descriptors and the like: wait rather than spin.
        asio::steady_timer t(st, std::chrono::milliseconds(100));
        co_await t.async_wait(as_tuple(use_awaitable));
        continue;
      }
      SetCloseOnExec(s.native_handle());
      (void)Spawn(std::move(s));
    }
  };
  asio::co_spawn(st, loop, [this](std::exception_ptr) {
    std::lock_guard lk(mu);
    --live_acceptors;
    cv.notify_all();
  });
  return base::Ok();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  if (static_cast<bool>(opts.handler) == static_cast<bool>(opts.stream_handler))
    return base::New("http: a server needs exactly one of handler and stream_handler");
  if (opts.io_threads < 1) opts.io_threads = 1;
  return base::Catch("http: start", [&]() -> std::unique_ptr<Server> {
    auto impl = std::make_unique<Impl>(std::move(opts));
    Impl* p = impl.get();
    p->work.emplace(p->ioc.get_executor());
    for (int i = 0; i < p->opts.io_threads; ++i)
      p->io_threads.emplace_back([p] {
        for (;;) {
          try {
            p->ioc.run();
            return;
          } catch (const std::exception& e) {
            p->Log(std::string("http: I/O thread: ") + e.what());
          }
        }
      });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  });
}

Server::~Server() {
  auto r = base::Context::WithCancel(base::Context::Background());
  r.cancel();
  (void)Close(r.ctx);
}

Status Server::ListenUnix(const std::string& path, mode_t mode) {
  auto fd = base::ListenUnix(path, mode);
  if (!fd) return base::Wrap(fd.error(), "http: listen unix " + path);
  return ServeListener(fd->Release());
}

Result<int> Server::ListenTcp(const std::string& host, int port) {
  using tcp = asio::ip::tcp;
  std::string where = HostPort(host, host.find(':') != std::string::npos, port);
  if (port < 0 || port > 65535) return base::New("http: listen tcp " + where + ": bad port");
  error_code ec;
  tcp::endpoint ep;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    tcp::resolver res(impl_->ioc);
    auto rs = res.resolve(host, std::to_string(port), ec);
    if (ec || rs.empty()) return base::New(SockErr("listen tcp", where, ec));
    ep = rs.begin()->endpoint();
  } else {
    ep = tcp::endpoint(addr, static_cast<uint16_t>(port));
  }
  tcp::acceptor a(impl_->ioc);
  a.open(ep.protocol(), ec);
  if (!ec) SetCloseOnExec(a.native_handle());
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::New(SockErr("listen tcp", where, ec));
  int bound = a.local_endpoint(ec).port();
  if (ec) return base::New(SockErr("listen tcp", where, ec));
  int lfd = a.release(ec);
  if (ec) return base::New(SockErr("listen tcp", where, ec));
  QV_TRY(ServeListener(lfd));
  return bound;
}

Status Server::ServeListener(int fd) {
  int fam = FamilyOf(fd);
  if (fam != AF_UNIX && fam != AF_INET && fam != AF_INET6) {
    ::close(fd);
    return base::New("http: serve listener: not a stream socket of a known family");
  }
  error_code ec;
  Acceptor a(impl_->ioc);
  a.assign(ProtocolOf(fam), fd, ec);
  if (ec) {
    ::close(fd);
    return base::New("http: serve listener: " + ec.message());
  }
  return impl_->SpawnAcceptor(std::move(a));
}

Status Server::ServeConn(int fd) {
  int fam = FamilyOf(fd);
  if (fam != AF_UNIX && fam != AF_INET && fam != AF_INET6) {
    ::close(fd);
    return base::New("http: serve connection: not a stream socket of a known family");
  }
  error_code ec;
  Socket s(impl_->ioc);
  s.assign(ProtocolOf(fam), fd, ec);
  if (ec) {
    ::close(fd);
    return base::New("http: serve connection: " + ec.message());
  }
  return impl_->Spawn(std::move(s));
}

Status Server::Close(const base::Context& ctx) {
  Impl& m = *impl_;
  {
    std::unique_lock lk(m.mu);
    if (m.closing) {
      m.cv.wait(lk, [&] { return m.closed; });
      return m.close_status;
    }
    m.closing = true;
    m.closing_flag = true;
    for (auto& f : m.acceptor_closers) f();
  }
  m.EachConn([](ConnBase& c) { c.CloseIfIdle(); });

  Status st;
  {
    // Wake up when the caller's context ends as well as when a connection goes.
    auto reg = ctx.OnDone([&m] {
      std::lock_guard lk(m.mu);
      m.cv.notify_all();
    });
    std::unique_lock lk(m.mu);
    m.cv.wait(lk, [&] { return (m.conns.empty() && m.live_acceptors == 0) || ctx.Done(); });
    if (!m.conns.empty() || m.live_acceptors > 0) st = base::Wrap(ctx.Error(), "http: close");
  }
  if (!st) {
    // Connections first: a handler woken by its context must find its
    // connection gone rather than answer on it.
    m.EachConn([](ConnBase& c) { c.ForceClose(); });
    m.cancel_all();
    std::unique_lock lk(m.mu);
    m.cv.wait(lk, [&] { return m.conns.empty() && m.live_acceptors == 0; });
  }
  m.cancel_all();
  m.work.reset();
  for (auto& t : m.io_threads) t.join();
  m.io_threads.clear();
  m.workers.Stop();
  {
    std::lock_guard lk(m.mu);
    m.closed = true;
    m.close_status = st;
    m.acceptor_closers.clear();
  }
  m.cv.notify_all();
  return st;
}

}  // namespace qv::http
