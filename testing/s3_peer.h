// The S3 peer of s3_peer.py on a loopback port, for one test. Port() is 0
// when it could not start.
#pragma once

#include <string>
#include <vector>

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

 private:
  PythonPeer peer_;
};

}  // namespace qv::testing
