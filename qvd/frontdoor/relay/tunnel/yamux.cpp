/*
 * Splits one transport connection into many streams and joins them again. A single read loop takes
 * a header, then any body, and passes the bytes to a stream's buffer or waiting read. Everything
 * that goes out passes through one first-in, first-out queue that writes one frame at a time. A
 * session and its streams share the session's mutex, so users' handlers are posted to the loop
 * instead of being called under it, where they could deadlock by calling back in. Whatever ends a
 * session goes through CloseLocked, which tells everyone still waiting.
 */
#include "qvd/frontdoor/relay/tunnel/yamux.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qvd/frontdoor/relay/tunnel/loop.h"

namespace qv::tunnel::yamux {

namespace asio = boost::asio;

const base::Err ErrSessionClosed = base::New("yamux: session closed");
const base::Err ErrRemoteGoAway = base::New("yamux: remote end is not accepting connections");
const base::Err ErrTimeout = base::New("yamux: i/o deadline reached");

namespace {

// These reasons reach a caller only through CloseError; Open, Accept and Ping report
// ErrSessionClosed on an ended session whatever ended it.
const base::Err ErrProtocol = base::New("yamux: protocol error");
const base::Err ErrRecvWindow = base::New("yamux: receive window exceeded");
const base::Err ErrKeepalive = base::New("yamux: keepalive timeout");
const base::Err ErrRemoteEnded = base::New("yamux: the peer ended the session");

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtoErr = 1, kInternalErr = 2 };

constexpr size_t kHeader = 12;
// Data frames are cut to this so that one large write doesn't hold the
// connection while other streams wait.
constexpr uint32_t kMaxFrameData = 64 * 1024;

void Put16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}
// The highest byte goes first whatever the host's own order: 65536 becomes the bytes 0, 1, 0, 0.
void Put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The bytes are made unsigned 32-bit values before the large shifts; as a plain int, a first byte
// of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// length is passed apart from n because only a data frame uses it for the body's size: a ping puts
// its id there, a window update its increment and a go-away its code. The body is copied, so the
// frame doesn't depend on the caller's buffer.
std::string Frame(Type t, uint16_t flags, uint32_t id, uint32_t length, const void* body = nullptr, size_t n = 0) {
  std::string f(kHeader + n, '\0');
  f[0] = 0;
  f[1] = char(t);
  Put16(&f[2], flags);
  Put32(&f[4], id);
  Put32(&f[8], length);
  if (n) std::memcpy(&f[kHeader], body, n);
  return f;
}

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

class SessionImpl;

// One stream's state, guarded by the session's mutex. s_ keeps the session alive for as long as
// someone holds the stream, while streams_ points back at the stream; that cycle is broken when
// the stream is removed or the session closes.
class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> s, uint32_t id, uint32_t window);
  uint32_t ID() const override { return id_; }
  void AsyncRead(void* data, std::size_t size, Handler h) override;
  void AsyncWrite(const void* data, std::size_t size, Handler h) override;
  void Close() override;
  void CloseWrite() override;
  void Reset() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  void SetReadDeadline(Time t) override { Arm(true, t); }
  void SetWriteDeadline(Time t) override { Arm(false, t); }

 private:
  friend class SessionImpl;
  void Arm(bool read, Time t);
  // Each of these runs under the session's lock.
  void TryRead();
  void TryWrite();
  void FailAll(std::error_code ec);
  uint16_t TakeFlags();
  void SendWindowUpdate(uint16_t extra);
  void MaybeRemove();
  void HalfCloseLocked();

  std::shared_ptr<SessionImpl> s_;
  const uint32_t id_;
  // Received bytes; those before roff_ have been delivered already. The unread rest and
  // recv_window_ together never exceed max_stream_window, which bounds what a slow reader can make
  // us hold.
  std::string rbuf_;
  size_t roff_ = 0;
  uint32_t recv_window_;
  // What the peer still lets us send. It starts at kInitialWindow whatever max_stream_window says,
  // since that option governs only what we grant.
  uint32_t send_window_ = kInitialWindow;
  bool syn_pending_ = false;  // our SYN still to go out with the first frame
  bool ack_pending_ = false;  // our ACK still to go out
  bool acked_ = false;
  bool local_fin_ = false, remote_fin_ = false, reset_ = false, user_closed_ = false;
  // The session no longer finds the stream by its id. The object lives on for whoever holds it,
  // and bytes that arrived before both halves finished can still be read.
  bool removed_ = false;
  void* rdata_ = nullptr;
  size_t rsize_ = 0;
  // A set handler means that a read is pending. Completing one therefore assigns nullptr after the
  // move, because a moved-from std::function is left in an unspecified state and might still test
  // as set.
  Handler rh_;
  const void* wdata_ = nullptr;
  size_t wsize_ = 0;
  Handler wh_;
  bool writing_ = false;  // a data frame of this stream is in the write queue
  asio::steady_timer rtimer_{Loop()}, wtimer_{Loop()}, otimer_{Loop()}, ctimer_{Loop()};  // open and close limits
  bool rexpired_ = false, wexpired_ = false;
};

