// The recording container engine of the daemon's tests. Every start and
// stop is noted in order ("start <id>", "stop <id>") and every started spec
// and run kept; a container's state is what the test set. What one test
// needs of it beyond that is an option here rather than an engine of its
// own: starts refused by id, states that don't answer, stops that fail,
// what a run does.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvd/runtime/description.h"

namespace qv::daemon::fixture {

// The engine alone: it can't run commands in a running sandbox (that is
// RecordingExecer), so what the runtime does without that is what runs.
class RecordingEngine : public runtime::Engine {
 public:
  using RunHook = std::function<runtime::ExitResult(const base::Context&, const runtime::Spec&, const runtime::Writer&)>;

  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec s, const runtime::Writer& out) override {
    {
      std::lock_guard l(mu);
      if (note_runs) events.push_back("run " + s.ID);
      ran.push_back(s);
    }
    if (on_run) return on_run(ctx, s, out);
    return {0, {}};
  }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec s) override {
    std::lock_guard l(mu);
    events.push_back("start " + s.ID);
    specs.push_back(s);
    if (start_clears_state) states.erase(s.ID);
    if (refuse_all) return base::New("engine: refused " + s.ID);
    for (const std::string& r : refuse)
      if (s.ID.find(r) != std::string::npos) return base::New("engine: refused " + s.ID);
    runtime::Instance i;
    i.ID = s.ID;
    i.IP = ip;
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    ++queries;
    if (unknown.count(id)) return base::New("engine: deadline exceeded");
    auto it = states.find(id);
    if (it == states.end()) return unset;
    if (!it->second) return base::New("engine: no answer");
    return *it->second;
  }
  base::Status Stop(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    if (stop_fails) return base::New("engine: stop " + id + " failed");
    events.push_back("stop " + id);
    return stop_err ? base::Status(stop_err) : base::Ok();
  }

  std::vector<std::string> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::vector<runtime::Spec> Specs() {
    std::lock_guard l(mu);
    return specs;
  }
  // A container's state from now on; nullopt: its query gets no answer.
  void SetState(const std::string& id, std::optional<runtime::State> s) {
    std::lock_guard l(mu);
    states[id] = s;
  }
  void Clear() {
    std::lock_guard l(mu);
    events.clear();
    specs.clear();
    queries = 0;
  }
  // The ids started and not stopped since.
  std::set<std::string> Running() {
    std::lock_guard l(mu);
    std::set<std::string> up;
    for (const std::string& e : events) {
      if (e.starts_with("start ")) up.insert(e.substr(6));
      if (e.starts_with("stop ")) up.erase(e.substr(5));
    }
    return up;
  }
  int Starts() {
    std::lock_guard l(mu);
    int n = 0;
    for (const std::string& e : events) n += e.starts_with("start ");
    return n;
  }

  std::mutex mu;  // guards everything below
  std::vector<std::string> events;
  std::vector<runtime::Spec> specs;  // of the starts
  std::vector<runtime::Spec> ran;    // of the runs
  std::map<std::string, std::optional<runtime::State>> states;
  int queries = 0;  // state queries since the last Clear

  // Options, set before the engine is used or under mu.
  std::string ip = "127.0.0.1";  // every started copy's address
  RunHook on_run;                // what a run does; empty: exits 0
  bool note_runs = false;        // runs are noted in events ("run <id>")
  std::vector<std::string> refuse;  // parts of ids whose start fails
  bool refuse_all = false;          // every start fails
  runtime::State unset = runtime::State::kRunning;  // the state of a container the test set none for
  bool start_clears_state = false;  // a start forgets the id's state
  std::set<std::string> unknown;    // ids whose state query times out
  base::Err stop_err;               // every stop is noted and then fails with it
  bool stop_fails = false;          // every stop fails and nothing stops
};

// The engine with commands run in running sandboxes: recorded, and
// answered through on_exec.
class RecordingExecer final : public RecordingEngine, public runtime::Execer {
 public:
  using ExecHook = std::function<runtime::ExitResult(const base::Context&, const std::string&, const runtime::Exec&)>;

  runtime::ExitResult Exec(const base::Context& ctx, const std::string& id, const runtime::Exec& e) override {
    {
      std::lock_guard l(mu);
      execs.push_back({id, e.Args});
    }
    if (on_exec) return on_exec(ctx, id, e);
    return {0, {}};
  }
  // The commands (-c) of the runs through the job runner, in order.
  std::vector<std::string> JobCommands() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [id, args] : execs)
      if (args.size() == 7 && args[5] == "-c") out.push_back(args[6]);
    return out;
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> execs;
  ExecHook on_exec;
};

// A build as the build script runs one for a server without a build
// command: the /src mount copied into the /out mount.
inline void CopySourceToOutput(const runtime::Spec& s) {
  std::string src, dst;
  for (const runtime::Mount& m : s.Mounts) {
    if (m.Dest == "/src") src = m.Source;
    if (m.Dest == "/out") dst = m.Source;
  }
  std::error_code ec;
  std::filesystem::copy(src, dst,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                        ec);
}

}  // namespace qv::daemon::fixture
