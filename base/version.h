// The version of this build's programs. A release made from a build may
// give its copies of the programs another version (scripts/release stamps
// it into the program files), so it is read from the program, not folded
// in where it is used.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::base {

// The version the running program was built or stamped with, "1.0.15"
// unless a release said otherwise.
std::string_view ProgramVersion();

// The name of the section of a program file that holds the version: a
// fixed-size, NUL-padded text, replaced in place by scripts/release.
inline constexpr std::string_view kVersionSection = ".qv_version";
inline constexpr std::size_t kVersionSlot = 64;

}  // namespace qv::base
