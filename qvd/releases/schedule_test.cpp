#include "qvd/releases/schedule.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::releases {
namespace {

Time parse(const std::string& s) {
  auto t = base::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : Time{};
}

std::string next(const std::string& expr, const std::string& after) {
  auto s = ParseSchedule(expr);
  if (!s) return "error: " + s.error().Message();
  Time t = s->Next(parse(after));
  return t == Time{} ? "none" : base::FormatRFC3339(t);
}

// Each row: a schedule, a time, and the firings that follow it, one after
// the other.
TEST(ScheduleTest, NextFirings) {
  struct Case {
    std::string expr, after;
    std::vector<std::string> want;
  } cases[] = {
      {"@daily", "2025-03-02T09:05:00Z", {"2025-03-03T00:00:00Z", "2025-03-04T00:00:00Z"}},
      {"  @hourly\t", "2025-03-02T09:05:00Z", {"2025-03-02T10:00:00Z"}},
      {"@weekly", "2025-03-02T00:00:00Z", {"2025-03-09T00:00:00Z"}},  // a Sunday, strictly after
      {"0 * * * *", "2025-03-02T12:00:00Z", {"2025-03-02T13:00:00Z"}},
      {"0 * * * *", "2025-03-02T12:59:59.999Z", {"2025-03-02T13:00:00Z"}},
      // Another zone is read as the instant it names.
      {"0 * * * *", "2025-03-02T12:30:00+05:30", {"2025-03-02T08:00:00Z"}},
      {"*/15 * * * *", "2025-03-02T10:50:00Z",
       {"2025-03-02T11:00:00Z", "2025-03-02T11:15:00Z", "2025-03-02T11:30:00Z", "2025-03-02T11:45:00Z"}},
      {"5/15 * * * *", "2025-03-02T10:50:00Z", {"2025-03-02T11:05:00Z", "2025-03-02T11:20:00Z"}},
      {"0 1-5/2 * * *", "2025-03-02T00:00:00Z",
       {"2025-03-02T01:00:00Z", "2025-03-02T03:00:00Z", "2025-03-02T05:00:00Z", "2025-03-03T01:00:00Z"}},
      {"0 0 */+2 * *", "2025-03-02T00:00:00Z", {"2025-03-03T00:00:00Z", "2025-03-05T00:00:00Z"}},
      // Month ends and leap days.
      {"30 23 31 * *", "2025-01-31T23:30:00Z", {"2025-03-31T23:30:00Z", "2025-05-31T23:30:00Z"}},
      {"0 0 29 2 *", "2025-01-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"0 12 28-31 2 *", "2024-02-28T12:00:00Z", {"2024-02-29T12:00:00Z", "2025-02-28T12:00:00Z"}},
      // Weekday 7 is Sunday, like 0.
      {"0 0 * * 7", "2025-03-03T00:00:00Z", {"2025-03-09T00:00:00Z"}},
      {"0 0 * * 0", "2025-03-03T00:00:00Z", {"2025-03-09T00:00:00Z"}},
      {"0 0 * * 5-7", "2025-03-06T00:00:00Z",
       {"2025-03-07T00:00:00Z", "2025-03-08T00:00:00Z", "2025-03-09T00:00:00Z", "2025-03-14T00:00:00Z"}},
      // The day rule: both day fields restricted match either; with one
      // starred only the other restricts.
      {"0 0 1 * 1", "2025-03-01T00:00:00Z",
       {"2025-03-03T00:00:00Z", "2025-03-10T00:00:00Z", "2025-03-17T00:00:00Z", "2025-03-24T00:00:00Z",
        "2025-03-31T00:00:00Z", "2025-04-01T00:00:00Z"}},
      {"0 0 * * 1", "2025-03-31T00:00:00Z", {"2025-04-07T00:00:00Z"}},
      {"0 0 */2 * 1", "2025-03-01T00:00:00Z", {"2025-03-03T00:00:00Z", "2025-03-17T00:00:00Z", "2025-03-31T00:00:00Z"}},
      // A rare date is found even years ahead: the 31st of December on a Friday.
      {"0 0 31 12 5", "2025-01-01T00:00:00Z", {"2025-12-05T00:00:00Z"}},
      {"0 0 31 12 *", "2025-01-01T00:00:00Z", {"2025-12-31T00:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " after " + c.after);
    std::string after = c.after;
    for (const auto& want : c.want) {
      std::string got = next(c.expr, after);
      ASSERT_EQ(got, want);
      after = got;
    }
  }
}

TEST(ScheduleTest, NothingWithinFiveYears) {
  // Parsing checks from 2000, whose leap day exists; a later search may
  // find nothing in its five years.
  auto only_leap = ParseSchedule("0 0 29 2 *");
  ASSERT_TRUE(only_leap);
  // 2100 is no leap year, so from 2096-03-01 the next is 2104 – beyond five years.
  EXPECT_EQ(only_leap->Next(parse("2096-03-01T00:00:00Z")), Time{});
  EXPECT_EQ(base::FormatRFC3339(only_leap->Next(parse("2095-03-01T00:00:00Z"))), "2096-02-29T00:00:00Z");
}

TEST(ScheduleTest, Refusals) {
  const std::string count = "it isn't 5 cron fields (minute hour day month weekday) or @hourly, @daily, @weekly";
  auto bad = [](const std::string& name, const std::string& text, const std::string& range) {
    return "its " + name + " `" + text + "` isn't a number from " + range + ", *, a range, a step or a list of those";
  };
  struct Case {
    std::string expr, err;
  } cases[] = {
      {"0 0 30 2 *", "it never comes round (no such date)"},
      {"0 0 31 4 *", "it never comes round (no such date)"},
      {"0 0 31 2,4,6,9,11 *", "it never comes round (no such date)"},
      {"@HOURLY", count},
      {"@yearly", count},
      {"", count},
      {"* * * *", count},
      {"* * * * * *", count},
      {"60 * * * *", bad("minute", "60", "0 to 59")},
      {"+5 * * * *", bad("minute", "+5", "0 to 59")},
      {"5-1 * * * *", bad("minute", "5-1", "0 to 59")},
      {"1,,2 * * * *", bad("minute", "1,,2", "0 to 59")},
      {"*/0 * * * *", bad("minute", "*/0", "0 to 59")},
      {"*/61 * * * *", bad("minute", "*/61", "0 to 59")},
      {"1/ * * * *", bad("minute", "1/", "0 to 59")},
      {"-1 * * * *", bad("minute", "-1", "0 to 59")},
      {"0 24 * * *", bad("hour", "24", "0 to 23")},
      {"0 0 0 * *", bad("day", "0", "1 to 31")},
      {"0 0 * 13 *", bad("month", "13", "1 to 12")},
      {"0 0 * * 8", bad("weekday", "8", "0 to 7")},
      {"0 0 * * mon", bad("weekday", "mon", "0 to 7")},
      // The field is shown cut and with backquotes made harmless.
      {"0 0 * * `x`", bad("weekday", "'x'", "0 to 7")},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,99 * * * *",
       bad("minute", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,9\u2026", "0 to 59")},
      // The first bad field is the one reported.
      {"99 99 * * *", bad("minute", "99", "0 to 59")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = ParseSchedule(c.expr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.err);
  }
  EXPECT_TRUE(base::Is(ParseSchedule("0 0 30 2 *").error(), ErrNever()));
}

}  // namespace
}  // namespace qv::releases
