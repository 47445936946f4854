/*
 * Runs the backup and place commands along two roads and checks exit status, printed text and
 * requests. One road calls CLI::Backups directly on an API scripted by route, with string streams
 * and a fake clock, so the order of calls and the bodies sent can be compared. The other goes
 * through CLI::Dispatch with --to, against a local TLS server or a name that was never saved, with
 * answers fed through a pipe. Messages are largely compared as whole texts, so rewording one means
 * changing it here too.
 */
#include "cmd/qv/remote_cmds/backups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/io.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/tls_test_server.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

namespace json = base::json;

// A server whose answers a test scripts by "METHOD path"; a missing route
// is refused the way a daemon without it refuses.
class ScriptedAPI : public API {
 public:
  // Keyed as "GET places", with the path exactly as the caller passes it and no leading slash. An
  // empty text means success with nothing written to the caller's value.
  std::map<std::string, std::string> answers;  // JSON text, or "!<catalogue id>"
  // Holds refused calls as well, in the order they came, so a test can prove that nothing was sent
  // or that a step was skipped.
  std::vector<std::string> calls;
  // Holds the last body for each route; a second send to the same route replaces the first.
  std::map<std::string, json::Value> bodies;
  // Records the call and its body before looking for an answer, so a request that ends in a
  // refusal still shows up in calls and bodies.
  base::Status Do(std::string_view method, std::string_view path, const json::Value* in, json::Value* out) override {
    const std::string key = std::string(method) + " " + std::string(path);
    calls.push_back(key);
    if (in) bodies[key] = *in;
    auto it = answers.find(key);
    if (it == answers.end()) return AsErr(CatalogErr("QV-MACHINE-003"));
    if (it->second.starts_with("!")) return AsErr(CatalogErr(errors::Id::Find(it->second.substr(1)).value(), {{"name", "blog"}}));
    // The parse result is used without a check, so each scripted answer has to be valid JSON.
    if (out && !it->second.empty()) *out = *json::ParseStrict(it->second);
    return base::Ok();
  }
};

// Two covers are true and two false, so one line shows both ticks and crosses. The place is given
// as the id usb1; it prints as "Blue stick" only when GET places supplies that label.
const char* kProtection = R"({"level":"backed_up","places":null,"schedule":"nightly",
  "covers":{"mistake":true,"disk":true,"machine":false,"fire":false},"next_step":"Add a second place",
  "last_backup":{"time":"2026-03-02T03:00:00Z","place":"usb1"},
  "last_check":{"ok":true,"time":"2026-03-02T04:00:00Z","backup_time":"2026-03-02T03:00:00Z","place":"usb1"}})";

// The oldest backup comes first and the two newest share one time, which pins both the
// newest-first order and the tie: computer:b is listed ahead of usb1:c and so counts as the
// latest. The sizes print as 1.5 MB, 999 bytes and 5.0 KB. One reason carries an escape character,
// which has to be gone from the printed "oddreason".
const char* kBackups = R"({"backups":[
  {"id":"usb1:a","place":"usb1","time":"2026-03-01T03:00:00Z","reason":"nightly","size":1536000},
  {"id":"computer:b","place":"computer","time":"2026-03-02T03:00:00Z","reason":"before-update","size":999},
  {"id":"usb1:c","place":"usb1","time":"2026-03-02T03:00:00Z","reason":"odd\u001breason","size":5000}]})";

// Each test starts with a complete set of working routes and replaces or erases just those it is
// about. Run leaves its results in out, err and api for the test to read.
class BackupsTest : public ::testing::Test {
 protected:
  // Times print in the local zone, so the zone is fixed to UTC to make 03:00Z come out as 03:00;
  // tzset makes the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The backup starts as "queued" and its job j1 is done at the first read, while the check
    // answers with an empty job_id, so no job is read for it. The restore has its own job, j2, to
    // keep the two apart in the recorded calls.
    api.answers = {
        {"GET projects/p1/protection", kProtection},
        {"GET projects/p1/backups", kBackups},
        {"GET places", R"({"places":[{"id":"usb1","label":"Blue stick"}]})"},
        {"POST projects/p1/backups", R"({"job_id":"j1","state":"queued"})"},
        {"GET jobs/j1", R"({"job_id":"j1","state":"done","took":3})"},
        {"POST projects/p1/backups/check", R"({"job_id":"","state":"done"})"},
        {"PUT projects/p1/protection", R"({"level":"off","covers":{}})"},
        {"POST projects/p1/restore", R"({"job_id":"j2","state":"running"})"},
        {"GET jobs/j2", R"({"job_id":"j2","state":"done"})"},
        {"GET projects/p1", R"({"id":"p1","name":"blog","address":"https://blog.example","preview_url":"http://l"})"},
    };
  }
  void TearDown() override { ::unsetenv("TZ"); }

