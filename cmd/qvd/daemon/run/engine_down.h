// The error every start or build refused for want of a sandbox engine
// carries, so a caller far from the engine can tell it from the others.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/err.h"

namespace qv::daemon {

// The sandbox engine has not answered. Every refusal of a start or build
// for that reason carries this type; publishes report it as QV-MACHINE-011.
class EngineDown final : public base::ErrorBase {
 public:
  explicit EngineDown(base::Err err) : err_(std::move(err)) {}
  std::string Message() const override { return "sandbox engine unavailable: " + err_.Message(); }
  std::vector<base::Err> Unwrap() const override { return {err_}; }

 private:
  base::Err err_;
};

}  // namespace qv::daemon
