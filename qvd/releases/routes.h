// The path rules an app file declares for a website: response headers by
// path and rewrites of paths to the site's own files. They are the proxy's
// records and checks; the release record stores them in this form.
#pragma once

#include "qvd/proxy/paths.h"

namespace qv::releases {

using proxy::Header;
using proxy::HeaderRule;
using proxy::kSafeHeaders;
using proxy::Rewrite;
using proxy::SafeHeader;
using proxy::ValidDestination;
using proxy::ValidSource;

}  // namespace qv::releases