  // Runs one backups command; server "" is this computer.
  int Run(const std::string& server, std::vector<std::string> words, bool json_mode = false,
          const std::string& flag_word = "") {
    // Output and recorded requests are emptied first, so what a test reads belongs to the latest
    // Run alone. The scripted answers and the fake clock carry over; a test that measures time
    // resets the clock itself.
    out.str("");
    err.str("");
    api.calls.clear();
    api.bodies.clear();
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    cli.flag_word = flag_word;
    // Sleeping only moves the clock that now reads, so a wait of hours ends at once and the time
    // waited can be compared exactly.
    cli.sleep = [this](std::chrono::milliseconds d) { clock += d; };
    cli.now = [this] { return std::chrono::steady_clock::time_point() + clock; };
    // The command word goes to Backups as its own argument, so words must hold at least one entry.
    const std::string word = words[0];
    words.erase(words.begin());
    // Stands in for the app lookup without using the API, so calls holds only what the command
    // itself asks for. No name means blog; "check" is a real app with its own id, p9, to tell it
    // apart from the subcommand of the same name.
    return cli.Backups(api, server, [](const std::string& ref) -> base::Result<json::Value> {
      if (ref.empty() || ref == "blog") return json::Value{{"id", "p1"}, {"name", "blog"}};
      if (ref == "check") return json::Value{{"id", "p9"}, {"name", "check"}};
      return SentenceErr("There's no app " + ref + ".");
    }, word, json_mode, words);
  }

  ScriptedAPI api;
  std::ostringstream out, err;
  // Time since the start of the fake steady clock; only the sleep hook moves it forward.
  std::chrono::milliseconds clock{0};
};

// One usage text serves the whole family, so a slip in any of its command words is answered with
// these same lines.
const std::string kUsage =
    "usage: quorvane backups [<app>] | backups check [<app>] | backup [<app>] | restore [<app>] [--backup <id>] "
    "[--yes] | protection [<app>] [on|off] [--places all|<id>,…]   (each may end with --to <name>)\n";

// Two kinds of refusal are kept apart: words of the wrong shape give status 2 and the usage text,
// while a well-formed command with an unusable value or unknown app gives status 1 and one
// sentence. An empty entry between commas counts as a bad place id rather than being skipped, and
// "USB" shows that capitals are refused.
TEST_F(BackupsTest, WordsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"backups", "--yes"}, 2, kUsage},
      {{"restore", "--backup"}, 2, kUsage},
      {{"restore", "--backup", "a", "--backup", "b"}, 2, kUsage},
      {{"protection", "--places"}, 2, kUsage},
      {{"protection", "on", "blog"}, 2, kUsage},
      {{"backup", "a", "b"}, 2, kUsage},
      {{"protection", "--backup", "x"}, 2, kUsage},
      {{"protection", "--places", "usb1,,x"}, 1,
       "\"\" isn't a place's id; `quorvane places` on the computer lists them. Nothing was changed.\n"},
      {{"protection", "--places", "USB"}, 1,
       "\"USB\" isn't a place's id; `quorvane places` on the computer lists them. Nothing was changed.\n"},
      {{"restore", "--backup", "a/../b"}, 1,
       "That isn't a backup id; `quorvane backups --to home` lists them. Nothing was changed.\n"},
      {{"backups", "nope"}, 1, "There's no app nope.\n"},
  };
  for (const auto& k : cases) {
    const std::string what = ::testing::PrintToString(k.words);
    EXPECT_EQ(Run("home", k.words), k.status) << what;
    EXPECT_EQ(err.str(), k.err) << what;
    EXPECT_EQ(out.str(), "") << what;
    // This is what makes the promise "Nothing was changed" in the messages true: the words are
    // judged before the first request.
    EXPECT_TRUE(api.calls.empty()) << what;
  }
}

