// The labels a container of ours carries, so that a stop (maybe by a later
// daemon) finds its network and its stop rule on the container itself.
#include <chrono>
#include <cstdint>

#include "fmt/format.h"
#include "qvd/runtime/containerd.h"

namespace qv::runtime {

using namespace std::chrono_literals;

std::string NetworkLabel(const Network& n) {
  std::string s = n.Name + "|" + n.Bridge + "|" + n.Subnet;
  if (n.NoEgress) s += "|noegress";
  if (!n.RangeStart.empty() || !n.RangeEnd.empty()) s += "|range=" + n.RangeStart + "-" + n.RangeEnd;
  return s;
}

std::string StopLabel(const Spec& s) {
  int sig = s.StopSignal == 0 ? 15 : s.StopSignal;
  // Whole seconds, cut down: 2500ms is written as 2.
  int64_t secs = s.StopGrace <= 0ns ? 10 : std::chrono::duration_cast<std::chrono::seconds>(s.StopGrace).count();
  return fmt::format("{}/{}", sig, secs);
}

namespace {

bool ParseDecimal(std::string_view s, int64_t& out) {
  // 18 characters at most keep v below 10^18, which fits int64_t, so the loop needs no overflow
  // check. out is written only on success.
  if (s.empty() || s.size() > 18) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

// A label is taken whole or not at all: "3/30" gives signal 3 and 30s, while "9/30" or "15/121"
// gives the default StopRule, as does the empty string StopContainer passes when there is no
// label.
StopRule ParseStopLabel(std::string_view label) {
  StopRule def;
  size_t slash = label.find('/');
  if (slash == std::string_view::npos) return def;
  int64_t sig = 0, secs = 0;
  if (!ParseDecimal(label.substr(0, slash), sig) || !ParseDecimal(label.substr(slash + 1), secs)) return def;
  if (sig != 2 && sig != 3 && sig != 15) return def;
  if (secs < 1 || secs > 120) return def;
  return StopRule{static_cast<int>(sig), std::chrono::seconds(secs)};
}

}  // namespace qv::runtime
