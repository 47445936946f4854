// The online dashboard commands against a daemon on a test socket.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/qv/computer.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

// Swaps the program's clock and sleep for fake ones, so On's minute of polling takes no real time,
// and hands out input files as descriptors. Hook() is shared by the whole program, so what SetUp
// changes there has to be put back in TearDown.
class DashboardTest : public testfake::Test {
 protected:
  void SetUp() override {
    testfake::Test::SetUp();
    // Saved before the overrides below. Without the restore, later code would call lambdas that
    // hold a this pointer to a destroyed fixture.
    saved = Hook();
    // Sleeping moves the clock by exactly the time asked for, and nothing else moves it, which
    // makes the number of polls predictable.
    Hook().sleep = [this](std::chrono::milliseconds d) { clock += d; };
    Hook().now = [this] { return std::chrono::steady_clock::time_point() + clock; };
  }
  void TearDown() override {
    Hook() = saved;
    // The fixture owns the descriptors that Input returns, so a test must not close them itself.
    for (int fd : fds) ::close(fd);
    testfake::Test::TearDown();
  }
  // A file is not a terminal, so Asker takes its other branch. Names come from fds.size(), giving
  // in-0, in-1 and so on, which keeps the inputs of one test from overwriting each other.
  int Input(const std::string& text) {
    const std::string name = "in-" + std::to_string(fds.size());
    tmp.Write(name, text);
    fds.push_back(::open((tmp / name).c_str(), O_RDONLY | O_CLOEXEC));
    return fds.back();
  }
  Hooks saved;
  std::chrono::milliseconds clock{0};
  std::vector<int> fds;
};

// Main, Tailscale and AI addresses all differ here, so each optional line of PrintRemote appears.
constexpr const char* kUp =
    R"({"enabled":true,"username":"alice","address":"https://dash.example","tailscale_address":"https://box.ts.net",)"
    R"("mcp_address":"https://ai.example:8443","mcp_also":"https://box.ts.net"})";

// Checks the text for each stage of the record, and that the key advice depends on the front doors
// too.
TEST_F(DashboardTest, StatusText) {
  std::string remote, doors;
  bool doors_fail = false;
  // The handler captures by reference, so the loop below changes the answers of a running daemon
  // by assigning these variables.
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/remote") return Answer(200, remote);
    // The 500 makes KeySet's lookup fail. That counts as a key being set, so the case expects no
    // advice.
    if (key == "GET /v1/frontdoor") return doors_fail ? Answer(500, "{}") : Answer(200, doors);
    return std::nullopt;
  });
  const std::string open = "Open https://dash.example in any browser and sign in as alice.\nAlso at: https://box.ts.net\n"
                           "AI address (MCP): https://ai.example:8443/mcp\nAlso at: https://box.ts.net/mcp\n";
  // Expected when no front door has a key and the AI address is on port 8443. The record on port
  // 443 has no key either but expects no advice, so the port matters as well.
  const std::string advice =
      "Some AI tools reach only an address on port 443: add a Tailscale key with `quorvane tailscale-key` to give the "
      "AI address its own. Claude Code works at the address above.\n";
  struct Case {
    std::string remote, doors;
    bool doors_fail;
    std::string out;
  } cases[] = {
      {R"({"enabled":false})", "", false, "The online dashboard is off. Turn it on with: quorvane dashboard on\n"},
      {kUp, R"({"frontdoors":[{"provider":"tailscale"}]})", false, open + advice},
      {kUp, R"({"frontdoors":[{"provider":"tailscale","tailscale_key":{"added":"2026-01-01T00:00:00Z"}}]})", false, open},
      {kUp, "", true, open},
      {R"({"enabled":true,"username":"a","address":"https://d.example","tailscale_address":"https://d.example",)"
       R"("mcp_address":"https://d.example:443"})",
       R"({"frontdoors":[]})", false,
       "Open https://d.example in any browser and sign in as a.\nAI address (MCP): https://d.example:443/mcp\n"},
      {R"({"enabled":true,"error":{"id":"QV-MACHINE-004","sentence":"Stuck\u001b."}})", "", false,
       "The online dashboard isn't online yet: Stuck. (QV-MACHINE-004)\n"},
      {R"({"enabled":true})", "", false,
       "The online dashboard is going online; check again in a minute with: quorvane dashboard\n"},
  };
  for (const auto& c : cases) {
    remote = c.remote;
    doors = c.doors;
    doors_fail = c.doors_fail;
    // Both words must give the same output, as DashboardRows sends them to the same function.
    for (const char* word : {"dashboard", "remote"}) {
      auto r = RunArgs({word});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.out) << c.remote;
    }
  }
  // With --json the daemon's record comes out unworded. Both sides are parsed, so spacing doesn't
  // matter.
  remote = R"({"enabled":false})";
  auto j = RunArgs({"dashboard", "--json"});
  EXPECT_EQ(*json::ParseStrict(j.out), *json::ParseStrict(remote));
}

