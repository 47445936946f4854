/*
 * Runs real programs through Command and Process and compares exit status, captured output and
 * error text with exact values. Most tests build a shell command with a small helper, change a
 * field or two and call Run; the cancel and parent-death tests use Start, because they need a pid
 * while the child still runs. Descendants this process cannot wait for are watched through /proc.
 * Some tests change state of the whole test process (an environment variable, the SIGPIPE
 * handling, the supplementary groups) and put it back after the run.
 */
#include "base/process.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/status.h"

namespace qv::base {
namespace {

using namespace std::chrono_literals;

// PATH is set here because inherit_env stays off, and the scripts need it to find sleep, head or
// grep.
Command Sh(std::string script) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::move(script)};
  c.env = {"PATH=/usr/bin:/bin"};
  c.out = Output::Capture(1 << 20);
  c.err = Output::Capture(1 << 20);
  return c;
}

// The process is gone, or a zombie nobody has reaped yet: either way it
// does not run any more.
bool Ended(pid_t pid) {
  // An unreadable stat file counts as a process that is gone.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one to trust. In "12 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (Ended(pid)) return true;
  // One last look after the deadline catches a process that ended during the final 10 ms sleep,
  // and makes a zero d still check once.
  return Ended(pid);
}

TEST(ExitInfo, CodesAndSignals) {
  struct Case {
    const char* script;
    int code, signal, status;
    const char* text;
  } cases[] = {
      {"exit 0", 0, 0, 0, "exit status 0"},
      {"exit 3", 3, 0, 3, "exit status 3"},
      {"exit 255", 255, 0, 255, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, 143, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, 137, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = Sh(c.script).Run(Context::Background());
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(r->exit.code, c.code) << c.script;
    EXPECT_EQ(r->exit.signal, c.signal) << c.script;
    EXPECT_EQ(r->exit.Status(), c.status) << c.script;
    EXPECT_EQ(r->exit.String(), c.text);
    EXPECT_EQ(r->exit.Success(), c.status == 0);
    EXPECT_TRUE(r->stopped.IsNil());
  }
  // The exit code sits in the second byte of the wait status, the signal in the low bits, so a
  // bare SIGSEGV (11) reads as killed by it and gives 139.
  EXPECT_EQ(ExitStatus(0x0100 * 7), 7);  // waitpid status of exit(7)
  EXPECT_EQ(ExitStatus(SIGSEGV), 128 + SIGSEGV);
}

TEST(Command, OutputCapsDropTheExcessAndNeverBlockTheChild) {
  // Three million bytes are far more than a pipe holds: if reading stopped at the 4-byte cap, head
  // would block and Run would hang. The two caps are separate, so the 10 bytes on stderr stay
  // whole.
  Command c = Sh("printf abcdefghij; printf 0123456789 >&2; head -c 3000000 /dev/zero");
  c.out = Output::Capture(4);
  c.err = Output::Capture(100);
  auto r = c.Run(Context::Background());
  ASSERT_TRUE(IsOk(r));
  EXPECT_TRUE(r->exit.Success());
  EXPECT_EQ(r->out, "abcd");
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "0123456789");
  EXPECT_FALSE(r->err_truncated);
}

