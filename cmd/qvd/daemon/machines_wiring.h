// The paired machines as the daemon's machine part: the part made with
// what the machines work with, and the online server's pairing requests and
// machine calls handed to them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "cmd/qvd/daemon/machines/machines.h"

namespace qv::daemon {

class Daemon;
class MachinePart;
class OnlineServer;

// The machine part this build has, made over the daemon's services, and
// the paired machines it keeps, which the daemon holds by their own type.
struct MadeMachines {
  std::shared_ptr<MachinePart> part;
  PairedMachines* machines;
};
MadeMachines PairedMachinesPart(Daemon& d);

// The daemon's paired machines; none while its machine part is not this
// build's.
PairedMachines* MachinesOf(Daemon& d);

// The online server as the machines see a request it hands over; s
// outlives it.
class OnlineMachineDoor final : public MachineDoor {
 public:
  explicit OnlineMachineDoor(OnlineServer& s) : s_(s) {}
  std::chrono::system_clock::time_point Now() const override;
  RemoteGuard& guard() override;
  std::chrono::milliseconds FailDelay() const override;
  bool AddsNoPath(const std::string& body) const override;
  int ReplayMachine(const http::Request& in, const base::Context& ctx, http::Exchange& w,
                    std::function<base::Result<size_t>(char*, size_t)> read, bool through) override;

 private:
  OnlineServer& s_;
};

}  // namespace qv::daemon
