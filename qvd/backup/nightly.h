// When the nightly backup is due: once at or after 03:00 each day on the
// daemon's clock, in its own time zone (the process's local time), and at
// once after a start that missed the slot.
#pragma once

#include "qvd/backup/names.h"

namespace qv::backup {

// 03:00:00 of t's day, or of the day before when t is earlier than that.
Time LastNightlySlot(Time t);
// Whether a run is due now, the last one having started at last.
bool NightlyDue(Time now, Time last);

}  // namespace qv::backup
