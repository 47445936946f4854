// The sign-in gatekeeper: the one way out of an app's network for its
// sign-in service. A small HTTPS CONNECT proxy per app that opens a tunnel
// only for the app's sign-in container, only with the app's login, only to
// port 443 of a sign-in host of a provider the app has turned on, and only
// when that name resolves to public addresses alone. Everything else gets a
// plain HTTP refusal and a log line; what it allows and refuses is counted
// per app for as long as the process lives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "qvd/build/gitnet.h"

namespace qv::signin {

// The host names each provider's sign-in needs: lower case, no trailing
// dot, compared exactly.
const std::map<std::string, std::vector<std::string>>& GateHosts();

// Whether host (already lower-cased, trailing dot dropped) is a sign-in host
// of one of the providers that are on. A provider that isn't on opens none
// of its hosts.
bool GateAllowed(const std::set<std::string>& providers_on, std::string_view host);

struct ProxyLogin {
  std::string user;
  std::string password;
};
// The user and password of a Proxy-Authorization value: the Basic scheme in
// any case, then standard padded base64 of "user:password".
std::optional<ProxyLogin> ParseProxyLogin(std::string_view value);

// A target as log lines show it: letters, digits, ".", "-" and ":" only,
// at most 80 bytes, so a hostile request can't write into the log.
std::string CleanHost(std::string_view text);

// What the gatekeeper makes of a request head, before any name is
// resolved: drop the connection without a word (an unreadable head),
// refuse it with an HTTP status, or go on to resolve host.
struct ConnectVerdict {
  enum Kind { kDrop, kRefuse, kResolve } kind = kDrop;
  int code = 0;          // kRefuse: the status
  std::string target;    // the request's target as sent
  std::string why;       // kRefuse: for the log line
  std::string extra;     // kRefuse: a header line of the answer, or ""
  std::string host;      // kResolve: lower case, no trailing dot
};
// The verdict on one head (the bytes up to and with its blank line): a
// CONNECT with the app's login (login_ok) to port 443 of a sign-in host of
// a provider that is on.
ConnectVerdict JudgeConnect(std::string_view head,
                            const std::function<bool(std::string_view user, std::string_view password)>& login_ok,
                            const std::set<std::string>& providers_on);

// Per-app counts of tunnels allowed and CONNECT requests refused. The
// process has one (ProcessGateCounts); tests may keep their own.
class GateCounts {
 public:
  // Adds one to the app's allowed or refused count; the new count.
  int Count(const std::string& app, bool allowed);
  int Allowed(const std::string& app) const;
  int Refused(const std::string& app) const;

 private:
  mutable std::mutex mu_;  // guards both maps, held only to add and read
  std::map<std::string, int> allowed_;
  std::map<std::string, int> refused_;
};
GateCounts& ProcessGateCounts();

// What one app's gatekeeper asks of the rest of the daemon, and its seams.
struct GateDeps {
  // The IP of the app's running sign-in container, "" when there is none.
  std::function<std::string(const std::string& app)> signin_ip;
  // Whether user and password are the app's sign-in login.
  std::function<bool(const std::string& app, std::string_view user, std::string_view password)> login_ok;
  // The providers ("google", "github") that are on for the app.
  std::function<std::set<std::string>(const std::string& app)> providers_on;
  // Resolution and the public-address test; unset fields are the system
  // resolver and PublicAddr.
  build::GitNet net;
  // Connects to an address already checked; unset: a plain TCP connect.
  std::function<base::Result<base::Fd>(const base::Context&, const std::string& addr, int port)> dial;
};

struct GateLimits {
  size_t head_bytes = 16384;
  std::chrono::milliseconds head_time{10000};    // accept to tunnel open
  std::chrono::milliseconds dial_time{10000};    // resolve and connect together
  std::chrono::milliseconds tunnel_time{120000};  // from the 200 answer, not extended by traffic
};

// A plain TCP connect to addr:port that gives up at ctx's end or after
// limit, whichever is first.
base::Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& addr, int port,
                               std::chrono::milliseconds limit);

// One app's gatekeeper. Serve accepts on a listener until Close; each
// connection runs on a thread of its own and an open tunnel on two more.
// Destroying it closes the listener, cuts every connection still open and
// waits for their threads.
class Gatekeeper {
 public:
  Gatekeeper(std::string app, GateDeps deps, base::Context daemon_ctx, GateCounts* counts = &ProcessGateCounts(),
             GateLimits limits = {});
  ~Gatekeeper();
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  // Starts accepting on listener (a bound, listening TCP socket) on a
  // thread of its own. Called once.
  void Serve(base::Fd listener);
  // Stops accepting; tunnels already open run on until they end.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::signin
