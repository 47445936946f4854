/*
 * Carries what the app records say about networking to the host's firewall. A change goes into the
 * record first; HostNet then reads all records afresh and hands its map to a hook or to the
 * firewall. The firewall arrives later through UseFirewall, and until then pushes succeed without
 * doing anything. fw_mu_ guards only the firewall pointer, while net_mu_ guards the pairs last
 * opened to the front.
 */
#include "cmd/qvd/daemon/app_net.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/lan_door.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/server.h"
#include "qvd/net/firewall.h"
#include "qvd/net/hostfacts.h"
#include "qvd/net/hostservice.h"
#include "qvd/net/netindex.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kHostServiceAction = "let the app reach its host service";

// The host and port of a plain-HTTP URL, "" for any other.
std::string_view HTTPHostPort(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
      }))
    return {};
  std::string_view rest = url.substr(kScheme.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<net::AddrPort> AppAddr(std::string_view host_port) {
  net::ParsedAddrPort p = net::ParseAddrPort(host_port);
  if (!p.v4 || p.v4->port == 0 || !p.v4->addr.In(net::IPv4::Of(10, 92, 0, 0), 16)) return std::nullopt;
  return p.v4;
}

}  // namespace

// The network indexes live in the app records ("net_index").
class AppNet::Records final : public net::IndexStore {
 public:
  explicit Records(AppRegistry& apps) : apps_(apps) {}
  std::map<std::string, int> Taken() override {
    std::map<std::string, int> out;
    auto locked = apps_.Lock();
    for (const auto& [id, p] : locked.apps())
      if (p.net_index) out[id] = int(*p.net_index);
    return out;
  }
  // An app the registry does not know is an error, while a known app with no index yet is an empty
  // optional.
  base::Result<std::optional<int>> Lookup(const std::string& app) override {
    QV_ASSIGN(Project p, apps_.Get(app));
    if (!p.net_index) return std::optional<int>();
    return std::optional<int>(int(*p.net_index));
  }
  // The registry changes the record before it writes it, so a failed write
  // leaves the index in memory.
  base::Status Put(const std::string& app, int index) override {
    return apps_.Update(app, [index](Project& p) { p.net_index = index; });
  }

 private:
  AppRegistry& apps_;
};

// indexes_ is built on *records_, so the class has to declare records_ before it.
AppNet::AppNet(Daemon& d, const Hooks& hooks)
    : d_(d),
      host_hook_(hooks.host_net),
      front_hook_(hooks.front_net),
      records_(std::make_unique<Records>(d.apps())),
      indexes_(std::make_unique<net::NetIndexes>(*records_)) {
  // Both functions capture this and run at each Apply, so they see the records and the firewall of
  // that moment.
  host_net_ = std::make_unique<net::HostNet>(
      [this] {
        std::vector<net::HostServiceEntry> out;
        for (const Project& p : d_.apps().All()) {
          net::HostServiceEntry e;
          e.app = p.id;
          if (p.net_index) e.net_index = int(*p.net_index);
          e.host_service = p.host_service;
          out.push_back(std::move(e));
        }
        return out;
      },
      [this](const base::Context& ctx, const std::map<int, net::AddrPort>& m) -> base::Status {
        // The hook comes first, even when the sandbox is disabled or no firewall is set.
        if (host_hook_) return host_hook_(ctx, m);
        if (d_.cfg().sandbox.disabled) return base::Ok();
        std::shared_ptr<net::Firewall> fw = firewall();
        if (!fw) return base::Ok();
        return fw->SetHostServices(ctx, m);
      },
      d.log().With("qvd: "));
}

AppNet::~AppNet() = default;

base::Result<int> AppNet::NetIndex(const std::string& id) {
  net::Allocation a = indexes_->Alloc(id);
  // The push reads the records under the registry's lock, which the
  // allocation has let go of.
  if (a.fresh) (void)PushHostServices(d_.ctx());
  if (a.err) return a.err;
  return a.index;
}

// The caller must run release when the check ends, and while this AppNet still lives, as release
// captures it.
base::Result<AppNet::CheckNet> AppNet::ReserveCheckNet() {
  QV_ASSIGN(int index, indexes_->Lend());
  CheckNet out;
  out.index = index;
  out.release = [this, index] {
    // The check's bridge goes before its index can be an app's.
    if (base::Status st = DropNetwork(base::Context::WithoutCancel(d_.ctx()), index); !st)
      d_.log().Logf("qvd: ERROR removing the check's network {}: {}", index, st.error().Message());
    // The index goes back even when removing the network failed; that failure is only logged.
    indexes_->GiveBack(index);
  };
  return out;
}

