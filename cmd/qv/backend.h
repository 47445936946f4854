// `quorvane backend ...` on this computer: the shared Backend commands run
// against this computer's daemon.
#pragma once

#include <string>
#include <vector>

#include "cmd/qv/commands.h"

namespace qv::client {

// The words after `backend`; 0, 1 or 2.
int BackendCmd(Cmd& c, const std::vector<std::string>& words);

}  // namespace qv::client
