/*
 * Runs the daemon's token store, its online server with the addresses that lead there, and its
 * local dashboard. Sync is the hub: token changes and start-up reach it, and it opens or closes
 * the online server. While that server is open, RemoteLoop keeps its Tailscale address up to date
 * and MCPLoop decides whether AI clients get an address of their own; both leave results in fields
 * under mu_ and in the server's guard. State, Addresses and ApproveBase read those results. mu_
 * may be held when rui_mu_ is taken, not the other way round, and callbacks are copied out and run
 * after mu_ is released.
 */
#include "cmd/qvd/daemon/online_part.h"

#include <algorithm>

#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/backend.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health_wiring.h"
#include "cmd/qvd/daemon/hosted/dbconnect.h"
#include "cmd/qvd/daemon/doors/lan_door.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/online/remote_access.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/doors/cloudflare_door.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/tokens/tokens.h"
#include "qvd/watch/watch.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;
// The longest pause between two passes of either address loop; a kick shortens it for MCPLoop
// only.
constexpr auto kAddressEvery = 60s;
// Bounds one attempt to put a name online, so a sign-in nobody finishes ends as an error and the
// loop can try again.
constexpr auto kExposeWait = 15min;

// A catalogued error as it came, anything else as Tailscale not reachable.
errors::Error TailnetErr(const base::Err& err) {
  if (const auto* e = base::As<errors::Error>(err)) return *e;
  return CatalogErr("QV-FRONTDOOR-004", {{"reason", err.Message()}}, "");
}

// The sweep of this daemon over its token store.
std::unique_ptr<TokenSweeper> MakeDaemonSweeper(Daemon& d, tokens::Store& store) {
  // The lambdas hold d by reference and the sweeper holds the store as a plain pointer, so both
  // must outlive the sweeper.
  TokenSweeper::Uses u;
  u.log = d.log();
  u.data_root = d.cfg().data_root;
  u.now = [&d] { return d.Now(); };
  u.secrets = &d.secrets();
  u.tokens = &store;
  u.admin_uid = d.cfg().api_user_uid;
  u.prev_admin_uid = d.cfg().prev_api_user_uid;
  u.send_mail = [&d](const base::Context& ctx, const std::string& key, const std::string& subject,
                     const std::string& text) { return SettingsMail(d, ctx, key, subject, text); };
  u.machine_name = [&d] { return d.hooks().machine_name ? d.hooks().machine_name() : MachineName(); };
  // Empty while the online dashboard is off: the mail then sends the owner
  // to the local dashboard.
  u.approve_base = [&d] {
    OnlineDashboard* online = OnlineOf(d);
    return online ? online->ApproveBase() : std::string();
  };
  return std::make_unique<TokenSweeper>(std::move(u));
}

}  // namespace

// The AI-address loop's wake-up: one kick waits at most, later ones merge.
struct OnlineDashboard::Kick {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;

  void Send() {
    {
      // pending is set under mu, so a kick sent while the loop is busy elsewhere isn't lost: the
      // next Wait finds it and returns at once. Three kicks during one pass cause one extra pass.
      std::lock_guard lk(mu);
      pending = true;
    }
    cv.notify_all();
  }
  // Until a kick, d or the end of ctx; true when ctx ended.
  bool Wait(const base::Context& ctx, std::chrono::nanoseconds d) {
    // The callback takes mu before notifying, so the end of ctx can't slip in between the waiter's
    // check of ctx.Done() and its going to sleep.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return pending || ctx.Done(); });
    // Cleared before the caller starts its pass, so a kick that arrives during the pass still
    // counts for the next Wait.
    pending = false;
    return ctx.Done();
  }
};

// ---- the daemon's parts ----------------------------------------------------------

StoredTokens* TokensOf(Daemon& d) { return d.stored_tokens(); }
OnlineDashboard* OnlineOf(Daemon& d) { return d.dashboard(); }