// Checks the exact sequence of requests along with the text. "check" is the awkward word: `backups
// check` checks the default app, `backups check check` checks the app called check, and `backup
// check` backs that app up. Turning protection off reads the current setting before it writes the
// new one.
TEST_F(BackupsTest, EachCommandCallsItsRoutesAndSaysWhatHappened) {
  // Shared by `backups` and `protection`, which must print the same protection summary; `backups`
  // adds its list below it.
  const std::string prot_lines =
      "Protected against: deleted by mistake ✓ · disk dies ✓ · machine dies ✗ · house fire or theft ✗\n"
      "Last backup: 2026-03-02 03:00 at Blue stick.\n"
      "Next step: Add a second place (`quorvane places add <folder>` or `quorvane places add-bucket` on that "
      "computer).\n"
      "Your backup works (checked 2026-03-02 04:00; copy from 2026-03-02 03:00 at Blue stick).\n";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> calls;
    // Empty for the cases on app p9, which has no scripted routes: its request is refused, and
    // only the route called is of interest.
    std::string out;
  } cases[] = {
      {{"backups"},
       {"GET projects/p1/protection", "GET projects/p1/backups", "GET places"},
       prot_lines +
           "Backups of blog on home:\n"
           "  2026-03-02 03:00  before an update  computer  999 bytes  computer:b\n"
           "  2026-03-02 03:00  oddreason  Blue stick  5.0 KB  usb1:c\n"
           "  2026-03-01 03:00  nightly  Blue stick  1.5 MB  usb1:a\n"},
      {{"backups", "check"},
       {"POST projects/p1/backups/check", "GET projects/p1/protection", "GET places"},
       "Checking blog's newest backups on home…\n"
       "Your backup works (checked 2026-03-02 04:00; copy from 2026-03-02 03:00 at Blue stick).\n"},
      {{"backups", "check", "check"},
       {"POST projects/p9/backups/check"},
       ""},
      {{"backup", "check"}, {"POST projects/p9/backups"}, ""},
      {{"backup"},
       {"POST projects/p1/backups", "GET jobs/j1"},
       "Backing up blog on home…\nBacked up blog on home. `quorvane backups blog --to home` lists its backups.\n"},
      {{"restore", "--yes", "--backup", "usb1:a"},
       {"GET projects/p1/backups", "POST projects/p1/restore", "GET jobs/j2", "GET projects/p1"},
       "Restoring blog on home (its current data is backed up first)…\n"
       "Restored blog from 2026-03-01 03:00.\nLive at https://blog.example (the same address).\n"},
      {{"protection"}, {"GET projects/p1/protection", "GET places"}, prot_lines},
      {{"protection", "blog", "off", "--places", "all"},
       {"GET projects/p1/protection", "PUT projects/p1/protection"},
       "Backups are off for blog on home: no new backups are made. Turn them on again with: quorvane protection "
       "blog on --to home\n"},
  };
  for (const auto& k : cases) {
    const std::string what = ::testing::PrintToString(k.words);
    const int st = Run("home", k.words);
    // Compared before the early exit below, so the cases without expected output still have their
    // calls checked.
    EXPECT_EQ(api.calls, k.calls) << what;
    if (k.out.empty()) continue;  // only which app was reached matters
    EXPECT_EQ(st, 0) << what << err.str();
    EXPECT_EQ(out.str(), k.out) << what;
    EXPECT_EQ(err.str(), "") << what;
  }
  // The first read of a job comes one poll after the start.
  clock = {};
  // The job is done at its first read, so the clock shows exactly one wait of two seconds. Reading
  // straight after the start would leave it at zero.
  Run("home", {"backup"});
  EXPECT_EQ(clock, std::chrono::seconds(2));
}

// The request that sets protection carries both level and places, so whichever one the words leave
// out must be filled in from the current setting. Otherwise `protection on` would widen a chosen
// list of places to all of them, and `--places` alone would switch backups on.
TEST_F(BackupsTest, SettingProtectionKeepsWhatWasNotGiven) {
  struct Case {
    std::vector<std::string> words;
    std::string body;
  } cases[] = {
      {{"protection", "blog", "off", "--places", "all"}, R"({"level":"off","places":null})"},
      {{"protection", "on"}, R"({"level":"backed_up","places":["usb1","computer"]})"},
      {{"protection", "--places", "usb1,computer"}, R"({"level":"off","places":["usb1","computer"]})"},
      {{"protection", "--places", "all"}, R"({"level":"off","places":null})"},
  };
  // Off, with two chosen places, is a state in which losing either value shows. From here `on`
  // must send "backed_up" with both places, and `--places all` must send "off" with places null,
  // the form for all places.
  api.answers["GET projects/p1/protection"] = R"({"level":"off","places":["usb1","computer"]})";
  for (const auto& k : cases) {
    EXPECT_EQ(Run("", k.words), 0) << err.str();
    EXPECT_EQ(json::Marshal(api.bodies["PUT projects/p1/protection"]), k.body) << ::testing::PrintToString(k.words);
  }
}

