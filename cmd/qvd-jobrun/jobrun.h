// The job runner: runs one command or tool for the daemon inside a sandbox
// and makes sure nothing of it outlives the run.
#pragma once

#include <string>
#include <string_view>

namespace qv::jobrun {

// The name every message uses, whatever name the program was started under.
inline constexpr const char* kProgram = "quorvane-jobrun";

// Every process of a run carries this variable with the run id as value;
// -end finds what a run left behind by it.
inline constexpr const char* kMarkEnv = "QUORVANE_JOB_RUN";

// The argv[0] under which the daemon starts the runner in a sandbox; -end
// recognises runners by it.
inline constexpr const char* kRunnerPath = "/.quorvane/jobrun";

int Main(int argc, char** argv);

bool validRun(std::string_view run);

// Finds and stops every process left of a run; 0 when nothing is left.
int end(std::string_view run);

// Go-style error text: "<what>: <lower-case errno text>".
std::string errText(std::string_view what, int err);

}  // namespace qv::jobrun