// Builds the store first, then the sweeper that points at it, then ties the sweeper back into the
// store, and ends with a first sweep. The store's callbacks look up the dashboard when they run,
// so they do nothing, or give empty addresses, where the daemon has none.
base::Result<std::vector<std::string>> StoredTokens::Sweep(Daemon& d) {
  tokens::Options o;
  o.secrets = &d.secrets();
  o.now = [&d] { return d.Now(); };
  o.log = d.log();
  o.app_name = [&d](const std::string& id) -> std::optional<std::string> {
    auto p = d.apps().Get(id);
    if (!p) return std::nullopt;
    return p->name;
  };
  o.sync_remote = [&d](const base::Context& ctx) -> base::Status {
    if (auto* online = OnlineOf(d)) return online->Sync(d, ctx);
    return base::Ok();
  };
  o.addresses = [&d]() -> tokens::Addresses {
    if (auto* online = OnlineOf(d)) return online->Addresses();
    return {};
  };
  // Goes through the member store_ because the store doesn't exist yet while its options are being
  // filled in. When the names can't be had, the database side is still told, with nullopt, but the
  // online server's client names stay as they are.
  o.revoked = [this, &d] {
    auto names = store_ ? store_->Names() : std::nullopt;
    DBCloseRevoked(names);
    if (auto* online = OnlineOf(d); online && names) online->ForgetRevoked(*names);
  };
  store_ = std::make_shared<tokens::Store>(std::move(o));
  sweeper_ = MakeDaemonSweeper(d, *store_);
  store_->SetSweep(sweeper_.get());
  return sweeper_->Sweep();
}

OnlineDashboard::OnlineDashboard() = default;
OnlineDashboard::~OnlineDashboard() = default;

namespace {

// The online part as the sign-in and the own domain reach it.
class DaemonAddress final : public OnlineAddress {
 public:
  DaemonAddress(Daemon& d, OnlineDashboard& online) : d_(d), online_(online) {}
  RemoteAccess& Access() override { return online_.Access(d_); }
  RemoteDomain& Domain() override { return online_.Domain(d_); }
  OnlineState State() override { return online_.State(); }
  base::Status Sync(const base::Context& ctx) override { return online_.Sync(d_, ctx); }
  // The returned pointer aims at the guard but shares ownership of the whole server, so the guard
  // stays valid for its holder even if the online address closes meanwhile.
  std::shared_ptr<RemoteGuard> Guard() override {
    std::shared_ptr<OnlineServer> s = online_.Server();
    return s ? std::shared_ptr<RemoteGuard>(s, &s->guard()) : nullptr;
  }
  void SignOut(bool pages_off) override {
    if (auto s = online_.Server()) {
      // Pages go off before the sessions are cleared, so that no page sign-in accepted in between
      // leaves a session behind.
      if (pages_off) s->guard().pages = false;
      s->ui().ClearSessions();
    }
  }
  bool SetDomLive(const std::string& address) override { return online_.SetDomLive(address); }

 private:
  Daemon& d_;
  OnlineDashboard& online_;
};

}  // namespace

// parts_mu_ held.
void OnlineDashboard::MakeSeams(Daemon& d) {
  if (!address_) address_ = std::make_unique<DaemonAddress>(d, *this);
}

RemoteAccess& OnlineDashboard::Access(Daemon& d) {
  // parts_mu_ isn't recursive and is held while the backend is constructed. The constructor must
  // therefore not call Access or Domain back through address_.
  std::lock_guard lk(parts_mu_);
  if (!access_) {
    MakeSeams(d);
    access_ = std::make_unique<RemoteAccess>(RemoteAccess::Uses{
        .secrets = &d.secrets(), .log = d.log(), .online = address_.get(), .doors = &d.door_set()});
  }
  return *access_;
}

