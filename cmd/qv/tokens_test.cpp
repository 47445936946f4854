// The tokens commands against a daemon on a test socket: the body each set
// of flags sends (or the refusal that stops it before anything is sent), the
// table, the one-time showing of a new token, revoking.
#include "cmd/qv/tokens.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fake_daemon_test.h"
#include "cmd/qv/remote_cmds/cli.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

// Builds the expected refusal text from the error catalogue through the same ErrorLines call that
// prints errors, so a case names an id such as QV-TOKENS-005 and keeps matching when the
// catalogue's wording changes. value() throws if Find returns nothing, so a mistyped id fails the
// test loudly instead of comparing against empty text.
std::string Lines(const std::string& id) {
  std::ostringstream o;
  remotes::ErrorLines(o, remotes::CatalogErr(errors::Id::Find(id).value()));
  return o.str();
}

// The base fixture supplies the socket path that each test hands to its fake daemon; this one adds
// a fixed time zone.
class TokensTest : public testfake::Test {
 protected:
  // The list is expected to show 2026-01-02T03:04:05Z as "2026-01-02 03:04", which must not depend
  // on the zone of the computer running the test. tzset makes the C library read the changed TZ.
  void SetUp() override {
    testfake::Test::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The ids differ from the names, so a test can tell a lookup by name from one by id: both "shop"
// (typed in lower case) and "p1" have to end up as p1 in the body sent.
const char* kApps = R"({"projects":[{"id":"p1","name":"Shop"},{"id":"p3","name":"Web"}]})";

// Runs `tokens create` once for each row against one daemon and checks three outcomes: status 0
// sends exactly the row's body, status 1 refuses with exactly the row's text, and status 2 prints
// the usage. The row with the name "taken" is the exception, since there the daemon does the
// refusing.
TEST_F(TokensTest, CreateFlagsAndChecks) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
    if (key == "GET /v1/projects") return Answer(200, kApps);
    // Has to come before the general answer for the same key below; the other way round, the taken
    // name would get a 200 and the conflict would never be exercised.
    if (key == "POST /v1/tokens" && r.body.find("\"taken\"") != std::string::npos) {
      return testfake::Catalogued(409, "QV-TOKENS-003", {{"name", "taken"}});
    }
    if (key == "POST /v1/tokens") return Answer(200, R"({"name":"x","token":"qvt_secret"})");
    return std::nullopt;
  });
  // A default-made value is JSON null. It serves twice: as the "origins" the client sends when no
  // --origin was given, and as a filler body for rows that send nothing.
  const json::Value null;
  // One command line and its outcome. Points worth knowing before adding a row: --server alone
  // gives kind "master", but with --limit it gives a scope and no kind; "4g" becomes 4096
  // megabytes; the two spellings of a.example fold into one lower-case origin; and 41 letters are
  // too many for a name.
  struct Case {
    std::vector<std::string> flags;
    int status;
    json::Value body;  // sent, for status 0
    std::string err;   // for status 1
  } cases[] = {
      {{"--name", "x"}, 0, {{"name", "x"}, {"origins", null}}, ""},
      {{"--server", "--name", "x"}, 0, {{"name", "x"}, {"origins", null}, {"kind", "master"}}, ""},
      {{"--name", "x", "--master", "--ask-first"}, 0,
       {{"name", "x"}, {"origins", null}, {"kind", "master"}, {"ask_first", true}}, ""},
      {{"--name", "x", "--server", "--limit", "deploy"}, 0, {{"name", "x"}, {"origins", null}, {"scope", "deploy"}}, ""},
      {{"--app", "shop", "--name", "x", "--app", "p3", "--scope", "full"}, 0,
       {{"name", "x"}, {"origins", null}, {"scope", "full"}, {"kind", "app"}, {"apps", {"p1", "p3"}}}, ""},
      {{"--name", "x", "--codev", "--apps", "2", "--memory", "4g"}, 0,
       {{"name", "x"}, {"origins", null}, {"kind", "codev"}, {"max_apps", 2}, {"max_memory_mb", 4096}}, ""},
      {{"--name", "x", "--codev", "--scope", "full"}, 0,
       {{"name", "x"}, {"origins", null}, {"kind", "codev"}, {"scope", "full"}}, ""},
      {{"--name", "x", "--origin", "https://A.example", "--origin", "https://a.example", "--scope", "admin",
        "--expires", "never"},
       0, {{"name", "x"}, {"origins", {"https://a.example"}}, {"scope", "admin"}, {"expires", "never"}}, ""},
      {{"--name", "a b"}, 1, null, Lines("QV-TOKENS-005")},
      {{"--name", std::string(41, 'a')}, 1, null, Lines("QV-TOKENS-005")},
      {{"--name", "x", "--origin", "https://a.example/path"}, 1, null,
       "An --origin is the start of a web page's address, like https://shop.example.com or http://127.0.0.1:3000: "
       "http or https, the host, an optional port, and nothing after it. At most 5.\n"},
      {{"--name", "x", "--origin", "https://a1.example", "--origin", "https://a2.example", "--origin",
        "https://a3.example", "--origin", "https://a4.example", "--origin", "https://a5.example", "--origin",
        "https://a6.example"},
       1, null,
       "An --origin is the start of a web page's address, like https://shop.example.com or http://127.0.0.1:3000: "
       "http or https, the host, an optional port, and nothing after it. At most 5.\n"},
      {{"--name", "x", "--master", "--scope", "read"}, 1, null, Lines("QV-TOKENS-013")},
      {{"--name", "x", "--server", "--app", "shop"}, 1, null, Lines("QV-TOKENS-013")},
      {{"--name", "x", "--codev", "--apps", "0"}, 1, null,
       "A co-dev token's --apps is a whole number (how many apps it may have) and --memory a size like 4g (memory "
       "over all its apps); it can't take --master or --app.\n"},
      {{"--name", "x", "--codev", "--apps", "two"}, 1, null,
       "A co-dev token's --apps is a whole number (how many apps it may have) and --memory a size like 4g (memory "
       "over all its apps); it can't take --master or --app.\n"},
      {{"--name", "x", "--apps", "2"}, 1, null,
       "A co-dev token's --apps is a whole number (how many apps it may have) and --memory a size like 4g (memory "
       "over all its apps); it can't take --master or --app.\n"},
      {{"--name", "x", "--codev", "--app", "shop"}, 1, null,
       "A co-dev token's --apps is a whole number (how many apps it may have) and --memory a size like 4g (memory "
       "over all its apps); it can't take --master or --app.\n"},
      {{"--name", "x", "--server", "--limit", "write"}, 1, null,
       "A --limit is read (see apps), deploy (also publish and change them) or admin (everything a token can do).\n"},
      {{"--name", "x", "--scope", "full"}, 1, null,
       "A --scope is read (see apps), deploy (also publish and change them) or admin (everything a token can do); "
       "an app or co-dev token's is read or full (everything on its apps).\n"},
      {{"--name", "x", "--app", "shop", "--scope", "admin"}, 1, null, Lines("QV-TOKENS-011")},
      {{"--name", "x", "--expires", "2d"}, 1, null,
       "An --expires is 1d, 7d, 30d, 90d or never (never: only with --scope admin).\n"},
      {{"--name", "x", "--master", "--expires", "2d"}, 1, null,
       "A full-control Server token's --expires is 1d, 7d, 30d (the default), 90d or never.\n"},
      {{"--name", "x", "--app", "Nope"}, 1, null,
       "There's no app \"Nope\" here; `quorvane status` lists your apps.\n"},
      {{"--name", "taken"}, 1, null, ""},
      // Flags that don't parse.
      {{"--name"}, 2, null, ""},
      {{"--name", "x", "--ask-first"}, 2, null, ""},
      {{"--name", "x", "--server", "--limit", "read", "--ask-first"}, 2, null, ""},
      {{"--name", "x", "--limit", "read"}, 2, null, ""},
      {{"--name", "x", "--server", "--limit", "read", "--app", "shop"}, 2, null, ""},
      {{"--name", "x", "--master", "--server", "--limit", "read"}, 2, null, ""},
      {{"--name", "x", "--master", "--master"}, 2, null, ""},
      {{"--name", "x", "--scope", "read", "--scope", "read"}, 2, null, ""},
      {{"--name", "x", "--name", "y"}, 2, null, ""},
      {{"--name", "x", "--scope"}, 2, null, ""},
      {{"--name", "x", "extra"}, 2, null, ""},
      {{"--name", "", "--master"}, 2, null, ""},
      {{"--app", "shop", "--scope", "read"}, 2, null, ""},
  };
  // The daemon is shared by all rows, so what one row sent stays recorded while the later ones
  // run.
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.flags));
    // Counted afresh for each row, because the recorded bodies pile up: a row is judged by whether
    // the count grew by one, not by its total.
    const size_t before = d.Bodies("POST /v1/tokens").size();
    std::vector<std::string> args = {"tokens", "create"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    // With --json the output is the daemon's reply as it stands, which can be compared whole. Rows
    // that should fail go without it, so that their refusal arrives as plain text on the error
    // stream.
    if (k.status == 0) args.push_back("--json");
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, k.status) << r.err;
    auto bodies = d.Bodies("POST /v1/tokens");
    if (k.status == 0) {
      // ASSERT rather than EXPECT: if nothing was sent, back() on an empty vector would be
      // undefined behaviour. A failure here leaves the test, so the rows after it don't run.
      ASSERT_EQ(bodies.size(), before + 1);
      EXPECT_EQ(bodies.back(), k.body);
      EXPECT_EQ(r.out, "{\"name\":\"x\",\"token\":\"qvt_secret\"}\n");
      continue;
    }
    // A refusal or usage error leaves standard output empty, so a script that captures the output
    // never takes an error for a token.
    EXPECT_EQ(r.out, "");
    // The size is tested first because the row {"--name"} has no flags[1] to read. This row's own
    // err is left empty and isn't compared; the error id is looked for instead.
    if (k.flags.size() == 2 && k.flags[1] == "taken") {
      EXPECT_EQ(bodies.size(), before + 1);
      EXPECT_NE(r.err.find("(QV-TOKENS-003)"), std::string::npos) << r.err;
      continue;
    }
    // Counts the create requests alone. A refused command may still have read the projects: the
    // row with "Nope" needs that list to find out that the app isn't there.
    EXPECT_EQ(bodies.size(), before);
    if (k.status == 1) {
      EXPECT_EQ(r.err, k.err);
    } else {
      // Usage errors differ in how they come about but share the usage text, so one line of it
      // stands for the whole.
      EXPECT_NE(r.err.find("tokens create --name <name> --app <app>"), std::string::npos) << r.err;
    }
  }
  // Too few words after create is a usage error too.
  auto r = RunArgs({"tokens", "create", "--master"});
  // Checked apart from the table because it lacks --name altogether, while the rows above mostly
  // break one rule each around it.
  EXPECT_EQ(r.status, 2);
}

