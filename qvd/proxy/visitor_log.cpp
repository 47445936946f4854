#include "qvd/proxy/visitor_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/err.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/json_scalars.h"
#include "base/json_value.h"
#include "base/text.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::proxy {

namespace fs = std::filesystem;

namespace {

const std::regex& DayFileRE() {
  static const std::regex re(R"(^(\d{4}-\d{2}-\d{2})\.jsonl$)");
  return re;
}

bool MethodOK(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string Day(Time t) {
  auto d = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{d};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return out;
}

std::optional<std::chrono::sys_days> ParseDay(const std::string& s) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(s.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// A single path element that can't climb out of the projects folder.
bool AppOK(const std::string& app) {
  return !app.empty() && app[0] != '.' && app.find('/') == std::string::npos && app.find('\0') == std::string::npos;
}

}  // namespace

std::string LoggedMethod(std::string_view method) { return MethodOK(method) ? std::string(method) : "OTHER"; }

// Laid out here rather than built as a document and written: a line is
// made for every visit, and the document's members would each be made and
// freed for it. The texts and numbers are the writer's own.
std::string EncodeVisitorLine(const VisitorLine& l) {
  std::string out;
  out.reserve(192);
  out += "{\"time\":";
  base::json::AppendString(out, base::FormatRFC3339(l.time));
  out += ",\"hostname\":";
  base::json::AppendString(out, l.hostname);
  out += ",\"visitor_ip\":";
  base::json::AppendString(out, l.visitor_ip);
  out += ",\"method\":";
  base::json::AppendString(out, l.method);
  out += ",\"status\":";
  out += std::to_string(l.status);
  out += ",\"bytes\":";
  out += std::to_string(l.bytes);
  out += ",\"duration\":";
  base::json::AppendNumber(out, l.duration);
  out += '}';
  return out;
}

base::Result<VisitorLine> DecodeVisitorLine(std::string_view text) {
  auto v = base::json::Parse(text, base::json::Mode::kStrict);
  if (!v) return v.error();
  if (!v->is_object()) return base::New("visitor log: not an object");
  VisitorLine l;
  try {
    auto t = base::ParseRFC3339(v->at("time").get<std::string>());
    if (!t) return t.error();
    l.time = *t;
    l.hostname = v->at("hostname").get<std::string>();
    l.visitor_ip = v->at("visitor_ip").get<std::string>();
    l.method = v->at("method").get<std::string>();
    l.status = v->at("status").get<int>();
    l.bytes = v->at("bytes").get<int64_t>();
    l.duration = v->at("duration").get<double>();
  } catch (const std::exception&) {
    return base::New("visitor log: a line that is no visit");
  }
  return l;
}

// The lines of a batch that may be logged, by day file, each file's in
// the order they came.
std::vector<VisitorLog::DayLines> VisitorLog::ByDayFile(const VisitBatch& batch) {
  std::vector<DayLines> files;
  for (const AppVisit& v : batch) {
    if (!AppOK(v.app) || !MethodOK(v.line.method)) continue;
    std::string ip;
    if (!v.line.visitor_ip.empty()) {
      ip = frontdoor::CanonicalIP(v.line.visitor_ip);
      if (ip.empty()) continue;
    }
    std::string day = Day(v.line.time);
    auto f = std::find_if(files.begin(), files.end(), [&](const DayLines& d) { return d.app == v.app && d.day == day; });
    if (f == files.end()) f = files.insert(files.end(), DayLines{v.app, std::move(day), {}, {}});
    if (ip == v.line.visitor_ip) {
      f->text += EncodeVisitorLine(v.line);
    } else {
      VisitorLine l = v.line;
      l.visitor_ip = std::move(ip);
      f->text += EncodeVisitorLine(l);
    }
    f->text += '\n';
    f->ends.push_back(f->text.size());
  }
  return files;
}

void VisitorLog::Write(const VisitBatch& batch) {
  std::vector<DayLines> files = ByDayFile(batch);
  if (files.empty()) return;
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (const DayLines& f : files) WriteDay(f);
}

void VisitorLog::WriteDay(const DayLines& f) {
  const std::string dir = projects_ + "/" + f.app + "/logs/visitors";
  const std::string path = dir + "/" + f.day + ".jsonl";
  int fd = -1;
  int64_t size = 0;
  if (!DayFile(dir, path, fd, size)) return;
  // A line that would take the day past its cap is left out; a shorter one
  // after it may still fit.
  std::string out;
  size_t start = 0;
  bool dropped = false;
  for (size_t end : f.ends) {
    size_t n = end - start;
    if (size + int64_t(n) > kDayCap) {
      dropped = true;
    } else {
      out.append(f.text, start, n);
      size += int64_t(n);
    }
    start = end;
  }
  if (dropped && full_[f.app] != f.day) {
    full_[f.app] = f.day;
    log_.Logf("proxy: visitor log of {} for {} is full (10 MB): later visits that day aren't logged", f.app, f.day);
  }
  if (out.empty()) return;
  ssize_t n = ::write(fd, out.data(), out.size());
  if (n != ssize_t(out.size()))
    log_.Logf("proxy: visitor log: write {}: {}", path, n < 0 ? std::strerror(errno) : "short write");
}

bool VisitorLog::DayFile(const std::string& dir, const std::string& path, int& fd, int64_t& size) {
  // A file kept open takes lines only while the folder is there (its mode
  // set again, as for every write) and the path still names that very
  // file: then the path's size is the file's. Anything else (the folder or
  // the file removed, renamed or replaced) goes the way of a first line,
  // which makes them again.
  if (auto kept = open_.find(path); kept != open_.end()) {
    struct stat st{};
    if (::chmod(dir.c_str(), 0700) == 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_dev) == kept->second.dev && uint64_t(st.st_ino) == kept->second.ino) {
      fd = kept->second.fd;
      size = st.st_size;
      return true;
    }
    ::close(kept->second.fd);
    open_.erase(kept);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log_.Logf("proxy: visitor log: {}", ec.message());
    return false;
  }
  ::chmod(dir.c_str(), 0700);
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_.Logf("proxy: visitor log: open {}: {}", path, std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Read as a full day, as when the size is past the cap.
    ::close(fd);
    fd = -1;
    size = kDayCap;
    return true;
  }
  if (open_.size() >= kOpenFiles) CloseFiles();
  open_[path] = OpenFile{fd, uint64_t(st.st_dev), uint64_t(st.st_ino)};
  size = st.st_size;
  return true;
}

VisitorLog::~VisitorLog() { CloseFiles(); }

void VisitorLog::CloseFiles() {
  for (auto& [path, f] : open_) ::close(f.fd);
  open_.clear();
}

void VisitorLog::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  CloseFiles();
}

