// The S3 peer of s3_peer.py on a loopback port, for one test. Port() is 0
// when it could not start.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace qv::testing {

class S3Peer {
 public:
  S3Peer(const std::string& script, const std::string& key, const std::string& secret,
         const std::vector<std::string>& buckets) {
    base::Command c;
    c.argv = {"python3", script, key, secret};
    c.argv.insert(c.argv.end(), buckets.begin(), buckets.end());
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
  ~S3Peer() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
  int Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<base::Process> proc_;
  int port_ = 0;
};

}  // namespace qv::testing
