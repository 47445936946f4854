// `quorvane publish` on this computer against a daemon that answers the way
// the real one does, refusals included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/fake_daemon_test.h"
#include "testing/status.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::Catalogued;
using testfake::RunArgs;
using testfake::Terminal;
namespace json = base::json;

// The tests publish site, a folder holding one page. It is kept as a string because it is passed
// as an argument and compared with JSON bodies and message text, as well as used as a path.
class PublishTest : public testfake::Test {
 protected:
  void SetUp() override {
    // An override replaces the base method, so the base SetUp has to be called by hand, and before
    // the lines below, which already write through tmp.
    testfake::Test::SetUp();
    // The folder's page has a title, yet FollowsTheJobAndPrintsTheAddress expects the add to carry
    // a path and no name. A title names the app when a single page is published, not a folder.
    tmp.Write("site/index.html", "<title>Hi</title>");
    site = tmp / "site";
  }
  std::string site;
};

// The common road: the app is added, its job reports its steps, the job
// ends and the app has its address. extra answers first.
testfake::Daemon::Handler Road(std::map<std::string, http::Response> extra = {}) {
  // Keys are the method, a space and the full path with its query, matched exactly, so the cursors
  // must chain: the first read gives next 5, the long poll asks since=5 and gets next 11, and the
  // last quick poll asks since=11. The long page also holds events that must leave no trace in the
  // output: a repeated getting-files step, an error of another app (p2), a frontdoor_error of p1
  // that doesn't end the run, and an offline-check step that has no line of its own.
  std::map<std::string, http::Response> routes = {
      {"GET /v1/events", Answer(200, R"({"events":[],"next":5})")},
      {"POST /v1/projects", Answer(200, R"({"id":"p1","name":"site","state":"added"})")},
      {"POST /v1/projects/p1/publish", Answer(200, R"({"id":"p1","name":"site","job_id":"j1"})")},
      {"GET /v1/events?since=5&wait=25", Answer(200, R"({"events":[
          {"seq":6,"type":"project_progress","project":"p1","job_id":"j1","step":"getting-files","state":"running"},
          {"seq":7,"type":"project_progress","project":"p1","job_id":"j1","step":"getting-files","state":"running"},
          {"seq":8,"type":"project_error","project":"p2","error":{"id":"QV-MACHINE-004","sentence":"other app"}},
          {"seq":9,"type":"frontdoor_error","project":"p1","error":{"id":"QV-FRONTDOOR-003","sentence":"full"}},
          {"seq":10,"type":"project_progress","project":"p1","job_id":"j1","step":"building","state":"running",
           "detail":"Runs your Procfile's release: line (migrate)\u001b[2J"},
          {"seq":11,"type":"project_progress","project":"p1","job_id":"j1","step":"offline-check","state":"running"}
        ],"next":11})")},
      {"GET /v1/events?since=11&wait=0", Answer(200, R"({"events":[],"next":11})")},
      {"GET /v1/frontdoor", Answer(200, R"({"frontdoors":[]})")},
      {"GET /v1/jobs/j1", Answer(200, R"({"job_id":"j1","state":"done","step":"going-online",
          "safety":{"skipped_count":1,"skipped_files":[".env"]}})")},
      {"GET /v1/projects/p1", Answer(200, R"({"id":"p1","name":"site","state":"public",
          "address":"https://site.example.ts.net"})")},
  };
  // Assigning through operator[] replaces a default answer that has the same key; insert would
  // keep the default, and the tests that change one answer would run the common road.
  for (auto& [k, v] : extra) routes[k] = v;
  // The routes are captured by value because the handler is called after Road has returned. A
  // request without a route gives nullopt, which also lets tests wrap this handler and answer a
  // few keys themselves.
  return [routes](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    auto it = routes.find(key);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  };
}

