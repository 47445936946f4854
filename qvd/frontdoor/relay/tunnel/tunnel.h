// The relay tunnel client: this computer dials every configured relay node
// from the inside out, keeps one connection per node, tells each node the
// public host names it serves, and takes the visitor streams that the nodes
// open towards it. Each visitor stream starts with a PROXY version 2 header
// naming the visitor, the kind of traffic and the host name; streams whose
// header fails a check are reset and never reach Accept.
//
// The client knows nothing of apps or accounts: the daemon's relay door
// builds the Config after sign-in, feeds the route list through SetRoutes
// and hands every accepted Stream to the front.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/identity/identity.h"

namespace qv::tunnel {

inline constexpr const char* kALPN = "qv-tunnel/1";
inline constexpr size_t kMaxControl = 65536;

// Accept on a closed client.
extern const base::Err ErrClosed;            // "use of closed network connection"
extern const base::Err ErrControlTooLarge;   // "tunnel: control message over 65536 bytes"
extern const base::Err ErrNoWelcome;         // "tunnel: no welcome"

// The node turned the greeting down; Message() is "tunnel: reject <code>".
struct Rejection : base::ErrorBase {
  explicit Rejection(std::string c) : code(std::move(c)) {}
  std::string Message() const override { return "tunnel: reject " + code; }
  std::string code;
};

// One relay node, as configured.
struct Edge {
  std::string name;  // the TLS server name and the node's key in Status
  std::string addr;  // host:port of its tunnel endpoint
  // SHA-256 of the DER SubjectPublicKeyInfo of each accepted node key.
  std::vector<std::array<uint8_t, 32>> pins;
};

// The waits of the node loop. Production leaves them alone; tests shorten
// them so a reconnect or a pause fits in a test's time.
struct Timings {
  std::chrono::milliseconds silence{6000};   // no ping for longer: node gone
  std::chrono::milliseconds watch{250};      // how often silence is checked
  std::chrono::milliseconds backoff{1000};   // first wait after a failure
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds steady{30000};   // a connection this long resets the back-off
  std::chrono::milliseconds limit{60000};    // pause after "limit", plus up to a fifth
  std::chrono::milliseconds greeting{10000};
  std::chrono::milliseconds quic_dial{3000};  // then the TCP fallback is tried
  std::chrono::milliseconds tcp_dial{10000};
  std::chrono::milliseconds header{10000};   // a visitor stream's header must be in by then
};

struct Config {
  std::vector<Edge> edges;
  // The machine identity's client certificate, presented to every node.
  identity::ClientCertificate cert;
  std::string device_id;
  std::string version;
  // The domain of the Edge's test host names; empty when none.
  std::string test_domain;
  // Called with each test host name a node no longer recognises.
  std::function<void(const std::string&)> on_stale;
  Timings timings;
};

// One visitor stream. conn carries the visitor's bytes, starting with any
// that arrived together with the header.
struct Stream {
  std::shared_ptr<frontdoor::Stream> conn;
  std::string kind;      // one of Kinds
  std::string hostname;  // always one of the client's routes when accepted
  std::string node;      // the Edge that carried it
  std::string src_ip;    // the visitor, IPv4-mapped IPv6 as plain IPv4
  uint16_t src_port = 0;
};

inline constexpr const char* kKindTLSPassthrough = "tls-passthrough";
inline constexpr const char* kKindTestlinkHTTP = "testlink-http";
inline constexpr const char* kKindACMEHTTP01 = "acme-http01";
extern const std::vector<std::string> Kinds;

struct NodeStatus {
  bool up = false;
  std::string transport;  // "quic" or "tcp": that of the last connection
  std::string error;      // catalogued id of the last rejection, or empty
  std::map<std::string, std::string> refused;  // host name -> catalogued id
};

class Client {
 public:
  virtual ~Client() = default;
  // Stops every node task and waits for them; always succeeds.
  virtual base::Status Close() = 0;
  // Replaces the route list (duplicates dropped, first place kept) and
  // sends it to every node that is up.
  virtual void SetRoutes(const std::vector<std::string>& hostnames) = 0;
  // The next accepted visitor stream; ErrClosed once the client is closed.
  virtual base::Result<Stream> Accept(const base::Context& ctx) = 0;
  virtual std::map<std::string, NodeStatus> Status() const = 0;
};

// Starts one task per Edge and returns at once; never fails. The tasks
// hold the client: Close it before letting go of it.
std::shared_ptr<Client> Dial(Config config);

}  // namespace qv::tunnel
