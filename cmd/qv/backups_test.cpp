// Backups on this computer, bucket places and the backups found at the
// places, against a daemon that answers the way the real one does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/fd.h"
#include "base/io.h"
#include "cmd/qv/backups.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::Catalogued;
using testfake::RunArgs;
using testfake::Terminal;

// Standard input that holds text and then ends.
base::Fd Piped(const std::string& text) {
  // The text is written before anyone reads, so it must fit into the pipe's buffer or the write
  // would block.
  auto p = base::MakePipe();
  EXPECT_TRUE(p);
  EXPECT_TRUE(base::WriteAll(p->write.Get(), text));
  // Just the read end leaves the function. The write end goes away with p, which is what lets a
  // reader see the end of input instead of waiting for more.
  return std::move(p->read);
}

// Fixes the time zone to UTC so that the expected texts hold on any machine:
// "2026-03-09T14:05:00Z" has to print as 2026-03-09 14:05.
class BackupsCmdTest : public testfake::Test {
 protected:
  void SetUp() override {
    testfake::Test::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    testfake::Test::TearDown();
  }
};

// One app, so that the name "blog" on the command line leads to the id p1 in the request paths.
const char* kApps = R"({"projects":[{"id":"p1","name":"blog"}]})";

// Restoring an existing app asks first, and an answer other than yes must send nothing. Commands
// whose routes the fake daemon doesn't answer must fail with an error.
TEST_F(BackupsCmdTest, RestoreAsksAtTheTerminalAndTheDaemonsRefusalIsShown) {
  // The handler sees the method and path as one key. Returning nullopt leaves a route unanswered,
  // which the client reports as QV-MACHINE-003 in the checks at the end.
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/projects") return Answer(200, kApps);
    if (key == "GET /v1/projects/p1/backups") {
      return Answer(200, R"({"backups":[{"id":"usb1:x","place":"usb1","time":"2026-03-01T03:00:00Z"}]})");
    }
    // The job is already done in the first reply, so no route for following it is needed here.
    if (key == "POST /v1/projects/p1/restore") return Answer(200, R"({"job_id":"j","state":"done"})");
    if (key == "GET /v1/projects/p1") return Answer(200, R"({"id":"p1","name":"blog","address":"https://b.example"})");
    return std::nullopt;
  });
  // The question ends without a line break, so in the expected output the next text follows
  // directly after "[y/N] ".
  const std::string ask =
      "This puts back blog's data from 2026-03-01 03:00. Its current data is backed up first. Restore? [y/N] ";
  struct Case {
    std::string typed, out;
    int status;
    // How many restore requests this case adds: none for a bare Enter or "nope", one for " Yes".
    size_t restores;
  } cases[] = {
      {"\n", ask + "Not restored.\n", 1, 0},
      {"nope\n", ask + "Not restored.\n", 1, 0},
      {" Yes\n", ask + "Restoring blog (its current data is backed up first)…\nRestored blog from 2026-03-01 03:00.\n"
                       "Live at https://b.example (the same address).\n", 0, 1},
  };
  // The daemon counts over the whole test, so the expectation is a running total: 0, 0, then 1.
  size_t restores = 0;
  for (const auto& k : cases) {
    // A new terminal for each case keeps unread input from reaching the next one.
    Terminal t(k.typed);
    auto r = RunArgs({"restore", "blog"}, t.fd());
    EXPECT_EQ(r.status, k.status) << k.typed << r.err;
    EXPECT_EQ(r.out, k.out) << k.typed;
    restores += k.restores;
    EXPECT_EQ(d.Count("POST /v1/projects/p1/restore"), restores);
  }
  // The user named no backup; the id sent is the one from the listing.
  EXPECT_EQ(d.Bodies("POST /v1/projects/p1/restore").back(), base::json::Value({{"backup", "usb1:x"}}));

  // A daemon without the route answers for itself; nothing claims success.
  auto r = RunArgs({"backup", "blog"});
  EXPECT_EQ(r.status, 1);
  // Standard output must stay empty on failure, so a script reading it can't mistake the message
  // for a result.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("(QV-MACHINE-003)"), std::string::npos) << r.err;
  r = RunArgs({"--json", "protection", "blog", "on"});
  EXPECT_EQ(r.status, 1);
  // With --json the error is an object on standard output, and its id is what callers can test
  // for.
  EXPECT_EQ(base::json::ParseStrict(r.out)->at("id"), "QV-MACHINE-003");
}

