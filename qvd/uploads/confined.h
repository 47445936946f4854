// File operations beneath one folder's handle: no path may resolve outside
// it, and no link is ever followed. The unpack helper writes only through
// this.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace qv::uploads::confined {

// Opens rel beneath root (no "..", no absolute path, no link anywhere).
base::Result<base::Fd> Open(int root, const std::string& rel, int flags, mode_t mode = 0);
// Makes the folder rel (its parent must exist) with exactly mode.
base::Status Mkdir(int root, const std::string& rel, mode_t mode);
// Creates the new file rel for writing with exactly mode.
base::Result<base::Fd> Create(int root, const std::string& rel, mode_t mode);

}  // namespace qv::uploads::confined
