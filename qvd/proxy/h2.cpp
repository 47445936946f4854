// The HTTP/2 server side on nghttp2: one session per connection, a read
// loop that feeds the session, a write loop that drains it, and one
// coroutine per stream that runs the chain. Request bodies flow under
// HTTP/2 flow control (the window opens as the app takes the bytes);
// answer bodies are queued a little and pulled by the session.
#include <nghttp2/nghttp2.h>


#include <boost/asio/this_coro.hpp>
#include <boost/container/devector.hpp>
#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include "qvd/proxy/answer_head.h"
#include "qvd/proxy/internal.h"
#include "qvd/proxy/request_head.h"

namespace qv::proxy {

namespace {

constexpr size_t kOutQueue = 256 << 10;  // answer bytes queued per stream
// Answer bytes queued on one connection, beyond which only a stream with
// nothing queued may add more: a visitor who opens many streams and reads
// none of them holds this much, not every stream's share.
constexpr size_t kConnQueue = 1 << 20;

struct H2Stream {
  explicit H2Stream(asio::any_io_executor ex) : signal(ex) {}
  int32_t id = 0;
  Request req;
  H2Head head;
  // Body pieces each way. Most streams carry one piece or none: unlike a
  // deque, an empty devector holds no memory.
  boost::container::devector<std::string> in;
  size_t in_off = 0;
  bool in_eof = false;
  // An answer mostly goes in one piece, held in place.
  boost::container::small_vector<std::string, 1> out;
  size_t out_off = 0, out_bytes = 0;
  bool out_eof = false;
  // A write waits for the connection's queue to drain.
  bool wants_room = false;
  bool closed = false;
  // Wakes the stream's coroutine: data came, the queue drained, the
  // stream closed. Its expiry doubles as the progress deadline.
  asio::steady_timer signal;
  void Notify() { signal.cancel(); }
  // Waits for a notification; false when d passed first.
  task<bool> Wait(std::chrono::steady_clock::duration d) {
    signal.expires_after(d);
    auto [ec] = co_await signal.async_wait(tok);
    co_return ec == asio::error::operation_aborted;
  }
};

// nghttp2's own allocations (a stream, its frames, its header blocks),
// several for every request, kept per thread by size for reuse: the
// interleaved streams of many connections freed them in an order that
// the general allocator's small per-size caches can't keep up with. A
// session allocates and frees on its own loop's thread only.
class H2Memory {
 public:
  static nghttp2_mem* Get() {
    static nghttp2_mem mem{nullptr, &Malloc, &Free, &Calloc, &Realloc};
    return &mem;
  }

