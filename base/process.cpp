#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qv::base {

std::string ExitInfo::String() const {
  if (signal) {
    const char* d = ::sigdescr_np(signal);
    std::string s = d ? d : fmt::format("signal {}", signal);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return fmt::format("exit status {}", code);
}

ExitInfo ExitInfoFromWait(int st) {
  ExitInfo e;
  if (WIFEXITED(st)) e.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
  return e;
}

int ExitStatus(int wait_status) { return ExitInfoFromWait(wait_status).Status(); }

struct Process::State {
  pid_t pid = -1;
  Fd pidfd;
  // Ends handed to the caller (Pipe kinds).
  Fd in_pipe, out_pipe, err_pipe;
  // Ends Wait works on (Data and Capture kinds).
  Fd in_feed, out_cap, err_cap;
  std::string in_data;
  size_t out_limit = 0, err_limit = 0;
  std::chrono::milliseconds grace{0}, wait_delay{0};

  Context ctx;
  CancelFunc release_timeout;
  Context::Registration reg;

  std::mutex mu;  // guards canceled, closed, reaped, killer
  std::condition_variable cv;
  bool canceled = false;  // the context ended while the child ran
  bool closed = false;    // Wait or the destructor is done with the child: no new killer
  bool reaped = false;
  bool waited = false;
  std::thread killer;

  void OnCancel();
  void KillGroup();
};

namespace {

// Sent to the group only while it can still be ours: kill(-pgid) of a group
// whose last member is gone fails with ESRCH.
bool GroupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

void Process::State::OnCancel() {
  std::lock_guard lk(mu);
  if (closed || canceled) return;
  canceled = true;
  // A thread of its own, so a caller blocked reading a streaming pipe still
  // sees the child die after the grace, whether or not it is in Wait yet.
  killer = std::thread([this] { KillGroup(); });
}

void Process::State::KillGroup() {
  if (grace.count() <= 0) {
    ::kill(-pid, SIGKILL);
    return;
  }
  ::kill(-pid, SIGTERM);
  auto until = Clock::now() + grace;
  std::unique_lock lk(mu);
  while (Clock::now() < until) {
    // The group is gone only once the leader is reaped and every other
    // member has exited; until then poll briefly.
    if (reaped && !GroupAlive(pid)) return;
    cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  if (reaped && !GroupAlive(pid)) return;
  ::kill(-pid, SIGKILL);
}

Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}

Process::~Process() {
  if (!s_) return;
  if (!s_->waited) {
    ::kill(-s_->pid, SIGKILL);
    int st;
    while (::waitpid(s_->pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(s_->mu);
    s_->reaped = true;
  }
  s_->reg = Context::Registration();
  std::thread k;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    k = std::move(s_->killer);
  }
  s_->cv.notify_all();
  if (k.joinable()) k.join();
  if (s_->release_timeout) s_->release_timeout();
}

pid_t Process::Pid() const { return s_->pid; }
Fd& Process::Stdin() { return s_->in_pipe; }
Fd& Process::Stdout() { return s_->out_pipe; }
Fd& Process::Stderr() { return s_->err_pipe; }

Status Process::Signal(int sig) const {
  if (::kill(-s_->pid, sig) != 0) return SysErr(fmt::format("process: signal group {}", s_->pid), errno);
  return Ok();
}

namespace {

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file or on an error.
bool Drain(int fd, std::string& into, size_t limit, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = into.size() < limit ? limit - into.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// A write that cannot raise SIGPIPE in this thread: the signal is blocked
// for the call and a pending one is taken back.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

void NoteBrokenPipe(int) {}

}  // namespace

void SurviveBrokenPipes() {
  struct sigaction sa;
  ::memset(&sa, 0, sizeof sa);
  sa.sa_handler = NoteBrokenPipe;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<RunResult> Process::Wait() {
  State& s = *s_;
  if (s.waited) return New("process: Wait called twice");
  RunResult res;
  size_t in_off = 0;
  if (s.in_feed && s.in_data.empty()) s.in_feed.Reset();
  if (s.in_feed) SetNonBlocking(s.in_feed.Get());
  if (s.out_cap) SetNonBlocking(s.out_cap.Get());
  if (s.err_cap) SetNonBlocking(s.err_cap.Get());
  std::optional<Clock::time_point> drain_until;
  bool reaped = false;
  Err fail;

  while (!reaped || s.out_cap || s.err_cap) {
    struct pollfd p[4];
    int np = 0, i_pid = -1, i_in = -1, i_out = -1, i_err = -1;
    if (!reaped) p[i_pid = np++] = {s.pidfd.Get(), POLLIN, 0};
    if (s.in_feed) p[i_in = np++] = {s.in_feed.Get(), POLLOUT, 0};
    if (s.out_cap) p[i_out = np++] = {s.out_cap.Get(), POLLIN, 0};
    if (s.err_cap) p[i_err = np++] = {s.err_cap.Get(), POLLIN, 0};
    int timeout = -1;
    if (drain_until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Clock::now()).count();
      if (left <= 0) break;  // a leftover descendant holds the output open
      timeout = static_cast<int>(left);
    }
    int r = ::poll(p, static_cast<nfds_t>(np), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail = SysErr("process: poll", errno);
      ::kill(-s.pid, SIGKILL);
      break;
    }
    if (i_in >= 0 && p[i_in].revents) {
      ssize_t n = WriteNoSigpipe(s.in_feed.Get(), s.in_data.data() + in_off, s.in_data.size() - in_off);
      if (n > 0) in_off += static_cast<size_t>(n);
      // A child that stops reading its input is its own business: the rest
      // is dropped, as a shell pipeline would.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off == s.in_data.size()) s.in_feed.Reset();
    }
    if (i_out >= 0 && p[i_out].revents && !Drain(s.out_cap.Get(), res.out, s.out_limit, res.out_truncated))
      s.out_cap.Reset();
    if (i_err >= 0 && p[i_err].revents && !Drain(s.err_cap.Get(), res.err, s.err_limit, res.err_truncated))
      s.err_cap.Reset();
    if (i_pid >= 0 && p[i_pid].revents) {
      int st = 0;
      pid_t w;
      while ((w = ::waitpid(s.pid, &st, 0)) < 0 && errno == EINTR) {
      }
      if (w < 0) {
        fail = SysErr(fmt::format("process: wait {}", s.pid), errno);
        break;
      }
      res.exit = ExitInfoFromWait(st);
      reaped = true;
      s.in_feed.Reset();
      drain_until = Clock::now() + s.wait_delay;
      std::lock_guard lk(s.mu);
      s.reaped = true;
      if (s.canceled) res.stopped = s.ctx.Error();
    }
  }
  s.out_cap.Reset();
  s.err_cap.Reset();
  s.in_feed.Reset();
  if (!reaped) {
    // Only after a failure above; never leave the child unreaped.
    ::kill(-s.pid, SIGKILL);
    int st;
    while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(s.mu);
    s.reaped = true;
  }
  s.waited = true;

  // Stop watching the context; if it already ended, let the killer finish
  // with the rest of the group so nothing of it outlives this call.
  s.reg = Context::Registration();
  std::thread k;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    k = std::move(s.killer);
  }
  s.cv.notify_all();
  if (k.joinable()) k.join();
  if (fail) return fail;
  return res;
}

namespace {

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (IsExecutable(cand)) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return New(fmt::format("process: exec: \"{}\": executable file not found in $PATH", name));
}

std::vector<std::string> BuildEnv(const Command& c) {
  if (!c.inherit_env) return c.env;
  std::vector<std::string> out;
  auto key = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& mine : c.env)
      if (key(mine) == key(kv)) overridden = true;
    if (!overridden) out.emplace_back(kv);
  }
  out.insert(out.end(), c.env.begin(), c.env.end());
  return out;
}

// A copy of fd numbered 3 or above, so the child's dup2 onto 0..2 can never
// overwrite a source it still needs.
Result<Fd> HighDup(int fd) {
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) return SysErr("process: dup", errno);
  return Fd(n);
}

