// The online address: a loopback HTTP server that the front publishes to the
// internet. Callers from other computers reach the local API through it with
// an access token; their calls are handed in-process to the same API server
// as the daemon's socket, with the token's identity and grant in the request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/version.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "core/api/records.h"
#include "core/mcp/mcp.h"

namespace qv::api {
class Server;
struct Route;
struct Cred;
}  // namespace qv::api
namespace qv::http {
class Headers;
class Server;
struct Request;
struct Peer;
class Exchange;
}  // namespace qv::http
namespace qv::tokens {
struct Grant;
class Store;
struct Addresses;
}  // namespace qv::tokens

namespace qv::daemon {

namespace online {
// Whether an add-app body adds from an upload, a git link or as an empty
// app, never from a folder of this computer.
bool AddsNoPathBody(const std::string& body);
}  // namespace online

class OnlineServer;

// Whether the owner signed in online may make this dashboard API call, as
// the online rule of the route's row says (the path decoded as the API
// decodes it); the rest, and paths no row has, stay on this computer. body
// gives the first bytes of the request's body, for the rows judged by it
// (none when it can't be read).
bool RemoteAllowed(const std::string& method, const std::string& path,
                   const std::function<std::optional<std::string>()>& body);

// The API server's entry as the online address calls it, with the caller
// in ctx.
using OnlineAPIHandler = std::function<void(const http::Request&, const base::Context&, http::Exchange&)>;

struct OnlineOptions {
  api::Server* api = nullptr;
  // The API's entry; api's own when unset.
  OnlineAPIHandler handler;
  tokens::Store* tokens = nullptr;
  base::Logger log = base::Logger::Discard();
  std::function<std::chrono::system_clock::time_point()> now;
  // The apps a co-developer made, looked up at each of its calls.
  std::function<std::vector<std::string>(const std::string& codev)> codev_apps;
  // The dashboard sign-in: the identity a right user name and password act
  // as, none when they are wrong or no credentials are stored.
  std::function<std::optional<api::Cred>(const std::string& user, const std::string& password)> login;
  // Records each online session, by "remote-" and its short id (the API's
  // AuditUISession).
  std::function<void(const std::string& id, const api::Cred&)> audit_session;
  // The outside watcher's alive probe, with the watch token it sent.
  std::function<void(const std::string& watch_token)> alive;
  // The OAuth endpoints, given the request's host name: false when the path
  // is none of theirs.
  std::function<bool(const http::Request&, http::Exchange&, const std::string& host, RemoteGuard& guard)> oauth;
  // The connect page, given the request's origin.
  std::function<void(const http::Request&, http::Exchange&, const std::string& origin, RemoteGuard& guard,
                     UISessions& sessions)>
      connect;
  // Pairing requests ("/v1/pair") and paired machines' signed calls;
  // without them both are answered 404.
  std::function<void(const http::Request&, http::Exchange&, OnlineServer&)> pair;
  std::function<void(const http::Request&, http::Exchange&, OnlineServer&)> machine;
  // While there is no address and no reason for it: the reason when no
  // door is on that could give one, else none ("starting").
  std::function<std::optional<RemoteGuard::Why>()> doorless;
  // The pause before answering a wrong token or password.
  std::chrono::milliseconds fail_delay{1000};
  // The slow lane's longest wait and hold (see RemoteGuard).
  std::chrono::milliseconds slow_wait{20000};
  std::chrono::milliseconds slow_hold{3000};
  // The shell line that installs the command-line client, for clients too
  // old for a route: the one the client itself names.
  std::string install_command = api::ClientInstallCommand();
  // The users whose loopback connections are the front's (its own user, or
  // the daemon's when the front runs inside it). Only on such a connection
  // does X-Forwarded-For name the visitor: the listener takes connections
  // from every local user, who could otherwise name any visitor they like
  // and so dodge the sign-in lock-out. None: no connection is the front's.
  std::vector<int64_t> front_uids;
};

namespace online {
// The user owning the far end of a loopback TCP connection to port whose
// far end is peer ("ip:port"), from the kernel's table of TCP sockets;
// none when it isn't there (not a loopback peer, or already gone).
std::optional<int64_t> LoopbackOwner(const std::string& peer, int port);
}  // namespace online

class UIServer;
class OnlineServer;

// The online server itself: listens on 127.0.0.1 at a port of its own. Its
// dashboard half (sessions, the dashboard API, the files) is a UIServer.
class OnlineServer {
 public:
  static base::Result<std::unique_ptr<OnlineServer>> Start(OnlineOptions opts);
  // The server without a listener, for callers that hand it requests.
  explicit OnlineServer(OnlineOptions opts);
  ~OnlineServer();
  int Port() const { return port_; }
  RemoteGuard& guard() { return guard_; }
  // The online session table.
  UIServer& ui() { return *ui_; }
  void Close();
  // Drops what /mcp remembers of tokens that are no longer among names.
  void ForgetRevoked(const std::set<std::string>& names);

