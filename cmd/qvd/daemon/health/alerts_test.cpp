/*
 * Exercises the alert pipeline from the wording of mails up to the daemon's HTTP routes. The first
 * tests call the pure functions for texts, sources and delays, while those in the middle drive an
 * AlertWatch through a rig of fakes whose clock moves when a test moves it. A case there usually
 * changes a record or a reading, moves the clock, runs a check or WatchTick, and then looks at the
 * stored file and the fake mail box. Building a second watch on the same rig stands for a daemon
 * restart, since the two share the data directory. The last test starts a real daemon on real time
 * and therefore polls for its results.
 */
#include "cmd/qvd/daemon/health/alerts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "core/api/server.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/testing/alert_fakes.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "testing/loop_disk.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using fixture::CatErr;

// A fixed instant on a whole second, so that ids, delays and stored times can be compared exactly.
const AlertTime kT0 = AlertTime(std::chrono::seconds(1'800'000'000));

// Pins the exact wording and the keys of the mails, including the cut of long subjects.
TEST(AlertTexts, LinesBodiesSubjectsAndTheMail) {
  // The literal is split after \xa0 because a hex escape takes in as many hex digits as follow,
  // and the c would become part of it. The two bytes before the split are a no-break space, which
  // counts as white space here: runs collapse to one blank and the ends are trimmed.
  EXPECT_EQ(MailLine("a\t\n  b\xc2\xa0" "c "), "a b c");
  EXPECT_EQ(MailLine(" \t\n "), "");
  // CRLF turns into a plain newline, while a lone carriage return and a tab are dropped without a
  // blank in their place. The multi-byte characters at the end must pass through untouched.
  EXPECT_EQ(MailText("one\r\ntwo\rthree\tfour\n\xe6\x97\xa5\xe6\x9c\xac"), "one\ntwothreefour\n\xe6\x97\xa5\xe6\x9c\xac");

  StoredAlert a;
  a.id = "crash-a1-5";
  a.kind = "crash";
  a.title = "shop keeps crashing";
  a.body = "It stopped 5 times in 10 minutes.";
  auto [subject, text] = AlertMail(a, false, "den", "");
  EXPECT_EQ(subject, "Quorvane on den: shop keeps crashing");
  EXPECT_EQ(text,
            "shop keeps crashing\n\nIt stopped 5 times in 10 minutes.\n\nOpen the dashboard on this computer: quorvane "
            "open\n\nYou get this email because Quorvane on den sends its alerts to this address. To stop these, switch "
            "them off in the dashboard's Settings, Alerts, or run: quorvane alerts crash off\n");
  // The key depends on the id and on which of the two mails it is, so a retry carries the same key
  // and the fixed note a different one.
  EXPECT_EQ(AlertMailKey(a.id, false), "crash-a1-5/new");
  EXPECT_EQ(AlertMailKey(a.id, true), "crash-a1-5/clear");

  // The fixed note names both ends of the alert, so both times have to be set before the second
  // call.
  a.first_seen = kT0;
  a.cleared = kT0 + 3600s;
  auto [fs, ft] = AlertMail(a, true, "den", "https://den.example.ts.net");
  EXPECT_EQ(fs, "Quorvane on den: shop keeps crashing: fixed");
  EXPECT_EQ(ft.substr(0, ft.find('\n')), "shop keeps crashing: fixed");
  EXPECT_NE(ft.find("It began " + LocalMinute(kT0) + " and was over at " + LocalMinute(kT0 + 3600s) + "."),
            std::string::npos);
  // The fixed note leaves out the original body, which would describe a problem that is over.
  EXPECT_EQ(ft.find("It stopped"), std::string::npos);
  EXPECT_NE(ft.find("Open the dashboard: https://den.example.ts.net"), std::string::npos);

  // Subjects are cut to 200 characters, counting code points.
  const std::string prefix = "Quorvane on den: ";
  a.title = std::string(300, 'x');
  auto [cut, _1] = AlertMail(a, false, "den", "");
  // Counts by decoding rather than by bytes: the expected subject is 199 ASCII characters plus a
  // three-byte ellipsis, which makes 202 bytes but 200 code points.
  size_t n = 0;
  for (std::string_view s = cut; !s.empty(); ++n) s.remove_prefix(static_cast<size_t>(base::DecodeRune(s).size));
  EXPECT_EQ(n, 200u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
  // The prefix has 17 characters, so 183 more reach exactly 200, and a subject of that length
  // stays uncut.
  a.title = std::string(200 - prefix.size(), 'y');
  EXPECT_EQ(AlertMail(a, false, "den", "").first, prefix + a.title);
  EXPECT_EQ(AlertMailFooter("den", ""), "You get this email because Quorvane on den sends its alerts to this address.");
}

TEST(AlertSources, KeyStagesBackupRulesAndRetries) {
  // The cases sit on the borders of the two stages. 604800 seconds is 7 days and still counts, one
  // second more gives nothing, and 86401 seconds is rounded up to 2 days. From 86400 down, a key
  // already past its end included, the stage is 1.
  struct KeyCase {
    std::chrono::seconds left;
    std::string match_stage;  // empty: no alert
    std::string when;
  } keys[] = {
      {604800s, "7", "in 7 days"},
      {604801s, "", ""},
      {86401s, "7", "in 2 days"},
      {86400s, "1", "within a day"},
      {-5s, "1", "within a day"},
  };
  for (const auto& k : keys) {
    auto a = KeyAlert(KeyReading{true, true, kT0 + k.left}, kT0);
    if (k.match_stage.empty()) {
      EXPECT_FALSE(a) << k.left.count();
      continue;
    }
    ASSERT_TRUE(a) << k.left.count();
    // The stage is the last part of match, so passing from 7 to 1 yields a different match and
    // with it a new stored alert.
    EXPECT_EQ(a->match.substr(a->match.rfind('/') + 1), k.match_stage);
    EXPECT_NE(a->body.find("sign in again " + k.when + ", on "), std::string::npos) << a->body;
  }
  // With the second flag false there is no alert, even a minute before the given end.
  EXPECT_FALSE(KeyAlert(KeyReading{true, false, kT0 + 60s}, kT0));

  Project p;
  p.id = "a1";
  p.name = "shop";
  BackupStatus b;
  b.last_check = LastCheck{};
  b.last_check->ok = false;
  b.last_check->error = CatErr("QV-BACKUP-013");
  p.backup_status = b;
  EXPECT_FALSE(BackupAlert(p)) << "a check put off for memory is no failure";
  // The same error raises an alert once it is the record's warning, where as the error of the last
  // check it raised none.
  p.backup_status->warning = CatErr("QV-BACKUP-013");
  auto w = BackupAlert(p);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "shop's backup failed");
  EXPECT_NE(w->body.find("(QV-BACKUP-013)"), std::string::npos);

  p.crash = CatErr("QV-START-003");
  // Filled() puts in the default limits, which the crash text below spells out as 5 stops in 10
  // minutes and a retry every 5 minutes.
  SuperviseConfig cfg = SuperviseConfig{}.Filled();
  auto c = CrashAlert(p, cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "It stopped 5 times in 10 minutes. Quorvane tries again every 5 minutes. See why: `quorvane logs shop`.");
  // Another start error in the same field isn't a crash alert, and an app taken offline gives none
  // even with the right one.
  p.crash = CatErr("QV-START-001");
  EXPECT_FALSE(CrashAlert(p, cfg));
  p.crash = CatErr("QV-START-003");
  p.offline = true;
  EXPECT_FALSE(CrashAlert(p, cfg));

  // The first retry is immediate, then the delay doubles from 60 seconds. The eighth would be 60 *
  // 64 = 3840 and is capped at 3600.
  std::vector<int64_t> secs;
  for (int n = 1; n <= 9; ++n) secs.push_back(RetryDelay(n).count());
  EXPECT_EQ(secs, (std::vector<int64_t>{0, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
}

// The watch over a registry of records, a clock and a mail box.
struct WatchRig {
  testing::TempDir data{"qv-alerts"};
  fixture::FakeAlertApps registry;
  // An alias of the registry's own map, so editing a record here changes what the watch sees at
  // its next pass.
  std::map<std::string, Project>& apps = registry.records;
  AlertTime now = kT0;
  fixture::FakeAlertMailer mail;
  fixture::FakeAlertReadings readings;
  fixture::FakeAlertNames names;

  // The result points into the rig and its clock captures this, so the rig has to outlive the
  // watches built from it and must stay in place. Places, releases and the feed are left unset,
  // which turns those sources off unless a test sets them.
  AlertWatch::Uses Uses() {
    AlertWatch::Uses u;
    u.now = [this] { return now; };
    u.data_root = data.path();
    u.apps = &registry;
    u.readings = &readings;
    u.mail = &mail;
    u.names = &names;
    u.version = "1.0.15";
    return u;
  }
  // Writes a whole new record under the id, so calling it again for an app also drops an offline
  // mark set earlier.
  void Crashing(const std::string& id, const std::string& name) {
    Project p;
    p.id = id;
    p.name = name;
    p.kind = "node";
    p.crash = CatErr("QV-START-003");
    apps[id] = p;
  }
};

// Returns a pointer into f, so the caller keeps the AlertFile alive while using it. The first
// entry of the kind wins, whether it is open or cleared.
const StoredAlert* Find(const AlertFile& f, const std::string& kind) {
  for (const auto& a : f.alerts)
    if (a.kind == kind) return &a;
  return nullptr;
}

// Follows one alert through three watches on the same data directory, each block ending one
// daemon's life.
TEST(StoredAlerts, ACrashIsMailedOnceFixedOnceAndSurvivesARestart) {
  WatchRig rig;
  rig.Crashing("a1", "shop");
  const auto bg = base::Context::Background();
  {
    AlertWatch w(rig.Uses());
    w.CheckDisk();
    w.WatchTick(bg);
    ASSERT_EQ(rig.mail.sent.size(), 1u);
    EXPECT_EQ(rig.mail.sent[0].subject, "Quorvane on den: shop keeps crashing");
    AlertFile f = w.Stored();
    const StoredAlert* a = Find(f, "crash");
    ASSERT_NE(a, nullptr);
    // The id is made of kind, app and the nanoseconds of first sight, which the fixed clock makes
    // predictable.
    EXPECT_EQ(a->id, "crash-a1-" + std::to_string(std::chrono::nanoseconds(kT0.time_since_epoch()).count()));
    EXPECT_EQ(rig.mail.sent[0].key, a->id + "/new");
    EXPECT_EQ(a->first_seen, kT0);
    EXPECT_EQ(a->sent, kT0);
    rig.now += 60s;
    w.WatchTick(bg);
    EXPECT_EQ(rig.mail.sent.size(), 1u) << "one mail per alert";
  }
  // The file outlives the daemon: a new watch lists the alert and mails
  // nothing again.
  {
    AlertWatch w(rig.Uses());
    // The new watch hasn't ticked yet; listing loads the stored file by itself.
    auto open = w.AlertList(bg, false);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0]["project"], "a1");
    EXPECT_TRUE((*open)[0].contains("sent"));
    // The app runs again: the alert ends and its fixed note goes out.
    rig.apps["a1"].crash.reset();
    rig.now += 60s;
    w.CheckDisk();
    w.WatchTick(bg);
    ASSERT_EQ(rig.mail.sent.size(), 2u);
    EXPECT_EQ(rig.mail.sent[1].subject, "Quorvane on den: shop keeps crashing: fixed");
    // The plain list holds open alerts, so the ended one shows up only when asked for with true.
    EXPECT_TRUE(w.AlertList(bg, false)->empty());
    auto all = w.AlertList(bg, true);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_TRUE((*all)[0].contains("cleared"));
  }
  // A crash of an app taken offline ends without a fixed note; one of an
  // app deleted ends as gone.
  {
    AlertWatch w(rig.Uses());
    w.CheckDisk();
    rig.Crashing("a2", "cart");
    rig.Crashing("a3", "blog");
    rig.now += 60s;
    w.WatchTick(bg);
    // Two mails from the earlier blocks plus one for each of the two new crashes.
    ASSERT_EQ(rig.mail.sent.size(), 4u);
    rig.apps["a2"].offline = true;
    rig.apps.erase("a3");
    rig.now += 60s;
    w.WatchTick(bg);
    // Still four: neither ending is a repair, so no fixed note goes out for them.
    EXPECT_EQ(rig.mail.sent.size(), 4u);
    // The reason is kept on the stored alert, which is how a skipped note can be told from one
    // still due.
    std::map<std::string, std::string> reasons;
    for (const auto& a : w.Stored().alerts) reasons[a.app] = a.clear_skipped;
    EXPECT_EQ(reasons["a2"], "offline");
    EXPECT_EQ(reasons["a3"], "app_gone");
  }
}

// Covers the two disk thresholds, then what switching a kind off and on does to an alert that is
// already open.
TEST(StoredAlerts, DiskHysteresisAndASwitchedOffKind) {
  WatchRig rig;
  AlertWatch w(rig.Uses());
  const auto bg = base::Context::Background();
  std::vector<bool> on;
  // 85 switches the alert on and 82 keeps it, 79 ends it, and 80 on the way up isn't enough to
  // start it again.
  for (uint64_t pct : {84, 85, 82, 79, 80}) {
    w.SetDiskPct(pct);
    on.push_back(!w.Alerts().empty());
  }
  EXPECT_EQ(on, (std::vector<bool>{false, true, true, false, false}));

  ASSERT_TRUE(w.SetAlertKind(bg, "disk", false));
  // The switches are read back from the data root, and a kind that wasn't switched off reads as
  // on.
  EXPECT_FALSE(AlertKindsOn(rig.data.path())["disk"]);
  EXPECT_TRUE(AlertKindsOn(rig.data.path())["crash"]);
  auto file = base::ReadFile(rig.data / "email.json", 4096);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"alerts_off\""), std::string::npos);
  rig.readings.disk = 86;
  w.CheckDisk();
  w.WatchTick(bg);
  // Listed, not mailed; the title follows the figure under the same id.
  auto listed = w.AlertList(bg, false);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["title"], "Disk is 86% full");
  EXPECT_TRUE(rig.mail.sent.empty());
  const std::string id = (*listed)[0]["id"];
  // The skip is written on the alert itself, which is why it still holds after the switch is
  // turned back on below.
  EXPECT_EQ(Find(w.Stored(), "disk")->skipped, "kind_off");
  rig.readings.disk = 88;
  w.CheckDisk();
  ASSERT_TRUE(w.SetAlertKind(bg, "disk", true));
  rig.now += 60s;
  w.WatchTick(bg);
  listed = w.AlertList(bg, false);
  // The figure moved from 86 to 88, yet match stayed the same, so the stored alert is updated
  // instead of a second one being opened.
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["title"], "Disk is 88% full");
  EXPECT_TRUE(rig.mail.sent.empty()) << "switching on again sends nothing skipped before";
  struct stat st {};
  EXPECT_NE(::stat((rig.data / "email.json").c_str(), &st), 0) << "nothing switched off: no file";
}

