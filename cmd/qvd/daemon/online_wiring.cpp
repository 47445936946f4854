// The dashboard part and the token part over the Daemon: what the
// dashboards reach of the daemon, asked at each use, and the token store
// with the daemon's sweep.
#include "cmd/qvd/daemon/online_wiring.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health_wiring.h"
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "core/api/server.h"
#include "qvd/tokens/tokens.h"
#include "qvd/watch/watch.h"

namespace qv::daemon {

namespace {

// The sweep of this daemon over its token store.
std::unique_ptr<TokenSweeper> MakeDaemonSweeper(Daemon& d, tokens::Store& store) {
  // The daemon is captured by reference, so it must outlive the sweeper. The data root and the two
  // uids are read once, here; the clock, the machine name, the mail and the approval address are
  // functions that go back to the daemon at each call.
  TokenSweeper::Uses u;
  u.log = d.log();
  u.data_root = d.cfg().data_root;
  u.now = [&d] { return d.Now(); };
  u.secrets = &d.secrets();
  // A plain pointer: StoredTokens owns both objects and declares sweeper_ after store_, so the
  // sweeper is destroyed before the store it points to.
  u.tokens = &store;
  u.admin_uid = d.cfg().api_user_uid;
  u.prev_admin_uid = d.cfg().prev_api_user_uid;
  u.send_mail = [&d](const base::Context& ctx, const std::string& key, const std::string& subject,
                     const std::string& text) { return SettingsMail(d, ctx, key, subject, text); };
  // A machine_name hook, when set, replaces the real name of the machine.
  u.machine_name = [&d] { return d.hooks().machine_name ? d.hooks().machine_name() : MachineName(); };
  // Empty while the online dashboard is off: the mail then sends the owner
  // to the local dashboard.
  u.approve_base = [&d] {
    // Looked up on each call, so a dashboard that comes up after the sweeper was made is still
    // found.
    OnlineDashboard* online = OnlineOf(d);
    return online ? online->ApproveBase() : std::string();
  };
  return std::make_unique<TokenSweeper>(std::move(u));
}

// The daemon as the dashboards reach it.
class DaemonOnlineHost final : public OnlineHost {
 public:
  // Keeps only a reference: the daemon must outlive the host and every dashboard made over it.
  explicit DaemonOnlineHost(Daemon& d) : d_(d) {}
  keys::Store& Secrets() override { return d_.secrets(); }
  const base::Logger& Log() override { return d_.log(); }
  std::chrono::system_clock::time_point Now() override { return d_.Now(); }
  const base::Context& Ctx() override { return d_.ctx(); }
  const Config& Cfg() override { return d_.cfg(); }
  AppRegistry& Apps() override { return d_.apps(); }
  const DoorSet& Doors() override { return d_.door_set(); }
  FrontDoors& FrontDoorList() override { return d_.front_doors(); }
  Serving& ServingState() override { return d_.serving(); }
  AppServing& Routes() override { return d_.routes(); }
  AppNet& Net() override { return d_.net(); }
  api::Server* Api() override {
    // Null while the daemon has no API server part of this build's own type, so callers have to
    // check.
    auto* part = d_.api_server();
    return part ? part->server() : nullptr;
  }
  OAuthHooks OAuth() override { return MakeOAuthHooks(d_); }
  // Null until StoredTokens::Sweep has run, since that is what makes the store; the part alone is
  // not enough.
  tokens::Store* Tokens() override {
    auto* stored = TokensOf(d_);
    return stored ? stored->store() : nullptr;
  }
  bool MachinesWantOnline() override {
    PairedMachines* machines = MachinesOf(d_);
    return machines && machines->WantOnline();
  }
  void ServeMachines(OnlineOptions& o) override {
    // Without paired machines both handlers stay as the caller left them. With them, the handlers
    // keep the raw pointer m, so the machines must outlive the server these options go to.
    if (PairedMachines* m = MachinesOf(d_)) {
      o.pair = [m](const http::Request& r, http::Exchange& w, OnlineServer& s) {
        // The door wraps the server that took this request and lives on the stack for this one
        // call; ServePair must not keep it.
        OnlineMachineDoor door(s);
        m->ServePair(r, w, door);
      };
      o.machine = [m](const http::Request& r, http::Exchange& w, OnlineServer& s) {
        OnlineMachineDoor door(s);
        m->ServeMachine(r, w, door);
      };
    }
  }
  bool DoorComing() override {
    // A door being set up or connecting gives the address soon.
    if (!d_.parts().doors) return false;
    // One door on its way is enough; a doors part that has made no doors gives false.
    for (FrontDoor* door : d_.parts().doors->Doors())
      if (door->Coming()) return true;
    return false;
  }
  void WatchSeen(const std::string& token) override { d_.watcher().Seen(token); }
  void WatchAddressChanged() override { d_.watcher().AddressChanged(); }
  void Go(std::function<void(const base::Context&)> task) override { d_.Go(std::move(task)); }

