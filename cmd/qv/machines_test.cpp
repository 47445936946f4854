// Paired machines, --on and updates against a daemon that answers the way
// the real one does.
#include "cmd/qv/machines.h"

#include <gtest/gtest.h>

#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::Catalogued;
using testfake::RunArgs;
namespace json = base::json;

// The three machines differ in what they carry: box has a card, attic has an error and the
// elsewhere mark, and ghost has neither, so it appears nowhere in the expected listing. The 900 in
// memory_free_mb counts units of 1048576 bytes, which is 943718400 bytes and prints as 943.7 MB. A
// free_addresses of -1 prints as no fixed limit.
const char* kMachines = R"({
  "this": {"name": "home", "version": "1.0.15", "free_addresses": 1, "memory_free_mb": 900,
           "apps": [{"id": "p1", "name": "Blog", "state": "running", "address": "https://blog.example"}]},
  "machines": [
    {"name": "box", "address": "10.0.0.2", "card": {"name": "box", "version": "1.0.14", "free_addresses": -1,
     "memory_free_mb": 900, "apps": [{"id": "p9", "name": "shop", "state": "stopped"}]}},
    {"name": "attic", "address": "10.0.0.3", "elsewhere": true,
     "error": {"id": "QV-PAIR-010", "sentence": "It didn't answer."}},
    {"name": "ghost", "address": "10.0.0.4"}
  ]})";

class MachinesTest : public testfake::Test {};

