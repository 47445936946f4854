// What the tools of the agent server share: the catalogue, the strict
// argument decoding and the shaping of answers. Text that comes from apps,
// their visitors, repositories or other machines reaches the agent only
// wrapped as untrusted data.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "core/mcp/mcp.h"

namespace qv::mcp {

using Json = base::json::Value;
using Handler = Outcome (*)(Server&, const Json& args);

struct ToolEntry {
  Json tool;  // {"name", "title", "description", "inputSchema", "annotations"}
  Handler handler = nullptr;
};

// The catalogue, built once.
struct Catalogue {
  std::vector<const ToolEntry*> tools;   // the 26 every caller gets
  std::vector<const ToolEntry*> master;  // the 7 owner tools
  std::map<std::string, const ToolEntry*> handlers, master_handlers;
  std::vector<std::string> app_master;  // owner tools app tokens also get
};
const Catalogue& Tools();
extern const char* const kInstructions;

// The members of a tool's arguments as its schema names them.
struct Args {
  Json v = Json::object();  // by the schema's own key
  bool Has(const char* k) const { return v.contains(k); }
  std::string S(const char* k) const;
  std::optional<bool> B(const char* k) const;
  bool True(const char* k) const { return B(k).value_or(false); }
  std::optional<int64_t> I(const char* k) const;
  std::optional<double> N(const char* k) const;
  std::vector<std::string> L(const char* k) const;
};
// Strict decoding against the tool's schema: unknown members and values
// of the wrong type are refused; names match without regard to letter
// case; null is an empty record.
bool DecodeArgs(std::string_view tool, const Json& raw, Args* out);

Json Untrusted(std::string_view text);
// Plain when it is a plain word, else wrapped.
Json WordOut(std::string_view text);
bool PlainWord(std::string_view text);
inline Outcome OK(Json v) { return {std::move(v), false}; }
Outcome BadArgs(std::string_view sentence);
Outcome Failure(const base::Err& err);
Json ErrOut(const Json& error);
Json ApprovalOut(const Json& approval);
Json JobOut(const Json& job);
Json ProjectOut(Server& s, const Json& project);
std::optional<Json> Signin(Server& s);
Json ToolResult(const Json& value, bool is_err);

// A project found by reference, or the outcome to answer at once.
struct Resolved {
  std::optional<Json> project;
  Outcome outcome;
};
Resolved Resolve(Server& s, const std::string& ref);
// Strict decoding, a non-empty project, then Resolve.
Resolved ProjectArg(Server& s, std::string_view tool, const Json& raw, Args* a, std::string_view usage);

std::string Str(const Json& v, const char* k);
bool Flag(const Json& v, const char* k);
const Json& At(const Json& v, const char* k);
std::string Esc(std::string_view segment);
std::string CleanPath(const std::string& p);
// " --to <Remote>" when the server works on another server.
std::string To(const Server& s);
std::string RemoteNote(const std::string& command);
std::string ProviderWord(const std::string& p);
// Adds where the user turns a sign-in provider on.
void ProviderWhere(Server& s, const std::string& provider, const std::string& dashboard, Json& out,
                   const std::string& app);
// Sets "approval_required" and gives the answer as a normal result.
Outcome Asked(Json out, const Json& approval);
bool AskIDOK(std::string_view id);

// The handlers.
#define QV_MCP_TOOL(n) Outcome n(Server&, const Json&)
QV_MCP_TOOL(ToolPublish); QV_MCP_TOOL(ToolStatus); QV_MCP_TOOL(ToolLogs); QV_MCP_TOOL(ToolOffline);
QV_MCP_TOOL(ToolMachines); QV_MCP_TOOL(ToolPublishOn); QV_MCP_TOOL(ToolStatusOn);
QV_MCP_TOOL(ToolDatabase); QV_MCP_TOOL(ToolBackend); QV_MCP_TOOL(ToolSQL); QV_MCP_TOOL(ToolUndo);
QV_MCP_TOOL(ToolKeys); QV_MCP_TOOL(ToolKeySet); QV_MCP_TOOL(ToolKeyRemove); QV_MCP_TOOL(ToolRequestKey);
QV_MCP_TOOL(ToolRequestGitToken);
QV_MCP_TOOL(ToolJobs); QV_MCP_TOOL(ToolDelete); QV_MCP_TOOL(ToolCapacity); QV_MCP_TOOL(ToolHealth);
QV_MCP_TOOL(ToolActivity); QV_MCP_TOOL(ToolApproval);
QV_MCP_TOOL(ToolBackups); QV_MCP_TOOL(ToolBackup); QV_MCP_TOOL(ToolRestore);
QV_MCP_TOOL(ToolResources); QV_MCP_TOOL(ToolDomain); QV_MCP_TOOL(ToolFrontdoor);
QV_MCP_TOOL(ToolTokens); QV_MCP_TOOL(ToolUpdate); QV_MCP_TOOL(ToolEmail); QV_MCP_TOOL(ToolWatch);
QV_MCP_TOOL(ToolBlocked); QV_MCP_TOOL(ToolUnblock); QV_MCP_TOOL(ToolAlerts);
#undef QV_MCP_TOOL

}  // namespace qv::mcp