// A clock that moves only when the code sleeps, so a wait of 90 seconds ends at once and in the
// same way on each run. The hooks hold a pointer to this object: it has to outlive the TokenPause
// it gives out and must not be moved meanwhile. Sleep and clock must be handed over together,
// since a faked sleep with the real clock would spin until the real time had passed.
struct Pauses {
  // Starts at the clock's epoch. The value itself doesn't matter, as a wait depends on differences
  // between two readings.
  std::chrono::steady_clock::time_point t{};
  int slept = 0;
  TokenPause Hooks() {
    return {[this](std::chrono::milliseconds d) {
              ++slept;
              t += d;
            },
            [this] { return t; }};
  }
};

// Takes one command through four fates of the online address: known in the create reply, appearing
// while the client looks, never appearing, and failing with an error. In each of them the token
// itself has been made, so the token is shown and the missing address changes just the
// instructions after it.
TEST_F(TokensTest, CreateShowsTheTokenOnceWithTheLinesForTheOtherComputer) {
  // This and `made` are declared before the daemon, whose handler refers to them, so they are
  // destroyed after it. Changing them between runs changes what the next run is told.
  int polls_before_address = 0;  // -1: never; -2: an error instead
  std::string made;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "POST /v1/tokens") return Answer(200, made);
    if (key == "GET /v1/projects") return Answer(200, kApps);
    if (key == "GET /v1/machine") return Answer(200, R"({"name":"box"})");
    if (key == "GET /v1/tokens") {
      if (polls_before_address == -2) {
        return Answer(200, R"({"tokens":[],"error":{"id":"QV-FRONT-001","sentence":"It can't come up."}})");
      }
      // The counter drops once per look. With 2 the first look sees 2 and the second sees 1, both
      // without an address; the third sees 0 and gets it. That look also leaves the counter at -1,
      // which means never, so it has to be set again before another run relies on it.
      if (polls_before_address == -1 || polls_before_address-- > 0) return Answer(200, R"({"tokens":[]})");
      return Answer(200,
                    R"({"tokens":[],"address":"https://box.example","tailscale_address":"https://box.ts.example","mcp_address":"https://mcp.box.example"})");
    }
    return std::nullopt;
  });
  // Calls TokensCmd itself, because RunArgs is given just the words and has no place for the pause
  // hooks. The words therefore start after "tokens". The error stream must stay empty in each run,
  // including those where the address never comes.
  auto run = [&](const std::vector<std::string>& words, Pauses& p) {
    DaemonClient dc(sock);
    std::ostringstream out, err;
    Cmd c{false, dc, -1, out, err, "tokens", {}};
    int st = TokensCmd(c, words, p.Hooks());
    EXPECT_EQ(err.str(), "");
    return std::make_pair(st, out.str());
  };
  // Kept apart from the expectation because it belongs to the full-control kind: the app token
  // further down is expected without any such paragraph.
  const std::string master_text =
      "Server token, full control: it can do everything you can do here, from anywhere, except make Server tokens "
      "with full control, answer approvals or turn the online dashboard off. It asks you first only before showing or "
      "entering the recovery key, pairing a machine, or signing a front door in or replacing its key.\n";

  // The address is known at once.
  made = R"({"name":"laptop","token":"qvt_T","kind":"master","address":"https://box.example","tailscale_address":"https://box.ts.example","origins":["https://a.example","http://127.0.0.1:3000"],"expires":"2026-03-01T10:00:00Z"})";
  Pauses p1;
  auto [st, out] = run({"create", "--name", "laptop", "--master"}, p1);
  EXPECT_EQ(st, 0);
  // No pause at all: the create reply already carried an address, so there was nothing to wait
  // for.
  EXPECT_EQ(p1.slept, 0);
  // The order matters to someone copying from the screen: what the token can do, the token, then
  // the commands that use it. The end date loses its time of day. As this reply has no separate
  // agent address, the last command falls back on the online address with /mcp added.
  EXPECT_EQ(out, "Server, full control on box. Can: Everything but approvals. Ends: 2026-03-01.\n" + master_text +
                     "\nAccess token \"laptop\" (shown only now: copy it somewhere safe):\n\n  qvt_T\n\n"
                     "Web pages on https://a.example, http://127.0.0.1:3000 may use it from a browser.\n\n"
                     "On the other computer, run this and paste the token when it asks:\n\n"
                     "  quorvane remote add box https://box.example\n\n"
                     "Or at its Tailscale address:\n\n  quorvane remote add box https://box.ts.example\n\n"
                     "Then, for Claude Code on that computer:\n\n  claude mcp add --scope user box -- quorvane mcp "
                     "--remote box\n\nFor a computer without quorvane (this puts the token in your shell history):\n\n"
                     "  claude mcp add --transport http box https://box.example/mcp --header \"Authorization: Bearer "
                     "qvt_T\"\n\nRevoke it any time with: quorvane tokens revoke laptop\n");
  // Confirms from the daemon's side that the list wasn't asked for, which the pause count alone
  // wouldn't show.
  EXPECT_EQ(d.Count("GET /v1/tokens"), 0u);

  // The address comes up on the third look; the agent address comes from the list.
  made = R"({"name":"co","token":"qvt_C","kind":"codev","scope":"full","max_apps":1,"max_memory_mb":4096})";
  // Two looks without an address and a third with one. The client pauses before each look, hence
  // three pauses below.
  polls_before_address = 2;
  Pauses p2;
  // st and out are still the variables from the first run; tie assigns the new pair to them, so
  // each check has to come before the next run.
  std::tie(st, out) = run({"create", "--name", "co", "--codev"}, p2);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(p2.slept, 3);
  // Compares the first line alone, newline included. It shows how limits are worded: max_apps 1
  // gives the singular "1 app", and 4096 megabytes become "4 GB".
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "App, co-developer: makes and runs its own apps (at most 1 app, 4 GB memory) on box. Can: Everything on "
            "its apps. Ends: Never.\n");
  EXPECT_NE(out.find("claude mcp add --transport http box https://mcp.box.example/mcp"), std::string::npos) << out;

  // It never comes up: the text ends with the placeholder after 90 seconds of looking.
  made = R"({"name":"co","token":"qvt_C","kind":"app","scope":"read","apps":[{"id":"p1","name":"Shop"}]})";
  polls_before_address = -1;
  Pauses p3;
  std::tie(st, out) = run({"create", "--name", "co", "--scope", "read", "--app", "p1"}, p3);
  EXPECT_EQ(st, 0);
  // 90 seconds of looking in 45 pauses comes to one look every two seconds; changing either the
  // limit or the interval changes this number.
  EXPECT_EQ(p3.slept, 45);
  // The app was given as its id p1 but is shown by name. With no address to print, the command
  // carries the placeholder <address>, while the machine's name is still filled in.
  EXPECT_EQ(out, "App: Shop, read. Can: See only. Ends: Never.\n\nAccess token \"co\" (shown only now: copy it "
                 "somewhere safe):\n\n  qvt_C\n\nThis computer's online address is going up; check again in a minute "
                 "with: quorvane tokens\nOnce it is, on the other computer run: quorvane remote add box <address>, and "
                 "paste the token when it asks.\n");

  // An error ends the waiting.
  polls_before_address = -2;
  Pauses p4;
  std::tie(st, out) = run({"create", "--name", "co", "--scope", "read", "--app", "p1"}, p4);
  // One pause, then the look that returns the error: the client doesn't use up the rest of the 90
  // seconds. The status is still 0 in the sibling test below, since the token exists.
  EXPECT_EQ(p4.slept, 1);
  EXPECT_TRUE(out.ends_with("This computer's online address isn't up yet: It can't come up. (QV-FRONT-001)\nOnce it "
                            "is, on the other computer run: quorvane remote add box <address>, and paste the token "
                            "when it asks.\n"))
      << out;
}

