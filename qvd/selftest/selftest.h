// The sandbox self-test: a one-shot run as root that proves on this
// computer that builds and apps run in the gVisor sandbox and leave nothing
// behind. Its verdict, <data root>/selftest.json, decides whether the
// daemon publishes built apps at all, so nothing here may report a pass it
// did not see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/runtime/description.h"
#include "qvd/selftest/evidence.h"

namespace qv::selftest {

// The self-test's view of the sandbox engine. Leftover listing and removal
// are optional: an engine without them skips the sweep of earlier runs.
class Engine : public runtime::Engine {
 public:
  virtual base::Result<runtime::Info> Inspect(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status Pull(const base::Context& ctx, const std::string& ref) = 0;
  virtual bool HasLeftovers() const { return false; }
  virtual base::Result<std::vector<std::string>> ListManaged(const base::Context&,
                                                             const std::vector<std::string>&) {
    return std::vector<std::string>{};
  }
  virtual base::Result<std::vector<std::string>> RemoveLeftovers(const base::Context&,
                                                                 const std::vector<std::string>&,
                                                                 std::vector<std::string>& removed) {
    removed.clear();
    return removed;
  }
};

// The containerd engine (or any engine offering the same parts) seen as a
// self-test engine; the engine stays owned by the caller's pointer.
std::shared_ptr<Engine> FromRuntime(std::shared_ptr<runtime::Engine> e);

// The host addresses the isolation probe aims at, and the clean-up that
// closes the host listener.
struct HostNet {
  std::string gateway;
  int port = 0;  // the host listener on 127.0.0.1; 0 when none
  std::string lan, router;
  std::function<void()> cleanup;
};

struct Options {
  std::string DataRoot;
  std::shared_ptr<Engine> engine;
  std::function<base::Result<std::shared_ptr<Engine>>()> Connect;
  bool Root = false;
  std::ostream* Out = nullptr;
  // Fetches the test app's answers; empty: HttpGet.
  std::function<base::Result<std::string>(const std::string& url)> Get;
  // The app runtime's readiness dial and wait; empty and zero keep the
  // runtime's own.
  std::function<base::Status(const base::Context& ctx, const std::string& address)> Dial;
  std::chrono::nanoseconds Ready{0};
  std::function<std::chrono::system_clock::time_point()> Now;
  std::string Self;
  uint32_t FetchUID = 0;  // 0: 65534
  // The pinned Node.js image every sandbox of the test runs.
  std::string Image;
  std::function<base::Status(int64_t mb)> ParentLow;
  // Host state compared before and after; empty: HostSnapshot.
  std::function<HostState(const base::Context&)> Snapshot;
  // The host processes of one sandbox; empty: SandboxProcs.
  std::function<std::vector<Proc>(const std::string& id)> Procs;
  // The probe's host addresses; empty: DiscoverNet.
  std::function<HostNet()> Net;
  std::string RunDir;  // empty: /run/quorvane
  std::function<base::Status()> Front;
  std::string RunscLogs;  // empty: /var/log/quorvane/runsc
};

struct Result {
  bool ok = false;
  std::string step, msg, log, evidence, time, ptrace_diagnostic;
};

// A failure that names the step it ended.
class StepError : public base::ErrorBase {
 public:
  StepError(std::string step, base::Err err) : step(std::move(step)), err(std::move(err)) {}
  std::string Message() const override { return step + ": " + err.Message(); }
  std::vector<base::Err> Unwrap() const override { return {err}; }
  std::string step;
  base::Err err;
};
base::Err Fail(std::string step, base::Err err);
base::Err Fail(std::string step, std::string msg);

// The step a failure names; "" when it names none.
std::string FailedStep(const base::Err& err);

// Runs the whole test; the error is a StepError or nil, and selftest.json
// is written when it returns.
base::Status Run(const base::Context& ctx, Options opts, Result* out = nullptr);

// Reads <data root>/selftest.json; a missing file gives the file system's
// own error unchanged.
base::Result<Result> Read(const std::string& data_root);
std::string EncodeResult(const Result& r);

// The only folders the engine may mount or create things under.
std::vector<std::string> AllowedRoots(const std::string& data_root);

// Newlines become " | "; longer than 400 bytes is cut and "…" appended.
std::string OneLine(std::string_view text);

// Puts "  | " in front of every line it passes on.
class PrefixWriter {
 public:
  explicit PrefixWriter(std::ostream& w) : w_(w) {}
  void Write(std::string_view p);

 private:
  std::ostream& w_;
  bool mid_ = false;
};

// Prefixes of everything the test creates.
const std::vector<std::string>& Prefixes();

}  // namespace qv::selftest
