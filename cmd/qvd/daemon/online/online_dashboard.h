// The local dashboard and the online address as the daemon runs them: when
// the online server runs, under which names, and what it reaches of the
// daemon (OnlineHost, implemented over the Daemon on top).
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
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/online/online.h"
#include "cmd/qvd/daemon/online/remote_seams.h"
#include "cmd/qvd/daemon/online/ui_server.h"
#include "core/errors/errors.h"
#include "qvd/front/tailscale.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::api {
class Server;
struct Cred;
}  // namespace qv::api
namespace qv::keys {
class Store;
}  // namespace qv::keys
namespace qv::tokens {
class Store;
struct Addresses;
}  // namespace qv::tokens

namespace qv::daemon {

class AppNet;
class AppRegistry;
class AppServing;
struct Config;
class DoorSet;
class FrontDoors;
struct OAuthHooks;
class RemoteAccess;
class RemoteDomain;
struct Serving;

// What the dashboards reach of the daemon, asked at each use: the daemon
// makes several of these only at its start, after the dashboard part.
class OnlineHost {
 public:
  virtual ~OnlineHost() = default;
  virtual keys::Store& Secrets() = 0;
  virtual const base::Logger& Log() = 0;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // The daemon's context, ended at shut-down.
  virtual const base::Context& Ctx() = 0;
  virtual const Config& Cfg() = 0;
  virtual AppRegistry& Apps() = 0;
  virtual const DoorSet& Doors() = 0;
  virtual FrontDoors& FrontDoorList() = 0;
  virtual Serving& ServingState() = 0;
  virtual AppServing& Routes() = 0;
  virtual AppNet& Net() = 0;
  // The API server while it runs; none before.
  virtual api::Server* Api() = 0;
  // The OAuth server's hooks over the daemon's own state; empty ones while
  // it has none.
  virtual OAuthHooks OAuth() = 0;
  // The token store; none while it is not open.
  virtual tokens::Store* Tokens() = 0;
  // Whether the paired machines need the online address.
  virtual bool MachinesWantOnline() = 0;
  // Hands the paired machines' pairing and signed calls to o; nothing
  // without a paired-machine store.
  virtual void ServeMachines(OnlineOptions& o) = 0;
  // A door is on, or on its way, that gives the online address soon.
  virtual bool DoorComing() = 0;
  // The outside watcher: its alive probe came; the address it calls may
  // have changed.
  virtual void WatchSeen(const std::string& token) = 0;
  virtual void WatchAddressChanged() = 0;
  // Runs a task of the daemon's, which ends with it.
  virtual void Go(std::function<void(const base::Context&)> task) = 0;
};

// The local dashboard of a daemon: started just after the API server, read
// by the API's ticket hooks and by shut-down without a lock.
class LocalDashboard {
 public:
  // How long a ticket asked while the dashboard is still starting waits
  // for it.
  static constexpr std::chrono::seconds kStartWait{10};

  base::Status Start(OnlineHost& host);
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

// The local dashboard with the online address: open while credentials,
// tokens or connected apps need it.
class OnlineDashboard {
 public:
  explicit OnlineDashboard(OnlineHost& host);
  ~OnlineDashboard();

  base::Status StartLocal();
  base::Status StartRemote();
  void Close();

  // The API's operations on the online address and its own domain; made
  // on first use, for the life of the daemon.
  RemoteAccess& Access();
  RemoteDomain& Domain();

  // Opens or closes the online address as credentials and tokens need it,
  // with the pages on exactly while credentials are stored.
  base::Status Sync(const base::Context& ctx);
  base::Status Sync() { return Sync(base::Context::Background()); }

  // The dashboard's address ("https://host") as this computer's own door
  // gave it: the same as a Tailscale address that came without an error.
  void SetAddress(const std::string& address);
  // No door is on, or on its way, that could give the online address one.
  bool NoDoor();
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
  base::Status Open();
  void CloseRemote();
  void RemoteLoop(const base::Context& ctx, std::shared_ptr<OnlineServer> s);
  void MCPLoop(const base::Context& ctx, std::shared_ptr<OnlineServer> s, std::shared_ptr<Kick> kick);
  void SyncMCP(const base::Context& ctx, OnlineServer& s);
  void DropMCP(const base::Context& ctx, OnlineServer& s, front::WallTime tried);
  void SetMCP(OnlineServer& s, const std::string& address, front::WallTime tried);
  void SetWhy(OnlineServer& s, const std::optional<errors::Error>& err);
  TailnetWork Tailnet();
  // Makes what the two backends use; parts_mu_ held.
  void MakeSeams();
  // The identity a right online sign-in acts as.
  std::optional<api::Cred> LoginCheck(const std::string& user, const std::string& password);

  OnlineHost& host_;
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

}  // namespace qv::daemon