// The id of the online address's error is the daemon's text: it is shown
// cleaned, as its sentence is.
TEST_F(TokensTest, CreateCleansTheIdOfTheAddressError) {
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "POST /v1/tokens") {
      return Answer(200, R"({"name":"co","token":"qvt_C","kind":"app","scope":"read","apps":[{"id":"p1","name":"Shop"}]})");
    }
    if (key == "GET /v1/projects") return Answer(200, kApps);
    if (key == "GET /v1/machine") return Answer(200, R"({"name":"box"})");
    if (key == "GET /v1/tokens") {
      return Answer(200, R"({"tokens":[],"error":{"id":"QV-FRONT-001\u001b]0;owned\u0007","sentence":"It can't come up."}})");
    }
    return std::nullopt;
  });
  DaemonClient dc(sock);
  std::ostringstream out, err;
  Cmd c{false, dc, -1, out, err, "tokens", {}};
  Pauses p;
  EXPECT_EQ(TokensCmd(c, {"create", "--name", "co", "--scope", "read", "--app", "p1"}, p.Hooks()), 0);
  // Just the two control characters disappear. The printable characters between them, "]0;owned",
  // stay, so the id is shown altered and not dropped.
  EXPECT_NE(out.str().find("This computer's online address isn't up yet: It can't come up. (QV-FRONT-001]0;owned)\n"),
            std::string::npos)
      << out.str();
}

