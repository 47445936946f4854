// A certificate of the machine identity, as the machines make it and the
// daemon's doors use it.
#pragma once

#include <string>

namespace qv::daemon {

// A certificate and its private key, PEM encoded.
struct TLSCert {
  std::string cert_pem;
  std::string key_pem;
};

}  // namespace qv::daemon
