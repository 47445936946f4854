// Connecting AI coding agents: the MCP server on standard input and output,
// registering it with an agent, and the prompt an agent can follow itself.
#pragma once

#include <string>

namespace qv::client {

// The path an agent's entry runs: the installed path when that is this
// program, else this program's own resolved path.
std::string QvPath();

}  // namespace qv::client
