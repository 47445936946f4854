/*
 * Serves MCP as JSON-RPC, one message per line. Serve cuts the input into lines, Answer checks
 * each message's form, and Handle runs the method and, for a tool call, the catalogue's handler.
 * Handlers reach the daemon through Do, which adds headers naming the client and the tool, so
 * Handle stores those names before the calls that need them. The fields behind mu_ hold this
 * state, along with the machine card and the token flags that Machine learns from the daemon.
 */
#include <ostream>

#include "base/text.h"
#include "core/api/client.h"
#include "core/api/grants.h"
#include "core/mcp/tools.h"

namespace qv::mcp {

namespace {

// JSON-RPC's own error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The variant's type decides between "result" and "error", so a reply never has both.
std::string Reply(const Json& id, const std::variant<Json, Server::RPCError>& r) {
  Json v = {{"jsonrpc", "2.0"}, {"id", id}};
  if (const Json* result = std::get_if<Json>(&r)) {
    v["result"] = *result;
  } else {
    const auto& e = std::get<Server::RPCError>(r);
    v["error"] = {{"code", e.code}, {"message", e.message}};
  }
  return base::json::Marshal(v);
}

}  // namespace

std::string InstructionsFor(const std::string& machine_name) {
  std::string s = kInstructions;
  if (!machine_name.empty())
    s += " These tools act on the machine " + base::Quote(machine_name) + "; every result names its machine.";
  return s;
}

// This and the accessors below take mu_ themselves and return copies, so don't call them with mu_
// held.
std::string Server::ClientName() {
  std::lock_guard l(mu_);
  return client_;
}
void Server::SetClientName(std::string name) {
  std::lock_guard l(mu_);
  client_ = std::move(name);
}
bool Server::IsAppToken() {
  std::lock_guard l(mu_);
  return AppToken;
}
bool Server::IsMaster() {
  std::lock_guard l(mu_);
  return Master;
}
std::string Server::Tool() {
  std::lock_guard l(mu_);
  return tool_;
}
void Server::SetTool(std::string name) {
  std::lock_guard l(mu_);
  tool_ = std::move(name);
}
std::optional<Json> Server::HeldCard() {
  std::lock_guard l(mu_);
  return this_;
}
void Server::SetCard(Json card) {
  std::lock_guard l(mu_);
  this_ = std::move(card);
}

// Asks the daemon until one call succeeds, then answers from the held card. A failure isn't kept,
// so the next call tries again.
std::optional<Json> Server::Machine() {
  if (auto held = HeldCard()) return held;
  Json got;
  // Made without holding mu_, since Do takes it through ClientName and Tool.
  if (!api || !api::call::Machines(*this, &got)) return std::nullopt;
  std::lock_guard l(mu_);
  // An answer without a card is held as an empty object, which stops further asking; the machine's
  // name then reads as empty.
  this_ = At(got, "this").is_object() ? got["this"] : Json::object();
  // These only ever turn on: the daemon knows the caller better than the
  // one who made this server.
  if (Flag(got, "app_token")) AppToken = true;
  if (Flag(got, "master_token")) Master = true;
  return this_;
}

base::Status Server::Do(std::string_view method, std::string_view path, const Json* in, Json* out) {
  if (!api) return base::New("no daemon to work on");
  std::string client = ClientName();
  // The name given at initialize comes before the configured agent.
  const std::string name = api::AgentName(client.empty() ? agent : client);
  Headers h = {{"X-Quorvane-Ask-First", "1"}};
  if (!name.empty()) h.emplace_back("X-Quorvane-Agent", name);
  if (std::string t = Tool(); !t.empty()) h.emplace_back("X-Quorvane-Tool", t);
  return api->Do(h, method, path, in, out);
}

std::variant<Json, Server::RPCError> Server::Handle(std::string_view method, const Json& params) {
  if (method == "ping") return Json::object();
  if (method == "initialize") {
    std::string asked, client;
    if (params.is_object()) {
      asked = Str(params, "protocolVersion");
      client = Str(At(params, "clientInfo"), "name");
    }
    // Must come before Machine, whose daemon call should already carry this client's name.
    SetClientName(client);
    std::string machine;
    if (auto card = Machine()) machine = Str(*card, "name");
    // The asked version is echoed only if it is in the list in force; otherwise the client gets
    // the fallback. A non-empty versions replaces the built-in list.
    std::string chosen(kFallbackVersion);
    if (versions.empty()) {
      for (std::string_view v : kProtocolVersions)
        if (v == asked) chosen = asked;
    } else {
      for (const std::string& v : versions)
        if (v == asked) chosen = asked;
    }
    return Json{{"protocolVersion", chosen},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "quorvane"}, {"version", version}}},
                {"instructions", InstructionsFor(machine)}};
  }
  const Catalogue& cat = Tools();
  if (method == "tools/list") {
    // These flags reflect what Machine has learned so far, which is why initialize calls it even
    // though it only needs a name.
    const bool app = IsAppToken(), master = IsMaster();
    Json list = Json::array();
    for (const ToolEntry* e : cat.tools) {
      if (app && e->tool["name"] == "machines") continue;
      list.push_back(e->tool);
    }
    for (const ToolEntry* e : cat.master) {
      const std::string n = e->tool["name"].get<std::string>();
      const bool for_app = std::find(cat.app_master.begin(), cat.app_master.end(), n) != cat.app_master.end();
      // An app token sees just the master tools listed in app_master; other callers see them all
      // or none, by the master flag.
      if (app ? for_app : master) list.push_back(e->tool);
    }
    return Json{{"tools", std::move(list)}};
  }
  if (method != "tools/call") return RPCError{kMethodNotFound, "method not found: " + std::string(method)};

  if (!params.is_null() && !params.is_object()) return RPCError{kInvalidParams, "invalid params"};
  const Json& name_v = At(params, "name");
  if (!name_v.is_null() && !name_v.is_string()) return RPCError{kInvalidParams, "invalid params"};
  const std::string name = name_v.is_string() ? name_v.get<std::string>() : "";
  const ToolEntry* entry = nullptr;
  if (auto it = cat.master_handlers.find(name); it != cat.master_handlers.end()) {
    const bool for_app = std::find(cat.app_master.begin(), cat.app_master.end(), name) != cat.app_master.end();
    // Checked again here, as a client can call a tool it was never shown. A refused tool gets the
    // same answer as an unknown one.
    if (IsMaster() || (IsAppToken() && for_app)) entry = it->second;
  } else if (auto h = cat.handlers.find(name); h != cat.handlers.end()) {
    entry = h->second;
  }
  if (!entry) return RPCError{kInvalidParams, "unknown tool " + base::Quote(name)};
  Json args = At(params, "arguments");
  // Only missing arguments become an empty object; an explicit null reaches the handler as null,
  // which DecodeArgs also takes as none given.
  if (!params.is_object() || !params.contains("arguments")) args = Json::object();
  // Set before the handler runs, so that its daemon calls name this tool.
  SetTool(name);
  Outcome out = entry->handler(*this, args);
  // A handler that set "machine" itself keeps its value.
  if (out.value.is_object() && !out.value.contains("machine")) {
    auto card = Machine();
    out.value["machine"] = card ? Str(*card, "name") : "";
  }
  return ToolResult(out.value, out.is_err);
}

