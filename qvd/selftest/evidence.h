// What one run of the self-test saw: the named checks that decide the
// isolation step and the raw facts behind them, written beside the log.
// Also the host-side collectors (the host snapshot, its line difference,
// a sandbox's host processes) and the judging of the isolation probe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "qvd/runtime/description.h"

namespace qv::selftest {

// One named verdict. A check that can't be made on this computer is
// marked not run and counts as passed.
struct Check {
  std::string name;
  bool ok = false;
  bool not_run = false;
  std::string detail;
};

// One host process of a sandbox.
struct Proc {
  int pid = 0;
  std::string uid, comm, args;
};

// One sandbox run and what it left.
struct ProbeRun {
  std::string id, platform;
  int exit = -1;
  std::string cause;
  runtime::Usage usage;
  std::vector<std::string> output, runsc;
};

using HostState = std::map<std::string, std::string>;

struct Evidence {
  std::string build_oci_spec, probe_oci_spec;  // raw JSON, empty when unread
  std::optional<runtime::Info> app_runtime;
  std::vector<Proc> app_processes;
  nlohmann::ordered_json in_sandbox;  // null until the probe's line was read
  HostState host_before, host_after;
  std::vector<std::string> host_diff, leftovers;
  std::map<std::string, std::string> negative_builds;
  std::vector<ProbeRun> probes;
  std::string ptrace_diagnostic;
  std::vector<Check> checks;

  void Add(std::string name, bool ok, std::string detail) {
    checks.push_back({std::move(name), ok, false, std::move(detail)});
  }
  void NotRun(std::string name, std::string detail) {
    checks.push_back({std::move(name), true, true, std::move(detail)});
  }
  // "name (detail)" of every failed check, in check order.
  std::vector<std::string> Failed() const;
  // Indented by two blanks, no final newline; "" when it can't be encoded.
  std::string JSON() const;
};

// iptables, nft, the tree hashes of /etc/cni and /etc/containerd, and the
// docker containers when docker is installed. Never fails: a tool that
// can't run leaves "(tool: error)" in its key.
HostState HostSnapshot(const base::Context& ctx);
// 16 hex characters of a walk of the tree (paths, modes, sizes, contents),
// or "absent".
std::string TreeHash(const std::string& path);
// Drops the lines that begin with "#" in the first column.
std::string StripComments(std::string_view text);
// "+ line" for lines more often in after, "- line" for lines more often in
// before; sorted, each distinct line once.
std::vector<std::string> DiffLines(std::string_view before, std::string_view after);
// The host processes whose command line holds the id.
std::vector<Proc> SandboxProcs(const std::string& id);

// The probe's targets as one compact JSON array of [name, host, port, expect].
std::string ProbeTargets(const std::string& gw, int host_port, const std::string& lan_ip, const std::string& router,
                         int dash_port);
// Judges the probe's result line into the c_ checks and keeps the line as
// in_sandbox.
void JudgeProbe(Evidence& ev, std::string_view out, uint32_t want_uid, const std::vector<std::string>& require);
// Checks that the dashboard's port is known and reachable from the host;
// the port when it is, else 0.
int DashboardProbe(Evidence& ev, const std::string& run_dir,
                   const std::function<base::Status(const std::string& addr)>& dial);

// The program the probe sandbox runs with node -e: its own status lines,
// its mounts and what each target answered, on one "QV-PROBE " line.
extern const std::string_view kProbeProgram;
// The public HTTPS site the probe must reach: the registry every Node build
// needs anyway, so the test asks for no other way out.
inline constexpr std::string_view kPublicHTTPS = "https://registry.npmjs.org/";

}  // namespace qv::selftest
