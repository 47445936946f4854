// quorvane-daemon's command line: one program with several personalities
// chosen by the first argument (the daemon, printers of installation texts,
// the sandbox self-test, and hidden helpers that the daemon runs as another
// user). Run reads the arguments, dispatches, and maps every outcome to an
// exit status; main only hands it the real streams.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/config.h"

namespace qv::qvd {

inline constexpr std::string_view kProgram = "quorvane-daemon";
inline constexpr std::string_view kUsage =
    "usage: quorvane-daemon [--config <file>] | quorvane-daemon unit [--config <file>] | "
    "quorvane-daemon unit --polkit | quorvane-daemon unit --front [--resolv-conf <file>] | "
    "quorvane-daemon selftest --sandbox [--config <file>] [--data-root <dir>] [--run-dir <dir>]";
// Where the front process dials the daemon, under the default run folder.
inline constexpr std::string_view kDefaultFrontSocket = "/run/quorvane/front/front.sock";

// What the sandbox self-test is given by the command.
struct SelftestOptions {
  std::string data_root;
  std::string run_dir;
  bool root = false;           // the effective user id is 0
  std::ostream* out = nullptr;  // progress
  std::string self;            // the running program's path, not resolved
  // The daemon's configuration (engine socket, image pins, host paths);
  // empty: the system's defaults.
  std::string config_path;
  // Proves that the front process runs as its own user and is connected.
  std::function<base::Status()> front;
};

// The sandbox self-test.
class Selftest {
 public:
  virtual ~Selftest() = default;
  // Runs it once; no error when it passed.
  virtual base::Status Run(const base::Context& ctx, const SelftestOptions& opts) = 0;
  // The step a failure of Run names ("pull", "network", ...), or "" when the
  // error names none.
  virtual std::string FailedStep(const base::Err& err) const = 0;
};

// The exit status of a failed self-test step: setup 1, pull 10, network 11,
// build 12, start 13, http 14, isolation 15, front 16; 1 for anything else.
int SelftestExitCode(std::string_view step);

// A running daemon, from Start to Close.
class RunningDaemon {
 public:
  virtual ~RunningDaemon() = default;
  virtual base::Status Close() = 0;
};

// The work other parts of the program do for the command line. Each member
// is one personality's body; Run owns only the dispatch and exit statuses.
struct Commands {
  // The daemon's systemd unit for the resolved program path, with
  // " --config <file>" after ExecStart when config_path is not empty.
  std::function<base::Result<std::string>(const std::string& self, const std::string& config_path)>
      daemon_unit;
  // The polkit policy of owner approvals.
  std::function<base::Result<std::string>()> polkit_policy;
  // The front process's unit from its program path, the front socket and the
  // resolver file's content.
  std::function<base::Result<std::string>(const std::string& front_program, const std::string& front_socket,
                                          const std::string& resolv_conf)>
      front_unit;
  std::shared_ptr<Selftest> selftest;
  // internal-copy and internal-extract: exit statuses of their own.
  std::function<int(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)> copy_main;
  std::function<int(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err)>
      helper_main;
  // Starts the daemon with a checked configuration; the caller logs a
  // failure and exits 1.
  std::function<base::Result<std::unique_ptr<RunningDaemon>>(daemon::Config cfg, daemon::Hooks hooks)> start;
  // Starts catching the stop signals and gives the wait for the first one.
  std::function<std::function<void()>()> catch_stop;
};

// The commands this build has.
Commands DefaultCommands();

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The process exit status for args (without the program name).
int Run(const std::vector<std::string>& args, Streams streams, const Commands& commands);

// The path of the running executable with every symbolic link resolved.
base::Result<std::string> SelfPath();
// The path of the running executable as the system reports it ("" when
// unknown).
std::string SelfPathUnresolved();

// Proves, from <run_dir>/front.up, that the front process runs as its own
// user and is connected; running tells whether the front program runs. A
// front that runs but hasn't connected is waited for, up to patience.
base::Status FrontCheck(const std::string& run_dir, const std::function<bool()>& running,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(0));

// Whether a process runs the program at expected (by /proc/<pid>/exe),
// counting one whose file was replaced on disk. proc is the /proc folder.
bool FrontRunning(const std::string& expected, const std::string& proc = "/proc");

// Becomes uid:gid with no supplementary groups and replaces the process with
// the command after "--". Returns only on failure.
base::Err InternalAs(const std::vector<std::string>& args);

// Catches SIGTERM and SIGINT from now on, for every thread started after
// the call, and returns the wait for the first of them. Signals after the
// first are caught and dropped, so a second one can't cut a stop short.
std::function<void()> CatchStopSignals();

}  // namespace qv::qvd