// One daemon serves the whole table, so each case is judged by what it adds to the request log:
// exactly one request with the expected route, or none when the words are refused with status 2.
TEST_F(MachinesTest, CommandsCallTheirRoutesAndSayWhatHappened) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/machines") return Answer(200, kMachines);
    if (key == "POST /v1/machines/code")
      return Answer(200, R"({"code":"abc","line":"quorvane machines join 10.0.0.1 abc","expires":"2026-12-15T10:07:00Z"})");
    if (key == "POST /v1/machines/join") return Answer(200, R"({"name":"box","address":"10.0.0.2"})");
    // The space in the name has to arrive percent-encoded, because the name is a single segment of
    // the path. The answer's told value picks the closing sentence: false here gives the advice to
    // remove the pairing on the other machine too.
    if (key == "DELETE /v1/machines/my%20box") return Answer(200, R"({"name":"my box","told":false})");
    if (key == "DELETE /v1/machines?name=..") return Answer(200, R"({"name":"..","told":true})");
    if (key == "PUT /v1/pairing") return Answer(200, R"({"name":"home"})");
    if (key == "PUT /v1/machines/box") return Answer(200, R"({"name":"box","elsewhere":true})");
    return std::nullopt;
  });
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // "*" for not compared
    // The route is the method, a space and the target as the daemon saw them. An empty route means
    // the command must end with the usage text before any call; an empty body means the request's
    // body isn't compared.
    std::string route, body;
  } cases[] = {
      {{"machines"}, 0,
       "This computer: home, version 1.0.15: 1 free public address(es), 943.7 MB memory free, 1 app(s)\n"
       "  Blog  running  https://blog.example\n\n"
       "box (10.0.0.2), version 1.0.14: no fixed limit on public addresses, 943.7 MB memory free, 1 app(s)\n"
       "  shop  stopped  \n\n"
       "attic (10.0.0.3): not reachable now: It didn't answer. (QV-PAIR-010)\n  In another building.\n\n",
       "GET /v1/machines", ""},
      {{"machines", "add"}, 0, "*", "POST /v1/machines/code", ""},
      {{"machines", "join", "10.0.0.2", "abc"}, 0,
       "Paired with box. Both machines now list each other: quorvane machines\n"
       "Publish there with: quorvane publish <folder> --on box\n",
       "POST /v1/machines/join", R"({"address":"10.0.0.2","code":"abc"})"},
      {{"machines", "remove", "my box"}, 0,
       "Removed my box here: its calls are refused from now on. It couldn't be told now, so it still lists this "
       "computer until you remove it there too.\n",
       "DELETE /v1/machines/my%20box", ""},
      // Paired before such names were refused, and named by the query.
      {{"machines", "remove", ".."}, 0, "Removed ... It removed this computer too.\n", "DELETE /v1/machines?name=..",
       ""},
      {{"machines", "pairing", "off"}, 0,
       "Pairing is off: this computer takes no new machines until you turn it on again.\n", "PUT /v1/pairing",
       R"({"on":false})"},
      {{"machines", "elsewhere", "box", "on"}, 0, "box is marked as being in another building.\n",
       "PUT /v1/machines/box", R"({"elsewhere":true})"},
      {{"--json", "machines", "pairing", "on"}, 0, "{\"name\":\"home\"}\n", "PUT /v1/pairing", R"({"on":true})"},
      {{"machines", "pairing", "maybe"}, 2, "", "", ""},
      {{"machines", "join", "host"}, 2, "", "", ""},
  };
  for (const auto& k : cases) {
    // The daemon's log keeps growing from case to case, so the checks below work on the difference
    // from this count.
    size_t before = d.Requests().size();
    auto r = RunArgs(k.args);
    std::string what = json::Marshal(json::Value(k.args));
    EXPECT_EQ(r.status, k.status) << what << r.err;
    if (k.out != "*") {
      EXPECT_EQ(r.out, k.out) << what;
    }
    auto seen = d.Requests();
    if (k.route.empty()) {
      // Wrong words must be caught before the daemon is contacted, so the count stays where it
      // was.
      EXPECT_EQ(seen.size(), before) << what;
      EXPECT_EQ(r.err.rfind("usage: quorvane machines | machines add", 0), 0u) << what << r.err;
      continue;
    }
    // This has to be an ASSERT: the next checks read the last request, and with an empty log there
    // would be none to read.
    ASSERT_EQ(seen.size(), before + 1) << what;
    EXPECT_EQ(seen.back().method + " " + seen.back().target, k.route) << what;
    if (!k.body.empty()) {
      // Both sides are parsed first, so the order of keys and the spacing in the body don't
      // matter.
      EXPECT_EQ(*json::ParseStrict(seen.back().body), *json::ParseStrict(k.body)) << what;
    }
  }
  auto add = RunArgs({"machines", "add"});
  // Only the beginning is compared, up to the word until, which leaves the way the expiry time is
  // written out of this test.
  EXPECT_EQ(add.out.rfind("On the other machine, run:\n\n  quorvane machines join 10.0.0.1 abc\n\nThe code works once, "
                          "for 10 minutes (until ",
                          0),
            0u)
      << add.out;
}

// The refusals come in two kinds. Words that make no valid --on command give status 2 and the
// usage line, while a well-formed command with an impossible machine name gives status 1 and a
// catalogued error.
TEST_F(MachinesTest, OnRefusesWhatItCantCarry) {
  testfake::Daemon d(sock, [](const std::string&, const http::Request&) { return std::nullopt; });
  // The first four lines fail in turn for an --on without a value, an --on without a command, a
  // command that isn't in the usage line's list, and --on given together with --to.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"status", "--on"},
           {"--on", "box"},
           {"domain", "list", "--on", "box"},
           {"publish", "site", "--on", "box", "--to", "srv"},
           {"logs", "x--toy", "--on", "box"},
       }) {
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 2) << json::Marshal(json::Value(args));
    EXPECT_EQ(r.err, "usage: quorvane publish|status|logs|delete|offline|online|backups|backup|restore … --on "
                     "<machine|any>\n");
  }
  // Checked before the last command runs, so it covers the whole list above: none of those lines
  // may reach the daemon.
  EXPECT_TRUE(d.Requests().empty());
  // The slash can't be part of a machine name, which makes this an error about the name and not
  // about the shape of the command.
  auto bad = RunArgs({"offline", "blog", "--on", "no/such"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("QV-PAIR-007"), std::string::npos) << bad.err;
}

