// TLS 1.3 over TCP as a frontdoor::Stream, for the tunnel's fallback
// transport and for the test node. Asio stays behind this header's .cpp
// except for the socket type a server hands in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::tunnel {

using Pin = std::array<uint8_t, 32>;

extern const base::Err ErrNoNodeCertificate;  // "tunnel: no node certificate"
extern const base::Err ErrNodeKeyNotPinned;   // "tunnel: node key not pinned"

// The SHA-256 digest of a DER certificate's SubjectPublicKeyInfo.
base::Result<Pin> SPKIDigest(const std::string& cert_der);

// A TLS stream on the tunnel's loop. It owns the socket; Close ends it.
// Deadlines are fatal: once one passes, the connection is closed.
class TLSStream : public frontdoor::Stream {
 public:
  // The first certificate the peer presented, DER; empty when none.
  virtual std::string PeerCertificate() const = 0;
  virtual std::string ALPN() const = 0;
};

// Connects to addr ("host:port") and completes a client handshake with the
// given context within timeout or until ctx ends, sending sni as the
// server name.
base::Result<std::shared_ptr<TLSStream>> DialTLS(const base::Context& ctx, SSL_CTX* tls, const std::string& addr,
                                                 const std::string& sni, std::chrono::milliseconds timeout);

// Completes a server handshake on an accepted socket within timeout.
base::Result<std::shared_ptr<TLSStream>> AcceptTLS(SSL_CTX* tls, boost::asio::ip::tcp::socket sock,
                                                   std::chrono::milliseconds timeout);

}  // namespace qv::tunnel
