// The text a user pastes into an AI coding agent so that the agent connects
// itself to this computer through the command-line program's MCP server.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// The prompt with cmd as the command-line program to run.
std::string AgentPrompt(std::string_view cmd);

}  // namespace qv::api
