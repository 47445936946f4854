// The HTTP/1.x server side: one coroutine per connection reads requests,
// hands each to the chain with a streaming body and a streaming writer, and
// keeps the connection alive between them.
#include <sys/sendfile.h>

#include <charconv>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "qvd/proxy/internal.h"

namespace qv::proxy {

namespace {

using namespace std::literals;

void ShutdownSend(Socket& s) {
  error_code ec;
  s.shutdown(Socket::shutdown_send, ec);
}
template <class S>
void ShutdownSend(S&) {}

// How long, and for how many bytes, a visitor whose body was answered
// before it all came may go on sending before its connection closes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;

// A connection's watchdog, made at its first deadline: a connection served
// without ever waiting (its request had come, its answer left at once)
// makes no timer at all.
class ConnDog {
 public:
  ConnDog(asio::any_io_executor ex, std::function<void()> on_expire)
      : ex_(std::move(ex)), on_expire_(std::move(on_expire)) {}
  ConnDog(const ConnDog&) = delete;
  ConnDog& operator=(const ConnDog&) = delete;
  ~ConnDog() {
    if (wd_) wd_->Stop();
  }
  void After(std::chrono::steady_clock::duration d) {
    if (!wd_) {
      wd_ = std::make_shared<Watchdog>(ex_);
      wd_->Start(std::move(on_expire_));
    }
    wd_->After(d);
  }
  void Clear() {
    if (wd_) wd_->Clear();
  }
  bool Fired() const { return wd_ && wd_->Fired(); }

 private:
  asio::any_io_executor ex_;
  std::function<void()> on_expire_;
  std::shared_ptr<Watchdog> wd_;
};

template <class S>
struct Conn1 {
  S& s;
  beast::flat_buffer& buf;
  ConnDog* wd;
  const Timing& t;
  // The answer's head and the small writes gathered into one, kept with
  // the connection so that their room is taken once, not per request.
  std::string& out;
  std::string& scratch;
};

// Before the close of a connection whose last request's body was left
// unread: nothing more is sent, and what the visitor still sends is read
// and dropped for a moment, so that the close finds nothing unread (which
// would reset the connection, and the answer with it).
template <class S>
task<> Linger(S& s, ConnDog& wd) {
  ShutdownSend(s);
  std::vector<char> sink(16384);
  size_t total = 0;
  wd.After(kLingerTime);
  while (total < kLingerBytes) {
    auto [ec, n] = co_await ReadSome(s, asio::buffer(sink));
    if (ec) break;
    total += n;
  }
  wd.Clear();
}

template <class S>
class H1Body : public Body {
 public:
  H1Body(Conn1<S> c, http::request_parser<http::buffer_body, LineAlloc<char>>& p, bool expect_continue)
      : c_(c), p_(p), continue_(expect_continue) {}

  task<std::pair<error_code, size_t>> Read(asio::mutable_buffer b) override {
    if (continue_) {
      continue_ = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      c_.wd->After(c_.t.progress);
      auto ec = co_await WriteAll(c_.s, asio::buffer(k100));
      c_.wd->Clear();
      if (ec) co_return std::pair{ec, size_t(0)};
    }
    while (!p_.is_done()) {
      p_.get().body().data = b.data();
      p_.get().body().size = b.size();
      c_.wd->After(c_.t.progress);
      auto ec = co_await ReadParse(c_.s, c_.buf, p_);
      c_.wd->Clear();
      size_t got = b.size() - p_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (c_.wd->Fired()) ec = asio::error::timed_out;
        co_return std::pair{ec, got};
      }
      if (got > 0) co_return std::pair{error_code{}, got};
    }
    co_return std::pair{error_code(asio::error::eof), size_t(0)};
  }

