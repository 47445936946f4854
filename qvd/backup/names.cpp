/*
 * Builds and reads object names of the form root/host/app/time-reason.backup, and decides from
 * such names alone which backups are newest and which may go. ObjectName and ParseName mirror each
 * other down to whole seconds. NewestOfEachApp and Prune put each name through ParseName first, so
 * foreign objects at a place are neither counted nor offered for deletion. Nothing is kept between
 * calls, and the current time is passed in.
 */
#include "qvd/backup/names.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace qv::backup {
namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kReasons[] = {"nightly", "before-update", "before-restore", "now"};

// UTC, to the second: 5 March 2024 07:08:09 gives 20240305T070809Z. ParseName relies on these 16
// characters and their positions, which hold for four-digit years.
std::string TimePart(Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// There is no overflow check, so callers pass short pieces, here four digits at most. The out
// value may be changed even when the answer is false.
bool Digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return !s.empty();
}

}  // namespace

bool NameOK(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment means a leading, trailing or doubled slash. Refusing a first dot rules out
    // "." and ".." along with hidden names.
    if (seg.empty() || seg[0] == '.') return false;
    for (char c : seg)
      if (!Alnum(c) && c != '.' && c != '_' && c != '-') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// With no slash or dot allowed, an id is exactly one path segment and can't climb out of its
// folder.
bool IDOK(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return Alnum(c) || c == '_' || c == '-'; });
}

bool ReasonOK(std::string_view reason) {
  return std::find(std::begin(kReasons), std::end(kReasons), reason) != std::end(kReasons);
}

std::string Prefix(std::string_view host, std::string_view app) {
  return std::string(kRoot) + "/" + std::string(host) + "/" + std::string(app) + "/";
}

// Fractions of a second are dropped, so two backups of an app in the same second for the same
// reason get the same name.
std::string ObjectName(std::string_view host, std::string_view app, Time t, std::string_view reason) {
  if (!IDOK(host) || !IDOK(app) || !ReasonOK(reason)) return "";
  return Prefix(host, app) + TimePart(t) + "-" + std::string(reason) + ".backup";
}

// Finds the first three slashes, passing npos along when one is missing. With the root in front
// and exactly three slashes, root/h1/a1/x gives root/h1; otherwise x/y/z gives x/y.
std::string LeftoverScope(std::string_view name) {
  const size_t a = name.find('/');
  const size_t b = a == std::string_view::npos ? a : name.find('/', a + 1);
  const size_t c = b == std::string_view::npos ? b : name.find('/', b + 1);
  if (c != std::string_view::npos && name.substr(0, a) == kRoot && name.find('/', c + 1) == std::string_view::npos)
    return std::string(name.substr(0, b));
  const size_t last = name.rfind('/');
  return last == std::string_view::npos ? "" : std::string(name.substr(0, last));
}

// Fills out only once everything has passed, so a refused name leaves it as it was.
bool ParseName(std::string_view name, BackupName& out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kRoot || !IDOK(parts[1]) || !IDOK(parts[2])) return false;
  std::string_view f = parts[3];
  constexpr std::string_view suffix = ".backup";
  if (f.size() < suffix.size() || f.substr(f.size() - suffix.size()) != suffix) return false;
  f.remove_suffix(suffix.size());
  // 16 characters of time, a dash and at least one of reason: in 20240305T070809Z-now the reason
  // starts at 17. This check also makes the fixed offsets below valid.
  if (f.size() <= 17 || f[16] != '-') return false;
  std::string_view tp = f.substr(0, 16);
  int y, mo, d, h, mi, s;
  if (tp[8] != 'T' || tp[15] != 'Z' || !Digits(tp.substr(0, 4), y) || !Digits(tp.substr(4, 2), mo) ||
      !Digits(tp.substr(6, 2), d) || !Digits(tp.substr(9, 2), h) || !Digits(tp.substr(11, 2), mi) ||
      !Digits(tp.substr(13, 2), s))
    return false;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59 || d < 1) return false;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Catches days the month doesn't have, such as 30 February.
  if (!ymd.ok()) return false;
  std::string_view reason = f.substr(17);
  if (!ReasonOK(reason)) return false;
  // A year the clock can't hold (past 2262) is no backup of ours: taken, it
  // would overflow into some other time.
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // Compared in whole seconds, before the conversion to the clock's finer unit. Rounding cuts off
  // a fraction, so the boundary second itself is refused too.
  constexpr auto kMost = duration_cast<seconds>(Time::duration::max());
  if (at.time_since_epoch() >= kMost || at.time_since_epoch() <= -kMost) return false;
  out.host = std::string(parts[1]);
  out.project = std::string(parts[2]);
  out.reason = std::string(reason);
  out.time = time_point_cast<Time::duration>(at);
  return true;
}

