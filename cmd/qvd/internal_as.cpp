#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/fd.h"
#include "base/text.h"
#include "cmd/qvd/entry.h"

extern char** environ;

namespace qv::qvd {

namespace {

// A user or group id as a decimal number above 0. The largest value is
// refused too: to the kernel it means "leave this id unchanged".
std::optional<unsigned> ParseID(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v == 0 || v >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned>(v);
}

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The command as the search path finds it. A name with a slash is a path.
// Relative folders on the search path are skipped: what they find depends
// on where the caller happened to stand.
base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return name;
    return base::New("exec: " + base::Quote(name) + ": not an executable file");
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (Executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::New("exec: " + base::Quote(name) + ": executable file not found in $PATH");
}

}  // namespace

base::Err InternalAs(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[2] != "--") return base::New("usage: qvd internal-as <uid> <gid> -- <command…>");
  std::optional<unsigned> uid = ParseID(args[0]);
  std::optional<unsigned> gid = ParseID(args[1]);
  if (!uid || !gid) {
    return base::New("internal-as: bad uid/gid " + base::Quote(args[0]) + "/" + base::Quote(args[1]) +
                     " (never 0)");
  }
  auto path = LookPath(args[3]);
  if (!path) return path.error();

  // Changing credentials clears a parent-death signal the daemon asked
  // for; arm it again after, or a helper would outlive a crashed daemon.
  int death_signal = 0;
  (void)::prctl(PR_GET_PDEATHSIG, &death_signal);
  const pid_t parent = ::getppid();

  // Groups first, then the group id, then the user id: once the user id is
  // dropped the process may no longer change the other two. glibc applies
  // each change to every thread of the process.
  if (::setgroups(0, nullptr) != 0) return base::Wrap(base::SysErr("setgroups", errno), "internal-as");
  if (::setresgid(*gid, *gid, *gid) != 0) return base::Wrap(base::SysErr("setresgid", errno), "internal-as");
  if (::setresuid(*uid, *uid, *uid) != 0) return base::Wrap(base::SysErr("setresuid", errno), "internal-as");
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != *uid ||
      euid != *uid || suid != *uid || rgid != *gid || egid != *gid || sgid != *gid ||
      ::getgroups(0, nullptr) != 0) {
    return base::New("internal-as: credentials did not change");
  }
  if (death_signal != 0 && (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent))
    return base::New("internal-as: the process that started it is gone");

  std::vector<char*> argv;
  for (size_t i = 3; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execve(path->c_str(), argv.data(), environ);
  return base::Wrap(base::SysErr("exec " + *path, errno), "internal-as");
}

}  // namespace qv::qvd
