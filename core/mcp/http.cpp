// The agent server over HTTP: one JSON-RPC message per POST, never a
// stream. Each request gets a Server of its own; what must outlive one
// request (the client each credential named, the machine's card) is kept
// here.
#include "core/api/grants.h"
#include "core/mcp/tools.h"

namespace qv::mcp {

namespace {

constexpr size_t kMaxClients = 256;
constexpr auto kCardLife = std::chrono::seconds(60);

// "Application/JSON ; charset=utf-8" becomes "application/json": parameters go first, then outer
// blanks, then capitals. Blank text gives an empty string.
std::string MediaType(std::string_view v) {
  std::string t(v.substr(0, v.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  size_t i = t.find_first_not_of(" \t");
  t = i == std::string::npos ? "" : t.substr(i);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

HTTP::Response Reply(int status, const Json& id, const std::variant<Json, Server::RPCError>& r) {
  Json v = {{"jsonrpc", "2.0"}, {"id", id}};
  if (const Json* result = std::get_if<Json>(&r)) {
    v["result"] = *result;
  } else {
    const auto& e = std::get<Server::RPCError>(r);
    v["error"] = {{"code", e.code}, {"message", e.message}};
  }
  return {status, {{"Content-Type", "application/json"}}, base::json::Marshal(v) + "\n"};
}

}  // namespace

HTTP::Response HTTP::Serve(const base::Context& ctx, const Request& r) {
  (void)ctx;
  if (r.method != "POST") return {405, {{"Allow", "POST"}}, ""};
  if (r.protocol) {
    bool known = false;
    for (std::string_view v : kHTTPVersions) known = known || v == *r.protocol;
    if (!known) return Reply(400, nullptr, Server::RPCError{-32600, "unsupported MCP-Protocol-Version " + *r.protocol});
  }
  if (!r.content_type || MediaType(*r.content_type) != "application/json") return {415, {}, ""};
  std::string body;
  char buf[16384];
  while (true) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return {400, {}, ""};
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after each piece, so an oversized body is dropped at most one buffer (16384 bytes)
    // past kMaxLine.
    if (body.size() > kMaxLine) return {413, {}, ""};
  }
  // A batch is recognised before parsing so that it gets its own message; further down an array
  // would count as a parse error.
  if (size_t i = body.find_first_not_of(" \t\r\n"); i != std::string::npos && body[i] == '[')
    return Reply(400, nullptr, Server::RPCError{-32600, "batches are not supported: send one message per request"});
  auto parsed = base::json::ParseStrict(body);
  const bool shaped = parsed && parsed->is_object() &&
                      (!parsed->contains("jsonrpc") || (*parsed)["jsonrpc"].is_string()) &&
                      (!parsed->contains("method") || (*parsed)["method"].is_string());
  if (!shaped) return Reply(400, nullptr, Server::RPCError{-32700, "parse error"});
  const Json& req = *parsed;
  // Without an id the message is a notification: it is accepted and goes no further.
  if (!req.contains("id")) return {202, {}, ""};
  const std::string method = Str(req, "method");
  // A client's answer: this server sends no requests, so nothing awaits it.
  if (method.empty() && (req.contains("result") || req.contains("error"))) return {202, {}, ""};
  const Json& id = req["id"];
  if (Str(req, "jsonrpc") != "2.0" || method.empty())
    return Reply(200, id, Server::RPCError{-32600, "invalid request"});

  // Made after the message has passed its checks, so a refused one costs no Server. made has to
  // outlive s.
  Made made = r.make();
  Server& s = *made.server;
  s.versions.assign(kHTTPVersions.begin(), kHTTPVersions.end());
  const auto now = Now ? Now() : std::chrono::steady_clock::now();
  {
    // The lock is released before Handle, so a slow call doesn't hold up other requests.
    std::lock_guard l(mu_);
    auto it = clients_.find(made.credential);
    s.SetClientName(it == clients_.end() ? "" : it->second);
    if (this_ && now - this_at_ < kCardLife) s.SetCard(*this_);
  }
  auto result = s.Handle(method, At(req, "params"));
  if (auto card = s.HeldCard()) {
    std::lock_guard l(mu_);
    // now was read before Handle and serves both age checks. A card stored at second 0 and handed
    // in at second 30 is not stored again, so it still runs out at second 60. When two requests
    // each bring a new card, the first to get here wins.
    if (!this_ || now - this_at_ >= kCardLife) {
      this_ = *card;
      this_at_ = now;
    }
  }
  if (method == "initialize" && std::holds_alternative<Json>(result)) {
    const std::string client = api::AgentName(s.ClientName());
    Remember(made.credential, client);
    // Remember has released mu_ by now, so the callback may call ClientOf or Forget, which lock it
    // themselves.
    if (r.initialized) r.initialized(Str(std::get<Json>(result), "protocolVersion"), client);
  }
  return Reply(200, id, result);
}

void HTTP::Remember(const std::string& credential, const std::string& client) {
  std::lock_guard l(mu_);
  // At 256 clients a new credential pushes out the entry at begin(), which need not be the oldest;
  // a known one is overwritten and pushes out none.
  if (!clients_.contains(credential) && clients_.size() >= kMaxClients) clients_.erase(clients_.begin());
  clients_[credential] = client;
}

void HTTP::Forget(const std::string& credential) {
  std::lock_guard l(mu_);
  clients_.erase(credential);
}

std::vector<std::string> HTTP::Credentials() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : clients_) out.push_back(k);
  return out;
}

// An unknown credential gives an empty string, as does one that was pushed out or forgotten.
std::string HTTP::ClientOf(const std::string& credential) {
  std::lock_guard l(mu_);
  auto it = clients_.find(credential);
  return it == clients_.end() ? "" : it->second;
}

}  // namespace qv::mcp
