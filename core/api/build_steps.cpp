/*
 * Words a build step as one line of text and reads its name back from such a line, so the format
 * and the pattern below must change together.
 */
#include "core/api/build_steps.h"

#include <re2/re2.h>

namespace qv::api {

namespace {

constexpr std::string_view kWriting = "Writing the image";

}  // namespace

std::string BuildStepDetail(int n, int of, std::string_view stage, std::string_view instruction) {
  if (n <= 0) return std::string(kWriting);
  std::string out = "Step " + std::to_string(n) + " of " + std::to_string(of);
  if (!stage.empty()) out += " (" + std::string(stage) + ")";
  return out + ": " + std::string(instruction);
}

std::string BuildStepName(std::string_view detail) {
  if (detail == kWriting) return std::string(kWriting);
  // A stage containing parentheses, or an instruction with a line break, doesn't match and gives
  // "".
  static const re2::RE2 step(R"((Step [1-9]\d* of [1-9]\d*(?: \([^()]+\))?): .*)");
  std::string name;
  if (re2::RE2::FullMatch(detail, step, &name)) return name;
  return "";
}

}  // namespace qv::api
