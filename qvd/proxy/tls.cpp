#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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

TlsContext::TlsContext() : ctx_(SSL_CTX_new(TLS_server_method())) {}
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

// ---- certificates --------------------------------------------------------------

namespace {

int CertIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The offered names of the hello's server_name and ALPN extensions.
frontdoor::ClientHello ReadHello(SSL* ssl) {
  frontdoor::ClientHello h;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) && len > 5) {
    size_t list = (size_t(p[0]) << 8) | p[1];
    if (list + 2 <= len && p[2] == TLSEXT_NAMETYPE_host_name) {
      size_t n = (size_t(p[3]) << 8) | p[4];
      if (n + 5 <= len) h.server_name.assign(reinterpret_cast<const char*>(p + 5), n);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) &&
      len > 2) {
    size_t i = 2;
    while (i < len) {
      size_t n = p[i++];
      if (i + n > len) break;
      h.protocols.emplace_back(reinterpret_cast<const char*>(p + i), n);
      i += n;
    }
  }
  return h;
}

}  // namespace

// A certificate and key as OpenSSL holds them. Reading a key from PEM takes
// thousands of allocations in OpenSSL 3, so each certificate is read once,
// not on every handshake.
struct Parsed {
  std::weak_ptr<const frontdoor::Certificate> src;
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

std::shared_ptr<const Parsed> ParsePEM(const std::shared_ptr<const frontdoor::Certificate>& c) {
  auto out = std::make_shared<Parsed>();
  out->src = c;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(c->chain_pem.data(), int(c->chain_pem.size())),
                                                 BIO_free);
  out->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!out->leaf) return nullptr;
  out->chain = sk_X509_new_null();
  while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(out->chain, more);
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(c->key_pem.data(), int(c->key_pem.size())),
                                                BIO_free);
  out->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!out->key || X509_check_private_key(out->leaf, out->key) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return out;
}

bool UseCertificate(SSL* ssl, const Parsed& c) {
  return SSL_use_certificate(ssl, c.leaf) == 1 && SSL_use_PrivateKey(ssl, c.key) == 1 &&
         SSL_set1_chain(ssl, c.chain) == 1;
}

}  // namespace

std::shared_ptr<const Parsed> CertCache::Get(const std::shared_ptr<const frontdoor::Certificate>& c) {
  auto same = [&](const Parsed& p) { return !p.src.owner_before(c) && !c.owner_before(p.src) && !p.src.expired(); };
  {
    std::lock_guard lk(mu_);
    auto it = read_.find(c.get());
    if (it != read_.end() && same(*it->second)) return it->second;
  }
  auto parsed = ParsePEM(c);
  if (!parsed) return nullptr;
  std::lock_guard lk(mu_);
  // Certificates that were replaced go when the table grows.
  if (read_.size() >= 64)
    std::erase_if(read_, [](const auto& kv) { return kv.second->src.expired(); });
  read_[c.get()] = parsed;
  return parsed;
}

namespace {

int OnHello(SSL* ssl, int* alert, void*) {
  auto* d = static_cast<CertChoice*>(SSL_get_ex_data(ssl, CertIndex()));
  if (!d || !d->get || !*d->get) return SSL_CLIENT_HELLO_ERROR;
  auto cert = (*d->get)(ReadHello(ssl));
  std::shared_ptr<const Parsed> parsed;
  if (cert.has_value() && *cert) parsed = d->cache->Get(*cert);
  if (!parsed || !UseCertificate(ssl, *parsed)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Offers "h2" then "http/1.1", in our order of preference.
int OnALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Passed-through relay streams offer "http/1.1" then "acme-tls/1": the
// authority's validation asks for the second alone.
int OnRelayALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char ours[] = "\x08http/1.1\x0a" "acme-tls/1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2's suites: ECDHE key exchange and an AEAD cipher only. OpenSSL's
// default list also holds the CBC suites, whose padding has been the road
// to one timing attack after another, and suites without forward secrecy.
// TLS 1.3 keeps OpenSSL's own suites, all of them AEAD already.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Every TLS server context of the proxy is set up here, and only here.
void SetUp(TlsContext& c, SSL_client_hello_cb_fn hello, SSL_CTX_alpn_select_cb_func alpn) {
  SSL_CTX* ctx = c.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kTls12Suites);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_client_hello_cb(ctx, hello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, alpn, nullptr);
}

}  // namespace

void SetUpHostTls(TlsContext& c) { SetUp(c, OnHello, OnALPN); }
void SetUpRelayTls(TlsContext& c) { SetUp(c, OnHello, OnRelayALPN); }
void SetCertChoice(SSL* ssl, CertChoice* c) { SSL_set_ex_data(ssl, CertIndex(), c); }

}  // namespace qv::proxy