 private:
  Conn1<S> c_;
  http::request_parser<http::buffer_body, LineAlloc<char>>& p_;
  bool continue_;
};

template <class S>
class H1Link : public Link {
 public:
  explicit H1Link(Conn1<S> c) : c_(c) {}
  task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    if (c_.buf.size() > 0) {
      size_t n = asio::buffer_copy(b, c_.buf.data());
      c_.buf.consume(n);
      co_return std::pair{error_code{}, n};
    }
    co_return co_await proxy::ReadSome(c_.s, b);
  }
  // A write the visitor doesn't take within the progress time ends the
  // link: the watchdog cancels this write and the read beside it.
  task<error_code> WriteAll(asio::const_buffer b) override {
    c_.wd->After(c_.t.progress);
    error_code ec = co_await proxy::WriteAll(c_.s, b);
    c_.wd->Clear();
    if (ec && c_.wd->Fired()) ec = asio::error::timed_out;
    co_return ec;
  }
  task<> ShutdownWrite() override {
    ShutdownSend(c_.s);
    co_return;
  }
  void Close() override { CloseIO(c_.s); }

 private:
  Conn1<S> c_;
};

template <class S>
class H1Writer : public Writer {
 public:
  H1Writer(Conn1<S> c, unsigned version, bool keep_alive, bool head, const http::basic_parser<true>& req)
      : c_(c), req_(req), version_(version), keep_alive_(keep_alive), head_(head), out_(c.out), scratch_(c.scratch) {}

