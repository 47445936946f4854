// The front inside the daemon: one front::Local that every door hands its
// visitors to; or, with front "socket", the daemon's side of the link to a
// separate front process, which remembers the public state and replays it
// to every front that connects. The route push reaches either through
// Serving::front.
#include "cmd/qvd/daemon/serve/local_front.h"

#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/serve/frontstate.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/serve/shield_store.h"
#include "qvd/certs/certs.h"
#include "qvd/frontdoor/tailscale/provider.h"
#include "qvd/frontlink/core.h"
#include "qvd/frontlink/proxy_records.h"
#include "qvd/front/local.h"
#include "qvd/proxy/visitor_log.h"

namespace qv::daemon {

namespace {

// The main domains routed here whose whole pair is routed here too.
std::vector<certs::Certs::Wanted> Wanted(const AppRegistry& apps) {
  auto routed = [](const DomainConf& dom) { return dom.route_state == "acme-only" || dom.route_state == "public"; };
  std::vector<certs::Certs::Wanted> out;
  for (const Project& p : apps.All()) {
    for (const DomainConf& dom : p.domains) {
      if (!dom.main || !routed(dom)) continue;
      bool pair = true;
      for (const std::string& n : certs::Names(dom.name))
        pair = pair && std::any_of(p.domains.begin(), p.domains.end(),
                                   [&](const DomainConf& o) { return o.name == n && routed(o); });
      if (pair) out.push_back({p.id, dom.name});
    }
  }
  return out;
}

// The probe's settings as the front takes them: the roots read from their
// file here, since the front, a user of its own, may not read it. Roots
// that can't be read leave the system's, and the log says so.
front::ProbeSettings ProbeSettingsOf(const Config& cfg, const base::Logger& log) {
  const TailscaleProbe& p = cfg.frontdoor.tailscale.probe;
  front::ProbeSettings s{p.dns, p.doh, ""};
  if (!p.ca.empty()) {
    if (auto pem = base::ReadFile(p.ca, 1 << 20); pem)
      s.roots_pem = *pem;
    else
      log.Logf("qvd: ERROR frontdoor.tailscale.probe.ca: {}; the probe trusts the system's roots",
               pem.error().Message());
  }
  return s;
}

}  // namespace

LocalFront::LocalFront(Uses u) : u_(std::move(u)) {}
LocalFront::~LocalFront() = default;

base::Status LocalFront::OpenCertificates() {
  certs::CertsConfig c;
  c.projects_dir = u_.cfg.data_root + "/projects";
  c.acme_dir = u_.cfg.data_root + "/acme";
  c.directory = u_.cfg.acme_directory;
  c.insecure = u_.cfg.acme_insecure;
  c.now = u_.now;
  certs_ = std::make_shared<certs::Certs>(std::move(c));
  return base::Ok();
}
base::Status LocalFront::OpenVisits() {
  visits_ = std::make_shared<proxy::VisitorLog>(u_.cfg.data_root + "/projects", u_.now, u_.log);
  if (u_.visits_opened) u_.visits_opened(visits_);
  return base::Ok();
}

base::Status LocalFront::Make(const std::string& gate_key) {
  const std::string tailscale = u_.cfg.data_root + "/frontdoor/tailscale";
  if (u_.cfg.front == "socket") {
    FrontCopy c = CopyFrontState(tailscale, u_.cfg.data_root + "/frontdoor/cloudflare/bin", u_.cfg.front_state,
                                 u_.cfg.front_uid.value_or(-1), u_.cfg.front_gid);
    if (c.err)
      u_.log.Logf(
          "qvd: ERROR the front's state in {} couldn't be copied: {}; no front is accepted, so the public addresses "
          "are offline",
          u_.cfg.front_state, c.err.Message());
    else if (!c.copied.empty())
      u_.log.Logf("qvd: front: copied [{}] into {}", fmt::join(c.copied, " "), u_.cfg.front_state);
    return MakeCore(gate_key, bool(c.err));
  }
  if (u_.cfg.front_fallback) {
    auto took = UseFrontNodes(u_.cfg.front_state, tailscale);
    if (!took)
      u_.log.Logf("qvd: ERROR the front's nodes in {} couldn't be copied: {}; serving the kept copy",
                   u_.cfg.front_state, took.error().Message());
    else if (*took)
      u_.log.Logf("qvd: front: serving the front's nodes from {} (the front fell back)", u_.cfg.front_state);
  }
  front::LocalConfig c;
  c.tailscale_dir = tailscale;
  c.cloudflared = u_.cfg.data_root + "/frontdoor/cloudflare/bin";
  c.runner = u_.hooks.cloudflare_runner;
  c.cloudflared_download = u_.hooks.cloudflare_download;
  c.gate_key.assign(gate_key.begin(), gate_key.end());
  c.static_sock = u_.serving.static_sock;
  // In the same process the proxy reads the sites' files itself; the
  // static-site socket stays for a separate front.
  c.sites = [&routes = u_.routes](const std::string& app) -> base::Result<proxy::Site> {
    QV_ASSIGN(auto site, routes.SiteDir(app));
    return proxy::Site{std::move(site.first), std::move(site.second)};
  };
  c.log = u_.log;
  if (u_.hooks.nodes) {
    c.tailscale = tailscale::Factory(u_.hooks.nodes);
    c.probe = u_.hooks.nodes->Probe();
  }
  c.tailscale_probe = ProbeSettingsOf(u_.cfg, u_.log);
  if (auto id = u_.host_id ? u_.host_id() : std::nullopt) c.host_id = *id;
  // The door is looked up at each report: it is made after the front.
  c.events.setup_action = u_.setup_action;
  c.events.online = u_.online;
  c.events.heal = u_.heal;
  if (certs_) c.own_certs = certs_->Source();
  if (visits_)
    c.events.visit = [v = visits_.get()](const proxy::VisitBatch& b) { v->Write(b); };
  if (ShieldStore* s = u_.shields ? u_.shields() : nullptr) {
    c.events.block = u_.block;
    c.blocks = [s] { return s->Active(); };
  }
  local_ = front::Local::New(std::move(c));
  u_.serving.front.Set(local_.get());
  return base::Ok();
}

void LocalFront::LoadCertificates() {
  auto certs = certs_;
  if (!certs) return;
  for (const Project& p : u_.apps.All())
    for (const DomainConf& dom : p.domains) certs->Load(p.id, dom.name);
  if (u_.cfg.acme_directory.empty()) return;
  // Own domains get their certificate once routed here, and a new one
  // before it ends; a failed order is tried again next round.
  u_.go([this, certs](const base::Context& ctx) {
    while (!ctx.WaitFor(std::chrono::seconds(30)))
      certs->Keep(ctx, Wanted(u_.apps), std::chrono::minutes(3), [this](const std::string& s) { u_.log.Log(s); });
  });
}

bool LocalFront::HasCertificate(const std::string& name) { return certs_ && certs_->Has(name); }

void LocalFront::Close() {
  if (core_) {
    if (certs_) certs_->OnChange(nullptr);  // waits for a hand-over under way
    u_.serving.front.Set(nullptr);
    if (base::Status st = core_->Close(); !st) u_.log.Logf("qvd: front: {}", st.error().Message());
    core_.reset();
  }
  if (!local_) return;
  // A push under way finishes before the front goes; later ones find
  // no front.
  u_.serving.front.Set(nullptr);
  if (base::Status st = local_->Close(); !st) u_.log.Logf("qvd: front: {}", st.error().Message());
  local_.reset();
}

void LocalFront::CloseVisits() {
  if (visits_) visits_->Close();
}
base::Status LocalFront::MakeCore(const std::string& gate_key, bool refuse) {
  frontlink::CoreConfig c;
  c.refuse = refuse;
  c.nodes = u_.hooks.front_nodes;
  c.probe = ProbeSettingsOf(u_.cfg, u_.log);
  if (!u_.cfg.frontdoor.tailscale.sign_in_host.empty()) c.sign_in_host = u_.cfg.frontdoor.tailscale.sign_in_host;
  c.sock = u_.cfg.run_dir + "/front/front.sock";
  c.gid = u_.cfg.front_gid ? int(*u_.cfg.front_gid) : -1;
  c.peer_uid = int(u_.cfg.front_uid.value_or(-1));
  if (auto host = u_.host_id ? u_.host_id() : std::nullopt) c.host_id = *host;
  c.gate_key.assign(gate_key.begin(), gate_key.end());
  c.log = u_.log;
  c.now = u_.now;
  // What the front reports is checked against the daemon's clock before
  // the visitor log or the shield store sees it.
  if (visits_)
    c.events.visit = [v = visits_.get()](const std::vector<frontlink::Visit>& lines) {
      proxy::VisitBatch b;
      b.reserve(lines.size());
      for (const frontlink::Visit& l : lines) b.push_back(frontlink::ToProxy(l));
      v->Write(b);
    };
  if (ShieldStore* s = u_.shields ? u_.shields() : nullptr) {
    c.events.block = [block = u_.block](const frontlink::Block& b) { block(frontlink::ToProxy(b)); };
    c.blocks = [s] {
      std::vector<frontlink::Block> out;
      for (const proxy::Block& b : s->Active()) out.push_back(frontlink::ToLink(b));
      return out;
    };
  }
  c.events.online = u_.online;
  // The door is looked up at each report, as for the front inside; a
  // front that connects again while the door is open gets it opened
  // again, since a new front process has no nodes up.
  c.events.setup_action = u_.setup_action;
  c.events.heal = u_.heal;
  c.events.up = u_.up;
  c.valid_block = [](const frontlink::Block& b, frontlink::Time now) { return proxy::ValidBlock(frontlink::ToProxy(b), now); };
  QV_ASSIGN(core_, frontlink::Core::New(std::move(c)));
  // The front apart ends the TLS of own domains' relay streams itself:
  // each certificate got here, and each challenge of an order under way,
  // is handed over as it changes.
  if (certs_) {
    certs_->OnChange([this, core = core_.get(), certs = certs_.get()] {
      std::vector<frontlink::CertEntry> all;
      for (const certs::Entry& e : certs->Entries()) all.push_back({e.name, e.challenge, e.chain_pem, e.key_pem});
      if (base::Status st = core->SetCertificates(std::move(all)); !st)
        u_.log.Logf("qvd: front: certificates: {}", st.error().Message());
    });
  }
  u_.serving.front.Set(core_.get());
  u_.serving.front.SetConnected([p = core_.get()] { return p->Connected(); });
  return base::Ok();
}

}  // namespace qv::daemon