TEST_F(MachinesTest, OnForwardsThroughTheDaemonAndAnyPicksAMachine) {
  // The daemon's handler captures this value by reference and serialises it again for each answer,
  // so the edits further down change what later commands are told.
  json::Value machines = *json::ParseStrict(kMachines);
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/machines") return Answer(200, json::Marshal(machines));
    if (key == "GET /v1/machines/box/v1/projects")
      return Answer(200, R"({"projects":[{"id":"p9","name":"shop","state":"running"}]})");
    if (key == "GET /v1/projects") return Answer(200, R"({"projects":[{"id":"p1","name":"Blog","state":"running"}]})");
    return std::nullopt;
  });
  // A forwarded command: every call goes under /v1/machines/box/, and the
  // daemon's refusal is the command's.
  auto r = RunArgs({"offline", "shop", "--on", "box"});
  EXPECT_EQ(r.status, 1);
  auto seen = d.Requests();
  // Without this check the loop below would pass on an empty log and prove nothing about
  // forwarding.
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.target.rfind("/v1/machines/box/v1/", 0), 0u) << s.target;

  // Each case names the line that announces the chosen machine. The apps live in different places,
  // Blog here and shop on box, so the two offline cases must choose differently; asking for blog
  // also shows that the match ignores case.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string then;  // a request the chosen road must make
  } cases[] = {
      {{"offline", "blog", "--on", "any"}, "Using this computer: blog is already here.", "GET /v1/projects"},
      {{"offline", "shop", "--on", "any"}, "Using box: shop is already there.", "GET /v1/machines/box/v1/projects"},
      // Equal free memory: this computer wins the tie.
      {{"publish", "/nonexistent/site", "--on", "any"},
       "Using this computer: it has a free public address and the most free memory.", ""},
  };
  for (const auto& k : cases) {
    size_t before = d.Requests().size();
    auto got = RunArgs(k.args);
    // Only the first line is compared, because the command goes on after announcing its choice and
    // may well fail: the publish case names a folder that isn't there. For the same reason the
    // status isn't checked.
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), k.first_line) << got.out << got.err;
    if (k.then.empty()) continue;
    bool found = false;
    auto all = d.Requests();
    // The search starts at the count taken before the command, so a request made by an earlier
    // case can't satisfy this one.
    for (size_t i = before; i < all.size(); ++i) found |= all[i].method + " " + all[i].target == k.then;
    EXPECT_TRUE(found) << k.then;
  }

  // No free address anywhere: the catalogued refusal, alone, in JSON.
  machines["this"]["free_addresses"] = 0;
  // Box had -1, which counts as having room, so it must be set to 0 as well. Attic and ghost have
  // no card and so offer no address, which leaves no candidate.
  machines["machines"][0]["card"]["free_addresses"] = 0;
  auto none = RunArgs({"publish", "/nonexistent/site", "--on", "any", "--json"});
  EXPECT_EQ(none.status, 1);
  auto v = json::ParseStrict(none.out);
  // Parsing the whole output as one document also proves that no announcement line was printed
  // ahead of the JSON.
  ASSERT_TRUE(v) << none.out;
  EXPECT_EQ((*v)["id"], "QV-PAIR-013");
  // Neither app list holds this name, so no machine can be picked and the command ends with the
  // error for an unknown app.
  auto missing = RunArgs({"logs", "nothing", "--on", "any", "--json"});
  EXPECT_EQ(missing.status, 1);
  auto m = json::ParseStrict(missing.out);
  ASSERT_TRUE(m) << missing.out;
  EXPECT_EQ((*m)["id"], "QV-MACHINE-004");
  EXPECT_NE(missing.out.find("no machine has an app called nothing"), std::string::npos) << missing.out;
}

