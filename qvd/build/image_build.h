// Image builds: a folder of sources, or a few bytes of Dockerfile, turned
// into an OCI image in the build namespace. The daemon checks the build
// arguments and the Dockerfile, pins and pulls every base itself into a
// store of the build's own, and only then asks a Solver, which sees the
// bases as named contexts and fetches nothing by tag.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::build {

// One step of the Dockerfile, told as the build begins it: "[build 2/5]
// RUN npm ci" is step 2 of 5 of the stage named build. Step 0 of 0 is the
// image being written out once the last step ran.
struct BuildStep {
  int n = 0;
  int of = 0;
  std::string stage;        // the stage's name when the Dockerfile has several
  std::string instruction;  // "RUN npm ci", shortened as error lines are
  bool operator==(const BuildStep&) const = default;
};
using StepFeed = std::function<void(const BuildStep&)>;

// One image build's input.
struct ImageBuild {
  std::string id;       // names the work folder and the image
  std::string context;  // the project's source folder
  // Pins of an earlier build: base key to its pinned reference.
  std::map<std::string, std::string> bases;
  int64_t disk_limit = 0;  // bytes; 0 or less: the builder's
  // A Dockerfile of the caller's: no detection, no context, no arguments.
  std::optional<std::string> dockerfile;
  std::map<std::string, std::string> args;
  std::string project;  // the app id; empty for service images
  // Where the build's steps are told as they begin; may be empty.
  StepFeed steps;
};

struct ImageResult {
  std::string name;    // <prefix>/build/<id>
  std::string digest;  // sha256:…
  std::map<std::string, std::string> bases;
  std::string stack;  // "python" or "go" for a generated Dockerfile
  int port = 0;       // the compose service's port
};

// What a solve is asked for. Nothing else is ever given: no cache import
// or export, no entitlements, no secrets, no agent sockets.
struct SolveOptions {
  std::string frontend;                        // "dockerfile.v0"
  std::map<std::string, std::string> attrs;    // front-end attributes
  std::map<std::string, std::string> locals;   // "context", "dockerfile" → folder
  std::map<std::string, std::string> stores;   // "bases" → OCI layout folder
  std::string export_type;                     // "image"
  std::map<std::string, std::string> exports;  // "name" → the image name
};

// Progress of a solve, as its steps start, fail and print.
struct Vertex {
  std::string digest;
  std::string name;  // "[build 2/5] RUN npm ci"
  bool started = false;
  std::string error;
};
struct VertexLog {
  std::string vertex;  // a Vertex digest
  std::string data;
};
struct SolveStatus {
  std::vector<Vertex> vertexes;
  std::vector<VertexLog> logs;
};

// The queue a solve reports through: Push waits until the reader took the
// message, so a slow reader slows the solve rather than piling up its
// output; Close ends the reader. The solve closes it when it returns.
class StatusQueue {
 public:
  void Push(SolveStatus s);
  void Close();
  // The next message, or nothing once closed and drained.
  std::optional<SolveStatus> Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SolveStatus> slot_;
  bool closed_ = false;
};

struct SolveResponse {
  // The exporter's answer; "containerimage.digest" names the image.
  std::map<std::string, std::string> exporter;
};

class Solver {
 public:
  virtual ~Solver() = default;
  // Runs the build; closes queue when it returns, success or not.
  virtual base::Result<SolveResponse> Solve(const base::Context& ctx, const SolveOptions& opts,
                                            StatusQueue& queue) = 0;
};

// A builder connection for one build: the solver and what gives it back.
struct SolverLease {
  std::shared_ptr<Solver> solver;
  std::function<void()> release;
};
using BuildkitFunc = std::function<base::Result<SolverLease>(const base::Context&)>;

// How long a solve may run when the builder sets nothing.
inline constexpr std::chrono::minutes kImageTimeout{30};
// Instructions whose progress and output are the app author's own.
bool UserStep(std::string_view instruction);

// What a solve's progress does with each message: the steps the author
// wrote to the user's build log, everything else to the journal; the
// first failed user step is kept. Every numbered step, and the writing of
// the image, is told to steps (when given) once, as it begins.
class Progress {
 public:
  using Sink = std::function<void(std::string_view)>;
  Progress(Sink user, Sink journal, StepFeed steps = nullptr)
      : user_(std::move(user)), journal_(std::move(journal)), steps_(std::move(steps)) {}
  void Status(const SolveStatus& s);
  const std::string& Failed() const { return failed_; }

 private:
  Sink user_, journal_;
  StepFeed steps_;
  std::map<std::string, std::string> names_;
  std::map<std::string, bool> shown_;
  std::string failed_;
};

}  // namespace qv::build