  task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body = false) override {
    FormatHead(status, length, no_body);
    // The head goes out with the first piece of the body (one write for a
    // small answer), or at Finish.
    if (status == 101) co_return co_await Send({asio::buffer(out_), {}, {}, {}});
    co_return error_code{};
  }

  std::optional<error_code> WriteHeaderNow(unsigned status, std::optional<uint64_t> length, bool no_body) override {
    if (status == 101) return std::nullopt;
    FormatHead(status, length, no_body);
    return error_code{};
  }

  task<error_code> Write(asio::const_buffer b) override {
    // Unless WriteNow began this write, it is begun here the same way.
    if (!unsent_)
      if (auto r = WriteNow(b)) co_return *r;
    unsent_ = false;
    co_return co_await SendLater(BodyBuffers(b), rest_);
  }

  std::optional<error_code> WriteNow(asio::const_buffer b) override {
    if (broken_) return broken_;
    if (!body_ || b.size() == 0) return error_code{};
    if (chunked_) hex_size_ = size_t(snprintf(hex_, sizeof hex_, "%zx\r\n", b.size()));
    auto r = SendNow(BodyBuffers(b), rest_, LastOf(b.size()));
    unsent_ = !r;
    return r;
  }

  std::optional<error_code> FinishNow() override {
    if (finished_ || broken_) {
      finished_ = true;
      return broken_;
    }
    if (chunked_ || !out_.empty()) return std::nullopt;
    finished_ = true;
    return error_code{};
  }

  task<error_code> Finish() override {
    if (finished_) co_return broken_;
    finished_ = true;
    if (broken_) co_return broken_;
    if (chunked_)
      co_return co_await Send({asio::buffer(out_), asio::buffer("0\r\n\r\n", 5), {}, {}}, Closing() ? MSG_MORE : 0);
    if (!out_.empty()) co_return co_await Send({asio::buffer(out_), {}, {}, {}}, LastOf(0));
    co_return error_code{};
  }

  bool TakesLines() const override { return true; }

  bool CanSendFile() const override {
    if constexpr (std::is_same_v<S, Socket>)
      return header_sent_ && body_ && !chunked_ && !broken_ && !finished_ && !unsent_ && status_ != 101;
    else
      return false;
  }

  // The head still to go leaves first, marked as having more behind it, so
  // that it shares the file's first segment; then the kernel sends the
  // file's pages itself. As far as that goes without waiting: the result
  // once it all went, else nothing, with off and n past what went.
  std::optional<error_code> SendFileNow(int fd, uint64_t& off, uint64_t& n) override {
    if constexpr (!std::is_same_v<S, Socket>) {
      return error_code(asio::error::operation_not_supported);
    } else {
      if (broken_) return broken_;
      if (file_ == FilePhase::kNone) {
        // A blocking socket would make sendfile wait, and the loop with it.
        if (!c_.s.native_non_blocking()) {
          error_code ec;
          c_.s.native_non_blocking(true, ec);
          if (ec) return Sent(ec);
        }
        if (!out_.empty()) {
          std::array<asio::const_buffer, 1> head{asio::buffer(out_)};
          error_code ec = proxy::WriteNow(c_.s, head, rest_, n > 0 ? MSG_MORE : 0);
          if (ec) return Sent(ec);
          if (rest_.Left()) {
            file_ = FilePhase::kHead;
            return std::nullopt;
          }
          out_.clear();
        }
        FileBegins(n);
      }
      if (file_ == FilePhase::kHead) return std::nullopt;
      while (n > 0) {
        off_t at = off_t(off);
        ssize_t r = ::sendfile(c_.s.native_handle(), fd, &at, size_t(std::min<uint64_t>(n, 1u << 30)));
        if (r > 0) {
          off += uint64_t(r);
          n -= uint64_t(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        file_ = FilePhase::kNone;
        if (r < 0) return Sent(error_code(errno, asio::error::get_system_category()));
        // The file got shorter than the length already sent.
        Abort();
        broken_ = asio::error::eof;
        return broken_;
      }
      file_ = FilePhase::kNone;
      return error_code{};
    }
  }

  // The same through the loop: the visitor has the progress time for each
  // wait for room, as for every other write.
  task<error_code> SendFile(int fd, uint64_t off, uint64_t n) override {
    if constexpr (!std::is_same_v<S, Socket>) {
      co_return error_code(asio::error::operation_not_supported);
    } else {
      for (;;) {
        if (auto r = SendFileNow(fd, off, n)) co_return *r;
        if (file_ == FilePhase::kHead) {
          if (auto failed = co_await SendRest(rest_)) {
            file_ = FilePhase::kNone;
            co_return failed;
          }
          FileBegins(n);
          continue;
        }
        c_.wd->After(c_.t.progress);
        Waitable(c_.s);
        auto [ec] = co_await c_.s.async_wait(Socket::wait_write, tok);
        c_.wd->Clear();
        if (ec) {
          file_ = FilePhase::kNone;
          co_return Sent(ec);
        }
      }
    }
  }

  void Abort() override {
    aborted_ = true;
    keep_alive_ = false;
    CloseIO(c_.s);
  }

  std::unique_ptr<Link> Hijack() override {
    if (status_ != 101 || broken_) return nullptr;
    hijacked_ = true;
    return std::make_unique<H1Link<S>>(c_);
  }

  bool KeepAlive() const { return keep_alive_ && !aborted_ && !broken_ && !hijacked_; }
  bool Finished() const { return finished_; }

 private:
  void FormatHead(unsigned status, std::optional<uint64_t> length, bool no_body) {
    header_sent_ = true;
    status_ = status;
    out_.clear();
    out_ += version_ == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
    if (status >= 100 && status <= 999) {
      char digits[3] = {char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10)};
      out_.append(digits, 3);
    } else {
      out_ += std::to_string(status);
    }
    out_ += ' ';
    auto reason = http::obsolete_reason(http::int_to_status(status));
    out_.append(reason.data(), reason.size());
    out_ += "\r\n"sv;
    for (auto& f : header_) {
      switch (f.name()) {
        case http::field::connection:
          if (beast::iequals(f.value(), "close")) keep_alive_ = false;
          if (status != 101) continue;
          break;
        case http::field::content_length:
        case http::field::transfer_encoding:
          continue;
        default:
          break;
      }
      out_.append(f.name_string().data(), f.name_string().size());
      out_ += ": "sv;
      out_.append(f.value().data(), f.value().size());
      out_ += "\r\n"sv;
    }
    out_.append(lines_);
    lines_ = {};
    // An answer that came before the whole body did (an app's early
    // refusal) ends the connection: what is left of the body can't be told
    // from the next request.
    if (status != 101 && !req_.is_done()) keep_alive_ = false;
    if (status == 101) {
      // The upgrade's own Connection header went out above.
    } else if (no_body || head_) {
      body_ = false;
      if (length && status != 204 && status != 304) AddLength(*length);
    } else if (length) {
      AddLength(*length);
      left_ = *length;
    } else if (version_ >= 11) {
      chunked_ = true;
      out_ += "Transfer-Encoding: chunked\r\n"sv;
    } else {
      keep_alive_ = false;  // the end of the connection ends the body
    }
    if (status != 101) {
      if (!keep_alive_)
        out_ += "Connection: close\r\n"sv;
      else if (version_ == 10)
        out_ += "Connection: keep-alive\r\n"sv;
    }
    out_ += "\r\n"sv;
  }

  void AddLength(uint64_t n) {
    out_ += "Content-Length: "sv;
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, size_t(r.ptr - digits));
    out_ += "\r\n"sv;
  }

  // The head went; n bytes of a file follow. The last bytes before a
  // close: held, as LastOf says, for the close to send with the
  // connection's end. sendfile takes no flags, so the socket is corked
  // instead; the close uncorks it.
  void FileBegins(uint64_t n) {
    file_ = FilePhase::kFile;
    if (LastOf(n) != 0) {
      int one = 1;
      setsockopt(c_.s.native_handle(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    }
  }

  // The send flags of a write of n more bytes of the body. The last bytes
  // of an answer after which the connection closes are held back
  // (MSG_MORE) for the close, which sends them with the end of the
  // connection in one segment rather than two: one packet less for each
  // side to make and take per connection. Only once the whole request was
  // read: a close with unread bytes resets the connection, and held bytes
  // would go with the reset. (Held bytes wait at most for the kernel's
  // probe, a fifth of a second, if a close were ever late.)
  int LastOf(size_t n) {
    bool last = !body_ || (left_ && *left_ <= n);
    if (left_) *left_ -= std::min<uint64_t>(*left_, n);
    return last && Closing() ? MSG_MORE : 0;
  }
  bool Closing() const { return !keep_alive_ && status_ != 101 && req_.is_done() && c_.buf.size() == 0; }

  // The pieces of a body write: the head still to go, the chunk's frame.
  std::array<asio::const_buffer, 4> BodyBuffers(asio::const_buffer b) const {
    if (chunked_) return {asio::buffer(out_), asio::buffer(hex_, hex_size_), b, asio::buffer("\r\n", 2)};
    return {asio::buffer(out_), b, {}, {}};
  }

  // Over other streams than a plain socket, small writes go out as one
  // buffer (one TLS record), gathered in scratch_; large ones as a gather
  // write. The span returned is valid until scratch_ changes.
  std::span<const asio::const_buffer> Gather(const std::array<asio::const_buffer, 4>& bufs, asio::const_buffer& one) {
    size_t total = 0;
    for (auto& b : bufs) total += b.size();
    if (total > 16384) return bufs;
    scratch_.clear();
    for (auto& b : bufs) scratch_.append(static_cast<const char*>(b.data()), b.size());
    one = asio::buffer(scratch_);
    return {&one, 1};
  }
  // An idle connection keeps only a small one.
  void ReleaseScratch() {
    if (scratch_.capacity() > 4096) std::string().swap(scratch_);
  }

  // The write is tried at once first: most finish there, without the
  // coroutines of the way through the loop. Done when the kernel took it
  // all (or it failed): the result. Else the rest (in rest on a plain
  // socket, in the stream's records over TLS) is for SendLater.
  std::optional<error_code> SendNow(const std::array<asio::const_buffer, 4>& bufs, Unsent& rest, int flags = 0) {
    if constexpr (std::is_same_v<S, Socket>) {
      error_code ec = proxy::WriteNow(c_.s, bufs, rest, flags);
      if (ec || !rest.Left()) return Sent(ec);
    } else if constexpr (kIsTls<S>) {
      asio::const_buffer one;
      error_code ec;
      bool settled = c_.s.WriteNow(Gather(bufs, one), ec);
      // The records are made: the gathered copy is no longer needed.
      ReleaseScratch();
      if (settled) return Sent(ec);
    }
    return std::nullopt;
  }

  task<error_code> SendLater(std::array<asio::const_buffer, 4> bufs, const Unsent& rest) {
    if constexpr (std::is_same_v<S, Socket>) {
      co_return co_await SendRest(rest);
    } else if constexpr (kIsTls<S>) {
      // The records are made: what is left is sending them.
      c_.wd->After(c_.t.progress);
      error_code ec = co_await c_.s.Flush();
      c_.wd->Clear();
      co_return Sent(ec);
    } else {
      co_return co_await SendSlow(bufs);
    }
  }

  task<error_code> Send(std::array<asio::const_buffer, 4> bufs, int flags = 0) {
    Unsent rest;
    if (auto r = SendNow(bufs, rest, flags)) co_return *r;
    co_return co_await SendLater(bufs, rest);
  }

  task<error_code> SendRest(const Unsent& rest) {
    c_.wd->After(c_.t.progress);
    error_code ec = co_await WriteRest(c_.s, rest);
    c_.wd->Clear();
    co_return Sent(ec);
  }

  task<error_code> SendSlow(std::array<asio::const_buffer, 4> bufs) {
    asio::const_buffer one;
    c_.wd->After(c_.t.progress);
    error_code ec = co_await WriteAll(c_.s, Gather(bufs, one));
    c_.wd->Clear();
    ReleaseScratch();
    co_return Sent(ec);
  }

  error_code Sent(error_code ec) {
    out_.clear();
    if (ec) {
      broken_ = c_.wd->Fired() ? error_code(asio::error::timed_out) : ec;
      keep_alive_ = false;
    }
    return broken_;
  }

  Conn1<S> c_;
  const http::basic_parser<true>& req_;
  unsigned version_;
  bool keep_alive_;
  bool head_;
  unsigned status_ = 0;
  bool chunked_ = false, body_ = true, finished_ = false, aborted_ = false, hijacked_ = false;
  // The body's bytes still to come, when its length is known.
  std::optional<uint64_t> left_;
  error_code broken_;
  std::string& out_;
  std::string& scratch_;
  // A write WriteNow began and Write finishes: what is left of it.
  bool unsent_ = false;
  Unsent rest_;
  // Where a file's sending is: its head still going (in rest_), or its
  // bytes.
  enum class FilePhase { kNone, kHead, kFile } file_ = FilePhase::kNone;
  // The chunk-size line of the write under way.
  char hex_[24];
  size_t hex_size_ = 0;
};

// A connection's request buffer and answer room, lent for the connection
// and kept for the next one on the same thread. Each new connection taking
// fresh ones made the thread's heap grow and shrink with the number of open
// connections (a system call for every few connections at a high rate of
// short ones); kept ones make that a move.
class ConnRoom {
 public:
  ConnRoom() {
    auto& spares = Spares();
    if (spares.empty()) {
      p_ = std::make_unique<Room>();
    } else {
      p_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~ConnRoom() {
    // Room one connection grew past the usual goes with it; what is kept
    // is emptied first.
    auto& spares = Spares();
    if (!p_ || spares.size() >= kKeep || p_->buf.capacity() > kKeepUpTo || p_->out.capacity() > kKeepUpTo ||
        p_->scratch.capacity() > kKeepUpTo)
      return;
    p_->buf.clear();
    p_->out.clear();
    p_->scratch.clear();
    spares.push_back(std::move(p_));
  }
  ConnRoom(ConnRoom&&) = default;
  ConnRoom(const ConnRoom&) = delete;
  ConnRoom& operator=(const ConnRoom&) = delete;

  beast::flat_buffer& buf() { return p_->buf; }
  std::string& out() { return p_->out; }
  std::string& scratch() { return p_->scratch; }

 private:
  struct Room {
    beast::flat_buffer buf{kH1HeaderLimit + 4096};
    std::string out, scratch;
  };
  static constexpr size_t kKeep = 128;
  static constexpr size_t kKeepUpTo = 16 << 10;
  static std::vector<std::unique_ptr<Room>>& Spares() {
    thread_local std::vector<std::unique_ptr<Room>> spares;
    return spares;
  }
  std::unique_ptr<Room> p_;
};

using H1Parser = http::request_parser<http::buffer_body, LineAlloc<char>>;

// One request whose head is whole, and its answer: the parser holds the
// rest of the request.
template <class S>
struct H1Exchange {
  H1Exchange(Conn1<S> c, H1Parser& parser, const Meta& meta)
      : body(c, parser, Expects(parser)), wr(c, parser.get().version(), parser.keep_alive(),
                                             parser.get().method() == http::verb::head, parser) {
    if (auto len = parser.content_length()) req.length = *len;
    req.unknown_length = parser.chunked();
    req.head = std::move(parser.get().base());
    req.meta = meta;
    req.body = &body;
  }
  // A body to come after "100 Continue".
  static bool Expects(const H1Parser& parser) {
    return parser.get().version() >= 11 &&
           beast::iequals(LineValue(parser.get(), http::field::expect), "100-continue") && !parser.is_done();
  }

  Request req;
  H1Body<S> body;
  H1Writer<S> wr;
};

template <class S>
task<> ServeFrom(Proxy::Impl& p, Worker& w, std::unique_ptr<S> s, Meta meta, ConnRoom room, bool first);

}  // namespace

// A connection begun at once (ServeHTTP1Now), for as long as the loop
// serves it without a coroutine, and what is left of it then.
struct H1Begun {
  H1Begun(Proxy::Impl& p, std::unique_ptr<Socket> sock, Meta m)
      : s(std::move(sock)), meta(std::move(m)), dog(s->get_executor(), [sp = s.get()] { CancelIO(*sp); }),
        c{*s, room.buf(), &dog, p.cfg.timing, room.out(), room.scratch()} {}

  std::unique_ptr<Socket> s;
  Meta meta;
  ConnDog dog;
  ConnRoom room;
  Conn1<Socket> c;
  bool first = true;  // nothing came yet
  // The first request, when its answer was left unfinished.
  std::optional<H1Parser> parser;
  std::optional<H1Exchange<Socket>> x;
  std::optional<task<>> rest;
};

void H1BegunDone::operator()(H1Begun* b) const { delete b; }
Socket& SocketOf(H1Begun& b) { return *b.s; }

namespace {

// The connection is ours alone here: a close alone ends it as a shutdown
// and a close would, for a system call less per connection.
void CloseAccepted(Socket& s) {
  error_code ec;
  s.close(ec);
}

}  // namespace

H1Left ServeHTTP1Now(Proxy::Impl& p, Worker& w, std::unique_ptr<Socket> s, Meta meta) {
  H1Left b(new H1Begun(p, std::move(s), std::move(meta)));
  beast::flat_buffer& buf = b->room.buf();
  error_code ec;
  size_t n = RecvNow(*b->s, buf.prepare(4096), ec);
  if (ec) {
    CloseAccepted(*b->s);
    return nullptr;
  }
  if (n == 0) return b;
  buf.commit(n);
  b->first = false;
  // Only a whole head is taken from what came; anything else (the rest
  // still to come, a head that is wrong) is for the connection's
  // coroutine, which reads and parses it again.
  b->parser.emplace();
  b->parser->header_limit(kH1HeaderLimit);
  b->parser->body_limit(boost::none);
  size_t used = b->parser->put(buf.data(), ec);
  if (ec || !b->parser->is_header_done()) {
    b->parser.reset();
    return b;
  }
  buf.consume(used);
  b->x.emplace(b->c, *b->parser, b->meta);
  b->rest = p.ServeNow(b->x->req, b->x->wr, w);
  H1Writer<Socket>& wr = b->x->wr;
  if (b->rest || !wr.HeaderSent() || (!wr.Finished() && !wr.FinishNow())) return b;
  bool more = wr.KeepAlive() && b->parser->is_done() && !p.closed.load();
  b->x.reset();
  b->parser.reset();
  if (!more) {
    CloseAccepted(*b->s);
    return nullptr;
  }
  return b;
}

task<> ServeHTTP1Begun(Proxy::Impl& p, Worker& w, H1Left b) {
  if (b->x) {
    H1Writer<Socket>& wr = b->x->wr;
    if (b->rest) co_await std::move(*b->rest);
    if (!wr.HeaderSent()) co_await wr.WriteHeader(502, 0);
    if (!wr.Finished()) co_await wr.Finish();
    bool more = wr.KeepAlive() && b->parser->is_done() && !p.closed.load();
    bool unread = !b->parser->is_done();
    b->rest.reset();
    b->x.reset();
    b->parser.reset();
    if (!more) {
      if (unread) co_await Linger(*b->s, b->dog);
      CloseAccepted(*b->s);
      co_return;
    }
  }
  co_await ServeFrom(p, w, std::move(b->s), std::move(b->meta), std::move(b->room), b->first);
}

template <class S>
task<> ServeHTTP1(Proxy::Impl& p, Worker& w, std::unique_ptr<S> s, Meta meta) {
  return ServeFrom(p, w, std::move(s), std::move(meta), ConnRoom(), true);
}

namespace {

// first: nothing was read of the connection yet; room holds what was.
template <class S>
task<> ServeFrom(Proxy::Impl& p, Worker& w, std::unique_ptr<S> s, Meta meta, ConnRoom room, bool first) {
  auto ex = co_await asio::this_coro::executor;
  S* sp = s.get();
  ConnDog dog(ex, [sp] { CancelIO(*sp); });
  ConnDog* wd = &dog;
  beast::flat_buffer& buf = room.buf();
  Conn1<S> c{*sp, buf, wd, p.cfg.timing, room.out(), room.scratch()};
  bool unread = false;
  for (;;) {
    // The deadlines are set where a wait may follow, not where what is
    // needed has come already: a request served from what the first read
    // found reads the clock and touches the watchdog no more than that.
    if (buf.size() == 0) {
      error_code ec;
      size_t n = 0;
      if constexpr (std::is_same_v<S, Socket>) {
        // A new visitor's request has usually come by the time its
        // connection is served: a try at once finds it, and the loop's own
        // read, whose first use switches the socket to non-blocking mode
        // (a system call per connection), is left for when it has not.
        if (first) n = RecvNow(*sp, buf.prepare(4096), ec);
      }
      if (n == 0 && !ec) {
        // Waiting for the next request: the idle time, then the header time.
        wd->After(first ? p.cfg.timing.request_header : p.cfg.timing.idle);
        if (!first) co_await YieldBeforeRead(ex);
        std::tie(ec, n) = co_await ReadLoop(*sp, buf.prepare(4096));
      }
      if (ec) break;
      buf.commit(n);
    }
    first = false;
    H1Parser parser;
    parser.header_limit(kH1HeaderLimit);
    parser.body_limit(boost::none);
    // The head is usually whole in what was read: parsed here, with no
    // coroutine of its own.
    error_code ec;
    if (!ParseBuffered(buf, parser, ec)) {
      wd->After(p.cfg.timing.request_header);
      ec = co_await ReadHeader(*sp, buf, parser);
    }
    wd->Clear();
    if (ec) {
      if (ec == http::error::header_limit) {
        static constexpr std::string_view k431 =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large";
        wd->After(p.cfg.timing.progress);
        co_await WriteAll(*sp, asio::buffer(k431));
      }
      break;
    }
    H1Exchange<S> x(c, parser, meta);
    if (auto rest = p.ServeNow(x.req, x.wr, w)) co_await std::move(*rest);
    if (!x.wr.HeaderSent()) co_await x.wr.WriteHeader(502, 0);
    if (!x.wr.Finished()) co_await x.wr.Finish();
    unread = !parser.is_done();
    if (!x.wr.KeepAlive() || unread || p.closed.load()) break;
  }
  if (unread) co_await Linger(*sp, *wd);
  if constexpr (std::is_same_v<S, Socket>) {
    CloseAccepted(*sp);
  } else {
    CloseIO(*sp);
  }
}

}  // namespace

template task<> ServeHTTP1<Socket>(Proxy::Impl&, Worker&, std::unique_ptr<Socket>, Meta);
template task<> ServeHTTP1<ErasedStream>(Proxy::Impl&, Worker&, std::unique_ptr<ErasedStream>, Meta);
template task<> ServeHTTP1<TlsSocket>(Proxy::Impl&, Worker&, std::unique_ptr<TlsSocket>, Meta);
template task<> ServeHTTP1<TlsErased>(Proxy::Impl&, Worker&, std::unique_ptr<TlsErased>, Meta);

}  // namespace qv::proxy