// Follows restore from its consent check through the choice of backup to the lines that say where
// the app now runs.
TEST_F(BackupsTest, RestoreChoosesABackupAndRefusesWithoutOne) {
  // Without --yes and without a terminal nothing is read.
  EXPECT_EQ(Run("", {"restore"}), 1);
  EXPECT_EQ(err.str(), "Restoring needs you at a terminal, or add --yes: `quorvane restore --yes blog`. Nothing was "
                       "changed.\n");
  EXPECT_TRUE(api.calls.empty());
  // JSON mode and a named backup do not count as consent; without --yes the command still ends
  // before any request.
  EXPECT_EQ(Run("", {"restore", "--backup", "latest"}, true), 1);
  EXPECT_TRUE(api.calls.empty());

  // Leaving out --backup and writing "latest" must mean the same thing.
  for (std::string id : {"", "latest"}) {
    std::vector<std::string> words = {"restore", "--yes"};
    if (!id.empty()) words.insert(words.end(), {"--backup", id});
    EXPECT_EQ(Run("", words, true), 0) << err.str();
    // The word "latest" is settled on this side: the request carries a real id. Two backups share
    // the newest time, and the one listed first, computer:b, is taken.
    EXPECT_EQ(json::Marshal(api.bodies["POST projects/p1/restore"]), R"({"backup":"computer:b"})") << id;
    // In JSON mode the one value printed is the app as read after the restore, without the
    // progress lines.
    EXPECT_EQ(out.str(), R"({"id":"p1","name":"blog","address":"https://blog.example","preview_url":"http://l"})"
                         "\n");
  }
  // The flag word changes the suggested command only when a server is named: with "" no flag is
  // printed at all, and with pi it reads `--on pi` in place of `--to pi`.
  EXPECT_EQ(Run("", {"restore", "--yes", "--backup", "usb1:zzz"}, false, "--on"), 1);
  EXPECT_EQ(err.str(), "blog has no backup usb1:zzz; `quorvane backups blog` lists them. Nothing was changed.\n");
  EXPECT_EQ(Run("pi", {"restore", "--yes", "--backup", "usb1:zzz"}, false, "--on"), 1);
  EXPECT_EQ(err.str(),
            "blog has no backup usb1:zzz on pi; `quorvane backups blog --on pi` lists them. Nothing was changed.\n");

  // A null list has to be handled like an empty one.
  api.answers["GET projects/p1/backups"] = R"({"backups":null})";
  for (std::string id : {"", "latest"}) {
    std::vector<std::string> words = {"restore", "--yes"};
    if (!id.empty()) words.insert(words.end(), {"--backup", id});
    EXPECT_EQ(Run("", words), 1);
    EXPECT_EQ(err.str(), "There's no backup of blog yet. (QV-BACKUP-006)\n") << id;
    // With nothing to restore the command stops after reading the list; no restore request goes
    // out.
    EXPECT_EQ(api.calls, std::vector<std::string>{"GET projects/p1/backups"});
  }

  // On this computer an app without an address shows where it runs here.
  api.answers["GET projects/p1/backups"] = kBackups;
  api.answers["GET projects/p1"] = R"({"id":"p1","name":"blog","address":"","preview_url":"http://127.0.0.1:8001"})";
  EXPECT_EQ(Run("", {"restore", "--yes"}), 0);
  EXPECT_EQ(out.str(), "Restoring blog (its current data is backed up first)…\nRestored blog from 2026-03-02 03:00.\n"
                       "On this computer: http://127.0.0.1:8001\n");
  EXPECT_EQ(Run("home", {"restore", "--yes"}), 0);
  EXPECT_EQ(out.str(), "Restoring blog on home (its current data is backed up first)…\n"
                       "Restored blog from 2026-03-02 03:00.\n");
}

