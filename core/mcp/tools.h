// What the tools of the agent server share: the catalogue, the strict
// argument decoding and the shaping of answers. Text that comes from apps,
// their visitors, repositories or other machines reaches the agent only
// wrapped as untrusted data.
#pragma once

#include <initializer_list>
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

// A tool's entry: its schema from props (each a Prop or an Enum) and the
// members required, its annotations from hints ("R+D-O+": readOnly,
// destructive, idempotent, openWorld, each + or -; those not named are left
// out).
ToolEntry Entry(const char* name, const char* title, const char* hints, Json props,
                std::initializer_list<const char*> required, const char* description, Handler h);
Json Prop(const char* type, const char* description = nullptr);
Json Enum(std::initializer_list<const char*> values, const char* description = nullptr);
inline constexpr const char* kProject = "Project id, name or absolute path";

// Each family's tools, beside their handlers, in the order the catalogue
// lists them.
std::vector<ToolEntry> PublishTools();
ToolEntry MachinesTool();
std::vector<ToolEntry> BackupTools();
std::vector<ToolEntry> ManageTools();
ToolEntry AlertsTool();
std::vector<ToolEntry> ShieldTools();
std::vector<ToolEntry> OwnerTools();

}  // namespace qv::mcp
