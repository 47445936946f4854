#include "core/remotes/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/fd.h"

namespace qv::remotes {

using base::Result;

namespace {

std::string TLSError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return e ? std::string("tls: ") + buf : "tls: handshake failed";
}

Result<int> Dial(const base::Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::New("lookup " + host + ": " + ::gai_strerror(rc));
  }
  int last = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (ctx.Done()) break;
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (ctx.Done()) return ctx.Error();
  return base::SysErr("dial " + host + ":" + port, last);
}

// Carries bytes between the plain end and TLS until either side ends, or
// until ctx does: then what the caller wrote is still sent, within the
// flush limit, and nothing more is read from it.
void Pump(const base::Context& ctx, SSL_CTX* sctx, SSL* ssl, int net, int plain,
          std::chrono::nanoseconds flush_limit) {
  using Clock = std::chrono::steady_clock;
  // Wakes the poll when ctx ends.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Context::Registration woken = ctx.OnDone([wake] {
    const uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });
  ::fcntl(net, F_SETFL, ::fcntl(net, F_GETFL) | O_NONBLOCK);
  ::fcntl(plain, F_SETFL, ::fcntl(plain, F_GETFL) | O_NONBLOCK);
  constexpr size_t kRoom = 1 << 20;
  std::string to_net, to_plain;
  bool net_open = true, plain_open = true;
  bool want_write_net = false, want_read_net = false;
  // The caller has closed its end; what it wrote may still wait unread.
  bool hung_up = false;
  // Once the caller has closed its end, what it wrote is still sent, but a
  // server that stopped reading gets it only until the limit: the pump must
  // not outlive its caller for ever.
  std::optional<Clock::time_point> flush_until;
  char buf[16384];
  while (net_open && (plain_open || !to_net.empty())) {
    if ((hung_up || !plain_open) && !flush_until) flush_until = Clock::now() + flush_limit;
    if (flush_until && Clock::now() >= *flush_until) break;
    // Read TLS while there is room; SSL_pending covers decrypted bytes
    // that poll can't see.
    if (to_plain.size() < kRoom) {
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          to_plain.append(buf, static_cast<size_t>(n));
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) want_write_net = true;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) net_open = false;
        break;
      }
    }
    while (!to_plain.empty()) {
      ssize_t n = ::send(plain, to_plain.data(), to_plain.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_plain.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      plain_open = false;
      to_plain.clear();
      to_net.clear();
      break;
    }
    if (plain_open && to_net.size() < kRoom) {
      ssize_t n = ::recv(plain, buf, sizeof buf, 0);
      if (n > 0) {
        to_net.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        plain_open = false;
      }
    }
    // The owner closing: what was read from the caller goes, nothing more.
    if (ctx.Done()) plain_open = false;
    while (!to_net.empty()) {
      int n = SSL_write(ssl, to_net.data(), static_cast<int>(std::min<size_t>(to_net.size(), 1 << 14)));
      if (n > 0) {
        to_net.erase(0, static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE) want_write_net = true;
      if (e == SSL_ERROR_WANT_READ) want_read_net = true;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) net_open = false;
      break;
    }
    if (!net_open || (!plain_open && to_net.empty())) break;
    if (SSL_pending(ssl) > 0 && to_plain.size() < kRoom) continue;
    // Each side is asked only for what the pump would act on now: a side
    // that is readable while its queue is full would wake the poll at once
    // and the pump would spin until the other side took its bytes. The
    // caller's close is asked for until seen.
    const bool net_in = to_plain.size() < kRoom || want_read_net;
    const bool plain_in = plain_open && to_net.size() < kRoom;
    const short plain_events = static_cast<short>((plain_in ? POLLIN : 0) | (plain_open && !hung_up ? POLLRDHUP : 0) |
                                                  (!to_plain.empty() ? POLLOUT : 0));
    pollfd p[3] = {{net, static_cast<short>((net_in ? POLLIN : 0) | (want_write_net || !to_net.empty() ? POLLOUT : 0)), 0},
                   // A hung-up end keeps reporting it: left out while there is nothing to do on it.
                   {plain_events == 0 ? -1 : plain, plain_events, 0},
                   // Once woken, the pump only flushes: left out.
                   {ctx.Done() ? -1 : wake, POLLIN, 0}};
    want_write_net = want_read_net = false;
    int wait_ms = 1000;
    if (flush_until)
      wait_ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*flush_until - Clock::now()).count() + 1, 0, 1000));
    if (::poll(p, 3, wait_ms) < 0 && errno != EINTR) break;
    if (p[1].revents & (POLLRDHUP | POLLHUP)) hung_up = true;
  }
  woken = {};
  if (wake >= 0) ::close(wake);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(sctx);
  ::close(net);
  ::shutdown(plain, SHUT_RDWR);
  ::close(plain);
}

}  // namespace

Result<int> OpenTLSStream(const base::Context& ctx, base::TaskGroup& pumps, const std::string& host,
                          const std::string& port, const std::string& ca_pem, std::chrono::nanoseconds flush_limit) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return base::New(TLSError());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  bool trusted = false;
  if (!ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(sctx);
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      trusted |= X509_STORE_add_cert(store, x) == 1;
      X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
  } else {
    trusted = SSL_CTX_set_default_verify_paths(sctx) == 1;
  }
  if (!trusted) {
    SSL_CTX_free(sctx);
    return base::New("tls: no trusted certificates");
  }
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  // The pump retries a write the socket refused from a buffer that may have
  // grown (and moved) meanwhile; without this OpenSSL takes that for a bad
  // retry and the connection is lost whenever the server reads slower than
  // the caller writes.
  SSL_CTX_set_mode(sctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto net = Dial(ctx, host, port);
  if (!net) {
    SSL_CTX_free(sctx);
    return net.error();
  }
  SSL* ssl = SSL_new(sctx);
  in6_addr a6;
  in_addr a4;
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  SSL_set_fd(ssl, *net);
  timeval tv{30, 0};
  ::setsockopt(*net, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(*net, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (SSL_connect(ssl) != 1) {
    std::string why = TLSError();
    SSL_free(ssl);
    SSL_CTX_free(sctx);
    ::close(*net);
    return base::New(why);
  }
  timeval none{0, 0};
  ::setsockopt(*net, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(*net, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    int e = errno;
    SSL_free(ssl);
    SSL_CTX_free(sctx);
    ::close(*net);
    return base::SysErr("socketpair", e);
  }
  pumps.Go("tls pump", [sctx, ssl, net = *net, plain = pair[1], flush_limit](const base::Context& pctx) {
    Pump(pctx, sctx, ssl, net, plain, flush_limit);
  });
  return pair[0];
}

}  // namespace qv::remotes
