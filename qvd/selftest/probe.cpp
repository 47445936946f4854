/*
 * Turns what a sandbox run leaves behind (exit code, output, cgroup counters) into a cause a user
 * can read, and looks after runsc's debug logs. NetCause looks for the probe's own result line and
 * hands over to CrashCause when there is none; CrashCause and GvisorCrash share the same tests for
 * blank output and a memory hit, so their answers fit together. RunscLogLines shortens the logs it
 * has read through CapFile, so one call changes what the next one finds. LimitsEnforced stands
 * apart and compares values read from a cgroup with a spec such as ProbeLimits.
 */
#include "qvd/selftest/probe.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace qv::selftest {

namespace {

namespace fs = std::filesystem;

// One counter above zero is enough, since being held at the limit and being killed there both
// explain a failed run without blaming gVisor.
bool MemoryHit(const runtime::Usage& u) { return u.MemoryMaxHits > 0 || u.MemoryOOM > 0 || u.MemoryOOMKill > 0; }

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool HasAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

// With (?m), ^ and $ match at each line of the output. A line takes one branch only, so the other
// branch's groups come back empty: "QV-NET status 407" fills the status with 407 and leaves code
// and message empty.
const re2::RE2& NetResultRE() {
  static const re2::RE2 re(R"((?m)^QV-NET (status (\d+)|error (\S+)\s*(.*))$)");
  return re;
}

// Searched for anywhere in a line and without regard to case, so "W Panic: something" counts.
const re2::RE2& RunscWorthRE() {
  static const re2::RE2 re(R"((?i)panic|fatal|sigabrt|sigsegv|out of memory|cannot allocate|failed to|error)");
  return re;
}

}  // namespace

// 134 and 139 are 128 plus the signal number, SIGABRT (6) and SIGSEGV (11). Output from node or a
// limit that was hit is an explanation of its own, so either one rules out a gVisor crash.
bool GvisorCrash(int exit, std::string_view output, const runtime::Usage& u) {
  return (exit == 134 || exit == 139) && Blank(output) && !MemoryHit(u) && u.PidsMaxHits == 0;
}

std::string CrashCause(int exit, std::string_view out, const runtime::Usage& u) {
  std::string base;
  switch (exit) {
    case 139: base = "the probe crashed (SIGSEGV)"; break;
    case 134: base = "the probe crashed (SIGABRT)"; break;
    case 137: base = "the probe was killed (SIGKILL)"; break;
    default: base = fmt::format("the probe ended with exit {} and no result", exit);
  }
  std::vector<std::string> why;
  if (MemoryHit(u)) why.push_back(fmt::format("the sandbox hit its memory limit (peak {} MB)", u.MemoryPeakMB));
  if (u.PidsMaxHits > 0) why.push_back(fmt::format("the sandbox hit its process limit (peak {})", u.PidsPeak));
  // At most one reason is drawn from the output, and memory words win over thread words. The
  // search minds case. Silence is blamed on gVisor only when no limit was hit: exit 139 with no
  // output and a memory hit names the memory limit alone.
  if (HasAny(out, {"out of memory", "heap limit", "allocation fail"}))
    why.push_back("node ran out of memory");
  else if (HasAny(out, {"pthread_create", "uv_thread_create", "Resource temporarily unavailable"}))
    why.push_back("node could not start a thread");
  else if (Blank(out) && why.empty())
    why.push_back("no output from node, so gVisor itself may have crashed");
  if (why.empty()) return base;
  std::string s = base + ": ";
  for (size_t i = 0; i < why.size(); ++i) s += (i ? "; " : "") + why[i];
  return s;
}

