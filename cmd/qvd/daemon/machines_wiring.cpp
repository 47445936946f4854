// The daemon's machine part over the paired machines (machines_wiring.h).

#include "cmd/qvd/daemon/machines_wiring.h"

#include <optional>
#include <utility>

#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health_wiring.h"
#include "cmd/qvd/daemon/online/online.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/server.h"

namespace qv::daemon {
namespace {

// The online part, the API server and the capacity card, each found in the
// Daemon when asked.
class DaemonMachineParts final : public MachineParts {
 public:
  explicit DaemonMachineParts(Daemon& d) : d_(d) {}

  // An absent online part and one that isn't running look alike to the caller: an empty address
  // and no error. Only a running part passes on its address and error, so whatever a stopped one
  // still holds in remote_err is dropped.
  std::pair<std::string, std::optional<errors::Error>> OnlineAddress() override {
    OnlineDashboard* o = OnlineOf(d_);
    if (!o) return {"", std::nullopt};
    OnlineState st = o->State();
    if (!st.running) return {"", std::nullopt};
    return {st.remote_addr, st.remote_err};
  }
  // With no online part there is nothing to sync, so this succeeds; otherwise the part's own
  // status goes back unchanged.
  base::Status SyncOnline(const base::Context& ctx) override {
    if (OnlineDashboard* o = OnlineOf(d_)) return o->Sync(ctx);
    return base::Ok();
  }
  std::string ApproveBase() override {
    OnlineDashboard* o = OnlineOf(d_);
    return o ? o->ApproveBase() : "";
  }
  // Null while the daemon has no API server part, so callers check before use. It is looked up on
  // each call, not kept.
  api::Server* API() override {
    auto* p = d_.api_server();
    return p ? p->server() : nullptr;
  }
  api::Json Capacity() override { return CapacityCard(d_); }

 private:
  Daemon& d_;
};

// Keeps the machines and the adapter they call back into under one lifetime; the overrides forward
// to m_.
class MachinesPart final : public MachinePart {
 public:
  // parts are what the machines ask of the daemon's other parts; uses
  // names them.
  MachinesPart(std::unique_ptr<MachineParts> parts, PairedMachines::Uses uses) : parts_(std::move(parts)) {
    m_.Use(std::move(uses));
  }
  PairedMachines& machines() { return m_; }
  base::Status OpenIdentity(const std::string& dir) override { return m_.OpenIdentity(dir); }
  base::Result<std::string> HostID() override { return m_.HostID(); }
  base::Result<TLSCert> Certificate(const std::string& name) override { return m_.Certificate(name); }
  base::Result<std::pair<std::string, std::string>> PublicKeys() override { return m_.PublicKeys(); }
  void OpenMachines(const std::string& path) override { m_.OpenMachines(path); }

 private:
  // Declared before m_ so that it is destroyed after it: the Uses given to m_ refer to this
  // object.
  std::unique_ptr<MachineParts> parts_;
  PairedMachines m_;
};

}  // namespace

MadeMachines PairedMachinesPart(Daemon& d) {
  auto parts = std::make_unique<DaemonMachineParts>(d);
  // The adapter and the lambdas hold d by reference, so d has to outlive the part. The name is
  // worked out on each call: the machine_name hook when one is set, else MachineName().
  PairedMachines::Uses uses{
      .log = d.log(),
      .cfg = d.cfg(),
      .hooks = d.hooks(),
      .name = [&d] { return d.hooks().machine_name ? d.hooks().machine_name() : MachineName(); },
      .now = [&d] { return d.Now(); },
      .ctx = d.ctx(),
      .go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); },
      .host = d.host(),
      .apps = d.apps(),
      .views = d.views(),
      .backups = d.backups(),
      .events = d.events(),
      .updates = d.updates(),
      .parts = *parts,
  };
  // uses already refers to *parts; moving the unique_ptr passes on ownership but leaves the object
  // at its address, so the reference holds.
  auto part = std::make_shared<MachinesPart>(std::move(parts), std::move(uses));
  // Taken before the return, whose braces are evaluated left to right: part is already moved from,
  // and null, when the second value is read.
  PairedMachines* machines = &part->machines();
  return {std::move(part), machines};
}

PairedMachines* MachinesOf(Daemon& d) { return d.machines(); }

std::chrono::system_clock::time_point OnlineMachineDoor::Now() const { return s_.Now(); }
RemoteGuard& OnlineMachineDoor::guard() { return s_.guard(); }
std::chrono::milliseconds OnlineMachineDoor::FailDelay() const { return s_.FailDelay(); }
bool OnlineMachineDoor::AddsNoPath(const std::string& body) const { return online::AddsNoPathBody(body); }
int OnlineMachineDoor::ReplayMachine(const http::Request& in, const base::Context& ctx, http::Exchange& w,
                                     std::function<base::Result<size_t>(char*, size_t)> read, bool through) {
  return s_.ReplayMachine(in, ctx, w, std::move(read), through);
}

}  // namespace qv::daemon