RemoteDomain& OnlineDashboard::Domain(Daemon& d) {
  std::lock_guard lk(parts_mu_);
  if (!domain_) {
    MakeSeams(d);
    domain_ = std::make_unique<RemoteDomain>(RemoteDomain::Uses{.apps = &d.apps(),
                                                                .secrets = &d.secrets(),
                                                                .log = d.log(),
                                                                .online = address_.get(),
                                                                .doors = &d.door_set(),
                                                                .front_doors = &d.front_doors()});
  }
  return *domain_;
}

base::Status OnlineDashboard::StartLocal(Daemon& d) { return local_.Start(d); }

base::Status OnlineDashboard::StartRemote(Daemon& d) { return Sync(d, d.ctx()); }

// The ctx argument is unused: what gets opened lives under the daemon's own context, not that of
// the call that caused it. Calling this again with nothing changed is harmless, as Open and
// CloseRemote both return early when there is nothing to do.
base::Status OnlineDashboard::Sync(Daemon& d, const base::Context&) {
  const bool creds = Access(d).Creds().has_value();
  auto* stored = TokensOf(d);
  tokens::Store* store = stored ? stored->store() : nullptr;
  PairedMachines* machines = MachinesOf(d);
  // Any one reason is enough. With one token and no credentials the server runs for API calls
  // while its pages stay off; once the last reason goes, the server closes.
  const bool needed = creds || (store && store->Count() > 0) || (machines && machines->WantOnline());
  if (!needed) {
    CloseRemote(d);
    return base::Ok();
  }
  QV_TRY(Open(d));
  // Set on every Sync, not just on opening, because credentials can come or go while tokens keep
  // the server running. Server() is null here when Open declined after shut-down.
  if (auto s = Server()) s->guard().pages = creds;
  return base::Ok();
}

std::optional<api::Cred> OnlineDashboard::LoginCheck(Daemon& d, const std::string& user,
                                                     const std::string& password) {
  return Access(d).LoginCheck(user, password);
}

