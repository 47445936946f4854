// A Redis server of a test's own on loopback, with a password, gone with
// the object. It takes a port nothing listens on, and another one when a
// program took that port before Redis listened on it: a port made from the
// test's process id met the kernel's own ports now and then.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "testing/loopback.h"

namespace qv::testing {

class RedisServer {
 public:
  explicit RedisServer(const std::string& dir, std::string password = "redis-pw") : password_(std::move(password)) {
    std::filesystem::create_directories(dir);
    for (int tries = 0; tries < 5 && !up_; tries++) {
      port_ = FreePort();
      base::Command c;
      c.argv = {"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--dir", dir,
                "--requirepass", password_, "--save", "", "--daemonize", "no"};
      c.out = base::Output::Null();
      c.err = base::Output::Null();
      auto p = c.Start(base::Context::Background());
      if (!p) return;
      proc_ = std::move(*p);
      for (int i = 0; i < 100 && !up_ && !Ended(); i++) {
        up_ = Cli({"PING"}) == "PONG\n";
        if (!up_) ::usleep(50000);
      }
      if (!up_) Stop();
    }
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Up() const { return up_; }
  int Port() const { return port_; }
  const std::string& Password() const { return password_; }

  // What redis-cli printed; empty when it couldn't run.
  std::string Cli(const std::vector<std::string>& args) const {
    base::Command c;
    c.argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "REDISCLI_AUTH=" + password_};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    c.timeout = std::chrono::seconds(30);
    auto r = c.Run(base::Context::Background());
    return r ? r->out : std::string();
  }

 private:
  // Redis left (it couldn't listen, say): its process is a zombie now.
  bool Ended() const {
    auto stat = base::ReadFile("/proc/" + std::to_string(proc_->Pid()) + "/stat", 4096);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close == std::string::npos || stat->compare(close + 1, 3, " Z ") == 0;
  }
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
    proc_.reset();
  }

  std::string password_;
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<base::Process> proc_;
};

}  // namespace qv::testing
