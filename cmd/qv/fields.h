// The client reads the daemon's records with the same field readers as the
// shared command set.
#pragma once

#include "core/remotes/fields.h"

namespace qv::client {

using remotes::At;
using remotes::Flag;
using remotes::Join;
using remotes::Num;
using remotes::Present;
using remotes::Str;

}  // namespace qv::client
