// The client of the relay service's HTTPS interface. Every call is a POST of
// JSON to "/v1/<path>" on the first configured node that answers; each node
// is accepted only when the SHA-256 digest of its key's SubjectPublicKeyInfo
// is one of its pins, and is shown the machine identity's client
// certificate. A node that answers, even with an error status, ends the
// call; network trouble moves on to the next node.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"

namespace qv::relay {

// One relay node as configured.
struct Node {
  std::string name;    // the TLS server name, for the API and the tunnel
  std::string addr;    // host and optional port of the HTTPS interface (443)
  std::string tunnel;  // host and port of the tunnel endpoint; empty: API only
  std::vector<std::string> pins;  // hexadecimal SHA-256 digests, any case
};

using Pin = std::array<uint8_t, 32>;

// The node's pins as bytes, or "daemon: edge <name>: bad pin <%q pin>".
base::Result<std::vector<Pin>> Pins(const Node& n);

// The SHA-256 digest of a PEM certificate's SubjectPublicKeyInfo, in lower
// case hexadecimal: what a node's pin is made from.
base::Result<std::string> PinOf(const std::string& cert_pem);

// A client certificate and its key, PEM encoded.
struct ClientCert {
  std::string cert_pem;
  std::string key_pem;
};

struct Options {
  std::vector<Node> nodes;
  // Asked at every handshake; a failure leaves the handshake without a
  // client certificate.
  std::function<base::Result<ClientCert>()> cert;
  // Run before each request is sent, with its method and URL; none by
  // default.
  std::function<void(const std::string& method, const std::string& url)> calls;
};

// The largest answer body read; longer ones are cut before decoding.
inline constexpr size_t kMaxAnswer = 1 << 20;

class Client {
 public:
  explicit Client(Options o) : o_(std::move(o)) {}

  // POST to "/v1/" + path with the sign-in token (none when empty). A
  // request of nullptr sends no body; an answer of nullptr ignores the
  // answer. Fails with the node's catalogued error record when it sends
  // one, QV-EDGE-003 for an answer that can't be read, and QV-NETWORK-001
  // when no node could be reached. Holds no state: calls may overlap.
  base::Status Call(const base::Context& ctx, const std::string& token, const std::string& method,
                    const std::string& path, const nlohmann::json* request, nlohmann::json* answer) const;

  const std::vector<Node>& nodes() const { return o_.nodes; }

 private:
  Options o_;
};

// A node's answer read: under 300 its JSON body into answer (when not
// nullptr), QV-EDGE-003 when it isn't JSON; otherwise the catalogued error
// record it carries, else QV-EDGE-003 naming node and the status line.
base::Status ReadAnswer(long status, const std::string& body, const std::string& node,
                        const std::string& status_line, nlohmann::json* answer);

// A path segment that carries an id or a domain name, escaped.
std::string Segment(const std::string& s);

}  // namespace qv::relay
