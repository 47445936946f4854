// Finding an app and the commands that act on one, against a daemon that
// answers the way the real one does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "base/fd.h"
#include "base/io.h"
#include "cmd/qv/fake_daemon_test.h"
#include "testing/status.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::InFolder;
using testfake::RunArgs;
using testfake::Terminal;
namespace json = base::json;

// Builds a handler from a fixed table. The lambda keeps its own copy of the map, so the temporary
// passed in by a test may go away while the daemon still runs.
testfake::Daemon::Handler Routes(std::map<std::string, http::Response> routes) {
  return [routes](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // The key is the method, the path and the query together and must match in full, so a route
    // for "?tail=1000" also checks that the client sent exactly that number.
    auto it = routes.find(key);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  };
}

// The shared base for the tests below, with the app list that several of them use.
class AppsTest : public testfake::Test {
 protected:
  // The entries are chosen to collide. Two names differ only in case, and the third app's id
  // equals the first one's name, which shows the order of the passes. The others have names
  // outside ASCII, and p4 has three app tokens for the delete sentence.
  std::string Apps() {
    return json::Marshal(json::Value{
        {"projects",
         json::Value::array({
             {{"id", "p1"}, {"name", "Shop"}, {"path", tmp / "shop"}},
             {{"id", "p2"}, {"name", "shop"}, {"path", tmp / "shop2"}},
             {{"id", "Shop"}, {"name", "other"}, {"path", tmp / "other"}},
             {{"id", "p4"}, {"name", "Blog Ü"}, {"path", tmp / "blog"}, {"app_tokens", 3}},
             {{"id", "p5"}, {"name", "straße"}, {"path", tmp / "street"}},
         })}});
  }
};

// Runs each way to name an app through FindProject. An empty id in a case means the lookup must
// fail with exactly the sentence given.
TEST_F(AppsTest, FindingAnAppByIdNameOrFolder) {
  // shop2 and other are left out on purpose or not needed: Here must cope with recorded folders
  // that don't exist while it looks for a match.
  for (const char* d : {"shop", "blog", "street"}) std::filesystem::create_directories(tmp / d);
  // A second name for blog's folder, to tell the lookup that resolves links from the one that
  // compares text.
  std::filesystem::create_directory_symlink(tmp / "blog", tmp / "via-link");
  testfake::Daemon d(sock, Routes({{"GET /v1/projects", Answer(200, Apps())}}));
  DaemonClient dc;
  std::ostringstream out, err;
  // The command word is "logs", which takes an app after it, so the failure in a folder without an
  // app suggests `quorvane logs <app>`.
  Cmd c{false, dc, -1, out, err, "logs", {}};
  struct Case {
    std::string ref, folder, id, sentence;
  } cases[] = {
      {"Shop", "", "Shop", ""},  // the id pass comes first
      {"SHOP", "", "", "2 apps are called \"SHOP\"; use the app's id (`quorvane status` lists them)."},
      {"p2", "", "p2", ""},
      {"blog ü", "", "p4", ""},
      {"STRASSE", "", "", "There's no app \"STRASSE\" here; `quorvane status` lists your apps."},
      {"STRAßE", "", "p5", ""},
      {".", tmp / "blog", "p4", ""},
      {tmp / "shop/", "", "p1", ""},
      {"", tmp / "via-link", "p4", ""},  // no reference: links resolved
      {".", tmp / "via-link", "", "There's no app \".\" here; `quorvane status` lists your apps."},
      {"", tmp.path(), "", "There's no app in this folder (" + tmp.path() +
                        "). Name one: `quorvane logs <app>`; `quorvane status` lists your apps."},
  };
  // The ß cases show how far case folding goes: STRAßE matches straße, but STRASSE doesn't, since
  // one letter isn't folded into two.
  for (const auto& k : cases) {
    // Lives for one round of the loop, so the next case doesn't inherit this one's folder.
    std::optional<InFolder> in;
    if (!k.folder.empty()) in.emplace(k.folder);
    auto got = FindProject(c, k.ref);
    if (k.id.empty()) {
      ASSERT_FALSE(got) << k.ref;
      // Through via-link, "." fails because the folder keeps the link's name and is compared as
      // text, while an empty reference resolves the link and finds p4.
      EXPECT_EQ(got.error().Message(), k.sentence) << k.ref;
    } else {
      ASSERT_TRUE(IsOk(got)) << k.ref;
      EXPECT_EQ((*got)["id"], k.id) << k.ref;
    }
  }
  const std::pair<std::string, std::string> hints[] = {
      {"preview", "There's no app in this folder (/x). Run it in an app's folder; `quorvane status` lists your apps."},
      {"logs", "There's no app in this folder (/x). Name one: `quorvane logs <app>`; `quorvane status` lists your apps."},
      // Its first word is the domain, never the app.
      {"domain", "There's no app in this folder (/x). Run it in an app's folder; `quorvane status` lists your apps."},
  };
  // The escape character at the end of the folder must be gone from the hint, so both wordings
  // clean the path.
  for (const auto& [command, hint] : hints) EXPECT_EQ(NoAppHere(command, "/x\x1b"), hint) << command;
}

