// The description of one sandboxed container and the interfaces of the
// engines that run it. Everything the daemon runs in a sandbox (app copies,
// workers, one-off runs, backend services, site builds, self-test probes)
// is described by one `Spec`, checked by Validate before anything is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace qv::runtime {

using base::Context;
using base::Err;
using base::Result;
using base::Status;

// Receives a container's output as it comes.
using Writer = std::function<void(std::string_view)>;
// Fills the buffer and returns the bytes read; 0 means end of input.
using Reader = std::function<Result<size_t>(char* buf, size_t len)>;

// One bind mount of a host folder.
struct Mount {
  std::string Source;
  std::string Dest;
  bool ReadOnly = false;
};

// One memory-backed folder (a tmpfs).
struct Cache {
  std::string Dest;
  int64_t MB = 0;
};

// The sandbox runtime of a container: "runsc" (gVisor) or "kata".
using Class = std::string;
// The runtime every container gets when its owner names none.
extern const Class DefaultClass;
// The containerd shim that runs a class; error for a class we don't know.
Result<std::string> Shim(const Class& c);

enum class State { kMissing, kPaused, kRunning, kStopped };
// "missing", "paused", "running", "stopped".
std::string_view StateName(State s);

// One sandbox network; its values come from the app's address plan.
struct Network {
  std::string Name;
  std::string Bridge;
  std::string Subnet;
  bool NoEgress = false;
  bool PortIsolation = false;
  std::string RangeStart;
  std::string RangeEnd;

  Status Validate() const;
};

// The cgroup picture of a container at the end of Run.
struct Usage {
  std::string Cgroup;
  int64_t MemoryMaxHits = 0;
  int64_t MemoryOOM = 0;
  int64_t MemoryOOMKill = 0;
  int64_t MemoryPeakMB = 0;
  int64_t PidsMaxHits = 0;
  int64_t PidsPeak = 0;
  std::string MemoryMax;
  std::string PidsMax;
  std::string CPUMax;
  std::string MemoryLow;
  std::string CPUWeight;
  std::vector<std::string> AncestorLow;
  std::string Err;
};
void to_json(nlohmann::ordered_json& j, const Usage& u);

struct Spec {
  std::string ID;
  std::string Image;
  std::vector<std::string> Args;
  bool ImageCommand = false;
  bool CmdArgs = false;
  std::vector<std::string> Env;
  std::string Cwd;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::vector<Mount> Mounts;
  ::qv::runtime::Class Class;
  ::qv::runtime::Network Network;
  int64_t MemoryMB = 0;
  double CPUs = 0;
  int64_t Pids = 0;
  uint64_t NoFile = 0;
  int64_t MemoryLowMB = 0;
  int64_t CPUWeight = 0;
  bool ReadOnlyRoot = false;
  int64_t TmpMB = 0;
  std::vector<std::string> Tmpfs;
  std::vector<Cache> Caches;
  std::string JobRunner;
  int StopSignal = 0;
  std::chrono::nanoseconds StopGrace{0};
  std::map<std::string, std::string> Labels;
  std::string LogPath;
  std::string LogPrefix;
  bool LogStamp = false;
  std::string DumpSpec;
  std::string RunscPlatform;
  std::string RunscDebugLog;
  // When set, Run fills it with the container's cgroup usage at its end.
  ::qv::runtime::Usage* Usage = nullptr;

  // The first broken rule, checked against the engine's allowed roots.
  Status Validate(const std::vector<std::string>& allowed_roots) const;
};

// A running container as the app code sees it.
struct Instance {
  std::string ID;
  std::string IP;
  std::string Release;
  int Port = 0;  // 0 means 8080
  int Copy = 0;
  std::string Worker;

  // "http://<IP>:<Port>".
  std::string Upstream() const;
};

// Runtime facts of one container.
struct Info {
  std::string Runtime;
  std::string OptionsURL;
  std::string ConfigPath;
  std::string BinaryName;
  std::string Root;
  uint32_t TaskPID = 0;
};
void to_json(nlohmann::ordered_json& j, const Info& i);

// One process to run inside a running container.
struct Exec {
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  Reader Stdin;   // absent: no input
  Writer Stdout;  // absent: discarded
  Writer Stderr;  // absent: discarded
  // A second process that stops this one when the caller gives up; empty:
  // the process itself is killed.
  std::vector<std::string> Stop;
};

// One sample of a container's cgroup.
struct Stats {
  int64_t CPUUsec = 0;
  int64_t MemoryBytes = 0;
};

// The exit code of a run and what went wrong; the code stands even when a
// clean-up after it failed.
struct ExitResult {
  int Code = -1;
  Err Error;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual ExitResult Run(const Context& ctx, Spec spec, const Writer& out) = 0;
  virtual Result<Instance> Start(const Context& ctx, Spec spec) = 0;
  virtual Result<State> Status(const Context& ctx, const std::string& id) = 0;
  virtual base::Status Stop(const Context& ctx, const std::string& id) = 0;
};

// Optional interfaces: callers ask an engine with dynamic_cast at the
// moment of use.
class Execer {
 public:
  virtual ~Execer() = default;
  virtual ExitResult Exec(const Context& ctx, const std::string& id, const ::qv::runtime::Exec& e) = 0;
};
class Statser {
 public:
  virtual ~Statser() = default;
  virtual Result<::qv::runtime::Stats> Stats(const Context& ctx, const std::string& id) = 0;
};
class Pauser {
 public:
  virtual ~Pauser() = default;
  virtual base::Status Pause(const Context& ctx, const std::string& id) = 0;
  virtual base::Status Resume(const Context& ctx, const std::string& id) = 0;
};
class Weighter {
 public:
  virtual ~Weighter() = default;
  virtual base::Status SetCPUWeight(const Context& ctx, const std::string& id, int weight) = 0;
};

// Errors callers tell apart by identity through any wrapping.
extern const Err ErrGone;          // "runtime: the container is gone"
extern const Err ErrImageMissing;  // "runtime: the app's image is not on this computer"
extern const Err ErrNoBuildSlot;   // "runtime: no free build uid"

// The sandbox uid range and the build uid slots inside it.
inline constexpr uint32_t kSandboxUIDMin = 200000;
inline constexpr uint32_t kSandboxUIDMax = 265535;
inline constexpr uint32_t kBuildUIDBase = 210000;
inline constexpr int kBuildUIDSlots = 10000;

struct BuildUID {
  uint32_t uid = 0;
  // Frees the slot; only its first call does anything.
  std::function<void()> release;
};
// The lowest free build uid, or ErrNoBuildSlot (uid 0 and a release that
// does nothing) when all are taken.
Result<BuildUID> AcquireBuildUID();

// Go's path.Clean for slash-separated paths.
std::string CleanPath(std::string_view p);

}  // namespace qv::runtime
