/*
 * Turns an argument list into one action and one exit status. Run matches the first argument and
 * hands the remaining ones to a helper, which does its work through the functions in Commands and
 * writes to the Streams it was given. A command line that fits no form ends in the usage text and
 * status 2, while work that fails gives 1 or a status of its own. The daemon path has a fixed
 * order: load the configuration, catch stop signals, start, wait, close.
 */
#include "cmd/qvd/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"

namespace qv::qvd {

namespace {

constexpr size_t kMaxResolvConf = 1 << 20;

void Usage(std::ostream& err) { err << kUsage << "\n"; }

// "/opt/q/qvd" gives "/opt/q", "/qvd" gives "/", and a bare "qvd" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A configuration path that can stand unquoted on a unit's ExecStart line:
// absolute, and free of what systemd would split, quote or expand.
bool SafeUnitPath(const std::string& p) {
  // The empty check comes first because p[0] is read right after it.
  if (p.empty() || p[0] != '/') return false;
  return p.find_first_of(std::string_view(" \t\n\"'\\%$")) == std::string::npos;
}

// On an error nothing reaches s.out, so output redirected into a file holds no half-made text. The
// text goes out as it is, with no newline added.
int PrintText(base::Result<std::string> text, Streams s) {
  if (!text) {
    s.err << text.error().Message() << "\n";
    return 1;
  }
  s.out << *text;
  s.out.flush();
  return 0;
}

int DaemonUnit(const std::string& config_path, Streams s, const Commands& c) {
  auto self = SelfPath();
  if (!self) {
    s.err << self.error().Message() << "\n";
    return 1;
  }
  return PrintText(c.daemon_unit(*self, config_path), s);
}

int FrontUnit(const std::vector<std::string>& args, Streams s, const Commands& c) {
  std::string resolv = "/etc/resolv.conf";
  // Besides no arguments at all, just this form passes. A lone "--resolv-conf" or a relative path
  // falls to the next branch, because args isn't empty.
  if (args.size() == 2 && args[0] == "--resolv-conf" && !args[1].empty() && args[1][0] == '/') {
    resolv = args[1];
  } else if (!args.empty()) {
    Usage(s.err);
    return 2;
  }
  auto self = SelfPath();
  if (!self) {
    s.err << self.error().Message() << "\n";
    return 1;
  }
  std::string content;
  // A missing resolver file is no error: ENOENT leaves content empty and the unit is still made.
  // Other read errors, such as naming a folder, end with status 1.
  auto read = base::ReadFile(resolv, kMaxResolvConf);
  if (read) {
    content = std::move(*read);
  } else if (base::ErrnoOf(read.error()) != ENOENT) {
    s.err << read.error().Message() << "\n";
    return 1;
  }
  // The front program is looked for beside this one: "/opt/q/qvd" leads to
  // "/opt/q/quorvane-front".
  std::string front_program = Dir(*self) + "/quorvane-front";
  return PrintText(c.front_unit(front_program, std::string(kDefaultFrontSocket), content), s);
}

// The self-test's options, read the way the usual flag parsers do: one or
// two dashes, "=value" or the next argument, a switch takes no separate
// value, and parsing ends at the first argument that is not a flag or
// after "--".
struct SelftestFlags {
  bool sandbox = false;
  std::string data_root = "/var/lib/quorvane";
  std::string run_dir = "/run/quorvane";
  std::string config;
  // These remember that the command line named a folder, so the configuration can't replace it
  // even when the given value equals the default.
  bool data_root_set = false, run_dir_set = false;
};

void SelftestFlagList(std::ostream& err) {
  err << "Usage of selftest:\n"
         "  -config string\n"
         "    \tthe daemon's configuration (its containerd, image pins, data root and run dir)\n"
         "  -data-root string\n"
         "    \tthe daemon's data root (selftest.json, logs/, builds/) (default \"/var/lib/quorvane\")\n"
         "  -run-dir string\n"
         "    \tthe daemon's run dir (dashboard.port: the dashboard's port, probed from the sandbox) "
         "(default \"/run/quorvane\")\n"
         "  -sandbox\n"
         "    \tcheck the sandbox path (pull, network, build, start, http)\n";
}

// Parses args into flags; false (with the parser's message printed) on a
// parse error. rest receives what follows the flags.
bool ParseSelftestFlags(const std::vector<std::string>& args, SelftestFlags& flags,
                        std::vector<std::string>& rest, std::ostream& err) {
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err << "selftest: " << msg << "\n";
    SelftestFlagList(err);
    return false;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A plain word or a lone "-" ends the flags and lands in rest, which SelftestCommand refuses.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // "---sandbox" leaves "-sandbox" here and "--=x" leaves "=x"; both are refused.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // The first "=" splits: "-data-root=/a=b" gives the value "/a=b". "-config=" gives an empty
    // value that counts as present, so the next argument isn't taken.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // From here i points at the argument after the flag, where a separate value would stand.
    ++i;
    if (body == "help" || body == "h") {
      SelftestFlagList(err);
      return false;
    }
    if (body == "sandbox") {
      // "-sandbox false" turns the switch on and leaves "false" in rest; turning it off takes
      // "-sandbox=false".
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" ||
          *value == "TRUE" || *value == "True") {
        flags.sandbox = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" ||
                 *value == "FALSE" || *value == "False") {
        flags.sandbox = false;
      } else {
        return fail("invalid boolean value " + base::Quote(*value) + " for -sandbox");
      }
      continue;
    }
    std::string* target = body == "data-root" ? &flags.data_root
                          : body == "run-dir" ? &flags.run_dir
                          : body == "config"  ? &flags.config
                                              : nullptr;
    if (body == "data-root") flags.data_root_set = true;
    if (body == "run-dir") flags.run_dir_set = true;
    if (target == nullptr) return fail("flag provided but not defined: -" + body);
    if (!value) {
      // The next argument is taken whatever it looks like: in "--data-root --sandbox" the folder
      // becomes "--sandbox".
      if (i >= args.size()) return fail("flag needs an argument: -" + body);
      value = args[i++];
    }
    *target = *value;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

int SelftestCommand(const std::vector<std::string>& args, Streams s, const Commands& c) {
  SelftestFlags flags;
  std::vector<std::string> rest;
  if (!ParseSelftestFlags(args, flags, rest, s.err) || !flags.sandbox || !rest.empty()) {
    Usage(s.err);
    return 2;
  }
  if (!flags.config.empty()) {
    // The configured folders, unless the command line names its own.
    if (auto cfg = daemon::LoadConfig(flags.config)) {
      if (!flags.data_root_set && !cfg->data_root.empty()) flags.data_root = cfg->data_root;
      if (!flags.run_dir_set && !cfg->run_dir.empty()) flags.run_dir = cfg->run_dir;
    }
  }
  SelftestOptions opts;
  opts.config_path = flags.config;
  opts.data_root = flags.data_root;
  opts.run_dir = flags.run_dir;
  opts.root = ::geteuid() == 0;
  opts.out = &s.out;
  opts.self = SelfPathUnresolved();
  // The closure owns copies of both paths, so it can still be called after this function has
  // returned.
  const std::string self = opts.self;
  const std::string run_dir = flags.run_dir;
  opts.front = [self, run_dir]() {
    return FrontCheck(run_dir, [self] { return FrontRunning(Dir(self) + "/quorvane-front"); },
                      std::chrono::seconds(30));
  };
  base::Status st = c.selftest->Run(base::Context::Background(), opts);
  if (st) return 0;
  // A failure that names a step only sets the exit status here; one that names none is printed as
  // well.
  std::string step = c.selftest->FailedStep(st.error());
  if (step.empty()) {
    s.err << st.error().Message() << "\n";
    return 1;
  }
  return SelftestExitCode(step);
}

int RunDaemon(const std::string& config_path, Streams s, const Commands& c) {
  auto cfg = daemon::LoadConfig(config_path);
  if (!cfg) {
    s.err << kProgram << ": config: " << cfg.error().Message() << "\n";
    s.err.flush();
    return 1;
  }
  // Every daemon part logs through this one logger, on our standard error.
  bool to_stream = &s.err != &std::cerr;
  if (to_stream) {
    base::SetLogSink([&err = s.err](std::string_view line) {
      err << line;
      err.flush();
    });
  }
  // The sink refers to s.err, which may be gone once this function returns, so each way out must
  // remove it. Because reset is declared before d, the daemon is destroyed while the sink still
  // stands.
  struct SinkReset {
    bool on;
    ~SinkReset() {
      if (on) base::SetLogSink(nullptr);
    }
  } reset{to_stream};
  base::Logger log;

  // This must come before c.start: the catching covers threads started afterwards, and a signal
  // that arrives during the start is then kept for wait().
  std::function<void()> wait = c.catch_stop();

  daemon::Hooks hooks;
  hooks.log = log;
  hooks.tailscaled = true;
  auto d = c.start(std::move(*cfg), std::move(hooks));
  if (!d) {
    log.Logf("{}: {}", kProgram, d.error().Message());
    return 1;
  }
  wait();
  // A failed stop is logged, but the status stays 0.
  if (base::Status st = (*d)->Close(); !st) log.Logf("{}: stop: {}", kProgram, st.error().Message());
  return 0;
}

}  // namespace

int SelftestExitCode(std::string_view step) {
  static const std::map<std::string_view, int> codes = {
      {"setup", 1}, {"pull", 10}, {"network", 11}, {"build", 12},
      {"start", 13}, {"http", 14}, {"isolation", 15}, {"front", 16},
  };
  auto it = codes.find(step);
  return it == codes.end() ? 1 : it->second;
}

int Run(const std::vector<std::string>& args, Streams s, const Commands& c) {
  const size_t n = args.size();
  if (n == 1 && args[0] == "--version") {
    s.out << base::ProgramVersion() << "\n";
    s.out.flush();
    return 0;
  }
  // A "unit" line that fits none of the forms, an unfit path included, drops to the usage text at
  // the end of this block.
  if (n > 0 && args[0] == "unit") {
    if (n == 2 && args[1] == "--polkit") return PrintText(c.polkit_policy(), s);
    if (n >= 2 && args[1] == "--front") return FrontUnit({args.begin() + 2, args.end()}, s, c);
    if (n == 3 && args[1] == "--config" && SafeUnitPath(args[2])) return DaemonUnit(args[2], s, c);
    if (n == 1) return DaemonUnit("", s, c);
    Usage(s.err);
    return 2;
  }
  if (n > 0 && args[0] == "selftest") return SelftestCommand({args.begin() + 1, args.end()}, s, c);
  if (n > 0 && args[0] == "internal-as") {
    // InternalAs replaces the process when it succeeds, so the lines after it run only on failure.
    base::Err e = InternalAs({args.begin() + 1, args.end()});
    s.err << e.Message() << "\n";
    s.err.flush();
    return 1;
  }
  if (n > 0 && args[0] == "internal-copy") return c.copy_main({args.begin() + 1, args.end()}, s.out, s.err);
  if (n > 0 && args[0] == "internal-extract") {
    return c.helper_main({args.begin() + 1, args.end()}, s.in, s.out, s.err);
  }
  if (n == 2 && args[0] == "--config") return RunDaemon(args[1], s, c);
  if (n > 0) {
    Usage(s.err);
    return 2;
  }
  return RunDaemon("", s, c);
}

base::Result<std::string> SelfPath() {
  char buf[PATH_MAX];
  if (::realpath("/proc/self/exe", buf) == nullptr) return base::SysErr("qvd: own path", errno);
  return std::string(buf);
}

std::string SelfPathUnresolved() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t len = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (len <= 0) return "";
  std::string p(buf, static_cast<size_t>(len));
  // Linux adds this suffix once the running file has been unlinked or replaced. "/opt/q/qvd
  // (deleted)" is cut from 20 characters to 10.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    p.resize(p.size() - kDeleted.size());
  }
  return p;
}

}  // namespace qv::qvd