// Values not given as flags are asked for in a fixed order: address, bucket, folder, key id,
// secret. The cases cover answers from a pipe and a terminal, input that ends early, a blank
// secret and a bucket name that is turned down.
TEST_F(BackupsCmdTest, AddingABucketAsksForWhatIsMissing) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // The reply is the same whatever was sent, so the success text can't show whether the request
    // was right; the bodies are compared for that.
    if (key == "POST /v1/places") return Answer(200, R"({"id":"b1","type":"bucket","kind":"bucket","label":"b"})");
    return std::nullopt;
  });
  const std::string added =
      "Added b (storage bucket, id b1). Apps' backups go there too from now on; `quorvane backup` makes one now.\n";
  // Prompts are expected on standard error, which leaves standard output to the result alone.
  const std::string endpoint = "Address of the storage service (e.g. https://s3.eu-central-1.amazonaws.com): ";
  const std::string secret = "Secret access key (it isn't shown here): ";
  struct Case {
    std::vector<std::string> flags;
    // The optional folder is asked for at a terminal but not when input is piped: the first case
    // gives four lines and none of them is a folder. Giving --prefix also skips the question.
    bool tty;
    // One answer per line, in the order of the questions. The last line may lack its line break,
    // as "sekrit" does in the first case.
    std::string input;
    int status;
    // For piped input a line break follows each prompt, since no one presses Enter. At a terminal
    // it follows just the hidden secret, because the other answers bring their own.
    std::string err;
    // The three failing cases leave this empty. Even the bad bucket name, noticed after all the
    // questions, must not reach the daemon.
    std::string body;  // "" when nothing may be sent
  } cases[] = {
      {{}, false, "https://s3.example\nmy-bucket\nAK\nsekrit", 0,
       endpoint + "\nBucket name: \nAccess key ID: \n" + secret + "\n",
       R"({"type":"bucket","endpoint":"https://s3.example","bucket":"my-bucket","access_key_id":"AK","secret_access_key":"sekrit"})"},
      {{"--endpoint", "x", "--bucket", "bkt", "--access-key-id", "k"}, true, "backups\nsek\n", 0,
       "Folder inside it (optional; press Enter to skip): " + secret + "\n",
       R"({"type":"bucket","endpoint":"x","bucket":"bkt","prefix":"backups","access_key_id":"k","secret_access_key":"sek"})"},
      {{"--endpoint", "x", "--bucket", "bkt", "--prefix", "p", "--access-key-id", "k"}, true, "sek\n", 0,
       secret + "\n",
       R"({"type":"bucket","endpoint":"x","bucket":"bkt","prefix":"p","access_key_id":"k","secret_access_key":"sek"})"},
      {{"--bucket", "bkt"}, false, "https://s3.example\nAK\n", 1,
       endpoint + "\nAccess key ID: \n" + secret +
           "\nNothing to read: answer at a terminal, or give one answer per line on stdin. Nothing was saved.\n",
       ""},
      {{}, false, "https://s3.example\nmy-bucket\nAK\n   \n", 1,
       endpoint + "\nBucket name: \nAccess key ID: \n" + secret +
           "\nThe secret access key is empty. Nothing was saved.\n",
       ""},
      {{"--bucket", "Not_A_Bucket"}, false, "e\nAK\ns\n", 1,
       endpoint + "\nAccess key ID: \n" + secret +
           "\nThat doesn't look like a storage bucket: check the address, the bucket's name (lowercase letters, "
           "digits, . and -), the folder inside it and the keys. Nothing was saved.\n",
       ""},
  };
  // Running total of requests, raised just for cases that expect a body.
  size_t sent = 0;
  for (const auto& k : cases) {
    std::vector<std::string> args = {"places", "add-bucket"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    // Both kinds of input are declared outside the branches, because the descriptor in "in" has to
    // stay open until RunArgs returns.
    std::optional<Terminal> t;
    base::Fd piped;
    int in = -1;
    if (k.tty) {
      t.emplace(k.input);
      in = t->fd();
    } else {
      piped = Piped(k.input);
      in = piped.Get();
    }
    auto r = RunArgs(args, in);
    // The flags label a failed check, so the case can be found in the table.
    const std::string what = base::json::Marshal(base::json::Value(k.flags));
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.err, k.err) << what;
    EXPECT_EQ(r.out, k.status == 0 ? added : "") << what;
    if (!k.body.empty()) {
      ++sent;
      // Asserted, not just expected: calling back() on an empty list would be undefined, so the
      // test has to stop here if nothing arrived.
      ASSERT_EQ(d.Count("POST /v1/places"), sent) << what;
      // Comparing the marshalled text checks the order of the keys as well as their values, and
      // would also show an extra key such as an empty prefix.
      EXPECT_EQ(base::json::Marshal(d.Bodies("POST /v1/places").back()), k.body) << what;
    }
    // Checked for failing cases too, where the total must stay as it was.
    EXPECT_EQ(d.Count("POST /v1/places"), sent) << what;
  }
  // A flag without its value, an unknown flag and a stray word are usage errors with status 2, and
  // they get the usage text in place of a question.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"places", "add-bucket", "--bucket", "b", "--region"},
           {"places", "add-bucket", "--secret", "x"},
           {"places", "add-bucket", "extra"}}) {
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_TRUE(r.err.starts_with("usage: quorvane places | places add <folder> |")) << r.err;
  }
}