// Covers how a started job is followed: no read when the first answer is already final or names no
// job, one read when that read ends it, and a limit on the reads when it never ends.
TEST_F(BackupsTest, JobsEndAsTheirStateSays) {
  struct Case {
    // The answer to the request that starts the backup, then the answer given to each read of the
    // job; an empty read means no read is expected.
    std::string posted, read;
    int status;
    std::string err;
    // With the two-second wait seen for the first poll, 3601 reads come to 7202 seconds, so the
    // command gives up just past two hours. It then says that the backup is still running, not
    // that it failed.
    size_t reads;
  } cases[] = {
      {R"({"job_id":"j1","state":"done"})", "", 0, "", 0},
      {R"({"job_id":"","state":""})", "", 0, "", 0},
      {R"({"job_id":"j1","state":"queued"})", R"({"job_id":"j1","state":"failed"})", 1,
       "Something went wrong inside Quorvane while doing backup. Show logs has the details. (QV-MACHINE-004)\n", 1},
      {R"({"job_id":"j1","state":""})",
       R"({"job_id":"j1","state":"cancelled","error":{"id":"QV-BACKUP-006","sentence":"No\u0007 way."}})", 1,
       "No way. (QV-BACKUP-006)\n", 1},
      {R"({"job_id":"j1","state":"queued"})", R"({"job_id":"j1","state":"queued"})", 1,
       "The backup is still running; `quorvane backups` shows when it's done.\n", 3601},
  };
  for (const auto& k : cases) {
    api.answers["POST projects/p1/backups"] = k.posted;
    if (k.read.empty()) {
      // Removing the route turns an unexpected read into a refusal, so the case would fail on its
      // status as well as on the count.
      api.answers.erase("GET jobs/j1");
    } else {
      api.answers["GET jobs/j1"] = k.read;
    }
    // Starts each case at time zero, so the long wait of one case cannot run into the next.
    clock = {};
    EXPECT_EQ(Run("", {"backup"}), k.status) << k.posted << k.read;
    EXPECT_EQ(err.str(), k.err) << k.posted << k.read;
    EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "GET jobs/j1"), static_cast<long>(k.reads));
  }
  // In JSON mode the job read last is the answer, and nothing else is printed.
  api.answers["POST projects/p1/backups"] = R"({"job_id":"j1","state":"queued"})";
  // The extra "took" field shows that the job is passed on whole, not rebuilt from the fields the
  // command knows.
  api.answers["GET jobs/j1"] = R"({"job_id":"j1","state":"done","took":3})";
  EXPECT_EQ(Run("", {"backup"}, true), 0);
  EXPECT_EQ(out.str(), "{\"job_id\":\"j1\",\"state\":\"done\",\"took\":3}\n");
}

