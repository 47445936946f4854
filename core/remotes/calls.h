// The calls of the shared command set that do more than one request or
// read an answer into something else: they return what they read, or an
// error, and print nothing.
#pragma once

#include <chrono>
#include <functional>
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

// The app a reference names on a server (target is its name in messages,
// flag the option that names it): its id, else its name, case folded. No
// reference, ".", or a path means the app named like that folder.
base::Result<base::json::Value> FindApp(API& api, const std::string& target, const std::string& ref,
                                        const std::string& flag);

// Reads an import's status (GET path) again every 2 seconds while it is
// "running", for limit at most (StillRunning then); the last status read.
// sleep and now default to the real ones.
base::Result<base::json::Value> WaitImport(API& api, const std::string& path, base::json::Value status,
                                           std::chrono::steady_clock::duration limit,
                                           const std::function<void(std::chrono::milliseconds)>& sleep,
                                           const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace qv::remotes
