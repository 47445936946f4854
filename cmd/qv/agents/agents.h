// Registering this client with an AI coding agent: finding the agent's own
// program and asking it to add (or confirm) an MCP entry that runs us.
#pragma once

#include <optional>
#include <string>

#include "base/err.h"
#include "base/result.h"

namespace qv::agents {

// Where the agent program is looked for and run. Empty fields mean the
// process's own HOME and PATH.
struct Env {
  std::string Home;
  std::string Path;

  // The agent program "claude": the first executable file of that name in
  // Path's folders, then ~/.local/bin, then ~/.claude/local.
  std::optional<std::string> FindClaude() const;
};

inline constexpr const char* ServerName = "quorvane";

extern const base::Err ErrNotInstalled;   // "not installed"
extern const base::Err ErrForeignEntry;   // the name is taken by another program

// Adds an entry that runs client_path; already is whether one was there.
base::Result<bool> AddClaudeCode(const Env& env, const std::string& client_path);

}  // namespace qv::agents