// The list is taken in order: full has 0 addresses, gone has no card, and box has 2 and is named.
// Late has no fixed limit but comes after box, so it isn't preferred.
TEST_F(MachinesTest, FreeMachineHintNamesTheFirstMachineWithAnAddress) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/machines")
      return Answer(200, R"({"this":{"free_addresses":0},"machines":[{"name":"full","card":{"free_addresses":0}},
        {"name":"gone"},{"name":"box","card":{"free_addresses":2}},{"name":"late","card":{"free_addresses":-1}}]})");
    return std::nullopt;
  });
  // The two front door errors lead to a hint. JSON mode and an error of another kind must print
  // nothing, and by the count at the end they must not ask the daemon either: four cases, two
  // requests.
  struct Case {
    bool json;
    std::string id, want;
  } cases[] = {
      {false, "QV-FRONTDOOR-003", "box has a free public address. Publish there with: quorvane publish ./site --on box\n"},
      {false, "QV-FRONTDOOR-017", "box has a free public address. Publish there with: quorvane publish ./site --on box\n"},
      {true, "QV-FRONTDOOR-003", ""},
      {false, "QV-MACHINE-003", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    FreeMachineHint(c.json, remotes::AsErr(remotes::CatalogErr(errors::Id::Find(c.id).value())), "./site", err);
    EXPECT_EQ(err.str(), c.want) << c.id << c.json;
  }
  EXPECT_EQ(d.Count("GET /v1/machines"), 2u);  // only when a hint may be given
}

// Pauses that take no time and a clock that moves by each pause.
class UpdateTest : public testfake::Test {
 protected:
  void SetUp() override {
    testfake::Test::SetUp();
    // UpdateTimes gives a reference to settings that outlive the test, so whatever is changed here
    // stays in force until TearDown puts the defaults back.
    auto& t = UpdateTimes();
    t.sleep = [this](std::chrono::milliseconds d) { clock_ += d; };
    t.now = [this] { return std::chrono::steady_clock::time_point() + clock_; };
    // At 10 seconds a pause, a wait of 15 minutes takes 90 pauses, none of which takes real time.
    t.poll = std::chrono::seconds(10);  // fewer round trips; the clock is ours
  }
  void TearDown() override {
    // The sleep and now functions hold a pointer to this fixture, so they must be replaced before
    // it is destroyed; a later update command would otherwise call into a dead object.
    UpdateTimes() = UpdateTiming{};
    testfake::Test::TearDown();
  }
  std::chrono::milliseconds clock_{0};
};

TEST_F(UpdateTest, FollowsThisComputerUntilItEnds) {
  // The second and third cases belong together. Failed polls are put up with while the state is
  // installing, since the daemon restarts then, but when they go on during a download the command
  // ends with status 1.
  struct Case {
    std::string name;
    std::string start;
    std::vector<std::string> polls;  // "" for a failed poll; the last repeats
    int status;
    std::string out;
    size_t gets;  // 0 means none, else at least this many
  } cases[] = {
      {"current at once", R"({"state":"current","to":"1.2"})", {}, 0,
       "Already on 1.2: this is the newest version.\n", 0},
      {"restart while installing", R"({"state":"downloading","to":"1.3"})",
       {R"({"state":"installing","to":"1.3"})", "", "", "", R"({"state":"done","to":"1.3","notes":["Read the news."]})"},
       0,
       "Downloading Quorvane 1.3...\nInstalling 1.3. Quorvane restarts for about a minute; this waits for it.\n"
       "Updated to 1.3.\nRead the news.\n",
       5},
      {"no answer while downloading", R"({"state":"downloading","to":"1.3"})", {""}, 1,
       "Downloading Quorvane 1.3...\n", 1},
      {"failed", R"({"state":"checking"})",
       {R"({"state":"failed","to":"1.3","error":{"id":"QV-MACHINE-004","sentence":"No."}})"}, 1,
       "Looking for a newer version of Quorvane...\n", 1},
  };
  for (const auto& k : cases) {
    // The cases share one fixture, so the clock goes back to zero for each of them.
    clock_ = {};
    size_t polled = 0;
    // A new daemon for each case starts with an empty log, so the counts below belong to this case
    // alone. It is destroyed at the end of the pass, before the next one is made on the same
    // socket path.
    testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
      if (key == "POST /v1/update") return Answer(200, k.start);
      if (key == "GET /v1/update") {
        // The index stops at the last entry. With five polls, calls one to five get entries 0 to
        // 4, and a sixth would get entry 4 again.
        const std::string& a = k.polls[std::min(polled++, k.polls.size() - 1)];
        if (a.empty()) return Answer(502, "");
        return Answer(200, a);
      }
      return std::nullopt;
    });
    auto r = RunArgs({"update"});
    EXPECT_EQ(r.status, k.status) << k.name << r.err;
    EXPECT_EQ(r.out, k.out) << k.name;
    // Exactly one start request with an empty object is expected, so failed polls must not lead to
    // the update being started a second time.
    EXPECT_EQ(d.Bodies("POST /v1/update"), std::vector<json::Value>{json::Value::object()}) << k.name;
    if (k.gets == 0) {
      EXPECT_EQ(d.Count("GET /v1/update"), 0u) << k.name;
    } else {
      EXPECT_GE(d.Count("GET /v1/update"), k.gets) << k.name;
    }
  }
}

