// The online address and the token store as parts of the daemon: when the
// online server runs, under which names, and the store it checks tokens in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/online.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/online/remote_seams.h"
#include "cmd/qvd/daemon/online/token_sweep.h"
#include "core/errors/errors.h"
#include "qvd/front/tailscale.h"
#include "qvd/frontdoor/frontdoor.h"
#include "cmd/qvd/daemon/online/ui_server.h"

namespace qv::daemon {

class RemoteAccess;
class RemoteDomain;

// The local dashboard of a daemon: started just after the API server, read
// by the API's ticket hooks and by shut-down without a lock.
class LocalDashboard {
 public:
  // How long a ticket asked while the dashboard is still starting waits
  // for it.
  static constexpr std::chrono::seconds kStartWait{10};

  base::Status Start(Daemon& d);
  // The API socket answers a moment before the dashboard is up, and a
  // client may ask for a ticket as soon as the socket answers: until the
  // start has succeeded or failed (or the dashboard closed) the ask waits
  // for it, kStartWait at most. Not found when no dashboard runs then.
  base::Result<api::UITicket> Ticket(const api::Cred& cred);
  bool Redeemed(const std::string& ticket);
  int Port();
  void Close();

 private:
  // The start is over, whatever its outcome; waiting tickets go on.
  void Settle();

  std::atomic<std::shared_ptr<UIServer>> server_;
  std::mutex settle_mu_;  // guards settled_
  std::condition_variable settled_cv_;
  bool settled_ = false;
};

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

// What the online address asks of the Tailscale door: the node of one name,
// its status, putting it online with its host names (waiting at most until
// ctx ends), taking it off, and the auth key. Until the door hands its work
// over, the door counts as closed and nothing is tried on it.
struct TailnetWork {
  std::function<bool()> ready;
  std::function<frontdoor::Status(const std::string& name)> status;
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& hosts)>
      expose;
  std::function<base::Status(const base::Context& ctx, const std::string& name)> remove;
  std::function<front::KeyInfo()> key;
};

// The dashboard part with the online address: open while credentials,
// tokens or connected apps need it.
class OnlineDashboard final : public DashboardPart {
 public:
  OnlineDashboard();
  ~OnlineDashboard() override;
  OnlineDashboard* Built() override { return this; }

  base::Status StartLocal(Daemon& d) override;
  base::Status StartRemote(Daemon& d) override;
  void Close(Daemon& d) override;

  // The API's operations on the online address and its own domain; made
  // on first use, for the life of the daemon.
  RemoteAccess& Access(Daemon& d);
  RemoteDomain& Domain(Daemon& d);

  // Opens or closes the online address as credentials and tokens need it,
  // with the pages on exactly while credentials are stored.
  base::Status Sync(Daemon& d, const base::Context& ctx);
  base::Status Sync(Daemon& d) { return Sync(d, base::Context::Background()); }

  // The dashboard's address ("https://host") as this computer's own door
  // gave it: the same as a Tailscale address that came without an error.
  void SetAddress(const std::string& address);
  // No door is on, or on its way, that could give the online address one.
  bool NoDoor(Daemon& d);
  // A token was revoked: /mcp forgets the client names of those not in names.
  void ForgetRevoked(const std::set<std::string>& names);
  // Records the dashboard's address and the error of the last attempt.
  void SetRemoteState(const std::string& address, std::optional<errors::Error> err);
  // The own domain's live address ("" when not live); true when it changed.
  bool SetDomLive(const std::string& address);
  // Wakes the AI-address loop without waiting.
  void KickMCP();
  // Tells the outside watcher that the address it calls may have changed.
  void AddressChanged();
  // The Tailscale door's work; empty members: the door is closed.
  void SetTailnet(TailnetWork work);

  tokens::Addresses Addresses();
  OnlineState State();
  // "https://" and the guard's first host while the pages are on and that
  // host is known, else "".
  std::string ApproveBase();
  // The online server while it runs.
  std::shared_ptr<OnlineServer> Server();
  // The online listener's port, 0 while it is closed.
  int Port();
  // The local dashboard, started with the API server.
  LocalDashboard& local() { return local_; }

  // True when the address parses as an https URL on port 443.
  static bool On443(const std::string& address);

 private:
  struct Kick;
  base::Status Open(Daemon& d);
  void CloseRemote(Daemon& d);
  void RemoteLoop(Daemon& d, const base::Context& ctx, std::shared_ptr<OnlineServer> s);
  void MCPLoop(Daemon& d, const base::Context& ctx, std::shared_ptr<OnlineServer> s, std::shared_ptr<Kick> kick);
  void SyncMCP(Daemon& d, const base::Context& ctx, OnlineServer& s);
  void DropMCP(Daemon& d, const base::Context& ctx, OnlineServer& s, front::WallTime tried);
  void SetMCP(OnlineServer& s, const std::string& address, front::WallTime tried);
  void SetWhy(OnlineServer& s, const std::optional<errors::Error>& err);
  TailnetWork Tailnet();
  // Makes what the two backends use; parts_mu_ held.
  void MakeSeams(Daemon& d);
  // The identity a right online sign-in acts as.
  std::optional<api::Cred> LoginCheck(Daemon& d, const std::string& user, const std::string& password);

  std::mutex mu_;  // remoteMu: the fields below; taken before the daemon's lock
  std::shared_ptr<OnlineServer> server_;
  base::CancelFunc cancel_;
  std::string remote_addr_;
  std::optional<errors::Error> remote_err_;
  std::string mcp_addr_;
  front::WallTime mcp_tried_{};
  std::shared_ptr<Kick> kick_;
  std::string dom_live_;
  std::string own_addr_;  // what this computer's own door gave, kept across openings
  std::function<void()> address_changed_;  // the outside watcher's, once opened
  bool closed_ = false;

  // rui: read by request tasks and the API without waiting for an opening.
  std::mutex rui_mu_;
  std::shared_ptr<OnlineServer> rui_;

  std::mutex tailnet_mu_;  // the door's work
  TailnetWork tailnet_;

  std::mutex parts_mu_;  // making the two backends and what they use
  std::unique_ptr<OnlineAddress> address_;
  std::unique_ptr<RemoteAccess> access_;
  std::unique_ptr<RemoteDomain> domain_;
  LocalDashboard local_;
};

// The parts of this build that serve tokens; Start fills them in.
StoredTokens* TokensOf(Daemon& d);
OnlineDashboard* OnlineOf(Daemon& d);

// The ticket hooks the API server is given (POST /v1/ui/ticket and its
// state), reading the daemon's local dashboard.
base::Result<api::UITicket> UITicketOf(Daemon& d, const api::Cred& cred);
bool UIRedeemedOf(Daemon& d, const std::string& ticket);

struct OAuthHooks;
// The OAuth server's hooks over the daemon's own state; empty ones while it
// has none.
OAuthHooks MakeOAuthHooks(Daemon& d);

}  // namespace qv::daemon
