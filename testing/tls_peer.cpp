/*
 * Serves TLS on a loopback socket from one background thread, one connection and one request at a
 * time. The constructor sets up the certificate, context and listener before starting the thread,
 * since Serve uses them without a lock. Only the list of request heads is shared under a mutex.
 * The destructor wakes the thread, joins it, then frees what it was using.
 */
#include "testing/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "testing/cert.h"

namespace qv::testing {

struct TLSPeer::State {
  std::function<void(const Send&)> answer;
  TestCert cert;
  SSL_CTX* tls = nullptr;
  int listener = -1;
  int port = 0;
  std::thread th;
  mutable std::mutex mu;  // guards heads
  std::vector<std::string> heads;

  void Serve() {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting down the listener in the destructor makes accept4 fail, which ends the thread.
      if (c < 0) return;
      // A silent client would otherwise block the only thread, and so the destructor's join; each
      // receive waits at most five seconds.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(tls);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string seen;
        char b[4096];
        while (seen.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, b, sizeof b);
          if (n <= 0) break;
          seen.append(b, size_t(n));
        }
        {
          std::lock_guard lk(mu);
          // Stored before the answer goes out, so a client holding its answer finds its head in
          // Heads(). If the read ended before a blank line, find gives npos and the whole partial
          // text is kept.
          heads.push_back(seen.substr(0, seen.find("\r\n\r\n")));
        }
        answer([ssl](std::string_view bytes) { SSL_write(ssl, bytes.data(), int(bytes.size())); });
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
};

TLSPeer::TLSPeer(const std::string& name, std::string body)
    : TLSPeer(name, [body = std::move(body)](const Send& send) {
        send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body);
      }) {}

TLSPeer::TLSPeer(const std::string& name, std::function<void(const Send& send)> answer)
    : s_(std::make_unique<State>()) {
  s_->answer = std::move(answer);
  s_->cert = MakeSelfSigned(name, "DNS:" + name);
  s_->tls = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(s_->cert.cert_pem.data(), int(s_->cert.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(s_->cert.key_pem.data(), int(s_->cert.key_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(s_->tls, x);
  SSL_CTX_use_PrivateKey(s_->tls, k);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  s_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the port stays 0 and no thread starts, hence the joinable check in the destructor.
  if (::bind(s_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s_->listener, 16) != 0) return;
  // sin_port was left 0, so the kernel picked a free port, read back here.
  socklen_t len = sizeof a;
  ::getsockname(s_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  s_->port = ntohs(a.sin_port);
  s_->th = std::thread([s = s_.get()] { s->Serve(); });
}

TLSPeer::~TLSPeer() {
  ::shutdown(s_->listener, SHUT_RDWR);
  if (s_->th.joinable()) s_->th.join();
  ::close(s_->listener);
  SSL_CTX_free(s_->tls);
}

int TLSPeer::Port() const { return s_->port; }
const std::string& TLSPeer::CertPEM() const { return s_->cert.cert_pem; }
std::vector<std::string> TLSPeer::Heads() const {
  std::lock_guard lk(s_->mu);
  return s_->heads;
}

}  // namespace qv::testing
