// Paired machines: the machines commands, running an app command on one of
// them (--on), the road there through this computer's daemon, and updating
// this computer and the paired machines.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "core/remotes/remotes.h"

namespace qv::client {

struct Cmd;

// The whole argument list of a command line that holds "--on".
int RunOn(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err);
// A client for the paired machine name, reached through this computer's
// daemon; QV-PAIR-007 for a name no machine can have.
base::Result<remotes::Client> ForwardClient(const std::string& name);
// After a publish failed for want of a public address here: the first
// paired machine that has one, as a hint on err.
void FreeMachineHint(bool json, const base::Err& e, const std::string& source, std::ostream& err);

// The note about an older copy of this program earlier on PATH, or "".
std::string ShadowNote(const std::string& version);

// How updates are followed; tests shorten them.
struct UpdateTiming {
  std::chrono::milliseconds wait{15 * 60 * 1000};
  std::chrono::milliseconds fleet_wait{10 * 60 * 1000};
  std::chrono::milliseconds poll{1000};
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
UpdateTiming& UpdateTimes();

}  // namespace qv::client
