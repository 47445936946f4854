// QUIC for the tunnel, both ends: the client's transport to a node and the
// node side the tests run on loopback. ngtcp2 and GnuTLS stay inside
// quic.cpp. Each endpoint owns one UDP socket and one thread that runs the
// QUIC state machine; stream operations complete on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::tunnel::quic {

// A certificate and its key, PEM.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

// One bidirectional QUIC stream. Close cancels reading with code 0 and ends
// the sending side cleanly, so the peer sees a normal end of stream.
class Stream : public frontdoor::Stream {
 public:
  // Cancels reading and writing with the given stream error code.
  virtual void Reset(uint64_t code) = 0;
  // The codes the peer gave when it reset its sending side or asked this
  // side to stop sending; none until it did.
  virtual std::optional<uint64_t> PeerReset() const = 0;
  virtual std::optional<uint64_t> PeerStopSending() const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<std::shared_ptr<Stream>> Open() = 0;
  // The next bidirectional stream the peer opened.
  virtual base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx) = 0;
  // Closes the connection with an application error code and no reason.
  virtual void Close(uint64_t code) = 0;
  virtual bool Closed() const = 0;
  // Called once, on any thread, when the connection has ended.
  virtual void OnClose(std::function<void()> f) = 0;
  // The first certificate the peer presented, DER; empty when none.
  virtual std::string PeerCertificate() const = 0;
  virtual std::string ALPN() const = 0;
  // The application error code the peer closed the connection with; none
  // while it is open, or when it ended otherwise.
  virtual std::optional<uint64_t> PeerCloseCode() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

struct Settings {
  std::string alpn;
  Identity identity;
  std::chrono::milliseconds idle_timeout{6000};
  // Bidirectional streams the peer may open.
  uint64_t peer_streams = 1024;
  uint64_t stream_window = 256 * 1024;
  uint64_t conn_window = 16 * 1024 * 1024;
};

// Dials addr ("host:port") over UDP and completes the handshake within
// timeout or until ctx ends, naming sni. The peer's certificate is not
// judged here; the caller checks PeerCertificate.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const std::string& addr, const std::string& sni,
                                         const Settings& s, std::chrono::milliseconds timeout);

// A QUIC server on one UDP socket that requires a client certificate (any
// is taken) and the configured application protocol.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection whose handshake completed.
  virtual base::Result<std::shared_ptr<Conn>> Accept(const base::Context& ctx) = 0;
  // Stops the endpoint and every connection on it.
  virtual void Close() = 0;
  virtual uint16_t Port() const = 0;
};

// Binds 127.0.0.1:port (0 picks one).
base::Result<std::unique_ptr<Listener>> Listen(uint16_t port, const Settings& s);

}  // namespace qv::tunnel::quic
