// Child processes: argv without a shell, an explicit environment, output
// captured up to a cap, a process group of its own, and the whole group
// stopped when the caller's context ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::base {

// How a process ended.
struct ExitInfo {
  // The exit code when it exited, else -1.
  int code = -1;
  // The signal that ended it, else 0.
  int signal = 0;

  bool Exited() const { return signal == 0 && code >= 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // The shell's way of saying both: the exit code, or 128 + the signal.
  int Status() const { return signal ? 128 + signal : code; }
  // "exit status 2" or "signal: killed".
  std::string String() const;
};

// From a waitpid status.
ExitInfo ExitInfoFromWait(int wait_status);

// Makes a peer that went away an error of the write (EPIPE) instead of the
// end of this program: every program of the tree calls it first thing, as
// sendfile and writes to pipes take no MSG_NOSIGNAL. The signal is caught
// by a handler that does nothing rather than ignored: an ignored signal
// stays ignored across exec, a caught one is reset there, so every program
// started from here still gets the usual SIGPIPE.
void SurviveBrokenPipes();
// The exit code, or 128 + the signal, of a waitpid status.
int ExitStatus(int wait_status);

// Where a child's standard input comes from.
struct Input {
  enum class Kind { kNull, kInherit, kData, kPipe, kFd };
  Kind kind = Kind::kNull;
  std::string data;  // kData: written to the child, then closed
  int fd = -1;       // kFd: borrowed; the caller keeps it open until Start returns

  static Input Null() { return {}; }
  static Input Inherit() { return {Kind::kInherit, {}, -1}; }
  static Input Data(std::string d) { return {Kind::kData, std::move(d), -1}; }
  // The caller writes through Process::Stdin().
  static Input Pipe() { return {Kind::kPipe, {}, -1}; }
  static Input FromFd(int fd) { return {Kind::kFd, {}, fd}; }
};

// Where a child's standard output or standard error goes.
struct Output {
  enum class Kind { kNull, kInherit, kCapture, kPipe, kFd };
  Kind kind = Kind::kNull;
  size_t cap = 0;  // kCapture: bytes kept; the rest is read and dropped
  int fd = -1;     // kFd: borrowed, as Input::fd

  static Output Null() { return {}; }
  static Output Inherit() { return {Kind::kInherit, 0, -1}; }
  static Output Capture(size_t cap) { return {Kind::kCapture, cap, -1}; }
  // The caller reads through Process::Stdout() / Stderr().
  static Output Pipe() { return {Kind::kPipe, 0, -1}; }
  static Output ToFd(int fd) { return {Kind::kFd, 0, fd}; }
};

struct RunResult {
  ExitInfo exit;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  bool out_truncated = false;
  bool err_truncated = false;
  // Why we stopped the process: the context's error (ErrCanceled,
  // ErrDeadlineExceeded, also for the command's own timeout); nil when it
  // ended by itself.
  Err stopped;
};

class Process;

struct Command {
  // argv[0] is the program: a path, or a name looked up in this process's
  // PATH. There is never a shell unless argv asks for one ({"sh", "-c", ...}).
  std::vector<std::string> argv;
  // "KEY=value" entries. The child gets exactly these, unless inherit_env is
  // set: then it gets this process's environment with these added over it.
  std::vector<std::string> env;
  bool inherit_env = false;
  // Working folder; empty keeps ours.
  std::string dir;

  Input in;
  Output out;
  Output err;

  // Run as another user. With uid or gid set and no groups given, the
  // supplementary groups are cleared rather than inherited from us.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::vector<gid_t>> groups;

  // SIGKILL the child when we die, so a crashed daemon leaves no helper
  // working on for it. The kernel ties this to the thread that starts the
  // child, not the process: set it only where that thread waits for it.
  bool end_with_parent = false;

  // When the context ends (or timeout passes), the child's whole process
  // group gets SIGTERM, then SIGKILL after kill_grace; zero sends SIGKILL at
  // once.
  std::chrono::milliseconds kill_grace{5000};
  std::optional<Clock::duration> timeout;
  // After the child itself has ended, how long to keep reading captured
  // output that a leftover descendant still holds open.
  std::chrono::milliseconds wait_delay{5000};

  // Start, then Wait.
  Result<RunResult> Run(const Context& ctx) const;
  // Starts the child in a new process group whose id is its pid. The
  // context stays watched until Wait returns.
  Result<std::unique_ptr<Process>> Start(const Context& ctx) const;
};

// A started child. Wait must be called (it reaps the child); destroying a
// Process that was not waited for kills its group with SIGKILL and reaps it.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  // The process group: the same number as Pid.
  pid_t Pgid() const { return Pid(); }

  // Our ends of the pipes asked for with Input::Pipe / Output::Pipe
  // (invalid otherwise). Reset Stdin() to give the child end of file.
  Fd& Stdin();
  Fd& Stdout();
  Fd& Stderr();

  // Sends sig to the whole process group.
  Status Signal(int sig) const;

  // Feeds Input::Data, collects Output::Capture, reaps the child and, when
  // the context ended, makes sure the whole group was signalled before it
  // returns. Call once.
  Result<RunResult> Wait();

  struct State;

 private:
  friend struct Command;
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace qv::base
