// Whether an exposed address is reachable from the internet: its name
// looked up the way a visitor would (public DNS, tailnet addresses
// dropped), then one HTTPS request to every public address, until each
// has answered twice in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/front/tailscale.h"

namespace qv::tailscale {

// "every public address answered; asking once more".
const base::Err& ErrUnconfirmed();

// A lookup that found that the name does not exist ("no such host").
struct NotFoundError : base::ErrorBase {
  std::string name, server;
  std::string Message() const override { return "lookup " + name + (server.empty() ? "" : " on " + server) + ": no such host"; }
};
bool IsNotFound(const base::Err& err);

class IPResolver {
 public:
  virtual ~IPResolver() = default;
  // The host's addresses of both families, in the resolver's order.
  virtual base::Result<std::vector<std::string>> LookupNetIP(const base::Context& ctx, const std::string& host) = 0;
};

// This computer's own resolver.
std::shared_ptr<IPResolver> SystemResolver();

// Two well-known public DNS servers ("ip:53"), in the order they are
// asked.
const std::vector<std::string>& PublicDNSServers();
// A DNS client of its own that never reads this computer's name servers:
// every question goes to the first of servers ("ip:port") over UDP, again
// over TCP when the answer comes back cut short, and to the next server
// only when one cannot be reached or gives no answer within timeout. A
// name without addresses counts as not found.
std::shared_ptr<IPResolver> PublicResolver(std::vector<std::string> servers = PublicDNSServers(),
                                           std::chrono::milliseconds timeout = std::chrono::seconds(3));
// What the probe asks when it is given no resolvers: this computer's
// resolver, the public one, then DNS over HTTPS, which a network that
// keeps port 53 to itself still lets through.
std::vector<std::shared_ptr<IPResolver>> DefaultResolvers();

// A GET of url with the header Accept: application/dns-json; the status and
// at most 65536 bytes of the body.
using DoHGet = std::function<base::Result<std::pair<int, std::string>>(const base::Context&, const std::string& url)>;
// Asks each endpoint (a URL without a query) for A, then AAAA records.
std::shared_ptr<IPResolver> DoHResolver(std::vector<std::string> endpoints, DoHGet get);
// Two well-known public DNS-over-HTTPS endpoints with JSON answers, in the
// order they are asked.
const std::vector<std::string>& DoHEndpoints();
// A DoHGet over HTTPS alone (TLS 1.2 or later), each request limited to
// 5 seconds; its server must chain to the roots in ca_file, or to the
// system's when that is empty.
DoHGet HTTPSDoHGet(std::string ca_file = "");
// The same, its server chaining to the roots in roots_pem (PEM text), or
// to the system's when that is empty.
DoHGet HTTPSDoHGetRoots(std::string roots_pem);

// A connected TCP socket to "ip:port" or "[ip]:port", or an error.
using DialFunc = std::function<base::Result<int>(const base::Context&, const std::string& addr)>;

// What the path probe uses; empty fields are the defaults.
struct ProbeNet {
  // Empty: DefaultResolvers().
  std::vector<std::shared_ptr<IPResolver>> resolvers{};
  DialFunc dial{};
  // The certificates server certificates must chain to (PEM); empty: the
  // system's.
  std::string roots_pem{};
};

// What the settings name, each empty one the default; all empty: the
// defaults throughout.
ProbeNet NetFor(const front::ProbeSettings& settings);

// The addresses of host in public DNS: the first resolver that leaves an
// address once tailnet addresses are dropped.
base::Result<std::vector<std::string>> LookupPublic(const base::Context& ctx, const std::string& host,
                                                    const std::vector<std::shared_ptr<IPResolver>>& resolvers);

// "connected, but the TLS handshake failed": the only failure healing
// counts as an address not answering.
const base::Err& ErrNoAnswer();

// What the name servers the probe asks answer, read apart from the asking.
//
// A DNS message as the answer to query id of type (1: A, 28: AAAA): the
// addresses of that type it gives; nullopt when it is someone else's
// message, to be ignored.
struct DNSAnswer {
  int rcode = 0;
  bool truncated = false;
  std::vector<std::string> ips;
};
std::optional<base::Result<DNSAnswer>> ReadDNSAnswer(const std::string& m, uint16_t id, uint16_t type);
// A DNS-over-HTTPS JSON answer: the A and AAAA addresses it gives (none
// for a name that doesn't exist); the reason when it isn't such an answer.
base::Result<std::vector<std::string>> ReadDoHAnswer(const std::string& body);

using CheckFunc = std::function<base::Status(const base::Context&, const std::string& address)>;
// Connects to the address's public addresses in turn and runs one TLS
// handshake for its name within limit.
CheckFunc HandshakeCheck(ProbeNet net, std::chrono::nanoseconds limit);

// One exposure's probe; it remembers which addresses answered.
class PathProbe {
 public:
  explicit PathProbe(ProbeNet net);
  // One cycle: no error once every public address has answered twice in a
  // row; ErrUnconfirmed (wrapped) after a cycle where some answered for the
  // first time.
  base::Status Round(const base::Context& ctx, const std::string& address);

 private:
  struct PathState {
    bool connected = false;
    int answers = 0;
  };
  ProbeNet net_;
  std::map<std::string, PathState> paths_;
};

}  // namespace qv::tailscale
