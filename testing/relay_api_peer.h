// The relay service's HTTPS interface of relay_api_peer.py on a loopback
// port, with a certificate made for the test; its key's pin is what a relay
// node's configuration names. Port() is 0 when it could not start.
#pragma once

#include <string>
#include <vector>

#include "testing/https_peer.h"

namespace qv::testing {

class RelayAPIPeer : public HTTPSPeer {
 public:
  // dir: a folder of the test's for the certificate. client_ca: when not
  // empty, client certificates chaining to it are read.
  RelayAPIPeer(const std::string& script, const std::string& dir, const std::string& client_ca = "")
      : HTTPSPeer(script, dir, "relay", client_ca.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{client_ca}) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
};

}  // namespace qv::testing
