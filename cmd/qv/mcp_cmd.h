// Connecting AI coding agents: the MCP server on standard input and output,
// registering it with an agent, and the prompt an agent can follow itself.
#pragma once

#include <ostream>
#include <string>

namespace qv::client {

struct Cmd;
class DaemonClient;

// MCP until the input ends: 0; 1 when it stops on an error or the named
// server can't be used.
int ServeMCP(DaemonClient& dc, const std::string& agent, const std::string& remote, int in, std::ostream& out,
             std::ostream& err);
// The path an agent's entry runs: the installed path when that is this
// program, else this program's own resolved path.
std::string QvPath();
int AgentsAdd(bool json, const std::string& id, std::ostream& out, std::ostream& err);
int AgentsPrompt(Cmd& c);

}  // namespace qv::client
