// The password of an app's password gate.
#pragma once

#include <string>

#include "base/result.h"

namespace qv::daemon {

// Four words of a fixed list joined by "-", each picked uniformly with the
// system's random source.
base::Result<std::string> NewPassword();

}  // namespace qv::daemon