base::Status OnlineDashboard::Open(Daemon& d) {
  // Read ahead of mu_, so that this call doesn't take parts_mu_ while mu_ is held.
  const std::string dom = Access(d).StoredDomain();
  {
    std::lock_guard lk(mu_);
    // An open server is left as it is, and after Close nothing opens again. Both count as success,
    // so callers can't tell from the status whether a server runs.
    if (closed_ || server_) return base::Ok();
    auto* api = d.api_server();
    if (!api || !api->server()) return base::New("qvd: online address: the API server is not running");
    auto* stored = TokensOf(d);
    OnlineOptions o;
    o.api = api->server();
    o.tokens = stored ? stored->store() : nullptr;
    o.log = d.log();
    o.now = [&d] { return d.Now(); };
    o.codev_apps = [&d](const std::string& codev) { return d.apps().CodevApps(codev); };
    o.login = [this, &d](const std::string& user, const std::string& password) {
      return LoginCheck(d, user, password);
    };
    // The API pointer is copied into the lambda because o itself is moved into the server below.
    o.audit_session = [a = o.api](const std::string& id, const api::Cred& cred) { a->AuditUISession(id, cred); };
    o.alive = [&d](const std::string& token) { d.watcher().Seen(token); };
    // Stays set after CloseRemote, so later address changes, such as the own domain going live or
    // down, still reach the watcher.
    address_changed_ = [&d] { d.watcher().AddressChanged(); };
    if (PairedMachines* m = MachinesOf(d)) {
      o.pair = [m](const http::Request& r, http::Exchange& w, OnlineServer& s) {
        OnlineMachineDoor door(s);
        m->ServePair(r, w, door);
      };
      o.machine = [m](const http::Request& r, http::Exchange& w, OnlineServer& s) {
        OnlineMachineDoor door(s);
        m->ServeMachine(r, w, door);
      };
    }
    o.front_uids = {d.routes().FrontUID()};
    // Gives a reason only when no door has or could soon get an address; a door still connecting
    // yields nullopt. NoDoor locks mu_, so this must not be called from code that holds it,
    // OnlineServer::Start included.
    o.doorless = [this, &d]() -> std::optional<RemoteGuard::Why> {
      if (!NoDoor(d)) return std::nullopt;
      errors::Error e = CatalogErr("QV-FRONTDOOR-036");
      return RemoteGuard::Why{e.id, e.sentence};
    };
    OAuthHooks oauth = MakeOAuthHooks(d);
    o.oauth = std::move(oauth.oauth);
    o.connect = std::move(oauth.connect);
    QV_ASSIGN(std::unique_ptr<OnlineServer> made, OnlineServer::Start(std::move(o)));
    std::shared_ptr<OnlineServer> s(std::move(made));
    s->guard().SetDomain(dom, false);
    // This computer's own door gives the address at once; a Tailscale
    // address comes from the loop below.
    if (!own_addr_.empty()) {
      // Assigned directly because SetRemoteState would lock mu_ a second time. No kick is needed
      // either: MCPLoop starts below and makes its first pass straight away.
      remote_addr_ = own_addr_;
      s->guard().SetHost(own_addr_);
    }
    server_ = s;
    {
      // Published only once the guard has its domain and host, so that readers of Server() don't
      // get a half-prepared server.
      std::lock_guard rl(rui_mu_);
      rui_ = s;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(s->Port());
    d.serving().front.With([&](front::Front& f) {
      f.SetDashboardUpstream(std::string(kDashboardID), url);
      f.SetDashboardUpstream(std::string(kMCPID), url);
    });
    d.serving().online_access = true;
    d.routes().RefreshRoutes();
    // This context ends with the daemon or through cancel_, whichever comes first, and takes both
    // loops with it.
    auto [ctx, cancel] = base::Context::WithCancel(d.ctx());
    cancel_ = cancel;
    kick_ = std::make_shared<Kick>();
    d.Go([this, &d, ctx = ctx, s](const base::Context&) { RemoteLoop(d, ctx, s); });
    // The loops own the server and the kick by shared pointer, since CloseRemote drops the members
    // while a loop may still be waiting on them.
    d.Go([this, &d, ctx = ctx, s, kick = kick_](const base::Context&) { MCPLoop(d, ctx, s, kick); });
    d.log().Logf("qvd: online address listening on 127.0.0.1:{}", s->Port());
  }
  // The worker of the own domain does something only with a name stored and
  // the Cloudflare door ready.
  d.parts().doors->CloudflareKick(std::string(kDashboardID));
  // A separate front reaches this server over loopback only on the ports
  // its reach names, so it is applied there now rather than at the next
  // route push.
  if (d.cfg().front == "socket") d.net().FrontNet({}, true);
  return base::Ok();
}

// Takes the running state out under mu_ and does the slow work after releasing it. own_addr_ and
// mcp_tried_ are kept on purpose: a reopened server has its address at once, and a key already
// found useless for the AI address isn't tried again.
void OnlineDashboard::CloseRemote(Daemon& d) {
  std::shared_ptr<OnlineServer> s;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (!server_) return;
    s = std::move(server_);
    cancel = std::move(cancel_);
    server_.reset();
    cancel_ = nullptr;
    remote_addr_.clear();
    remote_err_.reset();
    mcp_addr_.clear();
    kick_.reset();
    std::lock_guard rl(rui_mu_);
    rui_.reset();
  }
  // Called without mu_, because the loops it wakes may need that lock to finish their pass.
  if (cancel) cancel();
  Domain(d).Stopped();
  TailnetWork t = Tailnet();
  if (t.ready && t.ready() && t.remove) {
    auto ctx = base::Context::WithoutCancel(d.ctx());
    // Each name is taken off by itself: a failure is logged and doesn't keep the other name, or
    // the server, from closing.
    for (std::string_view name : {kDashboardID, kMCPID}) {
      if (base::Status st = t.remove(ctx, std::string(name)); !st)
        d.log().Logf("qvd: online dashboard: {}", st.error().Message());
    }
  }
  d.serving().online_access = false;
  d.routes().RefreshRoutes();
  if (d.cfg().front == "socket") d.net().FrontNet({}, true);
  // The last token may be revoked by a call the online server itself is
  // serving; its server is closed once that call has returned.
  d.Go([s](const base::Context&) { s->Close(); });
}

