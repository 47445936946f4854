#pragma once

#include <memory>

#include "cmd/qvd/entry.h"
#include "qvd/selftest/selftest.h"

namespace qv::qvd {

// A layer a caller puts around the engine made from the configuration; the
// command itself uses the engine as it is.
using EngineLayer = std::function<std::shared_ptr<selftest::Engine>(std::shared_ptr<selftest::Engine>)>;

// `selftest --sandbox` against the system's own containerd.
std::shared_ptr<Selftest> SandboxSelftestCommand(EngineLayer layer = nullptr);

}  // namespace qv::qvd
