// The online address and the token store as parts of the daemon: when the
// online server runs, under which names, and the store it checks tokens in.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "cmd/qvd/daemon/online.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/ui_server.h"

namespace qv::daemon {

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
  // The local dashboard, started with the API server.
  LocalDashboard& local() { return local_; }

 private:
  std::mutex mu_;  // the online address's state; before the daemon's lock
  std::unique_ptr<OnlineServer> server_;
  std::string address_;
  bool closed_ = false;
  LocalDashboard local_;
};

// The parts of this build that serve tokens; Start fills them in.
StoredTokens* TokensOf(Daemon& d);
OnlineDashboard* OnlineOf(Daemon& d);

}  // namespace qv::daemon
