// Runs the official MCP client's script (tests/mcp-client/client.mjs)
// against a daemon a test started, and reports what it printed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace qv::daemon::fixture {

inline constexpr const char* kNode = "/usr/bin/node";

// The folder of the client and its installed packages; empty when this
// machine has none (scripts/setup installs them) or no node.
inline std::string MCPClientDir() {
  const char* d = std::getenv("QV_MCP_CLIENT_DIR");
  if (!d || !*d || ::access(kNode, X_OK) != 0) return "";
  if (::access((std::string(d) + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), R_OK) != 0) return "";
  return d;
}

// The script with its settings; its checks are printed, and a failed one
// fails the test.
inline void DriveMCPClient(const nlohmann::json& settings, const std::string& home) {
  base::Command c;
  c.argv = {kNode, MCPClientDir() + "/client.mjs", settings.dump()};
  c.dir = MCPClientDir();
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + home};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = std::chrono::minutes(3);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  std::cout << "-- " << settings.value("caller", "") << " --\n" << r->out;
  EXPECT_TRUE(r->exit.Success()) << settings.value("caller", "") << ":\n" << r->out << r->err;
}

}  // namespace qv::daemon::fixture