api::R<api::Project> AppNet::SetHostService(const api::Ctx& ctx, const std::string& id, const std::string& to) {
  QV_ASSIGN(Project p, d_.apps().Get(id));
  if (Verdict v = MayPublish(ctx, p, d_.uploads().owners()); !v.ok) {
    d_.log().Logf("qvd: host service of {} refused: {}", id, v.reason);
    return api::ErrHostServiceOwner;
  }
  auto value = net::CanonicalHostService(to);
  if (!value) return api::ErrHostServiceAddr;
  if (base::Status st = d_.apps().Update(id, [&](Project& r) { r.host_service = *value; }); !st) {
    // The app may have been deleted since the Get above, which is the caller's "not found" and no
    // internal failure.
    if (base::Is(st.error(), api::ErrNotFound)) return st.error();
    return Internal(d_.log(), kHostServiceAction, st.error());
  }
  // The record keeps the new value even when the firewall refuses it: the
  // next push that works applies it.
  if (base::Status st = PushHostServices(d_.ctx()); !st) return Internal(d_.log(), kHostServiceAction, st.error());
  d_.log().Logf("qvd: host service of {}: {}", id, base::Quote(*value));
  return d_.views().One(id);
}

base::Status AppNet::PushHostServices(const base::Context& ctx) { return host_net_->Apply(ctx); }

base::Status AppNet::PushHostServices() { return PushHostServices(d_.ctx()); }

void AppNet::UseFirewall(std::shared_ptr<net::Firewall> fw) {
  {
    // The guard ends before the push: firewall() takes fw_mu_ again, and holding it here would
    // deadlock.
    std::lock_guard lk(fw_mu_);
    fw_ = std::move(fw);
  }
  (void)PushHostServices(d_.ctx());
  d_.routes().RefreshRoutes();
}

base::Status AppNet::DropNetwork(const base::Context& ctx, int index) {
  std::shared_ptr<net::Firewall> fw = firewall();
  if (!fw) return base::Ok();
  QV_TRY(net::RemoveAppBridge(ctx, index));
  // The table is made from the bridges there are: a failure only leaves
  // rules for a bridge that is gone.
  if (base::Status st = fw->ApplyEgress(ctx); !st)
    d_.log().Logf("qvd: ERROR the sandboxes' egress table: {}", st.error().Message());
  return base::Ok();
}

// Returns a shared copy, so a caller's firewall stays alive even if UseFirewall replaces it
// meanwhile.
std::shared_ptr<net::Firewall> AppNet::firewall() const {
  std::lock_guard lk(fw_mu_);
  return fw_;
}

std::vector<std::string> AppNet::FrontPairs(const std::map<std::string, std::vector<std::string>>& upstreams) {
  std::set<net::AddrPort> pairs;
  for (const auto& [app, urls] : upstreams)
    for (const std::string& url : urls)
      if (auto a = AppAddr(HTTPHostPort(url))) pairs.insert(*a);
  std::vector<std::string> out;
  for (const auto& a : pairs) out.push_back(a.String());
  return out;
}

base::Status AppNet::ApplyFront(const net::FrontAccess& f) {
  if (front_hook_) return front_hook_(d_.ctx(), f);
  std::shared_ptr<net::Firewall> fw = firewall();
  if (d_.cfg().sandbox.disabled || !fw) return base::Ok();
  return fw->SetFront(d_.ctx(), f);
}

void AppNet::FrontNet(const std::vector<std::string>& pairs, bool grow) {
  if (!front_hook_ && (d_.cfg().sandbox.disabled || !firewall())) return;
  // Held until the firewall has answered, so two calls can't mix their sets or record them in the
  // wrong order.
  std::lock_guard lk(net_mu_);
  std::set<net::AddrPort> set;
  // With {A} applied before and {B} passed, grow gives {A, B}; without it the result is {B} and A
  // is closed.
  if (grow) set.insert(net_pairs_.begin(), net_pairs_.end());
  for (const std::string& p : pairs)
    if (auto a = AppAddr(p)) set.insert(*a);
  net::FrontAccess f;
  const Config& cfg = d_.cfg();
  // -1 stands for no user: the front is not on a socket, or its uid is not configured.
  f.UID = cfg.front == "socket" && cfg.front_uid ? int(*cfg.front_uid) : -1;
  for (const auto& a : set) f.Pairs.push_back({a.addr.String(), a.port});
  f.Loopback = FrontLoopback(d_);
  if (base::Status st = ApplyFront(f); !st) {
    d_.log().Logf("qvd: ERROR the front's way to the apps: {}", st.error().Message());
    return;
  }
  // Recorded only after success, so after a failure the next growing call starts from the set last
  // applied.
  net_pairs_.assign(set.begin(), set.end());
}

}  // namespace qv::daemon
