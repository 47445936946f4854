#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

#include "qvd/proxy/internal.h"

namespace qv::proxy {

namespace {

TlsBuffers* Of(BIO* bio) { return static_cast<TlsBuffers*>(BIO_get_data(bio)); }

int BioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* b = Of(bio);
  size_t have = b->in_end - b->in_begin;
  if (have == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(have, size_t(len));
  std::memcpy(out, b->in.get() + b->in_begin, n);
  b->in_begin += n;
  if (b->in_begin == b->in_end) b->in_begin = b->in_end = 0;
  return int(n);
}

int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto& out = Of(bio)->out;
  out.insert(out.end(), data, data + len);
  return len;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // OpenSSL flushes after each flight; the stream's own Flush sends it.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-proxy-tls");
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, BioCreate);
    return bm;
  }();
  return m;
}

// A call's failure is read from the thread's error queue, so the queue
// must be empty before it. Emptying an empty queue walks all its places;
// looking costs a fraction of that, and the queue is nearly always empty.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// What a failed OpenSSL call means for the connection; 0 when it only
// needs more records.
int Failure(SSL* ssl, int ret, error_code& ec) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (unsigned long code = ERR_get_error()) {
    ec = error_code(int(code), asio::error::get_ssl_category());
    ERR_clear_error();
  } else {
    ec = asio::ssl::error::stream_truncated;
  }
  return -1;
}

}  // namespace

TlsContext::TlsContext() : ctx_(SSL_CTX_new(TLS_server_method())) {
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
}
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::pair<char*, size_t> TlsBuffers::Room() {
  if (in_begin > 0) {
    std::memmove(in.get(), in.get() + in_begin, in_end - in_begin);
    in_end -= in_begin;
    in_begin = 0;
  }
  return {in.get() + in_end, kIn - in_end};
}

SSL* NewServerTls(SSL_CTX* ctx, TlsBuffers* b) {
  SSL* ssl = SSL_new(ctx);
  BIO* bio = BIO_new(Method());
  BIO_set_data(bio, b);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // The record buffers stay with the connection between requests: freeing
  // and taking them again for every record costs more than the memory.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return ssl;
}

void FreeTls(SSL* ssl) { SSL_free(ssl); }

bool TlsIdle(SSL* ssl) { return SSL_is_init_finished(ssl) && !SSL_has_pending(ssl); }

int TlsShake(SSL* ssl, error_code& ec) {
  ClearErrors();
  int r = SSL_do_handshake(ssl);
  return r == 1 ? 1 : Failure(ssl, r, ec);
}

int TlsRead(SSL* ssl, void* data, size_t size, error_code& ec) {
  ClearErrors();
  int n = SSL_read(ssl, data, int(std::min<size_t>(size, INT_MAX)));
  return n > 0 ? n : Failure(ssl, n, ec);
}

error_code TlsWrite(SSL* ssl, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ClearErrors();
    int chunk = int(std::min<size_t>(size, INT_MAX));
    int n = SSL_write(ssl, p, chunk);
    if (n <= 0) {
      // The sink never refuses, so any failure ends the connection.
      error_code ec;
      if (Failure(ssl, n, ec) == 0) ec = asio::ssl::error::stream_truncated;
      return ec;
    }
    p += n;
    size -= size_t(n);
  }
  return {};
}

void TlsTrySend(int fd, TlsBuffers& b) {
  ssize_t n;
  do n = ::send(fd, b.out.data(), b.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n > 0) b.out.erase(b.out.begin(), b.out.begin() + n);
}

}  // namespace qv::proxy
