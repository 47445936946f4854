// The cgroup files of the engine's containers, read and written directly on
// the host: a container's CPU time and memory for the usage samples, the
// full picture of its cgroup at the end of a run, the memory reserve of the
// parent that holds every hosted container, and CPU weights.
//
// Users' machines are usually cgroup version 2: one folder per cgroup under
// /sys/fs/cgroup. A host with the version 1 hierarchies (one mount per
// controller: memory/, cpu/, cpuacct/, pids/ under the same root) is read
// and written through the nearest version 1 files, and its values are
// given in version 2's forms ("max" for no limit, cpu.weight from
// cpu.shares), so a record means the same on either kind of host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvd/runtime/description.h"

namespace qv::runtime {

// The cgroup root of the host.
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// The folder of a cgroup path under root. A path with ":" that does not
// begin with "/" is a systemd path slice:prefix:name, whose folder is the
// slice chain and prefix-name.scope (a-b.slice:cri:x gives
// root/a.slice/a-b.slice/cri-x.scope); any other path is a folder below
// root.
std::string CgroupDir(std::string_view root, std::string_view path);

// Whether root is a version 2 hierarchy (it has cgroup.controllers); else
// its controllers are taken to be version 1 mounts below it.
bool CgroupV2(const std::string& root);

// Version 2 folders.

// memory.current and the usage_usec of cpu.stat; each file at most 4096
// bytes.
Result<Stats> ReadStats(const std::string& dir);
// Never fails: what could not be read is named in Err. The reserves above
// it are read up to root.
Usage ReadUsage(const std::string& dir, const std::string& root = std::string(kCgroupRoot));
// "<folder>=<memory.low>" (or "=missing") for every folder above dir up to
// root, root itself left out, nearest first.
std::vector<std::string> AncestorLow(const std::string& root, const std::string& dir);
// Writes cpu.weight; weights outside 1..10000 are refused.
Status WriteCPUWeight(const std::string& dir, int weight);
// memory.current less page cache and reclaimable slab; 0 when unreadable.
int64_t CgroupInUse(const std::string& dir);

// A container's cgroup by its path, on either kind of host.
Result<Stats> StatsAt(const std::string& root, std::string_view path);
Usage UsageAt(const std::string& root, std::string_view path);
Status SetCPUWeightAt(const std::string& root, std::string_view path, int weight);

// The hosted parent: root/<paths.Namespace> (version 1: its memory
// controller's folder), below which every container of the engine lies.
// Sets its memory reserve (memory.low; version 1: memory.soft_limit_in_bytes,
// which is where runc puts a memory reservation there) to lowMB MiB,
// making the folder when missing. With atLeast a reserve already as large
// is left alone.
Status SetParentLowAt(const std::string& root, int64_t lowMB, bool atLeast);
Status SetParentLow(int64_t lowMB, bool atLeast);
// The memory the hosted apps hold beyond page cache, in bytes and in MiB;
// 0 when it cannot be read.
int64_t HostedInUse(const std::string& root);
int64_t HostedInUseMB();

}  // namespace qv::runtime
