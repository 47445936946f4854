// Network namespaces pinned to files. A namespace is made by a thread of
// its own that unshares only itself and bind-mounts its namespace onto the
// file, then ends; no thread of the caller (an event loop above all) ever
// changes namespace, and the namespace lives as long as the mount.
#pragma once

#include <string>

#include "base/result.h"

namespace qv::net {

// A new network namespace pinned at <dir>/cni-<random>. The folder must
// exist. Nothing remains when it fails.
base::Result<std::string> NewNetNS(const std::string& dir);
// Unmounts the file and removes it; a missing file is no error.
base::Status RemoveNetNS(const std::string& path);

}  // namespace qv::net