// mu_ guards the session and its streams. The frame handlers, the write queue and the methods
// named Locked expect it to be held. The transport must not complete a read or write from inside
// AsyncRead or AsyncWrite: these can be started with mu_ held, and their handlers take it.
class SessionImpl : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<frontdoor::Stream> tr, bool client, Options o)
      : tr_(std::move(tr)), client_(client), o_(o), next_id_(client ? 1 : 2) {}

  void Start() {
    ReadHeader();
    if (o_.keepalive) ScheduleKeepalive();
  }

  base::Result<std::shared_ptr<Stream>> Open() override {
    std::lock_guard lk(mu_);
    if (closed_) return tl::unexpected(ErrSessionClosed);
    if (remote_goaway_) return tl::unexpected(ErrRemoteGoAway);
    uint32_t id = next_id_;
    next_id_ += 2;
    auto st = std::make_shared<StreamImpl>(shared_from_this(), id, o_.max_stream_window);
    streams_[id] = st;
    st->syn_pending_ = true;
    // A fresh stream has no room to give back, so this sends an increment of 0 whose purpose is to
    // carry the SYN.
    st->SendWindowUpdate(0);
    st->otimer_.expires_after(o_.stream_open_timeout);
    // The timer belongs to the stream, so its handler holds only a weak pointer. The locked st is
    // declared before the lock and so outlives it, which keeps the session and its mutex alive
    // through the unlock.
    st->otimer_.async_wait([w = std::weak_ptr<StreamImpl>(st)](boost::system::error_code ec) {
      auto st = w.lock();
      if (ec || !st) return;
      std::unique_lock lk(st->s_->mu_);
      if (!st->acked_ && !st->removed_) st->s_->CloseLocked(ErrTimeout);
    });
    return st;
  }

  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx) override {
    // Taking and releasing mu_ before the notify puts the waiter either before its ctx.Done()
    // check or already inside wait. Without that the wake-up could fall between the two and be
    // lost. The callback is registered before this method locks mu_, as it needs the mutex itself.
    auto reg = ctx.OnDone([self = shared_from_this()] {
      { std::lock_guard lk(self->mu_); }
      self->cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (!accept_q_.empty()) {
        auto st = accept_q_.front();
        accept_q_.pop_front();
        // The peer can reset a stream while it is still queued. One that it merely finished is
        // handed out as usual, with its data.
        if (st->removed_) continue;
        // The ACK goes out on acceptance, not when the SYN arrives, so the peer's wait for it
        // includes the time spent in this queue.
        st->ack_pending_ = true;
        st->SendWindowUpdate(0);
        return std::shared_ptr<Stream>(st);
      }
      if (closed_) return tl::unexpected(ErrSessionClosed);
      if (ctx.Done()) return tl::unexpected(ctx.Error());
      cv_.wait(lk);
    }
  }

  base::Result<std::chrono::nanoseconds> Ping(const base::Context& ctx) override {
    struct Wait {
      bool done = false;
      base::Err err;
    };
    auto w = std::make_shared<Wait>();
    auto start = std::chrono::steady_clock::now();
    auto reg = ctx.OnDone([self = shared_from_this()] {
      { std::lock_guard lk(self->mu_); }
      self->cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    if (closed_) return tl::unexpected(ErrSessionClosed);
    // The callback runs with mu_ held, from OnHeader or CloseLocked. A raw self is enough because
    // the session owns pings_; a shared pointer stored there would make the session keep itself
    // alive.
    uint32_t id = StartPingLocked([self = this, w](base::Err err) {
      w->done = true;
      w->err = err;
      self->cv_.notify_all();
    });
    while (!w->done && !ctx.Done()) cv_.wait(lk);
    if (!w->done) {
      // The answer may never come, and the entry would then stay in pings_ until the session ends.
      pings_.erase(id);
      return tl::unexpected(ctx.Error());
    }
    if (w->err) return tl::unexpected(w->err);
    return std::chrono::steady_clock::now() - start;
  }

  base::Status GoAway() override {
    std::lock_guard lk(mu_);
    if (closed_) return tl::unexpected(ErrSessionClosed);
    local_goaway_ = true;
    Enqueue(Frame(kGoAway, 0, 0, kNormal));
    return {};
  }

  void Close() override {
    std::lock_guard lk(mu_);
    CloseLocked({});
  }

  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void OnClose(std::function<void()> f) override {
    std::lock_guard lk(mu_);
    if (closed_) {
      asio::post(Loop(), std::move(f));
      return;
    }
    on_close_.push_back(std::move(f));
  }

  base::Err CloseError() const override {
    std::lock_guard lk(mu_);
    return close_err_;
  }

  int NumStreams() const override {
    std::lock_guard lk(mu_);
    return int(streams_.size());
  }

 private:
  friend class StreamImpl;

  struct Out {
    std::string bytes;
    std::function<void(std::error_code)> done;
  };

  // The first call wins and its reason is kept. Later ones do nothing, including those set off by
  // the transport failing because we closed it. The caller must hold a reference to the session,
  // since dropping the streams here may drop others.
  void CloseLocked(base::Err why) {
    if (closed_) return;
    closed_ = true;
    close_err_ = why;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
      st->removed_ = true;
      st->FailAll(Errc(std::errc::connection_aborted));
      st->otimer_.cancel();
    }
    accept_q_.clear();
    // These callbacks run at once, and none may add or erase a ping while the loop walks the map.
    // The keepalive's callback respects this by scheduling its next round only when there is no
    // error.
    for (auto& [id, f] : pings_) f(ErrSessionClosed);
    pings_.clear();
    for (auto& o : outq_)
      if (o.done) asio::post(Loop(), [d = std::move(o.done)] { d(Errc(std::errc::connection_aborted)); });
    outq_.clear();
    // The frame on the wire keeps its bytes until the transport lets go of
    // them; its writer learns the end now.
    if (cur_.done) {
      asio::post(Loop(), [d = std::move(cur_.done)] { d(Errc(std::errc::connection_aborted)); });
      cur_.done = nullptr;
    }
    keepalive_.cancel();
    tr_->Close();
    for (auto& f : on_close_) asio::post(Loop(), std::move(f));
    on_close_.clear();
    cv_.notify_all();
  }

  uint32_t StartPingLocked(std::function<void(base::Err)> f) {
    uint32_t id = ++ping_id_;
    pings_[id] = std::move(f);
    Enqueue(Frame(kPing, kSYN, 0, id));
    return id;
  }

  void ScheduleKeepalive() {
    keepalive_.expires_after(o_.keepalive_interval);
    keepalive_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
      auto answered = std::make_shared<bool>(false);
      // The next round is scheduled only by an answer, so there is at most one keepalive ping
      // outstanding. With the defaults it goes out 30 s after the previous answer, and the session
      // ends if 10 s more pass without a reply.
      uint32_t id = self->StartPingLocked([self = self.get(), answered](base::Err err) {
        *answered = true;
        if (!err) self->ScheduleKeepalive();
      });
      auto t = std::make_shared<asio::steady_timer>(Loop());
      t->expires_after(self->o_.write_timeout);
      // The handler holds t, which keeps the timer alive until it fires. An answer doesn't cancel
      // it; the handler then finds answered set and leaves the session alone.
      t->async_wait([w, t, answered, id](boost::system::error_code) {
        auto self = w.lock();
        if (!self) return;
        std::lock_guard lk(self->mu_);
        if (*answered) return;
        self->pings_.erase(id);
        self->CloseLocked(ErrKeepalive);
      });
    });
  }

  // The write queue: one frame on the transport at a time, each bounded by
  // the write time-out.
  void Enqueue(std::string bytes, std::function<void(std::error_code)> done = {}) {
    // A done callback may take mu_, as a stream's does, and the caller holds it here, so even this
    // immediate failure is posted.
    if (closed_) {
      if (done) asio::post(Loop(), [done] { done(Errc(std::errc::connection_aborted)); });
      return;
    }
    outq_.push_back({std::move(bytes), std::move(done)});
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (outq_.empty() || closed_) {
      // An idle connection has no write to time out.
      if (writing_ && !closed_) tr_->SetWriteDeadline({});
      writing_ = false;
      return;
    }
    writing_ = true;
    cur_ = std::move(outq_.front());
    outq_.pop_front();
    off_ = 0;
    // One limit covers the whole frame. WriteSome doesn't renew it after a partial write, so a
    // connection that takes a few bytes now and then still runs into it.
    tr_->SetWriteDeadline(std::chrono::steady_clock::now() + o_.write_timeout);
    WriteSome();
  }

  void WriteSome() {
    // The handler's self keeps cur_.bytes alive during the write. After a partial write off_ marks
    // the rest: if 50 bytes of a 76-byte frame went out, the next call offers the last 26.
    tr_->AsyncWrite(cur_.bytes.data() + off_, cur_.bytes.size() - off_,
                    [self = shared_from_this()](std::error_code ec, size_t n) {
                      std::lock_guard lk(self->mu_);
                      if (ec) {
                        // CloseLocked has already told this frame's writer, so there is nobody
                        // left to notify.
                        if (self->closed_) return;
                        if (self->cur_.done) asio::post(Loop(), [d = std::move(self->cur_.done), ec] { d(ec); });
                        self->cur_ = {};
                        self->writing_ = false;
                        self->CloseLocked(ec == std::errc::timed_out ? ErrTimeout : ErrSessionClosed);
                        return;
                      }
                      self->off_ += n;
                      if (self->off_ < self->cur_.bytes.size()) return self->WriteSome();
                      if (self->cur_.done) asio::post(Loop(), [d = std::move(self->cur_.done)] { d({}); });
                      self->cur_ = {};
                      self->WriteNext();
                    });
  }

  // Reads exactly n bytes into p, then calls then() under the lock.
  void ReadFull(uint8_t* p, size_t n, std::function<void()> then) {
    // A header that arrives as 5 and then 7 bytes takes n from 12 to 7 to 0 and ends up here. This
    // branch locks mu_, so a caller that already holds it must ask for at least one byte.
    if (n == 0) {
      std::lock_guard lk(mu_);
      if (!closed_) then();
      return;
    }
    tr_->AsyncRead(p, n, [self = shared_from_this(), p, n, then = std::move(then)](std::error_code ec, size_t got) mutable {
      if (ec) {
        std::lock_guard lk(self->mu_);
        // After our own Close the failed read is only the echo of it; it
        // may come as late as the program's exit, when the error values
        // are gone.
        if (self->closed_) return;
        self->CloseLocked(ec == frontdoor::ErrEOF() ? ErrRemoteEnded : ErrSessionClosed);
        return;
      }
      self->ReadFull(p + got, n - got, std::move(then));
    });
  }

  void ReadHeader() {
    ReadFull(hdr_.data(), kHeader, [this] { OnHeader(); });
  }

  // The peer broke the protocol: what follows is out of step, so the
  // session ends here.
  void Protocol(base::Err why) { CloseLocked(why); }

  void OnHeader() {
    const uint8_t* h = hdr_.data();
    if (h[0] != 0) return Protocol(ErrProtocol);
    uint8_t type = h[1];
    uint16_t flags = Get16(h + 2);
    uint32_t id = Get32(h + 4);
    uint32_t len = Get32(h + 8);
    switch (type) {
      case kData:
      case kWindowUpdate:
        return OnStreamFrame(type, flags, id, len);
      case kPing:
        if (flags & kSYN) {
          // The reply repeats the ping's id, which travels in the length field, so that the sender
          // can match it in its own table.
          Enqueue(Frame(kPing, kACK, 0, len));
        } else if (flags & kACK) {
          auto it = pings_.find(len);
          if (it != pings_.end()) {
            auto f = std::move(it->second);
            // The entry goes before the callback runs, so a repeated answer finds nothing to call.
            pings_.erase(it);
            f({});
          }
        }
        return ReadHeader();
      case kGoAway:
        // A normal go-away only stops Open; existing streams and the read loop carry on. Any other
        // code ends the session.
        if (len == kNormal) {
          remote_goaway_ = true;
          return ReadHeader();
        }
        return CloseLocked(ErrRemoteGoAway);
      default:
        return Protocol(ErrProtocol);
    }
  }

  void OnStreamFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
    std::shared_ptr<StreamImpl> st;
    auto it = streams_.find(id);
    if (it != streams_.end()) st = it->second;
    if (flags & kSYN) {
      // A new id must be unused, nonzero and of the peer's parity. On a client, a SYN for id 3
      // gives true == true and is refused, as odd ids are ours; id 4 passes.
      if (st || id == 0 || (id % 2 == 1) == client_) return Protocol(ErrProtocol);
      // The refusal needs only the id. st stays empty, so a body that comes with this SYN is still
      // read and then dropped below.
      if (local_goaway_ || int(accept_q_.size()) >= o_.accept_backlog) {
        Enqueue(Frame(kWindowUpdate, kRST, id, 0));
      } else {
        st = std::make_shared<StreamImpl>(shared_from_this(), id, o_.max_stream_window);
        st->acked_ = true;
        streams_[id] = st;
        accept_q_.push_back(st);
        cv_.notify_all();
      }
    }
    if (st && (flags & kACK)) {
      st->acked_ = true;
      st->otimer_.cancel();
    }
    if (type == kWindowUpdate) {
      if (st) {
        st->send_window_ += len;
        st->TryWrite();
      }
      return AfterFlags(st, flags);
    }
    // Data: the body follows; bytes for a stream we no longer know are
    // read and dropped so the connection stays in step. No window we grant
    // is larger than max_stream_window, so neither is any honest frame:
    // a larger one for an unknown stream would have us hold up to 4 GiB.
    if (len > (st ? st->recv_window_ : o_.max_stream_window)) return Protocol(ErrRecvWindow);
    body_.resize(len);
    // ReadFull with 0 bytes would lock mu_ a second time on this thread, which already holds it.
    if (len == 0) return AfterFlags(st, flags);
    ReadFull(reinterpret_cast<uint8_t*>(body_.data()), len, [this, st, flags, len] {
      // The stream may have been removed while the body was arriving. If it wasn't, the
      // subtraction can't wrap: len was checked against recv_window_, which can only have grown
      // since.
      if (st && !st->removed_) {
        st->recv_window_ -= len;
        if (st->user_closed_ || st->reset_) {
          st->SendWindowUpdate(0);  // nobody reads: hand the room straight back
        } else {
          st->rbuf_.append(body_);
          st->TryRead();
        }
      }
      AfterFlags(st, flags);
    });
  }

  // Flags take effect after the body, so data that shares a frame with a FIN is delivered before
  // the end of the stream. The next header is requested only here, once the body is used up, which
  // is why one hdr_ and one body_ are enough.
  void AfterFlags(const std::shared_ptr<StreamImpl>& st, uint16_t flags) {
    if (st && !st->removed_) {
      if (flags & kRST) {
        st->reset_ = true;
        st->FailAll(Errc(std::errc::connection_reset));
        st->removed_ = true;
        streams_.erase(st->id_);
      } else if (flags & kFIN) {
        st->remote_fin_ = true;
        st->TryRead();
        st->MaybeRemove();
      }
    }
    if (!closed_) ReadHeader();
  }

  std::shared_ptr<frontdoor::Stream> tr_;
  const bool client_;
  const Options o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint32_t next_id_;
  std::map<uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> accept_q_;
  bool closed_ = false;
  base::Err close_err_;
  bool local_goaway_ = false, remote_goaway_ = false;
  std::vector<std::function<void()>> on_close_;
  uint32_t ping_id_ = 0;
  std::map<uint32_t, std::function<void(base::Err)>> pings_;
  asio::steady_timer keepalive_{Loop()};
  std::deque<Out> outq_;
  Out cur_;
  size_t off_ = 0;
  bool writing_ = false;
  std::array<uint8_t, kHeader> hdr_{};
  std::string body_;
};

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> s, uint32_t id, uint32_t window)
    : s_(std::move(s)), id_(id), recv_window_(window) {}