// Shut-down, unlike CloseRemote, leaves routes and tailnet names alone and closes the server
// before returning. Setting closed_ in the same locked step that takes server_ means a Sync
// running alongside either has its server closed here or opens none.
void OnlineDashboard::Close(Daemon&) {
  local_.Close();
  std::shared_ptr<OnlineServer> s;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(server_);
    cancel = std::move(cancel_);
    std::lock_guard rl(rui_mu_);
    rui_.reset();
  }
  if (cancel) cancel();
  if (s) s->Close();
}

// ---- the addresses ---------------------------------------------------------------

void OnlineDashboard::SetTailnet(TailnetWork work) {
  {
    std::lock_guard lk(tailnet_mu_);
    tailnet_ = std::move(work);
  }
  // Wakes MCPLoop only. RemoteLoop sleeps on its context and picks up the new work on its next
  // pass, up to 60 seconds later.
  KickMCP();
}

TailnetWork OnlineDashboard::Tailnet() {
  // Hands out a copy, so an expose that runs for minutes doesn't hold tailnet_mu_ and block
  // SetTailnet.
  std::lock_guard lk(tailnet_mu_);
  return tailnet_;
}

bool OnlineDashboard::On443(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos || base::Lower(address.substr(0, colon)) != "https") return false;
  std::string_view rest = std::string_view(address).substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port follows the last ":" after a bracketed IPv6 host, if any.
  const size_t close = authority.rfind(']');
  const size_t sep = authority.rfind(':');
  // In "[::1]" the last colon sits at 2, before the bracket at 4, so it belongs to the host and no
  // port is given. In "[::1]:8443" it sits at 5, and the port is 8443.
  if (sep == std::string_view::npos || (close != std::string_view::npos && sep < close)) return true;
  std::string_view port = authority.substr(sep + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return port.empty() || port == "443";
}

bool OnlineDashboard::NoDoor(Daemon& d) {
  {
    std::lock_guard lk(mu_);
    if (!own_addr_.empty()) return false;
  }
  // A door being set up or connecting gives the address soon.
  if (TailscaleDoor* ts = TailscaleDoorOf(d); ts && !ts->SignedOut()) return false;
  if (CloudflareDoor* cf = CloudflareDoorOf(d); cf && (cf->Ready() || cf->TokenStored())) return false;
  return true;
}

void OnlineDashboard::SetWhy(OnlineServer& s, const std::optional<errors::Error>& err) {
  if (!err) return s.guard().SetWhy(std::nullopt);
  s.guard().SetWhy(RemoteGuard::Why{err->id, err->sentence});
}

void OnlineDashboard::ForgetRevoked(const std::set<std::string>& names) {
  std::shared_ptr<OnlineServer> s;
  {
    std::lock_guard lk(mu_);
    s = server_;
  }
  if (s) s->ForgetRevoked(names);
}

void OnlineDashboard::SetAddress(const std::string& address) {
  std::shared_ptr<OnlineServer> s;
  {
    std::lock_guard lk(mu_);
    // Remembered even with no server running; Open applies it when one starts.
    own_addr_ = address;
    s = server_;
  }
  if (!s) return;
  s->guard().SetHost(address);
  SetWhy(*s, std::nullopt);
  SetRemoteState(address, std::nullopt);
}

