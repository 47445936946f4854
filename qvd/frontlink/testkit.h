// Helpers the front link's tests share: an app on loopback, a TLS request
// to a LAN listener and a count of a process's open descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "qvd/front/listener.h"

namespace qv::frontlink::testkit {

inline size_t OpenFds(const std::string& pid = "self") {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

inline int Port(const front::Listener& l) {
  std::string a = l.Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// The HTTP answer of one GET over TLS on the connected socket s, which it
// closes, offering host as the server name and alpn (wire form) as the
// protocols; "" when the handshake failed. cn gets the served
// certificate's common name.
inline std::string TLSGetOn(int s, const std::string& host, std::string* cn, const std::string& path,
                            std::string_view alpn = std::string_view("\x08http/1.1", 9)) {
  // Never wait long for a side that does not answer.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
  if (SSL_connect(ssl) == 1) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      if (cn) *cn = buf;
      X509_free(peer);
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    char b[4096];
    for (int n; (n = SSL_read(ssl, b, sizeof b)) > 0;) out.append(b, size_t(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ::close(s);
  return out;
}

// TLSGetOn over a connection to 127.0.0.1:port for app.lan.test.
inline std::string TLSGet(int port, std::string* cn = nullptr, const std::string& path = "/page") {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  return TLSGetOn(s, "app.lan.test", cn, path);
}

// An app on 127.0.0.1 that answers every request with its name, with
// status 200 or the one it is given.
class App {
 public:
  explicit App(std::string name, int status = 200) : name_(std::move(name)), status_(status) {
    l_ = *front::ListenTCP("127.0.0.1", 0);
    th_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::string req;
        char b[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c->Get(), b, sizeof b);
          if (n <= 0) break;
          req.append(b, size_t(n));
        }
        std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(name_.size()) +
                          "\r\nConnection: close\r\n\r\n" + name_;
        (void)!::write(c->Get(), out.data(), out.size());
      }
    });
  }
  ~App() {
    l_->Close();
    th_.join();
  }
  std::string URL() const { return "http://" + l_->Addr(); }

 private:
  std::string name_;
  int status_;
  std::shared_ptr<front::Listener> l_;
  std::thread th_;
};

}  // namespace qv::frontlink::testkit
