// The files the front keeps (the Tailscale nodes and the downloaded
// connector program) live under the daemon's data root with the in-process
// front and in the front's own state folder with a separate front. These
// move them between the two at the daemon's start, before any front exists.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace qv::safefs {
class Tree;
}

namespace qv::daemon {

// The connector program's file name: its name and version.
inline constexpr std::string_view kCloudflaredProgram = "cloudflared-2026.11.2";

// What CopyFrontState copied ("tailscale", then "cloudflared"), also when
// it failed part-way.
struct FrontCopy {
  std::vector<std::string> copied;
  base::Err err;
};

// Seeds the front's folder with the daemon's Tailscale tree and connector
// program, each only when the front has none yet. What it makes there
// belongs to uid (and gid when given).
FrontCopy CopyFrontState(const std::string& daemon_tailscale, const std::string& daemon_cloudflared,
                         const std::string& front_dir, int64_t uid, std::optional<int64_t> gid);

// With the in-process front taking over from a separate one: takes the
// Tailscale tree the front left in its folder into the daemon's, keeping the
// daemon's earlier tree beside it, and never the same tree twice. True when
// it took one.
base::Result<bool> UseFrontNodes(const std::string& front_dir, const std::string& daemon_tailscale);

// SHA-256 over a tree's folders (path and mode) and regular files (path,
// mode, size, bytes) in name order; a mark file at the top is left out.
base::Result<std::string> TreeHash(const safefs::Tree& tree);

// Test seams: told each step of CopyFrontState ("dir <name>", "file <name>",
// "rename .tailscale.copy", "rename <program's temporary name>"), and the
// write of the taken-over mark.
struct FrontStateSeams {
  std::function<void(const std::string&)> copy_hook;
  std::function<base::Status(const std::string& path, std::string_view data, mode_t mode)> write_mark;
};
FrontStateSeams& FrontStateTestSeams();

}  // namespace qv::daemon
