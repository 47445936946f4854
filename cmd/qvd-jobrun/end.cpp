// The -end form: a separate process in the same sandbox that finds what a
// run left behind, by the runner's command line and by the run's mark, and
// stops it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "cmd/qvd-jobrun/jobrun.h"
#include "cmd/qvd-jobrun/proc.h"

namespace qv::jobrun {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kTermWait = 10000 * kMs;
constexpr int64_t kTermPoll = 100 * kMs;
constexpr int64_t kKillLook = 5000 * kMs;
constexpr int64_t kKillPass = 50 * kMs;
constexpr int64_t kRunnerGrace = 1000 * kMs;

int64_t now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

bool isRunnerOf(pid_t pid, std::string_view run) {
  std::string data;
  if (!readProcFile(pid, "cmdline", data)) return false;
  auto args = splitNul(data);
  return args.size() >= 3 && args[0] == kRunnerPath && args[1] == "-id" && args[2] == run;
}

bool hasMark(pid_t pid, std::string_view mark) {
  std::string data;
  if (!readProcFile(pid, "environ", data)) return false;
  for (std::string_view e : splitNul(data)) {
    if (e == mark) return true;
  }
  return false;
}

struct Found {
  Proc first;
  bool runner = false;
};

class Ender {
 public:
  explicit Ender(std::string_view run) : run_(run), self_(::getpid()) {
    mark_ = kMarkEnv;
    mark_ += '=';
    mark_ += run;
  }

  // Records newly found processes of the run, forgets those that are gone
  // (or whose pid now belongs to another process), and returns how many
  // are left, zombies included.
  int scan() {
    for (pid_t pid : procs()) {
      if (pid == self_ || pid == 1 || found_.count(pid) != 0) continue;
      bool runner = isRunnerOf(pid, run_);
      if (!runner && !hasMark(pid, mark_)) continue;
      auto p = procOf(pid);
      if (!p) continue;
      found_[pid] = Found{*p, runner};
    }
    int left = 0;
    for (auto it = found_.begin(); it != found_.end();) {
      auto p = procOf(it->first);
      if (!p || p->start != it->second.first.start) {
        it = found_.erase(it);
        continue;
      }
      left++;
      ++it;
    }
    return left;
  }

  void signalAll(int sig) {
    for (auto& [pid, f] : found_) ::kill(pid, sig);
  }

  // SIGKILLs the plain processes of the run and returns how many it hit;
  // runners get time to kill their own trees first.
  int killPlain() {
    int n = 0;
    for (auto& [pid, f] : found_) {
      if (f.runner || f.first.state == 'Z') continue;
      ::kill(pid, SIGKILL);
      n++;
    }
    return n;
  }

 private:
  std::string_view run_;
  std::string mark_;
  pid_t self_;
  std::map<pid_t, Found> found_;
};

}  // namespace

int end(std::string_view run) {
  Ender e(run);
  if (e.scan() == 0) return 0;

  // A runner that gets SIGTERM stops its own run and kills its tree.
  e.signalAll(SIGTERM);
  const int64_t termEnd = now() + kTermWait;
  while (now() < termEnd) {
    sleepNs(kTermPoll);
    if (e.scan() == 0) return 0;
  }

  const int64_t killStart = now();
  const int64_t killEnd = killStart + kKillLook;
  int left = 0;
  do {
    int hit = e.killPlain();
    if (hit == 0 || now() - killStart > kRunnerGrace) e.signalAll(SIGKILL);
    sleepNs(kKillPass);
    left = e.scan();
    if (left == 0) return 0;
  } while (now() <= killEnd);

  std::string r(run);
  dprintf(2, "%s: %d processes of run %s are still running\n", kProgram, left, r.c_str());
  return 1;
}

}  // namespace qv::jobrun
