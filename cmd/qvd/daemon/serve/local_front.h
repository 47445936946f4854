// The front as the daemon runs it: the front inside the daemon, its
// certificate store and visitor log, or the daemon's side of the link to a
// separate front.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace qv::certs {
class Certs;
}  // namespace qv::certs
namespace qv::front {
class Local;
struct Heal;
}  // namespace qv::front
namespace qv::frontdoor {
struct Event;
}  // namespace qv::frontdoor
namespace qv::frontlink {
class Core;
}  // namespace qv::frontlink
namespace qv::proxy {
struct Block;
class VisitorLog;
}  // namespace qv::proxy

namespace qv::daemon {

class AppRegistry;
class AppServing;
struct Config;
struct Hooks;
class ShieldStore;
struct Serving;

// The front inside the daemon: one front::Local that every door hands its
// visitors to; or, with front "socket", the daemon's side of the link to a
// separate front process, which remembers the public state and replays it
// to every front that connects. The route push reaches either through
// Serving::front.
class LocalFront {
 public:
  struct Uses {
    const Config& cfg;
    const Hooks& hooks;
    base::Logger log;
    std::function<std::chrono::system_clock::time_point()> now;
    AppRegistry& apps;
    AppServing& routes;
    Serving& serving;
    // The machine identity's host id; none without one.
    std::function<std::optional<std::string>()> host_id;
    // What the front reports to the Tailscale door: a setup action, an
    // app's address found answering, a healing, and (the front apart) a
    // front connected.
    std::function<void(const frontdoor::Event&)> setup_action;
    std::function<void(const std::string& app, const std::string& address)> online;
    std::function<void(const front::Heal&)> heal;
    std::function<void()> up;
    // The shield store, asked when the front is made (none: no blocks),
    // and what a visitor blocked by the front is handed to.
    std::function<ShieldStore*()> shields;
    std::function<void(const proxy::Block&)> block;
    // The visitor log once opened.
    std::function<void(std::shared_ptr<proxy::VisitorLog>)> visits_opened;
    // Runs a task of the daemon's, which ends with it.
    std::function<void(std::function<void(const base::Context&)>)> go;
  };

  explicit LocalFront(Uses u);
  ~LocalFront();

  base::Status OpenCertificates();
  base::Status OpenVisits();
  // Makes the front, handed the gate key (which nothing else keeps).
  base::Status Make(const std::string& gate_key);
  // Every app's own domains' certificates.
  void LoadCertificates();
  bool HasCertificate(const std::string& name);
  void Close();
  void CloseVisits();
  front::Local* local() const { return local_.get(); }
  frontlink::Core* core() const { return core_.get(); }
  certs::Certs* certs() const { return certs_.get(); }

 private:
  // refuse: the front's folder could not be made ready, so no front may
  // serve from it.
  base::Status MakeCore(const std::string& gate_key, bool refuse);

  Uses u_;
  // Made before the front, which serves from it; the round keeps a share.
  std::shared_ptr<certs::Certs> certs_;
  std::shared_ptr<proxy::VisitorLog> visits_;
  std::unique_ptr<front::Local> local_;
  std::unique_ptr<frontlink::Core> core_;
};

}  // namespace qv::daemon
