/*
 * Tests the search for the agent's program with real files of various modes, and the registration
 * with a shell script in the program's place. The registration refuses to run as root, so
 * AddAsUser forks, gives up root in the child and sends the outcome back through a pipe as text.
 * The script keeps its entry and its log in the temporary folder, so the order of the steps in the
 * second test matters: each one starts from the entry the one before left.
 */
#include "cmd/qv/agents/agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace qv::agents {
namespace {

TEST(FindClaude, SearchOrderSkipsWhatCantRun) {
  qv::testing::TempDir tmp{"qv-agents"};
  tmp.Write("noexec/claude", "#!/bin/sh\n", 0644);
  // Makes "claude" itself a folder, which has execute bits but must not be taken for the program.
  tmp.Write("folder/claude/x", "");
  tmp.Write("good/claude", "#!/bin/sh\n", 0700);
  tmp.Write("other/claude", "#!/bin/sh\n", 0001);  // others' execute bit is enough
  tmp.Write("home/.local/bin/claude", "#!/bin/sh\n", 0755);
  tmp.Write("home2/.claude/local/claude", "#!/bin/sh\n", 0755);
  // none is never created, so a case that uses it as home can find the program through its path
  // alone.
  const std::string home = tmp / "home", home2 = tmp / "home2", none = tmp / "none";
  struct Case {
    std::string path, home;
    std::optional<std::string> want;
  } cases[] = {
      {tmp / "noexec" + "::" + tmp / "folder" + ":" + tmp / "good", none, tmp / "good/claude"},
      {tmp / "other" + ":" + tmp / "good", none, tmp / "other/claude"},
      {tmp / "noexec", home, home + "/.local/bin/claude"},
      {":" + tmp / "folder" + ":", home2, home2 + "/.claude/local/claude"},
      {tmp / "noexec", none, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ((Env{c.home, c.path}.FindClaude()), c.want) << c.path;
}

// Runs AddClaudeCode as an ordinary user in a child process: "already",
// "added" or the error's text.
std::string AddAsUser(const Env& env, const std::string& client) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "can't drop root";
    } else {
      auto r = AddClaudeCode(env, client);
      out = !r ? r.error().Message() : *r ? "already" : "added";
      if (!r && base::Is(r.error(), ErrForeignEntry)) out = "foreign: " + out;
      if (!r && base::Is(r.error(), ErrNotInstalled)) out = "not installed";
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Ends when the child exits and its write end closes, which works because the parent closed its
  // own copy above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return got;
}

TEST(AddClaudeCode, RegistersOnceAndLeavesForeignEntriesAlone) {
  qv::testing::TempDir tmp{"qv-agents"};
  ::chmod(tmp.path().c_str(), 0777);
  // A stand-in for the agent's program: `mcp get` prints the stored entry
  // (or fails when there is none), `mcp add` stores it; every run is logged.
  const std::string script =
      "#!/bin/sh\n"
      "echo \"HOME=$HOME $*\" >> " + tmp / "log" + "\n"
      "if [ \"$2\" = get ]; then [ -f " + tmp / "entry" + " ] || { echo 'No MCP server found'; exit 1; }; /bin/cat " +
      tmp / "entry" + "; exit 0; fi\n"
      "if [ -f " + tmp / "fail-add" + " ]; then echo '  scope refused  ' >&2; exit 3; fi\n"
      "echo \"quorvane: $6 $7 $8 $9\" > " + tmp / "entry" + "\n";
  tmp.Write("bin/claude", script, 0755);
  // Writable by all, because the script appends to it as the user the child became.
  tmp.Write("log", "", 0666);
  const Env env{tmp / "home", tmp / "bin"};
  const std::string client = "/opt/q/quorvane";

  if (::geteuid() != 0) GTEST_SKIP() << "the child must be able to become another user";
  EXPECT_EQ(AddClaudeCode(env, client).error().Message(),
            "run this as yourself, not as root: the entry belongs in your Claude Code settings");

  tmp.Write("fail-add", "", 0666);
  EXPECT_EQ(AddAsUser(env, client), "claude mcp add: exit status 3: scope refused");
  ::unlink((tmp / "fail-add").c_str());
  EXPECT_EQ(AddAsUser(env, client), "added");
  // In the add call $5 is the name, $6 is "--", $7 the client's path, $8 "mcp" and $9 "--agent";
  // the script stores $6 to $9, so "claude-code" is not in the entry.
  EXPECT_EQ(tmp.Read("entry"), "quorvane: -- /opt/q/quorvane mcp --agent\n");
  EXPECT_EQ(AddAsUser(env, client), "already");
  // Five runs: get and add for the refused try, get and add for the one that worked, and a lone
  // get once the entry was there. The call made as root left no line, as it returns before looking
  // for the program.
  EXPECT_EQ(tmp.Read("log"),
            "HOME=" + tmp / "home" + " mcp get quorvane\n"
            "HOME=" + tmp / "home" + " mcp add --scope user quorvane -- /opt/q/quorvane mcp --agent claude-code\n"
            "HOME=" + tmp / "home" + " mcp get quorvane\n"
            "HOME=" + tmp / "home" + " mcp add --scope user quorvane -- /opt/q/quorvane mcp --agent claude-code\n"
            "HOME=" + tmp / "home" + " mcp get quorvane\n");

  tmp.Write("entry", "quorvane: npx other-server\n", 0666);
  EXPECT_EQ(AddAsUser(env, client),
            "foreign: an MCP server entry with this name exists and points elsewhere: quorvane: npx other-server");
  EXPECT_EQ(tmp.Read("entry"), "quorvane: npx other-server\n");

  EXPECT_EQ(AddAsUser(Env{tmp / "nohome", tmp / "nobin"}, client), "not installed");
}

}  // namespace
}  // namespace qv::agents