TEST(Command, StdinDataEnvironmentAndFolder) {
  // At 3 MiB neither direction fits in a pipe. cat writes while it still reads, so input must be
  // fed and output drained together; the "end" tail proves the last bytes arrive.
  std::string big(3 << 20, 'x');
  big += "end";
  Command cat;
  cat.argv = {"cat"};  // found in our PATH
  cat.in = Input::Data(big);
  cat.out = Output::Capture(big.size());
  auto r = cat.Run(Context::Background());
  ASSERT_TRUE(IsOk(r));
  // Compared inside EXPECT_TRUE so that a failure prints the size, not megabytes of x.
  EXPECT_TRUE(r->out == big) << r->out.size();

  // A child that ignores its input does not hurt us (no SIGPIPE).
  Command t = Sh("exit 0");
  t.in = Input::Data(big);
  ASSERT_TRUE(t.Run(Context::Background()));

  Command env;
  env.argv = {"/usr/bin/env"};
  env.env = {"A=1", "B=two words"};
  env.out = Output::Capture(4096);
  r = env.Run(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "A=1\nB=two words\n") << "the child gets exactly the given environment";

  ::setenv("QV_PROCESS_TEST", "parent", 1);
  env.inherit_env = true;
  // The same key is in the inherited environment, so this checks that the given entry replaces it.
  env.env = {"QV_PROCESS_TEST=child"};
  r = env.Run(Context::Background());
  ::unsetenv("QV_PROCESS_TEST");
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("QV_PROCESS_TEST=child\n"), std::string::npos);
  EXPECT_EQ(r->out.find("QV_PROCESS_TEST=parent"), std::string::npos);
  EXPECT_NE(r->out.find("PATH="), std::string::npos);

  Command pwd = Sh("pwd");
  pwd.dir = "/proc";
  r = pwd.Run(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/proc\n");
}