// The disk alert from the data root's own disk: filling a small disk files
// it at the next pass, and freeing the space clears it.
TEST(StoredAlerts, AFillingDataRootDiskIsTheDiskAlertUntilItIsFreed) {
  WatchRig rig;
  testing::LoopDisk disk(rig.data.path(), 16);
  // An empty mount point means the disk couldn't be set up here, so the test is skipped rather
  // than failed.
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  AlertWatch::Uses u = rig.Uses();
  u.data_root = disk.Mount();
  // Without the fake readings CheckDisk measures the file system that holds data_root, which is
  // the small disk.
  u.readings = nullptr;
  AlertWatch w(std::move(u));
  const auto bg = base::Context::Background();
  // Runs one full pass and returns a copy, because the pointer from Find dies with the local file.
  auto disk_alert = [&]() -> std::optional<StoredAlert> {
    w.CheckDisk();
    w.WatchTick(bg);
    rig.now += 60s;
    const AlertFile f = w.Stored();
    const StoredAlert* a = Find(f, "disk");
    return a ? std::optional<StoredAlert>(*a) : std::nullopt;
  };
  EXPECT_FALSE(disk_alert());
  struct statvfs st {};
  ASSERT_EQ(::statvfs(disk.Mount().c_str(), &st), 0);
  // Used plus available blocks, leaving out the ones reserved for root, so the share matches what
  // an ordinary process can fill.
  const uint64_t total = (st.f_blocks - st.f_bfree + st.f_bavail) * st.f_frsize;
  // Leaves a twentieth of the total free: with 10,000,000 bytes in total, writing stops when
  // 500,000 are still available.
  const uint64_t fill = st.f_bavail * st.f_frsize - total / 20;  // about 95% used
  ASSERT_TRUE(base::WriteFileAtomic(disk.Mount() + "/fill.bin", std::string(fill, 'x'), 0600));
  std::optional<StoredAlert> a = disk_alert();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cleared, AlertTime{});
  // The first digit is enough, since the file system's own overhead moves the exact figure within
  // the nineties.
  EXPECT_TRUE(a->title.starts_with("Disk is 9")) << a->title;
  EXPECT_EQ(rig.mail.sent.size(), 1u);
  ASSERT_EQ(::unlink((disk.Mount() + "/fill.bin").c_str()), 0);
  a = disk_alert();
  ASSERT_TRUE(a);
  EXPECT_NE(a->cleared, AlertTime{});
}

