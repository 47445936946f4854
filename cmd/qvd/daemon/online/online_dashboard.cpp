// The local dashboard and the online address: the online server opened and
// closed as credentials, tokens and paired machines need it, and its
// addresses on the Tailscale door and this computer's own.
#include "cmd/qvd/daemon/online/online_dashboard.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "cmd/qvd/daemon/online/remote_access.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/serve/front_doors.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;
constexpr auto kAddressEvery = 60s;
constexpr auto kExposeWait = 15min;

// A catalogued error as it came, anything else as Tailscale not reachable.
errors::Error TailnetErr(const base::Err& err) {
  if (const auto* e = base::As<errors::Error>(err)) return *e;
  return CatalogErr("QV-FRONTDOOR-004", {{"reason", err.Message()}}, "");
}

}  // namespace

// The AI-address loop's wake-up: one kick waits at most, later ones merge.
struct OnlineDashboard::Kick {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;

  void Send() {
    {
      std::lock_guard lk(mu);
      pending = true;
    }
    cv.notify_all();
  }
  // Until a kick, d or the end of ctx; true when ctx ended.
  bool Wait(const base::Context& ctx, std::chrono::nanoseconds d) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return pending || ctx.Done(); });
    pending = false;
    return ctx.Done();
  }
};

OnlineDashboard::OnlineDashboard(OnlineHost& host) : host_(host) {}
OnlineDashboard::~OnlineDashboard() = default;

namespace {

// The online part as the sign-in and the own domain reach it.
class DashboardAddress final : public OnlineAddress {
 public:
  explicit DashboardAddress(OnlineDashboard& online) : online_(online) {}
  RemoteAccess& Access() override { return online_.Access(); }
  RemoteDomain& Domain() override { return online_.Domain(); }
  OnlineState State() override { return online_.State(); }
  base::Status Sync(const base::Context& ctx) override { return online_.Sync(ctx); }
  std::shared_ptr<RemoteGuard> Guard() override {
    std::shared_ptr<OnlineServer> s = online_.Server();
    return s ? std::shared_ptr<RemoteGuard>(s, &s->guard()) : nullptr;
  }
  void SignOut(bool pages_off) override {
    if (auto s = online_.Server()) {
      if (pages_off) s->guard().pages = false;
      s->ui().ClearSessions();
    }
  }
  bool SetDomLive(const std::string& address) override { return online_.SetDomLive(address); }

 private:
  OnlineDashboard& online_;
};

}  // namespace

// parts_mu_ held.
void OnlineDashboard::MakeSeams() {
  if (!address_) address_ = std::make_unique<DashboardAddress>(*this);
}

RemoteAccess& OnlineDashboard::Access() {
  std::lock_guard lk(parts_mu_);
  if (!access_) {
    MakeSeams();
    access_ = std::make_unique<RemoteAccess>(RemoteAccess::Uses{
        .secrets = &host_.Secrets(), .log = host_.Log(), .online = address_.get(), .doors = &host_.Doors()});
  }
  return *access_;
}

RemoteDomain& OnlineDashboard::Domain() {
  std::lock_guard lk(parts_mu_);
  if (!domain_) {
    MakeSeams();
    domain_ = std::make_unique<RemoteDomain>(RemoteDomain::Uses{.apps = &host_.Apps(),
                                                                .secrets = &host_.Secrets(),
                                                                .log = host_.Log(),
                                                                .online = address_.get(),
                                                                .doors = &host_.Doors(),
                                                                .front_doors = &host_.FrontDoorList()});
  }
  return *domain_;
}

base::Status OnlineDashboard::StartLocal() { return local_.Start(host_); }

base::Status OnlineDashboard::StartRemote() { return Sync(host_.Ctx()); }

base::Status OnlineDashboard::Sync(const base::Context&) {
  const bool creds = Access().Creds().has_value();
  tokens::Store* store = host_.Tokens();
  const bool needed = creds || (store && store->Count() > 0) || host_.MachinesWantOnline();
  if (!needed) {
    CloseRemote();
    return base::Ok();
  }
  QV_TRY(Open());
  if (auto s = Server()) s->guard().pages = creds;
  return base::Ok();
}

std::optional<api::Cred> OnlineDashboard::LoginCheck(const std::string& user, const std::string& password) {
  return Access().LoginCheck(user, password);
}