std::map<std::string, Newest> NewestOfEachApp(const std::vector<std::string>& names,
                                              const std::function<bool(const BackupName&)>& skip) {
  std::map<std::string, Newest> best;
  for (size_t i = 0; i < names.size(); ++i) {
    BackupName n;
    if (!ParseName(names[i], n)) continue;
    if (skip && skip(n)) continue;
    // Ids can't hold a slash, so two different pairs never share a key.
    const std::string k = n.host + "/" + n.project;
    auto it = best.find(k);
    if (it == best.end() || n.time > it->second.name.time) best[k] = Newest{i, std::move(n)};
  }
  return best;
}

// Groups by host and app, so one app's backups never push out another's. A "computer" place keeps
// the three newest; other kinds keep all from the last 24 hours, then one a day up to 7 days and
// one a week up to 28.
std::vector<std::string> Prune(const std::vector<std::string>& names, std::string_view kind, Time now) {
  struct It {
    std::string name;
    Time t;
  };
  std::map<std::pair<std::string, std::string>, std::vector<It>> groups;
  // A name listed twice is one backup: counted twice, its second would go
  // as the older of the two, and take the one kept with it.
  std::set<std::string_view> seen;
  for (const auto& n : names) {
    BackupName b;
    if (seen.insert(n).second && ParseName(n, b)) groups[{b.host, b.project}].push_back({n, b.time});
  }
  std::vector<std::string> del;
  using namespace std::chrono;
  for (auto& [_, g] : groups) {
    // Newest first, which the rules below depend on: the first one met in a day or week is the one
    // kept. Equal times fall back to the name, so the input order doesn't matter.
    std::sort(g.begin(), g.end(), [](const It& a, const It& b) { return a.t != b.t ? a.t > b.t : a.name > b.name; });
    if (kind == "computer") {
      for (size_t i = 3; i < g.size(); i++) del.push_back(g[i].name);
      continue;
    }
    std::set<std::string> taken;
    for (size_t i = 0; i < g.size(); i++) {
      // Negative for a backup dated in the future, which therefore counts as under 24 hours old
      // and stays.
      auto age = now - g[i].t;
      std::string bucket;
      bool keep = false;
      if (age < hours(24)) {
        keep = true;
      } else if (age < days(7)) {
        year_month_day ymd{floor<days>(g[i].t)};
        char buf[96];
        std::snprintf(buf, sizeof buf, "d%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
        bucket = buf;
      } else if (age < days(28)) {
        // ISO week: the week of the Thursday of this date's week.
        sys_days sd = floor<days>(g[i].t);
        weekday wd{sd};
        // Tuesday 31 December 2024 gives 1, so its Thursday is 2 January 2025 and the bucket is
        // w2025-01, not a week of 2024.
        int iso = (wd.c_encoding() + 6) % 7;  // Monday 0
        sys_days thu = sd - days(iso) + days(3);
        year_month_day ty{thu};
        sys_days jan1 = sys_days(ty.year() / January / 1);
        int week = int((thu - jan1).count() / 7) + 1;
        char buf[96];
        std::snprintf(buf, sizeof buf, "w%04d-%02d", int(ty.year()), week);
        bucket = buf;
      }
      // Past 28 days the bucket is empty and nothing is kept by this line. The d and w prefixes
      // keep day and week buckets apart.
      if (!bucket.empty() && taken.insert(bucket).second) keep = true;
      // The newest stays whatever its age, so an app that is no longer backed up keeps its last
      // copy.
      if (i == 0) keep = true;
      if (!keep) del.push_back(g[i].name);
    }
  }
  std::sort(del.begin(), del.end());
  return del;
}

// One place is enough to cover a risk. The step names the first gap in this order and stays empty
// when all four are covered; with no places at all it asks for a disk.
Coverage Covers(const std::vector<Protects>& places) {
  Coverage c;
  for (const Protects& p : places) {
    c.mistake = c.mistake || p.mistake;
    c.disk = c.disk || p.disk;
    c.machine = c.machine || p.machine;
    c.fire = c.fire || p.fire;
  }
  if (!c.mistake || !c.disk) c.next_step = "Add a USB drive or another disk";
  else if (!c.machine) c.next_step = "Keep copies on another machine you paired, or a storage bucket you own";
  else if (!c.fire) c.next_step = "Mark a paired machine that is elsewhere, or add a storage bucket you own";
  return c;
}

}  // namespace qv::backup
