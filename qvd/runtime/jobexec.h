// Argument lists for running scheduled jobs and service tools through the
// job runner mounted in every sandbox, so that a run can be stopped whole
// from outside by the runner's -end form.
#pragma once

#include <chrono>
#include <string>

#include "qvd/runtime/description.h"

namespace qv::runtime {

// Where the container description mounts the job runner.
inline constexpr const char* kJobRunnerPath = "/.quorvane/jobrun";

// A job under the runner with a time limit in whole seconds, rounded up
// and at least 1; the stop command ends whatever the run left behind.
::qv::runtime::Exec JobExec(const std::string& command, const std::string& run, std::chrono::nanoseconds limit,
                            Writer stdout_w, Writer stderr_w);

// The tool of x under the runner, with a fresh run id; the stop command of
// x is replaced by the runner's -end form, everything else passes through.
::qv::runtime::Exec ToolExec(::qv::runtime::Exec x);

// 24 lowercase hexadecimal digits from 12 bytes of the kernel's random
// source.
std::string NewRunID();

}  // namespace qv::runtime