TEST_F(UpdateTest, GivesUpAfterTheWaitWithTheStillSentence) {
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // The start and every poll give the same unfinished state, so only the time limit can end this
    // command.
    if (key == "POST /v1/update" || key == "GET /v1/update") return Answer(200, R"({"state":"downloading","to":"1.3"})");
    return std::nullopt;
  });
  auto r = RunArgs({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Still installing 1.3 after 15 minutes. `quorvane status` shows the version this computer runs now.\n");
  // The clock moves only through the sleep function, so this shows that the command really paused
  // for the full wait before giving up.
  EXPECT_GE(clock_, std::chrono::minutes(15));
}

// The start answer gives the order of the machines and their first states; the later listing says
// how each one ended. The entry called This computer is matched with the listing's this object,
// the others with the machine of their name.
TEST_F(UpdateTest, AllMachinesReportTheirOwnEnd) {
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "POST /v1/machines/update")
      return Answer(200, R"({"newest":"1.3","machines":[{"name":"This computer","state":"checking"},
        {"name":"box","state":"checking"},{"name":"attic","state":"downloading"}]})");
    if (key == "GET /v1/machines")
      return Answer(200, R"({"this":{"version":"1.3","update":"done"},"machines":[
        {"name":"box","card":{"version":"1.2","update":"current"}},
        {"name":"attic","card":{"version":"1.0","update":"downloading"}}]})");
    return std::nullopt;
  });
  auto r = RunArgs({"update", "--all"});
  // One machine that hasn't finished is enough for status 1, although the other two ended well.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "This computer: updating (checking)...\nbox: updating (checking)...\nattic: updating (downloading)...\n"
            "Waiting for the machines to finish (up to 10 minutes)...\n\nResult:\n"
            "  This computer: updated to 1.3.\n"
            "  box: already on 1.2, the newest version on its site. (asked for 1.3; its site has 1.2)\n"
            "  attic: still downloading after 10 minutes; `quorvane machines` shows its version later.\n");
  auto j = RunArgs({"update", "--all", "--json"});
  auto v = json::ParseStrict(j.out);
  ASSERT_TRUE(v) << j.out;
  EXPECT_EQ((*v)["newest"], "1.3");
  // Box began as checking, so finding current here shows that the JSON carries the state from the
  // listing and not the one from the start answer.
  EXPECT_EQ((*v)["machines"][1]["state"], "current");
  EXPECT_EQ((*v)["machines"][2]["state"], "downloading");
}

}  // namespace
}  // namespace qv::client
