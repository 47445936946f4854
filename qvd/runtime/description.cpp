/*
 * Checks container specs, turns runtime values into text and JSON, and lends out build uids.
 * Spec::Validate runs its own field checks and those of Shim, Network::Validate and the mount and
 * job runner helpers in order, and returns the first failure without changing the spec. The path
 * checks rest on CleanPath, which works on the text alone and does not touch the disk. The build
 * uid slots are the state shared between calls, guarded by build_mu.
 */
#include "qvd/runtime/description.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/text.h"
#include "fmt/format.h"

namespace qv::runtime {

using base::New;

const Class DefaultClass = "runsc";
const Err ErrGone = New("runtime: the container is gone");
const Err ErrImageMissing = New("runtime: the app's image is not on this computer");
const Err ErrNoBuildSlot = New("runtime: no free build uid");

// Spec::Validate calls this just to refuse an unknown class, so a class added here is accepted
// there too.
Result<std::string> Shim(const Class& c) {
  if (c == "runsc") return std::string("io.containerd.runc.v2");
  if (c == "kata") return std::string("io.containerd.kata.v2");
  return New(fmt::format("runtime: unknown class {}", base::Quote(c)));
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kMissing: return "missing";
    case State::kPaused: return "paused";
    case State::kRunning: return "running";
    case State::kStopped: return "stopped";
  }
  // Reached when the value is none of the enumerators, which a cast from an integer can produce.
  return "stopped";
}

namespace {

bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerDigitDash(char c) { return lowerDigit(c) || c == '-'; }

constexpr std::string_view kIDPrefix = "quorvane-";

// ^quorvane-[a-z0-9][a-z0-9-]{0,62}$
bool containerIDOK(std::string_view id) {
  if (!id.starts_with(kIDPrefix)) return false;
  std::string_view rest = id.substr(kIDPrefix.size());
  // The first character may not be a dash, so "quorvane-a-1" passes and "quorvane--a" fails.
  if (rest.empty() || rest.size() > 63 || !lowerDigit(rest[0])) return false;
  return std::all_of(rest.begin(), rest.end(), lowerDigitDash);
}

// ^quorvane-[a-z0-9-]{1,4}$
bool bridgeOK(std::string_view b) {
  if (!b.starts_with(kIDPrefix)) return false;
  std::string_view rest = b.substr(kIDPrefix.size());
  // The prefix has 9 characters, so a name is at most 13 long, within Linux's limit of 15 for
  // interface names.
  return !rest.empty() && rest.size() <= 4 && std::all_of(rest.begin(), rest.end(), lowerDigitDash);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

Status mountAllowed(const Mount& m, const std::vector<std::string>& roots) {
  // Comparing with the cleaned form refuses "..", doubled and trailing slashes in the source,
  // which the prefix test below relies on. The destination need only be absolute.
  if (m.Source.empty() || m.Source[0] != '/' || CleanPath(m.Source) != m.Source || m.Dest.empty() ||
      m.Dest[0] != '/') {
    return New(fmt::format("runtime: mount {} -> {} must be clean absolute paths", base::Quote(m.Source),
                           base::Quote(m.Dest)));
  }
  for (const auto& r : roots) {
    // The source must lie strictly below a root, and the slash test keeps a sibling out: with root
    // /srv/a, /srv/a/x passes, but /srv/ab/x has 'b' at index 6 and /srv/a itself is too short.
    if (m.Source.size() > r.size() + 1 && m.Source.starts_with(r) && m.Source[r.size()] == '/') return base::Ok();
  }
  return New(fmt::format("runtime: mount source {} is outside the allowed roots {}", base::Quote(m.Source),
                         base::FormatList(roots)));
}

Status jobRunnerOK(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty() || path[0] != '/' || CleanPath(path) != path) {
    return New(fmt::format("runtime: job runner {} must be a clean absolute path", base::Quote(path)));
  }
  for (const auto& r : roots) {
    // The reverse of the mount rule: here a path equal to a root or below it is refused.
    if (path == r || (path.starts_with(r) && path.size() > r.size() && path[r.size()] == '/')) {
      return New(fmt::format("runtime: job runner {} is inside {}, where sandboxes write", base::Quote(path), r));
    }
  }
  struct stat st {};
  // lstat does not follow a final symlink, so a link fails the regular file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrap(base::SysErr("lstat " + path, errno), "runtime: job runner");
  }
  // Mode 0755 passes and 0775 fails, as 022 covers the write bits of group and others. The owner
  // must be root just when this process runs as root.
  bool ok = S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && (::geteuid() != 0 || st.st_uid == 0);
  if (!ok) {
    return New(fmt::format("runtime: job runner {} must be a regular file only root may write", base::Quote(path)));
  }
  return base::Ok();
}

}  // namespace

Status Network::Validate() const {
  if (!Name.empty() && bridgeOK(Bridge) && Subnet.find('/') != std::string::npos) return base::Ok();
  return New(fmt::format(
      "runtime: bad network {{Name:{} Bridge:{} Subnet:{} NoEgress:{} PortIsolation:{} RangeStart:{} RangeEnd:{}}}",
      Name, Bridge, Subnet, boolText(NoEgress), boolText(PortIsolation), RangeStart, RangeEnd));
}

