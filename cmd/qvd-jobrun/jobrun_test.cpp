// Drives the real static job runner as a subprocess. The process-tree cases
// run inside a private PID namespace whose init is a forked copy of this
// test, so that "nothing survives" can be checked by listing /proc after the
// runner has gone, without any process of the machine in the way.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kBin = QV_JOBRUN_BIN;

const std::string kUsage =
    "usage: quorvane-jobrun -id <run> -t <seconds> -c <command>\n"
    "       quorvane-jobrun -id <run> -x -- <tool> [<arg>...]\n"
    "       quorvane-jobrun -end <run>\n";

std::vector<std::string> currentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  return env;
}

std::vector<std::string> withEnv(std::vector<std::string> env, const std::string& entry) {
  std::string name = entry.substr(0, entry.find('=') + 1);
  std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  env.push_back(entry);
  return env;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

struct Outcome {
  std::string status;  // "exit N", "signal N" or "timeout"
  std::string out;
  std::string err;
};

std::string statusText(int st) {
  if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "other";
}

// Starts the runner (or another program) with its output on pipes. Only
// async-signal-safe calls happen between fork and exec.
Child start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& input = "", const std::string& exe = kBin, bool closeStdin = false) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    if (closeStdin) {
      close(0);
    } else {
      dup2(in[0], 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(99);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::abort();
  close(in[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  return Child{pid, out[0], err[0]};
}

void drainInto(int fd, std::string& to) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) to.append(buf, static_cast<size_t>(n));
}

// Statuses of children reaped while waiting for another one (the namespace's
// init reaps whatever is handed to it).
std::map<pid_t, int>& reaped() {
  static std::map<pid_t, int> m;
  return m;
}

// Waits for the child and gathers its output. A survivor that still holds
// the pipes does not keep this waiting: output is read only while it flows.
// With reapAll, every other child that ends meanwhile is collected too.
Outcome finish(Child& c, int timeoutMs = 30000, bool reapAll = false) {
  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    drainInto(c.out, o.out);
    drainInto(c.err, o.err);
    int st = 0;
    if (auto it = reaped().find(c.pid); it != reaped().end()) {
      o.status = statusText(it->second);
      break;
    }
    pid_t r = waitpid(reapAll ? -1 : c.pid, &st, WNOHANG);
    if (r > 0) {
      reaped()[r] = st;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &st, 0);
      o.status = "timeout";
      break;
    }
    pollfd pf[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    poll(pf, 2, 5);
  }
  drainInto(c.out, o.out);
  drainInto(c.err, o.err);
  close(c.out);
  close(c.err);
  return o;
}

// Reads the child's standard output until it holds `word`.
bool awaitOutput(Child& c, std::string& seen, const std::string& word, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.find(word) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd pf = {c.out, POLLIN, 0};
    poll(&pf, 1, 10);
    drainInto(c.out, seen);
  }
  return true;
}

// Everything in the namespace except its init, with command lines.
std::string survivors() {
  std::string s;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == "1") continue;
    std::string cmd;
    int fd = open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY);
    if (fd >= 0) {
      drainInto(fd, cmd);
      close(fd);
    }
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    s += name + ":" + cmd + ";";
  }
  return s;
}

std::string pack(const std::vector<std::string>& v) {
  std::string s;
  for (auto& f : v) s += std::to_string(f.size()) + ":" + f;
  return s;
}

std::vector<std::string> unpack(const std::string& s) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < s.size()) {
    size_t colon = s.find(':', i);
    size_t n = std::stoul(s.substr(i, colon - i));
    v.push_back(s.substr(colon + 1, n));
    i = colon + 1 + n;
  }
  return v;
}

