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
  if (ns > std::numeric_limits<int64_t>::max() - (kSecond - 1)) return std::numeric_limits<int64_t>::max() / kSecond;
  int64_t s = (ns + kSecond - 1) / kSecond;
  return s < 1 ? 1 : s;
}

}  // namespace

std::string NewRunID() {
  unsigned char b[12];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A run id others could guess would let one job's -end stop another's;
      // without the kernel's random source there is no safe id to make.
      std::terminate();
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof b);
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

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
  args.insert(args.end(), x.Args.begin(), x.Args.end());
  x.Args = std::move(args);
  x.Stop = {kJobRunnerPath, "-end", run};
  return x;
}

}  // namespace qv::runtime