std::string NetCause(int exit, std::string_view out, const runtime::Usage& u) {
  re2::StringPiece input(out.data(), out.size());
  std::string whole, status, code, msg;
  bool found = false;
  std::string s_status, s_code;
  // Each match moves input past itself and overwrites the fields, so the last result line is the
  // one judged. Status and code are copied together, so that a status 200 followed by an
  // ECONNRESET line leaves the status empty and the code decides.
  while (re2::RE2::FindAndConsume(&input, NetResultRE(), &whole, &s_status, &s_code, &msg)) {
    found = true;
    status = s_status;
    code = s_code;
  }
  if (!found) return CrashCause(exit, out, u);
  const std::string host(kRegistryHost);
  if (!status.empty()) return host + " answered HTTP " + status + " (a proxy or captive portal in the way?)";
  if (code == "ENOTFOUND" || code == "EAI_AGAIN" || code == "EAI_FAIL" || code == "EAI_NODATA")
    return "DNS failed (" + code + "): the sandbox could not look up " + host;
  if (code == "ECONNREFUSED") return "connection refused (ECONNREFUSED)";
  if (code == "ETIMEDOUT" || code == "UND_ERR_CONNECT_TIMEOUT" || code == "TimeoutError" || code == "AbortError")
    return "no answer within 20 s (" + code + "): outbound HTTPS from the sandbox looks blocked";
  if (code == "ENETUNREACH" || code == "EHOSTUNREACH") return "no route out (" + code + ")";
  if (code == "ECONNRESET") return "connection reset (ECONNRESET)";
  // Certificate errors have many names, so they are matched by parts: SELF_SIGNED_CERT_IN_CHAIN is
  // caught by CERT. Codes matched by no test, such as a lower case econnreset, end in the plain
  // "failed" text.
  if (code.find("CERT") != code.npos || code.find("TLS") != code.npos || code.find("SELF_SIGNED") != code.npos ||
      code.starts_with("UNABLE_TO"))
    return "TLS failed (" + code + "): an intercepting proxy?";
  return "failed (" + code + ")";
}

std::vector<std::string> LastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes the end of the text: after a final newline start equals the size, and the
  // last piece is empty and dropped.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    std::string t = base::TrimSpace(line);
    if (!t.empty()) lines.push_back(std::move(t));
    if (nl == text.npos) break;
    start = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

void CapFile(const std::string& path, size_t max) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is left alone rather than having its target
  // cut.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  auto size = fs::file_size(path, ec);
  if (ec || size <= max) return;
  std::string tail(max, '\0');
  {
    // The tail is read in full before the file is opened for truncation. A short read returns here
    // with the file still whole.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - max));
    if (!in.read(tail.data(), static_cast<std::streamsize>(max))) return;
  }
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

std::vector<std::string> RunscLogLines(const std::string& dir, size_t n) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified, so sorting the names fixes the order of the lines. "Newest"
  // therefore means last by file name, then by place in the file.
  std::sort(names.begin(), names.end());
  std::deque<std::string> held;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (!fs::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // A line over 1 MiB ends the reading of this file; lines already held stay.
      if (line.size() > (1u << 20)) break;
      if (!re2::RE2::PartialMatch(line, RunscWorthRE())) continue;
      if (line.size() > 300) line = line.substr(0, 300) + "\u2026";
      held.push_back(name + ": " + line);
      // held is a sliding window over all files, so at most n lines are kept however long the logs
      // are.
      if (held.size() > n) held.pop_front();
    }
    in.close();
    CapFile(path, 1 << 20);
  }
  return {held.begin(), held.end()};
}

void RotateRunscLogs(const std::string& root, size_t keep) {
  std::error_code ec;
  std::map<std::string, std::vector<fs::path>> stamps;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    // The stamp is the name up to its first dash, so 20260101T000000Z-1-a-ptrace and
    // 20260101T000000Z-2-b-ptrace are kept or dropped together. The map sorts stamps as text,
    // which for this form is also time order, so begin() is the oldest.
    stamps[name.substr(0, name.find('-'))].push_back(it->path());
  }
  while (stamps.size() > keep) {
    for (const auto& p : stamps.begin()->second) fs::remove_all(p, ec);
    stamps.erase(stamps.begin());
  }
}

runtime::Spec ProbeLimits() {
  runtime::Spec s;
  s.MemoryMB = 2048;
  s.CPUs = 2;
  s.Pids = 1024;
  s.MemoryLowMB = 512;
  s.CPUWeight = 100;
  return s;
}

