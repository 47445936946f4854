// The backend command on this computer, against a daemon that answers the
// way the real one does and refuses the routes it lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "cmd/qv/backend.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fake_daemon_test.h"
#include "cmd/qv/helpgroups/helpgroups.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

// Runs the backend command against a fake daemon on the fixture's socket and checks the exit
// status, both output streams and the requests that reached the daemon. Start builds a daemon with
// fixed answers for a few routes; the first three tests use it and go through RunArgs with a whole
// command line. The last test sets up its own slow daemon and calls BackendCmd directly, because
// it needs a client with a time limit it chose. The daemon must exist before the command runs, so
// the tests hold it in a local.
class BackendCmdTest : public testfake::Test {
 protected:
  testfake::Daemon Start() {
    // The key is the method, a space and the path. A route that isn't listed falls through to
    // nullopt, which the cases below see as the refusal QV-MACHINE-003, so adding a route here can
    // change what they get.
    return testfake::Daemon(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
      if (key == "GET /v1/projects") {
        // The names are capitalised while the tests type `shop` and `site`, so the lookup has to
        // match them regardless of case; the ids p1 and s1 then appear in the paths.
        return Answer(
            200, R"({"projects":[{"id":"p1","name":"Shop","kind":"node"},{"id":"s1","name":"Site","kind":"static"}]})");
      }
      if (key == "GET /v1/projects/p1/backend/keys") return Answer(200, R"({"url":"","publishable_key":"pk_1"})");
      if (key == "GET /v1/projects/s1/backend/storage") {
        // 3221225472 is 3 × 1024 × 1024 × 1024, which the storage case expects to read as 3.0 GB.
        return Answer(200, R"({"on":true,"running":false,"turned_off":false,"files_bytes":3221225472})");
      }
      if (key == "GET /v1/projects/p1/backend") return Answer(200, R"({"on":false})");
      if (key == "PUT /v1/projects/p1/backend/auth/google") return Answer(200, R"({"google":true})");
      return std::nullopt;
    });
  }
};

// One daemon serves the whole table, and each case is checked for its status, its output and the
// exact requests it made, in order.
TEST_F(BackendCmdTest, RunsTheSharedCommandsAgainstThisDaemon) {
  auto d = Start();
  struct Case {
    std::vector<std::string> args;
    int status;
    // The whole output if it ends in a newline or is empty; otherwise just the start of a single
    // line.
    std::string out;
    // A part of the error output; left empty, it matches any text and so checks nothing.
    std::string err_has;
    std::vector<std::string> calls;  // past the app lookup
  } cases[] = {
      {{"backend", "shop", "keys"},
       0,
       "URL: none yet: Shop has no public address until it is online.\n"
       "Publishable key: pk_1   (fine in the browser: row-level security decides what it reads)\n"
       "Secret key: hidden. Show it: `quorvane backend Shop keys --show-secret`.\n",
       "",
       {"GET /v1/projects/p1/backend/keys"}},
      {{"backend", "site", "storage"},
       0,
       "File storage for Site is on: 3.0 GB of files on this server. It runs while the website is online.\n",
       "",
       {"GET /v1/projects/s1/backend/storage"}},
      {{"--json", "backend", "site", "storage"},
       0,
       "{\"on\":true,\"running\":false,\"turned_off\":false,\"files_bytes\":3221225472}\n",
       "",
       {"GET /v1/projects/s1/backend/storage"}},
      {{"backend", "shop"},
       0,
       "Backend is off for Shop (recommended until the app uses supabase-js). Turn it on when it does: `quorvane "
       "backend Shop on`.\n",
       "",
       {"GET /v1/projects/p1/backend"}},
      // The daemon doesn't offer this route yet: its refusal, nothing more.
      {{"backend", "shop", "functions", "on"}, 1, "", "(QV-MACHINE-003)", {"PUT /v1/projects/p1/backend/functions"}},
      {{"--json", "backend", "shop", "realtime"},
       1,
       "{\"id\":\"QV-MACHINE-003\"",
       "",
       {"GET /v1/projects/p1/backend/realtime"}},
      // The Studio asks the daemon first; its refusal ends it before any port opens.
      {{"backend", "shop", "studio"}, 1, "", "(QV-MACHINE-003)", {"GET /v1/projects/p1/backend/studio"}},
      {{"backend", "shop", "import"}, 1, "", "`quorvane backend shop import < supabase.txt`. Nothing changed.\n", {}},
  };
  for (const auto& c : cases) {
    // The daemon's record grows from case to case, so this marks where the current case's requests
    // begin.
    size_t before = d.Requests().size();
    auto r = RunArgs(c.args);
    const std::string what = json::Marshal(json::Value(c.args));
    EXPECT_EQ(r.status, c.status) << what << r.err;
    if (c.out.ends_with("\n") || c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << what;
    } else {
      // The realtime case stops after the error's id, so the rest of the JSON can change without
      // breaking the test; the count below still holds it to one line.
      EXPECT_TRUE(r.out.starts_with(c.out)) << what << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << what;
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << r.err;
    std::vector<std::string> calls;
    auto seen = d.Requests();
    // Starts at the mark and drops the project list, which is how a name becomes an id, so calls
    // holds just what this case asked about the Backend.
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].target != "/v1/projects") calls.push_back(seen[i].method + " " + seen[i].target);
    EXPECT_EQ(calls, c.calls) << what;
  }
}

