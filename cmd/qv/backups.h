// Backups found at the places: another computer's recovery key, bringing an
// app back as a new app, and removing a deleted app's backups.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace qv::client {

struct Cmd;

// Who made a found backup: its machine's name, else the start of its id.
std::string MadeBy(const base::json::Value& found);

}  // namespace qv::client
