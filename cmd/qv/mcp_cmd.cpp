/*
 * Runs an MCP server over the command's input and output, and also registers this program with an
 * agent or prints a prompt for connecting one. MCP checks the words, then ServeMCP gives the
 * server its backend: a named remote server, or the local daemon, which can also forward calls to
 * a paired machine. QvPath supplies the program path used by both the registration and the locally
 * made prompt. The DaemonClient is held by reference throughout, so it must outlive the server.
 */
#include "cmd/qv/mcp_cmd.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "cmd/qv/agents/agents.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/output.h"
#include "cmd/qv/run.h"
#include "cmd/qv/rows.h"
#include "core/api/agent_prompt.h"
#include "core/api/client.h"
#include "core/mcp/mcp.h"
#include "core/remotes/catalogue.h"

namespace qv::client {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInstalled = "/usr/local/bin/quorvane";

// This computer's daemon for the agent server: each call is a client of its
// own that carries the call's headers.
class LocalAPI final : public mcp::API {
 public:
  explicit LocalAPI(DaemonClient& c) : c_(c) {}
  base::Status Do(const mcp::Headers& headers, std::string_view method, std::string_view path,
                  const json::Value* in, json::Value* out) override {
    DaemonClient one = c_.WithHeaders(headers);
    return one.Do(method, path, in, out);
  }

