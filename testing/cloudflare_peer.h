// The Cloudflare API of cloudflare_peer.py on a loopback port over HTTPS
// with a certificate made for the test. Port() is 0 when it could not
// start.
#pragma once

#include <string>

#include "testing/https_peer.h"

namespace qv::testing {

class CloudflarePeer : public HTTPSPeer {
 public:
  // dir: a folder of the test's for the certificate.
  CloudflarePeer(const std::string& script, const std::string& dir) : HTTPSPeer(script, dir, "cf") {}
};

}  // namespace qv::testing
