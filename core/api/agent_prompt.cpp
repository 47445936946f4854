/*
 * Builds the prompt by walking a fixed template once and copying it out, with the product's name,
 * its short name and the caller's command put in where the placeholders stand.
 */
#include "core/api/agent_prompt.h"

namespace qv::api {
namespace {

// A new placeholder needs its own branch in AgentPrompt, or it is copied out as written. The test
// checks the template's exact size, so an edit here changes that number too.
constexpr std::string_view kTemplate =
    "Connect yourself to {name}, the app on this computer that puts my websites and apps online.\n"
    "\n"
    "1. Add a local MCP server named \"{slug}\" that runs this command over stdio, with no arguments beyond "
    "these:\n"
    "   {cmd} mcp\n"
    "   Use your own command for adding MCP servers if you have one:\n"
    "   - Claude Code: claude mcp add --scope user {slug} -- {cmd} mcp\n"
    "   - Codex: codex mcp add {slug} -- {cmd} mcp\n"
    "   - Gemini CLI: gemini mcp add --scope user {slug} {cmd} mcp\n"
    "   - GitHub Copilot CLI: copilot mcp add {slug} -- {cmd} mcp\n"
    "   Otherwise add it to your own MCP settings file (OpenCode, Cursor, Claude Desktop, VS Code, Zed and "
    "others each\n"
    "   have one) and keep everything already in that file.\n"
    "2. If you need a restart to load it, tell me so.\n"
    "3. Check that it works: use the {slug} \"status\" tool and tell me what it says.\n"
    "\n"
    "If you can't add MCP servers, use these terminal commands instead:\n"
    "   {cmd} status\n"
    "   {cmd} publish <folder>      (puts that folder online; run it again to update)\n"
    "   {cmd} offline <app>\n"
    "Never delete an app, change a domain or connect Cloudflare unless I ask you to.";

}  // namespace

std::string AgentPrompt(std::string_view cmd) {
  // One pass: what is put in is never scanned again.
  std::string out;
  std::string_view t = kTemplate;
  while (!t.empty()) {
    size_t open = t.find('{');
    // Without another brace, open is npos and substr takes the whole rest, so the tail is added
    // before the loop ends.
    out += t.substr(0, open);
    if (open == std::string_view::npos) break;
    t.remove_prefix(open);
    if (t.starts_with("{name}")) {
      out += "Quorvane";
      // The length of "{name}" with its braces; the number must match the text tested above it.
      t.remove_prefix(6);
    } else if (t.starts_with("{slug}")) {
      out += "quorvane";
      t.remove_prefix(6);
    } else if (t.starts_with("{cmd}")) {
      out += cmd;
      t.remove_prefix(5);
    } else {
      // A brace that starts no known placeholder is plain text. Dropping just this one byte keeps
      // the loop moving and still finds a placeholder right after it.
      out += '{';
      t.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace qv::api
