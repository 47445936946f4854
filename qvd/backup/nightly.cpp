/*
 * A run is due when the last one started before the latest local 03:00.
 */
#include "qvd/backup/nightly.h"

#include <ctime>

namespace qv::backup {

Time LastNightlySlot(Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  std::tm slot = tm;
  slot.tm_hour = 3;
  slot.tm_min = slot.tm_sec = 0;
  // mktime works out summer time for 03:00 itself; t's own flag may differ.
  slot.tm_isdst = -1;
  Time at = std::chrono::system_clock::from_time_t(std::mktime(&slot));
  if (t < at) {
    slot = tm;
    // On the 1st this gives day 0, which mktime turns into the previous month's last day.
    slot.tm_mday -= 1;
    slot.tm_hour = 3;
    slot.tm_min = slot.tm_sec = 0;
    slot.tm_isdst = -1;
    at = std::chrono::system_clock::from_time_t(std::mktime(&slot));
  }
  return at;
}

bool NightlyDue(Time now, Time last) { return last < LastNightlySlot(now); }

}  // namespace qv::backup
