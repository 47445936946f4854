// The e-mail service of resend_peer.py on a loopback port over HTTPS with a
// certificate made for the test, for one test. Port() is 0 when it could
// not start.
#pragma once

#include <string>
#include <vector>

#include "testing/https_peer.h"

namespace qv::testing {

class ResendPeer : public HTTPSPeer {
 public:
  // dir: a folder of the test's for the certificate; keys: the keys the
  // service knows ("KEY" or "KEY:send" for one that may only send).
  ResendPeer(const std::string& script, const std::string& dir, const std::string& account,
             const std::vector<std::string>& keys)
      : HTTPSPeer(script, dir, "resend", Args(account, keys)) {}

 private:
  static std::vector<std::string> Args(const std::string& account, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {account};
    args.insert(args.end(), keys.begin(), keys.end());
    return args;
  }
};

}  // namespace qv::testing
