/*
 * Checks how backup names are built and read back, which backups retention gives up, what a set of
 * places protects against, and how sizes and errors read to the user. The tests share no state,
 * and their times are fixed constants, so the day they run on doesn't matter. Names for the
 * retention cases come from ObjectName, apart from one written by hand that doesn't parse.
 */
#include "qvd/backup/names.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "qvd/backup/errors.h"

namespace qv::backup {
namespace {

// rfc must be a valid RFC 3339 time: the result is dereferenced without a check.
Time At(const char* rfc) { return *base::ParseRFC3339(rfc); }

TEST(Names, MakeReadAndCheck) {
  // The .9 is cut off, not rounded up, so the time read back below is exactly 03:00:07.
  std::string n = ObjectName("h1", "a1", At("2026-03-02T03:00:07.9Z"), "nightly");
  EXPECT_EQ(n, "quorvane-backups/h1/a1/20260302T030007Z-nightly.backup");
  BackupName b;
  ASSERT_TRUE(ParseName(n, b));
  EXPECT_EQ(b.host, "h1");
  EXPECT_EQ(b.project, "a1");
  EXPECT_EQ(b.reason, "nightly");
  EXPECT_EQ(b.time, At("2026-03-02T03:00:07Z"));
  // A part that can't be used gives an empty name, not an error: an unknown reason, a slash that
  // would add a path level, an empty host.
  EXPECT_EQ(ObjectName("h1", "a1", b.time, "manual"), "");
  EXPECT_EQ(ObjectName("h1", "a/1", b.time, "now"), "");
  EXPECT_EQ(ObjectName("", "a1", b.time, "now"), "");
  // In order: an extra level, another root, another ending, an unknown reason, month 13, 30
  // February, an underscore for the dash. A signed 64-bit count of nanoseconds since 1970 ends
  // late on 2262-04-11, minutes before the last name's time.
  for (const char* bad : {"quorvane-backups/h1/a1/x/20260302T030007Z-nightly.backup",
                          "other/h1/a1/20260302T030007Z-nightly.backup", "quorvane-backups/h1/a1/20260302T030007Z-nightly.bak",
                          "quorvane-backups/h1/a1/20260302T030007Z-weekly.backup",
                          "quorvane-backups/h1/a1/20261302T030007Z-nightly.backup",
                          "quorvane-backups/h1/a1/20260230T030007Z-nightly.backup",
                          "quorvane-backups/h1/a1/20260302T030007Z_nightly.backup",
                          // years the clock can't hold
                          "quorvane-backups/h1/a1/60260101T000000Z-now.backup",
                          "quorvane-backups/h1/a1/22620412T000000Z-now.backup"})
    EXPECT_FALSE(ParseName(bad, b)) << bad;
  EXPECT_TRUE(NameOK("a"));
  for (std::string bad : {"", "/a", "a/", "a//b", "a/.b", "a b"}) EXPECT_FALSE(NameOK(bad)) << bad;
  EXPECT_FALSE(NameOK(std::string(1025, 'a')));
}

// App and reason are fixed, so two names differ only by host and age.
std::string Made(const char* host, Time now, std::chrono::seconds ago) {
  return ObjectName(host, "app", now - ago, "nightly");
}

TEST(Names, RetentionOfThisComputerAndOfOtherPlaces) {
  using namespace std::chrono;
  Time now = At("2026-03-20T12:00:00Z");  // a Friday
  // The worked example for a bucket.
  std::vector<hours> hs = {1h, 20h, 30h, 40h, 44h, 8 * 24h, 9 * 24h, 20 * 24h, 29 * 24h};
  std::vector<std::string> names;
  for (auto h : hs) names.push_back(Made("h", now, h));
  names.push_back("quorvane-backups/h/app/not-a-name.backup");
  // In UTC, 44h ago is Wednesday 16:00 and loses to 40h ago, Wednesday 20:00; 9 days loses to 8
  // days in the same week; 29 days is past four weeks. 30h stays although 20h falls on the same
  // Thursday. The name that doesn't parse isn't given up either.
  std::vector<std::string> want = {Made("h", now, 44h), Made("h", now, 9 * 24h), Made("h", now, 29 * 24h)};
  // Rising ages make falling timestamps, while Prune returns its names in ascending order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Prune(names, "bucket", now), want);

  // This computer keeps the three newest of each computer's backups.
  std::vector<std::string> local;
  for (int i = 1; i <= 5; i++) local.push_back(Made("h", now, hours(i)));
  local.push_back(Made("other", now, 1h));
  // The count is per host: h has five and loses its two oldest, while other's single backup
  // doesn't use up one of h's three.
  std::vector<std::string> gone = {Made("h", now, 4h), Made("h", now, 5h)};
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(Prune(local, "computer", now), gone);

  // The newest survives whatever its age; an older one of the same group
  // does not.
  EXPECT_TRUE(Prune({Made("h", now, 90 * 24h)}, "bucket", now).empty());
  EXPECT_EQ(Prune({Made("h", now, 90 * 24h), Made("h", now, 91 * 24h)}, "usb", now),
            std::vector<std::string>{Made("h", now, 91 * 24h)});
  // A listing that names a backup twice (a place's pages overlapping) is
  // one backup: neither the newest nor a day's or week's one goes for it.
  EXPECT_TRUE(Prune({Made("h", now, 90 * 24h), Made("h", now, 90 * 24h)}, "bucket", now).empty());
  EXPECT_EQ(Prune({Made("h", now, 1h), Made("h", now, 3 * 24h), Made("h", now, 3 * 24h)}, "bucket", now),
            std::vector<std::string>{});
  // Same time: the greater name stays.
  std::string a = ObjectName("h", "app", now - 30h, "before-update"), b = ObjectName("h", "app", now - 30h, "now");
  // Both are from Thursday 06:00 and compete for that day; "now" sorts after "before-update", so
  // the latter goes.
  EXPECT_EQ(Prune({Made("h", now, 1h), a, b}, "bucket", now), std::vector<std::string>{a});
}

TEST(Names, Coverage) {
  // What this computer, a USB drive, a paired machine and a bucket each
  // protect against.
  const Protects computer{true}, usb{true, true}, machine{true, true, true}, bucket{true, true, true, true};
  EXPECT_EQ(Covers({computer}).next_step, "Add a USB drive or another disk");
  EXPECT_EQ(Covers({computer, usb}).next_step,
            "Keep copies on another machine you paired, or a storage bucket you own");
  EXPECT_EQ(Covers({computer, usb, machine}).next_step,
            "Mark a paired machine that is elsewhere, or add a storage bucket you own");
  // The bucket covers all four by itself, so no USB drive is asked for in between.
  auto all = Covers({computer, bucket});
  EXPECT_TRUE(all.mistake && all.disk && all.machine && all.fire);
  EXPECT_EQ(all.next_step, "");
  // With no places the advice is the same as with this computer alone.
  auto none = Covers({});
  EXPECT_FALSE(none.mistake);
  EXPECT_EQ(none.next_step, "Add a USB drive or another disk");
}

TEST(Names, ErrorsAndSizes) {
  // Units are powers of 1000 with one rounded decimal; plain bytes have none. The petabyte is the
  // last unit, so 10^18 stays 1000.0 PB.
  EXPECT_EQ(Bytes(999), "999 bytes");
  EXPECT_EQ(Bytes(1000), "1.0 kB");
  EXPECT_EQ(Bytes(123456789), "123.5 MB");
  EXPECT_EQ(Bytes(4294967296), "4.3 GB");
  EXPECT_EQ(Bytes(1000000000000000000), "1000.0 PB");
  auto e = CatalogError(PlaceErr("usb", "the disk is full"), "your USB drive", "Blog");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "QV-BACKUP-001");
  EXPECT_EQ(e->sentence, "Your USB drive can't be reached: the disk is full. Backups still go to your other places.");
  // The catalogue entry is found through the outer layers of the error.
  auto wrapped = CatalogError(base::Wrap(Open(ErrNoKeyOpens()), "restore"), "x", "Blog");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->id, "QV-BACKUP-002");
  // The sign-in cause decides the entry; a plain place error would give QV-BACKUP-001, as above.
  auto signin = CatalogError(PlaceErr("bucket", "refused", ErrSignIn()), "your storage bucket", "Blog");
  ASSERT_TRUE(signin);
  EXPECT_EQ(signin->id, "QV-BACKUP-008");
  // Free bytes come first, then needed. Free may exceed needed, since this computer keeps a tenth
  // of its disk free.
  auto space = CatalogError(NoSpace(13000000000, 4000000000), "this computer", "Blog");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->sentence, "Not enough free space at this computer for this backup (13.0 GB free, about 4.0 GB needed).");
  EXPECT_FALSE(CatalogError(base::New("open: no such file"), "x", "Blog"));
}

}  // namespace
}  // namespace qv::backup
