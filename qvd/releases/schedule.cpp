/*
 * Turns cron text into one bit set per field and searches those sets for the next firing.
 * ParseSchedule trims the text, swaps a shorthand for its five fields, has ParseCronField read
 * them in order, then runs Next once to refuse a schedule that no date meets. Next moves forward
 * from a given time, jumping over months, days and hours that can't match, and leaves the two day
 * fields to DayOK.
 */
#include "qvd/releases/schedule.h"

#include <charconv>
#include <vector>

#include "qvd/releases/quote.h"

namespace qv::releases {

namespace {

using namespace std::chrono;

constexpr CronField kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day", 1, 31}, {"month", 1, 12}, {"weekday", 0, 7},
};

struct Word {
  std::string_view word, means;
};
constexpr Word kWords[] = {
    {"@hourly", "0 * * * *"},
    {"@daily", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"},
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A whole decimal number with an optional sign, as a step may be written.
bool atoi(std::string_view s, int64_t* out) {
  // from_chars accepts a minus but no plus, so the plus is removed here. The check after it keeps
  // "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One value of a field: digits only, from lo to hi.
bool cronNum(std::string_view s, const CronField& f, int* out) {
  if (!s.empty() && s.front() == '+') return false;
  int64_t v;
  if (!atoi(s, &v) || v < f.lo || v > f.hi) return false;
  *out = static_cast<int>(v);
  return true;
}

base::Err badField(std::string_view text, const CronField& f) {
  return base::New("its " + std::string(f.name) + " " + Quoted(text) + " isn't a number from " +
                   std::to_string(f.lo) + " to " + std::to_string(f.hi) +
                   ", *, a range, a step or a list of those");
}

bool has(uint64_t set, unsigned v) { return (set >> v) & 1; }

sys_days addYears(sys_days d, int n) {
  year_month_day ymd{d};
  // Day 1 exists in every month. From 2096-02-29, five years on, this gives 2101-02-01, and the 28
  // days added below make it 2101-03-01.
  year_month_day moved{ymd.year() + years(n), ymd.month(), day(1)};
  // The 29th of February moves on to the 1st of March in a common year.
  return sys_days(moved) + days(static_cast<unsigned>(ymd.day()) - 1);
}

}  // namespace

const base::Err& ErrNever() {
  static const base::Err e = base::New("it never comes round (no such date)");
  return e;
}

base::Result<FieldSet> ParseCronField(std::string_view text, const CronField& f) {
  FieldSet out;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    int64_t step = 1;
    bool stepped = false;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      if (!atoi(part.substr(slash + 1), &step) || step < 1 || step > f.hi - f.lo + 1) return badField(text, f);
      stepped = true;
      part = part.substr(0, slash);
    }
    int from, to;
    if (part == "*") {
      from = f.lo;
      to = f.hi;
      out.star = true;
    } else if (size_t dash = part.find('-'); dash != std::string_view::npos) {
      if (!cronNum(part.substr(0, dash), f, &from) || !cronNum(part.substr(dash + 1), f, &to) || to < from) {
        return badField(text, f);
      }
    } else {
      if (!cronNum(part, f, &from)) return badField(text, f);
      // A lone start with a step runs to the top of the range: "5/15" in minutes gives 5, 20, 35
      // and 50.
      to = stepped ? f.hi : from;
    }
    // List parts add to the same set, so duplicates and overlaps are harmless.
    for (int64_t v = from; v <= to; v += step) out.set |= uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

base::Result<Schedule> ParseSchedule(std::string_view text) {
  std::string_view t = trim(text);
  for (const Word& w : kWords) {
    if (t == w.word) t = w.means;
  }
  std::vector<std::string_view> parts = fields(t);
  if (parts.size() != 5) {
    return base::New("it isn't 5 cron fields (minute hour day month weekday) or @hourly, @daily, @weekly");
  }
  FieldSet sets[5];
  for (int i = 0; i < 5; i++) {
    auto r = ParseCronField(parts[static_cast<size_t>(i)], kFields[i]);
    if (!r) return r.error();
    sets[i] = *r;
  }
  Schedule s;
  s.minute = sets[0].set;
  s.hour = sets[1].set;
  s.dom = sets[2].set;
  s.month = sets[3].set;
  s.dow = sets[4].set;
  // DayOK looks weekdays up as 0 to 6, so bit 7 would never match. "5-7" becomes 5, 6 and 0.
  if (has(s.dow, 7)) {
    s.dow &= ~(uint64_t{1} << 7);
    s.dow |= 1;
  }
  s.dom_any = sets[2].star;
  s.dow_any = sets[4].star;
  // A fixed start in a leap year makes the answer independent of today's date and lets the 29th of
  // February through.
  if (s.Next(sys_days(year(2000) / January / 1)) == Time{}) return ErrNever();
  return s;
}

bool Schedule::DayOK(Time t) const {
  // floor rounds down, so times before 1970 also land on their own day.
  sys_days d = floor<days>(t);
  year_month_day ymd{d};
  bool dm = has(dom, static_cast<unsigned>(ymd.day()));
  bool wd = has(dow, weekday(d).c_encoding());
  if (dom_any || dow_any) return dm && wd;
  return dm || wd;
}

Time Schedule::Next(Time after) const {
  // Adding a minute after rounding down makes the search strict: 12:00:00 starts at 12:01, and
  // 12:59:59.999 at 13:00.
  auto t = floor<minutes>(after) + minutes(1);
  sys_days first_day = floor<days>(t);
  // This bound, itself excluded, ends the search when no date matches.
  auto end = addYears(first_day, 5) + (t - first_day);
  while (t < end) {
    sys_days d = floor<days>(t);
    year_month_day ymd{d};
    // Larger units are tested first, and each jump lands on the start of the next unit, so no
    // match is skipped. The loop then starts again from the month, since a jump may have entered a
    // new one.
    if (!has(month, static_cast<unsigned>(ymd.month()))) {
      // Adding to a year_month carries December over into January of the next year.
      year_month next = year_month(ymd.year(), ymd.month()) + months(1);
      t = sys_days(next / 1);
      continue;
    }
    if (!DayOK(t)) {
      t = d + days(1);
      continue;
    }
    auto h = floor<hours>(t);
    if (!has(hour, static_cast<unsigned>((h - d).count()))) {
      t = h + hours(1);
      continue;
    }
    if (has(minute, static_cast<unsigned>((t - h).count()))) return Time(t);
    t += minutes(1);
  }
  return Time{};
}

}  // namespace qv::releases
