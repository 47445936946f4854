// How the daemon's services answer a user when something fails: a catalogued
// error as it is, anything else logged and turned into QV-MACHINE-004.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/log.h"
#include "core/errors/errors.h"

namespace qv::daemon {

// The catalogued error id with values filled and, when evidence is not
// empty, evidence as its only log line.
using errors::CatalogErr;

// A catalogued error as an error value.
base::Err Catalogued(errors::Error e);

// The single way an unexpected failure reaches a user: a catalogued error
// passes unchanged; anything else is logged with the action and becomes
// QV-MACHINE-004 naming the action only.
base::Err Internal(const base::Logger& log, std::string_view action, const base::Err& err);

}  // namespace qv::daemon
