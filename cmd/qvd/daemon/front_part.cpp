// The front inside the daemon: one front::Local that every door hands its
// visitors to. The route push reaches it through Serving::front.
#include <cstdint>
#include <vector>

#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/serving.h"
#include "cmd/qvd/daemon/shield_store.h"
#include "qvd/front/local.h"
#include "qvd/proxy/visitor_log.h"

namespace qv::daemon {

namespace {

class LocalFront final : public FrontPart {
 public:
  base::Status OpenCertificates(Daemon& d) override { return FrontPart::OpenCertificates(d); }
  base::Status OpenVisits(Daemon& d) override {
    visits_ = std::make_shared<proxy::VisitorLog>(d.cfg().data_root + "/projects", [&d] { return d.Now(); }, d.log());
    SetVisits(d.parts(), visits_);
    return base::Ok();
  }

  base::Status Make(Daemon& d, const std::string& gate_key) override {
    if (d.cfg().front == "socket") {
      d.log().Log("qvd: the front link to a separate front: not built yet; skipped");
      return base::Ok();
    }
    front::LocalConfig c;
    c.tailscale_dir = d.cfg().data_root + "/frontdoor/tailscale";
    c.cloudflared = d.cfg().data_root + "/frontdoor/cloudflare/bin";
    c.gate_key.assign(gate_key.begin(), gate_key.end());
    c.static_sock = d.serving().static_sock;
    // In the same process the proxy reads the sites' files itself; the
    // static-site socket stays for a separate front.
    c.sites = [&d](const std::string& app) -> base::Result<proxy::Site> {
      QV_ASSIGN(auto site, d.routes().SiteDir(app));
      return proxy::Site{std::move(site.first), std::move(site.second)};
    };
    c.log = d.log();
    if (visits_)
      c.events.visit = [v = visits_.get()](const std::string& app, const proxy::VisitorLine& l) { v->Write(app, l); };
    if (ShieldStore* s = ShieldsOf(d.parts())) {
      c.events.block = [s](const proxy::Block& b) { s->Add(b); };
      c.blocks = [s] { return s->Active(); };
    }
    local_ = front::Local::New(std::move(c));
    d.serving().front.Set(local_.get());
    return base::Ok();
  }

  void LoadCertificates(Daemon& d) override { FrontPart::LoadCertificates(d); }

  void Close(Daemon& d) override {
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

 private:
  std::shared_ptr<proxy::VisitorLog> visits_;
  std::unique_ptr<front::Local> local_;
};

}  // namespace

std::shared_ptr<FrontPart> LocalFrontPart() { return std::make_shared<LocalFront>(); }

}  // namespace qv::daemon
