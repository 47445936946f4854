// The calls that follow a publish, wait for a job or an import and read
// answers into what the commands show, against a scripted API: how each
// ending is told apart, and what is read on the way.
#include "core/remotes/calls.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "core/remotes/follow.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Answers "GET path" from a queue per path; the last answer of a queue
// repeats. A path without answers is the daemon's 404.
class Scripted : public API {
 public:
  // Keyed by method, a space and the path exactly as it is sent, so escaping counts: the app "p 1"
  // is found under "GET projects/p%201".
  std::map<std::string, std::deque<json::Value>> answers;
  // Every request in order, failed ones included, so that a test can count the reads.
  std::vector<std::string> asked;

  // The request is recorded before anything can fail. On an error out is left as it was, and a
  // null out only drops the answer.
  base::Status Do(std::string_view method, std::string_view path, const json::Value*, json::Value* out) override {
    const std::string key = std::string(method) + " " + std::string(path);
    asked.push_back(key);
    auto it = answers.find(key);
    if (it == answers.end() || it->second.empty()) return AsErr(CatalogErr("QV-MACHINE-003"));
    json::Value a = it->second.front();
    // The last answer stays in the queue, which lets a test script an endless "running" with one
    // entry.
    if (it->second.size() > 1) it->second.pop_front();
    // A plain string that starts with QV- scripts a failed request with that catalogue id; it can
    // stand among normal answers in the same queue.
    if (a.is_string() && a.get<std::string>().starts_with("QV-")) return AsErr(CatalogErr(errors::Id::Find(a.get<std::string>()).value()));
    if (out) *out = std::move(a);
    return base::Ok();
  }
};

// Null when the error is of another kind, hence the null checks before a test reads the id or
// sentence.
const errors::Error* CatalogueOf(const base::Err& e) { return base::As<errors::Error>(e); }

