// Telling a gVisor crash from an ordinary failure, and the causes of a
// failed sandbox run in words a user can act on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvd/runtime/description.h"

namespace qv::selftest {

// The public npm registry the network run fetches.
inline constexpr std::string_view kRegistryHost = "registry.npmjs.org";

bool GvisorCrash(int exit, std::string_view output, const runtime::Usage& u);
std::string CrashCause(int exit, std::string_view output, const runtime::Usage& u);
std::string NetCause(int exit, std::string_view output, const runtime::Usage& u);
// The last n non-blank lines, trimmed, in order.
std::vector<std::string> LastLines(std::string_view text, size_t n);
// Deletes the log folders of the oldest stamps until keep stamps remain.
void RotateRunscLogs(const std::string& root, size_t keep);
// Keeps a file to its last max bytes.
void CapFile(const std::string& path, size_t max);
// The notable lines of runsc's debug logs in dir, the newest n of them.
std::vector<std::string> RunscLogLines(const std::string& dir, size_t n);

// Whether the cgroup of a run holds the limits its spec asked for, and
// what was found.
std::pair<bool, std::string> LimitsEnforced(const runtime::Usage& u, const runtime::Spec& want);
// The limits every sandbox of the test runs under.
runtime::Spec ProbeLimits();

// Keeps the first max bytes written to it.
class LimitWriter {
 public:
  explicit LimitWriter(size_t max) : max_(max) {}
  void Write(std::string_view p) {
    if (buf_.size() < max_) buf_.append(p.substr(0, max_ - buf_.size()));
  }
  const std::string& Text() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

}  // namespace qv::selftest
