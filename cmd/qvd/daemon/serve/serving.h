// What the daemon keeps to serve its apps: the front the routes go to, the
// one-at-a-time route push, the static-site socket with its table of sites,
// the gate-hash cache, the local previews and the builder of sandbox-off
// publishes. Each of them owns its state and its lock. The Daemon owns one
// Serving; only the daemon's own sources see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "qvd/proxy/counters.h"
#include "qvd/build/source.h"
#include "qvd/proxy/paths.h"

namespace qv::http {
class Server;
}
namespace qv::proxy {
class Preview;
}
namespace qv::front {
class Front;
class PeerListener;
}  // namespace qv::front
namespace qv::publish {
class Front;
class RoutePusher;
struct RouteHooks;
}  // namespace qv::publish

namespace qv::daemon {

// The front the routes go to, set by the front part while it runs. A call
// made through With holds the lock, so a push never races the front's close:
// a push under way finishes before the front goes, later ones find none.
class FrontHandle {
 public:
  void Set(front::Front* f);
  bool Present() const;
  // Whether a front is there and, for a separate front process, connected
  // (asked through connected, kept with Set's front).
  void SetConnected(std::function<bool()> connected);
  bool Connected() const;
  // Runs f on the front, when there is one; whether there was.
  template <class F>
  bool With(F&& f) const {
    std::lock_guard lk(mu_);
    if (front_ == nullptr) return false;
    f(*front_);
    return true;
  }

 private:
  mutable std::mutex mu_;  // guards front_ and connected_
  front::Front* front_ = nullptr;
  std::function<bool()> connected_;
};

// The route push: one push at a time, newest picture last, made at the
// first push; and the fixed upstreams a test harness points apps at.
class RoutePush {
 public:
  explicit RoutePush(FrontHandle& front);
  ~RoutePush();
  // Pushes the picture hooks gives (its front is this push's own); hooks is
  // asked once, at the first push.
  void Refresh(const std::function<publish::RouteHooks()>& hooks);
  // Points an app at a fixed upstream (empty removes it).
  void SetUpstream(const std::string& app_id, const std::string& address);
  std::map<std::string, std::string> Upstreams() const;

 private:
  FrontHandle& front_;
  mutable std::mutex mu_;  // guards the making of sink_ and pusher_, and upstreams_
  std::unique_ptr<publish::Front> sink_;  // the pushes' way to front_
  std::unique_ptr<publish::RoutePusher> pusher_;
  std::map<std::string, std::string> upstreams_;
};

// The sites are read on the proxy's loops for every static request, so they
// have a lock of their own. App id -> rewrites of a static site being
// served; app id -> the live release's folder, with the release store's
// count of link moves it was resolved under.
class SiteTable {
 public:
  void Set(std::map<std::string, std::vector<proxy::Rewrite>> sites);
  // The rewrites of a site being served; none when the app is not one.
  std::optional<std::vector<proxy::Rewrite>> Rewrites(const std::string& id) const;
  // The folder resolved under moves, if it was.
  std::optional<std::string> LiveFolder(const std::string& id, uint64_t moves) const;
  void KeepLiveFolder(const std::string& id, uint64_t moves, const std::string& dir);
  // Deleting an app drops both entries.
  void Forget(const std::string& id);

 private:
  mutable std::mutex mu_;  // guards sites_ and live_folders_
  std::map<std::string, std::vector<proxy::Rewrite>> sites_;
  std::map<std::string, std::pair<uint64_t, std::string>> live_folders_;
};

// App id -> bcrypt hash of its gate password, kept until the daemon stops.
class GateHashCache {
 public:
  std::optional<std::string> Find(const std::string& id) const;
  // Keeps the hash while still_there says the app exists, asked under this
  // cache's lock, so that a deletion that forgets the hash after removing
  // the app never leaves one behind.
  void KeepIf(const std::string& id, const std::string& hash, const std::function<bool()>& still_there);
  void Forget(const std::string& id);
  bool Has(const std::string& id) const;

 private:
  mutable std::mutex mu_;  // guards hashes_
  std::map<std::string, std::string> hashes_;
};

// App id -> its running preview server.
class Previews {
 public:
  Previews();
  ~Previews();
  // The running preview's address, "" when none runs.
  std::string URL(const std::string& id) const;
  // The running preview's address, else what start gives, kept. start runs
  // under this table's lock (taken before the registry's), so one app never
  // gets two previews.
  base::Result<std::string> Ensure(const std::string& id,
                                   const std::function<base::Result<std::unique_ptr<proxy::Preview>>()>& start);
  // Takes the app's preview out; the caller closes it, never under a lock.
  std::unique_ptr<proxy::Preview> Take(const std::string& id);
  // Takes every preview out.
  std::map<std::string, std::unique_ptr<proxy::Preview>> TakeAll();

  // The requests the previews served, per app by minute: the front never
  // sees them, so the app view adds these to the front's count.
  proxy::Requests& requests() { return requests_; }

 private:
  mutable std::mutex mu_;  // guards running_
  std::map<std::string, std::unique_ptr<proxy::Preview>> running_;
  proxy::Requests requests_;
};

struct Serving {
  Serving();
  ~Serving();

  FrontHandle front;
  RoutePush push;
  SiteTable sites;
  GateHashCache gates;
  Previews previews;
  // The online address runs: the front lists its two names among the apps.
  std::atomic<bool> online_access{false};
  // The Backend gateway's port on 127.0.0.1, 0 while none runs; set by the
  // gateway part.
  std::atomic<int> gateway_port{0};
  // Where the front reaches the gateway ("unix:PATH", or "127.0.0.1:PORT"
  // when it has no socket of the front's); set before gateway_port, read
  // only while that is set.
  std::string gateway_front;

  // The static-site socket and its server; started and closed by the start
  // and the close alone.
  std::string static_sock;
  std::unique_ptr<front::PeerListener> static_ln;
  std::unique_ptr<http::Server> static_srv;
  std::thread static_loop;  // hands the accepted connections to the server

  // The sandbox-off publishes' builder.
  build::Builder builder;
};

// A bcrypt hash of password at cost 10.
base::Result<std::string> BcryptHash(const std::string& password);

}  // namespace qv::daemon
