// What the relay door needs of the relay tunnel client: a client is dialled
// from a TunnelConfig and then only told the host names it serves, asked for
// the visitor streams the nodes open, asked how its nodes are, and closed.
// The door holds a RelayDial; tests give one that scripts the streams, the
// daemon's build gives the tunnel client (doors/tunnel_dial.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::frontdoor {
class Stream;
}

namespace qv::daemon {

// One relay node the tunnel dials.
struct TunnelEdge {
  std::string name;                         // the TLS server name and Status key
  std::string addr;                         // host:port of its tunnel endpoint
  std::vector<std::array<uint8_t, 32>> pins;  // accepted SPKI digests
};

struct TunnelConfig {
  std::vector<TunnelEdge> edges;
  // The machine identity's certificate for the device id, and its key (PEM).
  std::string cert_pem;
  std::string key_pem;
  std::string device_id;
  std::string version;
  std::string test_domain;  // empty when none is configured
  // Called with each test host name that a node no longer recognises.
  std::function<void(const std::string& hostname)> on_stale;
};

// One visitor stream: its kind ("testlink-http", "tls-passthrough",
// "acme-http01", ...), the host name and the visitor's "ip:port".
struct TunnelStream {
  std::string kind;
  std::string hostname;
  std::string src;
  std::shared_ptr<frontdoor::Stream> conn;
};

struct TunnelNodeStatus {
  bool up = false;
  std::string transport;  // "quic" or "tcp"
  std::string error;      // a catalogued id, or empty
  std::map<std::string, std::string> refused;
};

class RelayTunnel {
 public:
  virtual ~RelayTunnel() = default;
  // The whole list of public host names, sorted; sent to every node.
  virtual void SetRoutes(const std::vector<std::string>& hostnames) = 0;
  // The next visitor stream; fails once the client is closed or ctx ends.
  virtual base::Result<TunnelStream> Accept(const base::Context& ctx) = 0;
  // Ends every node connection and waits for them; Accept then fails.
  virtual void Close() = 0;
  virtual std::map<std::string, TunnelNodeStatus> Status() = 0;
};

// Starts a client that keeps dialling the config's nodes; never fails.
using RelayDial = std::function<std::shared_ptr<RelayTunnel>(TunnelConfig cfg)>;

}  // namespace qv::daemon
