/*
 * Finds the server-side functions in an app's live release, copies them where the functions
 * service runs them, and starts that service again when the release or the keys change. Prepare
 * fills the service's folder and records in state_, under mu_, the release it used and the
 * functions it opens. Open answers from that record without touching the disk, and Follow compares
 * the recorded release with the live one to decide on a restart. The API methods at the end switch
 * the feature through SetFeature and describe it with View, which reads the live release's folder
 * rather than the record.
 */
#include "cmd/qvd/daemon/hosted/functions/functions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/net/plan.h"
#include "qvd/safefs/safefs.h"

namespace qv::daemon {
namespace {

// The most bytes of config.toml that are read, and the longest line, newline included, the scan in
// FunctionsOpen accepts.
constexpr uint64_t kConfigCap = 262144;
constexpr size_t kLineCap = 65536;

// 1 to 64 characters, the first a letter or digit, so ".", "..", hidden folders and names like
// "_shared" don't count as functions. The pattern is compiled once, on first use.
const re2::RE2& FunctionName() {
  static const re2::RE2 re("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  return re;
}

// Takes off every double quote at either end, paired or not; FunctionsOpen relies on this for
// half-quoted names.
std::string Unquoted(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Fails when the path already exists, so Prepare has to empty the folder before calling it.
base::Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return base::SysErr("mkdir " + path, errno);
  // Whatever the umask, the service's user reads and enters it.
  if (::chmod(path.c_str(), 0755) != 0) return base::SysErr("chmod " + path, errno);
  return base::Ok();
}

}  // namespace

// Any failure to open the folder gives an empty list, not an error: a release without functions is
// an ordinary case.
std::vector<std::string> FunctionsFound(const std::string& source) {
  std::vector<std::string> out;
  if (source.empty()) return out;
  const std::string dir = source + "/functions";
  // O_NOFOLLOW makes a "functions" that is itself a symbolic link count as no functions.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  // From here the DIR owns fd: closedir closes it, and only a failed fdopendir leaves that to this
  // code. Until then fd still serves the fstatat calls below.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!re2::RE2::FullMatch(name, FunctionName())) continue;
    struct stat st {};
    // Checked relative to the open folder and without following links, so a link to a folder is
    // passed over, as is an index.ts that is a link.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string index = name + "/index.ts";
    if (::fstatat(fd, index.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(name);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting keeps the list the same from call to call.
  std::sort(out.begin(), out.end());
  return out;
}

// A missing or unreadable config.toml gives an empty map, which Open reads as "nothing is open".
// For example "[functions.hello]" followed by "verify_jwt = false # public" gives {"hello": true}.
std::map<std::string, bool> FunctionsOpen(const std::string& source) {
  std::map<std::string, bool> open;
  if (source.empty()) return open;
  auto tree = safefs::Open(source);
  if (!tree) return open;
  auto text = tree->ReadRegular("config.toml", kConfigCap);
  if (!text) return open;
  // A line scan, not a TOML reader: only [functions.<name>] tables and
  // their verify_jwt line count.
  std::string table;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    const size_t with_end = nl == std::string_view::npos ? rest.size() : nl + 1;
    // An overlong line ends the scan; what was found before it is kept.
    if (with_end > kLineCap) break;
    std::string line = base::TrimSpace(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl));
    rest.remove_prefix(with_end);
    // A "#" starts a comment wherever it stands, inside quotes too.
    if (size_t hash = line.find('#'); hash != std::string::npos) line = base::TrimSpace(line.substr(0, hash));
    if (line.empty()) continue;
    // Any header replaces the current table, so a verify_jwt line counts only for the header
    // nearest above it. Doubled brackets are taken off like single ones.
    if (line.front() == '[') {
      std::string_view t = line;
      while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
      // For [functions."hello"] this takes off only the closing quote, leaving functions."hello;
      // the Unquoted below, after the prefix is cut, takes off the opening one.
      table = Unquoted(base::TrimSpace(t));
      continue;
    }
    constexpr std::string_view prefix = "functions.";
    if (!table.starts_with(prefix) || table.size() <= prefix.size()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || base::TrimSpace(line.substr(0, eq)) != "verify_jwt") continue;
    const std::string name = Unquoted(std::string_view(table).substr(prefix.size()));
    if (!re2::RE2::FullMatch(name, FunctionName())) continue;
    // Only the bare word false opens a function; true, a quoted "false" or anything else keeps it
    // closed. When the line is repeated, the last one wins.
    open[name] = base::TrimSpace(line.substr(eq + 1)) == "false";
  }
  return open;
}

// "" when there is no live release, which the callers treat as having no functions.
std::string AppFunctions::Source(const std::string& app) const {
  const std::string dir = u_.release_dir ? u_.release_dir(app) : "";
  return dir.empty() ? "" : dir + "/source/supabase";
}

// Needs dir to exist. On failure the folder may be left part filled, and state_ keeps what the
// last successful call recorded.
base::Status AppFunctions::Prepare(const std::string& app, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Listed first and removed afterwards, since removing entries while iterating over their folder
  // may or may not show in the iteration.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return base::New("read " + dir + ": " + ec.message());
  // What an earlier start left, a half-made copy too, goes first.
  for (const fs::path& e : entries)
    if (fs::remove_all(e, ec); ec) return base::New("remove " + e.string() + ": " + ec.message());
  QV_TRY(MakeDir(dir + "/main"));
  QV_TRY(base::WriteFileAtomic(dir + "/main/index.ts", runtime::FunctionsMain(), 0644));
  QV_TRY(MakeDir(dir + "/fn"));
  // Asked before the copy: if another release goes live meanwhile, the older id is recorded and
  // Follow sees the difference.
  const std::string release = u_.release_id ? u_.release_id(app) : "";
  const std::string source = release.empty() ? "" : Source(app);
  if (!source.empty()) {
    const std::string fns = source + "/functions";
    struct stat st {};
    // A release without the folder leaves fn empty and is no error. A "functions" that is a link
    // or a plain file is not copied either.
    if (::lstat(fns.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) QV_TRY(safefs::CopyTree(fns, dir + "/fn"));
    } else if (errno != ENOENT) {
      return base::SysErr("lstat " + fns, errno);
    }
  }
  // Recorded only once the copy is complete.
  std::lock_guard l(mu_);
  state_[app] = State{release, source.empty() ? std::map<std::string, bool>{} : FunctionsOpen(source)};
  return base::Ok();
}

// The app's own variables come first and the Backend's after them; if either can't be had, the
// whole call fails.
base::Result<runtime::FunctionsRun> AppFunctions::Run(const std::string& app) {
  runtime::FunctionsRun run;
  QV_ASSIGN(run.Env, u_.app_env(app));
  QV_ASSIGN(std::vector<std::string> backend, u_.backend_env(app));
  run.Env.insert(run.Env.end(), backend.begin(), backend.end());
  return run;
}

bool AppFunctions::Open(const std::string& app, const std::string& name) {
  std::lock_guard l(mu_);
  auto it = state_.find(app);
  if (it == state_.end()) return false;
  auto fn = it->second.open.find(name);
  return fn != it->second.open.end() && fn->second;
}

// A failure is only logged, with the message passed through mask first, so the callers can't tell
// whether the start worked. The argument why finishes the log's sentence, as in "start its
// functions on the new release".
void AppFunctions::Restart(const base::Context& ctx, const std::string& app, std::string_view why) {
  base::Status st = [&]() -> base::Status {
    QV_ASSIGN(int index, u_.svc.net_index(app));
    return u_.svc.start(ctx, app, index, "functions");
  }();
  if (!st) u_.svc.log.Logf("qvd: {}: start its functions {}: {}", app, why, u_.svc.mask(app, st.error().Message()));
}

void AppFunctions::Follow(const base::Context& ctx, const std::string& app) {
  if (!u_.svc.up() || !u_.svc.running(ctx, app, "functions")) return;
  // Stays "" if the service was never prepared, which differs from any live release's id.
  std::string prepared;
  {
    // The lock covers just this read. Restart leads to Prepare, which takes mu_ itself and would
    // deadlock if it were still held here.
    std::lock_guard l(mu_);
    if (auto it = state_.find(app); it != state_.end()) prepared = it->second.release;
  }
  if (prepared == (u_.release_id ? u_.release_id(app) : "")) return;
  Restart(ctx, app, "on the new release");
}

void AppFunctions::Keys(const base::Context& ctx, const std::string& app) {
  // Held across both the check and the restart. Follow takes no such hold, because its caller
  // already has the lock.
  const AppHold hold(u_.svc, app);
  if (u_.svc.running(ctx, app, "functions")) Restart(ctx, app, "with its new keys");
}

// Does nothing when no address held is in the services' range, or when u_.held isn't set.
base::Status AppFunctions::MoveOffServiceRange(const base::Context& ctx, const std::string& app) {
  std::vector<std::string> held = u_.held ? u_.held(app) : std::vector<std::string>{};
  if (std::none_of(held.begin(), held.end(), [](const std::string& ip) { return net::ServiceRangeHeld(ip); }))
    return base::Ok();
  u_.svc.log.Logf("qvd: {}: starting its copies again on new addresses (one holds an address its services need)",
                  app);
  return u_.restart_live_locked(ctx, app, "new addresses");
}

base::json::Value AppFunctions::View(const base::Context& ctx, const Project& p) {
  base::json::Value v = base::json::Value::object();
  v["on"] = p.database && p.database->functions;
  v["running"] = u_.svc.up() && u_.svc.running(ctx, p.id, "functions");
  v["reserve_mb"] = runtime::KindOf("functions").first.ReserveMB;
  base::json::Value list = base::json::Value::array();
  // Lists what the live release contains even while the feature is off or the service is stopped.
  const std::string source = u_.release_id && !u_.release_id(p.id).empty() ? Source(p.id) : "";
  for (const std::string& name : FunctionsFound(source)) list.push_back(name);
  v["functions"] = std::move(list);
  return v;
}

api::R<api::Json> AppFunctions::BackendFunctions(const api::Ctx& ctx, const std::string& app) {
  QV_ASSIGN(Project p, BackendFeatureOn(u_.svc.apps, "QV-DATABASE-023", app));
  return View(ctx, p);
}

api::R<api::Json> AppFunctions::SetBackendFunctions(const api::Ctx& ctx, const std::string& app, bool on) {
  // Turning on needs what BackendFeatureOn checks; turning off only needs the app to exist, so it
  // stays possible when that check would fail.
  if (on) {
    QV_TRY(BackendFeatureOn(u_.svc.apps, "QV-DATABASE-023", app));
  } else {
    QV_TRY(u_.svc.apps.Get(app));
  }
  // The before_start step frees addresses before the service starts, and relies on the app's lock
  // being held when it runs.
  FeatureSwitch f{.service = "functions",
                  .flag = &DatabaseConf::functions,
                  .words = "functions",
                  .before_start = [this](const base::Context& c, const std::string& a) {
                    return MoveOffServiceRange(c, a);
                  }};
  QV_TRY(SetFeature(u_.svc, ctx, app, on, f));
  // Read again after the switch, since View takes the "on" value from the project it is given.
  QV_ASSIGN(Project p, u_.svc.apps.Get(app));
  return View(ctx, p);
}

}  // namespace qv::daemon
