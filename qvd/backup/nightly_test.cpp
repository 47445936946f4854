#include "qvd/backup/nightly.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"

namespace qv::backup {
namespace {

Time At(const char* rfc) { return *base::ParseRFC3339(rfc); }

TEST(Nightly, SlotAndDueOnTheDaemonsClock) {
  const char* old = std::getenv("TZ");
  std::string keep = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);  // the slot is local 03:00, not UTC
  ::tzset();
  struct Case {
    const char* what;
    const char* now;
    const char* last;
    const char* slot;
    bool due;
  };
  const Case cases[] = {
      // First start at 14:00: the loop stores 14:00 as the last run, so
      // nothing runs that day; the next morning's 03:00 is due.
      {"first start late in the day", "2026-06-10T14:00:00+02:00", "2026-06-10T14:00:00+02:00",
       "2026-06-10T03:00:00+02:00", false},
      {"next morning at the slot", "2026-06-11T03:00:00+02:00", "2026-06-10T14:00:00+02:00",
       "2026-06-11T03:00:00+02:00", true},
      {"02:59 still belongs to yesterday's slot", "2026-06-11T02:59:59+02:00", "2026-06-10T14:00:00+02:00",
       "2026-06-10T03:00:00+02:00", false},
      // Down from 02:00 to 09:00: the missed run is made at start.
      {"missed while down", "2026-06-11T09:00:00+02:00", "2026-06-10T03:00:30+02:00", "2026-06-11T03:00:00+02:00",
       true},
      {"after today's run", "2026-06-11T09:01:00+02:00", "2026-06-11T09:00:00+02:00", "2026-06-11T03:00:00+02:00",
       false},
      {"winter time", "2026-12-01T03:30:00+01:00", "2026-11-30T03:00:00+01:00", "2026-12-01T03:00:00+01:00", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastNightlySlot(At(c.now)), At(c.slot)) << c.what;
    EXPECT_EQ(NightlyDue(At(c.now), At(c.last)), c.due) << c.what;
  }
  if (old) ::setenv("TZ", keep.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qv::backup
