// The personalities of the program: the printed units, the daemon, the
// self-test and the copy and unpack helpers.
#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "base/log.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/units.h"
#include "cmd/qvd/entry.h"
#include "cmd/qvd/selftest_cmd.h"
#include "qvd/build/source.h"
#include "qvd/uploads/unpack.h"

namespace qv::qvd {

namespace {

class DaemonRunning : public RunningDaemon {
 public:
  explicit DaemonRunning(std::unique_ptr<daemon::Daemon> d) : d_(std::move(d)) {}
  base::Status Close() override { return d_->Close(); }

 private:
  std::unique_ptr<daemon::Daemon> d_;
};

base::Result<std::unique_ptr<RunningDaemon>> StartDaemon(daemon::Config cfg, daemon::Hooks hooks) {
  QV_ASSIGN(auto d, daemon::Start(std::move(cfg), std::move(hooks)));
  return std::unique_ptr<RunningDaemon>(new DaemonRunning(std::move(d)));
}

}  // namespace

std::function<void()> CatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked here, before any thread starts, so that every thread inherits
  // the mask and the signals stay queued for the one wait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return [set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
  };
}

Commands DefaultCommands() {
  Commands c;
  c.daemon_unit = [](const std::string& self, const std::string& cfg) -> base::Result<std::string> {
    return daemon::DaemonUnit(self, cfg);
  };
  c.polkit_policy = []() -> base::Result<std::string> { return daemon::PolkitPolicy(); };
  c.front_unit = [](const std::string& program, const std::string& socket,
                    const std::string& resolv_conf) -> base::Result<std::string> {
    return daemon::FrontUnit(program, socket, daemon::LANResolvers(resolv_conf));
  };
  c.selftest = SandboxSelftestCommand();
  c.copy_main = [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    out.flush();
    err.flush();
    return build::CopyMain(args, 1, 2);
  };
  // The unpack helper reads and writes the process's own descriptors: its
  // input is the upload stream and its one output line is read back by the
  // daemon that started it.
  c.helper_main = [](const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
    out.flush();
    err.flush();
    return uploads::HelperMain(args, 0, 1, 2);
  };
  c.start = StartDaemon;
  c.catch_stop = CatchStopSignals;
  return c;
}

}  // namespace qv::qvd