TEST_F(PublishTest, FollowsTheJobAndPrintsTheAddress) {
  testfake::Daemon d(sock, Road());
  auto r = RunArgs({"publish", site});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so an extra or repeated line fails the test. The detail's escape
  // character is dropped and the plain text after it, [2J, stays, so a build can't send control
  // sequences to the terminal.
  EXPECT_EQ(r.out,
            "Publishing site…\n"
            "Getting your files…\n"
            "Building…\n"
            "Runs your Procfile's release: line (migrate)[2J\n"
            "Live at https://site.example.ts.net. Anyone with the link can open it; add a password with `quorvane "
            "password on`.\n"
            "Not put online (private files): 1 — .env\n"
            ".git and node_modules folders are never copied.\n");
  auto adds = d.Bodies("POST /v1/projects");
  ASSERT_EQ(adds.size(), 1u);
  // The body is compared as a whole, so any field sent besides path, such as name or on_exists,
  // would fail here.
  EXPECT_EQ(adds[0], json::Value({{"path", site}})) << "a folder is added by its path, with no name";
  EXPECT_EQ(d.Count("GET /v1/events?since=11&wait=0"), 1u) << "one quick poll drains the stream after the job";
}

// An image build's steps come as the details of the job's building step:
// each is shown as it begins and, as the next begins or the job moves on,
// how long it took by the daemon's clock. A step the build fails in gets no
// time; the error says it.
TEST_F(PublishTest, AnImageBuildsStepsAreShownWithTheTimeEachTook) {
  // Builds one progress event of job j1. The time is given from the minutes on, so "00:01.5"
  // becomes 10:00:01.5. An empty detail leaves the field out, and the error is added just for the
  // state "failed".
  auto event = [](int seq, const std::string& time, const std::string& step, const std::string& state,
                  const std::string& detail) {
    json::Value e = {{"seq", seq},       {"time", "2026-12-28T10:" + time + "Z"}, {"type", "project_progress"},
                     {"project", "p1"},  {"job_id", "j1"},                        {"step", step},
                     {"state", state}};
    if (!detail.empty()) e["detail"] = detail;
    if (state == "failed") e["error"] = {{"id", "QV-BUILD-022"}, {"sentence", "The step RUN npm ci failed."}};
    return e;
  };
  // Both cases begin with these lines. Step 1 begins at 00:01.5 and step 2 at 00:01.9, which gives
  // the 0.4 s.
  const std::string start =
      "Publishing site…\nGetting your files…\nBuilding…\nStep 1 of 3: FROM node:22…\nStep 1 of 3 took 0.4 s.\n"
      "Step 2 of 3: RUN npm ci…\n";
  // out is the start of the output for a build that succeeds and the whole output for one that
  // fails. The times come from the events' own clock: step 2 runs from 00:01.9 to 00:43.9, 42 s,
  // and the repeat at 00:05 neither prints it again nor restarts its time. Step 3 runs from
  // 00:43.9 to 00:44, 0.1 s, and writing the image from 00:44 to 03:52, 3 min 8 s, ended by the
  // job's move to starting.
  struct Case {
    std::string name;
    std::vector<json::Value> events;
    int status;
    std::string out;
  } cases[] = {
      {"a build that succeeds",
       {event(6, "00:00", "getting-files", "running", ""), event(7, "00:01", "building", "running", ""),
        event(8, "00:01.5", "building", "running", "Step 1 of 3: FROM node:22"),
        event(9, "00:01.9", "building", "running", "Step 2 of 3: RUN npm ci"),
        // Another change of the job: the same step goes on.
        event(10, "00:05", "building", "running", "Step 2 of 3: RUN npm ci"),
        event(11, "00:43.9", "building", "running", "Step 3 of 3 (final): CMD [\"node\"]\u001b[2J"),
        event(12, "00:44", "building", "running", "Writing the image"),
        event(13, "03:52", "starting", "running", "")},
       0,
       start +
           "Step 2 of 3 took 42 s.\nStep 3 of 3 (final): CMD [\"node\"][2J…\nStep 3 of 3 (final) took 0.1 s.\n"
           "Writing the image…\nWriting the image took 3 min 8 s.\nStarting…\nLive at https://site.example.ts.net."},
      {"a build that fails",
       {event(6, "00:00", "getting-files", "running", ""), event(7, "00:01", "building", "running", ""),
        event(8, "00:01.5", "building", "running", "Step 1 of 3: FROM node:22"),
        event(9, "00:01.9", "building", "running", "Step 2 of 3: RUN npm ci"),
        event(10, "00:30", "building", "failed", "")},
       1,
       start},
  };
  for (const Case& c : cases) {
    // next stays 11 although the first case's events run to seq 13, because Road's route for the
    // poll that follows is keyed since=11.
    json::Value page = {{"events", c.events}, {"next", 11}};
    testfake::Daemon d(sock, Road({{"GET /v1/events?since=5&wait=25", Answer(200, json::Marshal(page))}}));
    auto r = RunArgs({"publish", site});
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    if (c.status == 0) {
      // A prefix is enough here, as the password hint and the lines about private files come after
      // it. The failed build below is compared whole, which proves that its step 2 gets no time.
      EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_NE(r.err.find("(QV-BUILD-022)"), std::string::npos) << r.err;
    }
  }
}