bool unsharePid() {
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mountProc() { return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0; }

constexpr int kNoNamespace = 90;

// Runs `scenario` as init of a fresh PID namespace with its own /proc and
// returns what it reported. Leaving the namespace kills whatever is left in
// it, so a failing case cannot leak processes onto the machine.
std::vector<std::string> inPidNamespace(const std::function<std::vector<std::string>()>& scenario,
                                        std::string& skip) {
  int res[2];
  if (pipe(res) != 0) std::abort();
  fflush(nullptr);
  pid_t c = fork();
  if (c == 0) {
    close(res[0]);
    if (!unsharePid()) _exit(kNoNamespace);
    pid_t g = fork();
    if (g == 0) {
      if (!mountProc()) _exit(kNoNamespace);
      std::string s = pack(scenario());
      if (write(res[1], s.data(), s.size()) < 0) _exit(98);
      _exit(0);
    }
    close(res[1]);
    int st = 0;
    waitpid(g, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 97);
  }
  close(res[1]);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(res[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(res[0]);
  int st = 0;
  waitpid(c, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == kNoNamespace) {
    skip = "cannot make a PID namespace with its own /proc here";
    return {};
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "namespace init ended with " << statusText(st);
  return unpack(s);
}

// A temporary folder that goes with the test, however the test ends.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/qv-jobrun-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

#define SKIP_UNLESS_ROOT()                                                          \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a private PID namespace"

#define RUN_IN_NAMESPACE(var, ...)                         \
  std::string skip_;                                        \
  auto var = inPidNamespace(__VA_ARGS__, skip_);            \
  if (!skip_.empty()) GTEST_SKIP() << skip_;                \
  ASSERT_FALSE(var.empty())

TEST(JobRunBinary, IsStaticAndSmall) {
  Child c = start({"ldd", kBin}, currentEnv(), "", "/usr/bin/ldd");
  Outcome o = finish(c);
  EXPECT_THAT(o.out + o.err, HasSubstr("not a dynamic executable"));
  EXPECT_LT(fs::file_size(kBin), 1536u * 1024) << "the runner has grown large";
  // A static program that looks up users or hosts still loads the NSS
  // modules of the image it runs in.
  std::string bin;
  int fd = open(kBin.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  drainInto(fd, bin);
  close(fd);
  EXPECT_EQ(bin.find("nsswitch.conf"), std::string::npos);
  EXPECT_EQ(bin.find("libnss_"), std::string::npos);
}

struct FormCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string err;
};

// Argument checks come before anything is started, so these need no
// namespace. Every malformed line gives 2 and exactly the usage text.
TEST(JobRunForms, ArgumentsAreCheckedByPosition) {
  const std::string r64(64, 'a');
  const std::vector<FormCase> cases = {
      {"no arguments", {}, 2, kUsage},
      {"end without run", {"-end"}, 2, kUsage},
      {"end with extra word", {"-end", "r", "x"}, 2, kUsage},
      {"end with 65-byte run", {"-end", r64 + "a"}, 2, kUsage},
      {"end with a dot in the run", {"-end", "a.b"}, 2, kUsage},
      {"end with empty run", {"-end", ""}, 2, kUsage},
      {"tool without tool", {"-id", "r", "-x", "--"}, 2, kUsage},
      {"tool with empty tool", {"-id", "r", "-x", "--", ""}, 2, kUsage},
      {"tool without --", {"-id", "r", "-x", "sh", "-c"}, 2, kUsage},
      {"tool with bad run", {"-id", "r/1", "-x", "--", "true"}, 2, kUsage},
      {"job with 0 seconds", {"-id", "r", "-t", "0", "-c", "true"}, 2, kUsage},
      {"job with word seconds", {"-id", "r", "-t", "ten", "-c", "true"}, 2, kUsage},
      {"job with negative seconds", {"-id", "r", "-t", "-5", "-c", "true"}, 2, kUsage},
      {"job with signed seconds", {"-id", "r", "-t", "+5", "-c", "true"}, 2, kUsage},
      {"job with overflowing seconds", {"-id", "r", "-t", "99999999999999999999", "-c", "true"}, 2, kUsage},
      {"job with seventh argument", {"-id", "r", "-t", "5", "-c", "true", "x"}, 2, kUsage},
      {"job with swapped flags", {"-id", "r", "-c", "true", "-t", "5"}, 2, kUsage},
      {"job with empty run", {"-id", "", "-t", "5", "-c", "true"}, 2, kUsage},
      {"unknown flag", {"-v"}, 2, kUsage},
      {"end of a run with nothing left", {"-end", r64}, 0, ""},
      {"job with the longest run id", {"-id", r64, "-t", "5", "-c", "exit 4"}, 4, ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"started-as-something-else"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Child c = start(args, currentEnv());
    Outcome o = finish(c);
    EXPECT_EQ(o.status, "exit " + std::to_string(tc.code)) << tc.name;
    EXPECT_EQ(o.err, tc.err) << tc.name;
    EXPECT_EQ(o.out, "") << tc.name;
  }
}

class JobRunLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-jobrun-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/nosh");
    fs::create_symlink("/usr/bin/printf", dir_ + "/nosh/printf");
    int fd = open((dir_ + "/garbage").c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x01\x02not a program", 15), 15);
    close(fd);
    fd = open((dir_ + "/plain").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

struct LookupCase {
  std::string name;
  std::vector<std::string> args;
  bool noSh;  // PATH holds only printf
  std::string input;
  std::string code;
  std::string out;
  std::string err;
};

// How the job's command and the tool are found and started, what they get
// as input, and the messages of what cannot be run.
TEST_F(JobRunLookup, CommandsAndToolsStartAsWritten) {
  const std::string job = "r1";
  const std::vector<LookupCase> cases = {
      {"without sh the words run directly", {"-id", job, "-t", "5", "-c", "printf %s-%s a b"}, true, "", "exit 0", "a-b", ""},
      {"without sh blanks are sh not found", {"-id", job, "-t", "5", "-c", " \t "}, true, "", "exit 127", "",
       "quorvane-jobrun: sh: not found\n"},
      {"without sh an unknown word is not found", {"-id", job, "-t", "5", "-c", "nosuch -l /"}, true, "", "exit 127", "",
       "quorvane-jobrun: nosuch: not found\n"},
      {"with sh blanks are a no-op", {"-id", job, "-t", "5", "-c", "   "}, false, "", "exit 0", "", ""},
      {"with sh the command is shell text", {"-id", job, "-t", "5", "-c", "echo $0 $((1+2))"}, false, "", "exit 0", "sh 3\n", ""},
      {"the job reads /dev/null", {"-id", job, "-t", "5", "-c", "cat"}, false, "data", "exit 0", "", ""},
      {"the tool reads the runner's input", {"-id", job, "-x", "--", "cat"}, false, "data", "exit 0", "data", ""},
      {"tool arguments pass unchanged", {"-id", job, "-x", "--", "printf", "%s|", "a b", "", "-end"}, false, "", "exit 0",
       "a b||-end|", ""},
      {"tool gets its name as written", {"-id", job, "-x", "--", "sh", "-c", "echo $0"}, false, "", "exit 0", "sh\n", ""},
      {"tool exit status passes through", {"-id", job, "-x", "--", "sh", "-c", "exit 7"}, false, "", "exit 7", "", ""},
      {"unknown tool", {"-id", job, "-x", "--", "nosuch"}, false, "", "exit 127", "", "nosuch: not found\n"},
      {"tool path that is not executable", {"-id", job, "-x", "--", "PLAIN"}, false, "", "exit 127", "", "PLAIN: not found\n"},
      {"tool that cannot start", {"-id", job, "-x", "--", "GARBAGE"}, false, "", "exit 126", "",
       "GARBAGE: can't run: start GARBAGE: exec format error\n"},
      {"job that cannot start", {"-id", job, "-t", "5", "-c", "GARBAGE x"}, true, "", "exit 126", "",
       "quorvane-jobrun: can't run the job: start GARBAGE: exec format error\n"},
  };
  auto subst = [&](std::string s) {
    for (auto [from, to] : {std::pair{"PLAIN", dir_ + "/plain"}, std::pair{"GARBAGE", dir_ + "/garbage"}}) {
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, std::strlen(from), to);
    }
    return s;
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"quorvane-jobrun"};
    for (auto& a : tc.args) args.push_back(subst(a));
    auto env = currentEnv();
    if (tc.noSh) env = withEnv(env, "PATH=" + dir_ + "/nosh");
    Child c = start(args, env, tc.input);
    Outcome o = finish(c);
    EXPECT_EQ(o.status, tc.code) << tc.name;
    EXPECT_EQ(o.out, tc.out) << tc.name;
    EXPECT_EQ(o.err, subst(tc.err)) << tc.name;
  }
}

// Started with descriptor 0 closed, the runner opens /dev/null into that
// slot; the job must still get it as its input rather than no input at all.
TEST(JobRunInput, JobGetsDevNullWhenRunnerHasNoInput) {
  Child c = start({"quorvane-jobrun", "-id", "in1", "-t", "5", "-c", "readlink /proc/self/fd/0 && cat"}, currentEnv(),
                  "", kBin, true);
  Outcome o = finish(c);
  EXPECT_EQ(o.status, "exit 0") << o.err;
  EXPECT_EQ(o.out, "/dev/null\n");
}

// The command gets exactly one mark, after the runner's own entries in
// their order; an inherited mark is replaced, a look-alike name is kept.
TEST(JobRunMark, ReplacesInheritedMark) {
  std::vector<std::string> env = {"A=1", "QUORVANE_JOB_RUN=old", "QUORVANE_JOB_RUNX=keep", "PATH=/usr/bin:/bin",
                                  "QUORVANE_JOB_RUN=older", "B=2"};
  Child c = start({"quorvane-jobrun", "-id", "new_Run-1", "-x", "--", "env"}, env);
  Outcome o = finish(c);
  EXPECT_EQ(o.status, "exit 0");
  EXPECT_EQ(o.out, "A=1\nQUORVANE_JOB_RUNX=keep\nPATH=/usr/bin:/bin\nB=2\nQUORVANE_JOB_RUN=new_Run-1\n");
}

struct TreeCase {
  std::string name;
  std::vector<std::string> args;
  std::string code;
  std::string out;
};

// Runs the runner inside the namespace and lists what is left once it is
// gone. The runner's unreaped zombies would show up there too, since the
// namespace's init does not collect them.
std::vector<std::string> runAndList(const std::vector<std::string>& args) {
  Child c = start(args, currentEnv());
  Outcome o = finish(c);
  return {o.status, o.out, o.err, survivors()};
}

TEST(JobRunTree, NothingOutlivesTheRun) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const std::string dir = tmp.path;
  // A program whose name holds spaces and parentheses, as a stat line shows it.
  const std::string odd = dir + "/x) 1 (y";
  fs::copy_file("/bin/sleep", odd);
  fs::permissions(odd, fs::perms::owner_all);
  const std::string pidfile = dir + "/daemon.pid";
  const std::vector<TreeCase> cases = {
      {"exit status", {"-t", "30", "-c", "exit 3"}, "exit 3", ""},
      {"killed by its own SIGTERM", {"-t", "30", "-c", "kill -TERM $$"}, "exit 143", ""},
      {"background child", {"-t", "30", "-c", "sleep 100 & echo started"}, "exit 0", "started\n"},
      {"time limit", {"-t", "1", "-c", "sleep 100 & sleep 100"}, "exit 137", ""},
      {"double-forked daemon in its own session",
       {"-t", "30", "-c",
        "(setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 100' &); "
        "while [ ! -s " + pidfile + " ]; do sleep 0.01; done; echo up"},
       "exit 0", "up\n"},
      {"odd process name", {"-t", "30", "-c", "'" + odd + "' 100 & exit 5"}, "exit 5", ""},
      {"grandchildren in a new process group", {"-t", "30", "-c", "setsid sleep 100 & sleep 0.2; exit 0"}, "exit 0", ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"quorvane-jobrun", "-id", "tree1"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    RUN_IN_NAMESPACE(got, [&] { return runAndList(args); });
    ASSERT_EQ(got.size(), 4u) << tc.name;
    EXPECT_EQ(got[0], tc.code) << tc.name << "\nstderr: " << got[2];
    EXPECT_EQ(got[1], tc.out) << tc.name;
    EXPECT_EQ(got[3], "") << tc.name << ": left behind";
  }
}

// A stop signal ends the run whatever became of the command, and only after
// the whole tree is gone.
TEST(JobRunTree, StopSignalsEndTheRunWith137) {
  SKIP_UNLESS_ROOT();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    RUN_IN_NAMESPACE(got, [&]() -> std::vector<std::string> {
      // The command ignores the signals itself, so only the runner's kill
      // loop can end it.
      Child c = start({"quorvane-jobrun", "-id", "stop1", "-t", "60", "-c",
                       "trap '' TERM INT HUP; sleep 100 & echo ready; while :; do sleep 1; done"},
                      currentEnv());
      std::string seen;
      if (!awaitOutput(c, seen, "ready")) return {"never ready", "", "", ""};
      kill(c.pid, sig);
      Outcome o = finish(c);
      return {o.status, seen + o.out, o.err, survivors()};
    });
    EXPECT_EQ(got[0], "exit 137") << strsignal(sig) << "\nstderr: " << got[2];
    EXPECT_EQ(got[3], "") << strsignal(sig) << ": left behind";
  }
}

// As the main process of a container the runner is the namespace's init:
// signals from outside reach it only because it takes them itself.
TEST(JobRunTree, WorksAsInitOfItsNamespace) {
  SKIP_UNLESS_ROOT();
  struct Case {
    std::string command;
    bool term;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exit 3", false, "exit 3"},
      {"sleep 100 & echo ready; sleep 100", true, "exit 137"},
  };
  for (const auto& tc : cases) {
    int res[2];
    ASSERT_EQ(pipe(res), 0);
    fflush(nullptr);
    pid_t c = fork();
    if (c == 0) {
      close(res[0]);
      if (!unsharePid()) _exit(kNoNamespace);
      int out[2];
      if (pipe(out) != 0) _exit(98);
      pid_t g = fork();
      if (g == 0) {
        if (!mountProc()) _exit(kNoNamespace);
        dup2(out[1], 1);
        execl(kBin.c_str(), "quorvane-jobrun", "-id", "init1", "-t", "60", "-c", tc.command.c_str(), nullptr);
        _exit(99);
      }
      close(out[1]);
      fcntl(out[0], F_SETFL, O_NONBLOCK);
      Child runner{g, out[0], open("/dev/null", O_RDONLY)};
      std::string seen;
      if (tc.term) {
        if (!awaitOutput(runner, seen, "ready")) kill(g, SIGKILL);
        kill(g, SIGTERM);
      }
      std::string s = finish(runner).status;
      if (write(res[1], s.data(), s.size()) < 0) _exit(98);
      _exit(0);
    }
    close(res[1]);
    std::string got;
    drainInto(res[0], got);
    close(res[0]);
    int st = 0;
    waitpid(c, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == kNoNamespace) GTEST_SKIP() << "cannot make a PID namespace here";
    EXPECT_EQ(got, tc.want) << tc.command;
  }
}

bool alive(pid_t pid) { return reaped().count(pid) == 0 && kill(pid, 0) == 0; }

// Whether pid runs exe within ten seconds. Between its fork and its exec a
// child still carries its parent's environment, so -end can't know it for a
// marked one yet; on a busy machine that gap is long enough to matter.
bool awaitExec(pid_t pid, const std::string& exe) {
  char want[PATH_MAX];
  if (realpath(exe.c_str(), want) == nullptr) return false;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 1000; ++i) {
    char got[PATH_MAX];
    ssize_t n = readlink(link.c_str(), got, sizeof got - 1);
    if (n > 0) {
      got[n] = '\0';
      if (std::strcmp(got, want) == 0) return true;
    }
    usleep(10000);
  }
  return false;
}

std::vector<std::string> marked(const std::string& run) { return withEnv(currentEnv(), "QUORVANE_JOB_RUN=" + run); }

// -end finds a runner by its command line and stray processes by the mark,
// leaves other runs and unmarked processes alone, and does not take itself
// for part of the run even when it carries the mark.
TEST(JobRunEnd, EndsWhatTheRunLeftBehind) {
  SKIP_UNLESS_ROOT();
  RUN_IN_NAMESPACE(got, []() -> std::vector<std::string> {
    // Started as the daemon starts it in a sandbox. Its command does not
    // ignore SIGTERM: were the runner not found as a runner, the leader's
    // death by -end's SIGTERM would make it answer 143 instead of 137.
    Child runner = start({"/.quorvane/jobrun", "-id", "end1", "-t", "60", "-c", "sleep 100 & echo ready; wait"},
                         currentEnv());
    Child stray = start({"sleep", "100"}, marked("end1"), "", "/bin/sleep");
    Child other = start({"sleep", "100"}, marked("end2"), "", "/bin/sleep");
    Child plain = start({"sleep", "100"}, currentEnv(), "", "/bin/sleep");
    std::string seen;
    if (!awaitOutput(runner, seen, "ready")) return {"never ready"};
    for (const Child* c : {&stray, &other, &plain})
      if (!awaitExec(c->pid, "/bin/sleep")) return {"a sleep never started"};
    Child ender = start({"quorvane-jobrun", "-end", "end1"}, marked("end1"));
    Outcome e = finish(ender, 30000, true);
    Outcome r = finish(runner, 30000, true);
    Outcome s = finish(stray, 30000, true);
    std::string left = std::string(alive(other.pid) ? "other " : "") + (alive(plain.pid) ? "plain" : "");
    kill(other.pid, SIGKILL);
    kill(plain.pid, SIGKILL);
    return {e.status, e.out + e.err, r.status, s.status, left};
  });
  ASSERT_EQ(got.size(), 5u) << got[0];
  EXPECT_EQ(got[0], "exit 0");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], "exit 137") << "the runner stops its run on -end's SIGTERM";
  EXPECT_EQ(got[3], "signal 15");
  EXPECT_EQ(got[4], "other plain") << "only the named run is touched";
}

// What shrugs off SIGTERM is killed in the kill phase; what stays a zombie
// under a parent that never reaps it is counted, and -end gives up with 1.
TEST(JobRunEnd, KillsWhatIgnoresTermAndReportsWhatStays) {
  SKIP_UNLESS_ROOT();
  RUN_IN_NAMESPACE(got, []() -> std::vector<std::string> {
    Child stubborn = start({"sh", "-c", "trap '' TERM; exec sleep 100"}, marked("stuck1"), "", "/bin/sh");
    // The marked child ignores SIGTERM; its parent turns into a sleep that
    // never collects it once it is killed.
    Child keeper = start({"sh", "-c",
                          "env QUORVANE_JOB_RUN=stuck1 sh -c \"trap '' TERM; exec sleep 101\" & exec sleep 100"},
                         currentEnv(), "", "/bin/sh");
    // Wait until both marked processes have become sleeps that ignore TERM.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int ready = 0;
      for (auto& e : fs::directory_iterator("/proc")) {
        std::string cmd;
        int fd = open((e.path() / "cmdline").c_str(), O_RDONLY);
        if (fd < 0) continue;
        drainInto(fd, cmd);
        close(fd);
        if (cmd == std::string("sleep\0" "100\0", 10) || cmd == std::string("sleep\0" "101\0", 10)) ready++;
      }
      if (ready == 3) break;
      if (std::chrono::steady_clock::now() > deadline) return {"never ready"};
      usleep(10000);
    }
    Child ender = start({"quorvane-jobrun", "-end", "stuck1"}, currentEnv());
    Outcome e = finish(ender, 60000, true);
    Outcome s = finish(stubborn, 1000, true);
    kill(keeper.pid, SIGKILL);
    return {e.status, e.err, s.status};
  });
  ASSERT_EQ(got.size(), 3u) << got[0];
  EXPECT_EQ(got[0], "exit 1");
  EXPECT_EQ(got[1], "quorvane-jobrun: 1 processes of run stuck1 are still running\n");
  EXPECT_EQ(got[2], "signal 9");
}

