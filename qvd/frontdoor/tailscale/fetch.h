// The tailscaled program, fetched at its first use from the vendor's static
// tarball of the pinned release and kept only when the tarball's SHA-256 is
// the pinned one: the same download and check as the Cloudflare connector's
// (qvd/front/cloudflare_connector.h), for a tarball instead of a bare file.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "qvd/front/cloudflare.h"

namespace qv::tailscale {

inline constexpr const char* kTailscaleVersion = "1.104.7";
// The most the tarball, and the program in it, may hold.
inline constexpr size_t kTarballMax = 104857600;

// Architecture name to the tarball's digest, for the pinned release.
const std::map<std::string, std::string>& TailscalePins();

// The path of the pinned tailscaled in folder; when it is missing, the
// tarball is fetched (settings' base: the vendor's own site), checked and
// the one program taken out of it.
base::Result<std::string> EnsureTailscaled(const base::Context& ctx, const std::string& folder,
                                           const front::DownloadSettings& s = {});

}  // namespace qv::tailscale
