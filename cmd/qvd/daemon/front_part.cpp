// The front inside the daemon: one front::Local that every door hands its
// visitors to; or, with front "socket", the daemon's side of the link to a
// separate front process, which remembers the public state and replays it
// to every front that connects. The route push reaches either through
// Serving::front.
#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/files.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/front_part.h"
#include "cmd/qvd/daemon/backend_parts.h"
#include "qvd/frontlink/core.h"
#include "qvd/frontlink/proxy_records.h"

#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/serve/frontstate.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/hosted/services.h"
#include "cmd/qvd/daemon/releases/self_update.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/certs/certs.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "cmd/qvd/daemon/doors/tailscale_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "qvd/frontdoor/tailscale/provider.h"
#include "qvd/front/local.h"
#include "qvd/proxy/visitor_log.h"

namespace qv::daemon {

namespace {

// The main domains routed here whose whole pair is routed here too.
std::vector<certs::Certs::Wanted> Wanted(Daemon& d) {
  auto routed = [](const DomainConf& dom) { return dom.route_state == "acme-only" || dom.route_state == "public"; };
  std::vector<certs::Certs::Wanted> out;
  for (const Project& p : d.apps().All()) {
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

// The front found an app's address answering (its probe, or healing):
// the door hears of it, and copies that started before the app had this
// address get it.
std::function<void(const std::string&, const std::string&)> Online(Daemon& d) {
  return [&d](const std::string& app, const std::string& address) {
    if (TailscaleDoor* ts = TailscaleDoorOf(d)) ts->OnOnline(app, address);
    AddressSeen(d, app);
  };
}

// The probe's settings as the front takes them: the roots read from their
// file here, since the front, a user of its own, may not read it. Roots
// that can't be read leave the system's, and the log says so.
front::ProbeSettings ProbeSettingsOf(Daemon& d) {
  const TailscaleProbe& p = d.cfg().frontdoor.tailscale.probe;
  front::ProbeSettings s{p.dns, p.doh, ""};
  if (!p.ca.empty()) {
    if (auto pem = base::ReadFile(p.ca, 1 << 20); pem)
      s.roots_pem = *pem;
    else
      d.log().Logf("qvd: ERROR frontdoor.tailscale.probe.ca: {}; the probe trusts the system's roots",
                   pem.error().Message());
  }
  return s;
}

class LocalFront final : public FrontPart {
 public:
  base::Status OpenCertificates(Daemon& d) override {
    certs::CertsConfig c;
    c.projects_dir = d.cfg().data_root + "/projects";
    c.acme_dir = d.cfg().data_root + "/acme";
    c.directory = d.cfg().acme_directory;
    c.insecure = d.cfg().acme_insecure;
    c.now = [&d] { return d.Now(); };
    certs_ = std::make_shared<certs::Certs>(std::move(c));
    return base::Ok();
  }
  base::Status OpenVisits(Daemon& d) override {
    visits_ = std::make_shared<proxy::VisitorLog>(d.cfg().data_root + "/projects", [&d] { return d.Now(); }, d.log());
    SetVisits(d.parts(), visits_);
    return base::Ok();
  }

  base::Status Make(Daemon& d, const std::string& gate_key) override {
    const std::string tailscale = d.cfg().data_root + "/frontdoor/tailscale";
    if (d.cfg().front == "socket") {
      FrontCopy c = CopyFrontState(tailscale, d.cfg().data_root + "/frontdoor/cloudflare/bin", d.cfg().front_state,
                                   d.cfg().front_uid.value_or(-1), d.cfg().front_gid);
      if (c.err)
        d.log().Logf(
            "qvd: ERROR the front's state in {} couldn't be copied: {}; no front is accepted, so the public addresses "
            "are offline",
            d.cfg().front_state, c.err.Message());
      else if (!c.copied.empty())
        d.log().Logf("qvd: front: copied [{}] into {}", fmt::join(c.copied, " "), d.cfg().front_state);
      return MakeCore(d, gate_key, bool(c.err));
    }
    if (d.cfg().front_fallback) {
      auto took = UseFrontNodes(d.cfg().front_state, tailscale);
      if (!took)
        d.log().Logf("qvd: ERROR the front's nodes in {} couldn't be copied: {}; serving the kept copy",
                     d.cfg().front_state, took.error().Message());
      else if (*took)
        d.log().Logf("qvd: front: serving the front's nodes from {} (the front fell back)", d.cfg().front_state);
    }
    front::LocalConfig c;
    c.tailscale_dir = tailscale;
    c.cloudflared = d.cfg().data_root + "/frontdoor/cloudflare/bin";
    c.runner = d.hooks().cloudflare_runner;
    c.cloudflared_download = d.hooks().cloudflare_download;
    c.gate_key.assign(gate_key.begin(), gate_key.end());
    c.static_sock = d.serving().static_sock;
    // In the same process the proxy reads the sites' files itself; the
    // static-site socket stays for a separate front.
    c.sites = [&d](const std::string& app) -> base::Result<proxy::Site> {
      QV_ASSIGN(auto site, d.routes().SiteDir(app));
      return proxy::Site{std::move(site.first), std::move(site.second)};
    };
    c.log = d.log();
    if (d.hooks().nodes) {
      c.tailscale = tailscale::Factory(d.hooks().nodes);
      c.probe = d.hooks().nodes->Probe();
    }
    c.tailscale_probe = ProbeSettingsOf(d);
    if (d.parts().machine)
      if (auto id = d.parts().machine->HostID(d)) c.host_id = *id;
    // The door is looked up at each report: it is made after the front.
    c.events.setup_action = [&d](const frontdoor::Event& e) {
      if (TailscaleDoor* ts = TailscaleDoorOf(d)) ts->OnSetupAction(e);
    };
    c.events.online = Online(d);
    c.events.heal = [&d](const front::Heal& h) {
      if (TailscaleDoor* ts = TailscaleDoorOf(d)) ts->OnHeal(h);
    };
    if (certs_) c.own_certs = certs_->Source();
    if (visits_)
      c.events.visit = [v = visits_.get()](const proxy::VisitBatch& b) { v->Write(b); };
    if (ShieldStore* s = ShieldsOf(d.parts())) {
      c.events.block = [&d](const proxy::Block& b) { OnBlock(d, b); };
      c.blocks = [s] { return s->Active(); };
    }
    local_ = front::Local::New(std::move(c));
    d.serving().front.Set(local_.get());
    return base::Ok();
  }

  void LoadCertificates(Daemon& d) override {
    auto certs = certs_;
    if (!certs) return;
    for (const Project& p : d.apps().All())
      for (const DomainConf& dom : p.domains) certs->Load(p.id, dom.name);
    if (d.cfg().acme_directory.empty()) return;
    // Own domains get their certificate once routed here, and a new one
    // before it ends; a failed order is tried again next round.
    d.Go([&d, certs](const base::Context& ctx) {
      while (!ctx.WaitFor(std::chrono::seconds(30)))
        certs->Keep(ctx, Wanted(d), std::chrono::minutes(3), [&d](const std::string& s) { d.log().Log(s); });
    });
  }

  bool HasCertificate(const std::string& name) override { return certs_ && certs_->Has(name); }

  void Close(Daemon& d) override {
    if (core_) {
      if (certs_) certs_->OnChange(nullptr);  // waits for a hand-over under way
      d.serving().front.Set(nullptr);
      if (base::Status st = core_->Close(); !st) d.log().Logf("qvd: front: {}", st.error().Message());
      core_.reset();
    }
    if (!local_) return;
    // A push under way finishes before the front goes; later ones find
    // no front.
    d.serving().front.Set(nullptr);
    if (base::Status st = local_->Close(); !st) d.log().Logf("qvd: front: {}", st.error().Message());
    local_.reset();
  }

  void CloseVisits(Daemon&) override {
    if (visits_) visits_->Close();
  }
  front::Local* BuiltLocal() const override { return local_.get(); }
  frontlink::Core* BuiltCore() const override { return core_.get(); }
  certs::Certs* BuiltCerts() const override { return certs_.get(); }

 private:
  // refuse: the front's folder could not be made ready, so no front may
  // serve from it.
  base::Status MakeCore(Daemon& d, const std::string& gate_key, bool refuse) {
    frontlink::CoreConfig c;
    c.refuse = refuse;
    c.nodes = d.hooks().front_nodes;
    c.probe = ProbeSettingsOf(d);
    if (!d.cfg().frontdoor.tailscale.sign_in_host.empty()) c.sign_in_host = d.cfg().frontdoor.tailscale.sign_in_host;
    c.sock = d.cfg().run_dir + "/front/front.sock";
    c.gid = d.cfg().front_gid ? int(*d.cfg().front_gid) : -1;
    c.peer_uid = int(d.cfg().front_uid.value_or(-1));
    if (auto host = d.parts().machine->HostID(d)) c.host_id = *host;
    c.gate_key.assign(gate_key.begin(), gate_key.end());
    c.log = d.log();
    c.now = [&d] { return d.Now(); };
    // What the front reports is checked against the daemon's clock before
    // the visitor log or the shield store sees it.
    if (visits_)
      c.events.visit = [v = visits_.get()](const std::vector<frontlink::Visit>& lines) {
        proxy::VisitBatch b;
        b.reserve(lines.size());
        for (const frontlink::Visit& l : lines) b.push_back(frontlink::ToProxy(l));
        v->Write(b);
      };
    if (ShieldStore* s = ShieldsOf(d.parts())) {
      c.events.block = [&d](const frontlink::Block& b) { OnBlock(d, frontlink::ToProxy(b)); };
      c.blocks = [s] {
        std::vector<frontlink::Block> out;
        for (const proxy::Block& b : s->Active()) out.push_back(frontlink::ToLink(b));
        return out;
      };
    }
    c.events.online = Online(d);
    // The door is looked up at each report, as for the front inside; a
    // front that connects again while the door is open gets it opened
    // again, since a new front process has no nodes up.
    c.events.setup_action = [&d](const frontdoor::Event& e) {
      if (TailscaleDoor* ts = TailscaleDoorOf(d)) ts->OnSetupAction(e);
    };
    c.events.heal = [&d](const front::Heal& h) {
      if (TailscaleDoor* ts = TailscaleDoorOf(d)) ts->OnHeal(h);
    };
    c.events.up = [&d] {
      if (TailscaleDoor* ts = TailscaleDoorOf(d)) ts->OnFrontUp();
    };
    c.valid_block = [](const frontlink::Block& b, frontlink::Time now) { return proxy::ValidBlock(frontlink::ToProxy(b), now); };
    QV_ASSIGN(core_, frontlink::Core::New(std::move(c)));
    // The front apart ends the TLS of own domains' relay streams itself:
    // each certificate got here, and each challenge of an order under way,
    // is handed over as it changes.
    if (certs_) {
      certs_->OnChange([&d, core = core_.get(), certs = certs_.get()] {
        std::vector<frontlink::CertEntry> all;
        for (const certs::Entry& e : certs->Entries()) all.push_back({e.name, e.challenge, e.chain_pem, e.key_pem});
        if (base::Status st = core->SetCertificates(std::move(all)); !st)
          d.log().Logf("qvd: front: certificates: {}", st.error().Message());
      });
    }
    d.serving().front.Set(core_.get());
    d.serving().front.SetConnected([p = core_.get()] { return p->Connected(); });
    return base::Ok();
  }

  // Made before the front, which serves from it; the round keeps a share.
  std::shared_ptr<certs::Certs> certs_;
  std::shared_ptr<proxy::VisitorLog> visits_;
  std::unique_ptr<front::Local> local_;
  std::unique_ptr<frontlink::Core> core_;
};

}  // namespace

std::shared_ptr<FrontPart> LocalFrontPart() { return std::make_shared<LocalFront>(); }

front::Local* LocalFrontOf(const Daemon& d) {
  return d.parts().front ? d.parts().front->BuiltLocal() : nullptr;
}
frontlink::Core* FrontCoreOf(const Daemon& d) {
  return d.parts().front ? d.parts().front->BuiltCore() : nullptr;
}
certs::Certs* CertsOf(const Daemon& d) {
  return d.parts().front ? d.parts().front->BuiltCerts() : nullptr;
}

void FrontUpLoop(Daemon& d, const base::Context& ctx) {
  const std::string path = d.cfg().run_dir + "/front.up";
  (void)::unlink(path.c_str());
  bool up = false;
  do {
    // An install that waits for the separate front is settled here too.
    d.updates().Finish();
    bool now = d.routes().FrontConnected();
    if (now != up) {
      bool done = now ? bool(base::WriteFileAtomic(path, fmt::format("uid {}\n", d.routes().FrontUID()), 0644))
                      : (::unlink(path.c_str()) == 0 || errno == ENOENT);
      // A failed write or removal is tried again at the next tick.
      if (done) up = now;
    }
  } while (!ctx.WaitFor(std::chrono::milliseconds(200)));
  (void)::unlink(path.c_str());
}

}  // namespace qv::daemon