std::string StreamImpl::LocalAddr() const { return s_->tr_->LocalAddr(); }
std::string StreamImpl::RemoteAddr() const { return s_->tr_->RemoteAddr(); }

// Hands out a pending SYN or ACK once, to whichever frame of the stream is built first.
uint16_t StreamImpl::TakeFlags() {
  uint16_t f = 0;
  if (syn_pending_) f |= kSYN;
  if (ack_pending_) f |= kACK;
  syn_pending_ = ack_pending_ = false;
  return f;
}

// Widens the peer's window by what the reader has taken, once that is at
// least half the window (or when flags must go out anyway).
void StreamImpl::SendWindowUpdate(uint16_t extra) {
  uint16_t flags = TakeFlags() | extra;
  uint32_t max = s_->o_.max_stream_window;
  uint32_t buffered = uint32_t(rbuf_.size() - roff_);
  uint32_t room = max - std::min(max, buffered);
  // With a maximum of 262144 and nothing unread, a window worn down to 200000 gives a delta of
  // 62144, below the 131072 threshold, so nothing is sent. At 100000 the delta is 162144 and goes
  // out. Waiting for half the window avoids a frame for every small read.
  uint32_t delta = room > recv_window_ ? room - recv_window_ : 0;
  if (delta < max / 2 && flags == 0) return;
  recv_window_ += delta;
  s_->Enqueue(Frame(kWindowUpdate, flags, id_, delta));
}