 private:
  // Blocks of 64 << c bytes, each after a header that holds c.
  static constexpr size_t kHeader = 16, kClasses = 7, kKeep = 256;
  struct Lists {
    std::array<std::vector<void*>, kClasses> of;
    ~Lists() {
      for (auto& l : of)
        for (void* p : l) std::free(p);
    }
  };
  static std::array<std::vector<void*>, kClasses>& Spares() {
    thread_local Lists spares;
    return spares.of;
  }
  static void* Malloc(size_t n, void*) {
    size_t c = 0;
    while (c < kClasses && (size_t(64) << c) < n) ++c;
    if (c == kClasses) {
      auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
      if (!p) return nullptr;
      p[0] = uint8_t(kClasses);
      return p + kHeader;
    }
    auto& spares = Spares()[c];
    unsigned char* p;
    if (!spares.empty()) {
      p = static_cast<unsigned char*>(spares.back());
      spares.pop_back();
    } else {
      p = static_cast<unsigned char*>(std::malloc((size_t(64) << c) + kHeader));
      if (!p) return nullptr;
      p[0] = uint8_t(c);
    }
    return p + kHeader;
  }
  static void Free(void* ptr, void*) {
    if (!ptr) return;
    auto* p = static_cast<unsigned char*>(ptr) - kHeader;
    size_t c = p[0];
    if (c < kClasses && Spares()[c].size() < kKeep) {
      Spares()[c].push_back(p);
      return;
    }
    std::free(p);
  }
  static void* Calloc(size_t n, size_t size, void* ud) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = Malloc(n * size, ud);
    if (p) std::memset(p, 0, n * size);
    return p;
  }
  static void* Realloc(void* ptr, size_t n, void* ud) {
    if (!ptr) return Malloc(n, ud);
    if (n == 0) {
      Free(ptr, ud);
      return nullptr;
    }
    size_t c = (static_cast<unsigned char*>(ptr) - kHeader)[0];
    if (c == kClasses) {
      auto* p = static_cast<unsigned char*>(std::realloc(static_cast<unsigned char*>(ptr) - kHeader, n + kHeader));
      return p ? p + kHeader : nullptr;
    }
    size_t have = size_t(64) << c;
    if (n <= have) return ptr;
    void* q = Malloc(n, ud);
    if (!q) return nullptr;
    std::memcpy(q, ptr, have);
    Free(ptr, ud);
    return q;
  }
};

// The answer pieces queued on streams, kept per thread for reuse: one a
// request, each a little over 1 KiB for a small answer, which is past the
// general allocator's per-thread caches, and the interleaved streams free
// them in bursts. Pieces of a large answer are not kept.
class H2Pieces {
 public:
  static std::string Take(const char* data, size_t n) {
    auto& spares = Spares();
    if (spares.empty() || n > kMax) return std::string(data, n);
    std::string s = std::move(spares.back());
    spares.pop_back();
    s.assign(data, n);
    return s;
  }
  static void Give(std::string&& s) {
    auto& spares = Spares();
    if (s.capacity() > kMax || spares.size() >= kKeep) return;
    spares.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMax = 16 << 10, kKeep = 256;
  static std::vector<std::string>& Spares() {
    thread_local std::vector<std::string> spares;
    return spares;
  }
};

template <class S>
class H2Session : public std::enable_shared_from_this<H2Session<S>> {
 public:
  H2Session(Proxy::Impl& p, Worker& w, std::unique_ptr<S> s, Meta meta, asio::any_io_executor ex)
      : p_(p), w_(w), s_(std::move(s)), meta_(std::move(meta)), ex_(ex), kick_(ex) {}
  ~H2Session() {
    if (sess_) nghttp2_session_del(sess_);
  }

  task<> Run();

  nghttp2_session* sess() { return sess_; }
  bool dead() const { return dead_; }
  void Kick() { kick_.cancel(); }
  const Timing& timing() const { return p_.cfg.timing; }
  // The answer bytes queued on all streams.
  void Queued(size_t n) { queued_ += n; }
  // A stream's bytes left the queue (taken, or dropped with the stream).
  void Dequeued(size_t n) {
    bool full = queued_ >= kConnQueue;
    queued_ -= n;
    if (full && queued_ < kConnQueue)
      for (auto& [id, st] : streams_)
        if (st->wants_room) st->Notify();
  }
  bool Full() const { return queued_ >= kConnQueue; }

 private:
  class Body2;
  class Writer2;