// Goes through the ways to confirm: none, a wrong name, the right name and --yes. The count of
// DELETE requests shows which of them reached the daemon.
TEST_F(AppsTest, DeleteNeedsTheTypedNameOrYes) {
  testfake::Daemon d(sock, Routes({{"GET /v1/projects", Answer(200, Apps())},
                                   {"DELETE /v1/projects/p4", Answer(200, R"({"note":"Its backups are kept."})")}}));
  // With no terminal to ask at, the command stops with status 2 and names both ways to go on.
  auto r = RunArgs({"delete", "p4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "To delete Blog Ü, run this in a terminal to confirm, or add --yes.\n");
  r = RunArgs({"--json", "delete", "p4"});
  EXPECT_EQ(r.status, 2);
  // In JSON mode the same sentence goes to stdout as an error record, with an empty id because it
  // has no catalog entry.
  EXPECT_EQ(r.out, "{\"id\":\"\",\"sentence\":\"To delete Blog Ü, run this in a terminal to confirm, or add --yes.\"}\n");
  {
    // The name is right but for its case, which is not enough to delete.
    Terminal t("blog ü\n");
    r = RunArgs({"delete", "p4"}, t.fd());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Delete Blog Ü? Its address stops working and its data on this computer is deleted. Your own "
                     "folder is kept. Its 3 app tokens stop working.\nType the app's name (Blog Ü) to delete it: Not "
                     "deleted.\n");
  }
  // Checked before the successful runs, so it covers the three refusals above.
  EXPECT_EQ(d.Count("DELETE /v1/projects/p4"), 0u);
  {
    // Spaces around the typed name are trimmed; the name itself must match to the letter.
    Terminal t("  Blog Ü \n");
    r = RunArgs({"delete", "p4"}, t.fd());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("Blog Ü is deleted. Its 3 app tokens stop working.\nIts backups are kept.\n")) << r.out;
  }
  // --yes skips the question even without a terminal. The note and the token sentence appear as
  // fields of their own.
  r = RunArgs({"--json", "delete", "--yes", "p4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"deleted\":true,\"project\":\"p4\",\"note\":\"Its backups are kept.\",\"tokens\":\"Its 3 app "
                   "tokens stop working.\"}\n");
  // One from the typed name and one from --yes.
  EXPECT_EQ(d.Count("DELETE /v1/projects/p4"), 2u);
}

// Covers three paths: taking an app offline, going online with no release, and going online with a
// wait for the address.
TEST_F(AppsTest, OfflineAndOnline) {
  // Counts the waiting event requests; the answer for p4 depends on it, which makes the address
  // arrive after the second round.
  int polls = 0;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/projects") return Answer(200, Apps());
    if (key == "POST /v1/projects/p1/offline") return Answer(200, R"({"id":"p1","name":"Shop","state":"offline"})");
    // No "release" in this answer, so OnlineCmd has nothing to wait for.
    if (key == "POST /v1/projects/p2/online") return Answer(200, R"({"id":"p2","name":"shop","state":"added"})");
    // The first read, without a query, supplies the cursor 7 that the next request must carry.
    if (key == "GET /v1/events") return Answer(200, R"({"events":[],"next":7})");
    if (key == "POST /v1/projects/p4/online") return Answer(200, R"({"id":"p4","release":"r1"})");
    if (key == "GET /v1/events?since=7&wait=25") {
      ++polls;
      return Answer(200, R"({"events":[{"type":"frontdoor_action","provider":"tailscale","step":"signing-in",
          "url":"https://login.example/a"}],"next":8})");
    }
    // The second round has to use the cursor 8 from the first answer. If the cursor didn't move,
    // the request for 7 would come again and repeat its event.
    if (key == "GET /v1/events?since=8&wait=25") ++polls;
    if (key.starts_with("GET /v1/events?since=8")) return Answer(200, R"({"events":[],"next":8})");
    // Reports the same link as the event does, so the output below also shows that a link seen
    // twice is printed once.
    if (key == "GET /v1/frontdoor") {
      return Answer(200, R"({"frontdoors":[{"provider":"tailscale","action":{"step":"signing-in",
          "url":"https://login.example/a"}}]})");
    }
    if (key == "GET /v1/projects/p4") {
      // After one poll the app still has no address, and after two it has, which takes the loop
      // through a full second round.
      return Answer(200, polls < 2 ? R"({"id":"p4","release":"r1"})"
                                   : R"({"id":"p4","release":"r1","address":"https://blog.example","state":"public"})");
    }
    return std::nullopt;
  });
  auto r = RunArgs({"offline", "p1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Shop is offline. Its address stays the same; `quorvane online Shop` puts it back.\n");
  r = RunArgs({"online", "p2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "never published: shown at once, with nothing to show";
  r = RunArgs({"online", "p4"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The order of the lines follows the loop: the progress line before the wait, the link from the
  // first round, then the address.
  EXPECT_EQ(r.out, "Going online…\nContinue in your browser: https://login.example/a\nLive at https://blog.example. "
                   "Anyone with the link can open it; add a password with `quorvane password on`.\n");
  // Two rounds and no more: the loop ends as soon as the record has an address.
  EXPECT_EQ(polls, 2);
}

// Takes the notice through showing, refusing and accepting, and counts what is sent on the way.
TEST_F(AppsTest, TheRiskNotice) {
  std::string notice = R"({"version":3,"text":"Apps go public.","accepted":false})";
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/notice") return Answer(200, notice);
    if (key == "POST /v1/notice") return Answer(200, "{}");
    return std::nullopt;
  });
  // Without a terminal plain `notice` is still useful, so it prints the text and succeeds, while
  // `notice accept` fails because it can't ask.
  auto r = RunArgs({"notice"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Apps go public.\n\nNot accepted yet.\n");
  r = RunArgs({"notice", "accept"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Accepting the notice needs you at a terminal: run `quorvane notice accept` yourself.\n");
  {
    Terminal t("y\n");
    r = RunArgs({"notice"}, t.fd());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Not now. Nothing is made public until you accept.\n")) << r.out;
  }
  EXPECT_EQ(d.Count("POST /v1/notice"), 0u) << "y alone is no acceptance";
  {
    // Capitals are accepted, since the answer is lowercased before it is compared.
    Terminal t("YES\n");
    r = RunArgs({"notice", "accept"}, t.fd());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nApps go public.\n\nPublish apps to the internet? Type yes to continue: Thanks. Your next "
                     "publish goes live.\n");
  }
  // Exactly one acceptance was sent, with the version from the notice that was shown.
  EXPECT_EQ(d.Bodies("POST /v1/notice"), std::vector<json::Value>({{{"version", 3}, {"via", "terminal"}}}));
  // The check applies to a normal user only, because root passes the user test and would go on to
  // accept.
  if (::geteuid() != 0) {
    r = RunArgs({"notice", "accept", "--accept-terms"});
    EXPECT_EQ(r.status, 1);
    // The four runs above read the notice once each; a fifth read would mean that the user check
    // came too late.
    EXPECT_EQ(d.Count("GET /v1/notice"), 4u) << "the installer's form sends nothing for a normal user";
  }
}

// A user whose acceptance the daemon would refuse is told so at once, not
// after typing yes.
TEST_F(AppsTest, TheRiskNoticeForSomeoneWhoIsNotTheAdmin) {
  testfake::Daemon d(sock, Routes({
                               {"GET /v1/notice", Answer(200, R"({"version":3,"text":"Apps go public.",
                                   "accepted":false,"may_accept":false})")},
                               {"POST /v1/notice", Answer(200, "{}")},
                           }));
  {
    // A yes is ready in the terminal, so if the question were asked the acceptance would go out
    // and the count at the end would show it.
    Terminal t("yes\n");
    auto r = RunArgs({"notice", "accept"}, t.fd());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "asked for yes";
    EXPECT_NE(r.err.find("Only this computer's admin can do that"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("QV-MACHINE-030"), std::string::npos) << r.err;
  }
  {
    // Plain `notice` isn't an attempt to accept, so the same user gets the text and status 0.
    Terminal t("yes\n");
    auto r = RunArgs({"notice"}, t.fd());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Apps go public.\n\nNot accepted yet.\n");
  }
  EXPECT_EQ(d.Count("POST /v1/notice"), 0u);
}

// Password commands take no app name and work on the current folder's app, so the test has to
// stand in the shop folder.
TEST_F(AppsTest, PasswordOnAndOffForTheAppHere) {
  std::filesystem::create_directories(tmp / "shop");
  testfake::Daemon d(sock, Routes({
                               {"GET /v1/projects", Answer(200, Apps())},
                               {"PUT /v1/projects/p1/visibility", Answer(200, R"({"id":"p1","state":"password"})")},
                               {"GET /v1/projects/p1/password", Answer(200, R"({"password":"tulip\u0007-42"})")},
                           }));
  InFolder in(tmp / "shop");
  auto r = RunArgs({"password", "on"});
  EXPECT_EQ(r.status, 0);
  // The bell character in the daemon's answer is gone from the printed password.
  EXPECT_EQ(r.out, "Password on. Visitors need: tulip-42\n");
  r = RunArgs({"--json", "password", "on"});
  // The visibility answer carries no password; it is fetched apart and added to the record,
  // already cleaned.
  EXPECT_EQ(r.out, "{\"id\":\"p1\",\"state\":\"password\",\"password\":\"tulip-42\"}\n");
  r = RunArgs({"password", "off"});
  EXPECT_EQ(r.out, "Password off. Anyone with the link can open it.\n");
  // The last body is the one from `password off`, and it must ask for "public".
  EXPECT_EQ(d.Bodies("PUT /v1/projects/p1/visibility").back(), json::Value({{"visibility", "public"}}));
}

// Covers the limits of --tail, which differ between an app and the sandbox check, and the printing
// of both logs.
TEST_F(AppsTest, LogsWordsAndLines) {
  std::filesystem::create_directories(tmp / "shop");
  testfake::Daemon d(sock, Routes({
                               {"GET /v1/projects", Answer(200, Apps())},
                               {"GET /v1/projects/p1/logs?tail=1000",
                                Answer(200, R"({"lines":[{"time":"12:00","stream":"out","text":"hi\u001b[0m"}]})")},
                               {"GET /v1/selftest?tail=2000", Answer(200, R"({"selftest":null,"lines":["a"]})")},
                           }));
  // One case for each way to miss the range: below it, above it, not a number, and above the
  // higher limit of the sandbox check.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_err_line;
  } usage[] = {
      {{"logs", "--tail", "0"}, 2, "--tail takes one number, from 1 to 1000"},
      {{"logs", "--tail", "1001"}, 2, "--tail takes one number, from 1 to 1000"},
      {{"logs", "--tail", "x"}, 2, "--tail takes one number, from 1 to 1000"},
      {{"logs", "selftest", "--tail", "2001"}, 2, "--tail takes one number, from 1 to 2000"},
  };
  for (const auto& c : usage) {
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.first_err_line), std::string::npos) << r.err;
  }
  // Holds only while this stands before the valid runs below.
  EXPECT_EQ(d.Requests().size(), 0u) << "usage errors send nothing";
  // The highest count allowed for an app. The route answers to tail=1000 alone, so this also
  // checks the query.
  auto r = RunArgs({"logs", "p1", "--tail", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the escape character is removed; the harmless "[0m" after it stays as plain text.
  EXPECT_EQ(r.out, "12:00 out hi[0m\n");
  // Twice what an app allows. The log line is printed even though there is no result of a check to
  // report.
  r = RunArgs({"logs", "selftest", "--tail", "2000"});
  EXPECT_EQ(r.out, "The sandbox check hasn't run on this computer.\na\n");
}

// The daemon gives the app another name because shop is taken. The new name has a space, so the
// suggested commands must use the id p9 instead.
TEST_F(AppsTest, NewAppNamesItsNextSteps) {
  testfake::Daemon d(sock, Routes({{"POST /v1/projects",
                                    Answer(200, R"({"id":"p9","name":"shop 2","name_taken":"shop"})")}}));
  auto r = RunArgs({"new", "shop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "An app called shop is already here, so this one is called shop 2.\n"
            "Made shop 2. Nothing is public yet: it gets its address when you first publish it.\n"
            "  quorvane resources p9 small|standard|large   (its size)\n"
            "  quorvane database p9 postgres|redis on   (its own database)\n"
            "  quorvane keys set <NAME> --app p9   (a key in its environment)\n"
            "  quorvane tokens create --name <name> --app p9   (a token that reaches only this app)\n"
            "Publish its code into it: `quorvane publish <folder> --app p9`\n");
  // The name goes out as the user typed it; choosing a free one is left to the daemon.
  EXPECT_EQ(d.Bodies("POST /v1/projects")[0], json::Value({{"name", "shop"}, {"empty", true}}));
}

// Sends one link through both ways of showing it and checks that the user sees and opens it once.
TEST_F(AppsTest, BrowserActionsAreShownAndOpenedOnce) {
  const std::string script = tmp / "browser.sh";
  // A browser that writes its argument to a file, one line per call, so a second opening would
  // show up as a second line.
  tmp.Write("browser.sh", "#!/bin/sh\necho \"$1\" >> " + tmp / "opened" + "\n", 0755);
  ::setenv("BROWSER", (script + ":firefox").c_str(), 1);
  // The second door has an action with an empty URL, which must print nothing.
  testfake::Daemon d(sock, Routes({{"GET /v1/frontdoor", Answer(200, R"({"frontdoors":[{"provider":"tailscale",
      "action":{"step":"signing-in","url":"https://login.example/x"}},{"provider":"cloudflare","action":{"url":""}}]})")}}));
  DaemonClient dc;
  std::ostringstream out, err;
  Cmd c{false, dc, -1, out, err, "publish", {}};
  // The first call shows the link. The next two, one with the same link from the daemon and one
  // without a URL, must add nothing.
  ShowAction(c, "tailscale", "signing-in", "https://login.example/x");
  PendingActions(c);
  ShowAction(c, "tailscale", "signing-in", "");
  ::unsetenv("BROWSER");
  EXPECT_EQ(out.str(), "Continue in your browser: https://login.example/x\n");
  // Root without SUDO_UID has no user to start a browser as.
  const std::string opened = ::geteuid() == 0 ? "" : "https://login.example/x\n";
  EXPECT_EQ(tmp.Read("opened"), opened);
  // A known step gets its own wording, and the escape character is dropped from the link.
  EXPECT_EQ(ActionLine("enabling-funnel", "https://a\x1b"), "Allow public sharing: https://a");

  // No browser and no display: shown, not opened.
  Cmd quiet{false, dc, -1, out, err, "publish", {}};
  // A new Cmd and a new link, so a missing line in the file can't be put down to the link having
  // been shown before.
  ShowAction(quiet, "tailscale", "x", "https://other.example");
  EXPECT_EQ(tmp.Read("opened"), opened);
}

// Checks the pieces used to start a program as the user behind sudo: the environment, the refusal
// of bad ids and the command line itself.
TEST(RunAsUser, TheEnvironmentAndTheRefusals) {
  ::unsetenv("SUDO_UID");
  // The user's own values replace root's HOME, runtime folder and bus address, and the SUDO_ and
  // MAIL entries are dropped. The callback says yes to /run/user/1000/bus alone, which is why a
  // bus address for uid 1000 is set.
  auto env = UserEnv({"PATH=/bin", "HOME=/root", "SUDO_USER=ann", "SUDO_UID=1000", "MAIL=x", "LANG=C.UTF-8",
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/root/bus", "XDG_RUNTIME_DIR=/run/user/0"},
                     "ann", "/home/ann", 1000, [](const std::string& p) { return p == "/run/user/1000/bus"; });
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "LANG=C.UTF-8", "HOME=/home/ann", "USER=ann", "LOGNAME=ann",
                                           "XDG_RUNTIME_DIR=/run/user/1000",
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}));
  // The first two lack the "--" in its place or a command after it. The others have an id of 0 or
  // below, which would keep root's rights or isn't an id.
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"1000", "1000", "x", "ls"}, "usage: qv internal-as <uid> <gid> -- <command…>"},
      {{"1000", "1000", "--"}, "usage: qv internal-as <uid> <gid> -- <command…>"},
      {{"0", "1000", "--", "ls"}, "internal-as: bad uid/gid \"0\"/\"1000\" (never 0)"},
      {{"1000", "-1", "--", "ls"}, "internal-as: bad uid/gid \"1000\"/\"-1\" (never 0)"},
  };
  for (const auto& c : cases) {
    // These words must be refused with an error before a command is started, since a success here
    // would replace or leave the test process.
    auto st = InternalAs(c.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
  // What is expected depends on who runs the test, because only root has to change user before
  // starting a program.
  if (::geteuid() == 0) {
    ::unsetenv("SUDO_UID");
    EXPECT_FALSE(UserCommand({"xdg-open", "https://x"})) << "under sudo without SUDO_UID nothing is started";
    ::setenv("SUDO_UID", "0", 1);
    ::setenv("SUDO_GID", "0", 1);
    // A SUDO_UID of 0 names root itself, so there is still no ordinary user to start the browser
    // as.
    EXPECT_FALSE(UserCommand({"xdg-open", "https://x"}));
    ::setenv("SUDO_UID", "1000", 1);
    ::setenv("SUDO_GID", "1000", 1);
    auto cmd = UserCommand({"xdg-open", "https://x"});
    ASSERT_TRUE(cmd);
    // The first word is skipped because it is the path of the running program, which differs from
    // one test run to the next.
    EXPECT_EQ(std::vector<std::string>(cmd->begin() + 1, cmd->end()),
              (std::vector<std::string>{"internal-as", "1000", "1000", "--", "xdg-open", "https://x"}));
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
  } else {
    // A normal user already has the right rights, so the command comes back unchanged.
    EXPECT_EQ(UserCommand({"xdg-open", "https://x"}), (std::vector<std::string>{"xdg-open", "https://x"}));
  }
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

// One status screen with as many extras as possible at once, to check both their wording and their
// order.
TEST_F(AppsTest, StatusShowsActionsKeysAIAddressCopiesServicesAndWorkers) {
  // The error's context names postgres, which marks that service as the problem; "kept" lists
  // redis, whose data remains although it is off. Copies 2 to 4 with 3 running become "3 copies
  // now (automatic 2–4)".
  testfake::Daemon d(sock, Routes({
      {"GET /v1/status", Answer(200, R"({"version":"1.0.15","projects":1})")},
      {"GET /v1/projects", Answer(200, R"({"projects":[{"id":"p1","name":"shop","state":"public",
          "address":"https://shop.example","path":"/srv/shop","release":"r2",
          "resources":{"copies":2,"copies_max":4},"copies_now":3,
          "database":{"postgres":true,"redis":false,"kept":["redis"]},
          "error":{"id":"QV-DATABASE-006","sentence":"Postgres didn't start.","context":{"settings":{"service":"postgres"}}},
          "workers":[{"name":"mail\u0007er","state":"running"}]}]})")},
      {"GET /v1/frontdoor", Answer(200, R"({"frontdoors":[{"provider":"tailscale","state":"ready",
          "action":{"step":"enabling-https","url":"https://login.example/h"},"tailscale_key":{"refused":true}}]})")},
      {"GET /v1/tokens", Answer(200, R"({"tokens":[],"mcp_address":"https://ai.example:8443","mcp_also":"https://b.example"})")},
  }));
  auto r = RunArgs({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The same error appears twice by design, once for the app and once beside the service it
  // concerns. Both AI addresses gain /mcp, and the bell in the worker's name is gone.
  EXPECT_EQ(r.out,
            "Quorvane 1.0.15: 1 app · 1 online\n"
            "  Public addresses: Tailscale, ready\n"
            "    Allow secure addresses: https://login.example/h\n"
            "    Tailscale refused the key (expired or revoked). Make a new reusable key and run `quorvane "
            "tailscale-key`.\n"
            "  AI address (MCP): https://ai.example:8443/mcp\n"
            "  Also at: https://b.example/mcp\n"
            "  shop  public  https://shop.example  /srv/shop  3 copies now (automatic 2–4)\n"
            "    Postgres didn't start. (QV-DATABASE-006)\n"
            "    Postgres: problem. Postgres didn't start. (QV-DATABASE-006)\n"
            "    Redis: off. Its data is kept on this computer until you delete the app; it isn't backed up.\n"
            "    Workers: mailer running\n");
  r = RunArgs({"--json", "status"});
  auto v = json::ParseStrict(r.out);
  ASSERT_TRUE(v) << r.out;
  // The JSON states follow from the same fields as the text: postgres is a problem through the
  // error, redis is kept.
  EXPECT_EQ((*v)["apps"][0]["services"],
            json::Value::parse(R"([{"name":"postgres","state":"problem"},{"name":"redis","state":"kept"}])"));
}

// An error record's id comes from the daemon like its sentence: the lines
// that show an app's or a front door's error clean both.
TEST_F(AppsTest, StatusCleansTheErrorLinesOfAppsAndDoors) {
  // Control characters are put into the ids as well as a sentence: an escape, a bell and U+009B, a
  // one-character form of the escape sequence opening.
  testfake::Daemon d(sock, Routes({
      {"GET /v1/status", Answer(200, R"({"version":"1.0.15","projects":1})")},
      {"GET /v1/projects", Answer(200, R"({"projects":[{"id":"p1","name":"shop","state":"public",
          "database":{"postgres":true},
          "error":{"id":"QV-DATABASE-006\u001b[2J","sentence":"Postgres didn't\u0007 start.","context":{"settings":{"service":"postgres"}}}}]})")},
      {"GET /v1/frontdoor", Answer(200, R"({"frontdoors":[{"provider":"cloudflare","state":"problem",
          "error":{"id":"QV-FRONT-001\u009b1m","sentence":"It can't come up."}}]})")},
      {"GET /v1/tokens", Answer(200, R"({"tokens":[]})")},
  }));
  auto r = RunArgs({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Looks for the escape and bell bytes. U+009B is two bytes in UTF-8, so the next check covers it
  // through the exact text.
  EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
  // With U+009B removed, the id 001 is followed directly by the leftover "1m", which gives 0011m.
  EXPECT_NE(r.out.find("Cloudflare, not working: It can't come up. (QV-FRONT-0011m)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    Postgres didn't start. (QV-DATABASE-006[2J)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

// Covers the bot shield and its blocked visitors, then the prompt for a Tailscale key.
TEST_F(AppsTest, ShieldBlockedUnblockAndTheTailscaleKey) {
  // The colons of the IPv6 address must be percent-encoded in the path, or the DELETE route isn't
  // found.
  testfake::Daemon d(sock, Routes({
      {"GET /v1/projects", Answer(200, Apps())},
      {"PUT /v1/projects/p4/shield", Answer(200, R"({"on":false})")},
      {"GET /v1/projects/p4/blocked", Answer(200, R"({"on":true,"blocked":[
          {"address":"203.0.113.7","why":"looked for .env","until":"2026-01-02T03:04:05Z"},
          {"address":"2001:db8::1","why":"too many sign-ins","until":"2026-01-02T04:00:00Z"}]})")},
      {"DELETE /v1/projects/p4/blocked/2001%3Adb8%3A%3A1", Answer(200, R"({"on":true,"blocked":[]})")},
      {"PUT /v1/frontdoor/tailscale/key", Answer(200, R"({"provider":"tailscale","state":"ready"})")},
  }));
  ::setenv("TZ", "UTC", 1);
  // The times in the expected text are in UTC and cut to the minute, which is why TZ is set just
  // above. `shield p4` without on or off is a usage error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"shield", "p4", "off"}, 0,
       "The bot shield is off for Blog Ü: no visitor is blocked, and those who were can visit again.\n"},
      {{"shield", "p4"}, 2, ""},
      {{"blocked", "p4"}, 0,
       "Blocked visitors of Blog Ü:\n  203.0.113.7  looked for .env  until 2026-01-02 03:04\n"
       "  2001:db8::1  too many sign-ins  until 2026-01-02 04:00\nLet one back in: quorvane unblock Blog Ü <address>\n"},
      {{"unblock", "p4", "2001:db8::1"}, 0, "2001:db8::1 can visit Blog Ü again.\n"},
  };
  for (const auto& c : cases) {
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
  ::unsetenv("TZ");
  // One body in total, so the usage error sent nothing.
  EXPECT_EQ(d.Bodies("PUT /v1/projects/p4/shield"), std::vector<json::Value>({{{"on", false}}}));

  // The key: checked before it is sent, never printed.
  struct Key {
    std::string typed;
    int status;
    std::string last_err_line;
  } keys[] = {
      {"\n", 1, "No key was pasted; nothing changed.\n"},
      {"tskey-api-abc\n", 1, "That isn't a Tailscale auth key (one starts with tskey-auth-); nothing changed. Make "
                            "one as in step 2 and run `quorvane tailscale-key` again.\n"},
      {"  tskey-auth-k1_x-Y \n", 0, "4. Paste the key here and press Enter (it isn't shown while you type):\n"},
  };
  for (const auto& k : keys) {
    // The key is read from a pipe instead of a terminal. The text is short enough to fit in the
    // pipe's buffer, so it can be written before the command starts to read.
    auto p = base::MakePipe();
    ASSERT_TRUE(p);
    ASSERT_TRUE(base::WriteAll(p->write.Get(), k.typed));
    // Closes the writing end, so a read past the typed line sees end of input instead of waiting
    // for ever.
    p->write.Reset();
    auto r = RunArgs({"tailscale-key"}, p->read.Get());
    EXPECT_EQ(r.status, k.status) << k.typed;
    // For the valid key the last text on stderr is the prompt itself, which shows that no
    // complaint follows it.
    EXPECT_TRUE(r.err.ends_with(k.last_err_line)) << r.err;
    // Holds for the refused key too: it must not be repeated on stdout.
    EXPECT_EQ(r.out.find("tskey"), std::string::npos);
  }
  // Of the three inputs only the valid key was sent, without the spaces around it.
  EXPECT_EQ(d.Bodies("PUT /v1/frontdoor/tailscale/key"),
            std::vector<json::Value>({{{"key", "tskey-auth-k1_x-Y"}}}));
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

// Lists the doors, sets one up and disconnects another. The state of tailscale changes to ready
// once setup has waited for events.
TEST_F(AppsTest, FrontDoors) {
  int polls = 0;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/frontdoor") {
      // Before the first wait both doors are listed, one with a link and one with an error; after
      // it the ready door is left alone.
      return Answer(200, polls == 0 ? R"({"frontdoors":[{"provider":"tailscale","state":"starting",
          "action":{"step":"signing-in","url":"https://login.example/s"}},
          {"provider":"cloudflare","state":"error","error":{"id":"QV-FRONTDOOR-009","sentence":"Bad key."}}]})"
                                    : R"({"frontdoors":[{"provider":"tailscale","state":"ready"}]})");
    }
    if (key == "GET /v1/events") return Answer(200, R"({"events":[],"next":1})");
    if (key == "POST /v1/frontdoor/tailscale/setup") return Answer(200, R"({"provider":"tailscale","state":"starting"})");
    if (key == "GET /v1/events?since=1&wait=25") {
      ++polls;
      return Answer(200, R"({"events":[{"type":"frontdoor_action","provider":"tailscale","step":"signing-in",
          "url":"https://login.example/s"}],"next":2})");
    }
    if (key == "DELETE /v1/frontdoor/cloudflare") {
      // The disconnect succeeds but carries a warning in the form of an error record, which is
      // printed after the result.
      return Answer(200, R"({"watch":{"id":"QV-FRONTDOOR-010","sentence":"Watch out."}})");
    }
    return std::nullopt;
  });
  auto r = RunArgs({"frontdoor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tailscale: starting\n  Sign in to Tailscale: https://login.example/s\n"
                   "cloudflare: error — Bad key. (QV-FRONTDOOR-009)\n");
  // Setup starts the door, shows the link from the event and ends when the list reports the door
  // as ready.
  r = RunArgs({"frontdoor", "setup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Continue in your browser: https://login.example/s\nReady: your apps can go online.\n")
      << "the link announced twice is shown once";
  r = RunArgs({"cloudflare", "disconnect"});
  EXPECT_EQ(r.out, "Cloudflare is disconnected from this computer; its key is deleted here. Your domains stay in your "
                   "Cloudflare account.\nWatch out. (QV-FRONTDOOR-010)\n");
  // No input is given, so this fails on the missing key, and the count below confirms that nothing
  // was sent.
  r = RunArgs({"cloudflare", "connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("No key was pasted; nothing changed.\n"));
  EXPECT_EQ(d.Count("PUT /v1/frontdoor/cloudflare/key"), 0u);
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

// Covers listing, adding and removing a domain, with a domain in each state that needs a different
// explanation.
TEST_F(AppsTest, OwnDomains) {
  // The first domain waits for a change of nameservers, the second clashes with another place and
  // has an error, the third is live and is marked as the app's only address. blog has none.
  const std::string apps = R"({"projects":[{"id":"p1","name":"shop","path":"/x","domains":[
      {"name":"shop.example","route_state":"nameservers","registrar":"Namely","nameservers":["a.ns","b.ns"]},
      {"name":"old.example","route_state":"clash","error":{"id":"QV-DOMAIN-002","sentence":"It is elsewhere."}},
      {"name":"www.example","route_state":"live","address":"https://www.example","only_address":true}]},
      {"id":"p2","name":"blog","path":"/y"}]})";
  testfake::Daemon d(sock, Routes({
      {"GET /v1/projects", Answer(200, apps)},
      {"PUT /v1/projects/p2/domain", Answer(200, R"({"name":"blog.example","route_state":"waiting"})")},
      {"DELETE /v1/projects/p1/domains/www.example", Answer(200, R"({"id":"p1","name":"shop"})")},
  }));
  // The last case removes a domain without a terminal to confirm at, so it ends with status 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"domain", "list", "shop"}, 0,
       "shop.example is waiting for one change where you bought it (Namely): set its nameservers to\n    a.ns\n    b.ns\n"
       "  If DNSSEC is on there, turn it off first. It goes live by itself once the change is seen (minutes, sometimes "
       "a few hours).\n"
       "It is elsewhere. (QV-DOMAIN-002)\n  To move it here: quorvane domain approve old.example shop\n"
       "www.example is live at https://www.example\n"},
      {{"domain", "list", "blog"}, 0, "blog has no domain of its own. Add one with: quorvane domain <domain> blog\n"},
      {{"--json", "domain", "list", "blog"}, 0, "{\"domains\":[]}\n"},
      {{"domain", "blog.example", "blog"}, 0,
       "blog.example is saved for blog. Connect your Cloudflare account once to put it online: quorvane cloudflare "
       "connect\n"},
      {{"domain", "remove", "shop", "www.example"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
  // Shows that the case without a terminal stopped before the request.
  EXPECT_EQ(d.Count("DELETE /v1/projects/p1/domains/www.example"), 0u);
  {
    // The warning that shop will have no public address comes from the only_address mark.
    Terminal t("no\n");
    auto r = RunArgs({"domain", "remove", "shop", "www.example"}, t.fd());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Take www.example off shop? It stops answering there; shop will have no public address after "
                     "this. [y/N] Not removed.\n");
  }
  {
    // A single letter in either case is enough here, unlike the notice, which needs the whole word
    // yes.
    Terminal t("Y\n");
    auto r = RunArgs({"domain", "remove", "shop", "www.example"}, t.fd());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("www.example is off shop. Its .ts.net address is coming back; `quorvane status` shows "
                                "it once it answers.\n"))
        << r.out;
  }
  // One removal in all, from the answer Y.
  EXPECT_EQ(d.Count("DELETE /v1/projects/p1/domains/www.example"), 1u);
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

