// The proxy's wire: the network library's names as the proxy uses them,
// deadlines on streams, and reads and writes that skip the event loop when
// the kernel can settle them at once. Included only by this folder's .cpp
// files, through internal.h.
#pragma once

#include <sys/uio.h>

#include <array>
#include <functional>
#include <memory>
#include <span>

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

#include "qvd/frontdoor/frontdoor.h"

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

}  // namespace qv::proxy