// Only a changed address wakes the AI loop and the watcher. Two failed attempts in a row go from
// "" to "" and just replace the error. Both notifications lock mu_ themselves, so they come after
// the block.
void OnlineDashboard::SetRemoteState(const std::string& address, std::optional<errors::Error> err) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = remote_addr_ != address;
    remote_addr_ = address;
    remote_err_ = std::move(err);
  }
  if (changed) {
    KickMCP();
    AddressChanged();
  }
}

bool OnlineDashboard::SetDomLive(const std::string& address) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = dom_live_ != address;
    dom_live_ = address;
  }
  // No KickMCP here: SyncMCP decides by remote_addr_ alone, which the own domain doesn't touch.
  if (changed) AddressChanged();
  return changed;
}

void OnlineDashboard::AddressChanged() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = address_changed_;
  }
  // The watcher uploads in a task of its own: nothing here waits for
  // Cloudflare.
  if (f) f();
}

void OnlineDashboard::KickMCP() {
  std::shared_ptr<Kick> k;
  {
    std::lock_guard lk(mu_);
    k = kick_;
  }
  if (k) k->Send();
}

// Each pass asks for the node's status first and puts it online only when it has no address, so a
// healthy node costs one status call a minute. The outcome goes to the guard, which answers
// requests, and to the fields that State reads.
void OnlineDashboard::RemoteLoop(Daemon& d, const base::Context& ctx, std::shared_ptr<OnlineServer> s) {
  while (!ctx.Done()) {
    TailnetWork t = Tailnet();
    // Until the Tailscale door hands over its work it counts as closed, and
    // nothing is tried on this pass.
    if (t.ready && t.ready() && t.status && t.expose) {
      frontdoor::Status st = t.status(std::string(kDashboardID));
      if (st.state == frontdoor::kStateOnline && !st.address.empty()) {
        s->guard().SetHost(st.address);
        SetWhy(*s, std::nullopt);
        SetRemoteState(st.address, std::nullopt);
      } else {
        auto [ectx, cancel] = base::Context::WithTimeout(ctx, kExposeWait);
        auto got = t.expose(ectx, std::string(kDashboardID), {std::string(kDashboardID)});
        cancel();
        if (got) {
          s->guard().SetHost(*got);
          SetWhy(*s, std::nullopt);
          SetRemoteState(*got, std::nullopt);
          // An attempt cut short because the address is closing isn't a failure, so no error is
          // recorded for it.
          d.log().Logf("qvd: online dashboard at {}", *got);
        } else if (!ctx.Done()) {
          errors::Error e = TailnetErr(got.error());
          SetWhy(*s, e);
          // Emptying the address also makes SyncMCP return early, as it has nothing to compare
          // with until the dashboard is reachable again.
          SetRemoteState("", e);
        }
      }
    }
    if (ctx.WaitFor(kAddressEvery)) return;
  }
}

void OnlineDashboard::MCPLoop(Daemon& d, const base::Context& ctx, std::shared_ptr<OnlineServer> s,
                              std::shared_ptr<Kick> kick) {
  while (!ctx.Done()) {
    TailnetWork t = Tailnet();
    if (t.ready && t.ready()) SyncMCP(d, ctx, *s);
    if (kick->Wait(ctx, kAddressEvery)) return;
  }
}