base::Status OnlineDashboard::Open() {
  const std::string dom = Access().StoredDomain();
  std::shared_ptr<OnlineServer> s;
  base::Context ctx;
  std::shared_ptr<Kick> kick;
  {
    std::lock_guard lk(mu_);
    if (closed_ || server_) return base::Ok();
    api::Server* api = host_.Api();
    if (!api) return base::New("qvd: online address: the API server is not running");
    OnlineOptions o;
    o.api = api;
    o.tokens = host_.Tokens();
    o.log = host_.Log();
    o.now = [this] { return host_.Now(); };
    o.codev_apps = [this](const std::string& codev) { return host_.Apps().CodevApps(codev); };
    o.login = [this](const std::string& user, const std::string& password) { return LoginCheck(user, password); };
    o.audit_session = [a = o.api](const std::string& id, const api::Cred& cred) { a->AuditUISession(id, cred); };
    o.alive = [this](const std::string& token) { host_.WatchSeen(token); };
    address_changed_ = [this] { host_.WatchAddressChanged(); };
    host_.ServeMachines(o);
    o.front_uids = {host_.Routes().FrontUID()};
    o.doorless = [this]() -> std::optional<RemoteGuard::Why> {
      if (!NoDoor()) return std::nullopt;
      errors::Error e = CatalogErr("QV-FRONTDOOR-036");
      return RemoteGuard::Why{e.id, e.sentence};
    };
    OAuthHooks oauth = host_.OAuth();
    o.oauth = std::move(oauth.oauth);
    o.connect = std::move(oauth.connect);
    QV_ASSIGN(std::unique_ptr<OnlineServer> made, OnlineServer::Start(std::move(o)));
    s = std::shared_ptr<OnlineServer>(std::move(made));
    s->guard().SetDomain(dom, false);
    // This computer's own door gives the address at once; a Tailscale
    // address comes from the loop below.
    if (!own_addr_.empty()) {
      remote_addr_ = own_addr_;
      s->guard().SetHost(own_addr_);
    }
    server_ = s;
    {
      std::lock_guard rl(rui_mu_);
      rui_ = s;
    }
    auto [loops, cancel] = base::Context::WithCancel(host_.Ctx());
    ctx = loops;
    cancel_ = cancel;
    kick = kick_ = std::make_shared<Kick>();
  }
  // The rest runs without the lock: the route refresh ends with the doors
  // following the routes, and a door that gives the online address an
  // address of its own hands it back here (SetAddress) as it goes.
  const std::string url = "http://127.0.0.1:" + std::to_string(s->Port());
  host_.ServingState().front.With([&](front::Front& f) {
    f.SetDashboardUpstream(std::string(kDashboardID), url);
    f.SetDashboardUpstream(std::string(kMCPID), url);
  });
  {
    // A closing meanwhile has ended the loops' context and pushes the
    // routes without the two names; they are listed only while this
    // opening's server is the one that runs.
    std::lock_guard lk(mu_);
    if (server_ == s) host_.ServingState().online_access = true;
  }
  host_.Routes().RefreshRoutes();
  host_.Go([this, ctx, s](const base::Context&) { RemoteLoop(ctx, s); });
  host_.Go([this, ctx, s, kick](const base::Context&) { MCPLoop(ctx, s, kick); });
  host_.Log().Logf("qvd: online address listening on 127.0.0.1:{}", s->Port());
  // The worker of the own domain does something only with a name stored and
  // the Cloudflare door ready.
  host_.Doors().CloudflareKick(std::string(kDashboardID));
  // A separate front reaches this server over loopback only on the ports
  // its reach names, so it is applied there now rather than at the next
  // route push.
  if (host_.Cfg().front == "socket") host_.Net().FrontNet({}, true);
  return base::Ok();
}

void OnlineDashboard::CloseRemote() {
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
    host_.ServingState().online_access = false;
    std::lock_guard rl(rui_mu_);
    rui_.reset();
  }
  if (cancel) cancel();
  Domain().Stopped();
  TailnetWork t = Tailnet();
  if (t.ready && t.ready() && t.remove) {
    auto ctx = base::Context::WithoutCancel(host_.Ctx());
    for (std::string_view name : {kDashboardID, kMCPID}) {
      if (base::Status st = t.remove(ctx, std::string(name)); !st)
        host_.Log().Logf("qvd: online dashboard: {}", st.error().Message());
    }
  }
  host_.Routes().RefreshRoutes();
  if (host_.Cfg().front == "socket") host_.Net().FrontNet({}, true);
  // The last token may be revoked by a call the online server itself is
  // serving; its server is closed once that call has returned.
  host_.Go([s](const base::Context&) { s->Close(); });
}

void OnlineDashboard::Close() {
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
  KickMCP();
}

