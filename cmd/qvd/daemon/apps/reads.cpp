// What users read about an app without changing it: its logs with its
// secrets hidden, and the sandbox check's own log (views.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "qvd/proxy/visitor_log.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/apps/view_sources.h"
#include "cmd/qvd/daemon/run/sched_jobs.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace {

// A longer log shows its last 4 MiB.
constexpr off_t kSelftestTail = 4 << 20;

// The sandbox check's stored result, as far as the reads need it.
struct SelftestFile {
  bool ok = false;
  std::string step, msg, log, time;
};
void DecodeFields(base::json::Decoder& d, SelftestFile& r) {
  d.Field("ok", r.ok).Field("step", r.step).Field("msg", r.msg).Field("log", r.log).Field("time", r.time);
}

}  // namespace

// Takes the end of each wanted stream, merges by time, cuts to n lines and masks what is left. A
// job narrows this to its own build lines.
api::R<std::vector<api::Json>> AppViews::Logs(const api::Ctx&, const std::string& id, int64_t n,
                                             const std::string& job) {
  QV_TRY(apps_.Get(id));
  // Only publish jobs keep a build log; any other job the route accepts (a
  // scheduled job's name) has none to show.
  static const re2::RE2 job_re("^j_[a-z0-9]{6,32}$");
  // FullMatch wants the whole name: j_ab12cd passes, while j_ab12 (under six characters) gets an
  // empty list, not an error.
  if (!job.empty() && !re2::RE2::FullMatch(job, job_re)) return std::vector<api::Json>{};
  int count = static_cast<int>(n);
  std::vector<applog::Line> lines;
  // Asks one stream for the full count, since the newest lines of the merge could all come from
  // the same one.
  auto take = [&](const std::string& stream) -> base::Status {
    applog::TailResult t = applog::Tail(cfg_.data_root, id, stream, count, job);
    if (t.err) return t.err;
    lines.insert(lines.end(), std::make_move_iterator(t.lines.begin()), std::make_move_iterator(t.lines.end()));
    return base::Ok();
  };
  if (base::Status st = take("build"); !st) return Internal(log_, "read logs", st.error());
  if (job.empty()) {
    for (const char* stream : {"app", "events"})
      if (base::Status st = take(stream); !st) return Internal(log_, "read logs", st.error());
    // Stable, so lines with equal times stay in the order read: build, app, events.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const applog::Line& a, const applog::Line& b) { return a.time < b.time; });
  }
  // With n = 100 the three streams may bring 300 lines; dropping from the front leaves the newest
  // 100.
  if (lines.size() > static_cast<size_t>(count)) lines.erase(lines.begin(), lines.end() - count);

  // The app's own keys and everything the daemon keeps for it (service
  // passwords, its git token), hidden by the mask every other text of the
  // app passes. A store that can't be read shows nothing rather than text
  // that may hold a secret in the clear.
  std::vector<std::pair<std::string, std::string>> secrets;
  for (keys::Store* store : {&keys_.keys(), &keys_.secrets()}) {
    auto values = store->Values(id, keys::kPrivate);
    if (!values) return Internal(log_, "read logs", values.error());
    secrets.insert(secrets.end(), values->begin(), values->end());
  }
  const Mask mask = MaskValueList(secrets);
  std::vector<api::Json> out;
  for (applog::Line& l : lines) {
    l.text = mask(l.text);
    out.push_back(applog::ToJSON(l));
  }
  return out;
}

// A selftest.json that can't be read or decoded gives no result at all; a time that doesn't parse
// costs the time alone.
std::optional<api::Selftest> LastSelftest(const std::string& data_root) {
  auto text = base::ReadFile(data_root + "/selftest.json", 1 << 20);
  if (!text) return std::nullopt;
  SelftestFile r;
  if (!base::json::Unmarshal(*text, r, base::json::Mode::kLenient)) return std::nullopt;
  api::Selftest v{r.ok, r.step, r.msg, r.log, {}};
  if (auto t = base::ParseRFC3339(r.time)) v.time = *t;
  return v;
}