 private:
  DaemonClient& c_;
};

base::Result<std::shared_ptr<mcp::API>> RemoteAPI(const std::string& name) {
  QV_ASSIGN(remotes::Remote r, remotes::Find(name));
  QV_ASSIGN(remotes::Client c, remotes::Client::New(r, nullptr));
  return std::shared_ptr<mcp::API>(std::make_shared<mcp::Remote>(std::move(c)));
}

// Accepts 1 to 40 letters, digits, dots, underscores and hyphens: box-2 passes, no/such fails on
// its slash. The cast matters because isalnum is undefined for negative char values.
bool MachineNameOK(const std::string& n) {
  if (n.empty() || n.size() > 40) return false;
  for (char ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-') return false;
  return true;
}

// A paired machine, reached through this computer's daemon.
base::Result<remotes::Client> MachineClient(const DaemonClient& dc, const std::string& name) {
  if (!MachineNameOK(name)) return remotes::AsErr(remotes::CatalogErr("QV-PAIR-007", {{"name", name}}));
  // The transport connects to the daemon's socket, so the host in the URL is never looked up. The
  // path is a prefix: a call to /v1/projects for box goes out as /v1/machines/box/v1/projects.
  return remotes::Client::NewForward("http://qvd/v1/machines/" + remotes::PathEscape(name),
                                     remotes::NewUnixTransport(dc.Socket()), NotRunningAt(dc.Socket()));
}

// MCP until the input ends: 0; 1 when it stops on an error or the named
// server can't be used.
int ServeMCP(DaemonClient& dc, const std::string& agent, const std::string& remote, int in, std::ostream& out,
             std::ostream& err) {
  mcp::Server s;
  if (!remote.empty()) {
    auto api = RemoteAPI(remote);
    if (!api) {
      PrintErr(false, err, api.error());
      return 1;
    }
    s.api = *api;
  } else {
    s.api = std::make_shared<LocalAPI>(dc);
    // Set only for the local daemon. With a named server it stays empty, and a tool call that
    // names a machine is then refused.
    s.On = [&dc](const std::string& name) -> base::Result<std::shared_ptr<mcp::API>> {
      QV_ASSIGN(remotes::Client c, MachineClient(dc, name));
      return std::shared_ptr<mcp::API>(std::make_shared<mcp::Remote>(std::move(c)));
    };
  }
  s.agent = agent;
  s.version = Version();
  s.Remote = remote;
  base::FdReader r(in);
  base::StringReader none("");
  // A negative descriptor means there is no input; the empty reader then ends the session at once.
  auto st = s.Serve(base::Context::Background(), in >= 0 ? static_cast<base::Reader&>(r) : none, out);
  if (!st) {
    err << "quorvane mcp: " << st.error().Message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

// If the program's own path can't be resolved, self stays empty and the installed path is the
// answer.
std::string QvPath() {
  std::error_code ec;
  std::string self;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path real = fs::canonical(exe, ec);
    if (!ec) self = real.string();
  }
  fs::path installed = fs::canonical(kInstalled, ec);
  // Resolved paths are compared, but the installed path is returned as written. If it is a link to
  // the running program, callers get the link and not its target.
  if ((ec || installed.string() != self) && !self.empty()) return self;
  return kInstalled;
}

namespace {

// Gives 2 for an agent it doesn't know and 1 when registering fails. An entry that already exists
// counts as success.
int AgentsAdd(bool json_mode, const std::string& id, std::ostream& out, std::ostream& err) {
  if (id != "claude-code") {
    err << "only claude-code for now\n";
    return 2;
  }
  auto r = agents::AddClaudeCode(agents::Env{}, QvPath());
  if (!r) {
    if (base::Is(r.error(), agents::ErrNotInstalled)) {
      err << "Claude Code (claude) was not found on your PATH, ~/.local/bin or ~/.claude/local.\n";
    } else {
      err << r.error().Message() << '\n';
    }
    return 1;
  }
  const bool already = *r;
  json::Value v = {{"agent", id}, {"server", agents::ServerName}, {"already", already}};
  return Done(json_mode, out, v, [&](std::ostream& o) {
    if (already) {
      o << "Claude Code already has Quorvane.\n";
    } else {
      o << "Added Quorvane to Claude Code. Restart Claude Code, then ask it to \"deploy this with Quorvane\".\n";
    }
  });
}

int AgentsPrompt(Cmd& c) {
  // The prompt made here is the fallback. It is replaced only when the daemon answers with a
  // string, so the command works without a daemon.
  json::Value rec = {{"prompt", api::AgentPrompt(QvPath())}};
  json::Value got;
  if (api::call::AgentPrompt(c.c, &got) && At(got, "prompt").is_string()) rec["prompt"] = got["prompt"];
  return c.Done(rec, [&](std::ostream& o) {
    // The daemon's text, line by line, with nothing a terminal would act on.
    const std::string text = Str(rec, "prompt");
    size_t start = 0;
    // The comparison includes the end so that the last line is printed without a newline after it:
    // for a, newline, b, start goes 0, 2, 4. Empty text prints one blank line.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      o << remotes::Printable(text.substr(start, nl - start)) << '\n';
      start = nl + 1;
    }
  });
}

// mcp: "--agent" and "--remote", each at most once and each with a value.
int MCP(Runner& r) {
  bool agent = false, remote = false;
  // Word 0 is mcp, so options sit at odd positions with their values after them. A lone --agent
  // has no word at i + 1 and ends in the usage text.
  for (size_t i = 1; i < r.n(); i += 2) {
    bool* seen = r.w[i] == "--agent" ? &agent : r.w[i] == "--remote" ? &remote : nullptr;
    if (!seen || *seen || i + 1 >= r.n()) return r.UsageOfWords();
    *seen = true;
  }
  std::string agent_name, remote_name;
  // The first loop has let through only the two options, so anything other than --agent is
  // --remote here.
  for (size_t i = 1; i + 1 < r.n(); i += 2) (r.w[i] == "--agent" ? agent_name : remote_name) = r.w[i + 1];
  return ServeMCP(r.dc, agent_name, remote_name, r.in, r.out, r.err);
}

}  // namespace

std::span<const Row> MCPRows() {
  // Static, because the returned span only points at the rows.
  static const Row rows[] = {
      {.forms = {"mcp ..."},
       .run = MCP,
       .help = {{"ai", 10,
         R"(  mcp [--agent <id>] | agents add claude-code   (the AI-tool connection on stdin and stdout; agents add: register it
                   with Claude Code))"}}},
      {.forms = {"agents prompt"},
       .run = Bare(AgentsPrompt),
       .help = {{"ai", 20,
         R"(  agents prompt   (a prompt that tells an AI agent how to connect itself))"}}},
      {{"agents add <id>"}, [](Runner& r) { return AgentsAdd(r.json, r.w[2], r.out, r.err); }},
  };
  return rows;
}

}  // namespace qv::client