// Each case scripts the job and app answers, runs Follow with a recording sleep, and checks the
// ending along with the number of job reports and pauses. Follow gets the short app record, so a
// result equal to live must have come from a read.
TEST(Follow, EachEndingOfAPublish) {
  const json::Value app = {{"id", "p 1"}, {"name", "shop"}};
  const json::Value live = {{"id", "p 1"}, {"name", "shop"}, {"state", "public"}, {"address", "https://s.example"}};
  // The escape byte in the sentence is there for the check below that no error ending carries it
  // on.
  const json::Value failed_job = {
      {"state", "failed"}, {"error", {{"id", "QV-BUILD-001"}, {"sentence", "It didn't build\x1b."}}}};
  struct Case {
    std::string name;
    std::string job_id;
    std::vector<json::Value> jobs, apps;
    std::string ending;  // "", "error <id>", "waiting", "offline", "no address <id>"
    // How often the report callback is called; it stays 0 where there is no job id.
    size_t jobs_seen;
    size_t pauses;  // between reads that changed nothing yet
  } cases[] = {
      {"running then live", "j1", {{{"state", "running"}, {"step", "building"}}, {{"state", "done"}}}, {live}, "", 2, 1},
      {"its own error, made printable", "j1", {failed_job}, {}, "error QV-BUILD-001", 1, 0},
      {"cancelled without an error", "j1", {{{"state", "cancelled"}}}, {}, "error QV-MACHINE-004", 1, 0},
      {"held for the owner's OK", "j1", {{{"state", "done"}, {"approval_required", {{"id", "a1"}}}}}, {}, "waiting", 1, 0},
      {"published while offline", "j1", {{{"state", "done"}, {"step", "offline"}}}, {app}, "offline", 1, 0},
      {"no job: taken offline", "", {}, {{{"id", "p 1"}, {"taken_offline", true}}}, "offline", 0, 0},
      {"no job: the app's own error", "", {}, {{{"id", "p 1"}, {"error", {{"id", "QV-FRONTDOOR-001"}, {"sentence", "x"}}}}},
       "no address QV-FRONTDOOR-001", 0, 0},
      // Without an address, an error or being offline nothing has ended:
      // the app is read again, whatever its state says.
      {"no job: no address yet, nothing else said", "", {}, {{{"id", "p 1"}, {"state", "preview"}}, live}, "", 0, 1},
      {"a done job: no address yet, nothing else said", "j1", {{{"state", "done"}}},
       {{{"id", "p 1"}, {"state", "preview"}, {"release", "r3"}}, {{"id", "p 1"}, {"state", "problem"}}, live}, "", 1, 2},
      {"public or password without an address yet is waited for", "",
       {},
       {{{"id", "p 1"}, {"state", "password"}}, {{"id", "p 1"}, {"state", "public"}}, live},
       "",
       0,
       2},
      {"a domain still connecting is waited for", "",
       {},
       {{{"id", "p 1"}, {"state", "problem"}, {"domains", {{{"route_state", "connecting"}}}}}, live},
       "",
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted api;
    // The queues are filled only for answers a case has, so an unexpected read of the other path
    // fails with the 404 and changes the ending.
    for (const auto& j : c.jobs) api.answers["GET jobs/j1"].push_back(j);
    for (const auto& a : c.apps) api.answers["GET projects/p%201"].push_back(a);
    size_t seen = 0;
    std::vector<std::chrono::milliseconds> slept;
    // No clock is passed here; the sleep only records its argument, so the cases finish without
    // real waiting.
    Followed f = Follow(
        api, c.job_id, app, [&](const json::Value&) { ++seen; }, [&](std::chrono::milliseconds d) { slept.push_back(d); });
    EXPECT_EQ(seen, c.jobs_seen);
    if (c.ending.empty()) {
      EXPECT_FALSE(f.err) << f.err.Message();
      EXPECT_EQ(f.app, live);
    } else if (c.ending.starts_with("error ")) {
      const auto* e = CatalogueOf(f.err);
      ASSERT_NE(e, nullptr) << f.err.Message();
      // Skips the six characters of "error ", so "error QV-BUILD-001" leaves QV-BUILD-001.
      EXPECT_EQ(e->id, c.ending.substr(6));
      EXPECT_EQ(e->sentence.find('\x1b'), std::string::npos);
    } else if (c.ending == "waiting") {
      const auto* w = base::As<WaitingForOK>(f.err);
      ASSERT_NE(w, nullptr) << f.err.Message();
      // The approval object from the job must arrive unchanged in the error, as the caller needs
      // its id.
      EXPECT_EQ(w->a, (json::Value{{"id", "a1"}}));
    } else if (c.ending == "offline") {
      EXPECT_NE(base::As<StillOffline>(f.err), nullptr) << f.err.Message();
    } else {
      const auto* na = base::As<NoAddress>(f.err);
      ASSERT_NE(na, nullptr) << f.err.Message();
      // "no address" is 10 characters long and a space follows, so the id starts at 11. The bare
      // words leave an empty cause, and then no wrapped error is expected.
      const std::string cause = c.ending.size() > 10 ? c.ending.substr(11) : "";
      // This has to stop the test on a mismatch, because the next lines index the first wrapped
      // error.
      ASSERT_EQ(na->Unwrap().size(), cause.empty() ? 0u : 1u);
      if (!cause.empty()) {
        EXPECT_EQ(CatalogueOf(na->Unwrap()[0])->id, cause);
      }
    }
    EXPECT_EQ(slept.size(), c.pauses) << ::testing::PrintToString(api.asked);
    for (auto d : slept) EXPECT_EQ(d, 2s);
  }
}

// The first read succeeds and the second fails. The error is passed on unchanged, and the job
// keeps the last status that was read, not an empty one.
TEST(Follow, AFailedReadEndsItWithThatError) {
  Scripted api;
  api.answers["GET jobs/j1"] = {{{"state", "running"}}, "QV-REMOTE-002"};
  Followed f = Follow(api, "j1", {{"id", "p1"}}, nullptr, [](std::chrono::milliseconds) {});
  const auto* e = CatalogueOf(f.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-REMOTE-002");
  EXPECT_EQ(f.job, (json::Value{{"state", "running"}}));
}

// A job still going online, or an app still waiting for its public
// address, is read on until 30 minutes of the follow's clock have passed:
// then QV-FRONTDOOR-016, with the app and job as last read.
TEST(Follow, EndsAfterThirtyMinutesOfItsClock) {
  // The step is going-online in both job records; they differ only in state, which decides whether
  // the follow stays on the job or moves on to the app.
  const json::Value going = {{"state", "running"}, {"step", "going-online"}};
  const json::Value done = {{"state", "done"}, {"step", "going-online"}};
  const json::Value public_app = {{"id", "p1"}, {"state", "public"}};
  const json::Value preview = {{"id", "p1"}, {"state", "preview"}, {"release", "r3"}};
  struct Case {
    std::string name, job_id;
    json::Value job, app;
  };
  for (const Case& c : std::vector<Case>{{"the job still going online", "j1", going, public_app},
                                         {"no job: no address yet", "", going, public_app},
                                         {"a done job, the app a preview without an address", "j1", done, preview}}) {
    SCOPED_TRACE(c.name);
    Scripted api;
    api.answers["GET jobs/j1"] = {c.job};
    api.answers["GET projects/p1"] = {c.app};
    // The clock starts an hour after its epoch, so a limit counted from zero instead of from the
    // start would already be over and the pause count would differ.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::chrono::minutes passed{0};
    size_t pauses = 0;
    Followed f = Follow(
        api, c.job_id, {{"id", "p1"}}, nullptr,
        [&](std::chrono::milliseconds) {
          ++pauses;
          // Only pauses move this clock: four make 28 minutes, still inside the limit, and the
          // fifth makes 35.
          passed += std::chrono::minutes(7);
        },
        [&] { return start + passed; });
    const auto* e = CatalogueOf(f.err);
    ASSERT_NE(e, nullptr) << f.err.Message();
    EXPECT_EQ(e->id, "QV-FRONTDOOR-016");
    EXPECT_EQ(pauses, 5u) << "one pause is 7 minutes: the 5th reaches 35";
    // Without a job, or with a done one, the follow was reading the app when time ran out;
    // otherwise it never got past the job, so the job is compared.
    if (c.job_id.empty() || c.job == done) {
      EXPECT_EQ(f.app, c.app);
    } else {
      EXPECT_EQ(f.job, going);
    }
  }
}

// Starts from a status already in hand, so a job that has ended, or has no id to ask for, needs no
// request. The id "j 1" must be escaped to j%201 in the path.
TEST(WaitForJob, ReadsUntilTheJobEnds) {
  struct Case {
    std::string name;
    json::Value first;
    std::vector<json::Value> reads;
    std::string error_id;  // "" for none
    // The exact number of requests; 0 proves that the first status alone decided the outcome.
    size_t asked;
  } cases[] = {
      {"no job id: taken as it is", {{"state", "running"}}, {}, "", 0},
      {"queued, running, done", {{"job_id", "j 1"}, {"state", "queued"}},
       {{{"job_id", "j 1"}, {"state", "running"}}, {{"job_id", "j 1"}, {"state", "done"}}}, "", 2},
      {"failed with its error", {{"job_id", "j 1"}, {"state", "running"}},
       {{{"job_id", "j 1"}, {"state", "failed"}, {"error", {{"id", "QV-BACKUP-013"}, {"sentence", "low"}}}}},
       "QV-BACKUP-013", 1},
      {"cancelled without one", {{"job_id", "j 1"}, {"state", "cancelled"}}, {}, "QV-MACHINE-004", 0},
      {"a read that fails", {{"job_id", "j 1"}, {"state", "running"}}, {"QV-REMOTE-002"}, "QV-REMOTE-002", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted api;
    for (const auto& r : c.reads) api.answers["GET jobs/j%201"].push_back(r);
    // The sleep does nothing and the clock is left out, so the hour's limit plays no part in these
    // cases.
    Waited w = WaitForJob(api, "backup", c.first, 1h, [](std::chrono::milliseconds) {}, nullptr);
    EXPECT_EQ(api.asked.size(), c.asked);
    if (c.error_id.empty()) {
      EXPECT_FALSE(w.err) << w.err.Message();
      // On success the job is the last status read, or the one passed in when nothing was read.
      EXPECT_EQ(w.job, c.reads.empty() ? c.first : c.reads.back());
    } else {
      const auto* e = CatalogueOf(w.err);
      ASSERT_NE(e, nullptr) << w.err.Message();
      EXPECT_EQ(e->id, c.error_id);
    }
  }
  // The action is named when the job says nothing of its own.
  Scripted api;
  // The job has already failed, so the missing sleep is never needed and no answer has to be
  // scripted.
  Waited w = WaitForJob(api, "restore", {{"job_id", "j"}, {"state", "failed"}}, 1h, nullptr, nullptr);
  const auto* e = CatalogueOf(w.err);
  ASSERT_NE(e, nullptr) << w.err.Message();
  EXPECT_EQ(e->sentence, CatalogErr("QV-MACHINE-004", {{"action", "restore"}}).sentence);
}

TEST(WaitForJob, StopsAtItsLimit) {
  Scripted api;
  api.answers["GET jobs/j"] = {{{"job_id", "j"}, {"state", "running"}}};
  auto t = std::chrono::steady_clock::time_point();
  std::vector<std::chrono::milliseconds> slept;
  // Each pause takes five minutes of this clock: the reads after 0, 5 and
  // 10 minutes are within the limit, the round at 15 is not.
  Waited w = WaitForJob(
      api, "check", {{"job_id", "j"}, {"state", "queued"}}, 10min,
      [&](std::chrono::milliseconds d) {
        slept.push_back(d);
        t += 5min;
      },
      [&] { return t; });
  EXPECT_NE(base::As<StillRunning>(w.err), nullptr) << w.err.Message();
  // The last status read comes back beside the error: it says running, while the one passed in
  // said queued.
  EXPECT_EQ(w.job, (json::Value{{"job_id", "j"}, {"state", "running"}}));
  EXPECT_EQ(api.asked.size(), 3u);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
}

// b is the newest, a and d share one time and keep their order, and c, whose time doesn't parse,
// counts as the epoch and comes last: b, a, d, c.
TEST(BackupsNewestFirst, SortsByTimeKeepingTiesInOrder) {
  Scripted api;
  api.answers["GET projects/p1/backups"] = {{{"backups",
                                              {{{"id", "a"}, {"time", "2026-01-01T00:00:00Z"}},
                                               {{"id", "b"}, {"time", "2026-03-01T00:00:00Z"}},
                                               {{"id", "c"}, {"time", "not a time"}},
                                               {{"id", "d"}, {"time", "2026-01-01T00:00:00Z"}}}}}};
  auto got = BackupsNewestFirst(api, "projects/p1");
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& b : *got) ids.push_back(b["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "d", "c"}));

  // An answer that lacks the list gives an empty array, whereas a request that fails gives an
  // error.
  Scripted empty;
  empty.answers["GET projects/p1/backups"] = {json::Value::object()};
  auto none = BackupsNewestFirst(empty, "projects/p1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json::Value::array());
  Scripted down;
  EXPECT_FALSE(BackupsNewestFirst(down, "projects/p1"));
}

// Printable drops the escape byte but keeps the text after it, so "USB\x1b[2J" becomes "USB[2J". A
// place without a label still gets an entry, with an empty one.
TEST(PlaceLabels, PrintableLabelsAndNoneWhenUnread) {
  Scripted api;
  api.answers["GET places"] = {{{"places", {{{"id", "pl1"}, {"label", "USB\x1b[2J"}}, {{"id", "pl2"}}}}}};
  EXPECT_EQ(PlaceLabels(api), (std::map<std::string, std::string>{{"pl1", "USB[2J"}, {"pl2", ""}}));
  // The 404 is swallowed here, so callers can't tell an unread list from an empty one.
  Scripted down;
  EXPECT_TRUE(PlaceLabels(down).empty());
}

TEST(FindApp, IdThenNameCaseFoldedThenTheFolder) {
  // "Shop" is both the name of p1 and the id of the last app, which tells the id match from the
  // name match. p3 and p4 differ only in case, so either spelling is ambiguous.
  const json::Value apps = {{"projects",
                             {{{"id", "p1"}, {"name", "Shop"}},
                              {{"id", "p2"}, {"name", "École"}},
                              {{"id", "p3"}, {"name", "twin"}},
                              {{"id", "p4"}, {"name", "Twin"}},
                              {{"id", "Shop"}, {"name", "named like another's id"}}}}};
  qv::testing::TempDir tmp("qv-find");
  std::filesystem::create_directories(tmp / "work/école");
  const auto was = std::filesystem::current_path();
  // An empty reference and "." depend on the process's current folder, so the test moves into one
  // named école, which must match École by case folding beyond ASCII.
  std::filesystem::current_path(tmp / "work/école");
  struct Case {
    std::string ref;
    std::string id;        // found, or "" when refused
    std::string sentence;  // the refusal
  } cases[] = {
      {"p2", "p2", ""},
      {"Shop", "Shop", ""},  // an id is taken before a name
      {"SHOP", "p1", ""},
      {"éCOLE", "p2", ""},
      {"", "p2", ""},  // the app named like the current folder
      {".", "p2", ""},
      {tmp / "elsewhere/shop", "p1", ""},
      {"twin", "", "2 apps on home are called \"twin\"; use the app's id (quorvane status --on home)"},
      {"no\x1bpe", "", "There's no app \"nope\" on home; `quorvane status --on home` lists them."},
  };
  // The folder elsewhere/shop is never created: its last part, shop, matches no id exactly and
  // then finds p1 by name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Scripted api;
    api.answers["GET projects"] = {apps};
    auto got = FindApp(api, "home", c.ref, "--on");
    if (c.id.empty()) {
      ASSERT_FALSE(got);
      // The whole sentence is compared, including the server's name and the option passed in,
      // since both appear in the command it suggests.
      EXPECT_EQ(got.error().Message(), c.sentence);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)["id"], c.id);
    }
  }
  // Steps out of the temporary folder while tmp still exists.
  std::filesystem::current_path(was);
  Scripted down;
  EXPECT_FALSE(FindApp(down, "home", "p1", "--to"));
}

TEST(WaitImport, ReadsWhileRunningUpToItsLimit) {
  const std::string path = "projects/p1/backend/import";
  Scripted api;
  api.answers["GET " + path] = {{{"state", "running"}}, {{"state", "done"}, {"result", {{"users", 2}}}}};
  std::vector<std::chrono::milliseconds> slept;
  auto done = WaitImport(api, path, {{"state", "running"}}, 1h,
                         [&](std::chrono::milliseconds d) { slept.push_back(d); }, nullptr);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, (json::Value{{"state", "done"}, {"result", {{"users", 2}}}}));
  // One pause comes before each read: the status passed in leads to the first, the running answer
  // to the second, and done ends the loop.
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{2s, 2s}));

  // Not running from the start: taken as it is.
  Scripted none;
  // The state isn't running, so neither sleep nor clock matters. A failed import is still a
  // successful wait: the caller has to look at the state.
  auto failed = WaitImport(none, path, {{"state", "failed"}}, 1h, nullptr, nullptr);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(none.asked.empty());
  EXPECT_EQ(*failed, (json::Value{{"state", "failed"}}));

  Scripted slow;
  slow.answers["GET " + path] = {{{"state", "running"}}};
  auto t = std::chrono::steady_clock::time_point();
  // Each pause adds 2 minutes to a 3-minute limit: the checks at 0 and 2 let a read through, the
  // one at 4 gives StillRunning, so there are two reads.
  auto late = WaitImport(slow, path, {{"state", "running"}}, 3min, [&](std::chrono::milliseconds) { t += 2min; },
                         [&] { return t; });
  ASSERT_FALSE(late);
  EXPECT_NE(base::As<StillRunning>(late.error()), nullptr) << late.error().Message();
  EXPECT_EQ(slow.asked.size(), 2u);

  // The error of a failed read reaches the caller as it is and isn't retried.
  Scripted down;
  auto lost = WaitImport(down, path, {{"state", "running"}}, 1h, [](std::chrono::milliseconds) {}, nullptr);
  ASSERT_FALSE(lost);
  EXPECT_EQ(base::As<errors::Error>(lost.error())->id, "QV-MACHINE-003");
}

}  // namespace
}  // namespace qv::remotes
