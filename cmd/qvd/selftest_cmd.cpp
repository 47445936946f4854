// The self-test personality: the daemon's own sandbox engine, made from
// the daemon's configuration, confined to the test's two folders.
#include "cmd/qvd/selftest_cmd.h"

#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "qvd/build/gitnet.h"
#include "qvd/net/attach.h"
#include "qvd/net/firewall.h"
#include "qvd/net/leftover_masq.h"
#include "qvd/publish/publish.h"
#include "qvd/build/image_pins.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"
#include "qvd/selftest/selftest.h"

namespace qv::qvd {

namespace {

struct Made {
  std::shared_ptr<runtime::Engine> engine;
  std::shared_ptr<net::Firewall> fw;
};

// Builds the engine limited to the roots AllowedRoots gives for data_root, and sets its pull
// settings before handing it out. Unreadable pins fail the connection here, though Run below
// passes over the same error.
base::Result<Made> Connect(const daemon::Config& cfg, const std::string& data_root) {
  QV_ASSIGN(daemon::HostEngine he, daemon::ConnectHostEngine(cfg, selftest::AllowedRoots(data_root)));
  auto& e = he.engine;
  runtime::PullSettings ps;
  ps.dir = data_root + "/builds/pulls";
  ps.registry.ca_file = cfg.sandbox.image_ca;
  QV_ASSIGN(auto pins, build::ImagePins(cfg.sandbox.image_pins));
  ps.registry.mirror = pins.mirror;
  build::GitNet rules;
  rules.ca_file = cfg.sandbox.image_ca;
  // The lambda holds its own copy of rules, CA file included, because the engine keeps it after
  // this function returns.
  ps.registry.addrs = [rules](const base::Context& ctx, std::string_view host) { return rules.PublicAddrs(ctx, host); };
  e->SetPulls(std::move(ps));
  return Made{std::shared_ptr<runtime::Engine>(std::move(e)), std::move(he.fw)};
}

class SandboxSelftest : public Selftest {
 public:
  explicit SandboxSelftest(EngineLayer layer) : layer_(std::move(layer)) {}
  base::Status Run(const base::Context& ctx, const SelftestOptions& in) override {
    daemon::Config cfg;
    if (!in.config_path.empty()) {
      auto c = daemon::LoadConfig(in.config_path);
      if (!c) return selftest::Fail("setup", base::Wrap(c.error(), "config"));
      cfg = std::move(*c);
    }
    selftest::Options o;
    o.DataRoot = in.data_root;
    o.RunDir = in.run_dir;
    o.Root = in.root;
    o.Out = in.out;
    o.Self = in.self;
    o.Front = in.front;
    // With host_root "/r" the logs are looked for in "/r/var/log/quorvane/runsc"; an empty
    // host_root leaves the option at its default.
    if (!cfg.sandbox.host_root.empty()) o.RunscLogs = cfg.sandbox.host_root + "/var/log/quorvane/runsc";
    // Failing to read the pins, or finding no build image among them, isn't an error here: Image
    // just keeps its default.
    if (auto pins = build::ImagePins(cfg.sandbox.image_pins)) {
      auto it = pins->pins.find(std::string(publish::kBuildImageKey));
      if (it != pins->pins.end()) o.Image = it->second;
    }
    // Both are declared outside the callback that fills them, so the firewall and engine stay
    // alive until this method returns.
    std::shared_ptr<net::Firewall> fw;
    std::shared_ptr<runtime::Engine> held;
    o.Connect = [&]() -> base::Result<std::shared_ptr<selftest::Engine>> {
      QV_ASSIGN(Made m, Connect(cfg, in.data_root));
      fw = m.fw;
      held = m.engine;
      auto e = selftest::FromRuntime(m.engine);
      // An empty layer_ would throw if called, so the plain engine is used then.
      return layer_ ? layer_(std::move(e)) : e;
    };
    base::Status st = selftest::Run(ctx, std::move(o));
    // Closed only once the self-test is done with it. If no connection was made, held is null, the
    // cast gives null and nothing is closed. A failed close doesn't change the verdict in st.
    if (auto* c = dynamic_cast<runtime::ContainerdEngine*>(held.get())) (void)c->Close();
    return st;
  }
  std::string FailedStep(const base::Err& err) const override { return selftest::FailedStep(err); }

 private:
  EngineLayer layer_;
};

}  // namespace

std::shared_ptr<Selftest> SandboxSelftestCommand(EngineLayer layer) {
  return std::make_shared<SandboxSelftest>(std::move(layer));
}

}  // namespace qv::qvd
