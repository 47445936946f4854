#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/entry.h"

namespace qv::qvd {

namespace {

constexpr std::string_view kFront = "the part of Quorvane that puts apps online";

// "uid <decimal>\n" at the start of the file; nullopt when it isn't that.
std::optional<long long> ParseFrontUp(std::string_view s) {
  constexpr std::string_view kPrefix = "uid ";
  if (s.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits >= s.size() || s[digits] != '\n') return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + digits, v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

base::Status FrontCheck(const std::string& run_dir, const std::function<bool()>& running,
                        std::chrono::milliseconds patience) {
  // A front started with the daemon (the installer runs the check right
  // after its units start) connects a moment later: give it that moment.
  // Its unit may not even have started the program yet (systemd returns
  // from the start before it runs, and a slow machine takes seconds to set
  // its sandbox up), so only a front seen running and then gone fails
  // before the time is up.
  const auto until = std::chrono::steady_clock::now() + patience;
  bool seen = false;
  base::Result<std::string> content = base::ReadFile(run_dir + "/front.up", 4096);
  while (!content) {
    if (base::ErrnoOf(content.error()) != ENOENT) return content.error();
    const bool now = running();
    const bool late = std::chrono::steady_clock::now() >= until;
    if (!now && (seen || late)) return base::New(std::string(kFront) + " isn't running");
    seen = seen || now;
    if (late) return base::New(std::string(kFront) + " is running but isn't connected to quorvane-daemon");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    content = base::ReadFile(run_dir + "/front.up", 4096);
  }
  std::optional<long long> uid = ParseFrontUp(*content);
  if (!uid) return base::New(std::string(kFront) + ": unreadable state " + base::Quote(*content));
  if (*uid == 0) return base::New(std::string(kFront) + " runs as root; it must run as its own user");
  return base::Ok();
}

bool FrontRunning(const std::string& expected, const std::string& proc) {
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string link = proc + "/" + std::string(name) + "/exe";
    char buf[PATH_MAX];
    ssize_t len = ::readlink(link.c_str(), buf, sizeof buf);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof buf) continue;
    std::string_view target(buf, static_cast<size_t>(len));
    if (target.size() > kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted) {
      target.remove_suffix(kDeleted.size());
    }
    if (target == expected) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace qv::qvd
