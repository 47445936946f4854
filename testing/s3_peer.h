// The S3 peer of s3_peer.py on a loopback port, for one test. Port() is 0
// when it could not start.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/python_peer.h"

namespace qv::testing {

class S3Peer {
 public:
  S3Peer(const std::string& script, const std::string& key, const std::string& secret,
         const std::vector<std::string>& buckets) {
    std::vector<std::string> args = {script, key, secret};
    args.insert(args.end(), buckets.begin(), buckets.end());
    peer_.Start(std::move(args));
  }
  int Port() const { return peer_.Port(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // Turns the peer hostile, or back ("normal", "stall", "loop", "endless",
  // "notoken": s3_peer.py says what each does); false when it refused.
  bool Mode(const std::string& mode) const { return Curl("-X POST -o /dev/null -w %{http_code} " + Endpoint() + "/_mode/" + mode) == "204"; }
  // The listing pages answered in a hostile mode so far.
  int HostilePages() const { return std::atoi(Curl(Endpoint() + "/_pages").c_str()); }

 private:
  static std::string Curl(const std::string& args) {
    base::Command c;
    c.argv = {"sh", "-c", "curl -s --max-time 10 " + args};
    c.out = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    return r ? r->out : "";
  }
  PythonPeer peer_;
};

}  // namespace qv::testing