void StreamImpl::AsyncRead(void* data, std::size_t size, Handler h) {
  std::lock_guard lk(s_->mu_);
  if (rh_) {
    asio::post(Loop(), [h] { h(Errc(std::errc::operation_in_progress), 0); });
    return;
  }
  rdata_ = data;
  rsize_ = size;
  rh_ = std::move(h);
  TryRead();
}

// The order of the tests matters: unread bytes come before a reset, the peer's FIN or an expired
// deadline, so a reader gets what arrived before it learns of the end. Only the user's own close
// comes ahead of them.
void StreamImpl::TryRead() {
  if (!rh_) return;
  std::error_code ec;
  size_t n = 0;
  size_t avail = rbuf_.size() - roff_;
  if (user_closed_) {
    ec = Errc(std::errc::bad_file_descriptor);
  } else if (avail > 0 && rsize_ > 0) {
    n = std::min(avail, rsize_);
    std::memcpy(rdata_, rbuf_.data() + roff_, n);
    roff_ += n;
    if (roff_ == rbuf_.size()) {
      rbuf_.clear();
      // Delivered bytes are cut off only once they pass 64 KiB, because each erase moves the
      // unread rest to the front.
      roff_ = 0;
    } else if (roff_ > 64 * 1024) {
      rbuf_.erase(0, roff_);
      roff_ = 0;
    }
    // After the peer's FIN no more data is due, so there is no room worth granting.
    if (!removed_ && !remote_fin_) SendWindowUpdate(0);
  } else if (reset_) {
    ec = Errc(std::errc::connection_reset);
  } else if (remote_fin_) {
    ec = frontdoor::ErrEOF();
  } else if (removed_) {
    ec = Errc(std::errc::connection_aborted);
  } else if (rexpired_) {
    ec = Errc(std::errc::timed_out);
  } else {
    return;  // waits for data
  }
  asio::post(Loop(), [h = std::move(rh_), ec, n] { h(ec, n); });
  rh_ = nullptr;
}