void OnlineDashboard::SyncMCP(Daemon& d, const base::Context& ctx, OnlineServer& s) {
  std::string remote, mcp;
  front::WallTime tried;
  {
    std::lock_guard lk(mu_);
    remote = remote_addr_;
    mcp = mcp_addr_;
    tried = mcp_tried_;
  }
  if (remote.empty()) return;
  if (On443(remote)) {
    if (!mcp.empty()) DropMCP(d, ctx, s, tried);
    return;
  }
  TailnetWork t = Tailnet();
  if (!t.status || !t.expose) return;
  front::KeyInfo key = t.key ? t.key() : front::KeyInfo{};
  // A new address needs an auth key that is set, not refused and not the one already tried, told
  // apart by the time it was added. An address already held skips this test, so it is still looked
  // after once the key is gone.
  if (mcp.empty() && (!key.set || key.refused || key.added == tried)) return;
  std::string got;
  frontdoor::Status st = t.status(std::string(kMCPID));
  if (st.state == frontdoor::kStateOnline && !st.address.empty()) {
    got = st.address;
  } else {
    auto [ectx, cancel] = base::Context::WithTimeout(ctx, kExposeWait);
    auto exposed = t.expose(ectx, std::string(kMCPID), {std::string(kMCPID)});
    cancel();
    if (!exposed) {
      if (ctx.Done()) return;
      d.log().Logf("qvd: the AI address (MCP): {}", exposed.error().Message());
      // tried is passed on unchanged, so the same key gets another chance on the next pass. Only a
      // result on the wrong port, below, uses a key up.
      SetMCP(s, "", tried);
      return;
    }
    got = *exposed;
  }
  if (On443(got)) {
    if (got != mcp) d.log().Logf("qvd: the AI address (MCP) at {}", got);
    SetMCP(s, got, tried);
    return;
  }
  d.log().Logf("qvd: the AI address (MCP) came on a host port ({}), not its own address: it stays at {}", got,
               remote);
  // Recording key.added as tried is what stops the loop: later passes end at the key test above
  // until a key with another time is stored. Without it the name would be put online and removed
  // again every minute.
  DropMCP(d, ctx, s, key.added);
}

void OnlineDashboard::SetMCP(OnlineServer& s, const std::string& address, front::WallTime tried) {
  s.guard().SetMCPHost(address);
  std::lock_guard lk(mu_);
  mcp_addr_ = address;
  mcp_tried_ = tried;
}

void OnlineDashboard::DropMCP(Daemon& d, const base::Context& ctx, OnlineServer& s, front::WallTime tried) {
  // The address is withdrawn from the guard and from State first, so it is no longer given out
  // even if the door is closed or the removal fails.
  SetMCP(s, "", tried);
  TailnetWork t = Tailnet();
  if (!t.ready || !t.ready() || !t.remove) return;
  if (base::Status st = t.remove(ctx, std::string(kMCPID)); !st)
    d.log().Logf("qvd: the AI address (MCP): {}", st.error().Message());
}

// ---- what the rest of the daemon reads ------------------------------------------

OnlineState OnlineDashboard::State() {
  // One lock for all fields, so the address and its error in a snapshot belong to the same moment.
  std::lock_guard lk(mu_);
  OnlineState st;
  st.running = server_ != nullptr;
  st.remote_addr = remote_addr_;
  st.remote_err = remote_err_;
  st.mcp_addr = mcp_addr_;
  st.dom_live = dom_live_;
  return st;
}

tokens::Addresses OnlineDashboard::Addresses() {
  OnlineState st = State();
  tokens::Addresses a;
  // Both must be set, because mcp_addr_ can outlast remote_addr_: a failed dashboard attempt
  // empties only the latter.
  const std::string tailnet_ai = !st.mcp_addr.empty() && !st.remote_addr.empty() ? st.mcp_addr : st.remote_addr;
  if (!st.dom_live.empty()) {
    a.address = st.dom_live;
    a.tailscale_address = st.remote_addr;
    a.mcp_address = st.dom_live;
    a.mcp_also = tailnet_ai;
  } else {
    a.address = st.remote_addr;
    a.mcp_address = tailnet_ai;
  }
  if (st.remote_err) a.error = std::make_shared<const base::json::Value>(errors::ToJSON(*st.remote_err));
  return a;
}

std::string OnlineDashboard::ApproveBase() {
  auto s = Server();
  if (!s || !s->guard().pages) return "";
  std::string live;
  {
    std::lock_guard lk(mu_);
    live = dom_live_;
  }
  if (!live.empty()) return live;
  std::string host = s->guard().Host();
  // dom_live_ is returned as stored, but the guard's host has no scheme, so one is added here.
  return host.empty() ? "" : "https://" + host;
}