TEST_F(PublishTest, JSONModeKeepsProgressOnStderr) {
  testfake::Daemon d(sock, Road());
  auto r = RunArgs({"--json", "publish", site, "--new"});
  EXPECT_EQ(r.status, 0);
  // Stdout has to parse as one JSON value, so a single progress line printed there would break
  // this.
  auto v = json::ParseStrict(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["address"], "https://site.example.ts.net");
  // The four lines are Publishing, Getting your files, Building and the building step's detail.
  // The closing lines about the address and private files are not among them.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
  // The --new option travels as on_exists in the first add, so a taken name needs no question and
  // no second request.
  EXPECT_EQ(d.Bodies("POST /v1/projects")[0]["on_exists"], "new");
}

TEST_F(PublishTest, APageIsAddedUnderItsTitle) {
  // The title has two spaces between its words and the expected name has one: runs of white space
  // are collapsed before the name is sent.
  tmp.Write("page.html", "<html><title>My  Shop</title></html>");
  testfake::Daemon d(sock, Road());
  auto r = RunArgs({"publish", tmp / "page.html"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.Bodies("POST /v1/projects")[0]["name"], "My Shop");
}

// The refusals a user meets on the road, each with its words and status.
TEST_F(PublishTest, RefusalsOnTheRoad) {
  // The refusal names the app that is in the way. Its project id fills the `--app p9` hint and its
  // name fills the question.
  const std::string exists = R"({"id":"QV-MACHINE-020","sentence":"An app with that name exists.",
      "exists":{"project":"p9","name":"my shop","address":"https://x","source":"/elsewhere"}})";
  const std::string notice = R"({"notice_required":{"version":2,"text":"Apps you publish are public.",
      "name":"site","preview_url":"http://127.0.0.1:47001"}})";
  // answers replace routes of the common road for one case. err is compared whole, while out_has
  // need only occur somewhere in the output.
  struct Case {
    std::string name;
    std::map<std::string, http::Response> answers;
    std::vector<std::string> args;
    int status;
    std::string out_has, err;
  } cases[] = {
      {"name taken, piped",
       {{"POST /v1/projects", Answer(409, exists)}},
       {"publish", site},
       1,
       "",
       "Update my shop from " + site + "? It keeps its address, password, keys and database. [y/N]\n"
       "Nothing was published. Run it again with `--app p9` to update my shop, or with `--new` to publish it as a "
       "new app.\n"},
      {"notice, piped",
       {{"POST /v1/projects/p1/publish", Answer(409, notice)}},
       {"publish", site},
       1,
       "",
       "Nothing was made public: site runs on this computer only, at http://127.0.0.1:47001, until you accept the "
       "notice. Accept it once by running `quorvane notice` in a terminal.\n"},
      {"a build without a sandbox",
       {{"POST /v1/projects/p1/publish", Catalogued(422, "QV-MACHINE-012", {{"folder", "site"}})}},
       {"publish", site},
       1,
       "",
       remotes::CatalogErr("QV-MACHINE-012", {{"folder", "site"}}).sentence + " (QV-MACHINE-012)\n"},
      {"job fails without its own error",
       {{"GET /v1/jobs/j1", Answer(200, R"({"state":"failed","step":"building"})")}},
       {"publish", site},
       1,
       "Publishing site…",
       remotes::CatalogErr("QV-MACHINE-004", {{"action", "publish"}}).sentence + " (QV-MACHINE-004)\n"},
      {"an error event without a project ends the run",
       {{"GET /v1/events?since=5&wait=25",
         Answer(200, R"({"events":[{"seq":6,"type":"frontdoor_error","error":{"id":"QV-FRONTDOOR-001",
            "sentence":"Sign in."}}],"next":6})")}},
       {"publish", site},
       1,
       "",
       "Sign in. (QV-FRONTDOOR-001)\n"},
      {"a git link that is no https link",
       {},
       {"publish", "http://example.com/x.git"},
       1,
       "",
       remotes::CatalogErr("QV-GIT-001").sentence + " (QV-GIT-001)\n"},
  };
  for (const auto& c : cases) {
    testfake::Daemon d(sock, Road(c.answers));
    // No terminal is handed over, so a question can't be answered: it is written to stderr and
    // counts as a no, which ends the run with status 1.
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // An empty out_has is found at position 0, so the cases that leave it empty check nothing
    // about stdout.
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << ": " << r.out;
    if (c.name == "name taken, piped") {
      // Taking the question as a yes would send a second add with on_exists set to update, so a
      // count of one shows that the existing app was left alone.
      EXPECT_EQ(d.Count("POST /v1/projects"), 1u) << "nothing is added again";
    }
    if (c.name == "notice, piped") {
      // Without a terminal the client must not accept the notice on the user's behalf.
      EXPECT_EQ(d.Count("POST /v1/notice"), 0u);
    }
    if (c.name.starts_with("a git link")) {
      // Not even the events cursor is read first, so the link is checked before the client talks
      // to the daemon.
      EXPECT_EQ(d.Requests().size(), 0u) << "refused before anything is sent";
    }
  }
}

