#include "cmd/qvd/daemon/online_part.h"

#include "cmd/qvd/daemon/app_net.h"
#include "cmd/qvd/daemon/backend.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/dbconnect.h"
#include "cmd/qvd/daemon/serving.h"
#include "core/api/server.h"
#include "qvd/front/front.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

// ---- the daemon's parts ----------------------------------------------------------

StoredTokens* TokensOf(Daemon& d) { return dynamic_cast<StoredTokens*>(d.parts().tokens.get()); }
OnlineDashboard* OnlineOf(Daemon& d) { return dynamic_cast<OnlineDashboard*>(d.parts().dashboard.get()); }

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
  o.sync_remote = [&d](const base::Context&) -> base::Status {
    if (auto* online = OnlineOf(d)) return online->Sync(d);
    return base::Ok();
  };
  o.addresses = [&d]() -> tokens::Addresses {
    if (auto* online = OnlineOf(d)) return online->Addresses();
    return {};
  };
  o.revoked = [this] { DBCloseRevoked(store_ ? store_->Names() : std::nullopt); };
  store_ = std::make_shared<tokens::Store>(std::move(o));
  return TokenPart::Sweep(d);
}

base::Status OnlineDashboard::StartLocal(Daemon& d) { return local_.Start(d); }

base::Status OnlineDashboard::StartRemote(Daemon& d) { return Sync(d); }

base::Status OnlineDashboard::Sync(Daemon& d) {
  auto* stored = TokensOf(d);
  auto* api = dynamic_cast<ApiServerPart*>(d.parts().api.get());
  tokens::Store* store = stored ? stored->store() : nullptr;
  const bool needed = store && store->Count() > 0;
  std::unique_ptr<OnlineServer> closing;
  bool opened = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    if (needed && !server_) {
      if (!api || !api->server()) return base::New("qvd: online address: the API server is not running");
      OnlineOptions o;
      o.api = api->server();
      o.tokens = store;
      o.log = d.log();
      o.now = [&d] { return d.Now(); };
      o.codev_apps = [&d](const std::string& codev) { return d.apps().CodevApps(codev); };
      o.audit_session = [a = o.api](const std::string& id, const api::Cred& cred) { a->AuditUISession(id, cred); };
      QV_ASSIGN(server_, OnlineServer::Start(std::move(o)));
      if (!address_.empty()) server_->guard().SetHost(address_);
      std::string url = "http://127.0.0.1:" + std::to_string(server_->Port());
      d.serving().front.With([&](front::Front& f) {
        f.SetDashboardUpstream(std::string(kDashboardID), url);
        f.SetDashboardUpstream(std::string(kMCPID), url);
      });
      d.log().Logf("qvd: online address listening on 127.0.0.1:{}", server_->Port());
      opened = true;
    } else if (!needed && server_) {
      closing = std::move(server_);
    }
  }
  // A separate front reaches this server over loopback only on the ports
  // its reach names, so a server that opened or closed is applied there
  // now rather than at the next route push. Outside mu_: the reach asks
  // for the port.
  if ((opened || closing) && d.cfg().front == "socket") d.net().FrontNet({}, true);
  if (closing) {
    // The last token may be revoked by a call the online server itself is
    // serving; its server is closed once that call has returned.
    std::shared_ptr<OnlineServer> s(std::move(closing));
    d.Go([s](const base::Context&) { s->Close(); });
  }
  return base::Ok();
}

void OnlineDashboard::Close(Daemon&) {
  local_.Close();
  std::unique_ptr<OnlineServer> s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(server_);
  }
  if (s) s->Close();
}

void OnlineDashboard::SetAddress(const std::string& address) {
  std::lock_guard lk(mu_);
  address_ = address;
  if (server_) server_->guard().SetHost(address);
}

tokens::Addresses OnlineDashboard::Addresses() {
  std::lock_guard lk(mu_);
  tokens::Addresses a;
  a.address = address_;
  a.mcp_address = address_;
  return a;
}

int OnlineDashboard::Port() {
  std::lock_guard lk(mu_);
  return server_ ? server_->Port() : 0;
}

}  // namespace qv::daemon
