/*
 * Turns connections accepted on a LAN listener into frontdoor connections and checks that a PEM
 * certificate and key belong together. ServeLAN occupies its thread until the listener closes, and
 * passes each connection on with the same project, hostname and certificate source.
 * ParseCertificate is independent of that loop and keeps nothing it parses.
 */
#include "qvd/front/lan.h"
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

namespace qv::front {

namespace {

std::string RemoteIP(int fd) {
  sockaddr_storage ss;
  if (!base::SockAddr(fd, true, &ss)) return "";
  std::string ip = base::IPText(ss);
  return ip.empty() ? "" : frontdoor::CanonicalIP(ip);
}

}  // namespace

void ServeLAN(Listener& l, const std::string& project, const std::string& hostname,
              const frontdoor::GetCertificateFunc& cert, const std::function<void(frontdoor::Conn)>& deliver) {
  for (;;) {
    auto fd = l.Accept();
    if (!fd) {
      if (l.Closed() || base::Is(fd.error(), ErrListenerClosed)) return;
      // A failure that persists, such as running out of descriptors, would make Accept return at
      // once each time; the pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    frontdoor::Conn c;
    // The address is read first, because Release on the next line gives the descriptor up to the
    // stream.
    c.visitor_ip = RemoteIP(fd->Get());
    c.conn = frontdoor::SocketStream(fd->Release());
    c.project = project;
    c.hostname = hostname;
    c.tls = std::string(frontdoor::kTLSHost);
    c.get_certificate = cert;
    c.via = "lan";
    deliver(std::move(c));
  }
}

base::Status ParseCertificate(const std::string& chain, const std::string& key) {
  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  BioPtr cb(BIO_new_mem_buf(chain.data(), int(chain.size())), BIO_free);
  BioPtr kb(BIO_new_mem_buf(key.data(), int(key.size())), BIO_free);
  // This reads the first certificate in the chain, so the one that matches the key has to come
  // first.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  base::Status st = base::Ok();
  if (!leaf)
    st = base::New("no PEM certificate");
  else if (!pk)
    st = base::New("no PEM private key");
  else if (X509_check_private_key(leaf.get(), pk.get()) != 1)
    st = base::New("the private key does not match the certificate");
  // Failed PEM reads leave entries in OpenSSL's per-thread error queue, where a later call on this
  // thread could take them for its own.
  ERR_clear_error();
  return st;
}

}  // namespace qv::front
