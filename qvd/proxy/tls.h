// The proxy's own TLS stream over any of its streams: OpenSSL reads and
// writes records through a pair of buffers the stream owns, so a read that
// can be answered from what already arrived costs no trip through the event
// loop, one receive takes as many records as the kernel holds, and the
// records of one write leave in one send. Included by internal.h only.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "qvd/frontdoor/frontdoor.h"

namespace qv::proxy {

// The server side's settings: one per proxy.
class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* native_handle() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

// The two server contexts' settings: TLS 1.2 at least (with ECDHE and
// AEAD ciphers only; TLS 1.3 as OpenSSL has it), no renegotiation,
// the certificate chosen at each hello (see CertChoice). The visitors'
// context offers "h2" then "http/1.1"; the passed-through relay streams'
// offers "http/1.1" then "acme-tls/1", the authority's validation asking
// for the second alone.
void SetUpHostTls(TlsContext& c);
void SetUpRelayTls(TlsContext& c);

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

// What the hello callback needs of the connection being accepted: the
// choice of its certificate by the names the hello offers, and where their
// parsed forms are kept. Set on the connection for its handshake; null
// clears it.
struct CertChoice {
  const frontdoor::GetCertificateFunc* get;
  CertCache* cache;
};
void SetCertChoice(SSL* ssl, CertChoice* c);

// Ciphertext on its way in and out of one connection.
struct TlsBuffers {
  static constexpr size_t kIn = 32768;
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kIn);
  size_t in_begin = 0, in_end = 0;  // received, not yet taken by OpenSSL
  std::vector<char> out;            // records made, not yet handed to a send
  std::vector<char> sending;        // records of the send under way
  bool flushing = false;            // a send of `sending` is under way

  // Room at the end of `in`, once what is left was moved to its start.
  std::pair<char*, size_t> Room();
};

// An SSL in server mode whose records go through b.
SSL* NewServerTls(SSL_CTX* ctx, TlsBuffers* b);
void FreeTls(SSL* ssl);

// One step of each operation. Each returns what OpenSSL did: > 0 bytes (or
// 1: the handshake is done), 0 when it needs more records from the peer,
// < 0 with ec set when the connection failed (eof: the peer closed it).
int TlsShake(SSL* ssl, error_code& ec);
int TlsRead(SSL* ssl, void* data, size_t size, error_code& ec);
// Turns all of data into records in the out buffer.
error_code TlsWrite(SSL* ssl, const void* data, size_t size);
// Sends what it can of the out buffer at once, without waiting.
void TlsTrySend(int fd, TlsBuffers& b);
// The handshake is over and OpenSSL holds nothing unread: with no
// ciphertext waiting either, a read could only ask for more.
bool TlsIdle(SSL* ssl);

