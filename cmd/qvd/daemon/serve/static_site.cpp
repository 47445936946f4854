// The static-site socket: the front fetches a website's files from the daemon
// over it, and only the front's own user may connect. Also the gate hashes
// the front checks visitors' passwords against.
#include <crypt.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/http/server.h"
#include "base/log.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "core/api/server.h"
#include "qvd/front/front_socket.h"
#include "qvd/keys/keys.h"
#include "qvd/proxy/static.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace {
constexpr int kBcryptCost = 10;
constexpr auto kStaticHeaderTimeout = std::chrono::seconds(20);
constexpr auto kStaticAcceptPause = std::chrono::milliseconds(50);
}  // namespace

base::Result<std::string> BcryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libcrypt draws them from the kernel itself.
  if (::crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr)
    return base::SysErr("qvd: bcrypt salt", errno);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = ::crypt_r(password.c_str(), setting, data.get());
  if (out == nullptr || out[0] != '$') return base::New("qvd: bcrypt: the hash could not be made");
  std::string hash(out);
  // The password's bytes stay out of freed memory.
  ::explicit_bzero(data.get(), sizeof(crypt_data));
  return hash;
}

base::Result<std::string> AppServing::StartStatic(const std::string& path) {
  Serving& s = s_;
  // Only the front's user gets through.
  QV_ASSIGN(s.static_ln, front::Listen(path, FrontGID(), static_cast<int>(FrontUID())));
  http::ServerOptions o;
  o.stream_handler = proxy::StaticSites([this](const std::string& app) -> base::Result<proxy::Site> {
    QV_ASSIGN(auto site, SiteDir(app));
    return proxy::Site{std::move(site.first), std::move(site.second)};
  });
  o.header_timeout = kStaticHeaderTimeout;
  o.log = [this](const std::string& line) { log_.Log("qvd: static-site server: " + line); };
  auto srv = http::Server::Start(std::move(o));
  if (!srv) {
    s.static_ln.reset();
    return srv.error();
  }
  s.static_srv = std::move(*srv);
  s.static_sock = path;
  front::PeerListener* ln = s.static_ln.get();
  http::Server* server = s.static_srv.get();
  const base::Logger& log = log_;
  s.static_loop = std::thread([ln, server, &log] {
    // One failed connection must not end the serving of every later one:
    // the front would get no files until the daemon restarts. Failures are
    // logged (once a minute for each kind) and accepting goes on; only the
    // listener's close ends the loop.
    base::Limiter noisy;
    for (;;) {
      auto c = ln->Accept();
      if (!c) {
        if (base::Is(c.error(), front::ErrListenerClosed)) return;
        if (noisy.Allow("accept")) log.Logf("qvd: static socket: {} (at most one line a minute)", c.error().Message());
        // Out of descriptors and the like: wait rather than spin.
        std::this_thread::sleep_for(kStaticAcceptPause);
        continue;
      }
      if (base::Status st = server->ServeConn(c->Release()); !st && noisy.Allow("serve"))
        log.Logf("qvd: static socket: {} (at most one line a minute)", st.error().Message());
    }
  });
  return path;
}

void AppServing::CloseStatic() {
  Serving& s = s_;
  if (s.static_ln) s.static_ln->Close();
  if (s.static_loop.joinable()) s.static_loop.join();
  // The front closed before this, so what is left in flight is a file
  // being sent; it is let finish.
  if (s.static_srv) {
    if (base::Status st = s.static_srv->Close(base::Context::Background()); !st)
      log_.Logf("qvd: static-site server: {}", st.error().Message());
  }
  s.static_srv.reset();
  s.static_ln.reset();
}

void SiteTable::Set(std::map<std::string, std::vector<proxy::Rewrite>> sites) {
  std::lock_guard lk(mu_);
  sites_ = std::move(sites);
}

