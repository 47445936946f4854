// What the daemon keeps to serve its apps: the front inside the daemon, the
// one-at-a-time route push, the static-site socket with its table of sites,
// the gate-hash cache, the local previews and the builder of sandbox-off
// publishes. The Daemon owns one; only this folder's sources see it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
}  // namespace qv::publish

namespace qv::daemon {

class Daemon;
class FrontPart;

struct Serving {
  Serving();
  ~Serving();

  // The front the routes go to; set by the front part while it runs. The
  // pointer itself is guarded by front_mu so that a push never races the
  // front's close.
  std::mutex front_mu;
  front::Front* front = nullptr;

  // One push at a time, newest picture last; made at the first push.
  std::unique_ptr<publish::Front> sink;
  std::unique_ptr<publish::RoutePusher> pusher;

  // The static-site socket and its server.
  std::string static_sock;
  std::unique_ptr<front::PeerListener> static_ln;
  std::unique_ptr<http::Server> static_srv;
  std::thread static_loop;  // hands the accepted connections to the server

  // The sites are read on the proxy's loops for every static request, so
  // they have a lock of their own rather than the daemon's main lock, which
  // is held across file writes. Under sites_mu: app id -> rewrites of a
  // static site being served; app id -> the live release's folder, with
  // the release store's count of link moves it was resolved under.
  std::mutex sites_mu;
  std::map<std::string, std::vector<proxy::Rewrite>> sites;
  std::map<std::string, std::pair<uint64_t, std::string>> live_folders;

  // Under the daemon's main lock: app id -> bcrypt hash of its gate password.
  std::map<std::string, std::string> gate_hash;

  // Under the daemon's main lock: app id -> its running preview server.
  std::map<std::string, std::unique_ptr<proxy::Preview>> previews;

  // The sandbox-off publishes' builder.
  build::Builder builder;
};

// The front part that runs the front inside the daemon.
std::shared_ptr<FrontPart> LocalFrontPart();

// A bcrypt hash of password at cost 10.
base::Result<std::string> BcryptHash(const std::string& password);

}  // namespace qv::daemon
