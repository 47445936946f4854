/*
 * Checks the crash count, the wording of the notes and the life of a crash record, using gtest.
 * The plain tests feed fixed times and values to the free functions and compare the results with
 * tables. The fixture tests build a CrashRecords from seams whose lambdas point back at the
 * fixture, so a test steers it by moving the clock or setting a flag and then looks at what it
 * left in the event stream, the events log and the record store. One fixture mutex is taken by the
 * store lambdas and by the log sink, so a test must not hold it while it calls the code under
 * test. The last test runs the real store over a registry on disk.
 */
#include "cmd/qvd/daemon/run/crash.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/events.h"
#include "qvd/applog/applog.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Well away from the zero time, which SupCopy uses for "no restart pending" and "not running". 56
// years of 365 days after it, so a time taken from kStart can't be mistaken for an unset one, even
// kStart - 1s.
const Time kStart = Time{} + std::chrono::hours(24 * 365 * 56);

TEST(CrashTest, SettingsDefaults) {
  SuperviseConfig zero = SuperviseConfig{}.Filled();
  EXPECT_EQ(zero.Every, 5s);
  EXPECT_EQ(zero.ProbeEvery, 60s);
  EXPECT_EQ(zero.ProbeTimeout, 10s);
  EXPECT_EQ(zero.StatusTimeout, 5s);
  EXPECT_EQ(zero.Backoff, (std::vector<nanoseconds>{1s, 5s, 30s, 2min, 5min}));
  EXPECT_EQ(zero.Retry, 5min);
  EXPECT_EQ(zero.Window, 10min);
  EXPECT_EQ(zero.Clear, 10min);

  // Each setting is filled on its own: those given here must survive beside the ones that fall
  // back.
  SuperviseConfig set;
  set.Every = -1s;  // below zero: the default
  set.ProbeEvery = 2s;
  set.Backoff = {3s};
  set.Retry = 7s;
  set.Window = 1min;
  SuperviseConfig f = set.Filled();
  EXPECT_EQ(f.Every, 5s);
  EXPECT_EQ(f.ProbeEvery, 2s);
  // A list that isn't empty is taken as it is; the default waits are not appended to it.
  EXPECT_EQ(f.Backoff, std::vector<nanoseconds>{3s});
  EXPECT_EQ(f.Retry, 7s);
  EXPECT_EQ(f.Window, 1min);
  EXPECT_EQ(f.Clear, 10min);
}