// Covers two settings of an app: the one address outside it that it may reach, and whether a push
// updates it.
TEST_F(AppsTest, HostServiceAndUpdateOnPush) {
  // shop has git_push on, while site has no "updates" record, which is how an app that isn't
  // published from git looks.
  const std::string apps = R"({"projects":[{"id":"p1","name":"shop","updates":{"git_push":true}},{"id":"p2","name":"site"}]})";
  testfake::Daemon d(sock, Routes({
      {"GET /v1/projects", Answer(200, apps)},
      {"PUT /v1/projects/p1/host-service", Answer(200, R"({"id":"p1","host_service":"192.168.1.10:5432"})")},
      {"PUT /v1/projects/p1/updates", Answer(200, R"({"id":"p1","updates":{"git_push":false}})")},
  }));
  // The list is fixed, so shop still counts as on after the "off" case. That is why "on" reports
  // that it is already on.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"host-service", "shop", "192.168.1.10:5432"}, 0,
       "shop can reach 192.168.1.10:5432 now, and nothing else on this computer or your network.\n", ""},
      {{"updates", "shop", "off"}, 0, "Update on push is off for shop: new commits are published only when you publish.\n",
       ""},
      {{"updates", "shop", "on"}, 0, "Update on push is already on for shop.\n", ""},
      {{"updates", "site", "on"}, 1, "", "site isn't published from a git link, so it has no update on push.\n"},
  };
  for (const auto& c : cases) {
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    // The refusal for site belongs on stderr, and the successful cases must leave stderr empty.
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // A missing address and a word other than on or off are both usage errors.
  EXPECT_EQ(RunArgs({"host-service", "shop"}).status, 2);
  EXPECT_EQ(RunArgs({"updates", "shop", "maybe"}).status, 2);
  // The usage error above added no request, so the one body is from the valid case.
  EXPECT_EQ(d.Bodies("PUT /v1/projects/p1/host-service"),
            std::vector<json::Value>({{{"to", "192.168.1.10:5432"}}}));
}

}  // namespace
}  // namespace qv::client