// The empty answer is built first and returned at whichever step finds nothing to show: no stored
// check leaves selftest null, an absent or unacceptable log leaves lines empty. Errors are kept
// for a failed open or read.
api::R<api::Json> AppViews::SelftestLog(const api::Ctx&, int64_t n) {
  const std::string action = "read the sandbox check's log";
  api::Json out = {{"selftest", nullptr}, {"lines", api::Json::array()}};
  std::optional<api::Selftest> last = LastSelftest(cfg_.data_root);
  if (!last) return out;
  out["selftest"] = api::ToJSON(*last);

  if (last->log.empty()) return out;
  // The part before the last slash must equal the logs directory, so logs/old/x is turned away for
  // its directory and a foreign name in logs for its pattern.
  std::string path = base::CleanSlashPath(last->log);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(0, slash) != base::CleanSlashPath(cfg_.data_root + "/logs") ||
      !re2::RE2::FullMatch(path.substr(slash + 1), selftestLogName()))
    return out;
  // O_NOFOLLOW makes a symbolic link as the last path part fail with ELOOP, which counts as no
  // log. O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then turns away
  // what isn't a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return out;
    return Internal(log_, action, base::SysErr("qvd: open " + path, errno));
  }
  base::Fd f(fd);
  struct stat st;
  if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // A 6 MiB log is read from 2 MiB on, one of 4 MiB or less from its start.
  off_t start = st.st_size > kSelftestTail ? st.st_size - kSelftestTail : 0;
  std::string data;
  char buf[65536];
  for (off_t at = start;;) {
    ssize_t got = ::pread(f.Get(), buf, sizeof buf, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Internal(log_, action, base::SysErr("qvd: read " + path, errno));
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
    at += got;
  }
  // A start inside the file may cut a line in two, so everything through the first newline goes;
  // with no newline, nothing stays.
  if (start > 0) {
    size_t nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  while (!data.empty() && data.back() == '\n') data.pop_back();
  std::vector<std::string> lines;
  // Empty lines in the middle are kept: a, newline, newline, b gives three lines. Empty data needs
  // its own test, or the loop would give one empty line.
  for (size_t at = 0; !data.empty() && at <= data.size();) {
    size_t nl = data.find('\n', at);
    if (nl == std::string::npos) nl = data.size();
    lines.push_back(data.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() > static_cast<size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  out["lines"] = lines;
  return out;
}

api::R<std::vector<api::Json>> AppViews::Visitors(const api::Ctx&, const std::string& id, int64_t n) {
  if (!apps_.Has(id)) return api::ErrNotFound;
  proxy::VisitorLog* log = sources_.Visits();
  std::vector<api::Json> out;
  if (!log) return out;
  // The cap of 500 is applied before the conversion to int, so a huge n can't overflow it.
  QV_ASSIGN(auto visits, log->Read(id, int(std::min<int64_t>(n, 500))));
  for (const auto& v : visits) {
    api::Json j = api::Json::object();
    j["time"] = base::FormatRFC3339(v.time);
    j["hostname"] = v.hostname;
    j["method"] = v.method;
    j["status"] = v.status;
    j["bytes"] = v.bytes;
    j["duration_ms"] = v.duration_ms;
    j["visitor_ip"] = v.visitor_ip;
    out.push_back(std::move(j));
  }
  return out;
}

api::R<api::Json> AppViews::ScheduledJobs(const api::Ctx&, const std::string& id) {
  JobScheduler* s = sources_.Jobs();
  if (s == nullptr) {
    // With the sandbox off no job ever runs.
    if (!apps_.Has(id)) return api::ErrNotFound;
    return ToJSON(daemon::ScheduledJobs{});
  }
  // Has isn't asked on this path; an error from View goes to the caller.
  QV_ASSIGN(daemon::ScheduledJobs v, s->View(id));
  return ToJSON(v);
}

}  // namespace qv::daemon
