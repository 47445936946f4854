// Updating this computer and every paired machine in one ask of the owner.
// This computer reads the newest release its own site offers, asks each
// paired machine at once, by a signed call, to update, and only then starts
// its own update. Each machine updates from its own site; the version named
// in the ask is only a hint for its log. Nothing here keeps state: each
// machine's progress is its own update state, which its card shows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"
#include "qvd/pairing/store.h"

namespace qv::daemon {

class SelfUpdate;
struct Config;
struct Hooks;
struct UpdateState;

// One machine's line of the answer.
struct MachineUpdate {
  std::string name;
  std::string state;    // that machine's update state word, or "failed"
  std::string version;  // the version it ran when asked
  std::optional<errors::Error> error;
};

// The answer to the owner: this computer's line first, then the paired
// machines' in the store's order.
struct FleetUpdate {
  std::string newest;  // what this computer's site offers; empty when unknown
  std::vector<MachineUpdate> machines;
};
api::Json ToJSON(const FleetUpdate& f);

class FleetUpdates {
 public:
  // A signed JSON call to a paired machine: its status and its answer.
  using Call = std::function<base::Result<std::pair<int, std::string>>(
      const base::Context& ctx, const pairing::Machine& m, const std::string& method, const std::string& target,
      const std::string& body)>;
  struct Uses {
    const base::Logger& log;
    const Config& cfg;
    const Hooks& hooks;
    SelfUpdate& self;
    // A copy of the paired machines, in the store's order.
    std::function<std::vector<pairing::Machine>()> paired;
    Call call;
    // Notes a call sent to m with the status of its answer, 0 when none
    // came.
    std::function<void(const pairing::Machine& m, int status)> sent;
  };
  explicit FleetUpdates(Uses u);

  // Never fails: every failure is in its machine's line. The asks and this
  // computer's update go on when the caller goes away.
  FleetUpdate UpdateAll(const base::Context& ctx);
  // A paired machine's ask, named from and naming version: this computer
  // updates to its own site's newest release, when that is newer.
  base::Result<UpdateState> MachineUpdateFrom(const base::Context& ctx, const std::string& from,
                                              const std::string& version);
  // One paired machine's line for the request body.
  MachineUpdate AskUpdate(const base::Context& ctx, const std::string& body, const pairing::Machine& m);

 private:
  errors::Error AsCatalog(const base::Err& err) const;

  Uses u_;
};

}  // namespace qv::daemon
