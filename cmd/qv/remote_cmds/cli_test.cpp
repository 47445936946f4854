/*
 * Drives the command line dispatcher end to end: the fixture gives each test a temporary config
 * directory, a certificate and two captured streams, and Run builds a fresh CLI for one command
 * line. Because that object is gone after each call, what a later command knows of an earlier one
 * comes from the saved servers, as when a test adds, lists and then removes one. The test that
 * needs live answers starts a local HTTPS server with the fixture's certificate. The last two
 * tests go round the dispatcher and check publish argument parsing and the printing of an error's
 * log lines directly.
 */
#include "cmd/qv/remote_cmds/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "core/remotes/tls_test_server.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::Reply;
using testing::Seen;
using testing::TLSServer;

class CLITest : public ::testing::Test {
 protected:
  // The last argument makes setenv replace a value that is already there, so a config directory
  // from the developer's own environment isn't read or changed by the tests.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1); }
  // Unsets the variable rather than putting a former value back, so code that runs later in the
  // same process finds none.
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Runs Dispatch with what stdin holds (none: no input at all).
  CLI::Outcome Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
    // Both streams are emptied first, so they hold one command's output at a time and a test can
    // compare them exactly after each of many calls.
    out.str("");
    err.str("");
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    // The transport is handed the same certificate the test servers present; it isn't signed by a
    // public authority, so the system's own list would not do.
    cli.http = NewHTTPSTransport({cert.cert_pem});
    // Lives outside the if block because stdin_fd is only a number: the read end has to stay open
    // until Dispatch has returned.
    base::Fd in;
    if (input) {
      auto p = base::MakePipe();
      EXPECT_TRUE(p);
      // All of the input is written before anyone reads, so it has to fit in the pipe's buffer; a
      // much longer text would block here.
      EXPECT_TRUE(base::WriteAll(p->write.Get(), *input));
      // Closing the write end is what gives the command an end of input after the text. Left open,
      // a reader that waits for the end would hang.
      p->write.Reset();
      in = std::move(p->read);
      cli.stdin_fd = in.Get();
    }
    return cli.Dispatch(args);
  }

  qv::testing::TempDir tmp{"qv-cli"};
  testing::Cert cert = testing::MakeCert();
  std::ostringstream out, err;
};

// No server called s is saved, yet the status is 2 and not the 1 of an unknown server, so for
// these lines the shape of the words is judged before the name is looked up.
TEST_F(CLITest, UsageErrorsPrintTheUsageOnStderrAndExit2) {
  // The two numeric --tail cases stand on either side of the range, 0 below it and 1001 above it.
  // A repeated --app is refused although both values are well formed.
  const std::vector<std::vector<std::string>> cases = {
      {"--to"},
      {"status", "--to"},
      {"remote", "add", "a", "https://a", "--to", "s"},
      {"remote", "list", "extra"},
      {"remote", "remove"},
      {"frontdoor", "--to", "s"},
      {"logs", "--tail", "0", "--to", "s"},
      {"logs", "--tail", "1001", "--to", "s"},
      {"logs", "--tail", "x", "--to", "s"},
      {"logs", "--tail", "5", "app", "--to", "s"},
      {"delete", "app", "--yes", "--to", "s"},
      {"publish", "site", "--app", "--to", "s"},
      {"publish", "site", "--app", "a", "--app", "b", "--to", "s"},
      {"publish", "--ref", "main", "folder", "--to", "s"},
      {"new", "-x", "--to", "s"},
      {"new", "a", "b", "--to", "s"},
      {"undo", "--to", "s", "--json"},
  };
  for (const auto& args : cases) {
    auto o = Run(args);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    // The whole usage text goes to stderr and stdout stays empty, so a program that reads stdout
    // doesn't take the usage for an answer.
    EXPECT_EQ(err.str(), UsageText() + "\n") << ::testing::PrintToString(args);
    EXPECT_EQ(out.str(), "") << ::testing::PrintToString(args);
  }
  // Pins the length of the usage text, so a line added to it means raising this number as well.
  // The two iterators come from separate calls, which works only if UsageText returns a reference
  // to one lasting string.
  EXPECT_EQ(std::count(UsageText().begin(), UsageText().end(), '\n'), 44);
}