TEST_F(PublishTest, NoticeInJSONModeIsOneValue) {
  testfake::Daemon d(sock, Road({{"POST /v1/projects/p1/publish",
                                  Answer(409, R"({"notice_required":{"version":2,"text":"t","name":"site"}})")}}));
  auto r = RunArgs({"--json", "publish", site});
  EXPECT_EQ(r.status, 1);
  // The text is compared byte for byte: the notice is passed on with its fields in the daemon's
  // order, on one line, and nothing else is printed. The status is still 1, as nothing was made
  // public.
  EXPECT_EQ(r.out, "{\"notice_required\":{\"version\":2,\"text\":\"t\",\"name\":\"site\"}}\n");
}

TEST_F(PublishTest, AnswersAtTheTerminal) {
  const std::string exists = R"({"id":"QV-MACHINE-020","sentence":"exists",
      "exists":{"project":"p1","name":"site","source":"/x"}})";
  // Spaces around the answer and its case don't matter, and both y and yes agree. An empty line
  // takes the default, no, and so does any other word tried here, such as "sure".
  struct Case {
    std::string typed;
    bool updated;
  } cases[] = {{"  YES \n", true}, {"y\n", true}, {"\n", false}, {"sure\n", false}};
  for (const auto& c : cases) {
    // adds and road are declared before the daemon, so they are destroyed after it; its handler
    // holds references to both.
    int adds = 0;
    auto road = Road();
    testfake::Daemon d(sock, [&](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
      // The key is tested first, so adds counts adds alone. The first one is refused and a second
      // goes on to the common road, which accepts it.
      if (key == "POST /v1/projects" && adds++ == 0) return Answer(409, exists);
      return road(key, r);
    });
    Terminal t(c.typed);
    auto r = RunArgs({"publish", site}, t.fd());
    EXPECT_EQ(r.status, c.updated ? 0 : 1) << c.typed << r.err;
    auto bodies = d.Bodies("POST /v1/projects");
    // This has to be an ASSERT, since bodies[1] is read below and doesn't exist if the update was
    // never sent.
    ASSERT_EQ(bodies.size(), c.updated ? 2u : 1u) << c.typed;
    if (c.updated) {
      EXPECT_EQ(bodies[1]["on_exists"], "update");
    }
    // At a terminal the question goes to stdout; in the piped case of RefusalsOnTheRoad it goes to
    // stderr.
    EXPECT_TRUE(r.out.starts_with("Update site from " + site + "? It keeps")) << r.out;
  }
}

TEST_F(PublishTest, NoticeAcceptedAtTheTerminalPublishesAgain) {
  int publishes = 0;
  auto road = Road();
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
    // The first publish is refused with the notice and later ones pass, so the run can succeed
    // only by sending the publish again after the yes.
    if (key == "POST /v1/projects/p1/publish" && publishes++ == 0) {
      return Answer(409, R"({"notice_required":{"version":4,"text":"Public means public."}})");
    }
    if (key == "POST /v1/notice") return Answer(200, "{}");
    return road(key, r);
  });
  Terminal t("Yes\n");
  auto r = RunArgs({"publish", site}, t.fd());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Public means public.\n\nPublish apps to the internet? Type yes to continue: "),
            std::string::npos);
  // The version accepted is the one the daemon sent, 4, so the acceptance is tied to the text the
  // user was shown. It is posted once.
  EXPECT_EQ(d.Bodies("POST /v1/notice"), std::vector<json::Value>({{{"version", 4}, {"via", "terminal"}}}));
  EXPECT_EQ(publishes, 2);
}

