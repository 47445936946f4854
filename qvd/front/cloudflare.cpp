/*
 * Runs a connector process and keeps a loopback port open for each project, handing connections
 * accepted there to the configured deliver callback. Hold opens a port with its own accepting
 * thread, Serve switches delivery on or off, and Release or Stop closes it again. mu_ guards the
 * runner and the map of holds, and slow work such as a download, stopping the runner or joining a
 * thread is done after letting it go.
 */
#include "qvd/front/cloudflare.h"

#include <atomic>

#include "qvd/front/cloudflare_connector.h"
#include "qvd/front/listener.h"

namespace qv::front {

struct CloudflarePart::HoldState {
  std::shared_ptr<Listener> l;
  int port = 0;
  // Atomic because the accepting thread reads it without taking mu_.
  std::atomic<bool> serve{false};
  std::thread accepting;

  // Close must come first, as the thread leaves its loop only once the listener is closed. The
  // thread uses this object by raw pointer, so it has to be joined before the object goes.
  void Shut() {
    l->Close();
    if (accepting.joinable()) accepting.join();
  }
};

CloudflarePart::CloudflarePart(CloudflareConfig cfg) : cfg_(std::move(cfg)), runner_(cfg_.runner) {}

// The runner is its owner's to stop; the held ports are ours and go here.
CloudflarePart::~CloudflarePart() {
  for (auto& [project, h] : holds_) h->Shut();
}

base::Result<std::shared_ptr<CloudflareRunner>> CloudflarePart::Runner(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (runner_) return runner_;
  }
  if (cfg_.bin.empty()) return base::New("cloudflare: no connector");
  // Outside the lock: holds and serving never wait for a download.
  auto path = EnsureBinary(ctx, cfg_.bin, cfg_.download);
  if (!path) return ConnectorErr(path.error());
  std::lock_guard lk(mu_);
  // Tested again because another caller may have stored a runner during the download; the first
  // one stored is kept.
  if (!runner_) runner_ = std::make_shared<ExecRunner>(*path, cfg_.logf);
  return runner_;
}

base::Status CloudflarePart::Prepare(const base::Context& ctx) {
  QV_TRY(Runner(ctx));
  return base::Ok();
}

base::Status CloudflarePart::Start(const base::Context& ctx, const std::string& token) {
  QV_ASSIGN(std::shared_ptr<CloudflareRunner> runner, Runner(ctx));
  return runner->Start(ctx, token);
}

void CloudflarePart::Stop() {
  std::shared_ptr<CloudflareRunner> runner;
  {
    std::lock_guard lk(mu_);
    runner = runner_;
  }
  if (runner) runner->Stop();
  std::map<std::string, std::shared_ptr<HoldState>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(holds_);
  }
  for (auto& [project, h] : all) h->Shut();
}

base::Result<int> CloudflarePart::Hold(const std::string& project, int port) {
  std::lock_guard lk(mu_);
  // A project that is already held keeps its port, and the port asked for is ignored.
  if (auto it = holds_.find(project); it != holds_.end()) return it->second->port;
  auto l = ListenTCP("127.0.0.1", port);
  if (!l) return l.error();
  auto h = std::make_shared<HoldState>();
  h->l = *l;
  std::string addr = h->l->Addr();
  // Read back from the bound address, after its last colon.
  h->port = std::stoi(addr.substr(addr.rfind(':') + 1));
  HoldState* raw = h.get();
  h->accepting = std::thread([this, raw, project] {
    for (;;) {
      auto fd = raw->l->Accept();
      if (!fd) {
        if (raw->l->Closed()) return;
        // The pause keeps an accept that fails over and over from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (!raw->serve.load() || !cfg_.deliver) continue;  // closed at once
      frontdoor::Conn c;
      c.conn = frontdoor::SocketStream(fd->Release());
      c.project = project;
      c.tls = std::string(frontdoor::kTLSProvider);
      cfg_.deliver(std::move(c));
    }
  });
  holds_[project] = h;
  return h->port;
}

void CloudflarePart::Serve(const std::string& project, bool on) {
  std::lock_guard lk(mu_);
  if (auto it = holds_.find(project); it != holds_.end()) it->second->serve.store(on);
}

void CloudflarePart::Release(const std::string& project) {
  std::shared_ptr<HoldState> h;
  {
    std::lock_guard lk(mu_);
    auto it = holds_.find(project);
    if (it == holds_.end()) return;
    h = std::move(it->second);
    // Taken out of the map under the lock, then joined outside it, so other projects don't wait
    // for this thread.
    holds_.erase(it);
  }
  h->Shut();
}

bool CloudflarePart::Blocked() {
  std::shared_ptr<CloudflareRunner> runner;
  {
    std::lock_guard lk(mu_);
    runner = runner_;
  }
  return runner && runner->Blocked();
}

}  // namespace qv::front