// Runs On from start to finish with piped answers: what is trimmed, what is refused, what is sent
// and how long it polls.
TEST_F(DashboardTest, TurningOnFromAFile) {
  int gets = 0, online_after = 3;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // No address in this answer, which is what sends On into its polling loop.
    if (key == "PUT /v1/remote") return Answer(200, R"({"enabled":true,"username":"alice"})");
    if (key == "GET /v1/remote") {
      // The count goes up before the comparison: reads 1 and 2 have no address, read 3 has one.
      return ++gets >= online_after ? Answer(200, R"({"enabled":true,"username":"alice","address":"https://d.example"})")
                                    : Answer(200, R"({"enabled":true,"username":"alice"})");
    }
    return std::nullopt;
  });
  // The longest password accepted; the case that adds one more p makes 129 and is refused.
  const std::string pw128(128, 'p');
  // The first input shows the trimming: the username loses the blanks around it, the password
  // loses its \r but keeps its leading space. The second ends without a newline, and its last line
  // still counts. An address as username stops the run at the first prompt, so no password prompt
  // is expected after it. The last input has one password line, so the third question meets the
  // end of the file.
  struct Case {
    std::string input;
    std::string body;  // the PUT sent, "" for none
    int status;
    // Empty for the runs that succeed. Any string ends with an empty one, so for those standard
    // error is checked by its opening line alone.
    std::string err_tail;
  } cases[] = {
      {"  alice \r\n pass word\r\n pass word\n", R"({"username":"alice","password":" pass word"})", 0, ""},
      {"alice\n12345678\n12345678", R"({"username":"alice","password":"12345678"})", 0, ""},
      {"alice\n" + pw128 + "\n" + pw128 + "\n", R"({"username":"alice","password":")" + pw128 + R"("})", 0, ""},
      {"https://dash.example\nxxxxxxxx\nxxxxxxxx\n", "", 1,
       "Username (a login name, not an address): Use a login name such as your first name, not an address. Nothing "
       "changed. (QV-MACHINE-018)\n"},
      {"alice\n1234567\n1234567\n", "", 1, "The password needs 8 to 128 characters. Nothing changed.\n"},
      {"alice\n" + pw128 + "p\n" + pw128 + "p\n", "", 1, "The password needs 8 to 128 characters. Nothing changed.\n"},
      {"alice\n12345678\n12345679\n", "", 1, "The two passwords differ. Nothing changed.\n"},
      {"al ice\n12345678\n12345678\n", "", 1,
       "Use letters, digits and . _ @ - for the username (64 at most). Nothing changed.\n"},
      {"alice\n12345678\n", "", 1,
       "Password again: \nThere's no terminal here to choose the username and password. Run this in a terminal, or "
       "pass them (the username, then the password twice, one per line) in from a file: `quorvane dashboard on < "
       "login.txt`. Nothing changed.\n"},
  };
  for (const auto& c : cases) {
    // Started again for each case; otherwise the address would be there on the first read once one
    // case had succeeded.
    gets = 0;
    // The daemon keeps the requests of earlier cases, so a refused input shows as a total that
    // hasn't grown.
    const size_t puts = d.Count("PUT /v1/remote");
    auto r = RunArgs({"dashboard", "on"}, Input(c.input));
    EXPECT_EQ(r.status, c.status) << c.input << r.err;
    EXPECT_TRUE(r.err.starts_with("Choose a username and password for opening this dashboard from any browser.\n"));
    EXPECT_TRUE(r.err.ends_with(c.err_tail)) << r.err;
    auto bodies = d.Bodies("PUT /v1/remote");
    EXPECT_EQ(bodies.size(), puts + (c.body.empty() ? 0 : 1)) << c.input;
    // The second condition keeps back() off an empty vector if the expected PUT didn't come.
    if (!c.body.empty() && !bodies.empty()) {
      EXPECT_EQ(bodies.back(), *json::ParseStrict(c.body));
      // A single line, because this record has neither a Tailscale nor an AI address.
      EXPECT_EQ(r.out, "Open https://d.example in any browser and sign in as alice.\n");
      // Exactly three reads, so polling also has to stop as soon as the address is there.
      EXPECT_EQ(gets, online_after);
    }
  }
  // At a terminal the passwords are read without echo, exactly as typed.
  {
    testfake::Terminal term("alice\n pass\tword \n pass\tword \n");
    gets = 0;
    auto r = RunArgs({"dashboard", "on"}, term.fd());
    EXPECT_EQ(r.status, 0) << r.err;
    // The tab inside and the spaces at both ends must survive, or the saved password would differ
    // from the one typed.
    EXPECT_EQ(d.Bodies("PUT /v1/remote").back(), (json::Value{{"username", "alice"}, {"password", " pass\tword "}}));
    // The line breaks after the password prompts are Asker's own. The username prompt has none,
    // because there the terminal itself echoes the Enter, and that isn't part of the captured
    // standard error.
    EXPECT_EQ(r.err,
              "Choose a username and password for opening this dashboard from any browser.\n"
              "Username (a login name, not an address): Password (at least 8 characters): \nPassword again: \n");
  }

  // Never online: after 60 seconds of reads every 2 seconds it says so and succeeds.
  online_after = 1000;
  gets = 0;
  clock = {};
  auto r = RunArgs({"remote", "on"}, Input("alice\n12345678\n12345678\n"));
  EXPECT_EQ(r.status, 0);
  // The loop condition holds at 0, 2 and so on up to 58 seconds, which makes 30 sleeps with a read
  // after each; at 60 it fails.
  EXPECT_EQ(gets, 30);
  EXPECT_EQ(r.out, "The online dashboard is going online; check again in a minute with: quorvane dashboard\n");
}