// Checks the retry schedule of a mail that fails, then that a machine without e-mail records a
// skip instead of a failure.
TEST(StoredAlerts, MailThatFailsIsRetriedWithDelaysAndMailNotSetUpIsSkipped) {
  WatchRig rig;
  fixture::LogLines log;
  rig.mail.err = Catalogued(fixture::CatErr("QV-EMAIL-003"));
  rig.Crashing("a1", "shop");
  AlertWatch::Uses u = rig.Uses();
  u.log = base::Logger();
  AlertWatch w(std::move(u));
  const auto bg = base::Context::Background();
  std::vector<std::pair<int64_t, int64_t>> seen;  // tries, next_try - now of that try
  // Passes are a minute apart. Try 1 at 0 s has no delay, try 2 at 60 s waits 60, and try 3 at 120
  // s waits 120, so the pass at 180 s sends nothing and try 4 comes at 240 s.
  for (int i = 0; i < 6; ++i) {
    const AlertTime at = rig.now;
    w.WatchTick(bg);
    const AlertFile f = w.Stored();
    const StoredAlert* a = Find(f, "crash");
    ASSERT_NE(a, nullptr);
    // A pass that made no new try leaves tries as it was and is left out of the record.
    if (seen.empty() || seen.back().first != a->tries) {
      seen.emplace_back(a->tries, std::chrono::duration_cast<std::chrono::seconds>(a->next_try - at).count());
    }
    rig.now += 60s;
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(seen[1], std::make_pair(int64_t{2}, int64_t{60}));
  EXPECT_EQ(seen[2], std::make_pair(int64_t{3}, int64_t{120}));
  int lines = 0;
  // Adds one for each matching line. The sum has to be 1 because the log mentions the first failed
  // try and keeps quiet about the later ones.
  for (const auto& m : log.Messages()) lines += m.find("wasn't emailed: QV-EMAIL-003 (refused); trying again") != std::string::npos;
  EXPECT_EQ(lines, 1);

  WatchRig off;
  off.mail.set_up = false;
  off.Crashing("a1", "shop");
  AlertWatch w2(off.Uses());
  w2.WatchTick(bg);
  EXPECT_EQ(Find(w2.Stored(), "crash")->skipped, "email_off");
  auto test = w2.TestAlert(bg);
  ASSERT_FALSE(test);
  const auto* ce = base::As<errors::Error>(test.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->id, "QV-EMAIL-006");
}

// Starts a watch from files prepared by hand: one left in the middle of a send, and one that
// doesn't parse. In between it checks pruning by number and by age.
TEST(StoredAlerts, AMailUnderWayAtAStopCountsAsSentAndPruningKeepsFiveHundred) {
  WatchRig rig;
  AlertFile f;
  StoredAlert a;
  // The double hyphen comes from the empty app between the kind and the time, the usual shape for
  // alerts of the whole computer.
  a.id = "disk--1";
  a.kind = "disk";
  a.match = "disk/";
  a.first_seen = kT0 - 60s;
  // A set trying with no sent time is what a daemon leaves on disk when it stops during a send.
  a.trying = kT0 - 30s;
  f.alerts.push_back(a);
  std::string text = EncodeAlertFile(f);
  // Keys the record doesn't have are read past.
  text.insert(text.find("\"alerts\""), "\"later\": {\"x\": 1},\n  ");
  ASSERT_TRUE(base::WriteFileAtomic(rig.data / "alerts.json", text, 0600));
  AlertWatch w(rig.Uses());
  AlertFile back = w.Stored();
  ASSERT_EQ(back.alerts.size(), 1u);
  // The time of the attempt is taken over as the time of sending, and the mark is cleared.
  EXPECT_EQ(back.alerts[0].sent, kT0 - 30s);
  EXPECT_EQ(back.alerts[0].trying, AlertTime{});

  std::vector<StoredAlert> many;
  // One more than the limit, and all of them ended within the last few days, so age removes none
  // and the limit must remove one.
  for (int i = 0; i < 501; ++i) {
    StoredAlert e;
    e.id = "x" + std::to_string(i);
    // Scatters the oldest entries through the list, so cutting from either the front or by
    // position wouldn't do. The earliest is x500: 500 % 7 is 3, which puts it 48 hours and 500
    // seconds back.
    e.cleared = kT0 - std::chrono::hours(i % 7 == 3 ? 48 : 1) - std::chrono::seconds(i);
    many.push_back(e);
  }
  auto kept = PruneAlerts(many, kT0);
  ASSERT_EQ(kept.size(), 500u);
  // The earliest ended one went.
  AlertTime earliest = kT0;
  std::string gone;
  for (const auto& e : many)
    if (e.cleared < earliest) earliest = e.cleared, gone = e.id;
  for (const auto& e : kept) EXPECT_NE(e.id, gone);
  StoredAlert old;
  // The age limit lies between 29 and 31 days, so one of the two is dropped however short the list
  // is.
  old.cleared = kT0 - std::chrono::hours(24 * 31);
  StoredAlert recent;
  recent.cleared = kT0 - std::chrono::hours(24 * 29);
  EXPECT_EQ(PruneAlerts({old, recent}, kT0).size(), 1u);

  // A file that isn't JSON is replaced at the next save.
  WatchRig bad;
  // The unreadable file must not stop the watch: it starts from an empty list and the tick's save
  // replaces the text with valid JSON.
  ASSERT_TRUE(base::WriteFileAtomic(bad.data / "alerts.json", "not json", 0600));
  bad.Crashing("a1", "shop");
  AlertWatch w2(bad.Uses());
  w2.WatchTick(base::Context::Background());
  auto now_text = base::ReadFile(bad.data / "alerts.json", 1 << 20);
  ASSERT_TRUE(now_text);
  EXPECT_TRUE(DecodeAlertFile(*now_text));
}

// Covers the sliding limit on alerts sent by scripts and the folding of their line into one.
TEST(StoredAlerts, ScriptAlertsAreTenAnHourAndOneLine) {
  WatchRig rig;
  AlertWatch w(rig.Uses());
  const auto bg = base::Context::Background();
  auto id_of = [](const api::St& st) {
    const auto* ce = st ? nullptr : base::As<errors::Error>(st.error());
    return ce ? ce->id : std::string();
  };
  // Mail not set up counts nothing.
  rig.mail.set_up = false;
  // Twelve tries are more than the limit of ten, yet the error stays the one for missing e-mail,
  // because a refused send gives its slot back.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(id_of(w.SendAlert(bg, "info", "x")), "QV-EMAIL-006");
  rig.mail.set_up = true;
  // Kept to find the moment when the oldest of the ten slots runs out.
  const AlertTime first = rig.now;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.SendAlert(bg, "warning", "backup\tdisk\nfull")) << i;
    rig.now += 1min;
  }
  EXPECT_EQ(rig.mail.sent.back().subject, "Quorvane on den: Warning: backup disk full");
  EXPECT_EQ(rig.mail.sent.back().text.substr(0, rig.mail.sent.back().text.find('\n')), "backup disk full");
  // The clock stands 10 minutes after the first send, so all ten slots are still taken.
  EXPECT_EQ(id_of(w.SendAlert(bg, "info", "x")), "QV-EMAIL-018");
  // Exactly one hour frees the first slot and no other, since the second was taken a minute later.
  // One send passes and the next is refused, which makes eleven mails in total.
  rig.now = first + 1h;
  EXPECT_TRUE(w.SendAlert(bg, "info", "x"));
  EXPECT_EQ(id_of(w.SendAlert(bg, "info", "x")), "QV-EMAIL-018");
  EXPECT_EQ(rig.mail.sent.size(), 11u);
}