  // Every request of the online address passes here.
  void Serve(const http::Request& r, http::Exchange& w);

  // A paired machine's checked call handed to the API as the caller in
  // ctx, its body read from read (none: the request's own, as it
  // streams). With through the answer passes as it is (the machine-backup
  // routes); otherwise it is scrubbed like a token's, and front-door
  // actions are dropped from the events. The status answered.
  int ReplayMachine(const http::Request& in, const base::Context& ctx, http::Exchange& w,
                    std::function<base::Result<size_t>(char*, size_t)> read, bool through);
  std::chrono::system_clock::time_point Now() const { return opts_.now(); }
  std::chrono::milliseconds FailDelay() const { return opts_.fail_delay; }

 private:
  struct Checked;
  class Loop;
  void Dispatch(const http::Request& r, http::Exchange& w);
  // Whether a request that came to the listener came on the front's own
  // connection.
  bool FromFront(const http::Peer& peer) const;
  void ServeAlive(const http::Request& r, http::Exchange& w);
  void Login(const http::Request& r, http::Exchange& w, const std::string& origin);
  Checked TokenCheck(const http::Request& r, http::Exchange& w, const std::string& text,
                     const std::string& challenge);
  void ServeToken(const http::Request& r, http::Exchange& w, const std::string& text);
  struct TokenTurn;
  class TokenJudge;
  // One token call handed to the API, whose router has the token's rules
  // judged (TokenJudge) on the route it serves; what the call came to.
  TokenTurn TokenRequest(const http::Request& r, http::Exchange& w, tokens::Grant g, const http::Headers& h);
  // The audit line of a token's call; mcp for one made over MCP.
  void AuditToken(const http::Request& r, const tokens::Grant& g, const TokenTurn& turn, bool mcp);
  void AuditMCPInit(const tokens::Grant& g, const std::string& protocol, const std::string& client);
  void ServePreflight(const http::Request& r, http::Exchange& w);
  void ServeMCP(const http::Request& r, http::Exchange& w, const std::string& host);
  void API(const http::Request& r, const base::Context& ctx, http::Exchange& w);

  // The limits of app-limited and co-developer tokens. Each refusal is
  // answered at once; the status is 0 when the call may go on.
  // id is the route's "id" parameter, as routed.
  int AppCheck(const http::Request& r, http::Exchange& w, const api::Route& route, const std::string& id,
               const tokens::Grant& g, const http::Headers& h);
  // The app of a job or approval, looked up through the API as the token.
  std::optional<std::string> AppPeek(const http::Request& r, const std::string& path, const tokens::Grant& g);
  std::vector<std::string> CodevApps(const std::string& codev);
  int RefuseReach(http::Exchange& w, const tokens::Grant& g, const http::Headers& h);
  int ComputerOnly(http::Exchange& w, const http::Headers& h);

  OnlineOptions opts_;
  RemoteGuard guard_;
  std::unique_ptr<UIServer> ui_;
  std::unique_ptr<http::Server> http_;
  // The agent server at /mcp: what outlives one request.
  mcp::HTTP mcp_;
  int port_ = 0;
};

}  // namespace qv::daemon