// Follows the tokens commands other than create: the table, the empty list, the JSON form,
// revoking by name, the tokens an update revoked, and wrong words. The daemon reads `list` by
// reference, so assigning to it changes the next answer.
TEST_F(TokensTest, ListRevokeAndRevoked) {
  std::string list;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/tokens") return Answer(200, list);
    // The space in the name must arrive percent-encoded; a raw one wouldn't match this key and the
    // revoke would fail.
    if (key == "DELETE /v1/tokens/laptop%201") return Answer(200, "{}");
    // No path names a token called "..": the query does.
    if (key == "DELETE /v1/tokens?name=..") return Answer(204, "");
    if (key == "GET /v1/tokens/revoked") {
      return Answer(200, R"({"to":"1.0.13","items":[{"name":"ci","what":"Server token","scope":"admin","minter":"a token"}]})");
    }
    if (key == "POST /v1/tokens/revoked/dismiss") return Answer(200, "{}");
    return std::nullopt;
  });
  // Each row covers a different rule. An oauth token is listed under Server or App by its "via";
  // an empty kind with a scope is a limited Server token; a client_id that is a web address is
  // shown as its host, without port or path, and one that isn't, like tool-1, as "a connected
  // app".
  list = R"({"tokens":[
    {"name":"zoë","kind":"master","ask_first":true,"last_used":"2026-01-02T03:04:05Z"},
    {"name":"agent","kind":"oauth","via":"app","scope":"deploy","client":"Claude","client_id":"https://claude.example:8443/x","apps":[{"id":"p1","name":"Shop"}]},
    {"name":"web","kind":"","scope":"read","origins":["https://a.example"],"expires":"2026-05-06T00:00:00Z"},
    {"name":"co","kind":"codev","scope":"full","max_apps":3,"made_by":"zoë"},
    {"name":"bot","kind":"oauth","via":"master","client":"Tool","client_id":"tool-1"}],
    "address":"https://box.example","tailscale_address":"https://box.ts.example"})";
  auto r = RunArgs({"tokens"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both tables use the same column widths, so the long co-developer text in the second also
  // widens the first. "zoë" is padded as three characters although it takes four bytes in UTF-8;
  // padding by bytes would shift its row one column to the left.
  EXPECT_EQ(r.out,
            "Server\n"
            "NAME   ACCESS                                                           CAN                       LAST USED         ENDS\n"
            "zoë    Server, full control                                             Everything but approvals  2026-01-02 03:04  Never\n"
            "  made on this computer · asks first\n"
            "web    Server, limited to read                                          See only                  Not yet           2026-05-06\n"
            "  web pages on https://a.example may use it\n"
            "bot    Server, full control                                             Everything but approvals  Not yet           Never\n"
            "  Tool (says it is), a connected app\n"
            "\n"
            "App\n"
            "NAME   ACCESS                                                           CAN                       LAST USED         ENDS\n"
            "agent  App: Shop, deploy                                                Publish and change        Not yet           Never\n"
            "  Claude (says it is), signed in from claude.example\n"
            "co     App, co-developer: makes and runs its own apps (at most 3 apps)  Everything on its apps    Not yet           Never\n"
            "  made by zoë\n"
            "They work at https://box.example\nAlso at: https://box.ts.example\n");

  list = R"({"tokens":[],"error":{"id":"QV-FRONT-001","sentence":"It can't come up."}})";
  r = RunArgs({"tokens", "list"});
  // With no tokens the text is the hint alone, and the address error in the reply isn't mentioned;
  // the JSON form below keeps it.
  EXPECT_EQ(r.out, "No tokens yet. Make one for another computer with: quorvane tokens create --name laptop\n");
  r = RunArgs({"tokens", "--json"});
  // The expected text is parsed and written out again, so spacing and key order follow the same
  // writer as the command's output.
  EXPECT_EQ(r.out, json::Marshal(*json::ParseStrict(list)) + "\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"tokens", "revoke", "laptop 1"}, 0, "Token \"laptop 1\" is revoked: it no longer works anywhere.\n", ""},
      {{"tokens", "revoke", "gone"}, 1, "", "There is no token named \"gone\". See them with: quorvane tokens\n"},
      {{"tokens", "revoke", ".."}, 0, "Token \"..\" is revoked: it no longer works anywhere.\n", ""},
      {{"tokens", "revoked"}, 0,
       "Revoked at the upgrade to 1.0.13 (only this server's admin makes these now):\n  Server token \"ci\" (admin), "
       "made by a token\nMake again what you want with `quorvane tokens create`.\n",
       ""},
      {{"tokens", "revoked", "--dismiss"}, 0,
       "Done: status no longer mentions them. `quorvane tokens revoked` still lists them.\n", ""},
      {{"--json", "tokens", "revoked", "--dismiss"}, 0, "{\"dismissed\":true}\n", ""},
  };
  for (const auto& k : cases) {
    auto got = RunArgs(k.args);
    EXPECT_EQ(got.status, k.status) << ::testing::PrintToString(k.args);
    EXPECT_EQ(got.out, k.out) << ::testing::PrintToString(k.args);
    EXPECT_EQ(got.err, k.err) << ::testing::PrintToString(k.args);
  }
  // Two, from the text row and the --json row: both forms really have to reach the daemon. Listing
  // the revoked tokens without --dismiss adds nothing here.
  EXPECT_EQ(d.Count("POST /v1/tokens/revoked/dismiss"), 2u);
  // In JSON mode the daemon's refusal is the answer, without a second look.
  const size_t looks = d.Count("GET /v1/tokens");
  auto gone = RunArgs({"--json", "tokens", "revoke", "gone"});
  EXPECT_EQ(gone.status, 1);
  // In JSON mode the error is written to standard output, where the caller reads its result, and
  // the exit status remains 1.
  EXPECT_NE(gone.out.find("\"id\":\"QV-MACHINE-003\""), std::string::npos) << gone.out;
  EXPECT_EQ(d.Count("GET /v1/tokens"), looks);
  // Only the first entry spells out its type, which is enough for the compiler to deduce the list;
  // the others convert to it. They cover an extra word, a missing name, an unknown flag and an
  // unknown command.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"tokens", "list", "x"},
                                              {"tokens", "revoke"},
                                              {"tokens", "revoked", "--all"},
                                              {"tokens", "frob"}}) {
    auto got = RunArgs(bad);
    EXPECT_EQ(got.status, 2) << ::testing::PrintToString(bad);
    EXPECT_EQ(got.out, "");
  }
}

// `domain approve --tunnel` posts the tunnel's name to the move endpoint. An empty list of names
// is a success that changed nothing, whereas a tunnel the daemon has no answer for ends in an
// error.
TEST_F(TokensTest, DomainMoveHere) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
    if (key == "POST /v1/domains/move" && r.body.find("gone-box") != std::string::npos) {
      return Answer(200, R"({"tunnel":"gone-box","names":[]})");
    }
    return std::nullopt;
  });
  auto r = RunArgs({"domain", "approve", "--tunnel", "gone-box"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No names here point at tunnel gone-box. Nothing changed.\n");
  r = RunArgs({"domain", "approve", "--tunnel", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-MACHINE-003)"), std::string::npos) << r.err;
  // Both requests are recorded, the refused one too, so this shows that the client passes the name
  // on without judging it.
  EXPECT_EQ(d.Bodies("POST /v1/domains/move"),
            (std::vector<json::Value>{{{"tunnel", "gone-box"}}, {{"tunnel", "other"}}}));
}

}  // namespace
}  // namespace qv::client
