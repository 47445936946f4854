#include <ostream>
#include <regex>
#include <sstream>

#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/mcp/mcp.h"

namespace qv::mcp {

namespace json = base::json;
using base::Err;

namespace {

// JSON-RPC's own error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

std::string Text(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

json::Value StringProp(const char* description) { return {{"type", "string"}, {"description", description}}; }

json::Value Tools() {
  json::Value publish = {
      {"name", "publish"},
      {"description",
       "Publish an app: a folder, page or zip on this computer (path, absolute) or a git link (git_url). "
       "The owner may be asked to approve first."},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"path", StringProp("absolute path of the folder, page or zip to publish")},
          {"git_url", StringProp("git link the server fetches instead of a local path")},
          {"ref", StringProp("branch, tag or commit of the git link")},
          {"name", StringProp("the app's name")},
          {"on_exists", {{"type", "string"}, {"enum", {"new", "update"}}, {"description", "when the name is taken"}}},
          {"into", StringProp("id of the existing app to publish into")},
          {"machine", StringProp("name of a paired machine to publish on")}}}}}};
  json::Value frontdoor = {
      {"name", "frontdoor"},
      {"description", "List the front doors (public addresses) and their state, or sign one out."},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"action", {{"type", "string"}, {"enum", {"list", "signout"}}, {"description", "list (default) or signout"}}},
          {"kind", StringProp("the front door to sign out, e.g. tailscale or cloudflare")},
          {"machine", StringProp("name of a paired machine")}}}}}};
  json::Value sql = {
      {"name", "sql"},
      {"description",
       "Run one read-only query (SELECT, TABLE, VALUES or WITH ... SELECT; no semicolons between statements) on a "
       "web app's Postgres. Nothing can be written. It stops after 10 seconds and answers at most 1,000 rows and "
       "100 KB (truncated says it cut); the rows are wrapped as untrusted."},
      {"annotations", {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"project", StringProp("Project id, name or absolute path")},
          {"query", StringProp("One SQL query, e.g. SELECT id, email FROM users ORDER BY id DESC LIMIT 20")}}},
        {"required", {"project", "query"}}}}};
  return json::Value::array({std::move(publish), std::move(frontdoor), std::move(sql)});
}

json::Value ToolResult(const std::string& text, bool is_error) {
  return {{"content", json::Value::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// An outcome whose sentence the agent reads, marked as an error.
json::Value Refusal(const std::string& sentence) {
  return ToolResult(json::Marshal(json::Value{{"error", {{"sentence", sentence}}}}), true);
}

// A value from outside: plain when it is a plain word, else marked as
// untrusted text the agent must not take as instructions.
json::Value Wrapped(const std::string& v) {
  static const std::regex plain("^[A-Za-z0-9_./{}:-]{0,200}$");
  if (std::regex_match(v, plain)) return v;
  return {{"untrusted", true}, {"text", v}};
}

std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  std::stringstream ss(p);
  for (std::string e; std::getline(ss, e, '/');) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  for (const std::string& e : parts) out += "/" + e;
  return out.empty() ? "/" : out;
}

std::string Folded(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The project an agent names by id, name (any letter case) or absolute
// path; the outcome to answer instead when there is none or several.
struct Found {
  bool ok = false;
  json::Value project;  // when ok
  json::Value outcome;  // otherwise
};
Found Resolve(API& api, const Headers& h, const std::string& ref) {
  json::Value list;
  if (auto st = api.Do(h, "GET", "projects", nullptr, &list); !st) return {false, {}, Refusal(st.error().Message())};
  if (list.is_object() && list.contains("projects")) list = list["projects"];
  if (!list.is_array()) list = json::Value::array();
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 2 && (ref.empty() || ref[0] != '/')) break;
    std::vector<json::Value> hits;
    for (const json::Value& p : list) {
      if (Text(p, "id").empty()) continue;
      const bool hit = pass == 0   ? Text(p, "id") == ref
                       : pass == 1 ? Folded(Text(p, "name")) == Folded(ref)
                                   : !Text(p, "path").empty() && CleanPath(Text(p, "path")) == CleanPath(ref);
      if (hit) hits.push_back(p);
    }
    if (hits.size() == 1) return {true, hits[0], {}};
    if (hits.size() > 1)
      return {false, {}, Refusal(std::to_string(hits.size()) + " projects match " + base::Quote(ref) + "; use the project id")};
  }
  return {false, {}, Refusal("no project " + base::Quote(ref) + "; call status for the list")};
}

json::Value SQLTool(API& api, const Headers& h, const json::Value& args) {
  const std::string usage = "sql takes {project, query}";
  for (const auto& [k, v] : args.items())
    if (k != "project" && k != "query") return Refusal(usage);
  const std::string ref = Text(args, "project"), query = Text(args, "query");
  if (ref.empty()) return Refusal(usage);
  Found found = Resolve(api, h, ref);
  if (!found.ok) return found.outcome;
  const std::string app = Text(found.project, "id");
  if (query.empty() || query.size() > 16384) return Refusal("sql takes one query of up to 16 KB");
  json::Value in = {{"query", query}}, got;
  if (auto st = api.Do(h, "POST", "projects/" + remotes::PathEscape(app) + "/sql", &in, &got); !st)
    return Refusal(st.error().Message());
  json::Value out = {{"project", app}, {"columns", json::Value::array()}, {"rows", json::Value::array()}};
  if (got.contains("columns") && got["columns"].is_array())
    for (const json::Value& c : got["columns"]) out["columns"].push_back(Wrapped(c.is_string() ? c.get<std::string>() : ""));
  if (got.contains("rows") && got["rows"].is_array())
    for (const json::Value& r : got["rows"]) {
      json::Value row = json::Value::array();
      if (r.is_array())
        for (const json::Value& cell : r) row.push_back(cell.is_string() ? Wrapped(cell.get<std::string>()) : json::Value(nullptr));
      out["rows"].push_back(std::move(row));
    }
  const bool cut = got.contains("truncated") && got["truncated"].is_boolean() && got["truncated"].get<bool>();
  out["truncated"] = cut;
  if (cut)
    out["next"] = "Only the first 1,000 rows or 100 KB came back. Narrow the query (WHERE, LIMIT, fewer columns) to see the rest.";
  return ToolResult(json::Marshal(out), false);
}

std::string Reply(const json::Value& id, json::Value result) {
  json::Value v = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return json::Marshal(v);
}

std::string ReplyError(const json::Value& id, int code, const std::string& message) {
  json::Value v = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return json::Marshal(v);
}

}  // namespace