TEST(StoredAlerts, APlaceOutOfReachAlertsAtTheThirdHourlyCheck) {
  WatchRig rig;
  AlertWatch::Uses u = rig.Uses();
  fixture::FakeAlertPlaces places;
  places.listed = {{"computer", "This computer", true, std::nullopt}, {"usb1", "USB disk", false, std::nullopt}};
  // Refers to an element of the vector, so the list must not grow or be replaced while the test
  // flips it.
  bool& ok = places.listed[1].ok;
  u.places = &places;
  AlertWatch w(std::move(u));
  const auto bg = base::Context::Background();
  // Listing also merges, so no tick is needed for a place alert to appear or to end.
  auto places_listed = [&] {
    size_t n = 0;
    auto listed = w.AlertList(bg, false);
    for (const auto& a : *listed) n += a["kind"] == "place";
    return n;
  };
  w.CheckPlaces(bg);  // fails since now
  rig.now += 1h;
  w.CheckPlaces(bg);
  EXPECT_EQ(places_listed(), 0u);
  ok = true;  // answers once: the count starts again
  rig.now += 1h;
  w.CheckPlaces(bg);
  // Failures now count from the third hour. The checks at hours 3 and 4 give 0 and 1 hour of
  // failure, and the one at hour 5 reaches the two hours an alert needs.
  ok = false;
  for (int i = 0; i < 2; ++i) {
    rig.now += 1h;
    w.CheckPlaces(bg);
    EXPECT_EQ(places_listed(), 0u) << i;
  }
  rig.now += 1h;
  w.CheckPlaces(bg);
  auto list = w.AlertList(bg, false);
  ASSERT_EQ(places_listed(), 1u);
  EXPECT_EQ((*list)[0]["title"], "A backup place can't be reached: USB disk");
  // The place carries no error of its own, so the body begins with the time of the last failure's
  // start.
  EXPECT_EQ((*list)[0]["body"].get<std::string>().find("It hasn't answered since "), 0u);
  ok = true;
  rig.now += 1h;
  w.CheckPlaces(bg);
  EXPECT_EQ(places_listed(), 0u);
}

