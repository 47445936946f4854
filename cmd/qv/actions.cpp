// Browser steps of putting an app online, and starting a desktop program as
// the user who typed the command when the client runs under sudo.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/remotes/remotes.h"

// Carries a sign-in or approval link from the daemon to the user's screen. PendingActions reads
// the door list and hands each pending step to ShowAction, which prints a link once and passes it
// to OpenURL. OpenURL has UserCommand choose the command line: the opener itself for an ordinary
// user, or under sudo this same binary again with internal-as. That second process enters through
// AsUserRows and InternalAs, which gives up root, rebuilds the environment with UserEnv and
// becomes the opener.
extern char** environ;

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

// An unknown step falls back to the general wording, so a new step name still gives a usable line.
std::string ActionLine(const std::string& step, const std::string& url) {
  std::string words = step == "signing-in"       ? "Sign in to Tailscale"
                      : step == "enabling-https"  ? "Allow secure addresses"
                      : step == "enabling-funnel" ? "Allow public sharing"
                                                  : "Continue in your browser";
  return words + ": " + Printable(url);
}

void ShowAction(Cmd& c, const std::string& provider, const std::string& step, const std::string& url) {
  if (url.empty() || c.shown.contains(url)) return;
  // Recorded before printing, so a caller that polls shows a link and opens a browser once per
  // URL, even if opening fails.
  c.shown.insert(url);
  if (c.json) {
    json::Value ev = {{"seq", 0},           {"time", "0001-01-01T00:00:00Z"}, {"type", "frontdoor_action"},
                      {"provider", provider}, {"step", step},                  {"url", url}};
    c.err << json::Marshal(ev) << '\n' << std::flush;
  } else {
    c.out << "Continue in your browser: " << Printable(url) << '\n' << std::flush;
  }
  OpenURL(url, c.err);
}

std::optional<json::Value> PendingActions(Cmd& c) {
  json::Value list;
  // nullopt means the call failed; a list without pending actions is still returned.
  if (!api::call::Frontdoors(c.c, &list)) return std::nullopt;
  if (const json::Value& doors = At(list, "frontdoors"); doors.is_array()) {
    for (const auto& d : doors) {
      const json::Value& a = At(d, "action");
      if (a.is_object()) ShowAction(c, Str(d, "provider"), Str(a, "step"), Str(a, "url"));
    }
  }
  return list;
}

bool HasDisplay() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

namespace {

// Runs argv with no standard streams and waits for it; the browser opener
// needs our environment (display, session bus).
base::Status RunQuiet(const std::vector<std::string>& argv) {
  base::Command c;
  c.argv = argv;
  c.inherit_env = true;
  QV_ASSIGN(base::RunResult r, c.Run(base::Context::Background()));
  if (!r.exit.Success()) return base::New(argv[0] + ": " + r.exit.String());
  return base::Ok();
}

// Takes a whole decimal string from 1 to UINT_MAX - 1. "12x" fails because parsing stops before
// the end, and "0" because it is root. 4294967295 fails because, as an id of -1, it tells
// setresuid and setresgid to leave the id unchanged.
bool PositiveID(const std::string& s, unsigned* out) {
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0 || v > UINT_MAX - 1) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the length must come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void OpenURL(const std::string& url, std::ostream& err) {
  std::string browser;
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    std::string_view v = b;
    // BROWSER may list several programs separated by colons; only the first is tried, so
    // "firefox:chromium" gives "firefox".
    browser = base::TrimSpace(v.substr(0, v.find(':')));
  }
  // A named BROWSER is tried even without a display; only the xdg-open default needs one.
  if (browser.empty() && !HasDisplay()) return;
  auto cmd = UserCommand({browser.empty() ? "xdg-open" : browser, url});
  // Root without usable sudo ids opens nothing and prints no error; the link is already on screen.
  if (!cmd) return;
  if (auto st = RunQuiet(*cmd); !st) {
    err << "Couldn't open the browser (" << st.error().Message() << "); open the link above.\n" << std::flush;
  }
}