std::string Server::Answer(std::string_view line) {
  auto parsed = base::json::ParseStrict(line);
  // A missing member passes this test, but one of the wrong type doesn't: {"id":1} gets -32600
  // further down, while {"jsonrpc":2,"id":1} gets -32700 with a null id.
  const bool shaped = parsed && parsed->is_object() && (!parsed->contains("jsonrpc") || (*parsed)["jsonrpc"].is_string()) &&
                      (!parsed->contains("method") || (*parsed)["method"].is_string());
  if (!shaped) return Reply(nullptr, RPCError{kParseError, "parse error"});
  const Json& req = *parsed;
  // A notification is dropped, whatever else it says.
  if (!req.contains("id")) return "";
  const Json& id = req["id"];
  const std::string method = Str(req, "method");
  if (Str(req, "jsonrpc") != "2.0" || method.empty()) return Reply(id, RPCError{kInvalidRequest, "invalid request"});
  return Reply(id, Handle(method, At(req, "params")));
}

// Returns Ok only when the input ends with nothing left over; a reading or writing error, a
// cancelled context or an overlong line ends it with an error.
base::Status Server::Serve(const base::Context& ctx, base::Reader& in, std::ostream& out) {
  std::string pending;
  char buf[65536];
  bool eof = false;
  while (true) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      // Keeps a line that never ends from filling memory. The second test below is still needed,
      // as one read can bring both the excess and the line end.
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
    if (ctx.Done()) return ctx.Error();
    if (line.empty()) continue;
    std::string reply = Answer(line);
    // A reply finished after cancellation is dropped, not written.
    if (ctx.Done()) return ctx.Error();
    if (reply.empty()) continue;
    out << reply << '\n';
    // The client may be waiting for this reply before it sends more, so it can't stay in the
    // buffer.
    out.flush();
    if (!out) return base::New("mcp: can't write the answer");
  }
}

}  // namespace qv::mcp