// ---- the daemon's routes ------------------------------------------------------------

class AlertRoutesTest : public fixture::DaemonFixture {};

// Goes through a running daemon, so the routes, the loops and the client program are tested
// together.
TEST_F(AlertRoutesTest, ListSwitchAndSend) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "no curl";
  // A crashing app's record, a full disk and a Tailscale key due in 3 days.
  Project p = App("a1b2c3d4e5f6", "shop");
  p.kind = "node";
  p.crash = CatErr("QV-START-003");
  WriteRecord(p);
  // Taken from the system clock because the daemon runs on it. A little less than 72 hours is left
  // when the text is made, which rounding up still turns into 3 days.
  const int64_t due = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() + std::chrono::hours(72)).time_since_epoch())
                          .count();
  more_hooks = [due](Hooks& h) {
    h.disk_used = []() -> base::Result<uint64_t> { return uint64_t{91}; };
    h.machine_name = [] { return std::string("den"); };
    // A short tick lets the watch come round several times within the polling below.
    h.alert_tick = 200ms;
    h.key_expiry = [due] { return std::optional<std::tuple<bool, bool, int64_t>>({true, true, due}); };
  };
  Start();
  const std::string sock = cfg.run_dir + "/daemon.sock";
  fixture::Answer a;
  // The disk and key alerts appear once their sources have been read, so this polls for up to
  // about five seconds.
  for (int i = 0; i < 50; ++i) {
    a = fixture::Call(sock, "GET", "/v1/alerts");
    if (a.status == 200 && a.body.size() == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body.size(), 3u) << a.body.dump();
  std::map<std::string, nlohmann::ordered_json> by_kind;
  for (const auto& x : a.body) by_kind[x["kind"].get<std::string>()] = x;
  EXPECT_EQ(by_kind["crash"]["title"], "shop keeps crashing");
  EXPECT_EQ(by_kind["crash"]["project"], "a1b2c3d4e5f6");
  EXPECT_EQ(by_kind["disk"]["title"], "Disk is 91% full");
  EXPECT_EQ(by_kind["disk"]["project"], "");
  EXPECT_NE(by_kind["key"]["body"].get<std::string>().find("in 3 days"), std::string::npos);
  // Without e-mail set up, the watch records the skip and mails nothing.
  auto skipped = [&] {
    const AlertFile f = d->alerts().Stored();
    const StoredAlert* c = Find(f, "crash");
    return c ? c->skipped : std::string();
  };
  for (int i = 0; i < 50 && skipped().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(skipped(), "email_off");

  auto off = fixture::Call(sock, "PUT", "/v1/alerts/disk", R"({"on": false})");
  EXPECT_EQ(off.status, 200);
  // The answer repeats the new state, and the lines after it check that the file and the e-mail
  // route agree.
  EXPECT_EQ(off.body, (nlohmann::ordered_json{{"kind", "disk"}, {"on", false}}));
  EXPECT_FALSE(AlertKindsOn(cfg.data_root)["disk"]);
  auto email = fixture::Call(sock, "GET", "/v1/email");
  ASSERT_EQ(email.status, 200) << email.body.dump();
  EXPECT_EQ(email.body["on"], false);
  EXPECT_EQ(email.body["alerts"]["disk"], false);
  EXPECT_EQ(email.body["alerts"]["crash"], true);

  // The client's alerts view against this daemon.
  base::Command c;
  c.argv = {QV_CLIENT_BIN, "alerts"};
  // The client gets a bare environment with the daemon's socket, so nothing from the tester's own
  // settings reaches it.
  c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->exit.code, 0) << r->err;
  EXPECT_NE(r->out.find("Now:"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("shop keeps crashing"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Disk is 91% full"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("  off  disk"), std::string::npos) << r->out;
  // A missing value and a null are both refused rather than read as off.
  EXPECT_EQ(fixture::Call(sock, "PUT", "/v1/alerts/disk", "{}").status, 400);
  EXPECT_EQ(fixture::Call(sock, "PUT", "/v1/alerts/disk", R"({"on": null})").status, 400);
  // Kinds are matched with their case, so this one is unknown instead of malformed.
  EXPECT_EQ(fixture::Call(sock, "PUT", "/v1/alerts/Crash", R"({"on": true})").status, 404);
  EXPECT_EQ(fixture::Call(sock, "POST", "/v1/alerts/send", R"({"level": "debug", "line": "x"})").status, 400);
  EXPECT_EQ(fixture::Call(sock, "POST", "/v1/alerts/send", R"({"level": "info", "line": "   "})").status, 400);
  EXPECT_EQ(
      fixture::Call(sock, "POST", "/v1/alerts/send", R"({"level": "info", "line": ")" + std::string(501, 'x') + "\"}")
          .status,
      400);
  // Each character takes two bytes, so this line is 1000 bytes long and passes because the limit
  // of 500 counts characters.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xc3\xa9";
  auto send = fixture::Call(sock, "POST", "/v1/alerts/send", R"({"level": "info", "line": ")" + wide + "\"}");
  EXPECT_EQ(send.status, 422) << "accepted, then refused: e-mail isn't set up";
  EXPECT_EQ(send.body["id"], "QV-EMAIL-006");
  EXPECT_EQ(fixture::Call(sock, "POST", "/v1/alerts/test").body["id"], "QV-EMAIL-006");
}

}  // namespace
}  // namespace qv::daemon