// Wants decides which command lines this dispatcher takes. A --to with no value still counts,
// which is how Dispatch gets to answer it with the usage; a bare remote, an unlisted word after
// remote and a command without a target are left alone.
TEST_F(CLITest, WantsOnlyTargetsAndTheCatalogueCommands) {
  EXPECT_TRUE(CLI::Wants({"remote", "list"}));
  EXPECT_TRUE(CLI::Wants({"--json", "remote", "add"}));
  EXPECT_TRUE(CLI::Wants({"status", "--to"}));
  EXPECT_FALSE(CLI::Wants({"remote"}));
  EXPECT_FALSE(CLI::Wants({"remote", "domain", "x"}));
  EXPECT_FALSE(CLI::Wants({"status", "--json"}));
  // A command that isn't taken must leave both streams untouched, so that whoever handles it next
  // starts with no stray output.
  auto o = Run({"remote", "on"});
  EXPECT_FALSE(o.handled);
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST_F(CLITest, UnknownServerFailsBeforeTheWordsAreRead) {
  // The extra words don't turn this into a usage error: the missing server is reported first, with
  // status 1 rather than 2.
  auto o = Run({"jobs", "what", "ever", "--to", "nowhere"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(err.str().find("(QV-REMOTE-001)\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("`nowhere`"), std::string::npos);

  // The word after --to is always the target, even --json.
  o = Run({"status", "--to", "--json"});
  // Had --json been read as the mode switch, --to would have no value and the status would be 2.
  // Instead the error names a server called --json, and it is written as plain text on stderr.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("`--json`"), std::string::npos) << err.str();
}

TEST_F(CLITest, JSONModeFailuresAreOneValueOnStdout) {
  // Server s isn't saved here either, but the message is about the recovery key, so this refusal
  // comes before the server lookup.
  auto o = Run({"--json", "recovery-key", "--to", "s"});
  EXPECT_EQ(o.status, 1);
  // An error without a catalogue id still carries the id key, as an empty string, so a reader
  // finds the same two keys either way.
  EXPECT_EQ(out.str(),
            "{\"id\":\"\",\"sentence\":\"The recovery key is only set up on the computer itself: run `quorvane "
            "recovery-key` there. Nothing was sent.\"}\n");
  EXPECT_EQ(err.str(), "");

  // Having no servers is not an error: JSON mode gives an empty array rather than null, and plain
  // text gives a hint on how to add one.
  o = Run({"--json", "remote", "list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(out.str(), "{\"remotes\":[]}\n");
  o = Run({"remote", "list"});
  EXPECT_EQ(out.str(), "No servers yet. Add one with: quorvane remote add <name> <address>\n");
}

TEST_F(CLITest, RemoteAddChecksTheTokenWithTheServerBeforeKeepingIt) {
  // The handler captures answer and status by reference, so assigning to them later turns the same
  // running server from accepting the token to refusing it.
  std::string answer = R"({"projects":[{"id":"a"},{"id":"b"}]})";
  int status = 200;
  TLSServer srv(cert, [&](const Seen&) { return Reply{status, {}, answer}; });
  std::string addr = "https://127.0.0.1:" + std::to_string(srv.Port());

  std::string piped = "  sekrit-token\n";
  // The address goes in with a trailing slash and is printed without it. The count of 2 apps comes
  // from the two entries in the server's answer.
  auto o = Run({"remote", "add", "home", addr + "/"}, &piped);
  ASSERT_EQ(o.status, 0) << err.str();
  EXPECT_EQ(out.str(), "Added home (" + addr + "): 2 app(s) there.\nPublish to it with: quorvane publish <folder> --to home\n");
  // The prompt appears on stderr even though the token is piped in, which keeps stdout to the
  // result alone.
  EXPECT_EQ(err.str(),
            "Paste the token `quorvane tokens create` showed on the server (it isn't shown here): \n");
  auto seen = srv.Requests();
  // One request does the whole check: listing the projects shows that the token is accepted and
  // also gives the number of apps.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/projects");
  // The blanks and the line feed around the piped token are trimmed before it is used, so the
  // header and the saved record hold the same bare text.
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sekrit-token");
  auto r = Find("home");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "sekrit-token");

  // The named server is then called with its token.
  CLI cli;
  // Run keeps its CLI to itself, so this one is set up by hand with the same streams and transport
  // to reach ClientFor.
  cli.out = &out;
  cli.err = &err;
  cli.http = NewHTTPSTransport({cert.cert_pem});
  auto c = cli.ClientFor("home");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Do("GET", "status", nullptr, nullptr));
  EXPECT_EQ(srv.Requests().back().headers["authorization"], "Bearer sekrit-token");

  // The token can also be the last word, and then no input is needed. Adding a name that is
  // already saved succeeds, so this is also how a saved server is replaced.
  o = Run({"--json", "remote", "add", "home", addr, "sekrit-token"});
  EXPECT_EQ(out.str(), "{\"address\":\"" + addr + "\",\"apps\":2,\"name\":\"home\"}\n");

  // Listing never shows it.
  o = Run({"--json", "remote", "list"});
  EXPECT_EQ(out.str(), "{\"remotes\":[{\"name\":\"home\",\"address\":\"" + addr + "\"}]}\n");
  o = Run({"remote", "list"});
  EXPECT_EQ(out.str().find("sekrit"), std::string::npos);

  // A refused token is not kept.
  status = 401;
  answer = R"({"sentence":"That token isn't valid here."})";
  std::string other = "other\n";
  o = Run({"remote", "add", "home", addr}, &other);
  EXPECT_EQ(o.status, 1);
  // The first line on stderr is the token prompt, so it is cut off at its line feed; what remains
  // is the server's own sentence and the note that nothing was saved.
  EXPECT_EQ(err.str().substr(err.str().find('\n') + 1), "That token isn't valid here.\nNothing was saved.\n");
  // The record from before survives a failed replacement, because the new token is tried against
  // the server before anything is written.
  EXPECT_EQ(Find("home")->token, "sekrit-token");

  o = Run({"remote", "remove", "home"});
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(Find("home"));
  // Removing a name that is already gone is reported as an unknown server, not passed over as a
  // success.
  o = Run({"remote", "remove", "home"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(err.str().find("(QV-REMOTE-001)"), std::string::npos);
}

TEST_F(CLITest, RemoteAddRefusals) {
  struct Case {
    std::vector<std::string> args;
    // nullopt gives the command no pipe at all, while a string gives it one that ends after the
    // text.
    std::optional<std::string> input;
    // Only the end of stderr is compared, since an error from the catalogue has its sentence in
    // front of the code.
    std::string want_err_tail;
  } cases[] = {
      {{"remote", "add", "bad name", "https://a"}, std::nullopt,
       "Use letters, digits and . _ - for the server's name (40 at most). Nothing was saved.\n"},
      {{"remote", "add", "a", "https://a", "two words"}, std::nullopt, "That isn't a token. Nothing was saved.\n"},
      {{"remote", "add", "a", "https://a", "tab\there"}, std::nullopt, "That isn't a token. Nothing was saved.\n"},
      {{"remote", "add", "a", "https://A/"}, std::string(""),
       "There's no terminal here to paste the token. Run this in a terminal, or pass it in from a file: `quorvane "
       "remote add a https://a < token.txt`. Nothing changed.\n"},
      {{"remote", "add", "a", "http://a"}, std::nullopt, "(QV-REMOTE-003)\n"},
  };
  for (const auto& c : cases) {
    auto o = c.input ? Run(c.args, &*c.input) : Run(c.args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(err.str().ends_with(c.want_err_tail)) << err.str();
  }
  // All the cases share one config directory, so this single look at the end shows that none of
  // them left a record behind.
  EXPECT_TRUE(Load()->empty());
}

TEST(ParsePublish, Forms) {
  // One object serves every parse, so each check looks only at fields that the call just before it
  // has set.
  PublishArgs a;
  // Flags may stand on either side of the source, and a repeated --name takes the last value: x
  // and then y gives y.
  EXPECT_TRUE(ParsePublish({"--name", "x", "site", "--name", "y"}, &a));
  EXPECT_EQ(a.source, "site");
  EXPECT_EQ(a.name, "y");
  EXPECT_TRUE(ParsePublish({"--ref", "v1", "git@host.example:me/repo.git"}, &a));
  EXPECT_EQ(a.ref, "v1");
  // Refused in turn: a second source, a flag without its value, an unknown flag, and no words at
  // all.
  EXPECT_FALSE(ParsePublish({"a", "b"}, &a));
  EXPECT_FALSE(ParsePublish({"--name"}, &a));
  EXPECT_FALSE(ParsePublish({"-x", "a"}, &a));
  EXPECT_FALSE(ParsePublish({}, &a));
}

TEST(ErrorLines, LogLinesForErrorsThatSayTheyFollowAndForAMissedPort) {
  // This sentence doesn't promise log lines, so the one in its evidence must stay unprinted.
  errors::Error unreachable = CatalogErr("QV-REMOTE-002", {{"address", "https://x"}, {"reason", "refused"}});
  unreachable.evidence.log_lines = {"dial: refused"};
  std::ostringstream a;
  ErrorLines(a, unreachable);
  EXPECT_EQ(a.str(), unreachable.sentence + " (QV-REMOTE-002)\n");

  // The entry is found by its wording, so the test isn't tied to one id; with several matches the
  // last is used. The pointer outlives the loop, so All has to return a lasting collection.
  const errors::Entry* below = nullptr;
  for (const auto& e : errors::All())
    if (e.sentence.find("lines are below.") != std::string::npos) below = &e;
  ASSERT_NE(below, nullptr) << "the catalogue has no error that shows log lines";
  errors::Error crash = CatalogErr(errors::Id::Find(below->id).value());
  // The escape byte is dropped and the printable rest stays: the second line comes out ending in
  // [1m, which a terminal shows as text instead of obeying.
  crash.evidence.log_lines = {"first", "second \x1b[1m"};
  std::ostringstream b;
  ErrorLines(b, crash);
  EXPECT_EQ(b.str(), crash.sentence + " (" + crash.id + ")\n  first\n  second [1m\n");

  // A start that missed its port: the wait and the app's last log lines,
  // which the runtime gives as one text, a line each.
  errors::Error missed = CatalogErr("QV-START-001", {{"port", "8080"}},
                                    "runtime: app is not listening on 8080 within 30s: context deadline exceeded: "
                                    "> express1@1.0.0 start\n> node server.js\n\x1b[31mloading");
  // The text is split at its line feeds and each piece is indented by two spaces, so two line
  // feeds give three lines. The escape byte is dropped here too.
  std::ostringstream m;
  ErrorLines(m, missed);
  EXPECT_EQ(m.str(), missed.sentence +
                         " (QV-START-001)\n  runtime: app is not listening on 8080 within 30s: context deadline "
                         "exceeded: > express1@1.0.0 start\n  > node server.js\n  [31mloading\n");

  // A restore's error that carries a database's failure makes the promise
  // in its detail: the lines follow it; without the promise they don't.
  for (const auto& [detail, shown] : std::vector<std::pair<std::string, bool>>{
           {"its database (Postgres) didn't load from the backup: QV-DATABASE-008: Your app's database (Postgres) "
            "didn't start, so nothing was changed. Its last log lines are below",
            true},
           {"its database (Redis) didn't load from the backup: redis-server: Bad file format", false},
       }) {
    errors::Error restore = CatalogErr("QV-BACKUP-004", {{"name", "greeter"}, {"detail", detail}});
    // Log lines are set in both rounds, so only the wording that reaches the sentence through the
    // detail decides whether they are shown.
    restore.evidence.log_lines = {"FATAL:  could not create lock file"};
    std::ostringstream c;
    ErrorLines(c, restore);
    EXPECT_EQ(c.str(), restore.sentence + " (QV-BACKUP-004)\n" +
                           (shown ? "  FATAL:  could not create lock file\n" : ""))
        << detail;
  }
}

}  // namespace
}  // namespace qv::remotes
