/*
 * Wraps commands and tools in the job runner's argument form and pairs each with a stop command
 * carrying the same run id.
 */
#include "base/random.h"
#include "qvd/runtime/jobexec.h"

#include <sys/random.h>

#include <cerrno>
#include <exception>
#include <limits>

namespace qv::runtime {
namespace {

int64_t limitSeconds(std::chrono::nanoseconds limit) {
  constexpr int64_t kSecond = 1000000000;
  int64_t ns = limit.count();
  // Rounding up adds kSecond - 1, which would overflow near the top of int64_t; such limits divide
  // straight to 9223372036 seconds.
  if (ns > std::numeric_limits<int64_t>::max() - (kSecond - 1)) return std::numeric_limits<int64_t>::max() / kSecond;
  int64_t s = (ns + kSecond - 1) / kSecond;
  // Zero and negative limits land here below 1: -5 s rounds to -4 and becomes 1.
  return s < 1 ? 1 : s;
}

}  // namespace

// A run id others could guess would let one job's -end stop another's.
std::string NewRunID() { return base::RandomHex(12); }

::qv::runtime::Exec JobExec(const std::string& command, const std::string& run, std::chrono::nanoseconds limit,
                            Writer stdout_w, Writer stderr_w) {
  ::qv::runtime::Exec e;
  e.Args = {kJobRunnerPath, "-id", run, "-t", std::to_string(limitSeconds(limit)), "-c", command};
  e.Stop = {kJobRunnerPath, "-end", run};
  e.Stdout = std::move(stdout_w);
  e.Stderr = std::move(stderr_w);
  return e;
}

::qv::runtime::Exec ToolExec(::qv::runtime::Exec x) {
  std::string run = NewRunID();
  std::vector<std::string> args = {kJobRunnerPath, "-id", run, "-x", "--"};
  // Everything after "--" is the tool's own, so its options cannot be read as the runner's.
  args.insert(args.end(), x.Args.begin(), x.Args.end());
  x.Args = std::move(args);
  x.Stop = {kJobRunnerPath, "-end", run};
  return x;
}

}  // namespace qv::runtime
