// The failures of a pull that callers tell apart, matched by identity
// through any wrapping.
#pragma once

#include "base/err.h"

namespace qv::registry {

extern const base::Err ErrImageNotFound;   // "build: image not found"
extern const base::Err ErrImageLogin;      // "build: image needs a login"
extern const base::Err ErrDigestMismatch;  // "build: the image isn't the pinned digest"

}  // namespace qv::registry