// Checks each action by three things: the text printed, the last request sent and that request's
// body.
TEST_F(DashboardTest, OffAndDomains) {
  // The table below copies before and put when it is built, so assigning to them in the loop
  // doesn't alter later cases.
  std::string before = R"({"enabled":true,"domain":{"name":"dash.example"}})";
  std::string put = R"({"enabled":true,"domain":{"name":"dash.example","route_state":"connecting"}})";
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "DELETE /v1/remote") return Answer(200, R"({"watch":{"id":"QV-MACHINE-004","sentence":"Watch off."}})");
    if (key == "GET /v1/remote") return Answer(200, before);
    if (key == "DELETE /v1/remote/domain") return Answer(200, R"({"enabled":true})");
    if (key == "PUT /v1/remote/domain") return Answer(200, put);
    if (key == "POST /v1/remote/domain/approve") return Answer(200, R"({"enabled":true})");
    return std::nullopt;
  });
  // Follows a name change whatever state comes back; both the connecting and the waiting case end
  // with it.
  const std::string note =
      "Tokens and AI connections stay on this computer: after a move to another one, sign in again on the same "
      "address. Through Cloudflare, your dashboard password and tokens pass through Cloudflare's servers.\n";
  struct Case {
    std::vector<std::string> args;
    std::string before, put;
    // What the run's last request must be. An empty body means that the body isn't compared.
    std::string route, body;
    std::string out;
  } cases[] = {
      {{"dashboard", "off"}, "", "", "DELETE /v1/remote", "",
       "The online dashboard is off; its username and password are deleted.\nWatch off. (QV-MACHINE-004)\n"},
      {{"dashboard", "domain", "--remove"}, before, "", "DELETE /v1/remote/domain", "",
       "The online dashboard and the AI address are off dash.example; they answer at their Tailscale addresses.\n"},
      {{"remote", "domain", "--remove"}, R"({"enabled":true})", "", "DELETE /v1/remote/domain", "",
       "The online dashboard has no name of its own; nothing changed.\n"},
      {{"dashboard", "domain", "approve", "dash.example"}, "", "", "POST /v1/remote/domain/approve",
       R"({"name":"dash.example"})", "Approved. dash.example now moves to this computer.\n"},
      {{"dashboard", "domain", "dash.example"}, "", put, "PUT /v1/remote/domain", R"({"name":"dash.example"})",
       "Putting the online dashboard and the AI address on dash.example. Check how it goes with: quorvane dashboard "
       "domain\n" + note},
      {{"dashboard", "domain", "dash.example"}, "", R"({"domain":{"name":"dash.example","route_state":"waiting"}})",
       "PUT /v1/remote/domain", R"({"name":"dash.example"})",
       "dash.example is saved. Connect Cloudflare to put it online: quorvane cloudflare connect\n" + note},
      {{"dashboard", "domain"}, R"({"enabled":true})", "", "GET /v1/remote", "",
       "The online dashboard has no name of its own. Give it one with: quorvane dashboard domain "
       "<dashboard.example.com>\n"},
      {{"dashboard", "domain"}, R"({"domain":{"name":"d.example","route_state":"live","address":"https://d.example"}})",
       "", "GET /v1/remote", "",
       "The online dashboard is live at https://d.example and the AI address at https://d.example/mcp.\n"},
      {{"dashboard", "domain"},
       R"({"domain":{"name":"d.example","route_state":"clash","error":{"id":"QV-FRONTDOOR-003","sentence":"Taken."}}})",
       "", "GET /v1/remote", "", "Taken. (QV-FRONTDOOR-003)\n  To move it here: quorvane dashboard domain approve d.example\n"},
      {{"dashboard", "domain"}, R"({"domain":{"name":"d.example","route_state":"connecting"}})", "", "GET /v1/remote",
       "", "d.example is being connected.\n"},
      {{"dashboard", "domain"}, R"({"domain":{"name":"d.example","route_state":"broken"}})", "", "GET /v1/remote", "",
       "d.example: broken\n"},
  };
  for (const auto& c : cases) {
    before = c.before;
    put = c.put;
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Removal sends a GET for the old name and then the DELETE, so the last request is the one
    // that shows the action.
    const auto last = d.Requests().back();
    EXPECT_EQ(last.method + " " + last.target, c.route);
    if (!c.body.empty()) {
      EXPECT_EQ(*json::ParseStrict(last.body), *json::ParseStrict(c.body));
    }
  }

  // The daemon's answer holds just the watch part; enabled is added by Off itself.
  auto off = RunArgs({"dashboard", "off", "--json"});
  EXPECT_EQ(*json::ParseStrict(off.out),
            (json::Value{{"enabled", false}, {"watch", {{"id", "QV-MACHINE-004"}, {"sentence", "Watch off."}}}}));

  // Taken after the runs above, so the final comparison shows that wrong words are refused before
  // anything reaches the daemon.
  const size_t sent = d.Requests().size();
  // Two names, approve without a name, and --remove with a word too many: none of them fits a form
  // in Domain.
  for (const auto& words : std::vector<std::vector<std::string>>{{"dashboard", "domain", "a.example", "b.example"},
                                                                 {"remote", "domain", "approve"},
                                                                 {"dashboard", "domain", "--remove", "x"}}) {
    auto r = RunArgs(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "usage: quorvane dashboard domain <name> | dashboard domain --remove | dashboard domain approve <name>\n");
  }
  EXPECT_EQ(d.Requests().size(), sent);
}

TEST_F(DashboardTest, RefusalsAreShownAsTheyCome) {
  // Giving no answer makes each request fail. For --remove the failed first read is ignored, and
  // it is the failed DELETE that gets reported.
  testfake::Daemon d(sock, [](const std::string&, const http::Request&) { return std::nullopt; });
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"dashboard"}, {"dashboard", "off"}, {"remote", "domain", "x.example"}, {"dashboard", "domain", "--remove"}}) {
    auto r = RunArgs(words);
    EXPECT_EQ(r.status, 1);
    // A failure must leave standard output empty, so that a script reading it doesn't take an
    // error for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("QV-MACHINE-003"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qv::client