void StreamImpl::AsyncWrite(const void* data, std::size_t size, Handler h) {
  std::lock_guard lk(s_->mu_);
  if (wh_) {
    asio::post(Loop(), [h] { h(Errc(std::errc::operation_in_progress), 0); });
    return;
  }
  // Only the pointer is kept. The bytes are copied when TryWrite builds the frame, which may be
  // much later if the window is 0, so the buffer must stay valid until the handler runs.
  wdata_ = data;
  wsize_ = size;
  wh_ = std::move(h);
  TryWrite();
}

// One AsyncWrite sends at most one frame, so its handler can report less than was asked: 100000
// bytes against a full window go out as 65536, and the caller has to write the other 34464 itself.
void StreamImpl::TryWrite() {
  if (!wh_ || writing_) return;
  std::error_code ec;
  if (reset_) ec = Errc(std::errc::connection_reset);
  else if (local_fin_ || user_closed_) ec = Errc(std::errc::broken_pipe);
  else if (removed_) ec = Errc(std::errc::connection_aborted);
  else if (wexpired_) ec = Errc(std::errc::timed_out);
  if (ec) {
    asio::post(Loop(), [h = std::move(wh_), ec] { h(ec, 0); });
    wh_ = nullptr;
    return;
  }
  if (wsize_ == 0) {
    asio::post(Loop(), [h = std::move(wh_)] { h({}, 0); });
    wh_ = nullptr;
    return;
  }
  if (send_window_ == 0) return;  // a window update wakes us
  uint32_t n = uint32_t(std::min<size_t>({wsize_, send_window_, kMaxFrameData}));
  send_window_ -= n;
  writing_ = true;
  // The handler completes once the frame is on the connection, so a writer
  // that outpaces the connection waits instead of filling memory.
  s_->Enqueue(Frame(kData, TakeFlags(), id_, n, wdata_, n), [self = shared_from_this(), n](std::error_code ec) {
    std::lock_guard lk(self->s_->mu_);
    // wh_ stayed set while the frame was queued, which made a second AsyncWrite fail as in
    // progress. If the session ends first, this callback still runs, with an error, and completes
    // the write.
    self->writing_ = false;
    if (!self->wh_) return;
    auto h = std::move(self->wh_);
    self->wh_ = nullptr;
    asio::post(Loop(), [h = std::move(h), ec, n] { h(ec, ec ? 0 : n); });
  });
}