// The same tree handling inside a gVisor sandbox, where the runner is not
// the sandbox's init and gVisor refuses it the sub-reaper: a daemon that
// leaves the run's session then escapes the runner, and -end, finding it
// by the mark, is what ends it.
TEST(JobRunGvisor, TreeHandlingInsideRunsc) {
  SKIP_UNLESS_ROOT();
  const std::string runsc = "/usr/bin/runsc";
  if (access(runsc.c_str(), X_OK) != 0) GTEST_SKIP() << "runsc is not installed";
  TempDir tmp;
  const std::string dir = tmp.path;
  const std::string script = dir + "/cases.sh";
  // Leftovers are listed by the run mark, which the sandbox's own shells
  // do not carry.
  const std::string text = R"(J=$1
left() {
  for p in /proc/[0-9]*; do
    if tr '\0' '\n' < $p/environ 2>/dev/null | grep -q '^QUORVANE_JOB_RUN='; then echo "left ${p#/proc/}"; fi
  done
}
$J -id r1 -t 30 -c 'exit 3'; echo "exit $?"
$J -id r1 -t 30 -c 'kill -TERM $$'; echo "self-term $?"
$J -id r1 -t 30 -c 'sleep 100 & echo started'; echo "background $?"
$J -id r1 -t 1 -c 'sleep 100 & sleep 100'; echo "limit $?"
mkfifo /tmp/ready
$J -id r1 -t 30 -c 'sleep 100 & echo > /tmp/ready; sleep 100' &
R=$!
read x < /tmp/ready
kill -TERM $R; wait $R; echo "term $?"
left
$J -id d1 -t 30 -c '(setsid sh -c "sleep 100; true" &); sleep 0.3'; echo "daemon $?"
$J -end d1; echo "end $?"
left
)";
  int fd = open(script.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // One writer for the sandbox's output keeps the lines in order.
  Child c = start({"runsc", "--root", dir + "/state", "--platform=systrap", "--network=none", "do", "/bin/sh", "-c",
                   "sh " + script + " " + kBin + " 2>&1 | cat"},
                  currentEnv(), "", runsc);
  Outcome o = finish(c, 120000);
  if (o.status != "exit 0" && o.out.empty()) GTEST_SKIP() << "runsc cannot start a sandbox here: " << o.err;
  EXPECT_EQ(o.out,
            "exit 3\n"
            "self-term 143\n"
            "started\n"
            "background 0\n"
            "limit 137\n"
            "term 137\n"
            "daemon 0\n"
            "end 0\n")
      << o.err;
}

}  // namespace
