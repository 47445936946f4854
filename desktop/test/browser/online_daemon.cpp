// The daemon as the browser walk runs it when it needs the online address:
// the same program, but with the address that a front door would give set
// from the command line, and the online listener's port written where the
// walk's TLS front can find it. Nothing else differs from quorvane-daemon.
//
//   dashboard-walk-daemon --address https://<name> --config <file>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/entry.h"

namespace {

class Walked : public qv::qvd::RunningDaemon {
 public:
  Walked(std::unique_ptr<qv::daemon::Daemon> d, std::string port_file)
      : d_(std::move(d)), port_file_(std::move(port_file)) {
    // The online listener opens and closes as its sign-in is set and
    // cleared; its port is written each time it changes (0 while closed).
    watch_ = std::thread([this] {
      int last = -1;
      while (!stop_) {
        int port = qv::daemon::OnlineOf(*d_)->Port();
        if (port != last) {
          std::ofstream(port_file_ + ".tmp") << port << "\n";
          std::rename((port_file_ + ".tmp").c_str(), port_file_.c_str());
          last = port;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  qv::base::Status Close() override {
    stop_ = true;
    watch_.join();
    return d_->Close();
  }

 private:
  std::unique_ptr<qv::daemon::Daemon> d_;
  std::string port_file_;
  std::atomic<bool> stop_{false};
  std::thread watch_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string address;
  if (args.size() >= 2 && args[0] == "--address") {
    address = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  qv::qvd::Commands c = qv::qvd::DefaultCommands();
  if (!address.empty()) {
    c.start = [address](qv::daemon::Config cfg, qv::daemon::Hooks hooks)
        -> qv::base::Result<std::unique_ptr<qv::qvd::RunningDaemon>> {
      std::string port_file = cfg.run_dir + "/online.port";
      QV_ASSIGN(auto d, qv::daemon::Start(std::move(cfg), std::move(hooks)));
      qv::daemon::OnlineOf(*d)->SetAddress(address);
      return std::unique_ptr<qv::qvd::RunningDaemon>(new Walked(std::move(d), port_file));
    };
  }
  return qv::qvd::Run(args, {std::cin, std::cout, std::cerr}, c);
}