// What the child reports through the error pipe when it fails before exec.
struct ChildFailure {
  int step;
  int err;
};
enum Step { kSetpgid = 1, kSetgroups, kSetgid, kSetuid, kDup, kChdir, kPdeath, kExec };

// The child runs on the parent's memory (below): no sanitizer bookkeeping
// there, whose state is the parent's.
[[noreturn]] __attribute__((no_sanitize_address)) void ChildFail(int pipe_fd, int step) {
  ChildFailure f{step, errno};
  ssize_t ignored = ::write(pipe_fd, &f, sizeof f);
  (void)ignored;
  _exit(127);
}

// What the child of Command::Start needs, all made before it starts.
struct ChildArgs {
  int errpipe;
  bool set_creds;
  const gid_t* groups;
  size_t ngroups;
  const gid_t* gid;
  const uid_t* uid;
  bool end_with_us;
  pid_t us;
  int child_fd[3];
  const char* dir;
  const char* path;
  char* const* argv;
  char* const* envp;
};

// Between the clone and the exec the child runs on our memory while the
// thread that made it waits: only plain system calls, nothing that takes a
// lock or changes memory another thread reads.
__attribute__((no_sanitize_address)) int ChildMain(void* arg) {
  const ChildArgs& a = *static_cast<const ChildArgs*>(arg);
  int ep = a.errpipe;
  if (::setpgid(0, 0) != 0) ChildFail(ep, kSetpgid);
  // Raw system calls: glibc's wrappers would try to change the credentials
  // of every thread, and in this child they are the parent's threads.
  if (a.set_creds) {
    if (::syscall(SYS_setgroups, a.ngroups, a.groups) != 0) ChildFail(ep, kSetgroups);
    if (a.gid && ::syscall(SYS_setresgid, *a.gid, *a.gid, *a.gid) != 0) ChildFail(ep, kSetgid);
    if (a.uid && ::syscall(SYS_setresuid, *a.uid, *a.uid, *a.uid) != 0) ChildFail(ep, kSetuid);
  }
  // After the credentials: changing them clears the signal. If we died
  // before it was armed, the child has a new parent already.
  if (a.end_with_us && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != a.us)) ChildFail(ep, kPdeath);
  for (int i = 0; i < 3; i++)
    if (a.child_fd[i] >= 0 && ::dup2(a.child_fd[i], i) < 0) ChildFail(ep, kDup);
  if (a.dir && ::chdir(a.dir) != 0) ChildFail(ep, kChdir);
  // Whatever a library opened without close-on-exec stays with us.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  // Ignored signals would stay ignored across exec (a daemon ignoring
  // SIGPIPE would hand that to every child); reset them all. The child has
  // its own table of handlers, so ours stay.
  struct sigaction dfl;
  ::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a.path, a.argv, a.envp);
  ChildFail(ep, kExec);
}

}  // namespace

