// db connect on this computer: a local port to an app's own Postgres.
#pragma once

#include <string>
#include <vector>

#include "core/remotes/remotes.h"

namespace qv::client {

// The shared command set's client for this computer's daemon without a
// time limit, for commands that stay open until Ctrl-C.
remotes::Client LocalForward();

}  // namespace qv::client