void StreamImpl::FailAll(std::error_code ec) {
  if (rh_) {
    asio::post(Loop(), [h = std::move(rh_), ec] { h(ec, 0); });
    rh_ = nullptr;
  }
  // A write whose frame is already queued is left to that frame's own callback.
  if (wh_ && !writing_) {
    asio::post(Loop(), [h = std::move(wh_), ec] { h(ec, 0); });
    wh_ = nullptr;
  }
  rtimer_.cancel();
  wtimer_.cancel();
  ctimer_.cancel();
}

void StreamImpl::MaybeRemove() {
  if (removed_ || !(local_fin_ && remote_fin_)) return;
  removed_ = true;
  otimer_.cancel();
  ctimer_.cancel();
  s_->streams_.erase(id_);
}

void StreamImpl::Close() {
  std::lock_guard lk(s_->mu_);
  if (user_closed_) return;
  user_closed_ = true;
  // Unread bytes are dropped before HalfCloseLocked, so a window update that carries the FIN
  // counts their room as free again.
  rbuf_.clear();
  roff_ = 0;
  FailAll(Errc(std::errc::bad_file_descriptor));
  HalfCloseLocked();
}

void StreamImpl::CloseWrite() {
  std::lock_guard lk(s_->mu_);
  HalfCloseLocked();
}