// A publish that ends with the app on this computer only: nothing more
// will change, so the client says so at once rather than wait 30 minutes.
TEST_F(PublishTest, APublishThatEndsWithoutAnAddressEndsTheFollow) {
  testfake::Daemon d(sock, Road({
                               {"GET /v1/projects/p1", Answer(200, R"({"id":"p1","name":"site","state":"preview",
          "preview_url":"http://127.0.0.1:47002"})")},
                               {"GET /v1/frontdoor",
                                Answer(200, R"({"frontdoors":[{"provider":"tailscale","state":"signed-out"}]})")},
                           }));
  auto r = RunArgs({"publish", site});
  // The publish itself worked, so ending without a public address is a success with an
  // explanation, not an error.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("On this computer: http://127.0.0.1:47002\nsite has no public address yet.\n"
                              "Not put online (private files): 1 — .env\n"
                              ".git and node_modules folders are never copied.\n"))
      << r.out;
  EXPECT_EQ(d.Count("GET /v1/events?since=11&wait=25"), 0u) << "no long poll after the job and the stream ended";
}

// With the LAN door on, a door can still give the app an address after
// its job has ended: the follow waits for it instead of ending early.
TEST_F(PublishTest, WithTheLANDoorOnTheFollowWaitsForTheAddress) {
  // The first three reads of the app still show a preview without an address and the fourth has
  // one. A follow that gave up on the first read would report no public address.
  int reads = 0;
  auto road = Road({
      {"GET /v1/frontdoor", Answer(200, R"({"frontdoors":[{"provider":"tailscale","state":"signed-out"}]})")},
      {"GET /v1/events?since=11&wait=25", Answer(200, R"({"events":[],"next":11})")},
      {"GET /v1/lan", Answer(200, R"({"on":true,"address":"192.168.1.20","apps":[],"mounts":[]})")},
  });
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
    if (key == "GET /v1/projects/p1" && reads++ < 3)
      return Answer(200, R"({"id":"p1","name":"site","state":"preview","preview_url":"http://127.0.0.1:47002"})");
    if (key == "GET /v1/projects/p1")
      return Answer(200, R"({"id":"p1","name":"site","state":"public","address":"https://192.168.1.20:8443"})");
    return road(key, r);
  });
  auto r = RunArgs({"publish", site});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Live at https://192.168.1.20:8443."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("has no public address yet"), std::string::npos) << r.out;
  // The number of long polls is left open, because it depends on how reads of the app and of the
  // stream alternate. One is enough to prove the wait.
  EXPECT_GE(d.Count("GET /v1/events?since=11&wait=25"), 1u) << "it waited on the stream";
  // The LAN state is asked for once, not again on each round of the wait.
  EXPECT_EQ(d.Count("GET /v1/lan"), 1u);
}

// With the LAN door on, a follow that never sees an address ends after its
// 30 minutes with the catalogued error: which one depends on whether the
// Tailscale door is signed in.
TEST_F(PublishTest, WithTheLANDoorOnTheFollowEndsAfterThirtyMinutes) {
  for (const auto& [state, id] : {std::pair{"signed-out", "QV-FRONTDOOR-001"}, std::pair{"ready", "QV-FRONTDOOR-016"}}) {
    const auto start = std::chrono::steady_clock::now();
    int polls = 0;
    // The follow's time is driven by its polls, so the test needs no real waiting: with 0, 1 and 2
    // polls counted the clock stands at 0, 10 and 20 minutes, and from the third on at 31, past
    // the limit of 30.
    FollowClock() = [&] { return start + (polls < 3 ? std::chrono::minutes(polls * 10) : std::chrono::minutes(31)); };
    auto road = Road({
        {"GET /v1/frontdoor", Answer(200, std::string(R"({"frontdoors":[{"provider":"tailscale","state":")") + state +
                                              R"("}]})")},
        {"GET /v1/lan", Answer(200, R"({"on":true,"address":"192.168.1.20","apps":[],"mounts":[]})")},
        {"GET /v1/projects/p1",
         Answer(200, R"({"id":"p1","name":"site","state":"preview","preview_url":"http://127.0.0.1:47002"})")},
    });
    testfake::Daemon d(sock, [&](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
      // This poll is answered here rather than by a route so that it can move the clock. The page
      // is empty and its next stays 11, so the client keeps asking with the same key.
      if (key == "GET /v1/events?since=11&wait=25") {
        ++polls;
        return Answer(200, R"({"events":[],"next":11})");
      }
      return road(key, r);
    });
    auto r = RunArgs({"publish", site});
    // The clock function refers to start and polls, which end with this pass of the loop. It is
    // cleared before the checks so that nothing calls it later.
    FollowClock() = nullptr;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, remotes::CatalogErr(errors::Id::Find(id).value()).sentence + " (" + id + ")\n") << state;
    EXPECT_GE(polls, 3) << "it waited on the stream until the 30 minutes were over";
  }
}

