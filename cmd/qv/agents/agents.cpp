/*
 * Registers this client with the agent by running the agent's own program and reading what it
 * prints. AddClaudeCode finds the program with Env::FindClaude, asks it for the entry, and adds
 * one when that request fails. Both runs go through RunAgent, which hands on this process's
 * environment with HOME and PATH taken from Env, so the search and the program that is run agree
 * on both.
 */
#include "cmd/qv/agents/agents.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace qv::agents {

using base::Err;

const Err ErrNotInstalled = base::New("not installed");
const Err ErrForeignEntry = base::New("an MCP server entry with this name exists and points elsewhere");

namespace {

std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // pw_dir points into buf, so it has to become a string before buf goes. A zero result with a
  // null res means the user has no entry.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

std::string HomeOf(const Env& e) { return e.Home.empty() ? UserHome() : e.Home; }

std::string PathOf(const Env& e) {
  if (!e.Path.empty()) return e.Path;
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

struct Ran {
  std::string output;
  Err err;
};

// The agent program with args; its standard output and error in one text.
Ran RunAgent(const Env& env, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> vars;
  // The inherited HOME and PATH are left out before the new ones are added; with two of a name,
  // the child's choice would be unclear.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("PATH=")) continue;
    vars.emplace_back(kv);
  }
  vars.push_back("HOME=" + HomeOf(env));
  vars.push_back("PATH=" + PathOf(env));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", base::New(std::string("agents: pipe: ") + std::strerror(errno))};
  base::Fd r(fds[0]), w(fds[1]);
  base::Command cmd;
  cmd.argv = {program};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(vars);
  cmd.out = base::Output::ToFd(w.Get());
  cmd.err = base::Output::ToFd(w.Get());
  auto p = cmd.Start(base::Context::Background());
  // The read loop ends when no write end is open. Keeping ours would make it wait forever, even
  // after the child exits.
  w.Reset();
  if (!p) return {"", p.error()};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(r.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after draining: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  auto res = (*p)->Wait();
  if (!res) return {out, res.error()};
  if (!res->exit.Success()) return {out, base::New(res->exit.String())};
  return {out, {}};
}

}  // namespace

std::optional<std::string> Env::FindClaude() const {
  std::vector<std::string> dirs;
  const std::string path = PathOf(*this);
  size_t start = 0;
  // With <=, an empty last piece is taken too: "/a::/b:" gives "/a", "", "/b" and "". The search
  // below skips the empty ones.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    dirs.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  const std::string home = HomeOf(*this);
  if (!home.empty()) {
    dirs.push_back(home + "/.local/bin");
    dirs.push_back(home + "/.claude/local");
  }
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    const std::string file = d + "/claude";
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111)) return file;
  }
  return std::nullopt;
}

base::Result<bool> AddClaudeCode(const Env& env, const std::string& client_path) {
  if (::geteuid() == 0) {
    return base::New("run this as yourself, not as root: the entry belongs in your Claude Code settings");
  }
  auto claude = env.FindClaude();
  if (!claude) return ErrNotInstalled;
  Ran got = RunAgent(env, *claude, {"mcp", "get", ServerName});
  if (!got.err) {
    // Both texts must be in the output for the entry to count as ours; otherwise it is reported as
    // foreign and left alone.
    if (got.output.find(client_path) != std::string::npos && got.output.find("mcp") != std::string::npos) return true;
    return base::WrapWith(ErrForeignEntry, ErrForeignEntry.Message() + ": " + base::TrimSpace(got.output));
  }
  Ran add = RunAgent(env, *claude,
                     {"mcp", "add", "--scope", "user", ServerName, "--", client_path, "mcp", "--agent", "claude-code"});
  if (add.err) return base::New("claude mcp add: " + add.err.Message() + ": " + base::TrimSpace(add.output));
  return false;
}

}  // namespace qv::agents
