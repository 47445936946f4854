// The hardening every sandbox gets, derived from its container description
// alone: the edits of the OCI runtime document applied over containerd's
// default document, that default document and seccomp profile themselves, and the runc shim options that make the shim
// run gVisor through our wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qvd/runtime/description.h"

namespace qv::runtime {

// The containerd namespace of every container the system makes.
inline constexpr std::string_view kNamespace = "quorvane";

// How the wrapper starts runsc. Both keep gVisor's own network stack
// (--network=sandbox). kHideNetSysctl is for a runsc that takes
// /proc/sys/net/core/rmem_default for a sign of the host's root network
// namespace on a kernel that shows that file in every namespace (Debian 12's
// runsc on kernel 6.18 refuses every sandbox network that way): runsc runs
// in a mount namespace of its own where an empty read-only tmpfs hides
// /proc/sys/net. The installer probes which one this host needs.
enum class RunscStart { kDirect, kHideNetSysctl };

// Host paths of the runtime. Production uses the defaults; tests point them
// at temporary folders before they make an engine.
struct HostPaths {
  // The containerd namespace the engine works in. It names more than
  // containerd's records: the hosted parent cgroup (/<namespace>/<id> is
  // every container's cgroup path) and runc's state folder, both shared by
  // every containerd on the host, so an engine beside an installed one
  // needs a namespace of its own.
  std::string Namespace = std::string(kNamespace);
  std::string CNICache = "/var/lib/quorvane/cni/cache";
  std::string Resolv = "/run/quorvane/resolv.conf";
  std::string RunscWrapper = "/opt/quorvane/bin/runsc-quorvane";
  // The runsc the wrappers start: the system's link to Debian's. Under a
  // host root it is that root's, never an installed system's beside it.
  std::string Runsc = "/opt/quorvane/bin/runsc";
  std::string RunscRoot = "/run/quorvane/runsc";
  std::string RunscDebugRoot = "/var/log/quorvane/runsc";
  std::string KataConfig = "/etc/quorvane/kata/configuration-clh-runtime-rs.toml";
  // The gVisor platform the installed wrapper names; empty means
  // "systrap", the platform every sandbox runs on (Debian 12's own runsc is
  // too old for it: the installer takes the one of its backports suite).
  std::string RunscPlatform;
  // How the installed wrapper starts runsc (RunscWrapperScript).
  RunscStart RunscStarting = RunscStart::kDirect;
  // Where the engine makes the FIFOs that carry a task's output.
  std::string FIFODir = "/run/quorvane/containerd/fifo";
};
extern HostPaths paths;

// Whether ns can be the engine's namespace: containerd's form for names
// (letters and digits in words joined by one of "._-", at most 76
// characters), which also keeps it one plain folder in a cgroup path.
Status CheckNamespace(std::string_view ns);

// One edit of the OCI runtime document being built; an error fails the creation.
using SpecOpt = std::function<Status(nlohmann::json& spec)>;
// Applies opts in order; the first error stops.
Status ApplyOpts(nlohmann::json& spec, const std::vector<SpecOpt>& opts);

// The OCI runtime document containerd's client starts every Linux
// container from: default mounts, namespaces, masked paths, the default capability set and
// rlimits, and the cgroup path /<namespace>/<id>.
nlohmann::json DefaultSpec(std::string_view ns, std::string_view id);

// The default seccomp profile for an OCI runtime document: a
// deny-by-default allow list, where calls that need a capability are allowed
// only when the document's bounding set holds it.
nlohmann::json DefaultSeccompProfile(const nlohmann::json& spec);

// The parts of an image's configuration that shape the process.
struct ImageConfig {
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string User;
};
// Environment, command, working folder and numeric user from the image;
// with CmdArgs set, the container description's Args replace the image's
// CMD.
SpecOpt withImageConfig(const ImageConfig& img, const Spec& s);

// The ordered hardening edits of one container.
std::vector<SpecOpt> secureOpts(const std::string& netns, const std::string& resolv, const Spec& s);

SpecOpt dropAllCaps();
SpecOpt noDevices();
SpecOpt withTmpfs(std::string dest, int64_t mb);
SpecOpt withBindMounts(std::vector<Mount> mounts);
SpecOpt withReserve(int64_t memory_low_mb, int64_t weight);
uint64_t sharesFor(int64_t weight);

// The two fields of the runc shim's options that a gVisor container sets.
struct RuncOptions {
  std::string BinaryName;
  std::string Root;
};
// The options for a "runsc" container, writing a diagnostic wrapper when
// the container description asks for one; no check that the program
// exists.
Result<RuncOptions> runscOptionsFor(const Spec& s);
// runscOptionsFor, then the program named must exist.
Result<RuncOptions> runscOptions(const Spec& s);

// The wrapper the runc shim runs in place of runc; it starts paths.Runsc.
Result<std::string> RunscWrapperScript(std::string_view platform, std::string_view debug_dir,
                                       RunscStart start = RunscStart::kDirect);
// The text of the standard wrapper at paths.RunscWrapper, which the
// installer writes: the configured platform and start, no debug flags.
Result<std::string> StandardRunscWrapperScript();

// The gVisor platform a wrapper's text starts runsc on (the word after
// "--platform="); "systrap", runsc's own default, when it names none.
std::string WrapperPlatform(std::string_view text);

}  // namespace qv::runtime
