// A TLS connection handed out as a plain descriptor: one end of a socket
// pair whose other end a pump thread carries over TLS, so stream code can
// treat every road alike. The pump is a task of the caller's group, whose
// Close waits for it.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/task_group.h"

namespace qv::remotes {

// ca_pem empty: the system's trusted certificates. The peer's name is
// checked against host. After the caller closes its end, or once pumps is
// closed, what the caller wrote is still sent for up to flush_limit; then
// the connection goes. The pump runs on a task of pumps.
base::Result<int> OpenTLSStream(const base::Context& ctx, base::TaskGroup& pumps, const std::string& host,
                                const std::string& port, const std::string& ca_pem,
                                std::chrono::nanoseconds flush_limit = std::chrono::seconds(10));

}  // namespace qv::remotes