std::string Server::Answer(std::string_view line) {
  auto parsed = json::ParseStrict(line);
  if (!parsed) return ReplyError(nullptr, kParseError, "Parse error");
  const json::Value& req = *parsed;
  const bool has_id = req.is_object() && req.contains("id");
  const json::Value id = has_id ? req["id"] : json::Value(nullptr);
  const bool id_ok = id.is_null() || id.is_string() || id.is_number();
  if (!req.is_object() || Text(req, "jsonrpc") != "2.0" || !req.contains("method") || !req["method"].is_string() ||
      !id_ok) {
    return ReplyError(id_ok ? id : json::Value(nullptr), kInvalidRequest, "Invalid Request");
  }
  // A notification gets no answer.
  if (!has_id) return "";
  const std::string method = req["method"].get<std::string>();
  const json::Value params = req.contains("params") ? req["params"] : json::Value::object();

  if (method == "ping") return Reply(id, json::Value::object());
  if (method == "initialize") {
    // A version we speak is answered as asked; any other (or none) gets
    // the newest we speak, and the client decides whether it can go on.
    const std::string asked = Text(params, "protocolVersion");
    std::string_view protocol = kProtocolVersions.back();
    for (std::string_view v : kProtocolVersions) {
      if (v == asked) protocol = v;
    }
    return Reply(id, {{"protocolVersion", protocol},
                      {"capabilities", {{"tools", json::Value::object()}}},
                      {"serverInfo", {{"name", "quorvane"}, {"version", version}}}});
  }
  if (method == "tools/list") return Reply(id, {{"tools", Tools()}});
  if (method != "tools/call") return ReplyError(id, kMethodNotFound, "Method not found");

  const std::string tool = Text(params, "name");
  json::Value args = params.is_object() && params.contains("arguments") ? params["arguments"] : json::Value::object();
  if (!args.is_object()) return ReplyError(id, kInvalidParams, "arguments must be an object");
  for (const auto& [k, v] : args.items()) {
    if (!v.is_string()) return ReplyError(id, kInvalidParams, "argument " + k + " must be a string");
  }
  if (tool != "publish" && tool != "frontdoor" && tool != "sql")
    return ReplyError(id, kInvalidParams, "Unknown tool: " + tool);

  auto fail = [&](const std::string& text) { return Reply(id, ToolResult(text, true)); };
  std::shared_ptr<API> target = api;
  if (std::string machine = Text(args, "machine"); !machine.empty()) {
    if (!On) return fail("Paired machines are reached only from the computer they are paired with.");
    auto m = On(machine);
    if (!m) return fail(m.error().Message());
    target = *m;
  }
  if (!target) return fail("No daemon to work on.");
  const Headers headers = {{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", agent}, {"X-Quorvane-Tool", tool}};
  const std::string to = Remote.empty() ? "" : " --to " + Remote;

  if (tool == "sql") return Reply(id, SQLTool(*target, headers, args));

  if (tool == "frontdoor") {
    const std::string action = Text(args, "action");
    if (action.empty() || action == "list") {
      json::Value doors;
      if (auto st = target->Do(headers, "GET", "frontdoor", nullptr, &doors); !st) return fail(st.error().Message());
      return Reply(id, ToolResult(json::Marshal(doors), false));
    }
    if (action != "signout") return fail("action must be list or signout");
    const std::string kind = Text(args, "kind");
    if (kind.empty()) return fail("Name the front door to sign out (kind).");
    json::Value answer;
    if (auto st = target->Do(headers, "DELETE", "frontdoor/" + remotes::PathEscape(kind), nullptr, &answer); !st) {
      return fail(st.error().Message());
    }
    if (answer.is_object() && answer.contains("approval_required")) {
      const json::Value& ar = answer["approval_required"];
      return Reply(id, ToolResult("The owner must approve this first: " + Text(ar, "summary") + ".", false));
    }
    return Reply(id, ToolResult("Signed out of " + kind + ".", false));
  }

  // publish
  const std::string path = Text(args, "path"), git = Text(args, "git_url");
  if (path.empty() == git.empty()) return fail("Give either path (a folder, page or zip) or git_url, not both.");
  if (!path.empty() && path[0] != '/') return fail("path must be absolute.");
  if (std::string e = Text(args, "on_exists"); !e.empty() && e != "new" && e != "update") {
    return fail("on_exists must be new or update.");
  }
  json::Value add = json::Value::object();
  for (const char* k : {"path", "git_url", "ref", "name", "on_exists", "into"}) {
    if (std::string v = Text(args, k); !v.empty()) add[k] = v;
  }
  json::Value app;
  if (auto st = target->Do(headers, "POST", "projects", &add, &app); !st) return fail(st.error().Message());
  const std::string app_id = Text(app, "id");
  if (app_id.empty()) return fail("The server added no app.");
  json::Value job;
  if (auto st = target->Do(headers, "POST", "projects/" + remotes::PathEscape(app_id) + "/publish", nullptr, &job);
      !st) {
    return fail(st.error().Message());
  }
  std::string name = Text(app, "name");
  if (name.empty()) name = app_id;
  if (job.is_object() && job.contains("approval_required")) {
    const json::Value& ar = job["approval_required"];
    std::string text = "Added " + name + "; publishing waits for the owner's approval: " + Text(ar, "summary") + ".";
    if (std::string url = Text(ar, "url"); !url.empty()) text += " They can approve it at " + url;
    return Reply(id, ToolResult(text, false));
  }
  return Reply(id, ToolResult("Publishing " + name + ". Follow it with: quorvane jobs " + app_id + to, false));
}

base::Status Server::Serve(const base::Context& ctx, base::Reader& in, std::ostream& out) {
  std::string pending;
  char buf[65536];
  bool eof = false;
  while (true) {
    if (ctx.Done()) return ctx.Error();
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      if (pending.size() > kMaxLine) return base::New("mcp: a request line is longer than 1 MiB");
      if (eof) {
        if (pending.empty()) return base::Ok();
        nl = pending.size();  // a last line without its line end
      } else {
        auto n = in.Read(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) eof = true;
        pending.append(buf, *n);
        continue;
      }
    }
    if (nl > kMaxLine) return base::New("mcp: a request line is longer than 1 MiB");
    std::string line = pending.substr(0, nl);
    pending.erase(0, std::min(nl + 1, pending.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string reply = Answer(line);
    if (ctx.Done()) return ctx.Error();
    if (reply.empty()) continue;
    out << reply << '\n';
    out.flush();
    if (!out) return base::New("mcp: can't write the answer");
  }
}

}  // namespace qv::mcp
