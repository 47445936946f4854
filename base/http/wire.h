// Small helpers the server and the client share; internal to this folder.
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

}  // namespace qv::http
