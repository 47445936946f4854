#include "cmd/qvd-jobrun/jobrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "cmd/qvd-jobrun/proc.h"

extern char** environ;

namespace qv::jobrun {
namespace {

// Used only when the runner's own environment has no PATH at all.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The largest limit whose nanosecond count still fits a signed 64-bit value.
constexpr uint64_t kMaxSeconds = 9223372036;

constexpr int kTickMs = 1000;
constexpr int kKillPassMs = 20;

int usage() {
  dprintf(2,
          "usage: %s -id <run> -t <seconds> -c <command>\n"
          "       %s -id <run> -x -- <tool> [<arg>...]\n"
          "       %s -end <run>\n",
          kProgram, kProgram, kProgram);
  return 2;
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A name with a slash is a path and is not searched for.
std::optional<std::string> lookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutable(n)) return n;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : kDefaultPath;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry would mean the working directory, which the runner
    // never searches: a job's files must not shadow the image's programs.
    if (!dir.empty()) {
      std::string cand(dir);
      cand += '/';
      cand += n;
      if (isExecutable(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !space(s[i])) i++;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

bool marked(const char* entry) {
  size_t n = std::strlen(kMarkEnv);
  return std::strncmp(entry, kMarkEnv, n) == 0 && entry[n] == '=';
}

std::vector<std::string> runEnv(std::string_view run) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (!marked(*e)) env.emplace_back(*e);
  }
  std::string mark(kMarkEnv);
  mark += '=';
  mark += run;
  env.push_back(std::move(mark));
  return env;
}

std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void drain(int fd) {
  signalfd_siginfo si;
  while (::read(fd, &si, sizeof si) > 0) {
  }
}

void drainTimer(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

struct Fds {
  int stop = -1;
  int chld = -1;
  int limit = -1;
  ~Fds() {
    for (int fd : {stop, chld, limit}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Collects zombies the runner inherited, but never the leader: it must stay
// visible as a zombie until the final wait.
void reap(pid_t self, pid_t leader) {
  for (pid_t pid : procs()) {
    if (pid == leader) continue;
    auto p = procOf(pid);
    if (p && p->ppid == self && p->state == 'Z') ::waitpid(pid, nullptr, WNOHANG);
  }
}

bool leaderIsZombie(pid_t leader) {
  auto p = procOf(leader);
  return p && p->state == 'Z';
}

struct Job {
  std::string_view run;
  uint64_t limitSeconds = 0;  // 0: no limit
  std::string exe;
  std::vector<std::string> args;
  int stdinFd = 0;
  std::string what;  // prefix of failure messages
};

int supervise(Job& job) {
  // Fails when the runner already leads a process group; the process group
  // of the command still holds the run together then.
  ::setsid();
  const pid_t self = ::getpid();
  const bool leadsSession = ::getsid(0) == self;

  // gVisor grants the sub-reaper only to a sandbox's init and answers
  // EINVAL to everyone else, so a runner started by an exec would refuse
  // every job there. It carries on instead: its process group and session
  // still hold the run together, and what leaves both and is orphaned goes
  // to the sandbox's init, where -end finds it by the run's mark.
  const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  if (!subreaper && errno != EINVAL) {
    dprintf(2, "%s: %s\n", job.what.c_str(), errText("set child sub-reaper", errno).c_str());
    return 126;
  }

  sigset_t stopSet, chldSet, both, old;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGHUP);
  sigemptyset(&chldSet);
  sigaddset(&chldSet, SIGCHLD);
  sigemptyset(&both);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&both, s);
  ::sigprocmask(SIG_BLOCK, &both, &old);

  Fds fds;
  fds.stop = ::signalfd(-1, &stopSet, SFD_NONBLOCK | SFD_CLOEXEC);
  fds.chld = ::signalfd(-1, &chldSet, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fds.stop < 0 || fds.chld < 0) {
    dprintf(2, "%s: %s\n", job.what.c_str(), errText("signalfd", errno).c_str());
    return 126;
  }
  if (job.limitSeconds > 0) {
    fds.limit = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(job.limitSeconds);
    if (fds.limit < 0 || ::timerfd_settime(fds.limit, 0, &its, nullptr) != 0) {
      dprintf(2, "%s: %s\n", job.what.c_str(), errText("timer", errno).c_str());
      return 126;
    }
  }

  std::vector<std::string> env = runEnv(job.run);
  std::vector<char*> argv = cArgs(job.args);
  std::vector<char*> envp = cArgs(env);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &old);
  // Also when the input already is descriptor 0: a /dev/null opened into a
  // closed slot 0 is close-on-exec, and the duplication clears that.
  posix_spawn_file_actions_adddup2(&fa, job.stdinFd, 0);
  pid_t leader = 0;
  int rc = ::posix_spawn(&leader, job.exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    dprintf(2, "%s: %s\n", job.what.c_str(), errText("start " + job.exe, rc).c_str());
    return 126;
  }

  bool stopped = false;
  while (!stopped && !leaderIsZombie(leader)) {
    pollfd pf[3] = {{fds.stop, POLLIN, 0}, {fds.chld, POLLIN, 0}, {fds.limit, POLLIN, 0}};
    int n = ::poll(pf, 3, kTickMs);
    if (n > 0) {
      if (pf[0].revents != 0) {
        drain(fds.stop);
        stopped = true;
      }
      if (pf[1].revents != 0) drain(fds.chld);
      if (pf[2].revents != 0) {
        drainTimer(fds.limit);
        stopped = true;
      }
    }
    reap(self, leader);
  }
  // A stop that arrived while the leader was ending still counts: the one
  // who stopped the run must be told so, not the leader's own status.
  if (!stopped) {
    pollfd pf[2] = {{fds.stop, POLLIN, 0}, {fds.limit, POLLIN, 0}};
    stopped = ::poll(pf, 2, 0) > 0;
  }

  // Stopping cannot be interrupted: the tree goes in any case.
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_IGN);

  for (;;) {
    const bool leaderZ = leaderIsZombie(leader);
    int count = 0;
    std::vector<std::pair<pid_t, Proc>> run;
    for (pid_t pid : procs()) {
      if (pid == self || (pid == leader && leaderZ)) continue;
      auto p = procOf(pid);
      if (!p) continue;
      bool ours = p->ppid == self || p->pgrp == leader || (leadsSession && p->sid == self);
      if (ours) run.emplace_back(pid, *p);
    }
    for (const auto& [pid, p] : run) {
      if (p.state != 'Z') {
        count++;
        ::kill(pid, SIGKILL);
        continue;
      }
      // Without the sub-reaper, orphans go to the sandbox's init, and an
      // init that never collects them leaves their zombies there for good:
      // waiting for those would keep the runner here forever. A zombie is
      // waited for only while it is ours to collect or its parent is still
      // one of the run's, which hands it on when it goes.
      bool collectable = subreaper || p.ppid == self ||
                         std::any_of(run.begin(), run.end(), [&](const auto& q) { return q.first == p.ppid; });
      if (collectable) count++;
    }
    reap(self, leader);
    if (count == 0 && leaderZ) break;
    pollfd pf = {fds.chld, POLLIN, 0};
    if (::poll(&pf, 1, kKillPassMs) > 0) drain(fds.chld);
  }

  int status = 0;
  while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return 137;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 255;
}

int jobForm(std::string_view run, uint64_t seconds, std::string_view command) {
  Job job;
  job.run = run;
  job.limitSeconds = seconds;
  job.what = std::string(kProgram) + ": can't run the job";
  if (auto sh = lookPath("sh")) {
    job.exe = *sh;
    job.args = {"sh", "-c", std::string(command)};
  } else {
    std::vector<std::string> words = fields(command);
    if (words.empty()) {
      dprintf(2, "%s: %s: not found\n", kProgram, "sh");
      return 127;
    }
    auto exe = lookPath(words[0]);
    if (!exe) {
      dprintf(2, "%s: %s: not found\n", kProgram, words[0].c_str());
      return 127;
    }
    job.exe = *exe;
    job.args = std::move(words);
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    dprintf(2, "%s: can't run the job: %s\n", kProgram, errText("open /dev/null", errno).c_str());
    return 126;
  }
  job.stdinFd = null;
  int rc = supervise(job);
  ::close(null);
  return rc;
}

int toolForm(std::string_view run, int argc, char** argv) {
  Job job;
  job.run = run;
  job.what = std::string(argv[0]) + ": can't run";
  auto exe = lookPath(argv[0]);
  if (!exe) {
    dprintf(2, "%s: not found\n", argv[0]);
    return 127;
  }
  job.exe = *exe;
  job.args.assign(argv, argv + argc);
  job.stdinFd = 0;
  return supervise(job);
}

bool parseSeconds(std::string_view s, uint64_t& out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  return parseUint(s, out) && out > 0 && out <= kMaxSeconds;
}

}  // namespace

bool validRun(std::string_view run) {
  if (run.empty() || run.size() > 64) return false;
  for (char c : run) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string errText(std::string_view what, int err) {
  std::string s(what);
  s += ": ";
  std::string e = std::strerror(err);
  if (!e.empty() && e[0] >= 'A' && e[0] <= 'Z' && !(e.size() > 1 && e[1] >= 'A' && e[1] <= 'Z')) {
    e[0] = static_cast<char>(e[0] - 'A' + 'a');
  }
  return s + e;
}

// A log reader that went away must not end the run before its tree is
// reaped: SIGPIPE is caught by a handler that does nothing, not ignored,
// so the command started here gets the usual signal back at exec.
static void noteBrokenPipe(int) {}

int Main(int argc, char** argv) {
  struct sigaction pipeAction;
  std::memset(&pipeAction, 0, sizeof pipeAction);
  pipeAction.sa_handler = noteBrokenPipe;
  pipeAction.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &pipeAction, nullptr);
  std::vector<std::string_view> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "-end") {
    if (!validRun(a[1])) return usage();
    return end(a[1]);
  }
  if (a.size() >= 5 && a[0] == "-id" && a[2] == "-x" && a[3] == "--") {
    if (!validRun(a[1]) || a[4].empty()) return usage();
    return toolForm(a[1], argc - 5, argv + 5);
  }
  if (a.size() == 6 && a[0] == "-id" && a[2] == "-t" && a[4] == "-c") {
    uint64_t seconds = 0;
    if (!validRun(a[1]) || !parseSeconds(a[3], seconds)) return usage();
    return jobForm(a[1], seconds, a[5]);
  }
  return usage();
}

}  // namespace qv::jobrun
