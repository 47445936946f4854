/*
 * Runs the front in the calling process by wiring several doors to one reverse proxy and passing
 * control calls on to the part that owns them. Connections from the Cloudflare part, the Tailscale
 * pump and the LAN tasks all go through Serve into the proxy, while relay streams enter it
 * directly. The current Tailscale provider and the LAN listener map each sit behind their own
 * mutex, and slow calls work on a copy taken under that lock. Shutdown first bars new doors, then
 * closes the sources of connections, waits for the tasks reading them and closes the proxy last.
 */
#include "qvd/front/local.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "core/errors/errors.h"

namespace qv::front {

namespace {

const base::Err& ErrTailscaleClosed() {
  // Built once on first use, so every operation that needs an open door returns the same error
  // value.
  static const base::Err e = base::New("the Tailscale front door is closed");
  return e;
}

bool HasURL(std::string_view s) {
  for (size_t i = s.find("://"); i != std::string_view::npos; i = s.find("://", i + 1))
    if (i > 0 && s[i - 1] >= 'a' && s[i - 1] <= 'z') return true;
  return false;
}

}  // namespace

std::string NodeLogLine(std::string_view line) {
  std::string t = base::TrimSpace(line);
  if (t.empty() || HasURL(t)) return "";
  return "tsnet: " + t;
}

std::unique_ptr<Local> Local::New(LocalConfig cfg) { return std::unique_ptr<Local>(new Local(std::move(cfg))); }

Local::Local(LocalConfig cfg) : cfg_(std::move(cfg)) {
  proxy::Config pc;
  pc.gate_key = cfg_.gate_key;
  pc.now = cfg_.now;
  pc.log = cfg_.log;
  pc.static_sock = cfg_.static_sock;
  pc.sites = cfg_.sites;
  pc.own_certs = cfg_.own_certs;
  pc.visit = cfg_.events.visit;
  pc.block = cfg_.events.block;
  proxy_ = proxy::Proxy::New(std::move(pc));
  // Loaded before any door exists, so the first visitor already meets the kept blocks.
  if (cfg_.blocks) proxy_->AddBlocks(cfg_.blocks());
  CloudflareConfig cc;
  cc.bin = cfg_.cloudflared;
  cc.download = cfg_.cloudflared_download;
  cc.runner = cfg_.runner;
  // The callback holds a bare this, and through it proxy_. Members are destroyed in reverse order
  // of declaration, so cf_ goes before proxy_; keep that order in the class.
  cc.deliver = [this](frontdoor::Conn c) { Serve(std::move(c)); };
  cc.logf = [log = cfg_.log](const std::string& s) { log.Log(s); };
  cf_ = std::make_unique<CloudflarePart>(std::move(cc));
}

Local::~Local() { (void)Close(); }

// The proxy serves each visit on its own task; the door that hands the
// connection over is free at once.
void Local::Serve(frontdoor::Conn c) { proxy_->ServeFrontdoor(std::move(c)); }

std::shared_ptr<TailscaleProvider> Local::Provider() {
  // The caller gets its own shared reference and uses it without mu_. A provider swapped out
  // meanwhile therefore stays alive until the call returns, and a slow provider call does not
  // block the other users of mu_.
  std::lock_guard lk(mu_);
  return ts_;
}

base::Status Local::Close() {
  // Held for the whole shutdown, so a second caller waits until the first is done. It then gets
  // Ok, even if the first call returned an error.
  std::lock_guard once(close_mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  {
    // A door opened from here on would never be closed.
    std::lock_guard lk(mu_);
    // TailscaleOpen reads this flag under the same lock in which it installs a provider. So a
    // provider is either installed before this point and taken by TailscaleClose below, or
    // refused.
    closing_ = true;
  }
  std::vector<base::Err> errs;
  // A failure here is kept for the end, so the remaining parts are still closed.
  if (auto st = TailscaleClose(); !st) errs.push_back(st.error());
  CloseLAN();
  cf_->Stop();
  // The pump ends with the provider's stream and each LAN task with its
  // listener, both closed above.
  wg_.Close();
  // Comes after the tasks have ended, as they hand their connections to the proxy. Visits still
  // open end here.
  proxy_->Close();
  base::Err e = base::Join(std::move(errs));
  if (e) return e;
  return base::Ok();
}

// ---- forwarding --------------------------------------------------------------

bool Local::CloudflaredBlocked() { return cf_->Blocked(); }
base::Result<int> Local::CloudflaredHold(const std::string& project, int port) { return cf_->Hold(project, port); }
void Local::CloudflaredRelease(const std::string& project) { cf_->Release(project); }
void Local::CloudflaredServe(const std::string& project, bool on) { cf_->Serve(project, on); }
base::Status Local::CloudflaredPrepare(const base::Context& ctx) { return cf_->Prepare(ctx); }

base::Status Local::CloudflaredStart(const base::Context& ctx, const std::string& token) {
  return cf_->Start(ctx, token);
}
void Local::CloudflaredStop() { cf_->Stop(); }

void Local::ForgetRequests(const std::string& project) { proxy_->ForgetRequests(project); }
int64_t Local::RequestsHour(const std::string& project) { return proxy_->RequestsHour(project); }
int64_t Local::UpgradedInFlight(const std::string& upstream) { return proxy_->UpgradedInFlight(upstream); }
bool Local::WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) {
  return proxy_->WaitIdle(ctx, upstream, grace);
}

void Local::SetProjects(const std::map<std::string, proxy::Route>& projects) { proxy_->SetProjects(projects); }
void Local::SetRoutes(const std::map<std::string, proxy::Route>& routes) { proxy_->SetRoutes(routes); }
void Local::SetUpstreams(const std::string& project, const std::vector<std::string>& urls) {
  proxy_->SetUpstreams(project, urls);
}
void Local::SetDashboardUpstream(const std::string& project, const std::string& url) {
  proxy_->SetDashboardUpstream(project, url);
}

void Local::SetShielded(const std::vector<std::string>& projects) { proxy_->SetShielded(projects); }
void Local::Unblock(const std::string& project, const std::string& visitor) { proxy_->Unblock(project, visitor); }
void Local::AddBlocks(const std::vector<proxy::Block>& blocks) { proxy_->AddBlocks(blocks); }
void Local::SetBackend(const std::vector<std::string>& projects, const std::string& gateway) {
  proxy_->SetBackend(projects, gateway);
}

void Local::ServeEdgeStream(const std::string& kind, const std::string& hostname, const std::string& src,
                            std::shared_ptr<frontdoor::Stream> conn) {
  proxy_->ServeStream(kind, hostname, src, std::move(conn));
}

// ---- counting ----------------------------------------------------------------

int64_t Local::StartCount(const std::string& project) {
  auto stop = proxy_->StartCount(project);
  std::lock_guard lk(mu_);
  // The increment comes first, so ids start at 1 and 0 is never handed out; two calls on a new
  // front give 1 and 2.
  counts_[++next_] = std::move(stop);
  return next_;
}

int64_t Local::StopCount(int64_t id) {
  std::function<int64_t()> stop;
  {
    std::lock_guard lk(mu_);
    auto it = counts_.find(id);
    if (it == counts_.end()) return 0;
    // Taken out and erased under the lock, then run after it is released. One id can thus be
    // stopped only once: a repeated or unknown id gives 0.
    stop = std::move(it->second);
    counts_.erase(it);
  }
  return stop ? stop() : 0;
}

// ---- Tailscale ---------------------------------------------------------------

base::Result<bool> Local::TailscaleOpen() {
  std::filesystem::path dir(cfg_.tailscale_dir);
  if (cfg_.tailscale_dir.empty()) return base::New("tailscale: Dir is required");
  // Only the parent is made here. A bare relative name such as "ts" has no parent path, so nothing
  // is made for it.
  if (dir.has_parent_path()) QV_TRY(base::MkdirAll(dir.parent_path().string(), 0700));
  struct stat st{};
  // Checked before the factory runs, so an entry the new provider might write is not taken for one
  // of an earlier run. lstat does not follow links, so even a dangling symlink counts as present.
  bool had_host = lstat((dir / "_host").c_str(), &st) == 0;
  if (!cfg_.tailscale) return base::New("tailscale: no Tailscale provider on this computer");
  TailscaleConfig tc;
  tc.dir = cfg_.tailscale_dir;
  tc.host_id = cfg_.host_id;
  tc.probe = cfg_.probe;
  tc.probe_net = cfg_.tailscale_probe;
  tc.heal = cfg_.heal;
  tc.logf = [log = cfg_.log](const std::string& s) { log.Log(s); };
  tc.node_logf = [log = cfg_.log](const std::string& s) {
    if (std::string l = NodeLogLine(s); !l.empty()) log.Log(l);
  };
  tc.on_online = cfg_.events.online;
  tc.on_heal = cfg_.events.heal;
  // A factory error returns from here with ts_ untouched, so a provider that was already open goes
  // on serving.
  QV_ASSIGN(std::shared_ptr<TailscaleProvider> p, cfg_.tailscale(std::move(tc)));
  if (!p) return base::New("tailscale: no provider made");
  std::shared_ptr<TailscaleProvider> old;
  bool closing;
  {
    std::lock_guard lk(mu_);
    closing = closing_;
    if (!closing) old = std::exchange(ts_, p);
  }
  if (closing) {
    (void)p->Close();
    return base::New("front: closed");
  }
  // Closed outside mu_, since its Setup callback may be calling Provider(), which needs that lock.
  // Closing ends its connection stream, and with it the old pump.
  if (old) (void)old->Close();
  // The pump holds its own reference, so the provider outlives its removal from ts_ until NextConn
  // gives nothing more.
  wg_.Go([this, p](const base::Context&) {
    while (auto c = p->NextConn()) Serve(std::move(*c));
  });
  return had_host;
}

base::Status Local::TailscaleClose() {
  std::shared_ptr<TailscaleProvider> p;
  {
    std::lock_guard lk(mu_);
    // Emptied under the lock, so of two concurrent callers only one closes the provider; the other
    // finds null and returns Ok.
    p = std::exchange(ts_, nullptr);
  }
  if (!p) return base::Ok();
  return p->Close();
}

frontdoor::Event Local::TailscaleSetup(const base::Context& ctx) {
  auto p = Provider();
  if (!p) {
    frontdoor::Event e;
    e.provider = "tailscale";
    auto err = errors::New("QV-FRONTDOOR-001");
    if (err) e.err = std::make_shared<const errors::Error>(std::move(*err));
    return e;
  }
  frontdoor::Event result;
  // The lambda writes to a local by reference, so it must not be called after Setup returns. An
  // event with a URL is an action for the user; one without is an outcome, and the last one wins.
  // If none comes, the caller gets a default event with an empty provider.
  p->Setup(ctx, [&](const frontdoor::Event& e) {
    if (e.url.empty()) {
      result = e;
      return;
    }
    // A replaced provider's setup reports no more actions.
    if (Provider() == p && cfg_.events.setup_action) cfg_.events.setup_action(e);
  });
  return result;
}

base::Result<std::string> Local::TailscaleExpose(const base::Context& ctx, const std::string& project,
                                                 const std::vector<std::string>& hostnames) {
  auto p = Provider();
  if (!p) return ErrTailscaleClosed();
  return p->Expose(ctx, project, hostnames);
}

base::Status Local::TailscaleUnexpose(const base::Context& ctx, const std::string& project) {
  // With the door closed there is nothing to withdraw, so this succeeds where Expose fails.
  if (auto p = Provider()) p->Unexpose(ctx, project);
  return base::Ok();
}

base::Result<Device> Local::TailscaleRemove(const base::Context& ctx, const std::string& project) {
  auto p = Provider();
  if (!p) return Device{};
  return p->Remove(ctx, project);
}

frontdoor::Status Local::TailscaleStatus(const std::string& project) {
  if (auto p = Provider()) return p->Status(project);
  frontdoor::Status s;
  s.state = std::string(frontdoor::kStateOffline);
  return s;
}

AddressFlag Local::TailscaleDNSBlocked(const std::string& project) {
  auto p = Provider();
  if (!p) return {};
  auto [addr, ok] = p->ProbeDNSBlocked(project);
  return {addr, ok};
}

AddressFlag Local::TailscaleNotInDNS(const std::string& project) {
  auto p = Provider();
  if (!p) return {};
  auto [addr, ok] = p->ProbeNotInDNS(project);
  return {addr, ok};
}

KeyInfo Local::TailscaleKey() {
  auto p = Provider();
  return p ? p->AuthKey() : KeyInfo{};
}

KeyExpiry Local::TailscaleKeyExpiry() {
  auto p = Provider();
  if (!p) return {};
  // The caller passes no context, so this deadline bounds the wait for the key lookup.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  KeyExpiry k = p->HostKeyExpiry(ctx);
  cancel();
  return k;
}

base::Status Local::SetTailscaleKey(const std::string& key, WallTime now) {
  auto p = Provider();
  if (!p) return ErrTailscaleClosed();
  return p->SetAuthKey(key, now);
}

int Local::TailscaleFreeAddresses() {
  auto p = Provider();
  // -1 means the door is closed, which differs from an open door with 0 addresses left.
  return p ? p->FreeAddresses() : -1;
}

// ---- LAN ---------------------------------------------------------------------

void Local::SetLAN(const LAN& lan) {
  // Stays null when no certificate is given or the pair does not parse. That null replaces the
  // earlier certificate below, so handshakes fail while the listeners stay open.
  std::shared_ptr<const frontdoor::Certificate> cert;
  if (!lan.cert.empty()) {
    if (auto st = ParseCertificate(lan.cert, lan.key); !st)
      cfg_.log.Logf("frontlink: the LAN certificate: {}", st.error().Message());
    else
      cert = std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{lan.cert, lan.key});
  }
  proxy_->SetMounts(lan.mounts);
  std::vector<std::shared_ptr<Listener>> to_close;
  {
    std::lock_guard lk(lan_.mu);
    // Once CloseLAN has run no task may be added, because Close goes on to wait for the task
    // group.
    if (lan_.closed) return;
    lan_.cert = cert;
    std::map<std::string, bool> seen;
    for (const LANApp& a : lan.apps) {
      // An entry without a listener is not marked as seen, so the sweep below drops the listener
      // its project had before.
      if (!a.listener) continue;
      seen[a.project] = true;
      auto it = lan_.lns.find(a.project);
      // The same listener already has a task accepting on it, and a second one must not start.
      // That task keeps the project and hostname it was started with.
      if (it != lan_.lns.end() && it->second == a.listener) continue;
      if (it != lan_.lns.end()) to_close.push_back(it->second);
      lan_.lns[a.project] = a.listener;
      // The captured pointer keeps the listener alive after it leaves the map. The certificate is
      // fetched through LANCert instead of captured, so a new one takes effect without restarting
      // the task.
      wg_.Go([this, l = a.listener, project = a.project, host = a.hostname](const base::Context&) {
        ServeLAN(*l, project, host, [this](const frontdoor::ClientHello&) { return LANCert(); },
                 [this](frontdoor::Conn c) { Serve(std::move(c)); });
      });
    }
    for (auto it = lan_.lns.begin(); it != lan_.lns.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      to_close.push_back(it->second);
      it = lan_.lns.erase(it);
    }
  }
  // Closing wakes the blocked Accept, which lets the serving task end. It is done after lan_.mu is
  // released, as handshakes take that lock in LANCert.
  for (auto& l : to_close) l->Close();
}

base::Result<std::shared_ptr<const frontdoor::Certificate>> Local::LANCert() {
  std::lock_guard lk(lan_.mu);
  if (!lan_.cert) return base::New("frontlink: no LAN certificate");
  // Returns a shared reference, so a handshake under way keeps its certificate when SetLAN
  // replaces it.
  return lan_.cert;
}

void Local::CloseLAN() {
  std::map<std::string, std::shared_ptr<Listener>> all;
  {
    std::lock_guard lk(lan_.mu);
    // Set in the same locked step that empties the map: a concurrent SetLAN either added its
    // listeners before, and they are closed here, or finds the flag and adds none.
    lan_.closed = true;
    all.swap(lan_.lns);
  }
  for (auto& [project, l] : all) l->Close();
}

}  // namespace qv::front
