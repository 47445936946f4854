// The steps of the self-test and the pieces they are made of; used by the
// frame in selftest.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "qvd/build/source.h"
#include "qvd/selftest/evidence.h"
#include "qvd/selftest/selftest.h"

namespace qv::selftest {

using StepWriter = std::function<void(std::string_view)>;

base::Err RunSteps(const base::Context& ctx, const StepWriter& w, Evidence& ev, const Options& o);

// The two negative builds of the isolation step, on their own.
void NegativeBuilds(const base::Context& ctx, Evidence& ev, const build::Builder& b, const std::string& work,
                    uint32_t uid, const StepWriter& w);

// The host's name file is read up to this size, so a larger file is no copy
// of it.
inline constexpr size_t kHostFileMax = 4096;

// Whether a build's folder holds a link, or a copy of the host's name file
// (host is its text, spaces aside; empty: links only): either means the
// builder followed a link out of the app's folder.
bool Leaks(const std::string& dir, const std::string& host);

// The embedded fixtures laid out under target, owned by uid when it is not 0.
base::Status WriteFixture(std::string_view fixture, const std::string& target, uint32_t uid);

// The bridge gateway of the build network, a listener on the host's
// loopback that answers every connection, and the host's LAN address and
// router towards the internet (empty when there is no route).
HostNet DiscoverNet();
// One GET within 10 s; at most 64 KiB of the body, whatever the status.
base::Result<std::string> HttpGet(const std::string& url);

// What the end of the test compares: the firewall lines that changed, the
// foreign ones among them and the checks it adds.
struct EndInputs {
  std::vector<std::string> expected;  // names of the sandboxes that must be gone
  std::string build_id, builds_root;
  std::vector<std::pair<std::string, std::string>> made;  // {network, id} of every sandbox asked for
};
// Adds the d_ and e_ checks from the two snapshots and the leftovers
// found; the error is the last gate's.
base::Err JudgeEnd(const base::Context& ctx, Evidence& ev, Engine& engine, const EndInputs& in);

}  // namespace qv::selftest