TEST_F(PublishTest, AJobKeptOfflineWaitsForKeys) {
  // The job is done, not failed, but its step is offline and the app lists the keys it lacks, so
  // the run ends with status 0. The message takes the name from the last read of the app, "my
  // site", and uses the id p1 in the command, where a name with a space would need quoting.
  testfake::Daemon d(sock, Road({
                               {"GET /v1/jobs/j1", Answer(200, R"({"state":"done","step":"offline"})")},
                               {"GET /v1/projects/p1", Answer(200, R"({"id":"p1","name":"my site","state":"offline",
          "waiting_for_keys":["STRIPE_KEY","DB_URL"]})")},
                           }));
  auto r = RunArgs({"publish", site});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("Waiting for keys before my site goes public: STRIPE_KEY, DB_URL. Set each with "
                              "`quorvane keys set <NAME> --app p1`; it goes public by itself once all are set.\n"))
      << r.out;
}

TEST_F(PublishTest, MissingDaemonPointsAtAHomeServer) {
  // No daemon is started in this test, so nothing answers the client. The name home in the hint
  // comes from this file.
  tmp.Write("config/quorvane/remotes.json", R"({"remotes":[{"name":"home","address":"https://h.example","token":"t"}]})",
            0600);
  ASSERT_EQ(::chmod((tmp / "config/quorvane").c_str(), 0700), 0);
  auto r = RunArgs({"publish", site});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, remotes::CatalogErr("QV-MACHINE-002").sentence +
                       " (QV-MACHINE-002)\nTo publish to a home server: quorvane publish <folder> --to home\n");
}

TEST_F(PublishTest, PublishIntoAnAppOnThisComputer) {
  auto road = Road({{"GET /v1/projects", Answer(200, R"({"projects":[{"id":"p7","name":"shop"}]})")}});
  // An app's name works the same after --app and after --to, and the option may stand before or
  // after the folder. The name shop is looked up in the list of apps and sent as its id, p7.
  for (const auto& args : std::vector<std::vector<std::string>>{{"publish", site, "--app", "shop"},
                                                                 {"publish", "--to", "shop", site}}) {
    // Each pass gets its own daemon, so the count of adds below belongs to one run.
    testfake::Daemon d(sock, road);
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto adds = d.Bodies("POST /v1/projects");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]["into"], "p7");
  }
  auto r = RunArgs({"publish", site, "--app", "a", "--app", "b"});
  EXPECT_EQ(r.status, 2) << "two --app options are a usage error";
}