// Covers words that fit no form, a switch that is neither on nor off, and a port of 0, with and
// without --json.
TEST_F(BackendCmdTest, RefusedWordsAreItsUsageErrorAndSendNothing) {
  auto d = Start();
  for (const auto& [words, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"backend", "a", "b", "keys"}, "the words after it don't fit any of its forms"},
           {{"backend", "shop", "maybe"}, "say on or off, e.g. `quorvane backend my-app on`"},
           {{"--json", "backend", "studio", "--port", "0"},
            "say `studio`, or `studio --port N` for a port other than 54323"},
       }) {
    auto r = RunArgs(words);
    std::ostringstream want;
    // The expected text is built by the same UsageErr, so the test fixes the reason and not the
    // layout around it.
    EXPECT_EQ(helpgroups::UsageErr(want, "backend", why), 2);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, want.str());
    EXPECT_EQ(r.out, "");
  }
  // Not even the project list was asked for, so the words are refused before the app is looked up.
  EXPECT_TRUE(d.Requests().empty());
}

// The client ID and secret arrive on standard input, one per line, and must reach the request body
// without being echoed.
TEST_F(BackendCmdTest, ProviderSecretGoesOnlyIntoTheRequest) {
  auto d = Start();
  auto p = base::MakePipe();
  ASSERT_TRUE(p);
  // Written before the command starts, with nobody reading yet; this works because two short lines
  // fit in the pipe's buffer.
  ASSERT_TRUE(base::WriteAll(p->write.Get(), "client-1\nvery-secret\n"));
  // Closing the write end lets the reader see the end of input after the second line instead of
  // waiting for more.
  p->write.Reset();
  auto r = RunArgs({"backend", "shop", "auth", "google", "on"}, p->read.Get());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Google sign-in is on for Shop.\nIts callback URL comes once Shop is online: <address>/auth/v1/callback. "
            "Register it at Google then.\n");
  // Both streams are searched together, so a secret in a prompt or an error fails the test as
  // well.
  EXPECT_EQ((r.out + r.err).find("very-secret"), std::string::npos);
  auto bodies = d.Bodies("PUT /v1/projects/p1/backend/auth/google");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json::Value{{"client_id", "client-1"}, {"secret", "very-secret"}}));
}

// Switching the Backend or one of its services on starts them, and a first
// start fetches their images: the call outlasts the client's usual limit
// and says why it waits, while a switch that starts nothing keeps the
// usual limit. The limit is the usual one again afterwards.
TEST_F(BackendCmdTest, SwitchingServicesOnOutlastsTheUsualLimit) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/projects") return Answer(200, R"({"projects":[{"id":"p1","name":"Shop","kind":"node"}]})");
    if (key == "GET /v1/projects/p1/backend") return Answer(200, R"({"on":false})");
    if (key.starts_with("PUT /v1/projects/p1/backend")) {
      // Longer than the client's 1 second limit set below, so a PUT succeeds only if the limit was
      // lifted for it. `storage off` starts nothing, keeps the limit and ends in QV-MACHINE-029.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // The exact path switches the whole Backend; longer paths with the same prefix are its
      // services and get the answer below, whose 64 shows up in the realtime message.
      if (key == "PUT /v1/projects/p1/backend") return Answer(200, R"({"on":true,"supabase":true})");
      return Answer(200, R"({"on":true,"running":true,"reserve_mb":64})");
    }
    return std::nullopt;
  });
  const struct Case {
    // Without the leading `backend`, since these go straight to BackendCmd.
    std::vector<std::string> words;
    int status;
    std::string out, err;
  } cases[] = {
      {{"p1", "on"},
       0,
       "Backend is on for Shop: its database is now Supabase's Postgres, with its data and the same DATABASE_URL "
       "(vector, pg_cron, pg_net and pg_graphql are there).\n",
       "Turning the Backend on for Shop (the first time this fetches its images, which can take some minutes)…\n"},
      {{"p1", "realtime", "on"},
       0,
       "Live updates are on for Shop: supabase-js's channels (broadcast, presence and database changes) work at its "
       "address. They reserve 64 MB of memory.\n",
       "Turning live updates on for Shop (the first time this fetches its image, which can take some minutes)…\n"},
      {{"p1", "storage", "off"}, 1, "", "QV-MACHINE-029"},
  };
  for (const Case& k : cases) {
    // A new client for each case, so a limit left changed by one case can't carry over into the
    // next.
    DaemonClient dc(sock);
    dc.SetTimeout(std::chrono::seconds(1));
    std::ostringstream out, err;
    Cmd c{false, dc, -1, out, err, "backend", {}};
    const std::string what = json::Marshal(json::Value(k.words));
    EXPECT_EQ(BackendCmd(c, k.words), k.status) << what << err.str();
    EXPECT_EQ(out.str(), k.out) << what;
    if (k.status == 0) {
      EXPECT_EQ(err.str(), k.err) << what;
    } else {
      EXPECT_NE(err.str().find(k.err), std::string::npos) << what << err.str();
    }
    // Checked after the failed case too: the limit must be back at 1 second however the command
    // ended.
    EXPECT_EQ(dc.Timeout(), std::chrono::seconds(1)) << what;
  }
}

}  // namespace
}  // namespace qv::client
