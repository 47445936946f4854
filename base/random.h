// Secrets and ids from the kernel's random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace qv::base {

// n random bytes. Without the kernel's random source there is no safe id or
// secret to make, so the program ends rather than hand out a guessable one.
std::string RandomBytes(size_t n);
// The same for a caller that reports the failure instead: the error names
// what the kernel said.
Result<std::string> TryRandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);

}  // namespace qv::base