template <class Next>
class TlsStream {
 public:
  TlsStream(Next next, SSL_CTX* ctx) : next_(std::move(next)), ssl_(NewServerTls(ctx, &b_)) {}
  ~TlsStream() { FreeTls(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  Next& next_layer() { return next_; }

  task<error_code> Handshake() {
    for (;;) {
      error_code ec;
      int r = TlsShake(ssl_, ec);
      // The server's flight, or the alert that ends a failed handshake.
      if (auto fec = co_await Flush(); fec && !ec) ec = fec;
      if (ec) co_return ec;
      if (r > 0) co_return error_code{};
      if (auto rec = co_await Fill(false)) co_return rec;
    }
  }

  task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b, bool likely) {
    if (b.size() == 0) co_return std::pair{error_code{}, size_t(0)};
    // Between requests nothing is there to decrypt: wait for records first.
    if (b_.in_begin == b_.in_end && TlsIdle(ssl_))
      if (auto rec = co_await Fill(likely)) co_return std::pair{rec, size_t(0)};
    for (;;) {
      error_code ec;
      int n = TlsRead(ssl_, b.data(), b.size(), ec);
      // A read can make records of its own (a key update's answer); they
      // go now when the kernel has room, else ahead of the next write.
      if (!b_.out.empty() && !b_.flushing) TrySend();
      if (n > 0) co_return std::pair{error_code{}, size_t(n)};
      if (ec) co_return std::pair{ec, size_t(0)};
      if (auto rec = co_await Fill(likely)) co_return std::pair{rec, size_t(0)};
    }
  }

  // Turns bufs into records and sends them at once when the kernel has
  // room. True when that settled it (all sent, or ec set); false when
  // Flush must send the rest.
  bool WriteNow(std::span<const asio::const_buffer> bufs, error_code& ec) {
    for (auto& b : bufs)
      if (b.size() > 0)
        if ((ec = TlsWrite(ssl_, b.data(), b.size()))) return true;
    // Large batches go the way of Flush: one that the kernel takes only in
    // part would be moved down in its buffer and asked for again.
    if (b_.flushing || b_.out.size() > kSendNow) return false;
    TrySend();
    if (!b_.out.empty()) return false;
    Shrink();
    return true;
  }

  task<error_code> WriteAll(std::span<const asio::const_buffer> bufs) {
    error_code ec;
    if (WriteNow(bufs, ec)) co_return ec;
    co_return co_await Flush();
  }

  // Sends every record made so far. Only one send is under way at a time:
  // records a read makes meanwhile queue behind it and go in the same turn.
  // The room of the records sent goes back to the out buffer, so that a
  // connection holds one buffer of any size, not two.
  task<error_code> Flush() {
    while (!b_.out.empty()) {
      b_.sending.swap(b_.out);
      b_.flushing = true;
      auto ec = co_await proxy::WriteAll(next_, asio::buffer(b_.sending));
      b_.flushing = false;
      b_.sending.clear();
      if (b_.out.empty()) b_.out.swap(b_.sending);
      if (ec) co_return ec;
    }
    Shrink();
    co_return error_code{};
  }

 private:
  // More ciphertext from the peer. On a plain socket a read is tried at
  // once when data is likely there, and the wait goes straight to the
  // socket's own read.
  task<error_code> Fill(bool likely) {
    auto [room, size] = b_.Room();
    if (size == 0) co_return error_code(asio::error::no_buffer_space);
    error_code ec;
    size_t n = 0;
    if constexpr (std::is_same_v<Next, Socket>) {
      if (likely) n = RecvNow(next_, asio::buffer(room, size), ec);
      if (n == 0 && !ec) std::tie(ec, n) = co_await next_.async_read_some(asio::buffer(room, size), tok);
    } else {
      std::tie(ec, n) = co_await proxy::ReadSome(next_, asio::buffer(room, size), likely);
    }
    if (n > 0) {
      b_.in_end += n;
      co_return error_code{};
    }
    co_return ec ? ec : error_code(asio::error::eof);
  }

  // A burst (a large answer) does not pin its memory for the connection's life.
  void Shrink() {
    if (b_.out.capacity() > kKeep) std::vector<char>().swap(b_.out);
  }

  void TrySend() {
    if constexpr (std::is_same_v<Next, Socket>) TlsTrySend(next_.native_handle(), b_);
  }

  static constexpr size_t kSendNow = 16384;
  static constexpr size_t kKeep = 98304;  // an HTTP/2 batch of 64 KiB and more, in records
  Next next_;
  TlsBuffers b_;
  SSL* ssl_;
};

template <class S>
inline constexpr bool kIsTls = false;
template <class Next>
inline constexpr bool kIsTls<TlsStream<Next>> = true;

template <class Next>
task<std::pair<error_code, size_t>> ReadSome(TlsStream<Next>& s, asio::mutable_buffer b, bool likely = false) {
  return s.ReadSome(b, likely);
}
template <class Next>
task<error_code> WriteAll(TlsStream<Next>& s, std::span<const asio::const_buffer> bufs) {
  return s.WriteAll(bufs);
}
template <class Next>
task<error_code> WriteAll(TlsStream<Next>& s, asio::const_buffer b) {
  co_return co_await s.WriteAll(std::span<const asio::const_buffer>(&b, 1));
}
template <class Next>
void CancelIO(TlsStream<Next>& s) {
  CancelIO(s.next_layer());
}
template <class Next>
void CloseIO(TlsStream<Next>& s) {
  CloseIO(s.next_layer());
}

}  // namespace qv::proxy