// Runs `backups check` and `protection` on the same stored result, because they word it
// differently. QV-BACKUP-013 is no failure even when ok is false: its sentence is printed without
// the id and the status stays 0. A false result with another error fails the check with status 1.
// One without an error reads "Not checked yet" after a check, but "found a problem" under
// protection.
TEST_F(BackupsTest, CheckResultsAndProtectionLines) {
  struct Case {
    std::string check;  // the last_check object, "" for none
    int status;
    // What `backups check` prints after its first line, then the last line that `protection`
    // prints.
    std::string check_out, shown;
  } cases[] = {
      {"", 0, "Not checked yet. It is checked again after the next nightly backup.\n", "Not checked yet.\n"},
      {R"({"ok":true,"time":"2026-03-02T04:00:00Z","error":{"id":"QV-BACKUP-013","sentence":"Not enough memory."}})",
       0, "Not enough memory.\n", "Not enough memory.\n"},
      {R"({"ok":false,"time":"2026-03-02T04:00:00Z","error":{"id":"QV-BACKUP-013","sentence":"Not enough memory."}})",
       0, "Not enough memory.\n", "Not enough memory.\n"},
      {R"({"ok":false,"time":"2026-03-02T04:00:00Z","error":{"id":"QV-BACKUP-006","sentence":"Broken."}})", 1,
       "", "The last check (2026-03-02 04:00) found a problem: Broken. (QV-BACKUP-006)\n"},
      {R"({"ok":false,"time":"2026-03-02T04:00:00Z"})", 0,
       "Not checked yet. It is checked again after the next nightly backup.\n",
       "The last check (2026-03-02 04:00) found a problem.\n"},
      {R"({"ok":true,"time":"2026-03-02T04:00:00Z","backup_time":"2026-03-01T03:00:00Z","place":"gone"})", 0,
       "Your backup works (checked 2026-03-02 04:00; copy from 2026-03-01 03:00 at gone).\n",
       "Your backup works (checked 2026-03-02 04:00; copy from 2026-03-01 03:00 at gone).\n"},
  };
  for (const auto& k : cases) {
    // Built without its closing brace so that last_check can be added as the final member; the
    // brace follows when the answer is stored. There is no last_backup in it, which is why "No
    // backup yet." is expected below.
    std::string prot = R"({"level":"backed_up","covers":{"mistake":true,"disk":false,"machine":true,"fire":true})";
    if (!k.check.empty()) prot += R"(,"last_check":)" + k.check;
    api.answers["GET projects/p1/protection"] = prot + "}";
    EXPECT_EQ(Run("", {"backups", "check"}), k.status) << k.check;
    EXPECT_EQ(out.str(), "Checking blog's newest backups…\n" + k.check_out) << k.check;
    // On a failed check the error goes to err, and out keeps only the opening line.
    if (k.status == 1) {
      EXPECT_EQ(err.str(), "Broken. (QV-BACKUP-006)\n");
    }
    EXPECT_EQ(Run("", {"protection"}), 0);
    EXPECT_EQ(out.str(), "Protected against: deleted by mistake ✓ · disk dies ✗ · machine dies ✓ · house fire or "
                         "theft ✓\nNo backup yet.\n" + k.shown)
        << k.check;
  }
  // A failed check fails in JSON mode too, with its error as the one value.
  EXPECT_EQ(Run("", {"backups", "check"}, true), 0);
  api.answers["GET projects/p1/protection"] =
      R"({"level":"backed_up","last_check":{"ok":false,"error":{"id":"QV-BACKUP-006","sentence":"Broken."}}})";
  EXPECT_EQ(Run("", {"backups", "check"}, true), 1);
  // Parsing the whole output as one JSON value also proves that no progress text was mixed into
  // it.
  EXPECT_EQ(json::ParseStrict(out.str())->at("id"), "QV-BACKUP-006");

  // Off, labels that can't be read, an empty list, and the JSON form.
  api.answers["GET projects/p1/protection"] = R"({"level":"off"})";
  api.answers["GET projects/p1/backups"] = "{}";
  // Without this route the labels can't be read. That costs only the friendly names, so the list
  // still has to succeed.
  api.answers.erase("GET places");
  EXPECT_EQ(Run("", {"backups"}), 0);
  EXPECT_EQ(out.str(), "Backups are off for blog. Turn them on with: quorvane protection blog on\n"
                       "No backups of blog yet. Make one now with: quorvane backup blog\n");
  EXPECT_EQ(Run("", {"backups"}, true), 0);
  // A backups answer without its list becomes an empty array, so a reader of the JSON finds the
  // key there.
  EXPECT_EQ(out.str(), "{\"backups\":[],\"protection\":{\"level\":\"off\"}}\n");
  // The JSON form carries ids rather than labels, so it has no use for the places and must not ask
  // for them.
  EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "GET places"), 0);
}

// Pins the edges of the two formatters, such as a negative count, the first value of a unit and
// the far end of the largest one.
TEST(BackupWords, SizesAndTimes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {-5, "-5 bytes"},         {999, "999 bytes"},         {1000, "1.0 KB"},
      {1536000, "1.5 MB"},      {999999, "1000.0 KB"},      {5000000000000000, "5000.0 TB"},
  };
  // The unit is chosen before rounding: 999999 is below a million, so it is divided by 1000 and
  // 999.999 rounds to "1000.0 KB". TB is the last unit, so 5000000000000000 stays at "5000.0 TB".
  for (const auto& k : cases) EXPECT_EQ(Size(k.n), k.want) << k.n;
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  // In this form of TZ a minus sign means east of Greenwich, so 5:30 is added: 14:05 becomes
  // 19:35, and the 59 seconds are dropped, not rounded up.
  EXPECT_EQ(WhenText("2026-03-09T14:05:59Z"), "2026-03-09 19:35");
  EXPECT_EQ(WhenText("not\x1b a time"), "not a time");
  ::unsetenv("TZ");
  ::tzset();
}