 private:
  Daemon& d_;
};

// The dashboard part with the online address: open while credentials,
// tokens or connected apps need it.
class OnlineDashboardWiring final : public DashboardPart {
 public:
  // The order of the members matters: host_ is declared first, so it is set before dash_ is built
  // on *host_ and destroyed after it. Swapping the two declarations would dereference a pointer
  // not yet set.
  explicit OnlineDashboardWiring(std::unique_ptr<OnlineHost> host)
      : host_(std::move(host)), dash_(std::make_unique<OnlineDashboard>(*host_)) {}
  base::Status StartLocal() override { return dash_->StartLocal(); }
  base::Status StartRemote() override { return dash_->StartRemote(); }
  void Close() override { dash_->Close(); }
  // Borrowed: valid only as long as this part lives.
  OnlineDashboard* dashboard() const { return dash_.get(); }

 private:
  std::unique_ptr<OnlineHost> host_;
  std::unique_ptr<OnlineDashboard> dash_;
};

}  // namespace

std::unique_ptr<OnlineHost> MakeOnlineHost(Daemon& d) { return std::make_unique<DaemonOnlineHost>(d); }

MadeDashboard OnlineDashboardPart(std::unique_ptr<OnlineHost> host) {
  auto part = std::make_shared<OnlineDashboardWiring>(std::move(host));
  // Taken before part is moved from, because the move leaves part empty. The pointer stays good as
  // long as someone holds the returned part.
  OnlineDashboard* online = part->dashboard();
  return MadeDashboard{std::move(part), online};
}

StoredTokens* TokensOf(Daemon& d) { return d.stored_tokens(); }
OnlineDashboard* OnlineOf(Daemon& d) { return d.dashboard(); }

// Makes the part only. The store and its sweeper do not exist until Sweep runs, so store() and
// sweeper() give null before that.
std::shared_ptr<StoredTokens> StoredTokensPart(Daemon& d) {
  return std::make_shared<StoredTokens>(StoredTokens::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .stores = d.stores(),
      .apps = d.apps(),
      .online = [&d] { return OnlineOf(d); },
      .sweeper = [&d](tokens::Store& store) { return MakeDaemonSweeper(d, store); },
  });
}

// Makes the store, then its sweeper, ties the two together and returns the result of the first
// sweep. It is meant to run once: another call would replace the store, and pointers taken from
// store() earlier would dangle.
base::Result<std::vector<std::string>> StoredTokens::Sweep() {
  tokens::Options o;
  // Read here and not when the part is made, because the key stores need to be open first.
  o.secrets = &u_.stores.secrets();
  o.now = u_.now;
  o.log = u_.log;
  o.app_name = [this](const std::string& id) -> std::optional<std::string> {
    auto p = u_.apps.Get(id);
    // An id the registry doesn't know gives no name, which is not the same as an empty one.
    if (!p) return std::nullopt;
    return p->name;
  };
  o.sync_remote = [this](const base::Context& ctx) -> base::Status {
    // While the online dashboard is off there is nothing to bring up to date, so this counts as
    // success and the caller's token change doesn't fail over it.
    if (auto* online = u_.online()) return online->Sync(ctx);
    return base::Ok();
  };
  o.addresses = [this]() -> tokens::Addresses {
    if (auto* online = u_.online()) return online->Addresses();
    return {};
  };
  o.revoked = [this] {
    // store_ is still null while the store is being constructed, as the member is assigned only
    // afterwards; hence the check. Names can also come back as none.
    auto names = store_ ? store_->Names() : std::nullopt;
    DBCloseRevoked(names);
    // The database side is told even when no names could be read, but the dashboard forgets tokens
    // only against a real list.
    if (auto* online = u_.online(); online && names) online->ForgetRevoked(*names);
  };
  store_ = std::make_shared<tokens::Store>(std::move(o));
  // The sweeper needs the finished store and the store needs the sweeper, so the store comes first
  // and SetSweep closes the circle before the first sweep runs.
  sweeper_ = u_.sweeper(*store_);
  store_->SetSweep(sweeper_.get());
  return sweeper_->Sweep();
}

OAuthHooks MakeOAuthHooks(Daemon& d) {
  auto* part = d.api_server();
  // With no API server part, or one without an OAuth server, HooksOf is given null.
  return HooksOf(part ? part->oauth() : nullptr);
}

base::Result<api::UITicket> UITicketOf(Daemon& d, const api::Cred& cred) {
  // Tickets belong to the local dashboard, reached through the online one; with no dashboard the
  // API answers not found.
  if (auto* online = OnlineOf(d)) return online->local().Ticket(cred);
  return api::ErrNotFound;
}

bool UIRedeemedOf(Daemon& d, const std::string& ticket) {
  auto* online = OnlineOf(d);
  // Without a dashboard no ticket counts as redeemed.
  return online && online->local().Redeemed(ticket);
}

}  // namespace qv::daemon
