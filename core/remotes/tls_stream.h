// A TLS connection handed out as a plain descriptor: one end of a socket
// pair whose other end a pump thread carries over TLS, so stream code can
// treat every road alike.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace qv::remotes {

// ca_pem empty: the system's trusted certificates. The peer's name is
// checked against host.
base::Result<int> OpenTLSStream(const base::Context& ctx, const std::string& host, const std::string& port,
                                const std::string& ca_pem);

}  // namespace qv::remotes
