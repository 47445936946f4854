// The tokens commands on this computer: list, create, revoke, and the
// tokens an update revoked.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/qv/commands.h"

namespace qv::client {

// How `tokens create` waits for the online address; empty members mean the
// real clock.
struct TokenPause {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The words after "tokens".
int TokensCmd(Cmd& c, const std::vector<std::string>& words, const TokenPause& pause = {});

}  // namespace qv::client
