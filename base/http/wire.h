// Small helpers the server, the client and the gateway's upstream calls
// share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace qv::http {

// The reason phrase sent on the status line; never empty.
std::string ReasonFor(int status);
// Whether a Connection header asks for the connection to end.
bool ConnectionClose(const Headers& h);
// "host:port", with brackets around an IPv6 host.
std::string HostPort(const std::string& host, bool v6, int port);
// Whether a call of the method may be sent again after a dropped connection.
inline bool Idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }
// Whether a call of the method carries a Content-Length even when empty.
inline bool WantsLength(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace qv::http