// Follows a key through a pipe, JSON mode and a hidden prompt, and checks that a blank key stops
// at the client while a malformed one is refused by the daemon.
TEST_F(BackupsCmdTest, RecoveryKeyOfAnotherComputer) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request& req) -> std::optional<http::Response> {
    if (key == "POST /v1/recovery-key") {
      // Stands in for the daemon's check of the key: a body without the expected prefix gets a 400
      // with a catalogued error.
      if (req.body.find("AGE-SECRET-KEY-1") == std::string::npos) return Catalogued(400, "QV-BACKUP-006");
      return Answer(200, "{}");
    }
    return std::nullopt;
  });
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {{"recovery-key", "enter"}, "  AGE-SECRET-KEY-1ABC  \n", 0,
       "Recovery key entered. `quorvane restore --list` shows the apps its backups hold.\n", ""},
      {{"--json", "recovery-key", "enter"}, "AGE-SECRET-KEY-1ABC", 0, "{\"entered\":true}\n", ""},
      {{"recovery-key", "enter"}, " \n", 1, "",
       "Nothing was entered: type the recovery key at the prompt, or pipe it in. Nothing was saved.\n"},
  };
  for (const auto& k : cases) {
    // Held in a variable so that the descriptor stays open while the command runs.
    base::Fd in = Piped(k.input);
    auto r = RunArgs(k.args, in.Get());
    EXPECT_EQ(r.status, k.status) << k.input;
    EXPECT_EQ(r.out, k.out) << k.input;
    EXPECT_EQ(r.err, k.err) << k.input;
  }
  // The first case has blanks on both sides of the key; the body must hold it without them.
  EXPECT_EQ(d.Bodies("POST /v1/recovery-key").front(), base::json::Value({{"key", "AGE-SECRET-KEY-1ABC"}}));
  // Three cases but two requests: the blank key was refused before anything was sent.
  EXPECT_EQ(d.Count("POST /v1/recovery-key"), 2u);
  // At a terminal the key is asked for without showing it.
  Terminal t("AGE-SECRET-KEY-1TTY\n");
  auto r = RunArgs({"recovery-key", "enter"}, t.fd());
  EXPECT_EQ(r.status, 0) << r.err;
  // The line break after the prompt comes from the program, as the user's own Enter isn't shown
  // either.
  EXPECT_EQ(r.err, "Recovery key (it isn't shown here): \n");
  // Together with the exact match on standard error above, this shows that the key appears in
  // neither stream.
  EXPECT_EQ(r.out.find("TTY"), std::string::npos);
  // A refusal of the daemon is shown as it came.
  base::Fd bad = Piped("hello\n");
  // The client doesn't judge the key's form: "hello" is sent, and the error id comes from the
  // daemon.
  r = RunArgs({"recovery-key", "enter"}, bad.Get());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-BACKUP-006)"), std::string::npos);
}