std::optional<std::vector<proxy::Rewrite>> SiteTable::Rewrites(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sites_.find(id);
  if (it == sites_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SiteTable::LiveFolder(const std::string& id, uint64_t moves) const {
  std::lock_guard lk(mu_);
  auto it = live_folders_.find(id);
  if (it == live_folders_.end() || it->second.first != moves) return std::nullopt;
  return it->second.second;
}

void SiteTable::KeepLiveFolder(const std::string& id, uint64_t moves, const std::string& dir) {
  std::lock_guard lk(mu_);
  live_folders_[id] = {moves, dir};
}

void SiteTable::Forget(const std::string& id) {
  std::lock_guard lk(mu_);
  sites_.erase(id);
  live_folders_.erase(id);
}

std::optional<std::string> GateHashCache::Find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = hashes_.find(id);
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

void GateHashCache::KeepIf(const std::string& id, const std::string& hash, const std::function<bool()>& still_there) {
  std::lock_guard lk(mu_);
  if (still_there()) hashes_[id] = hash;
}

void GateHashCache::Forget(const std::string& id) {
  std::lock_guard lk(mu_);
  hashes_.erase(id);
}

bool GateHashCache::Has(const std::string& id) const {
  std::lock_guard lk(mu_);
  return hashes_.count(id) != 0;
}

base::Result<std::pair<std::string, std::vector<proxy::Rewrite>>> AppServing::SiteDir(const std::string& id) const {
  std::optional<std::vector<proxy::Rewrite>> rewrites = s_.sites.Rewrites(id);
  if (!rewrites) return api::ErrNotFound;
  QV_ASSIGN(std::string dir, LiveFolder(id));
  return std::make_pair(dir + "/output", std::move(*rewrites));
}

base::Result<std::string> AppServing::LiveFolder(const std::string& id) const {
  releases::Store* store = releases_.store();
  if (store == nullptr) return releases::ErrNoRelease();
  // The store moves every `current` link and counts the moves, so a folder
  // resolved under the count it still has is still live, without reading
  // the link for each request. The count is taken before the link is read:
  // a move between the two makes the next request read it again. Deleting
  // an app drops its entry.
  uint64_t moves = store->Switches();
  if (std::optional<std::string> dir = s_.sites.LiveFolder(id, moves)) return std::move(*dir);
  QV_ASSIGN(std::string dir, store->Current(id));
  s_.sites.KeepLiveFolder(id, moves, dir);
  return dir;
}

uint64_t AppServing::ServingVersion() const {
  // Each part only grows, or is there or not, so the sum tells any change.
  const releases::Store* store = releases_.store();
  uint64_t moves = (store ? store->Switches() : 0) + apps_.Changes();
  return moves * 4 + (store ? 2 : 0) + (Starts() ? 1 : 0);
}

std::map<std::string, std::string> AppServing::GateHashes(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    if (std::optional<std::string> kept = s_.gates.Find(id)) {
      out[id] = std::move(*kept);
      continue;
    }
    auto values = keys_.secrets().Values(id, keys::kPrivate);
    if (!values) continue;
    auto pw = values->find("GATE_PASSWORD");
    if (pw == values->end() || pw->second.empty()) continue;
    auto hash = BcryptHash(pw->second);
    if (!hash) {
      log_.Logf("qvd: gate of {}: {}", id, hash.error().Message());
      continue;
    }
    s_.gates.KeepIf(id, *hash, [&] { return apps_.Has(id); });
    out[id] = std::move(*hash);
  }
  return out;
}

int64_t AppServing::FrontUID() const {
  if (cfg_.front == "socket") return cfg_.front_uid.value_or(-1);
  return static_cast<int64_t>(::geteuid());
}

// With a separate front its sockets are in the front's group, the one that
// user can open them with (the API users' group would shut it out, and
// letting the front into that group would let the internet-facing process
// call the daemon).
int AppServing::FrontGID() const {
  const std::optional<int64_t>& group = cfg_.front == "socket" && cfg_.front_gid ? cfg_.front_gid : cfg_.group_gid;
  return group ? static_cast<int>(*group) : -1;
}

bool AppServing::FrontConnected() const { return s_.front.Connected(); }

}  // namespace qv::daemon