std::optional<std::vector<std::string>> UserCommand(const std::vector<std::string>& argv) {
  if (::geteuid() != 0) return argv;
  const char* su = std::getenv("SUDO_UID");
  const char* sg = std::getenv("SUDO_GID");
  unsigned uid = 0, gid = 0;
  if (!su || !sg || !PositiveID(su, &uid) || !PositiveID(sg, &gid)) return std::nullopt;
  std::string self = SelfPath();
  if (self.empty()) return std::nullopt;
  std::vector<std::string> cmd = {self, "internal-as", su, sg, "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// Replaces what describes root's session with the user's own and passes the rest on, DISPLAY and
// PATH included. For uid 1000 the runtime directory becomes /run/user/1000, and the bus address is
// added only if its "bus" entry exists there.
std::vector<std::string> UserEnv(const std::vector<std::string>& env, const std::string& user,
                                 const std::string& home, unsigned uid,
                                 const std::function<bool(const std::string&)>& exists) {
  static const std::set<std::string> dropped = {"HOME",           "MAIL", "USER", "LOGNAME", "XDG_RUNTIME_DIR",
                                                "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::string> out;
  for (const auto& kv : env) {
    std::string name = kv.substr(0, kv.find('='));
    if (dropped.contains(name) || name.starts_with("SUDO_")) continue;
    out.push_back(kv);
  }
  const std::string run = fmt::format("/run/user/{}", uid);
  out.push_back("HOME=" + home);
  out.push_back("USER=" + user);
  out.push_back("LOGNAME=" + user);
  out.push_back("XDG_RUNTIME_DIR=" + run);
  if (exists(run + "/bus")) out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/bus");
  return out;
}

base::Status InternalAs(const std::vector<std::string>& w) {
  if (w.size() <= 3 || w[2] != "--") return base::New("usage: qv internal-as <uid> <gid> -- <command…>");
  unsigned uid = 0, gid = 0;
  if (!PositiveID(w[0], &uid) || !PositiveID(w[1], &gid)) {
    return base::New(fmt::format("internal-as: bad uid/gid {}/{} (never 0)", base::Quote(w[0]), base::Quote(w[1])));
  }
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) {
    return base::New(fmt::format("internal-as: user: unknown userid {}", uid));
  }
  // Copied because pw's strings point into buf.
  const std::string user = pw.pw_name, home = pw.pw_dir;
  std::vector<gid_t> groups(64);
  int ng = static_cast<int>(groups.size());
  if (::getgrouplist(user.c_str(), gid, groups.data(), &ng) < 0) {
    // When the array is too small, getgrouplist leaves the needed count in ng, so the second call
    // has room. If that fails too, the user gets no supplementary groups.
    groups.resize(static_cast<size_t>(ng));
    if (::getgrouplist(user.c_str(), gid, groups.data(), &ng) < 0) ng = 0;
  }
  groups.resize(static_cast<size_t>(std::max(ng, 0)));
  // Group 0 is dropped even if the user belongs to it, so root's group does not survive the
  // switch.
  std::erase(groups, 0u);
  // Find the program before giving up root, as the caller's PATH says.
  std::string prog = w[3];
  if (prog.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    std::string found;
    while (found.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then
      // ".", then /bin.
      if (dir.empty()) dir = ".";
      std::string cand = dir + "/" + prog;
      struct stat st;
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) found = cand;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (found.empty()) return base::New(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(prog)));
    prog = found;
  }
  // The order matters: groups, then gid, then uid, because once the uid is no longer root the
  // other two calls would be refused. Setting real, effective and saved ids together leaves none
  // to switch back to.
  if (::setgroups(groups.size(), groups.data()) != 0) return base::SysErr("internal-as: setgroups", errno);
  if (::setresgid(gid, gid, gid) != 0) return base::SysErr("internal-as: setresgid", errno);
  if (::setresuid(uid, uid, uid) != 0) return base::SysErr("internal-as: setresuid", errno);
  if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid) {
    return base::New("internal-as: credentials did not change");
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env = UserEnv(env, user, home, uid, [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  });
  std::vector<char*> cargv, cenv;
  // argv[0] stays the word as typed, while execve gets the path found above. Both arrays point
  // into w and env, so neither may change before the call.
  for (size_t i = 3; i < w.size(); ++i) cargv.push_back(const_cast<char*>(w[i].c_str()));
  cargv.push_back(nullptr);
  for (auto& kv : env) cenv.push_back(kv.data());
  cenv.push_back(nullptr);
  ::execve(prog.c_str(), cargv.data(), cenv.data());
  // Reached only when execve fails, since success replaces this process.
  return base::SysErr("exec " + prog, errno);
}

std::span<const Row> AsUserRows() {
  static const Row rows[] = {
      {{"internal-as ..."},
       [](Runner& r) {
         auto st = InternalAs(r.From(1));
         // InternalAs returns only with an error, so it is read without a check and the exit
         // status is 1.
         r.err << st.error().Message() << '\n';
         return 1;
       }},
  };
  return rows;
}

}  // namespace qv::client
