// The calls of the backup commands that return what they read: an app's
// backups in order and the labels of the backup places.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/remotes/remotes.h"

namespace qv::remotes {

// GET <app_path>/backups, newest first (equal times keep the server's
// order); app_path is projects/<id>.
base::Result<base::json::Value> BackupsNewestFirst(API& api, const std::string& app_path);
// Place id → label (printable), from GET places; empty when it can't be read.
std::map<std::string, std::string> PlaceLabels(API& api);

}  // namespace qv::remotes