// The --to road end to end: the named server is called with its token.
TEST(BackupsToServer, DispatchCallsTheNamedServer) {
  // XDG_CONFIG_HOME points here during the test, so the saved server list stays out of the real
  // settings directory.
  qv::testing::TempDir tmp{"qv-bk"};
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  // The same certificate goes to the server and to the client's transport, which has to trust it
  // for the connection to work.
  auto cert = testing::MakeCert();
  // The handler captures this by reference, so assigning to it between runs changes what the
  // running server answers.
  std::string places;  // "" refuses the token
  testing::TLSServer srv(cert, [&places](const testing::Seen& s) {
    if (s.target == "/v1/projects") return testing::Reply{200, {}, R"({"projects":[{"id":"p1","name":"blog"}]})"};
    if (s.target == "/v1/projects/p1/protection") return testing::Reply{200, {}, R"({"level":"off"})"};
    if (s.target == "/v1/places" && s.method == "GET") {
      return places.empty() ? testing::Reply{403, {}, "no"} : testing::Reply{200, {}, places};
    }
    if (s.target == "/v1/places" && s.method == "POST") {
      return testing::Reply{200, {}, R"({"id":"b1","kind":"bucket","label":"my-bucket"})"};
    }
    return testing::Reply{404, {}, "{}"};
  });
  // The port is known only once the server is up, so the entry is saved after it was started.
  ASSERT_TRUE(Save({Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok-1"}}));
  std::ostringstream out, err;
  // Runs one command line with a fresh CLI, so JSON mode and hooks from one run can't leak into
  // the next, and with input as its whole stdin.
  auto run = [&](const std::vector<std::string>& args, const std::string& input) {
    out.str("");
    err.str("");
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    cli.http = NewHTTPSTransport({cert.cert_pem});
    auto p = base::MakePipe();
    // The input is written in full before anyone reads it, so it has to fit into the pipe's
    // buffer. Closing the write end afterwards gives the reader an end of input instead of a wait.
    EXPECT_TRUE(base::WriteAll(p->write.Get(), input));
    p->write.Reset();
    cli.stdin_fd = p->read.Get();
    return cli.Dispatch(args);
  };
  auto o = run({"protection", "blog", "--to", "home"}, "");
  EXPECT_TRUE(o.handled);
  EXPECT_EQ(o.status, 0) << err.str();
  EXPECT_EQ(out.str(), "Backups are off for blog. Turn them on with: quorvane protection blog on --to home\n");
  // The last request is the one for protection, after the app list was read to find blog.
  EXPECT_EQ(srv.Requests().back().headers["authorization"], "Bearer tok-1");

  o = run({"places", "--to", "home"}, "");
  EXPECT_EQ(o.status, 1);
  // A 403 for the places gets a sentence naming the kind of token that is needed, in place of a
  // bare refusal.
  EXPECT_EQ(err.str(), "Only a Server token sees the backup places on home from another computer.\n");

  // The place called computer is worded from the server's name, so its label must not appear, and
  // its folder is not shown for another server. The second place has a problem, printed on its own
  // indented line without the escape character. Two places are few enough for the hints to follow.
  places = R"({"places":[
    {"id":"computer","type":"computer","kind":"computer","label":"ignored","path":"/srv","free_bytes":2500000},
    {"id":"b1","type":"bucket","kind":"bucket","label":"b","bucket":"bk","endpoint":"s3.example",
     "error":{"id":"QV-BACKUP-006","sentence":"No\u001b way."}}]})";
  o = run({"places", "list", "--to", "home"}, "");
  EXPECT_EQ(o.status, 0) << err.str();
  EXPECT_EQ(out.str(),
            "computer  home's own disk    2.5 MB free\n"
            "b1  b  bk at s3.example\n"
            "    No way. (QV-BACKUP-006)\n"
            "Add a USB drive or another disk on home itself with: quorvane places add <folder>\n"
            "Add a storage bucket you own with: quorvane places add-bucket --to home\n"
            "Keep copies on a machine you paired with: quorvane places add-machine <name> --to home\n");
  // A third place makes the hints go away. Places with hardly any fields still get a line each,
  // with the missing parts left blank.
  places = R"({"places":[{"id":"a","type":"machine","label":"A","elsewhere":true},{"id":"b"},{"id":"c"}]})";
  o = run({"places", "--to", "home"}, "");
  EXPECT_EQ(out.str(), "a  A  (elsewhere)\nb    \nc    \n");
  // The flag stands before the command word here, since it is taken out wherever it appears.
  o = run({"--json", "places", "--to", "home"}, "");
  EXPECT_EQ(out.str(), R"({"places":[{"id":"a","type":"machine","label":"A","elsewhere":true},{"id":"b"},{"id":"c"}]})"
                       "\n");

  // All five flags: only the secret is read.
  o = run({"places", "add-bucket", "--endpoint", "https://s3.example", "--bucket", "my-bucket", "--prefix", "qv",
           "--region", "eu-1", "--access-key-id", "AK", "--to", "home"},
          "  s3cr3t  \nextra\n");
  EXPECT_EQ(o.status, 0) << err.str();
  // The prompt belongs to err, so out can be piped on without it.
  EXPECT_EQ(err.str(), "Secret access key (it isn't shown here): \n");
  EXPECT_EQ(out.str(), "Added my-bucket (storage bucket, id b1) on home. Apps' backups go there too from now on; "
                       "`quorvane backup --to home` makes one now.\n");
  // Only the first line of stdin is the secret, and its outer spaces are trimmed: "  s3cr3t  " is
  // sent as "s3cr3t", and "extra" is left unread.
  EXPECT_EQ(srv.Requests().back().body,
            R"({"type":"bucket","endpoint":"https://s3.example","bucket":"my-bucket","prefix":"qv","region":"eu-1",)"
            R"("access_key_id":"AK","secret_access_key":"s3cr3t"})");
  ::unsetenv("XDG_CONFIG_HOME");
}

