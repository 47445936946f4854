/*
 * Checks the prompt's text and its one-pass filling through AgentPrompt, then the route that
 * serves it, with and without a configured command and with a token.
 */
#include "core/api/agent_prompt.h"

#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

TEST(AgentPrompt, FillsTheTemplateOnce) {
  std::string p = AgentPrompt("/usr/local/bin/quorvane");
  // The template's own size, before replacement, is fixed.
  std::string raw = AgentPrompt("{cmd}");
  // Passing "{cmd}" as the command leaves that placeholder at its own size, so only the two names
  // change the length. Each is 8 characters in place of a 6-character placeholder, so 2 are taken
  // off per hit. The factor wraps around as an unsigned number, but the sum still comes out right.
  // The search minds case, so no hit is counted twice.
  size_t names = 0, slugs = 0;
  for (size_t i = raw.find("Quorvane"); i != std::string::npos; i = raw.find("Quorvane", i + 1)) ++names;
  for (size_t i = raw.find("quorvane"); i != std::string::npos; i = raw.find("quorvane", i + 1)) ++slugs;
  EXPECT_EQ(raw.size() + names * (6 - 8) + slugs * (6 - 8), 1077u);
  EXPECT_TRUE(p.starts_with("Connect yourself to Quorvane, the app on this computer"));
  EXPECT_NE(p.find("\n\n1. Add a local MCP server named \"quorvane\" that runs"), std::string::npos);
  EXPECT_NE(p.find("\n   /usr/local/bin/quorvane mcp\n"), std::string::npos);
  EXPECT_NE(p.find("\n   - Claude Code: claude mcp add --scope user quorvane -- /usr/local/bin/quorvane mcp\n"),
            std::string::npos);
  EXPECT_NE(p.find("\n   - Gemini CLI: gemini mcp add --scope user quorvane /usr/local/bin/quorvane mcp\n"),
            std::string::npos);
  EXPECT_NE(p.find("\n   /usr/local/bin/quorvane publish <folder>      (puts that folder online; run it again to "
                   "update)\n"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("\n   /usr/local/bin/quorvane offline <app>\nNever delete an app, change a domain or "
                          "connect Cloudflare unless I ask you to."));
  // The command has no brace, so one left over would be a placeholder that was not filled.
  EXPECT_EQ(p.find('{'), std::string::npos);
  // A command holding a placeholder keeps it.
  EXPECT_NE(AgentPrompt("x{name}").find("   x{name} mcp\n"), std::string::npos);
}

class PromptRoute : public testing::ServerTest {};

TEST_F(PromptRoute, AnswersWithTheConfiguredCommand) {
  testing::FakeBackend b;
  // An empty configured command must fall back to the bare "quorvane".
  for (auto [cmd, line] : {std::pair{"", "   quorvane status\n"},
                           {"/usr/local/bin/quorvane", "   /usr/local/bin/quorvane status\n"}}) {
    Config c = BaseConfig(&b);
    c.agent_command = cmd;
    StartWith(c);
    auto w = Call("GET", "/v1/agents/prompt", As(1000));
    EXPECT_EQ(w.status(), 200);
    Json v = w.json();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v["prompt"].get<std::string>().find(line), std::string::npos) << cmd;
    (void)server->Close();
    // Each round starts its own server with another command, so the old one is closed and dropped
    // first.
    server.reset();
  }
  // Even a token of kind "master" for the same user is refused.
  StartWith(BaseConfig(&b));
  Grant g;
  g.kind = "master";
  g.name = "root";
  EXPECT_EQ(Call("GET", "/v1/agents/prompt", WithGrant(As(1000), g)).status(), 403);
}

}  // namespace
}  // namespace qv::api
