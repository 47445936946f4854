// The online address and the token store as parts of the daemon: the
// dashboards over the daemon's services, and the store the online server
// checks tokens in.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

class Daemon;
struct OAuthHooks;

// The token store as a daemon part: made once the secrets store is open.
class StoredTokens final : public TokenPart {
 public:
  StoredTokens* Built() override { return this; }
  base::Result<std::vector<std::string>> Sweep(Daemon& d) override;
  tokens::Store* store() const { return store_.get(); }
  TokenSweeper* sweeper() const { return sweeper_.get(); }

 private:
  std::shared_ptr<tokens::Store> store_;
  std::unique_ptr<TokenSweeper> sweeper_;
};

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