  task<> WriteLoop();
  task<> Handle(std::shared_ptr<H2Stream> st);
  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(self->ex_);
    st->id = f->hd.stream_id;
    st->req.meta = self->meta_;
    st->req.h2 = true;
    self->streams_[st->id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    H2Stream* st = self->Find(f->hd.stream_id);
    if (!st || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    TakeH2Field(st->head, st->req.head, std::string_view(reinterpret_cast<const char*>(name), namelen),
                std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    H2Stream* st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (end) st->in_eof = true;
      auto sp = self->streams_[st->id];
      asio::co_spawn(self->ex_, self->Handle(sp), asio::detached);
      return 0;
    }
    if (end && (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS)) {
      st->in_eof = true;
      st->Notify();
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    H2Stream* st = self->Find(id);
    if (!st) return 0;
    st->in.emplace_back(reinterpret_cast<const char*>(data), len);
    st->Notify();
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    it->second->closed = true;
    if (!it->second->out_eof) it->second->req.gone.store(true);
    it->second->Notify();
    auto st = std::move(it->second);
    self->streams_.erase(it);
    self->Dequeued(st->out_bytes);
    st->out_bytes = 0;
    return 0;
  }

  // The answer's bytes are not copied into the session's frame buffer:
  // the session only learns how many go in the frame, and SendData puts
  // them straight from the stream's pieces into the batch for TLS.
  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    auto* st = static_cast<H2Stream*>(src->ptr);
    size_t n = std::min(length, st->out_bytes);
    if (n == st->out_bytes && st->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n > 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return ssize_t(n);
    }
    if (st->out_eof) return 0;
    return NGHTTP2_ERR_DEFERRED;
  }

  // Called within the same send as ReadOut, for the bytes it counted.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* src, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    auto* st = static_cast<H2Stream*>(src->ptr);
    std::string& out = self->out_;
    out.append(reinterpret_cast<const char*>(framehd), 9);
    size_t pad = frame->data.padlen;
    if (pad > 0) out.push_back(char(pad - 1));
    size_t n = 0;
    while (n < length && !st->out.empty()) {
      auto& front = st->out.front();
      size_t k = std::min(length - n, front.size() - st->out_off);
      out.append(front.data() + st->out_off, k);
      n += k;
      st->out_off += k;
      if (st->out_off == front.size()) {
        H2Pieces::Give(std::move(front));
        st->out.erase(st->out.begin());
        st->out_off = 0;
      }
    }
    if (pad > 1) out.append(pad - 1, '\0');
    st->out_bytes -= n;
    self->Dequeued(n);
    if (st->out_bytes < kOutQueue) st->Notify();
    return n == length ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  Proxy::Impl& p_;
  Worker& w_;
  std::unique_ptr<S> s_;
  Meta meta_;
  asio::any_io_executor ex_;
  asio::steady_timer kick_;
  // The reads' deadline (idle, between requests) and the writes' (no
  // progress): apart, so that what the visitor sends never moves the
  // deadline of a write it doesn't read.
  std::shared_ptr<Watchdog> wd_, write_wd_;
  size_t queued_ = 0;
  nghttp2_session* sess_ = nullptr;
  // At most a few hundred at once, mostly a handful: kept in order in one
  // block rather than a node apiece.
  boost::container::flat_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  bool dead_ = false;
  bool writer_done_ = false;
  // Frames on their way to TLS, gathered by WriteLoop and SendData.
  std::string out_;
  // Scratch of Writer2::WriteHeader.
  std::string names_;
  std::vector<nghttp2_nv> nv_;
};

template <class S>
class H2Session<S>::Body2 : public Body {
 public:
  Body2(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
  task<std::pair<error_code, size_t>> Read(asio::mutable_buffer b) override {
    for (;;) {
      if (!st_->in.empty()) {
        size_t n = 0;
        auto* dst = static_cast<char*>(b.data());
        while (n < b.size() && !st_->in.empty()) {
          auto& f = st_->in.front();
          size_t k = std::min(b.size() - n, f.size() - st_->in_off);
          std::memcpy(dst + n, f.data() + st_->in_off, k);
          n += k;
          st_->in_off += k;
          if (st_->in_off == f.size()) {
            st_->in.pop_front();
            st_->in_off = 0;
          }
        }
        if (!st_->closed && !s_->dead()) {
          nghttp2_session_consume(s_->sess(), st_->id, n);
          s_->Kick();
        }
        co_return std::pair{error_code{}, n};
      }
      if (st_->in_eof) co_return std::pair{error_code(asio::error::eof), size_t(0)};
      if (st_->closed || s_->dead()) co_return std::pair{error_code(asio::error::connection_reset), size_t(0)};
      if (!co_await st_->Wait(s_->timing().progress) && st_->in.empty() && !st_->in_eof)
        co_return std::pair{error_code(asio::error::timed_out), size_t(0)};
    }
  }

 private:
  std::shared_ptr<H2Session> s_;
  std::shared_ptr<H2Stream> st_;
};

template <class S>
class H2Session<S>::Writer2 : public Writer {
 public:
  Writer2(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}

  // Nothing here waits: the head and the body go to the session's queues.
  task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body = false) override {
    co_return *WriteHeaderNow(status, length, no_body);
  }