namespace {

bool Decimal(std::string_view s, int64_t& v) {
  // 18 digits fit in an int64_t, so stoll can't overflow. Words such as max or missing, signs and
  // empty text are refused.
  if (s.empty() || s.find_first_not_of("0123456789") != s.npos || s.size() > 18) return false;
  v = std::stoll(std::string(s));
  return true;
}

bool Real(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0';
}

}  // namespace

std::pair<bool, std::string> LimitsEnforced(const runtime::Usage& u, const runtime::Spec& want) {
  std::vector<std::string> problems;
  size_t reserve_problems = 0;
  const int64_t low = want.MemoryLowMB * 1048576;
  if (want.MemoryLowMB > 0) {
    if (u.MemoryLow != std::to_string(low))
      problems.push_back(fmt::format("memory.low {}, want {} MiB", base::Quote(u.MemoryLow), want.MemoryLowMB));
    for (const auto& a : u.AncestorLow) {
      // An entry reads folder=value. Without an equals sign the whole entry is the folder and the
      // value is empty, which is reported as a problem. Ancestors matter because a cgroup's
      // memory.low protects no more than its ancestors grant.
      size_t eq = a.find('=');
      std::string folder = a.substr(0, eq), value = eq == a.npos ? "" : a.substr(eq + 1);
      int64_t v = 0;
      if (!Decimal(value, v) || v < low)
        problems.push_back(fmt::format("ancestor {} memory.low {}, below the {} MiB reserve (no effective protection)",
                                       folder, base::Quote(value), want.MemoryLowMB));
    }
  }
  // Must stay right after the reserve checks: the count is compared with the final one to tell
  // whether anything else failed.
  reserve_problems = problems.size();
  if (want.CPUWeight > 0 && u.CPUWeight != std::to_string(want.CPUWeight))
    problems.push_back(fmt::format("cpu.weight {}, want {}", base::Quote(u.CPUWeight), want.CPUWeight));
  if (u.MemoryMax != std::to_string(want.MemoryMB * 1048576))
    problems.push_back(fmt::format("memory.max {}, want {} MiB", base::Quote(u.MemoryMax), want.MemoryMB));
  if (u.PidsMax != std::to_string(want.Pids))
    problems.push_back(fmt::format("pids.max {}, want {}", base::Quote(u.PidsMax), want.Pids));
  {
    size_t sp = u.CPUMax.find(' ');
    double quota = 0, period = 0;
    // The period is checked before it divides. The share may be 1% off: for 2 CPUs, 199000 over
    // 100000 gives 1.99 and passes, 150000 gives 1.5 and fails, and a quota of max is no number
    // and fails too.
    bool ok = sp != std::string::npos && Real(u.CPUMax.substr(0, sp), quota) &&
              Real(u.CPUMax.substr(sp + 1), period) && period > 0 && quota / period >= 0.99 * want.CPUs &&
              quota / period <= 1.01 * want.CPUs;
    if (!ok) problems.push_back(fmt::format("cpu.max {}, want {} CPU", base::Quote(u.CPUMax), want.CPUs));
  }
  std::string place = u.Cgroup + (u.Err.empty() ? "" : " (" + u.Err + ")");
  auto join = [](const std::vector<std::string>& v, std::string_view sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : "") + v[i];
    return s;
  };
  if (!problems.empty()) {
    std::string why = join(problems, "; ") + " in " + place;
    // A version 1 memory hierarchy takes the reserve's write and keeps
    // none on newer kernels: when that is all that failed, say it is the
    // host, not the sandbox.
    if (reserve_problems == problems.size() && u.Cgroup.starts_with("/sys/fs/cgroup/memory/"))
      why += "; this computer's cgroup v1 memory hierarchy ignores the memory reserve, so no app gets one here";
    return {false, why};
  }
  return {true, fmt::format("memory.max {}, memory.low {} (ancestors {}), cpu.max {}, cpu.weight {}, pids.max {} in {}",
                            u.MemoryMax, u.MemoryLow, join(u.AncestorLow, ", "), u.CPUMax, u.CPUWeight, u.PidsMax,
                            place)};
}

}  // namespace qv::selftest