void StreamImpl::HalfCloseLocked() {
  if (local_fin_ || removed_ || s_->closed_) return;
  local_fin_ = true;
  if (wh_ && !writing_) {
    asio::post(Loop(), [h = std::move(wh_)] { h(Errc(std::errc::broken_pipe), 0); });
    wh_ = nullptr;
  }
  // The queue keeps its order, so the FIN follows any data frame of this stream that is already
  // waiting.
  SendWindowUpdate(kFIN);
  MaybeRemove();
  if (removed_) return;
  // A peer that never closes its half would keep the stream for ever.
  ctimer_.expires_after(s_->o_.stream_close_timeout);
  ctimer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    // Reset locks mu_ itself, so this handler must not hold it.
    self->Reset();
  });
}

void StreamImpl::Reset() {
  std::lock_guard lk(s_->mu_);
  // Set even on a stream that is already removed, so that later reads fail instead of returning
  // leftover bytes.
  user_closed_ = true;
  if (removed_) return;
  reset_ = true;
  FailAll(Errc(std::errc::connection_reset));
  removed_ = true;
  otimer_.cancel();
  s_->streams_.erase(id_);
  // Data the peer sent before it sees this RST meets an unknown id and is read and dropped in
  // OnStreamFrame.
  if (!s_->closed_) s_->Enqueue(Frame(kWindowUpdate, uint16_t(TakeFlags() | kRST), id_, 0));
}