// places on another server: what only the computer itself does, and words
// that are no command, are answered without reaching the server at all.
TEST(PlacesToServer, RefusalsNeedNoServer) {
  // A fresh directory holds no saved servers, so looking up "nowhere" would end in an error about
  // the server. Getting the refusals below instead proves that they come first.
  qv::testing::TempDir tmp{"qv-bk"};
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  const std::string usage =
      "usage: quorvane places | places add-bucket [--endpoint <address>] [--bucket <name>] [--prefix <folder>] "
      "[--region <region>] [--access-key-id <id>] | places add-machine <name>   (each ends with --to <name>; the "
      "bucket's secret is asked for, or read from stdin, never put on the command line)\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"add", "/mnt/usb"}, 1,
       "A USB drive or another disk is added on the computer itself: run `quorvane places add <folder>` on nowhere. "
       "Nothing was sent.\n"},
      {{"add"}, 2, usage},
      {{"add", "--x"}, 2, usage},
      {{"remove", "x"}, 1,
       "A backup place is removed on the computer itself: run `quorvane places remove <id>` on nowhere. Nothing was "
       "sent.\n"},
      {{"remove"}, 2, usage},
      {{"list", "extra"}, 2, usage},
      {{"add-machine", std::string(41, 'm')}, 1,
       "There's no paired machine called \"" + std::string(41, 'm') + "\" on nowhere. Nothing was sent.\n"},
      {{"add-machine", "a b"}, 1, "There's no paired machine called \"a b\" on nowhere. Nothing was sent.\n"},
      {{"add-bucket", "--endpoint"}, 2, usage},
      {{"add-bucket", "--secret", "x"}, 2, usage},
      {{"add-bucket", "extra"}, 2, usage},
  };
  // A name of 41 letters is one over the limit, and "a b" has a space; both are answered as
  // unknown machines, not as usage errors.
  for (const auto& k : cases) {
    std::ostringstream out, err;
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    std::vector<std::string> args = {"places"};
    args.insert(args.end(), k.words.begin(), k.words.end());
    // Goes last, yet it does not become the missing value of `--endpoint`: --to and its name are
    // taken out before the places words are read.
    args.insert(args.end(), {"--to", "nowhere"});
    auto o = cli.Dispatch(args);
    EXPECT_EQ(o.status, k.status) << ::testing::PrintToString(k.words);
    EXPECT_EQ(err.str(), k.err) << ::testing::PrintToString(k.words);
    EXPECT_EQ(out.str(), "");
  }
  // The server is looked up only once every answer is in.
  std::ostringstream out, err;
  CLI cli;
  cli.out = &out;
  cli.err = &err;
  auto p = base::MakePipe();
  // One line for each question, in the order asked, with the secret last. Each answer must use up
  // its own line only, or the next question would find nothing.
  ASSERT_TRUE(base::WriteAll(p->write.Get(), "https://s3.example\nmy-bucket\nAK\nsecret\n"));
  p->write.Reset();
  cli.stdin_fd = p->read.Get();
  auto o = cli.Dispatch({"places", "add-bucket", "--to", "nowhere"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(err.str().starts_with("Address of the storage service")) << err.str();
  EXPECT_NE(err.str().find("Secret access key (it isn't shown here): \n"), std::string::npos) << err.str();
  // The lookup error stands in the same output as the secret's prompt, so the questions were all
  // answered before the unknown server was noticed.
  EXPECT_NE(err.str().find("QV-REMOTE-001"), std::string::npos) << err.str();
  // The prompt itself says "Secret" with a capital, so this search can match only the typed value.
  EXPECT_EQ(err.str().find("secret\n"), std::string::npos);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qv::remotes
