// The steps of the self-test and the evidence they leave; used by the
// frame in selftest.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "qvd/build/source.h"
#include "qvd/selftest/selftest.h"

namespace qv::selftest {

using StepWriter = std::function<void(std::string_view)>;

// One named finding; any failed one fails the test as "isolation".
struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

// One sandbox run and what it left.
struct ProbeRun {
  std::string id, platform;
  int exit = -1;
  runtime::Usage usage;
  std::vector<std::string> output, runsc;
  std::string cause;
};

struct Evidence {
  std::vector<std::string> host_before, host_after, leftovers;
  std::vector<ProbeRun> probes;
  std::vector<Check> checks;
  std::string build_oci_spec;  // raw JSON, empty when unread
  std::string ptrace_diagnostic;
  std::string negative_symlinks, negative_unreadable;

  void Add(std::string name, bool ok, std::string detail) {
    checks.push_back({std::move(name), ok, std::move(detail)});
  }
  // "name (detail)" of every failed check.
  std::vector<std::string> Failed() const;
  // Indented by two blanks, no final newline; "" when it can't be encoded.
  std::string JSON() const;
};

base::Err RunSteps(const base::Context& ctx, const StepWriter& w, Evidence& ev, const Options& o);

// The host state that must come back as it was: the firewall's chains and
// the network links, one "kind name" line each, sorted.
std::vector<std::string> HostSnapshot(const base::Context& ctx);
// What is in after but not in before, without what the network plugins
// keep by design (their shared chains and the bridges they never delete).
std::vector<std::string> HostLeftovers(const std::vector<std::string>& before, const std::vector<std::string>& after);

// The two negative builds of the isolation step, on their own.
base::Err NegativeBuildsForTest(const base::Context& ctx, Evidence& ev, const build::Builder& b,
                                const std::string& work, uint32_t uid, const StepWriter& w);

// The embedded fixtures laid out under target, owned by uid when it is not 0.
base::Status WriteFixture(std::string_view fixture, const std::string& target, uint32_t uid);

}  // namespace qv::selftest