  std::optional<error_code> WriteHeaderNow(unsigned status, std::optional<uint64_t> length, bool no_body) override {
    header_sent_ = true;
    if (st_->closed || s_->dead()) return error_code(asio::error::connection_reset);
    // The lower-cased names lie end to end in one buffer of the session,
    // sized before any is written so the pointers stay good; nghttp2 copies
    // them before this returns.
    auto skip = [](const auto& f) {
      switch (f.name()) {
        case http::field::connection:
        case http::field::keep_alive:
        case http::field::proxy_connection:
        case http::field::transfer_encoding:
        case http::field::upgrade:
        case http::field::content_length:
          return true;
        default:
          return false;
      }
    };
    std::string& names = s_->names_;
    std::vector<nghttp2_nv>& nv = s_->nv_;
    nv.clear();
    std::string st = std::to_string(status);
    std::string len = length ? std::to_string(*length) : "";
    auto add = [&](std::string_view n, std::string_view v) {
      nv.push_back(nghttp2_nv{(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", st);
    size_t total = 0;
    for (auto& f : header_)
      if (!skip(f)) total += f.name_string().size();
    // The app's passed lines hold no hop-by-hop ones.
    EachLine(lines_, [&](std::string_view n, std::string_view) { total += n.size(); });
    names.resize(total);
    char* at = names.data();
    auto lower = [&](std::string_view n, std::string_view v) {
      for (size_t i = 0; i < n.size(); ++i) at[i] = n[i] >= 'A' && n[i] <= 'Z' ? char(n[i] | 0x20) : n[i];
      add(std::string_view(at, n.size()), v);
      at += n.size();
    };
    for (auto& f : header_)
      if (!skip(f)) lower(f.name_string(), f.value());
    EachLine(lines_, lower);
    lines_ = {};
    if (length && status != 204 && status != 304) add("content-length", len);
    body_ = !no_body;
    int rv;
    if (no_body) {
      st_->out_eof = true;
      rv = nghttp2_submit_response(s_->sess(), st_->id, nv.data(), nv.size(), nullptr);
    } else {
      nghttp2_data_provider prov{};
      prov.source.ptr = st_.get();
      prov.read_callback = &H2Session::ReadOut;
      rv = nghttp2_submit_response(s_->sess(), st_->id, nv.data(), nv.size(), &prov);
    }
    s_->Kick();
    if (rv != 0) return error_code(asio::error::connection_reset);
    return error_code{};
  }

  bool TakesLines() const override { return true; }

  // A write waits only while the stream's queue is full.
  std::optional<error_code> WriteNow(asio::const_buffer b) override {
    if (!body_ || b.size() == 0) return error_code{};
    if (st_->closed || s_->dead()) return error_code(asio::error::connection_reset);
    st_->out.push_back(H2Pieces::Take(static_cast<const char*>(b.data()), b.size()));
    st_->out_bytes += b.size();
    s_->Queued(b.size());
    nghttp2_session_resume_data(s_->sess(), st_->id);
    s_->Kick();
    if (MustWait()) {
      queued_ = true;
      return std::nullopt;
    }
    return error_code{};
  }

  task<error_code> Write(asio::const_buffer b) override {
    // After WriteNow the bytes are queued already: only the wait is left.
    if (!queued_)
      if (auto r = WriteNow(b)) co_return *r;
    queued_ = false;
    while (MustWait()) {
      st_->wants_room = true;
      bool woke = co_await st_->Wait(s_->timing().progress);
      st_->wants_room = false;
      if (st_->closed || s_->dead()) co_return error_code(asio::error::connection_reset);
      if (!woke && MustWait()) {
        Abort();
        co_return error_code(asio::error::timed_out);
      }
    }
    if (st_->closed || s_->dead()) co_return error_code(asio::error::connection_reset);
    co_return error_code{};
  }

  task<error_code> Finish() override { co_return *FinishNow(); }

  std::optional<error_code> FinishNow() override {
    if (finished_) return error_code{};
    finished_ = true;
    if (st_->closed || s_->dead()) return error_code(asio::error::connection_reset);
    if (body_ && !st_->out_eof) {
      st_->out_eof = true;
      nghttp2_session_resume_data(s_->sess(), st_->id);
      s_->Kick();
    }
    return error_code{};
  }

  void Abort() override {
    if (st_->closed || s_->dead()) return;
    nghttp2_submit_rst_stream(s_->sess(), NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_INTERNAL_ERROR);
    s_->Kick();
  }

 private:
  // The stream's own queue is full, or the connection's is and this
  // stream already has its piece in it.
  bool MustWait() const {
    if (st_->closed || s_->dead()) return false;
    return st_->out_bytes >= kOutQueue || (s_->Full() && st_->out_bytes > 0);
  }

  std::shared_ptr<H2Session> s_;
  std::shared_ptr<H2Stream> st_;
  bool body_ = true, finished_ = false, queued_ = false;
};

template <class S>
task<> H2Session<S>::Handle(std::shared_ptr<H2Stream> st) {
  auto self = this->shared_from_this();
  FinishH2Head(st->head, st->req, st->in_eof);
  Body2 body(self, st);
  Writer2 wr(self, st);
  st->req.body = &body;
  if (st->head.too_big)
    co_await PlainError(wr, 431, "431 Request Header Fields Too Large");
  else
    co_await p_.ServeHTTP(st->req, wr, w_);
  if (!wr.HeaderSent()) co_await wr.WriteHeader(502, 0);
  if (!wr.FinishNow()) co_await wr.Finish();
}

template <class S>
task<> H2Session<S>::WriteLoop() {
  auto self = this->shared_from_this();
  std::string& out = out_;
  while (!dead_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(sess_, &data);
      if (n < 0) {
        dead_ = true;
        break;
      }
      // (The frames SendData wrote are in out already.)
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), size_t(n));
      if (out.size() >= 65536) break;
    }
    if (dead_) break;
    if (!out.empty()) {
      write_wd_->After(p_.cfg.timing.progress);
      auto ec = co_await WriteAll(*s_, asio::buffer(out));
      write_wd_->Clear();
      if (ec) {
        dead_ = true;
        break;
      }
      continue;
    }
    if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) {
      dead_ = true;
      break;
    }
    kick_.expires_at(SteadyTime::max());
    co_await kick_.async_wait(tok);
  }
  writer_done_ = true;
  write_wd_->Stop();
  CloseIO(*s_);
}

template <class S>
task<> H2Session<S>::Run() {
  auto self = this->shared_from_this();
  wd_ = std::make_shared<Watchdog>(ex_);
  S* raw = s_.get();
  wd_->Start([raw] { CancelIO(*raw); });
  write_wd_ = std::make_shared<Watchdog>(ex_);
  write_wd_->Start([raw] { CancelIO(*raw); });

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::OnClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Session::SendData);
  sess_ = NewH2ServerSession(cbs, this, H2Memory::Get());
  nghttp2_session_callbacks_del(cbs);
  asio::co_spawn(ex_, WriteLoop(), asio::detached);