// "publish undo" publishes something named undo in the current folder; with
// nothing of that name it is taken for the undo command, which it points to,
// and nothing is sent.
TEST_F(PublishTest, PublishUndoIsTheFolderNamedUndoElseItPointsToTheUndoCommand) {
  testfake::Daemon d(sock, Road({{"GET /v1/projects", Answer(200, R"({"projects":[{"id":"p1","name":"site"}]})")},
                                 {"POST /v1/projects/p1/undo", Answer(200, R"({"release":"r2"})")}}));
  // Writing a file creates the folder the test moves into. It holds nothing named undo yet, which
  // the first half relies on.
  tmp.Write("here/.keep", "");
  testfake::InFolder in(tmp / "here");

  auto pointed = RunArgs({"publish", "undo"});
  EXPECT_EQ(pointed.status, 2);
  EXPECT_EQ(pointed.out, "");
  // Only the first line is compared; whatever usage text follows it is left open.
  EXPECT_EQ(pointed.err.substr(0, pointed.err.find('\n')),
            "quorvane publish: to put an app's previous release back online, run `quorvane undo [<app>]`.");
  EXPECT_TRUE(d.Requests().empty()) << "nothing is sent for a usage error";

  // The command the message points to is run against the same daemon, which leaves one undo
  // request on its count for the check at the end.
  auto undone = RunArgs({"undo", "p1"});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(undone.out, "Now serving release r2.\n");
  EXPECT_EQ(d.Count("POST /v1/projects/p1/undo"), 1u);

  // From here on the same words mean something else, because the current folder now has an entry
  // named undo.
  tmp.Write("here/undo/index.html", "<title>Undo</title>");
  auto published = RunArgs({"publish", "undo"});
  EXPECT_EQ(published.status, 0) << published.err;
  auto adds = d.Bodies("POST /v1/projects");
  ASSERT_EQ(adds.size(), 1u);
  // The relative name is sent as a full path, since the daemon doesn't share the client's current
  // folder.
  EXPECT_EQ(adds[0], json::Value({{"path", tmp / "here/undo"}}));
  EXPECT_EQ(d.Count("POST /v1/projects/p1/undo"), 1u) << "publishing the folder undoes nothing";
}

TEST_F(PublishTest, EventsPage) {
  testfake::Daemon d(sock, Road({{"GET /v1/events?since=3",
                                  Answer(200, R"({"events":[{"seq":4,"time":"2026-01-02T03:04:05Z","type":"progress",
      "project":"p1","step":"Copying","state":"x","error":{"id":"QV-MACHINE-004","sentence":"s"}}],"next":4})")}}));
  auto r = RunArgs({"events", "--since", "3"});
  EXPECT_EQ(r.status, 0);
  // The fields are the sequence number, time, type, project, step and the error's id. The state
  // and the error's sentence are left out.
  EXPECT_EQ(r.out, "4 2026-01-02T03:04:05Z progress p1 Copying QV-MACHINE-004\n");
  // A cursor can't be negative, so this is a usage error, status 2, rather than a request.
  r = RunArgs({"events", "--since", "-1"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

// The daemon answers a path its caller can't read as one it doesn't know
// (404, QV-MACHINE-003), so the client says itself what is wrong.
TEST_F(PublishTest, APathThatCantBeReadIsNamedBeforeAnythingIsSent) {
  // A plain file, so that page.txt/site is a path that leads through something that isn't a
  // folder.
  tmp.Write("page.txt", "x");
  ASSERT_EQ(::symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  tmp.Write("closed/index.html", "<p>hi</p>");
  ASSERT_EQ(::chmod((tmp / "closed").c_str(), 0700), 0);
  // If the client did send the path, this answer would bring QV-MACHINE-003 into the output
  // instead of the expected QV-BUILD-028.
  const std::map<std::string, http::Response> unknown = {
      {"POST /v1/projects", Catalogued(404, "QV-MACHINE-003")}};
  for (const std::string& path : {tmp / "missing", tmp / "missing/page.html", tmp / "page.txt/site",
                                  tmp / "dangling"}) {
    testfake::Daemon d(sock, Road(unknown));
    auto r = RunArgs({"publish", path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, remotes::CatalogErr("QV-BUILD-028", {{"path", path}}).sentence + " (QV-BUILD-028)\n") << path;
    EXPECT_EQ(d.Requests().size(), 0u) << path << ": refused before anything is sent";
  }
  // A folder only its owner may open, asked for by another user.
  if (::geteuid() != 0) GTEST_SKIP() << "publishing as another user needs root";
  // The other user must be able to pass through the folder above; otherwise that one would cause
  // the refusal, and not the 0700 of closed.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // The daemons above ended with their loop, so none answers now. Getting QV-BUILD-028 rather than
  // the missing daemon's QV-MACHINE-002 shows that the path is checked first.
  auto res = testfake::RunAsNobody({"publish", tmp / "closed"}, {"QV_SOCKET=" + sock, "PATH=/usr/bin:/bin", "HOME=/nonexistent"});
  ASSERT_TRUE(IsOk(res));
  EXPECT_EQ(res->exit.code, 1);
  EXPECT_EQ(res->err, remotes::CatalogErr("QV-BUILD-028", {{"path", tmp / "closed"}}).sentence + " (QV-BUILD-028)\n");
}

}  // namespace
}  // namespace qv::client
