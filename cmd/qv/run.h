// The client's entry: one command line in, one exit status out (0 done, 1
// failed and said why, 2 the command line was wrong).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/version.h"

namespace qv::client {

// This program's version (stamped into a release's copy of it).
inline std::string Version() { return std::string(base::ProgramVersion()); }

// Reads the arguments (without the program's name) in the dispatcher's
// fixed order and runs the first command that fits. stdin_fd is the
// program's input, -1 for none; stdout_fd the descriptor behind out, for
// the one question whether it is a terminal (-1: it is not).
int Run(const std::vector<std::string>& args, int stdin_fd, std::ostream& out, std::ostream& err,
        int stdout_fd = -1);

// The lines status is made of.
std::string AppsSummary(int64_t n, const base::json::Value& apps, const base::json::Value* card);
std::string DoorWords(const std::string& provider, const std::string& state, const base::json::Value& error);
std::string UsageLine(const base::json::Value& app);
std::string PublishingLine(const base::json::Value& publishing, const base::json::Value& selftest);

}  // namespace qv::client
