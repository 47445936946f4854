// Running one process inside a running container and stopping it whole when
// the caller gives up. The engine supplies how a process is started; what
// happens around it (waiting, the stop command, the clean-up) is here, the
// same for every engine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvd/runtime/description.h"

namespace qv::runtime {

// How an exec process ended; err is an error of the exit status itself.
struct execExit {
  int code = -1;
  Err err;
};

// A started exec process.
class execProc {
 public:
  virtual ~execProc() = default;
  // Blocks until the process has ended (true, with *out filled), ctx ends
  // (when given) or d passes (when given).
  virtual bool exited(const Context* ctx, std::optional<std::chrono::milliseconds> d, execExit* out) = 0;
  // SIGKILL to the process.
  virtual Status kill() = 0;
  // Blocks until all of the process's output has reached the writers (true),
  // ctx ends (when given) or d passes (when given).
  virtual bool output(const Context* ctx, std::optional<std::chrono::milliseconds> d) = 0;
  // Frees everything the container runtime holds for the process.
  virtual Status release() = 0;
};

// Starts args in the container with the given input and writers.
using execStart = std::function<Result<std::unique_ptr<execProc>>(
    const Context& ctx, const std::vector<std::string>& args, const Reader& in, const Writer& out, const Writer& err)>;

// Runs e to its end: its exit code, or -1 and why. When ctx ends first, e's
// stop command runs as a second process (or, without one, the process is
// killed) and the result is -1 with ctx's error first.
ExitResult runExec(const Context& ctx, const execStart& start, const Exec& e);

// Stops a process whose caller gave up; running says whether it may still
// run. The errors of every step, joined; nil when all went well.
Err stopExec(const Context& ctx, const execStart& start, execProc& p, const std::vector<std::string>& stop,
             bool running);

// How long a stop command may take, and how long a stopped process and its
// output are waited for.
inline constexpr std::chrono::seconds kStopExecLimit{20};
inline constexpr std::chrono::seconds kStopWait{10};

// base with add merged over it: every name add sets appears once, with its
// last value from add, moved to the end in add's order.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& add);

struct envEntry {
  std::string_view name;
  std::string_view value;
  bool hasValue = false;
};
// Splits NAME=value at its first "=".
envEntry cutEnv(std::string_view entry);

}  // namespace qv::runtime
