/*
 * Turns text from /proc into checked numbers and Proc records. procOf reads a pid's stat file
 * through readProcFile and hands it to parseStat, which relies on the two number parsers; procs
 * uses parseUint to pick out pids. Failures come back as false, nullopt or an empty list, with no
 * reason given.
 */
#include "cmd/qvd-jobrun/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace qv::jobrun {

// Digits only: an empty string, a sign or a space fails, and out is written only on success.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d for overflow before computing it. With v at 1844674407370955161, d = 5
    // gives exactly the 64-bit maximum and passes, while d = 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!parseUint(s, u)) return false;
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus.
  uint64_t lim = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (u > lim) return false;
  // Negating while unsigned keeps the lowest int64_t value reachable without signed overflow.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

std::optional<Proc> parseStat(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::string_view f[20];
  size_t n = 0;
  size_t i = 0;
  while (i < rest.size() && n < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n')) i++;
    size_t b = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\n') i++;
    if (i > b) f[n++] = rest.substr(b, i - b);
  }
  // f[0] is the state, field 3 of the line, so f[i] is field i + 3 and the start time, field 22,
  // is f[19].
  if (n < 20 || f[0].size() != 1) return std::nullopt;
  int64_t ppid = 0, pgrp = 0, sid = 0;
  Proc p;
  if (!parseInt(f[1], ppid) || !parseInt(f[2], pgrp) || !parseInt(f[3], sid) ||
      !parseUint(f[19], p.start)) {
    return std::nullopt;
  }
  p.state = f[0][0];
  p.ppid = static_cast<pid_t>(ppid);
  p.pgrp = static_cast<pid_t>(pgrp);
  p.sid = static_cast<pid_t>(sid);
  return p;
}

bool readProcFile(pid_t pid, const char* name, std::string& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // After a failed open out is untouched; after a failed read it holds a partial file.
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

std::optional<Proc> procOf(pid_t pid) {
  std::string line;
  if (!readProcFile(pid, "stat", line)) return std::nullopt;
  return parseStat(line);
}

std::vector<pid_t> procs() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    uint64_t v = 0;
    // Skips names such as "self", and bounds the value so that the cast to pid_t keeps it.
    if (parseUint(e->d_name, v) && v > 0 && v <= static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
      out.push_back(static_cast<pid_t>(v));
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace qv::jobrun
