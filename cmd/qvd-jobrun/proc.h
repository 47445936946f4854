// Reading the process table from /proc: the only view the runner and its
// -end form have of what a run left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/split.h"

namespace qv::jobrun {

struct Proc {
  char state = 0;      // one-letter state; 'Z' is a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  uint64_t start = 0;  // clock ticks after boot; tells a reused pid apart
};

// Parses one /proc/PID/stat line. The name between the parentheses may hold
// spaces and parentheses of its own, so the fields start after the last ')'.
std::optional<Proc> parseStat(std::string_view line);

std::optional<Proc> procOf(pid_t pid);

// Every pid listed in /proc at the moment of the call.
std::vector<pid_t> procs();

// Reads /proc/PID/<name> whole; false when it can't be read.
bool readProcFile(pid_t pid, const char* name, std::string& out);

// Splits a NUL-separated /proc file (cmdline, environ) into its entries;
// the terminating NUL does not make an extra empty entry.
inline std::vector<std::string_view> splitNul(std::string_view data) { return base::SplitOn(data, '\0'); }

bool parseInt(std::string_view s, int64_t& out);
bool parseUint(std::string_view s, uint64_t& out);

}  // namespace qv::jobrun
