// The keeper of the image builder. buildah runs once per build, so there
// is no builder daemon to start, watch or stop when idle; what stays of
// that duty is the one slot of buildah's shared storage, which builds take
// in turn, the removal of what builds killed with an earlier daemon left
// there, done before the first build is let in, and the refusal of builds
// at shut-down. The storage's cap is the solver's, kept after every build
// and by the leftover removal.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "qvd/build/image_build.h"

namespace qv::buildkit {

// Every build asked for after Close: "buildkit: stopped".
extern const base::Err ErrClosed;

struct Config {
  // What a build is lent while it holds the slot.
  std::shared_ptr<build::Solver> Solver;
  // Removes what an earlier run left behind; run once, in the slot.
  std::function<base::Status(const base::Context&)> Cleanup;
  // Where a failed removal that a build ran is told; unset: nowhere.
  std::function<void(std::string_view)> Logf;
};

class Supervisor {
 public:
  explicit Supervisor(Config c);

  // Waits for the slot as long as ctx lasts, removing the leftovers first
  // if nothing has yet; the lease's release gives the slot back, once.
  base::Result<build::SolverLease> Ensure(const base::Context& ctx);
  // The leftover removal, in the slot, unless it was done already; its
  // failure never keeps a build out.
  base::Status Clean(const base::Context& ctx);
  // Refuses every build from now on, and waits as long as ctx lasts for
  // the one in the slot to end.
  base::Status Close(const base::Context& ctx);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;     // a build or the removal holds the slot
    bool closed = false;
    bool cleaned = false;  // the removal ran, whatever its outcome
  };
  // Takes the slot; fails when ctx ends first or (with refuse) once closed.
  base::Status Take(const base::Context& ctx, bool refuse);
  static void Give(const std::shared_ptr<State>& s);
  // Runs the removal once; the slot is held.
  base::Status CleanOnce(const base::Context& ctx);

  Config c_;
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace qv::buildkit