// Setting a deadline clears an earlier expiry, so a stream that timed out can be used again. A
// zero time means no limit, and one already past fails a waiting read at once.
void StreamImpl::Arm(bool read, Time t) {
  std::lock_guard lk(s_->mu_);
  auto& timer = read ? rtimer_ : wtimer_;
  (read ? rexpired_ : wexpired_) = false;
  timer.cancel();
  if (t == Time{}) return;
  auto fire = [w = weak_from_this(), read](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    std::lock_guard lk(self->s_->mu_);
    (read ? self->rexpired_ : self->wexpired_) = true;
    if (read) {
      self->TryRead();
    } else if (self->wh_ && !self->writing_) {
      // The deadline ends a write that still waits for window; one whose frame is queued runs on.
      self->TryWrite();
    }
  };
  if (t <= std::chrono::steady_clock::now()) {
    (read ? rexpired_ : wexpired_) = true;
    if (read) TryRead();
    else TryWrite();
    return;
  }
  timer.expires_at(t);
  timer.async_wait(std::move(fire));
}

}  // namespace

std::shared_ptr<Session> Session::Client(std::shared_ptr<frontdoor::Stream> transport, Options opts) {
  auto s = std::make_shared<SessionImpl>(std::move(transport), true, opts);
  // Start is separate from the constructor because its handlers use shared_from_this and
  // weak_from_this, which work only once a shared_ptr owns the session.
  s->Start();
  return s;
}

std::shared_ptr<Session> Session::Server(std::shared_ptr<frontdoor::Stream> transport, Options opts) {
  auto s = std::make_shared<SessionImpl>(std::move(transport), false, opts);
  s->Start();
  return s;
}

}  // namespace qv::tunnel::yamux