Result<std::unique_ptr<Process>> Command::Start(const Context& ctx) const {
  if (argv.empty()) return New("process: no command");
  QV_ASSIGN(std::string path, LookPath(argv[0]));
  if (ctx.Done()) return Wrap(ctx.Error(), "process: " + argv[0]);

  auto s = std::make_shared<Process::State>();
  s->grace = kill_grace;
  s->wait_delay = wait_delay;

  // Child ends of standard input, output and error; -1 keeps ours.
  Fd child[3];
  const Output* outs[2] = {&out, &err};
  Fd devnull;
  auto null_fd = [&]() -> Result<int> {
    if (!devnull) {
      devnull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!devnull) return SysErr("process: open /dev/null", errno);
    }
    return devnull.Get();
  };
  switch (in.kind) {
    case Input::Kind::kNull: {
      QV_ASSIGN(int n, null_fd());
      QV_ASSIGN(child[0], HighDup(n));
      break;
    }
    case Input::Kind::kInherit:
      break;
    case Input::Kind::kData:
    case Input::Kind::kPipe: {
      QV_ASSIGN(auto p, MakePipe());
      QV_ASSIGN(child[0], HighDup(p.read.Get()));
      (in.kind == Input::Kind::kData ? s->in_feed : s->in_pipe) = std::move(p.write);
      s->in_data = in.data;
      break;
    }
    case Input::Kind::kFd:
      QV_ASSIGN(child[0], HighDup(in.fd));
      break;
  }
  for (int i = 0; i < 2; i++) {
    const Output& o = *outs[i];
    switch (o.kind) {
      case Output::Kind::kNull: {
        QV_ASSIGN(int n, null_fd());
        QV_ASSIGN(child[i + 1], HighDup(n));
        break;
      }
      case Output::Kind::kInherit:
        break;
      case Output::Kind::kCapture:
      case Output::Kind::kPipe: {
        QV_ASSIGN(auto p, MakePipe());
        QV_ASSIGN(child[i + 1], HighDup(p.write.Get()));
        Fd& mine = o.kind == Output::Kind::kCapture ? (i == 0 ? s->out_cap : s->err_cap)
                                                    : (i == 0 ? s->out_pipe : s->err_pipe);
        mine = std::move(p.read);
        (i == 0 ? s->out_limit : s->err_limit) = o.cap;
        break;
      }
      case Output::Kind::kFd:
        QV_ASSIGN(child[i + 1], HighDup(o.fd));
        break;
    }
  }

  // Everything the child touches is made now: between fork and exec only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<std::string> envs = BuildEnv(*this);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const bool set_creds = uid || gid || groups;
  std::vector<gid_t> cgroups = groups ? *groups : std::vector<gid_t>{};
  const char* cdir = dir.empty() ? nullptr : dir.c_str();
  int child_fd[3] = {child[0].Get(), child[1].Get(), child[2].Get()};
  const bool end_with_us = end_with_parent;
  const pid_t us = ::getpid();

  QV_ASSIGN(auto errpipe, MakePipe());
  sigset_t all, old;
  sigfillset(&all);
  // No signal handler of ours may run in the child between fork and exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // The child shares our memory and runs while this thread waits, until it
  // execs or fails (a vfork, as posix_spawn makes): the daemon's address
  // space is not copied for a child that replaces it at once, which took
  // milliseconds of every helper's start and more under load.
  ChildArgs args{errpipe.write.Get(), set_creds, cgroups.data(), cgroups.size(), gid ? &*gid : nullptr,
                 uid ? &*uid : nullptr, end_with_us, us, {child_fd[0], child_fd[1], child_fd[2]}, cdir,
                 path.c_str(), cargv.data(), cenv.data()};
  constexpr size_t kChildStack = 128 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = stack == MAP_FAILED
                  ? -1
                  : ::clone(ChildMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (stack != MAP_FAILED) ::munmap(stack, kChildStack);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return SysErr("process: fork " + path, fork_errno);
  // Also here, so the group exists before we might signal it; the child may
  // have exec'd already, which makes this fail harmlessly.
  ::setpgid(pid, pid);
  for (auto& c : child) c.Reset();
  errpipe.write.Reset();

  ChildFailure f{};
  ssize_t n;
  while ((n = ::read(errpipe.read.Get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string what;
    switch (f.step) {
      case kSetpgid: what = "setpgid"; break;
      case kSetgroups: what = "setgroups"; break;
      case kSetgid: what = fmt::format("setgid {}", gid ? *gid : 0); break;
      case kSetuid: what = fmt::format("setuid {}", uid ? *uid : 0); break;
      case kDup: what = "dup2"; break;
      case kChdir: what = "chdir " + dir; break;
      case kPdeath: what = "parent-death signal"; break;
      default: what = "fork/exec " + path; break;
    }
    return SysErr("process: " + what, f.err);
  }

  s->pid = pid;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return SysErr("process: pidfd_open", e);
  }
  s->pidfd.Reset(pfd);

  if (timeout) {
    auto t = Context::WithTimeout(ctx, *timeout);
    s->ctx = std::move(t.ctx);
    s->release_timeout = std::move(t.cancel);
  } else {
    s->ctx = ctx;
  }
  std::weak_ptr<Process::State> w = s;
  s->reg = s->ctx.OnDone([w] {
    if (auto st = w.lock()) st->OnCancel();
  });
  return std::unique_ptr<Process>(new Process(std::move(s)));
}

Result<RunResult> Command::Run(const Context& ctx) const {
  QV_ASSIGN(auto p, Start(ctx));
  return p->Wait();
}

}  // namespace qv::base
