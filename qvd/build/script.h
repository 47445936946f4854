// The shell script a build sandbox runs for a plan, and what the build reads
// back from the sandbox's output: its last lines and the step it failed in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "qvd/detect/plan.h"

namespace qv::build {

using base::ShellQuote;
// The quoted words joined with single spaces.
std::string ShellJoin(const std::vector<std::string>& words);

// The build script of a plan: it works on a writable copy of /src, runs the
// install and build commands with a "qv-step: " marker before each, and
// copies the plan's output folder to /out (with the package manager corepack
// fetched, when the app ships it).
std::string Script(const detect::Plan& plan);

// Keeps only the last max bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  void Write(std::string_view bytes);
  // The last 30 lines, without the newlines that end the output.
  std::string Text() const;

 private:
  std::string buf_;
  size_t max_;
};

// The step named by the last "qv-step: " line of a tail text; "installing"
// when there is none.
std::string LastStep(std::string_view tail);

}  // namespace qv::build
