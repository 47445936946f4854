// The online address: a loopback HTTP server that the front publishes to the
// internet. Callers from other computers reach the local API through it with
// an access token; their calls are handed in-process to the same API server
// as the daemon's socket, with the token's identity and grant in the request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/parts.h"

namespace qv::api {
class Server;
struct Route;
struct Cred;
}  // namespace qv::api
namespace qv::http {
class Headers;
class Server;
struct Request;
class Exchange;
}  // namespace qv::http
namespace qv::tokens {
struct Grant;
class Store;
struct Addresses;
}  // namespace qv::tokens

namespace qv::daemon {

// The names under which the front publishes the online address.
inline constexpr std::string_view kDashboardID = "quorvane-dashboard";
inline constexpr std::string_view kMCPID = "quorvane-mcp";
// The daemon's version, sent with every token API answer.
inline constexpr std::string_view kDaemonVersion = "1.0.15";

// What every handler of the online address shares.
namespace online {
// One whole answer: status, the extra header fields, then the body.
void Answer(http::Exchange& w, int status, http::Headers h, std::string_view body,
            std::string_view type = "application/json");
// The catalogued error with that id as JSON.
void WriteErr(http::Exchange& w, int status, std::string_view id);
void WriteErr(http::Exchange& w, int status, std::string_view id, http::Headers h,
              const std::map<std::string, std::string>& fill = {});
// The visitor's address: the front's X-Forwarded-For when it holds one
// address, else the connection's own.
std::string VisitorIP(const http::Request& r);
}  // namespace online

class RemoteGuard;

// The online dashboard's session table as the connect page uses it.
class UISessions {
 public:
  virtual ~UISessions() = default;
  // A new session acting as cred that may only read and answer the OAuth
  // request given, ending at until; its token text, given out once.
  virtual base::Result<std::string> AddSession(const api::Cred& cred, const std::string& oauth_request,
                                               std::chrono::system_clock::time_point until) = 0;
};

// Failures per visitor: ten within fifteen minutes lock the visitor out.
// An IPv6 visitor is its /64: one machine is commonly handed a whole /64,
// so counting single addresses would give it 2^64 fresh tries.
class RemoteGuard {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr int kLockAt = 10;
  static constexpr std::chrono::seconds kWindow{900};
  static constexpr size_t kMaxVisitors = 1024;

  bool Locked(const std::string& ip, Time now);
  void Fail(const std::string& ip, Time now);
  // The dashboard's host name, without "https://".
  void SetHost(std::string_view address);
  std::string Host();
  // The AI address's host name, without "https://"; empty when AI agents
  // use the dashboard's host.
  void SetMCPHost(std::string_view address);
  // The own domain (lower case) and whether it is live yet.
  void SetDomain(std::string_view domain, bool live);
  struct Hosts {
    std::string host, mcp_host, domain;
  };
  Hosts AllHosts();

  // The dashboard pages and the sign-in are served: on exactly while online
  // sign-in credentials are stored.
  std::atomic<bool> pages{false};
  // Why the online address can't be reached yet, when that is known: the
  // catalogued error's id and sentence.
  struct Why {
    std::string id, sentence;
  };
  void SetWhy(std::optional<Why> why);
  std::optional<Why> GetWhy();

  // What failures are counted under: an IPv4 address (also when written
  // as IPv4-mapped IPv6) as itself, an IPv6 address as its /64 prefix
  // ("2001:db8:1:2::/64"), anything else as it came.
  static std::string VisitorKey(const std::string& ip);

 private:
  struct Attempts {
    int n = 0;
    Time first{};
  };
  void Evict(Time now);  // mu_ held
  std::mutex mu_;
  std::string host_, mcp_host_, domain_;
  bool domain_live_ = false;
  std::optional<Why> why_;
  std::map<std::string, Attempts> tries_;
};

struct OnlineOptions {
  api::Server* api = nullptr;
  tokens::Store* tokens = nullptr;
  base::Logger log = base::Logger::Discard();
  std::function<std::chrono::system_clock::time_point()> now;
  // The apps a co-developer made, looked up at each of its calls.
  std::function<std::vector<std::string>(const std::string& codev)> codev_apps;
  // The dashboard sign-in: the identity a right user name and password act
  // as, none when they are wrong or no credentials are stored.
  std::function<std::optional<api::Cred>(const std::string& user, const std::string& password)> login;
  // The outside watcher's alive probe, with the watch token it sent.
  std::function<void(const std::string& watch_token)> alive;
  // The OAuth endpoints, given the request's host name: false when the path
  // is none of theirs.
  std::function<bool(const http::Request&, http::Exchange&, const std::string& host, RemoteGuard& guard)> oauth;
  // The connect page, given the request's origin.
  std::function<void(const http::Request&, http::Exchange&, const std::string& origin, RemoteGuard& guard,
                     UISessions& sessions)>
      connect;
  // The pause before answering a wrong token.
  std::chrono::milliseconds fail_delay{1000};
  // The shell line that installs the command-line client, for clients too
  // old for a route.
  std::string install_command = "curl -fsSL https://quorvane.invalid/install.sh | sh";
};

// The online server itself: listens on 127.0.0.1 at a port of its own.
class OnlineServer {
 public:
  static base::Result<std::unique_ptr<OnlineServer>> Start(OnlineOptions opts);
  ~OnlineServer();
  int Port() const { return port_; }
  RemoteGuard& guard() { return guard_; }
  void Close();

  // Every request of the online address passes here.
  void Serve(const http::Request& r, http::Exchange& w);

 private:
  explicit OnlineServer(OnlineOptions opts);
  struct Checked;
  Checked TokenCheck(const http::Request& r, http::Exchange& w, const std::string& text,
                     const std::string& challenge);
  void ServeToken(const http::Request& r, http::Exchange& w, const std::string& text);
  void ServePreflight(const http::Request& r, http::Exchange& w);
  void ServeMCP(const http::Request& r, http::Exchange& w, const std::string& host);

  // The limits of app-limited and co-developer tokens. Each refusal is
  // answered at once; the status is 0 when the call may go on.
  int AppCheck(const http::Request& r, http::Exchange& w, const api::Route& route, const tokens::Grant& g,
               const http::Headers& h);
  // The app of a job or approval, looked up through the API as the token.
  std::optional<std::string> AppPeek(const http::Request& r, const std::string& path, const tokens::Grant& g);
  std::vector<std::string> CodevApps(const std::string& codev);
  int RefuseReach(http::Exchange& w, const tokens::Grant& g, const http::Headers& h);
  int ComputerOnly(http::Exchange& w, const http::Headers& h);

  OnlineOptions opts_;
  RemoteGuard guard_;
  std::unique_ptr<http::Server> http_;
  int port_ = 0;
};

}  // namespace qv::daemon