// Each entry stands for a case of the listing. The first has no machine name, so the start of its
// id is shown; the second shares the first one's name except for case; the third can't be opened,
// has no name, and its machine name equals its id. The failed place and the unopened count fill
// the lines below the apps.
const char* kFound = R"({"apps":[
  {"host_id":"0123456789abcdef","made_by":"","project_id":"p7","name":"Blog","newest":"2026-03-09T14:05:00Z",
   "place":"usb1","place_label":"Stick","backup":"usb1:blog-7","opens":true,"this":false},
  {"host_id":"0123456789abcdef","made_by":"old-laptop","project_id":"p8","name":"blog","newest":"2026-03-08T10:00:00Z",
   "place":"usb1","place_label":"Stick","backup":"usb1:blog-8","opens":true,"this":false},
  {"host_id":"fedcba","made_by":"fedcba","project_id":"p9","name":"","newest":"2026-03-07T10:00:00Z",
   "place":"s3","place_label":"Bucket","opens":false,"error":{"id":"QV-BACKUP-013","sentence":"Odd."}}],
  "unopened":3,
  "places":[{"place":"nas","label":"NAS","error":{"id":"QV-BACKUP-006","sentence":"Gone."}}]})";

// Covers the listing, the words that restore accepts, the request they lead to and the wait for
// the job, then the question at a terminal and two nearly empty listings.
TEST_F(BackupsCmdTest, FoundBackupsAreListedAndBroughtBack) {
  // The handler captures this by reference, so assigning to it later changes what the same daemon
  // answers.
  std::string found = kFound;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/backups/found") return Answer(200, found);
    // Starts as queued and is done at the next look, so a successful restore goes through the
    // waiting loop once.
    if (key == "POST /v1/restores") return Answer(200, R"({"job_id":"j5","project":"p20","state":"queued"})");
    if (key == "GET /v1/jobs/j5") return Answer(200, R"({"job_id":"j5","project":"p20","state":"done"})");
    if (key == "GET /v1/projects/p20") {
      // There is a preview address but no public one, which is why the expected text says "On this
      // computer:".
      return Answer(200, R"({"id":"p20","name":"shop","preview_url":"http://127.0.0.1:9000"})");
    }
    return std::nullopt;
  });
  auto r = RunArgs({"restore", "--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Blog · from 01234567 · newest 2026-03-09 14:05 at Stick\n"
            "    bring it back: quorvane restore --from usb1:blog-7\n"
            "blog · from old-laptop · newest 2026-03-08 10:00 at Stick\n"
            "    bring it back: quorvane restore --from usb1:blog-8\n"
            "an app (p9) · Odd. (QV-BACKUP-013) · from fedcba · newest 2026-03-07 10:00 at Bucket\n"
            "Gone. (QV-BACKUP-006)\n"
            "3 backups that the recovery key you entered doesn't open.\n"
            "Enter the recovery key of the computer that made them: quorvane recovery-key enter\n");

  const std::string usage =
      "usage: quorvane restore --list | restore --from <backup id or app name> [--name <name>] [--yes]\n";
  // The first four cases are usage errors: an option given twice, --list with company, or a value
  // missing. The next two are refused by the client, one for lack of a terminal and one because
  // "BLOG" fits two apps. The last two send a request, once by a listed id and once by an id the
  // listing doesn't hold.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    // With --name "" the body must hold the backup alone, without an empty name.
    std::string sent;  // the restore's body, "" when none is sent
  } cases[] = {
      {{"restore", "--from", "blog", "--from", "shop"}, 2, "", usage, ""},
      {{"restore", "--list", "--yes"}, 2, "", usage, ""},
      {{"restore", "--from"}, 2, "", usage, ""},
      {{"restore", "--from", "x", "--name", "a", "--name", "b"}, 2, "", usage, ""},
      {{"restore", "--from", "blog"}, 1, "",
       "Bringing an app back needs you at a terminal, or add --yes: `quorvane restore --from blog --yes`. Nothing was "
       "changed.\n", ""},
      {{"restore", "--from", "BLOG", "--yes"}, 1, "",
       "More than one app is called BLOG. Use its backup id from `quorvane restore --list`. Nothing was changed.\n",
       ""},
      {{"restore", "--from", "usb1:blog-8", "--yes", "--name", "shop"}, 0,
       "Bringing the app back…\nBrought back shop.\nOn this computer: http://127.0.0.1:9000\n", "",
       R"({"backup":"usb1:blog-8","name":"shop"})"},
      {{"--json", "restore", "--from", "s3:unknown", "--yes", "--name", ""}, 0,
       R"({"id":"p20","name":"shop","preview_url":"http://127.0.0.1:9000"})" "\n", "", R"({"backup":"s3:unknown"})"},
  };
  // Ends at 2, for the two cases that have a body.
  size_t sent = 0;
  for (const auto& k : cases) {
    const std::string what = base::json::Marshal(base::json::Value(k.args));
    // No input is passed, so these runs have no terminal to ask at and depend on --yes.
    r = RunArgs(k.args);
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.out, k.out) << what;
    EXPECT_EQ(r.err, k.err) << what;
    if (!k.sent.empty()) {
      ++sent;
      // Stops the test before back() is called on a list that may be empty.
      ASSERT_EQ(d.Count("POST /v1/restores"), sent) << what;
      EXPECT_EQ(base::json::Marshal(d.Bodies("POST /v1/restores").back()), k.sent) << what;
    }
    EXPECT_EQ(d.Count("POST /v1/restores"), sent) << what;
  }

  // At a terminal a matching app is asked about; anything but yes stops.
  Terminal t("n\n");
  r = RunArgs({"restore", "--from", "usb1:blog-7"}, t.fd());
  EXPECT_EQ(r.status, 1);
  // The refusal goes to standard output right behind the question, as an ordinary answer and not
  // as an error, though the status is 1.
  EXPECT_EQ(r.out, "This brings back Blog from 2026-03-09 14:05 as a new app on this computer, with this computer's "
                   "address. Bring it back? [y/N] Not brought back.\n");
  // The total from the table must not have moved: saying no sends nothing.
  EXPECT_EQ(d.Count("POST /v1/restores"), sent);

  // No apps and nothing unopened is the one combination that leads to the hint about adding a
  // place.
  found = R"({"apps":[],"unopened":0})";
  r = RunArgs({"restore", "--list"});
  EXPECT_EQ(r.out, "No backups of other apps found at your places. Add the place that holds them (quorvane places add "
                   "<folder>, or quorvane places add-bucket), then try again.\n");
  // A null list has to come out as an empty array, so readers of the JSON can loop over it without
  // a check.
  found = R"({"apps":null,"unopened":1})";
  r = RunArgs({"--json", "restore", "--list"});
  EXPECT_EQ(r.out, "{\"apps\":[],\"unopened\":1}\n");
}

