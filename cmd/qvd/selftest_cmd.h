#pragma once

#include <memory>

#include "cmd/qvd/entry.h"

namespace qv::qvd {

// `selftest --sandbox` against the system's own containerd.
std::shared_ptr<Selftest> SandboxSelftestCommand();

}  // namespace qv::qvd
