// A test peer written in Python (one of testing/*.py) on a loopback port:
// started with its arguments, ready once it has printed the port it
// listens on, killed with its owner. Port() is 0 when it could not start.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace qv::testing {

class PythonPeer {
 public:
  PythonPeer() = default;
  // Runs python3 with args; returns once the first line of its output came
  // (the port), or the output ended without one.
  void Start(std::vector<std::string> args) {
    base::Command c;
    c.argv = {"python3"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin"};
    c.out = base::Output::Pipe();
    c.err = base::Output::Inherit();
    auto p = c.Start(base::Context::Background());
    if (!p) return;
    proc_ = std::move(*p);
    std::string line;
    char ch;
    while (::read(proc_->Stdout().Get(), &ch, 1) == 1 && ch != '\n') line += ch;
    port_ = std::atoi(line.c_str());
  }
  ~PythonPeer() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int Port() const { return port_; }

 private:
  std::unique_ptr<base::Process> proc_;
  int port_ = 0;
};

}  // namespace qv::testing
