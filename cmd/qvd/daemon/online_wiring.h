// The online address and the token store as parts of the daemon: the
// dashboards over the daemon's services, and the store the online server
// checks tokens in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/online/online_dashboard.h"
#include "cmd/qvd/daemon/online/token_sweep.h"
#include "cmd/qvd/daemon/parts.h"

namespace qv::api {
struct Cred;
struct UITicket;
}  // namespace qv::api
namespace qv::tokens {
class Store;
}  // namespace qv::tokens

namespace qv::daemon {

class AppRegistry;
class Daemon;
class KeyStores;
struct OAuthHooks;

// The token store as a daemon part: made once the secrets store is open.
class StoredTokens final : public TokenPart {
 public:
  // What the store and its sweep read of the daemon.
  struct Uses {
    const base::Logger& log;
    std::function<std::chrono::system_clock::time_point()> now;
    KeyStores& stores;  // open by the time of the sweep
    const AppRegistry& apps;
    // The online dashboard; none while it is off.
    std::function<OnlineDashboard*()> online;
    // The sweep over the store once it is made.
    std::function<std::unique_ptr<TokenSweeper>(tokens::Store& store)> sweeper;
  };
  explicit StoredTokens(Uses u) : u_(std::move(u)) {}
  base::Result<std::vector<std::string>> Sweep() override;
  tokens::Store* store() const { return store_.get(); }
  TokenSweeper* sweeper() const { return sweeper_.get(); }

 private:
  Uses u_;
  std::shared_ptr<tokens::Store> store_;
  std::unique_ptr<TokenSweeper> sweeper_;
};

// The token part this build has, over the daemon's services.
std::shared_ptr<StoredTokens> StoredTokensPart(Daemon& d);

// The dashboard part: the local dashboard and the online address over
// what host reaches of the daemon, and the dashboards it made.
struct MadeDashboard {
  std::shared_ptr<DashboardPart> part;
  OnlineDashboard* online;
};
MadeDashboard OnlineDashboardPart(std::unique_ptr<OnlineHost> host);

// What the dashboards reach of the daemon, over d.
std::unique_ptr<OnlineHost> MakeOnlineHost(Daemon& d);

// The parts of this build that serve tokens; Start fills them in.
StoredTokens* TokensOf(Daemon& d);
OnlineDashboard* OnlineOf(Daemon& d);

// The ticket hooks the API server is given (POST /v1/ui/ticket and its
// state), reading the daemon's local dashboard.
base::Result<api::UITicket> UITicketOf(Daemon& d, const api::Cred& cred);
bool UIRedeemedOf(Daemon& d, const std::string& ticket);

// The OAuth server's hooks over the daemon's own state; empty ones while it
// has none.
OAuthHooks MakeOAuthHooks(Daemon& d);

}  // namespace qv::daemon
