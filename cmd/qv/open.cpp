/*
 * Opens the dashboard in the browser by way of a one-time ticket from the daemon. OpenRows leads
 * to OpenDashboard, which prints the address to paste or has WriteOpenPage put the ticket into a
 * private HTML file that posts it when loaded. The browser is started on that file through Hook(),
 * and the daemon is then polled until the ticket is used. The file must not outlive the command,
 * so a scope guard removes it on return and a SignalWatch on SIGINT or SIGTERM. Hook() is the
 * process-wide table of system calls that tests replace.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/io.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/computer.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/output.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"

namespace qv::client {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// Starts argv detached (its own session, not our child once started), so
// the browser outlives this command; reports a program that can't start.
base::Status StartDetached(const std::vector<std::string>& argv) {
  // These pointers refer to the strings in argv, which outlive them here. The list is built before
  // the fork, so the child has nothing to allocate.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int p[2];
  // The pipe reports the outcome of exec. When exec works, close-on-exec shuts the write end and
  // the parent reads nothing; when it fails, the child sends its errno.
  if (::pipe2(p, O_CLOEXEC) != 0) return base::SysErr("pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return base::SysErr("fork", e);
  }
  if (pid == 0) {
    ::setsid();
    // The middle process exits at once and is reaped below; the one that goes on is adopted by the
    // system and leaves no zombie to this command.
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(cargv[0], cargv.data());
    // Saved first, since the write may change errno.
    int e = errno;
    (void)!::write(p[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(p[1]);
  // Collects the middle process, which exits right after its fork, so this doesn't wait for the
  // browser.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The parent closed its own write end above; with it open, the read would never see the end of
  // the pipe after a successful exec.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(p[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  // A whole int means that exec failed, for instance ENOENT when the program isn't in PATH.
  if (n == sizeof child_errno) return base::New("exec: " + argv[0] + ": " + base::ErrnoText(child_errno));
  return base::Ok();
}

// The form submits itself on load, and the button serves browsers without scripts. Both values go
// into attributes, so they are escaped: a ticket tk"<1> becomes tk&#34;&lt;1&gt;.
std::string OpenPage(const std::string& action, const std::string& ticket) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Opening the dashboard</title>\n</head>\n"
         "<body onload=\"document.forms[0].submit()\">\n<form method=\"post\" action=\"" +
         base::HTMLEscape(action) + "\">\n<input type=\"hidden\" name=\"ticket\" value=\"" + base::HTMLEscape(ticket) +
         "\">\n<noscript><button type=\"submit\">Open the dashboard</button></noscript>\n</form>\n</body>\n</html>\n";
}

}  // namespace

// Turns a signal into a call on an ordinary thread. The handler does no more than write a byte to
// a pipe, as little else is allowed there, and the watcher thread reads it and runs on_signal.
SignalWatch::SignalWatch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  // Without a pipe no handler is installed and no thread started; the destructor recognises this
  // by the thread not being joinable.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  // Set before the handlers go in, so the first signal already finds the pipe.
  write_end_.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    // A handler can't capture an object, so the descriptor is shared by the whole class, and two
    // watches at once would overwrite each other's.
    int fd = write_end_.load();
    char b = static_cast<char>(sig);
    if (fd >= 0) (void)!::write(fd, &b, 1);  // a full pipe already holds one
  };
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  watcher_ = std::thread([this] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // No signal has the number 0, so a zero byte can serve as the destructor's stop mark.
      if (n <= 0 || b == 0) return;  // released
      // Runs once; later signals just leave their bytes in the pipe.
      on_signal_();
      return;
    }
  });
}

// The order matters: the old handlers come back first, then the thread is stopped and joined, and
// the pipe is closed last, when nobody reads it. If on_signal is still running, the join waits for
// it.
SignalWatch::~SignalWatch() {
  if (!watcher_.joinable()) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  watcher_.join();
  write_end_.store(-1);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// Returns the one table by reference, so a change made through it holds for the whole process
// until it is undone.
Hooks& Hook() {
  // The entries are matched to the fields of Hooks by position, so the two orders must agree. The
  // exit entry uses _Exit, which runs no destructors; cleanup has to happen before it is called.
  static Hooks h{
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return std::chrono::steady_clock::now(); },
      [] { return static_cast<unsigned>(::geteuid()); },
      [](const std::string& path) { return StartDetached({"xdg-open", path}); },
      [](int code) { std::_Exit(code); },
      [](const std::string& runtime) { return SessionDesktop(runtime); },
  };
  return h;
}

// Returns the path of a new file that the caller must remove. Both checks on the arguments come
// before anything is created.
base::Result<std::string> WriteOpenPage(const std::string& runtime, const std::string& url,
                                        const std::string& ticket) {
  if (runtime.empty()) return base::New("XDG_RUNTIME_DIR is not set");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::New("the dashboard's address isn't an http address");
  }
  const std::string dir = runtime + "/quorvane";
  int r;
  do {
    // An existing folder is fine at this point, as the check below applies to old and new alike.
    r = ::mkdir(dir.c_str(), 0700);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EEXIST) return base::SysErr("mkdir " + dir, errno);
  struct stat st;
  // lstat looks at the entry itself, so a link is refused even when it leads to a private folder.
  // The mask 07777 takes in the special bits too, so the mode must be exactly 0700.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return base::New(dir + " is not a private folder of yours");
  }
  const std::string path = dir + "/open-" + base::RandomHex(8) + ".html";
  // O_EXCL insists on a new file: if the random name is taken, this fails instead of writing into
  // it.
  base::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.Valid()) return base::SysErr("open " + path, errno);
  auto st_w = base::WriteAll(f.Get(), OpenPage(url + "ui/session", ticket));
  // Closed by hand because Fd couldn't report a failed close, which may mean that the page wasn't
  // stored.
  int fd = f.Release();
  const bool closed = ::close(fd) == 0;
  if (!st_w || !closed) {
    ::unlink(path.c_str());
    // A failed write is the earlier cause, so it is reported ahead of a failed close.
    return st_w ? base::SysErr("close " + path, errno) : st_w.error();
  }
  return path;
}

namespace {

// `open` and `open --print`.
int OpenDashboard(Cmd& c, bool print) {
  // Root is refused before a ticket is asked for.
  if (Hook().geteuid() == 0) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-MACHINE-017")));
  json::Value t;
  if (auto st = api::call::UITicket(c.c, nullptr, &t); !st) return c.Fail(st.error());
  const std::string url = Str(t, "url"), ticket = Str(t, "ticket");
  // The ticket follows a #, a part that browsers don't send to the server in the request.
  const std::string paste = url + "#t=" + ticket;
  // Flushed now, since the wait below can last half a minute and a reader of the JSON needs the
  // address at once.
  if (c.json) c.out << json::Marshal(json::Value{{"url", url}, {"paste_url", paste}}) << '\n' << std::flush;
  if (print || !HasDisplay()) {
    if (!c.json) {
      c.out << "Paste this into a browser on this computer within a minute (it works once; don't share it):\n"
            << paste << '\n';
    }
    return 0;
  }
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  auto page = WriteOpenPage(rt ? rt : "", url, ticket);
  if (!page) {
    c.err << "Can't open the dashboard in your browser: " << page.error().Message()
          << ".\nRun `quorvane open --print` and paste the address into your browser.\n";
    return 1;
  }
  // Removes the page on each return below, including when the browser can't start.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*page};
  // Needed besides the guard because exiting from a signal skips destructors. Declared after the
  // guard, so it is stopped before the guard removes the page.
  SignalWatch watch([path = *page] {
    ::unlink(path.c_str());
    Hook().exit_on_sig(130);
  });
  if (auto st = Hook().browser_open(*page); !st) {
    c.err << "Couldn't start your browser (" << st.error().Message() << "). Paste this into a browser on this computer:\n"
          << paste << '\n';
    return 1;
  }
  const auto start = Hook().now();
  bool advised = false;
  const json::Value body = {{"ticket", ticket}};
  // At most 60 checks with 500 ms between them, about 30 seconds. A failed check counts as not yet
  // used, and running out of checks still ends with 0.
  for (int i = 0; i < 60; ++i) {
    json::Value state;
    if (api::call::UITicketState(c.c, &body, &state) && Flag(state, "redeemed")) {
      if (!c.json) c.out << "Opened " << url << '\n';
      break;
    }
    // Measured by the clock, as the requests take time too; the advice is given once.
    if (!advised && Hook().now() - start >= 10s) {
      advised = true;
      if (!c.json) c.out << "If your browser didn't open the dashboard, paste this into it:\n" << paste << '\n' << std::flush;
    }
    Hook().sleep(500ms);
  }
  return 0;
}

}  // namespace

std::span<const Row> OpenRows() {
  // Static, because the returned span only points at the rows.
  static const Row rows[] = {
      {.forms = {"open", "open --print"},
       .run = [](Runner& r) { return r.Do(OpenDashboard, r.n() == 2); },
       .help = {{"computer", 10,
         R"(  open [--print]   (the dashboard in your browser; --print: only print its one-time address))"}}},
  };
  return rows;
}

}  // namespace qv::client
