// An AI agent's messages to the MCP server over HTTP, one JSON-RPC message
// per POST, down to the tools and their arguments, over a daemon that
// answers a few fixed calls.
//
// Every answer with a body is one JSON-RPC message: version 2.0, the id
// asked with, a result or an error. Arguments a tool's decoding takes name
// only members of its schema, each of the schema's type. What a tool asks
// of the daemon is a path whose arguments are escaped: no empty, "." or
// ".." segment, no second "?", no "#", nothing but the characters of an
// escaped path.
//
// Input: the MCP-Protocol-Version ("" for none), NUL, the body.
#include "base/json.h"
#include "base/text.h"
#include "core/mcp/mcp.h"
#include "core/mcp/tools.h"
#include "fuzz/fuzz.h"

namespace {

namespace mcp = qv::mcp;
namespace json = qv::base::json;
using Json = json::Value;

bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void CheckPath(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (!PathChar(path[i])) std::abort();
    if (path[i] == '%' && (i + 2 >= path.size() || !Hex(path[i + 1]) || !Hex(path[i + 2]))) std::abort();
  }
  size_t q = path.find('?');
  if (q != std::string_view::npos && path.find('?', q + 1) != std::string_view::npos) std::abort();
  std::string_view p = path.substr(0, q);
  for (size_t at = 0; at <= p.size();) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(at, slash - at);
    if (seg.empty() || seg == "." || seg == "..") std::abort();
    at = slash + 1;
  }
}

// The daemon: the card, one app, and an empty record for the rest.
class Daemon : public mcp::API {
 public:
  qv::base::Status Do(const mcp::Headers&, std::string_view method, std::string_view path, const Json*,
                      Json* out) override {
    CheckPath(path);
    if (!out) return qv::base::Ok();
    if (method == "GET" && path == "machines") {
      *out = Json{{"this", {{"name", "den"}}}};
    } else if (method == "GET" && path == "projects") {
      *out = Json::array({{{"id", "p1"}, {"name", "shop"}, {"state", "public"}}});
    } else if (path.starts_with("projects/p1") && path.find('/', 11) == std::string_view::npos) {
      *out = Json{{"id", "p1"}, {"name", "shop"}, {"state", "public"}};
    } else {
      *out = Json::object();
    }
    return qv::base::Ok();
  }
};

void CheckArgs(const Json& msg) {
  if (!msg.is_object() || mcp::Str(msg, "method") != "tools/call") return;
  const Json& params = mcp::At(msg, "params");
  const std::string name = mcp::Str(params, "name");
  const auto& cat = mcp::Tools();
  const mcp::ToolEntry* e = nullptr;
  if (auto it = cat.handlers.find(name); it != cat.handlers.end()) e = it->second;
  if (auto it = cat.master_handlers.find(name); it != cat.master_handlers.end()) e = it->second;
  if (!e) return;
  mcp::Args a;
  if (!mcp::DecodeArgs(name, mcp::At(params, "arguments"), &a)) return;
  const Json& props = mcp::At(mcp::At(e->tool, "inputSchema"), "properties");
  for (const auto& [k, v] : a.v.items()) {
    if (!props.is_object() || !props.contains(k)) std::abort();
    const std::string t = mcp::Str(props[k], "type");
    const bool ok = t == "string"    ? v.is_string()
                    : t == "boolean" ? v.is_boolean()
                    : t == "integer" ? v.is_number_integer()
                    : t == "number"  ? v.is_number()
                    : t == "array"   ? v.is_array()
                                     : false;
    if (!ok) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mcp::HTTP http;
  qv::fuzz::Fields f(data, size);
  std::string_view protocol = f.Next();
  std::string body(f.Rest());

  size_t at = 0;
  mcp::HTTP::Request r;
  r.method = "POST";
  if (!protocol.empty()) r.protocol = std::string(protocol);
  r.content_type = "application/json";
  r.read = [&](char* buf, size_t n) -> qv::base::Result<size_t> {
    size_t k = std::min(n, body.size() - at);
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return k;
  };
  const bool master = !body.empty() && body.back() == ' ';
  r.make = [master] {
    mcp::HTTP::Made m;
    m.server = std::make_unique<mcp::Server>(std::make_shared<Daemon>(), "", "1.0");
    m.server->Master = master;
    m.credential = "token:fuzz";
    return m;
  };
  auto msg = json::ParseStrict(body);
  if (msg) CheckArgs(*msg);
  mcp::HTTP::Response a = http.Serve(qv::base::Context::Background(), r);
  if (a.body.empty()) return 0;
  if (a.status == 415 || a.status == 413 || a.status == 405) return 0;
  auto v = json::ParseStrict(a.body);
  if (!v || !v->is_object() || mcp::Str(*v, "jsonrpc") != "2.0" || !v->contains("id")) std::abort();
  if (v->contains("result") == v->contains("error")) std::abort();
  // The id asked with, or null where the message could not be read.
  if (msg && msg->is_object() && msg->contains("id") && (*v)["id"] != (*msg)["id"] && !(*v)["id"].is_null())
    std::abort();
  return 0;
}