std::shared_ptr<OnlineServer> OnlineDashboard::Server() {
  std::lock_guard lk(rui_mu_);
  return rui_;
}

int OnlineDashboard::Port() {
  auto s = Server();
  return s ? s->Port() : 0;
}

OAuthHooks MakeOAuthHooks(Daemon& d) {
  auto* part = d.api_server();
  return HooksOf(part ? part->oauth() : nullptr);
}

// ---- the daemon's local dashboard ------------------------------------------------

base::Status LocalDashboard::Start(Daemon& d) {
  // The destructor settles on every way out, failures included, so tickets that wait get their
  // answer at once instead of sitting out kStartWait.
  struct Settled {
    LocalDashboard& l;
    ~Settled() { l.Settle(); }
  } settled{*this};
  auto* part = d.api_server();
  api::Server* api = part ? part->server() : nullptr;
  if (!api) return base::New("dashboard: the API server is not running");
  UIOptions o;
  o.api = [api](const http::Request& r, const base::Context& ctx, http::Exchange& w) { api->ServeHTTP(r, ctx, w); };
  o.files = &FS();
  o.log = d.log();
  o.now = [&d] { return d.Now(); };
  o.audit = [api](const std::string& id8, const api::Cred& cred) { api->AuditUISession(id8, cred); };
  QV_ASSIGN(std::unique_ptr<UIServer> s, UIServer::Start(std::move(o)));
  const std::string port_file = d.cfg().run_dir + "/dashboard.port";
  // Without its port file the dashboard counts as not started, so the listener is closed and never
  // reaches server_.
  if (base::Status st = WritePortFile(port_file, s->Port()); !st) {
    s->Close();
    return base::Wrap(st.error(), "dashboard");
  }
  s->SetPortFile(port_file);
  std::shared_ptr<UIServer> shared(std::move(s));
  // Stored before settled is destroyed at return, so a ticket woken by Settle finds the server on
  // its second look.
  server_.store(shared);
  d.log().Logf("{}: dashboard on {} (open it with: {} open)", "quorvane-daemon", shared->Origin(), "quorvane");
  return base::Ok();
}

void LocalDashboard::Settle() {
  {
    // The flag changes under the lock so that a ticket between its check and its sleep can't miss
    // the wake-up.
    std::lock_guard lk(settle_mu_);
    settled_ = true;
  }
  settled_cv_.notify_all();
}

base::Result<api::UITicket> LocalDashboard::Ticket(const api::Cred& cred) {
  auto s = server_.load();
  if (!s) {
    std::unique_lock lk(settle_mu_);
    settled_cv_.wait_for(lk, kStartWait, [this] { return settled_; });
    lk.unlock();
    // Looked up again whether the wait was settled or timed out; still null means the start
    // failed, is taking too long or the dashboard was closed.
    s = server_.load();
  }
  if (!s) return api::ErrNotFound;
  return s->Mint(cred);
}

bool LocalDashboard::Redeemed(const std::string& ticket) {
  auto s = server_.load();
  return s && s->Redeemed(ticket);
}

int LocalDashboard::Port() {
  auto s = server_.load();
  return s ? s->Port() : 0;
}

void LocalDashboard::Close() {
  // The exchange lets just one caller get the server, so a second Close does nothing to it.
  // Settling afterwards releases tickets still waiting for a start, which then answer not found.
  if (auto s = server_.exchange(nullptr)) s->Close();
  Settle();
}

base::Result<api::UITicket> UITicketOf(Daemon& d, const api::Cred& cred) {
  if (auto* online = OnlineOf(d)) return online->local().Ticket(cred);
  return api::ErrNotFound;
}

bool UIRedeemedOf(Daemon& d, const std::string& ticket) {
  auto* online = OnlineOf(d);
  return online && online->local().Redeemed(ticket);
}

}  // namespace qv::daemon