Status Spec::Validate(const std::vector<std::string>& roots) const {
  if (!containerIDOK(ID)) return New(fmt::format("runtime: bad container id {}", base::Quote(ID)));
  if (Image.find("@sha256:") == std::string::npos) {
    return New(fmt::format("runtime: image {} is not pinned by digest", base::Quote(Image)));
  }
  if (UID < kSandboxUIDMin || UID > kSandboxUIDMax || UID != GID) {
    return New(fmt::format("runtime: uid/gid {}/{} is outside the sandbox range {}-{}", UID, GID, kSandboxUIDMin,
                           kSandboxUIDMax));
  }
  // Zero is accepted for both, and memory.low may equal the limit: with MemoryMB 64, 64 passes and
  // 65 fails.
  if (MemoryLowMB < 0 || MemoryLowMB > MemoryMB || CPUWeight < 0 || CPUWeight > 10000) {
    return New(fmt::format("runtime: {}: memory.low {} MB must be 0..memory.max, cpu.weight {} 0..10000", ID,
                           MemoryLowMB, CPUWeight));
  }
  // NaN fails every comparison, so it is caught here as well.
  if (MemoryMB <= 0 || !(CPUs > 0) || Pids <= 0) return New("runtime: memory, CPU and pids limits are required");
  if (Args.empty() && !ImageCommand) return New("runtime: no command");
  if (CmdArgs && (!ImageCommand || Args.empty())) {
    return New("runtime: CMD arguments need an image command and arguments");
  }
  if (auto s = Shim(Class); !s) return s.error();
  QV_TRY(Network.Validate());
  for (const auto& m : Mounts) {
    QV_TRY(mountAllowed(m, roots));
    // Cleaned first, so that "/app//x" or "/x/../app/y" is judged by the place it names.
    std::string dest = CleanPath(m.Dest);
    if (dest.starts_with("/app/") && dest != "/app/.next/server") {
      return New(fmt::format("runtime: mount {} inside /app is not the copy's own .next/server", base::Quote(m.Dest)));
    }
  }
  if (!JobRunner.empty()) QV_TRY(jobRunnerOK(JobRunner, roots));
  for (const auto& c : Caches) {
    // The cache may not exceed the container's own memory: the cap is 128 for a MemoryMB of 128,
    // and 256 for 1024.
    int64_t cap = std::min<int64_t>(MemoryMB, 256);
    if (c.Dest != "/app/.next/cache" || c.MB < 1 || c.MB > cap) {
      return New(fmt::format("runtime: cache {} of {} MB is not the app's own memory cache", base::Quote(c.Dest), c.MB));
    }
  }
  return base::Ok();
}

std::string Instance::Upstream() const { return fmt::format("http://{}:{}", IP, Port == 0 ? 8080 : Port); }

void to_json(nlohmann::ordered_json& j, const Usage& u) {
  j = nlohmann::ordered_json{
      {"cgroup", u.Cgroup},          {"memory_max_hits", u.MemoryMaxHits}, {"memory_oom", u.MemoryOOM},
      {"memory_oom_kill", u.MemoryOOMKill}, {"memory_peak_mb", u.MemoryPeakMB}, {"pids_max_hits", u.PidsMaxHits},
      {"pids_peak", u.PidsPeak},     {"memory_max", u.MemoryMax},          {"pids_max", u.PidsMax},
      {"cpu_max", u.CPUMax},         {"memory_low", u.MemoryLow},          {"cpu_weight", u.CPUWeight},
  };
  // These two keys are left out when empty, so a reader must allow for their absence.
  if (!u.AncestorLow.empty()) j["ancestor_low"] = u.AncestorLow;
  if (!u.Err.empty()) j["error"] = u.Err;
}

void to_json(nlohmann::ordered_json& j, const Info& i) {
  j = nlohmann::ordered_json{{"runtime", i.Runtime}, {"options_type", i.OptionsURL}};
  if (!i.ConfigPath.empty()) j["config_path"] = i.ConfigPath;
  if (!i.BinaryName.empty()) j["binary_name"] = i.BinaryName;
  if (!i.Root.empty()) j["root"] = i.Root;
  j["task_pid"] = i.TaskPID;
}

namespace {
std::mutex build_mu;
// Callers must hold build_mu while they use the returned reference.
std::vector<bool>& buildSlots() {
  static std::vector<bool> slots(kBuildUIDSlots, false);
  return slots;
}
}  // namespace

Result<BuildUID> AcquireBuildUID() {
  std::lock_guard lock(build_mu);
  auto& slots = buildSlots();
  for (int i = 0; i < kBuildUIDSlots; ++i) {
    if (slots[i]) continue;
    slots[i] = true;
    // Copies of the release function share this flag, so the slot is freed once. Without it, a
    // second call could free a slot that another build had since taken.
    auto once = std::make_shared<std::once_flag>();
    return BuildUID{kBuildUIDBase + static_cast<uint32_t>(i), [once, i] {
                      std::call_once(*once, [i] {
                        std::lock_guard l(build_mu);
                        buildSlots()[i] = false;
                      });
                    }};
  }
  return ErrNoBuildSlot;
}

// Resolves ".", ".." and repeated slashes: "/a/./b/../c" keeps a, drops b and gives "/a/c". An
// empty path, or a relative one that cancels out such as "a/..", gives ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A relative path keeps leading ".." parts, so "../../x" is unchanged, while a rooted path
      // drops them and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace qv::runtime