  std::vector<uint8_t> buf(16384);
  bool last_full = false;
  while (!dead_) {
    if (streams_.empty())
      wd_->After(p_.cfg.timing.idle);
    else
      wd_->Clear();
    auto [ec, n] = co_await ReadSome(*s_, asio::buffer(buf), last_full);
    last_full = n == buf.size();
    if (ec) break;
    ssize_t rv = nghttp2_session_mem_recv(sess_, buf.data(), n);
    if (rv < 0) break;
    Kick();
    // The streams just opened start before more are read: a visitor with a
    // burst of requests waits its turn behind the answers already coming.
    co_await asio::post(ex_, asio::use_awaitable);
  }
  dead_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->req.gone.store(true);
    st->Notify();
  }
  streams_.clear();
  Kick();
  wd_->Stop();
  CloseIO(*s_);
}

}  // namespace

template <class S>
task<> ServeHTTP2(Proxy::Impl& p, Worker& w, std::unique_ptr<S> s, Meta meta) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<H2Session<S>>(p, w, std::move(s), std::move(meta), ex);
  co_await session->Run();
}

template task<> ServeHTTP2<TlsSocket>(Proxy::Impl&, Worker&, std::unique_ptr<TlsSocket>, Meta);
template task<> ServeHTTP2<TlsErased>(Proxy::Impl&, Worker&, std::unique_ptr<TlsErased>, Meta);

}  // namespace qv::proxy