TEST(CrashTest, CountingOverTheWindow) {
  const SuperviseConfig cfg = SuperviseConfig{}.Filled();
  // One crash: the minute it happens after kStart and what CountCrash must answer for it.
  struct Crash {
    int minute;
    nanoseconds wait;
    bool became_looping;
  };
  struct Case {
    const char* what;
    std::vector<Crash> crashes;
    bool looping_after;
  };
  // In the second case the crash at minute 11 looks back to minute 1, so the one at minute 0 has
  // gone and 3, 6, 9 and 11 remain. That makes four crashes: the wait is the fourth one, 2
  // minutes, a second time, and the app doesn't loop. In the first case the sixth crash still
  // waits 5 minutes but no longer reports became_looping, because the app was looping already.
  const Case cases[] = {
      {"five within the window loop",
       {{0, 1s, false}, {1, 5s, false}, {2, 30s, false}, {3, 2min, false}, {4, 5min, true}, {5, 5min, false}},
       true},
      {"old crashes leave the window",
       {{0, 1s, false}, {3, 5s, false}, {6, 30s, false}, {9, 2min, false}, {11, 2min, false}},
       false},
      // A crash exactly one window after another no longer counts it.
      {"the window's edge", {{0, 1s, false}, {10, 1s, false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new app for each case, since the crash list and the looping flag carry over from one call
    // to the next.
    SupApp app;
    SupCopy& part = app.copies[1];
    // Set to a known value so that the check in the loop can show that counting a crash leaves the
    // last probe time alone.
    part.probed = kStart - 1s;
    for (const Crash& k : c.crashes) {
      SCOPED_TRACE(k.minute);
      // Both fields are made non-zero before each call; otherwise the checks for the reset would
      // pass after the first crash even if nothing were reset.
      part.misses = 2;
      part.up_since = kStart;
      const Time now = kStart + std::chrono::minutes(k.minute);
      CrashCount got = CountCrash(app, part, now, cfg);
      EXPECT_EQ(got.wait, k.wait);
      EXPECT_EQ(got.became_looping, k.became_looping);
      // The wait is counted from the crash itself: a crash at minute 2 with a wait of 30 s is due
      // at minute 2 and 30 s.
      EXPECT_EQ(part.due, now + k.wait);
      EXPECT_EQ(part.misses, 0);
      EXPECT_EQ(part.up_since, Time{});
      EXPECT_EQ(part.probed, kStart - 1s);
    }
    EXPECT_EQ(app.looping, c.looping_after);
  }

  // A short back-off list repeats its last entry; an app already looping
  // (its record was there when watching began) waits Retry from the first
  // crash on.
  SuperviseConfig two;
  two.Backoff = {1s, 2s};
  two = two.Filled();
  SupApp app;
  SupCopy part;
  EXPECT_EQ(CountCrash(app, part, kStart, two).wait, 1s);
  EXPECT_EQ(CountCrash(app, part, kStart + 1s, two).wait, 2s);
  EXPECT_EQ(CountCrash(app, part, kStart + 2s, two).wait, 2s);
  SupApp looping;
  looping.looping = true;
  CrashCount first = CountCrash(looping, part, kStart, cfg);
  EXPECT_EQ(first.wait, 5min);
  // The flag was set beforehand, so this crash didn't cause the looping. Callers store the record
  // and leave the looping note only on true.
  EXPECT_FALSE(first.became_looping);
}

TEST(CrashTest, WaitWords) {
  // Below a minute the seconds are rounded up (1.2 s gives 2, 59.5 s gives 60 and stays in
  // seconds), and zero or less is worded as 1 second. From 60 s on, minutes are rounded to the
  // nearest: 89 s is 1 minute, 90 s is 2. There is no larger unit, so two hours are 120 minutes.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0s, "1 second"},    {-3s, "1 second"},       {1s, "1 second"},      {1200ms, "2 seconds"},
      {30s, "30 seconds"}, {59500ms, "60 seconds"}, {60s, "1 minute"},     {89s, "1 minute"},
      {90s, "2 minutes"},  {2min, "2 minutes"},     {10min, "10 minutes"}, {std::chrono::hours(2), "120 minutes"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(WaitWords(d), want) << d.count();
}

TEST(CrashTest, OwnerNotes) {
  SuperviseConfig cfg = SuperviseConfig{}.Filled();
  cfg.Clear = 15min;  // so the clearing note shows it names Clear
  // Pairs of the note made and the note wanted. The last pair shows the cleaning of a name: the
  // outer spaces, the escape byte and the text-direction override are gone, and the line break has
  // left a single space, so the note stays on one line. The printable rest of the colour code,
  // "[31m", is kept.
  const std::pair<Note, Note> cases[] = {
      {AppCrashNote(CrashCause::kStopped, 5s), {"App stopped", "Your app stopped. Starting it again in 5 seconds."}},
      {AppCrashNote(CrashCause::kNotAnswering, 30s),
       {"App not answering",
        "Your app stopped answering (3 checks in a row without an answer). Starting it again in 30 seconds."}},
      {AppCrashNote(CrashCause::kDidNotStart, 2min),
       {"App didn't start", "Your app didn't start again. Trying again in 2 minutes."}},
      {AppRunningNote(), {"App running again", "Your app is running again."}},
      {AppLoopingNote(cfg),
       {"App keeps crashing", "Your app stopped 5 times in 10 minutes. Trying again every 5 minutes."}},
      {AppClearedNote(cfg), {"App running again", "Your app has been running for 15 minutes without a crash."}},
      {DatabaseStoppedNote("Postgres", 1s),
       {"Database stopped", "Your app's database (Postgres) stopped. Starting it again in 1 second."}},
      {DatabaseFailedNote("Redis", 5min),
       {"Database didn't start", "Your app's database (Redis) didn't start again. Trying again in 5 minutes."}},
      {DatabaseRunningNote("Postgres"), {"Database running again", "Your app's database (Postgres) is running again."}},
      {DatabaseLoopingNote("Postgres", cfg),
       {"Database keeps crashing",
        "Your app's database (Postgres) stopped 5 times in 10 minutes. Trying again every 5 minutes."}},
      {WorkerStoppedNote("mailer", 30s),
       {"Worker stopped", "Your app's worker mailer stopped. Starting it again in 30 seconds."}},
      {WorkerFailedNote("mailer", 1s),
       {"Worker didn't start", "Your app's worker mailer didn't start again. Trying again in 1 second."}},
      {WorkerRunningNote("mailer"), {"Worker running again", "Your app's worker mailer is running again."}},
      // A worker's name comes from the app's own files.
      {WorkerRunningNote("  evil\n\x1b[31m\xe2\x80\xaename "),
       {"Worker running again", "Your app's worker evil [31mname is running again."}},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.text, want.text);
  }
}

// The limit counts code points, not bytes: 500 two-byte letters are 1000 bytes and stay whole. At
// 501 the cut gives 499 and the ellipsis, so a cut line is itself exactly 500 code points long and
// would not be cut again.
TEST(CrashTest, CutLines) {
  const std::string e = "\xc3\xa9";  // two bytes, one code point
  std::string e500, e600, e499;
  for (int i = 0; i < 500; ++i) e500 += e;
  for (int i = 0; i < 600; ++i) e600 += e;
  for (int i = 0; i < 499; ++i) e499 += e;
  EXPECT_EQ(CutCrashLine(std::string(600, 'x')), std::string(499, 'x') + "\u2026");
  EXPECT_EQ(CutCrashLine(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(CutCrashLine(std::string(501, 'x')), std::string(499, 'x') + "\u2026");
  EXPECT_EQ(CutCrashLine(e500), e500);
  EXPECT_EQ(CutCrashLine(e600), e499 + "\u2026");
  EXPECT_EQ(CutCrashLine(""), "");
}

// Crash records over a fake record store, a real events log in a scratch
// data root and a real event stream, on a test clock.
class CrashRecordsTest : public ::testing::Test {
 protected:
  // CrashRecords takes the seams by value, so a change to seams_ after one is built doesn't reach
  // it. The flags and the clock do, because the lambdas read them through this at each call.
  void SetUp() override {
    seams_.store.read = [this](const std::string& app) -> base::Result<std::optional<errors::Error>> {
      std::lock_guard lk(mu_);
      // An error stands for a record that can't be read, which callers must tell apart from the
      // empty optional below, a record that was read and has no crash.
      if (unreadable_) return base::New("qvd: no record of " + app);
      auto it = stored_.find(app);
      if (it == stored_.end()) return std::optional<errors::Error>();
      return std::optional<errors::Error>(it->second);
    };
    seams_.store.store = [this](const std::string& app, const errors::Error& e) -> base::Status {
      std::lock_guard lk(mu_);
      // Counted before the refusal, so stores_ is the number of attempts and not of records saved.
      ++stores_;
      if (refuse_) return base::New("registry: disk full");
      stored_[app] = e;
      return base::Ok();
    };
    seams_.store.drop = [this](const std::string& app) -> base::Status {
      std::lock_guard lk(mu_);
      stored_.erase(app);
      return base::Ok();
    };
    seams_.notes.data_root = dir_.path();
    seams_.notes.events = &events_;
    seams_.notes.now = [this] { return now_; };
    seams_.notes.log = base::Logger("");
    seams_.mask = [](const std::string&) { return MaskValues({{"DB_PASSWORD", "hunter2hunter2"}}); };
    seams_.service_kind = [](const std::string& kind) { return kind == "postgres" || kind == "redis"; };
    seams_.service_tail = [](const std::string&, const std::string& kind) {
      return std::vector<std::string>{"FATAL: " + kind + " ran out of room"};
    };
    // The sink locks mu_ as well, so anything that logs while the same thread holds mu_ would lock
    // a std::mutex twice.
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      log_.emplace_back(l);
    });
  }
  // The sink holds a pointer to this fixture and must be removed before the fixture is destroyed.
  void TearDown() override { base::SetLogSink(nullptr); }

  // The notes so far as the event stream has them.
  std::vector<Note> Events() const {
    // Expects every event to belong to a1. A test that leaves a note for another app has to read
    // events_ directly from then on.
    std::vector<Note> out;
    for (const api::Event& e : events_.Since(0).events) {
      EXPECT_EQ(e.type, "progress");
      EXPECT_EQ(e.project, "a1");
      out.push_back({e.step, e.detail});
    }
    return out;
  }
  // The texts of the app's events log.
  std::vector<std::string> EventsLog() const {
    std::vector<std::string> out;
    for (const applog::Line& l : applog::Tail(dir_.path(), "a1", "events", 100, "").lines) out.push_back(l.text);
    return out;
  }
  // Writes n lines to the app's output log; line 3 holds a secret and line
  // 5 is 600 characters long.
  void AppLog(int n) {
    auto w = applog::AppendApp(dir_.path(), "a1", [this] { return now_; });
    ASSERT_TRUE(w);
    for (int i = 1; i <= n; ++i) {
      std::string line = "line " + std::to_string(i);
      if (i == n - 2) line += " password=hunter2hunter2";
      if (i == n - 4) line = std::string(600, 'y');
      ASSERT_TRUE((*w)->Write(line + "\n"));
    }
    ASSERT_TRUE((*w)->Close());
  }
  std::optional<errors::Error> Stored(const std::string& app) {
    std::lock_guard lk(mu_);
    auto it = stored_.find(app);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }

  testing::TempDir dir_{"qv-crash"};
  api::Events events_;
  Time now_ = kStart;
  CrashSeams seams_;
  mutable std::mutex mu_;
  std::map<std::string, errors::Error> stored_;
  int stores_ = 0;
  bool refuse_ = false;
  bool unreadable_ = false;
  std::vector<std::string> log_;
};

TEST_F(CrashRecordsTest, FifthCrashStoresTheRecordOnce) {
  AppLog(20);
  CrashRecords r(seams_);
  const SuperviseConfig cfg = SuperviseConfig{}.Filled();
  SupApp sup;
  for (int minute = 0; minute <= 5; ++minute) {
    // The clock moves along with the crash times because the notes are stamped by the sink's clock
    // and not by the time given to Crashed.
    now_ = kStart + std::chrono::minutes(minute);
    r.Crashed("a1", sup, sup.copies[1], now_, minute == 2 ? CrashCause::kNotAnswering : CrashCause::kStopped, cfg);
  }
  // Six crashes leave seven notes. The fifth leaves two, "App keeps crashing" first and then its
  // own "App stopped", as the record is stored before the owner is told of the restart.
  const std::vector<Note> want = {
      {"App stopped", "Your app stopped. Starting it again in 1 second."},
      {"App stopped", "Your app stopped. Starting it again in 5 seconds."},
      {"App not answering",
       "Your app stopped answering (3 checks in a row without an answer). Starting it again in 30 seconds."},
      {"App stopped", "Your app stopped. Starting it again in 2 minutes."},
      {"App keeps crashing", "Your app stopped 5 times in 10 minutes. Trying again every 5 minutes."},
      {"App stopped", "Your app stopped. Starting it again in 5 minutes."},
      {"App stopped", "Your app stopped. Starting it again in 5 minutes."},
  };
  EXPECT_EQ(Events(), want);
  std::vector<std::string> texts;
  for (const Note& n : want) texts.push_back(n.text);
  EXPECT_EQ(EventsLog(), texts);

  // The sixth crash is counted while the app already loops, so it stores nothing again.
  EXPECT_EQ(stores_, 1);
  std::optional<errors::Error> rec = Stored("a1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, "QV-START-003");
  EXPECT_EQ(rec->step, "starting");
  EXPECT_TRUE(rec->evidence.log_lines.empty());  // stored without its lines

  // The last 15 lines, the long one cut and the secret hidden.
  std::optional<std::vector<std::string>> lines = r.KeptLines("a1");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 15u);
  EXPECT_EQ(lines->front(), "line 6");
  EXPECT_EQ((*lines)[10], std::string(499, 'y') + "\u2026");
  EXPECT_EQ((*lines)[12], "line 18 password=[hidden: DB_PASSWORD]");
  EXPECT_EQ(lines->back(), "line 20");

  // The view gets the record with its lines; the stored one is unchanged.
  errors::Error view = r.CrashError("a1", *rec);
  EXPECT_EQ(view.evidence.log_lines, *lines);
  EXPECT_TRUE(Stored("a1")->evidence.log_lines.empty());
}

TEST_F(CrashRecordsTest, ViewAfterADaemonRestartReadsTheLinesAgain) {
  AppLog(3);
  errors::Error app_rec = CatalogErr("QV-START-003", {}, "");
  errors::Error svc_rec = CatalogErr("QV-DATABASE-006", {{"service", "Postgres"}}, "");
  // The kind in the settings is what the fake service_kind knows and what service_tail puts in its
  // line. The label "Postgres" is for people and would not match.
  svc_rec.context.settings = std::map<std::string, std::string>{{"service", "postgres"}};
  CrashRecords r(seams_);  // nothing kept yet, as after a restart
  const std::vector<std::string> want = {"line 1 password=[hidden: DB_PASSWORD]", "line 2", "line 3"};
  EXPECT_EQ(r.CrashError("a1", app_rec).evidence.log_lines, want);
  // Kept now: more lines in the log do not change the record's.
  AppLog(3);
  // The log now holds six lines. Reading it again would return them all, so an unchanged answer
  // shows that the first read was kept.
  EXPECT_EQ(r.CrashError("a1", app_rec).evidence.log_lines, want);

  // A second object with nothing kept, so that each app's lines have to be fetched, from the
  // service's tail for a2 and from the app's log for a3.
  CrashRecords fresh(seams_);
  EXPECT_EQ(fresh.CrashError("a2", svc_rec).evidence.log_lines,
            std::vector<std::string>{"FATAL: postgres ran out of room"});
  // No log at all: a record without lines.
  EXPECT_TRUE(fresh.CrashError("a3", app_rec).evidence.log_lines.empty());
}

TEST_F(CrashRecordsTest, ClearingAfterRunningLongEnough) {
  CrashRecords r(seams_);
  const SuperviseConfig cfg = SuperviseConfig{}.Filled();
  SupApp sup;
  for (int i = 0; i < 5; ++i)
    r.Crashed("a1", sup, sup.copies[1], kStart + std::chrono::seconds(i), CrashCause::kStopped, cfg);
  ASSERT_TRUE(sup.looping);
  ASSERT_TRUE(Stored("a1"));
  const size_t notes = Events().size();

  // Neither an unknown running time nor one short of Clear may end the looping; exactly Clear,
  // further down, is enough.
  r.CrashOver("a1", sup, std::nullopt, cfg);
  r.CrashOver("a1", sup, 9min, cfg);
  EXPECT_TRUE(sup.looping);
  EXPECT_TRUE(Stored("a1"));
  EXPECT_EQ(Events().size(), notes);

  r.CrashOver("a1", sup, 10min, cfg);
  EXPECT_FALSE(sup.looping);
  EXPECT_TRUE(sup.crashes.empty());
  EXPECT_FALSE(Stored("a1"));
  EXPECT_FALSE(r.KeptLines("a1"));
  ASSERT_EQ(Events().size(), notes + 1);
  EXPECT_EQ(Events().back(), (Note{"App running again", "Your app has been running for 10 minutes without a crash."}));
}

TEST_F(CrashRecordsTest, ServiceRecordFoundAtStartGoesEarly) {
  CrashRecords r(seams_);
  const SuperviseConfig cfg = SuperviseConfig{}.Filled();
  errors::Error svc = CatalogErr("QV-DATABASE-006", {{"service", "Postgres"}}, "FATAL: out of room");
  svc.context.settings = std::map<std::string, std::string>{{"service", "postgres"}};
  r.SetServiceCrash("a1", "Postgres", svc, cfg);
  EXPECT_EQ(Events().back(),
            (Note{"Database keeps crashing",
                  "Your app's database (Postgres) stopped 5 times in 10 minutes. Trying again every 5 minutes."}));
  // The log text given to the error ends up in the kept lines, while the stored record has none.
  EXPECT_EQ(r.KeptLines("a1"), std::vector<std::string>{"FATAL: out of room"});
  ASSERT_TRUE(Stored("a1"));
  EXPECT_TRUE(Stored("a1")->evidence.log_lines.empty());

  struct Case {
    const char* what;
    bool service_record;
    bool crashed_since;
    nanoseconds running;
    bool unreadable;
    bool dropped;
  };
  // Only the first case meets all the conditions: the record is a service's and can be read, no
  // crash has been counted since watching began, and the parts have run for more than zero time.
  // Its 5 s are far below Clear, which is what makes the drop early.
  const Case cases[] = {
      {"service record, all running", true, false, 5s, false, true},
      {"not running since an earlier pass", true, false, 0s, false, false},
      {"a crash counted since watching began", true, true, 5s, false, false},
      {"the app's own record waits for Clear", false, false, 5s, false, false},
      {"record unreadable", true, false, 5s, true, false},
  };
  const size_t notes = Events().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(mu_);
      stored_["a1"] = c.service_record ? svc : CatalogErr("QV-START-003", {}, "");
      unreadable_ = c.unreadable;
    }
    SupApp sup;
    sup.looping = true;  // the record was there when watching began
    if (c.crashed_since) sup.crashes.push_back(kStart);
    r.CrashOver("a1", sup, c.running, cfg);
    // Dropping the record and ending the looping go together, and when the record stays the app
    // goes on looping.
    EXPECT_EQ(sup.looping, !c.dropped);
    EXPECT_EQ(!Stored("a1"), c.dropped);
  }
  EXPECT_EQ(Events().size(), notes);  // the early drop leaves no note
}

TEST_F(CrashRecordsTest, FailuresAreLoggedAndSupervisionGoesOn) {
  refuse_ = true;
  CrashRecords r(seams_);
  r.SetCrash("a1", SuperviseConfig{}.Filled());
  EXPECT_FALSE(Stored("a1"));
  // No output log was written in this test, so what is kept is an empty list. The optional still
  // has a value, which differs from nothing being kept.
  EXPECT_TRUE(r.KeptLines("a1"));  // the lines are kept all the same
  EXPECT_EQ(Events().back().title, "App keeps crashing");

  // An events log that can't be written: the event still goes out.
  dir_.Write("projects/a2", "a file where the app's folder should be");
  NoteSink sink = seams_.notes;
  SupNote(sink, "a2", "App stopped", "Your app stopped. Starting it again in 1 second.");
  ASSERT_EQ(events_.Since(0).events.back().project, "a2");
  EXPECT_EQ(events_.Since(0).events.back().step, "App stopped");

  // Taken only after the last call that can log, because the sink needs the same mutex.
  std::lock_guard lk(mu_);
  bool record_line = false, log_line = false;
  for (const std::string& l : log_) {
    record_line |= l.find("qvd: record a1's crash: registry: disk full") != std::string::npos;
    // Only the start of the line is compared; the reason after it comes from the failed write.
    log_line |= l.find("qvd: app log of a2: ") != std::string::npos;
  }
  EXPECT_TRUE(record_line);
  EXPECT_TRUE(log_line);
}

TEST(CrashStoreTest, TheRecordsCrashField) {
  testing::TempDir dir("qv-crash");
  AppRegistry apps(dir / "projects", base::Logger::Discard());
  Project p;
  p.id = "abcdefghijkl";
  p.name = "Shop";
  ASSERT_TRUE(apps.Lock().Insert(p));
  CrashStore s = CrashStoreOf(apps);

  auto none = s.read(p.id);
  // Two levels are checked: the read itself succeeds, and the optional inside it is empty. For an
  // unknown app the read itself fails.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(s.read("unknownappid"));

  ASSERT_TRUE(s.store(p.id, CatalogErr("QV-START-003", {}, "")));
  auto rec = apps.Get(p.id);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->crash);
  EXPECT_EQ(rec->crash->id, "QV-START-003");
  // It is on disk too: a restart of the daemon finds it.
  AppRegistry again(dir / "projects", base::Logger::Discard());
  // A second registry over the same folder knows only what Load reads from disk, so finding the
  // crash there proves that store saved it.
  ASSERT_TRUE(again.Load());
  ASSERT_TRUE(again.Get(p.id));
  EXPECT_TRUE(again.Get(p.id)->crash);

  ASSERT_TRUE(s.drop(p.id));
  EXPECT_FALSE(apps.Get(p.id)->crash);
  EXPECT_TRUE(s.drop(p.id));  // nothing to drop is no failure
  // An unknown app is still an error, unlike a known app without a record.
  EXPECT_FALSE(s.drop("unknownappid"));
}

}  // namespace
}  // namespace qv::daemon