TEST(Command, StartFailures) {
  struct Case {
    Command cmd;
    std::string want;
  };
  Command missing;
  missing.argv = {"/nonexistent/prog"};
  Command unknown;
  // Without a slash the name is searched for in PATH, which fails with a different message than
  // the path above.
  unknown.argv = {"qv-no-such-program"};
  Command baddir = Sh("true");
  baddir.dir = "/nonexistent";
  Case cases[] = {
      {missing, "process: fork/exec /nonexistent/prog: no such file or directory"},
      {unknown, "process: exec: \"qv-no-such-program\": executable file not found in $PATH"},
      {baddir, "process: chdir /nonexistent: no such file or directory"},
      {Command{}, "process: no command"},
  };
  for (const auto& c : cases) {
    auto r = c.cmd.Run(Context::Background());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Cancelling stops the whole group: the shell and the sleep it put in the
// background, also when they ignore SIGTERM.
TEST(Command, CancelKillsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds grace;
    int want_signal;
  } cases[] = {
      // A grace far longer than the test: SIGTERM itself must reach the
      // grandchild, not the SIGKILL that follows the grace.
      {"term", "sleep 1000 & echo $!; wait", 60000ms, SIGTERM},
      {"kill at once", "sleep 1000 & echo $!; wait", 0ms, SIGKILL},
      {"term ignored", "trap '' TERM; sleep 1000 & echo $!; wait", 200ms, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Command cmd = Sh(c.script);
    // A pipe lets the test read the background pid before it cancels. By the time the pid is
    // printed the trap is set, so the cancel cannot arrive ahead of it.
    cmd.out = Output::Pipe();
    cmd.kill_grace = c.grace;
    auto p = cmd.Start(ctx);
    ASSERT_TRUE(IsOk(p));
    Process& proc = **p;
    EXPECT_EQ(::getpgid(proc.Pid()), proc.Pid()) << "own process group";
    // Read byte by byte up to the newline: the background sleep holds the pipe open, so end of
    // file would not come.
    std::string line;
    char ch;
    while (::read(proc.Stdout().Get(), &ch, 1) == 1 && ch != '\n') line += ch;
    pid_t grandchild = std::stoi(line);
    ASSERT_EQ(::getpgid(grandchild), proc.Pid());
    auto t0 = Clock::now();
    cancel();
    auto r = proc.Wait();
    // 30s is below the 60s grace of the first case, so waiting out that grace fails here.
    EXPECT_LT(Clock::now() - t0, 30s);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(r->exit.signal, c.want_signal);
    EXPECT_TRUE(Is(r->stopped, ErrCanceled));
    EXPECT_TRUE(EndsWithin(grandchild, 5s)) << "grandchild " << grandchild << " still runs";
  }
}

TEST(Command, TimeoutAndLeftoverOutputHolders) {
  Command slow = Sh("sleep 1000");
  slow.timeout = 100ms;
  slow.kill_grace = 0ms;
  auto r = slow.Run(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit.signal, SIGKILL);
  EXPECT_TRUE(Is(r->stopped, ErrDeadlineExceeded));

  // The shell ends at once but its background sleep keeps the output pipe
  // open: Run returns after the wait delay instead of hanging with it.
  Command left = Sh("sleep 1000 & echo $!");
  left.wait_delay = 200ms;
  r = left.Run(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exit.Success());
  EXPECT_TRUE(r->stopped.IsNil());
  pid_t sleeper = std::stoi(r->out);
  // The child ended by itself, so nothing was stopped and the leftover sleep must still be alive.
  EXPECT_FALSE(Ended(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(Command, ChildStartsWithDefaultSignals) {
  // A daemon ignores SIGPIPE; its children must not inherit that.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = Sh("grep SigIgn /proc/self/status").Run(Context::Background());
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r);
  // The mask has one bit per signal; an inherited ignored SIGPIPE (13) would show as 1000 at its
  // end.
  EXPECT_EQ(r->out, "SigIgn:\t0000000000000000\n");
}

TEST(Command, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  struct Case {
    std::optional<std::vector<gid_t>> groups;
    const char* want;
  } cases[] = {
      {std::nullopt, "65534 65534 65534\n"},  // our groups are not passed on
      {std::vector<gid_t>{100, 65534}, "65534 65534 65534 100\n"},
  };
  // Give ourselves a supplementary group the child must not inherit.
  std::vector<gid_t> saved(static_cast<size_t>(::getgroups(0, nullptr)));
  ASSERT_GE(::getgroups(static_cast<int>(saved.size()), saved.data()), 0);
  gid_t extra = 4242;
  ASSERT_EQ(::setgroups(1, &extra), 0);
  for (const auto& c : cases) {
    // The unquoted echo joins the three outputs into one line. id -G lists the primary group
    // first, hence 65534 before 100 in the second case.
    Command id = Sh("echo $(id -u) $(id -g) $(id -G)");
    id.uid = 65534;
    id.gid = 65534;
    id.groups = c.groups;
    auto r = id.Run(Context::Background());
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(r->out, c.want) << r->err;
  }
  ::setgroups(saved.size(), saved.data());
}

// A child started by a process that then dies: only a child asked to end
// with its parent ends with it, also after it changed user.
TEST(Command, EndWithParentKillsTheChildWhenTheStarterDies) {
  struct Case {
    bool end_with_parent;
    bool as_nobody;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    if (c.as_nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(std::string(c.end_with_parent ? "ends with parent" : "outlives parent") +
                 (c.as_nobody ? ", as nobody" : ""));
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // A separate process starts the child, so that it can die while the test lives on to watch.
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      Command sleep;
      sleep.argv = {"/bin/sleep", "30"};
      sleep.end_with_parent = c.end_with_parent;
      if (c.as_nobody) sleep.uid = sleep.gid = 65534;
      auto proc = sleep.Start(Context::Background());
      pid_t pid = proc ? (*proc)->Pid() : -1;
      (void)!::write(p[1], &pid, sizeof pid);
      ::_exit(0);  // without waiting: the Process is never destroyed
    }
    ::close(p[1]);
    pid_t pid = -1;
    // With our write end closed, a starter that died before writing gives a short read here
    // instead of a hang.
    ASSERT_EQ(::read(p[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(p[0]);
    int st;
    // Once this returns the starter is dead, so the waits below measure from after its death.
    ASSERT_EQ(::waitpid(starter, &st, 0), starter);
    ASSERT_GT(pid, 0);
    if (c.end_with_parent) {
      EXPECT_TRUE(EndsWithin(pid, 5s));
    } else {
      // Waits the full 300 ms, as a child that is only slow to die would pass a single check.
      EXPECT_FALSE(EndsWithin(pid, 300ms));
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace qv::base