base::Status VisitorLog::Prune() {
  auto today = std::chrono::floor<std::chrono::days>(clock_());
  std::chrono::year_month_day ymd{today};
  // Thirty calendar days back.
  auto cutoff = std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::sys_days(ymd) - std::chrono::days(kKeepDays)));
  std::error_code ec;
  fs::directory_iterator top(projects_, ec);
  if (ec == std::errc::no_such_file_or_directory) return base::Ok();
  if (ec) return base::New("proxy: visitor log: " + projects_ + ": " + ec.message());
  std::vector<base::Err> errs;
  std::lock_guard lk(mu_);
  // The open day files go too: the file of an app removed since is
  // otherwise held (and its space with it) until a line of that app comes.
  CloseFiles();
  for (const auto& app : top) {
    std::error_code e2;
    fs::directory_iterator files(app.path() / "logs" / "visitors", e2);
    if (e2) continue;
    for (const auto& f : files) {
      std::string name = f.path().filename().string();
      std::smatch m;
      if (!std::regex_match(name, m, DayFileRE())) continue;
      auto d = ParseDay(m[1].str());
      if (!d || *d >= cutoff) continue;
      std::error_code e3;
      fs::remove(f.path(), e3);
      if (e3) errs.push_back(base::New("proxy: visitor log: remove " + f.path().string() + ": " + e3.message()));
    }
  }
  if (base::Err e = base::Join(std::move(errs))) return e;
  return base::Ok();
}

base::Status VisitorLog::LinesBack(const std::string& path, const std::function<bool(std::string_view)>& f) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::New("proxy: visitor log: open " + path + ": " + std::strerror(errno));
  base::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::New("proxy: visitor log: " + path + ": " + std::strerror(errno));
  constexpr int64_t kBlock = 65536;
  int64_t end = st.st_size;
  std::string carry;
  std::vector<char> buf(kBlock);
  while (end > 0) {
    int64_t start = std::max<int64_t>(0, end - kBlock);
    size_t want = size_t(end - start);
    ssize_t n = ::pread(fd, buf.data(), want, start);
    if (n != ssize_t(want)) return base::New("proxy: visitor log: read " + path);
    std::string text(buf.data(), want);
    text += carry;
    // Complete lines from the last to the first; the text before the
    // first newline goes on with the earlier block.
    size_t stop = text.size();
    while (stop > 0) {
      size_t nl = text.rfind('\n', stop - 1);
      if (nl == std::string::npos) break;
      std::string_view line(text.data() + nl + 1, stop - nl - 1);
      if (!line.empty() && !f(line)) return base::Ok();
      stop = nl;
    }
    carry = text.substr(0, stop);
    if (int64_t(carry.size()) > kBlock) return base::Ok();
    end = start;
  }
  if (!carry.empty()) f(carry);
  return base::Ok();
}

base::Result<std::vector<Visit>> VisitorLog::Read(const std::string& app, int limit) {
  std::vector<Visit> out;
  if (limit <= 0 || !AppOK(app)) return out;
  std::lock_guard lk(mu_);
  const std::string dir = projects_ + "/" + app + "/logs/visitors";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::New("proxy: visitor log: " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (auto n = names.rbegin(); n != names.rend() && int(out.size()) < limit; ++n) {
    if (!std::regex_match(*n, DayFileRE())) continue;
    auto st = LinesBack(dir + "/" + *n, [&](std::string_view text) {
      auto l = DecodeVisitorLine(text);
      if (l) {
        out.push_back(Visit{l->time, l->hostname, l->method, l->status, l->bytes,
                            int64_t(std::trunc(l->duration * 1000)), l->visitor_ip});
      }
      return int(out.size()) < limit;
    });
    if (!st) return st.error();
  }
  return out;
}

}  // namespace qv::proxy