TailnetWork OnlineDashboard::Tailnet() {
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
  if (sep == std::string_view::npos || (close != std::string_view::npos && sep < close)) return true;
  std::string_view port = authority.substr(sep + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return port.empty() || port == "443";
}

bool OnlineDashboard::NoDoor() {
  {
    std::lock_guard lk(mu_);
    if (!own_addr_.empty()) return false;
  }
  return !host_.DoorComing();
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
    own_addr_ = address;
    s = server_;
  }
  if (!s) return;
  s->guard().SetHost(address);
  SetWhy(*s, std::nullopt);
  SetRemoteState(address, std::nullopt);
}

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

void OnlineDashboard::RemoteLoop(const base::Context& ctx, std::shared_ptr<OnlineServer> s) {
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
          host_.Log().Logf("qvd: online dashboard at {}", *got);
        } else if (!ctx.Done()) {
          errors::Error e = TailnetErr(got.error());
          SetWhy(*s, e);
          SetRemoteState("", e);
        }
      }
    }
    if (ctx.WaitFor(kAddressEvery)) return;
  }
}

void OnlineDashboard::MCPLoop(const base::Context& ctx, std::shared_ptr<OnlineServer> s,
                              std::shared_ptr<Kick> kick) {
  while (!ctx.Done()) {
    TailnetWork t = Tailnet();
    if (t.ready && t.ready()) SyncMCP(ctx, *s);
    if (kick->Wait(ctx, kAddressEvery)) return;
  }
}

void OnlineDashboard::SyncMCP(const base::Context& ctx, OnlineServer& s) {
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
    if (!mcp.empty()) DropMCP(ctx, s, tried);
    return;
  }
  TailnetWork t = Tailnet();
  if (!t.status || !t.expose) return;
  front::KeyInfo key = t.key ? t.key() : front::KeyInfo{};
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
      host_.Log().Logf("qvd: the AI address (MCP): {}", exposed.error().Message());
      SetMCP(s, "", tried);
      return;
    }
    got = *exposed;
  }
  if (On443(got)) {
    if (got != mcp) host_.Log().Logf("qvd: the AI address (MCP) at {}", got);
    SetMCP(s, got, tried);
    return;
  }
  host_.Log().Logf("qvd: the AI address (MCP) came on a host port ({}), not its own address: it stays at {}", got,
               remote);
  DropMCP(ctx, s, key.added);
}

void OnlineDashboard::SetMCP(OnlineServer& s, const std::string& address, front::WallTime tried) {
  s.guard().SetMCPHost(address);
  std::lock_guard lk(mu_);
  mcp_addr_ = address;
  mcp_tried_ = tried;
}

void OnlineDashboard::DropMCP(const base::Context& ctx, OnlineServer& s, front::WallTime tried) {
  SetMCP(s, "", tried);
  TailnetWork t = Tailnet();
  if (!t.ready || !t.ready() || !t.remove) return;
  if (base::Status st = t.remove(ctx, std::string(kMCPID)); !st)
    host_.Log().Logf("qvd: the AI address (MCP): {}", st.error().Message());
}

// ---- what the rest of the daemon reads ------------------------------------------

OnlineState OnlineDashboard::State() {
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

// ---- the daemon's local dashboard ------------------------------------------------

base::Status LocalDashboard::Start(OnlineHost& host) {
  struct Settled {
    LocalDashboard& l;
    ~Settled() { l.Settle(); }
  } settled{*this};
  api::Server* api = host.Api();
  if (!api) return base::New("dashboard: the API server is not running");
  UIOptions o;
  o.api = [api](const http::Request& r, const base::Context& ctx, http::Exchange& w) { api->ServeHTTP(r, ctx, w); };
  o.files = &FS();
  o.log = host.Log();
  o.now = [&host] { return host.Now(); };
  o.audit = [api](const std::string& id8, const api::Cred& cred) { api->AuditUISession(id8, cred); };
  QV_ASSIGN(std::unique_ptr<UIServer> s, UIServer::Start(std::move(o)));
  const std::string port_file = host.Cfg().run_dir + "/dashboard.port";
  if (base::Status st = WritePortFile(port_file, s->Port()); !st) {
    s->Close();
    return base::Wrap(st.error(), "dashboard");
  }
  s->SetPortFile(port_file);
  std::shared_ptr<UIServer> shared(std::move(s));
  server_.store(shared);
  host.Log().Logf("{}: dashboard on {} (open it with: {} open)", "quorvane-daemon", shared->Origin(), "quorvane");
  return base::Ok();
}

void LocalDashboard::Settle() {
  {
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
  if (auto s = server_.exchange(nullptr)) s->Close();
  Settle();
}

}  // namespace qv::daemon
