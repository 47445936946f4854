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
  std::string host_;
  std::map<std::string, Attempts> tries_;
};

struct OnlineOptions {
  api::Server* api = nullptr;
  tokens::Store* tokens = nullptr;
  base::Logger log = base::Logger::Discard();
  std::function<std::chrono::system_clock::time_point()> now;
  // The apps a co-developer made, looked up at each of its calls.
  std::function<std::vector<std::string>(const std::string& codev)> codev_apps;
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

// The token store as a daemon part: made once the secrets store is open.
class StoredTokens final : public TokenPart {
 public:
  base::Result<std::vector<std::string>> Sweep(Daemon& d) override;
  tokens::Store* store() const { return store_.get(); }

 private:
  std::shared_ptr<tokens::Store> store_;
};

// The dashboard part with the online address: open while there are tokens.
class OnlineDashboard final : public DashboardPart {
 public:
  base::Status StartLocal(Daemon& d) override;
  base::Status StartRemote(Daemon& d) override;
  void Close(Daemon& d) override;

  // Opens or closes the online address as the tokens need it.
  base::Status Sync(Daemon& d);
  // The dashboard's address as the front door gave it ("https://host").
  void SetAddress(const std::string& address);
  tokens::Addresses Addresses();
  // The online listener's port, 0 while it is closed.
  int Port();

 private:
  std::mutex mu_;  // the online address's state; before the daemon's lock
  std::unique_ptr<OnlineServer> server_;
  std::string address_;
  bool closed_ = false;
};

// The parts of this build that serve tokens; Start fills them in.
StoredTokens* TokensOf(Daemon& d);
OnlineDashboard* OnlineOf(Daemon& d);

}  // namespace qv::daemon
