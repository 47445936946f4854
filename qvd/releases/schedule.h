// Job schedules: the five-field cron form (minute hour day month weekday)
// or @hourly, @daily, @weekly, always evaluated in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace qv::releases {

using Time = std::chrono::system_clock::time_point;

// "it never comes round (no such date)": a schedule that parses but names no
// day that exists, such as the 30th of February.
const base::Err& ErrNever();

// One field of the cron form and the values it may take.
struct CronField {
  const char* name;
  int lo;
  int hi;
};

// A parsed schedule: bit v of a set is on when the value v is allowed.
// Weekdays count from Sunday = 0 (a 7 in the text is stored as 0).
struct Schedule {
  uint64_t minute = 0;
  uint64_t hour = 0;
  uint64_t dom = 0;
  uint64_t month = 0;
  uint64_t dow = 0;
  // The day-of-month (weekday) field held a "*" in one of its parts.
  bool dom_any = false;
  bool dow_any = false;

  // The first whole minute strictly after `after` at which the schedule
  // fires, or Time{} when there is none within five years.
  Time Next(Time after) const;
  // Whether the schedule allows the UTC day of t. With both day fields
  // restricted a day matching either is allowed; with one of them starred
  // only the other restricts.
  bool DayOK(Time t) const;
};

// Parses a schedule. Errors are plain sentences meant to follow "its
// schedule `...`: " in a message to the app's owner.
base::Result<Schedule> ParseSchedule(std::string_view text);

// One field's value set and whether it held a "*".
struct FieldSet {
  uint64_t set = 0;
  bool star = false;
};
base::Result<FieldSet> ParseCronField(std::string_view text, const CronField& field);

}  // namespace qv::releases