// Walks through the ways a name can match: one app, an entry without a name, two apps alike,
// another machine's app, nothing at all, and an app that still exists.
TEST_F(BackupsCmdTest, RemovingADeletedAppsBackups) {
  // Captured by reference in the handler; the last part of the test replaces it to add a place
  // that failed.
  std::string removed = R"({"removed":1})";
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/backups/found") {
      // "blog" fits p1 whatever the case, "twin" fits both p2 and p3, p4 was made by another
      // machine, and p5 doesn't open and so can be reached just by its id.
      return Answer(200, R"({"apps":[
        {"host_id":"h1","project_id":"p1","name":"Blog","newest":"2026-03-09T14:05:00Z","opens":true,"this":true},
        {"host_id":"h1","project_id":"p2","name":"twin","opens":true,"this":true},
        {"host_id":"h1","project_id":"p3","name":"twin","opens":true,"this":true},
        {"host_id":"h2","made_by":"pi","project_id":"p4","name":"theirs","opens":true,"this":false},
        {"host_id":"h1","project_id":"p5","name":"","newest":"2026-03-01T00:00:00Z","opens":false,"this":true}]})");
    }
    // p6 is an existing app and isn't among the found backups, so "live" has to be looked up here.
    if (key == "GET /v1/projects") return Answer(200, R"({"projects":[{"id":"p6","name":"live"}]})");
    // Removal succeeds for p1 and p5 alone. A request for p2, p3 or p4 would go unanswered and
    // show up as a wrong message.
    if (key == "DELETE /v1/backups/found/p1" || key == "DELETE /v1/backups/found/p5") return Answer(200, removed);
    if (key == "DELETE /v1/backups/found/p6") return Catalogued(409, "QV-BACKUP-019", {{"name", "live"}});
    return std::nullopt;
  });
  // For status 2 the err field isn't compared as a whole, so it is left empty in those rows.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"backups", "remove"}, 2, "", ""},
      {{"backups", "remove", "a", "b"}, 2, "", ""},
      {{"backups", "remove", "blog"}, 1, "",
       "Removing backups needs you at a terminal, or add --yes: `quorvane backups remove blog --yes`. Nothing was "
       "changed.\n"},
      {{"backups", "remove", "blog", "--yes"}, 0, "Removed 1 backup of Blog.\n", ""},
      {{"backups", "remove", "--yes", "p5"}, 0, "Removed 1 backup of p5.\n", ""},
      {{"backups", "remove", "TWIN", "--yes"}, 1, "",
       "More than one deleted app is called TWIN. Use its id instead: p2, p3. Nothing was changed.\n"},
      {{"backups", "remove", "theirs", "--yes"}, 1, "",
       "theirs's backups were made by pi, not this computer. Remove them on that machine: `quorvane backups remove "
       "theirs`.\n"},
      {{"backups", "remove", "ghost", "--yes"}, 1, "",
       "There are no backups of a deleted app called ghost at this computer's places. `quorvane restore --list` "
       "shows the apps whose backups are kept.\n"},
  };
  for (const auto& k : cases) {
    const std::string what = base::json::Marshal(base::json::Value(k.args));
    auto r = RunArgs(k.args);
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.out, k.out) << what;
    if (k.status == 2) {
      // Both usage messages contain "give the", one asking for the missing name and one for a
      // single name.
      EXPECT_NE(r.err.find("give the"), std::string::npos) << what << r.err;
    } else {
      EXPECT_EQ(r.err, k.err) << what;
    }
  }
  // Two cases name "blog", but the one without --yes must have been refused before sending, which
  // leaves one request.
  EXPECT_EQ(d.Count("DELETE /v1/backups/found/p1"), 1u);

  // An app that is still here keeps its backups: the daemon says why.
  auto r = RunArgs({"backups", "remove", "live", "--yes"});
  // The request is sent and turned down, so the message carries the daemon's id and not the
  // client's "no backups" sentence.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-BACKUP-019)"), std::string::npos) << r.err;

  // A place that could not be reached leaves some behind: exit 1 in both modes.
  removed = R"({"removed":3,"places":[{"place":"nas","label":"NAS","error":{"id":"QV-BACKUP-006","sentence":"Gone."}}]})";
  Terminal t("yes\n");
  r = RunArgs({"backups", "remove", "blog"}, t.fd());
  EXPECT_EQ(r.status, 1);
  // The question and the repeat command use the app's own spelling, "Blog", not the "blog" that
  // was typed.
  EXPECT_EQ(r.out, "Remove every backup of Blog (newest 2026-03-09 14:05) from every place? It can't be brought back "
                   "after this. [y/N] Removed 3 backups of Blog.\nGone. (QV-BACKUP-006)\n"
                   "Its backups at NAS are still there: run `quorvane backups remove Blog` again once it can be "
                   "reached.\n");
  r = RunArgs({"--json", "backups", "remove", "blog", "--yes"});
  EXPECT_EQ(r.status, 1);
  // JSON mode prints the daemon's reply unchanged; the failed place is found in its "places" list,
  // and the status is 1 as in plain mode.
  EXPECT_EQ(r.out, removed + "\n");
}

}  // namespace
}  // namespace qv::client
