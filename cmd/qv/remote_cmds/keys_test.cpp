// keys, git-token and health against another server over HTTPS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/io.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/tls_test_server.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::Reply;
using testing::Seen;
using testing::TLSServer;
namespace json = base::json;

// Written out in full rather than taken from UsageOf, so a change in the wording, or a command
// that loses its usage, fails a test.
const std::string kKeysUsage =
    "usage: quorvane keys list | keys set <NAME> [--public] | keys remove <NAME>   (each may add --app <app> and --to "
    "<name>; the value is asked for, or read from stdin, never put on the command line)\n";
const std::string kGitUsage =
    "usage: quorvane git-token add <host> --app <app> | git-token list | git-token remove --app <app>   (each may end "
    "with --to <name>)\n";

// Runs the real command line in this process against a local HTTPS server that answers from a
// fixed table. The server keeps what it received, so a test can check the requests as well as the
// output and status.
class SharedFamilies : public ::testing::Test {
 protected:
  // The variable is set before Save so that the remote "s" is stored in the temporary folder and
  // not among the settings of whoever runs the tests. Its token "tok" is what the tests later look
  // for in the authorization header.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    ASSERT_TRUE(Save({Remote{"s", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"}}));
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  struct Ran {
    int status;
    std::string out, err;
  };
  // Each run gets a new CLI and new streams, so nothing carries over between cases except what the
  // server has recorded. Without input, stdin_fd keeps its default.
  Ran Run(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    std::ostringstream out, err;
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    // The test server's own certificate is handed to the transport, since no public authority
    // signed it.
    cli.http = NewHTTPSTransport({cert.cert_pem});
    // Declared outside the block because the CLI gets only the descriptor's number; closing it
    // before Dispatch would leave the CLI nothing to read.
    base::Fd in;
    if (input) {
      // A file rather than a pipe: a value may be larger than a pipe holds.
      const std::string path = tmp / "stdin";
      // Written through one descriptor and read through another, so that reading starts at the
      // first byte.
      base::Fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      EXPECT_TRUE(base::WriteAll(w.Get(), *input));
      in = base::Fd(::open(path.c_str(), O_RDONLY));
      cli.stdin_fd = in.Get();
    }
    // Added to every command, so all cases go to the test server and the expected texts say "on
    // s".
    args.push_back("--to");
    args.push_back("s");
    auto o = cli.Dispatch(args);
    EXPECT_TRUE(o.handled);
    return {o.status, out.str(), err.str()};
  }
  // The requests after the app lookup, as "METHOD target body".
  std::vector<std::string> Calls(size_t from) {
    // from is the number of requests seen before the run. Every GET of /v1/projects is left out,
    // which is why the git-token list cases expect no calls although they do fetch that list.
    std::vector<std::string> got;
    auto seen = srv.Requests();
    for (size_t i = from; i < seen.size(); ++i) {
      if (seen[i].method == "GET" && seen[i].target == "/v1/projects") continue;
      got.push_back(seen[i].method + " " + seen[i].target + (seen[i].body.empty() ? "" : " " + seen[i].body));
    }
    return got;
  }

  // Blog (p1) has no git token and Shop (p2) has one. Shop's name holds an escape character, which
  // must not reach the terminal but must survive in --json.
  Reply Answer(const Seen& s) {
    const std::string k = s.method + " " + s.target;
    if (k == "GET /v1/projects") {
      return {200, {}, R"({"projects":[{"id":"p1","name":"Blog"},
        {"id":"p2","name":"Shop\u001b[2J","git_token":{"host":"github.com","added":"2026-03-01T10:20:00Z"}}]})"};
    }
    if (k == "GET /v1/projects/p1/keys") {
      return {200, {}, R"({"keys":[{"name":"API_KEY","scope":"private","set":true},
        {"name":"URL","scope":"public","set":false}]})"};
    }
    // A null list instead of an empty one, for the branch in Keys that turns it into an array.
    if (k == "GET /v1/projects/p2/keys") return {200, {}, R"({"keys":null})"};
    // Has to stand before the general PUT below, whose prefix would match this target too.
    if (k == "PUT /v1/projects/p1/keys/OLD") {
      return {200, {}, R"({"pending_approval":{"id":"ask_0123456789abcdef0123","action":"key.public"}})"};
    }
    if (s.method == "PUT" && s.target.starts_with("/v1/projects/p1/keys/")) return {200, {}, R"({"scope":"x"})"};
    if (k == "DELETE /v1/projects/p1/keys/A_1") return {204, {}, ""};
    // This 404 has a catalogued id and a sentence, which the user sees as they are. The one for
    // p1's git token below is plain text, so both kinds of refusal are covered.
    if (k == "DELETE /v1/projects/p1/keys/GONE") {
      return {404, {}, R"({"id":"QV-KEYS-008","sentence":"Blog has no key GONE."})"};
    }
    if (k == "PUT /v1/projects/p1/git-token") return {204, {}, ""};
    if (k == "DELETE /v1/projects/p2/git-token") return {204, {}, ""};
    if (k == "DELETE /v1/projects/p1/git-token") return {404, {}, "not found"};
    // Both fields are read when the request comes in, so a test can change them between two runs.
    if (k == "GET /v1/health") return {health_status, {}, health_body};
    if (k == "GET /v1/projects/p1/health") {
      return {200, {}, R"({"range":"24h","app":{"name":"Blog","size_line":"512 MB, 1 CPU",
        "now":{"cpu_pct":3.4,"memory_mb":120},"peaks_24h":{"cpu_pct":55.5,"memory_mb":300.4}}})"};
    }
    // Any request the table doesn't know gets an error, so an unexpected call makes a case fail
    // instead of passing unseen.
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"x"})"};
  }

  qv::testing::TempDir tmp{"qv-keys"};
  testing::Cert cert = testing::MakeCert();
  int health_status = 200;
  std::string health_body = "{}";
  // Kept last on purpose: members are built in order and destroyed in reverse, so the certificate
  // and the health fields exist before the server starts and outlive it.
  TLSServer srv{cert, [this](const Seen& s) { return Answer(s); }};
};

// Each case gives the words, the input, and everything that must come of them: status, both
// streams and the requests beyond the app lookup. An empty list of calls in a failing case shows
// that the mistake was caught before anything was changed.
TEST_F(SharedFamilies, KeysAndGitTokens) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string out;
    std::vector<std::string> calls;
    // Empty unless a case sets it, so a command that should be silent on the error stream is
    // checked for that too.
    std::string err = "";
  } cases[] = {
      {{"keys", "list", "--app", "blog"}, {}, 0, "API_KEY  private\nURL  public  (not set)\n",
       {"GET /v1/projects/p1/keys"}},
      {{"--json", "keys", "list", "--app", "p2"}, {}, 0, "{\"keys\":[]}\n", {"GET /v1/projects/p2/keys"}},
      {{"keys", "list", "--app", "p2"}, {}, 0, "Shop[2J has no keys on s. Add one with: quorvane keys set <NAME>\n",
       {"GET /v1/projects/p2/keys"}},
      {{"keys", "set", "A_1", "--public", "--app", "blog"}, "line one\nline two\r\n", 0,
       "Saved A_1 (public) for Blog on s. A running app restarts to use it.\n",
       {R"(PUT /v1/projects/p1/keys/A_1 {"scope":"public","value":"line one\nline two"})"},
       "Value for A_1 (it isn't shown here): \n"},
      {{"--json", "keys", "set", "B", "--app", "x", "--app", "blog"}, "v\n\n", 0,
       "{\"scope\":\"private\",\"set\":\"B\"}\n", {R"(PUT /v1/projects/p1/keys/B {"scope":"private","value":"v\n"})"},
       "Value for B (it isn't shown here): \n"},
      {{"keys", "set", "OLD", "--public", "--app", "blog"}, "v", 0,
       "Making OLD public needs approval: run `quorvane approve ask_0123456789abcdef0123` on s.\n",
       {R"(PUT /v1/projects/p1/keys/OLD {"scope":"public","value":"v"})"}, "Value for OLD (it isn't shown here): \n"},
      {{"--json", "keys", "set", "OLD", "--app", "blog"}, "v", 0,
       "{\"pending_approval\":{\"id\":\"ask_0123456789abcdef0123\",\"action\":\"key.public\"}}\n",
       {R"(PUT /v1/projects/p1/keys/OLD {"scope":"private","value":"v"})"}, "Value for OLD (it isn't shown here): \n"},
      {{"keys", "set", "EMPTY", "--app", "blog"}, {}, 1, "", {},
       "Value for EMPTY (it isn't shown here): \nThe value is empty. Nothing was saved.\n"},
      {{"keys", "set", "1ABC", "--app", "blog"}, "v", 1, "", {},
       "Use letters, digits and _ for a key's name, not starting with a digit. Nothing was saved.\n"},
      {{"keys", "remove", "A_1", "--app", "blog"}, {}, 0, "Removed A_1 from Blog on s.\n",
       {"DELETE /v1/projects/p1/keys/A_1"}},
      {{"--json", "keys", "remove", "A_1", "--app", "blog"}, {}, 0, "{\"removed\":\"A_1\"}\n",
       {"DELETE /v1/projects/p1/keys/A_1"}},
      {{"keys", "remove", "GONE", "--app", "blog"}, {}, 1, "", {"DELETE /v1/projects/p1/keys/GONE"},
       "Blog has no key GONE. (QV-KEYS-008)\n"},
      {{"keys", "remove", "a-b", "--app", "blog"}, {}, 1, "", {},
       "Use letters, digits and _ for a key's name, not starting with a digit. Nothing was changed.\n"},
      // Unknown first word with two words: noticed after the app lookup.
      {{"keys", "frob", "X", "--app", "nope"}, {}, 1, "", {},
       "There's no app \"nope\" on s; `quorvane status --to s` lists them.\n"},
      {{"keys", "frob", "X", "--app", "blog"}, {}, 2, "", {}, kKeysUsage},

      {{"git-token"}, {}, 0, "Shop[2J  github.com  added ", {}},
      {{"--json", "git-token", "list"}, {}, 0,
       "{\"git_tokens\":[{\"app\":\"Shop\\u001b[2J\",\"id\":\"p2\",\"host\":\"github.com\",\"added\":\"2026-03-01T10:20:"
       "00Z\"}]}\n",
       {}},
      {{"git-token", "add", "HTTPS://GitHub.com:443/me/repo.git", "--app", "blog"}, "ghp_secret\n", 0,
       "Saved the git token for github.com to Blog on s. Only Blog fetches with it; it isn't shown again.\n",
       {R"(PUT /v1/projects/p1/git-token {"host":"github.com","token":"ghp_secret"})"},
       "Paste the access token for github.com (it isn't shown here): \n"},
      {{"--json", "git-token", "add", "git.example.org:8443", "--app", "blog"}, "t\n", 0,
       "{\"added\":\"git.example.org:8443\",\"app\":\"p1\"}\n",
       {R"(PUT /v1/projects/p1/git-token {"host":"git.example.org:8443","token":"t"})"},
       "Paste the access token for git.example.org:8443 (it isn't shown here): \n"},
      {{"git-token", "add", "github.com", "--app", "BLOG"}, {}, 1, "", {},
       "Paste the access token for github.com (it isn't shown here): \nThere's no terminal here to paste the access "
       "token. Run this in a terminal, or pass it in from a file: `quorvane git-token add github.com --app BLOG --to "
       "s < token.txt`. Nothing changed.\n"},
      {{"git-token", "add", "github.com", "--app", "blog"}, "has blank\n", 1, "", {},
       "Paste the access token for github.com (it isn't shown here): \nUse a host name like github.com, and a token "
       "without spaces. (QV-GIT-007)\n"},
      {{"git-token", "add", "ssh://github.com/x", "--app", "blog"}, {}, 1, "", {},
       "Use a host name like github.com, and a token without spaces. (QV-GIT-007)\n"},
      {{"git-token", "add", "github.com"}, {}, 1, "", {},
       "Git tokens belong to an app now. Add it to the app that needs it: `quorvane git-token add github.com --app <app>`. "
       "Nothing changed. (QV-GIT-011)\n"},
      {{"git-token", "remove", "gitlab.com", "--app", "p2"}, {}, 0, "Removed Shop[2J's git token on s.\n",
       {"DELETE /v1/projects/p2/git-token"}},
      {{"--json", "git-token", "remove", "--app", "p2"}, {}, 0, "{\"removed\":\"p2\"}\n",
       {"DELETE /v1/projects/p2/git-token"}},
      {{"git-token", "remove", "--app", "blog"}, {}, 1, "", {"DELETE /v1/projects/p1/git-token"},
       "Blog has no git token on s.\n"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    // The server's record grows across all cases, so each one notes where its own requests begin.
    size_t before = srv.Requests().size();
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << what << r.err;
    // The line ends in a time shown in the local zone, which differs between machines; only the
    // text before it is compared.
    if (c.args[0] == "git-token" && c.args.size() == 1) {
      EXPECT_TRUE(r.out.starts_with(c.out)) << what << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << what;
    }
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(Calls(before), c.calls) << what;
    // Covers the whole record, app lookups included: no request may go out without the remote's
    // token.
    for (const auto& s : srv.Requests()) EXPECT_EQ(s.headers.at("authorization"), "Bearer tok");
  }
}

// The words here are wrong in shape, so they must be refused before the app lookup. "keys remove A
// --public" scans well but only set may be public; "git-token list --app x" isn't a list because
// of the app, and is neither add nor remove.
TEST_F(SharedFamilies, UsageErrorsSendNothing) {
  const std::vector<std::vector<std::string>> keys = {
      {"keys"},         {"keys", "list", "--public"}, {"keys", "set"},          {"keys", "remove"},
      {"keys", "list", "extra"}, {"keys", "--bogus"}, {"keys", "remove", "A", "--public"},
      {"keys", "set", "A", "B"}, {"keys", "list", "--app"}, {"keys", "frob"},
  };
  const std::vector<std::vector<std::string>> git = {
      {"git-token", "list", "--app", "x"}, {"git-token", "--app", "x"}, {"git-token", "remove"},
      {"git-token", "add", "--app", "x"}, {"git-token", "add", "a", "b", "--app", "x"}, {"git-token", "-v"},
  };
  for (const auto& [cases, usage] : {std::pair{keys, kKeysUsage}, std::pair{git, kGitUsage}}) {
    for (const auto& args : cases) {
      size_t before = srv.Requests().size();
      auto r = Run(args);
      EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
      EXPECT_EQ(r.err, usage) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, "");
      // Compares the raw count, not Calls, because Calls would hide a lookup of the app.
      EXPECT_EQ(srv.Requests().size(), before) << ::testing::PrintToString(args);
    }
  }
  // Two words and an option word both miss Health's one-app branch and fall to its usage.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"health", "a", "b"}, {"health", "-v"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "usage: quorvane health [<app>]   (this server's health, or one app's; with --to <name>: there)\n");
  }
}

// Tests both sides of the limit: 65536 bytes go through whole and 65537 are refused. Neither ends
// in a newline, so the sizes are exact.
TEST_F(SharedFamilies, PipedValueLimits) {
  std::string exact(65536, 'x'), over(65537, 'x');
  auto r = Run({"keys", "set", "BIG", "--app", "blog"}, exact);
  EXPECT_EQ(r.status, 0) << r.err;
  auto sent = json::ParseStrict(srv.Requests().back().body);
  ASSERT_TRUE(sent);
  // The size is taken from what the server received, which would show a value cut short on the
  // way.
  EXPECT_EQ((*sent)["value"].get<std::string>().size(), 65536u);

  size_t before = srv.Requests().size();
  r = Run({"keys", "set", "BIG", "--app", "blog"}, over);
  EXPECT_EQ(r.status, 1);
  // Only the end is compared because the prompt comes first on the same stream.
  EXPECT_TRUE(r.err.ends_with("That value is too long (64 KB at most). Nothing was saved.\n")) << r.err;
  // The app lookup did go out, since it comes before the value is read; Calls leaves it aside, and
  // no PUT may follow.
  EXPECT_EQ(Calls(before), std::vector<std::string>{});
}

TEST_F(SharedFamilies, Health) {
  // Each gap in this answer drives a branch: no temperature now but one in the peaks, an empty
  // allocated line, a website without services, an app with no CPU figure yet, and one with no
  // "now" at all. The bell character in the name must vanish from the printed line.
  health_body = R"({"name":"box\u0007","range":"24h","apps_fit":3,
    "machine":{"now":{"cpu_pct":12.5,"memory_used_mb":3072,"memory_total_mb":8192,"disk_used_mb":2048,
                      "disk_free_mb":102400},
               "peaks_24h":{"cpu_pct":97.6,"memory_used_mb":6144.4,"temp_c":71.2}},
    "fit_line":"About 3 more apps of 512 MB fit.","allocated_line":"",
    "apps":[{"name":"Blog","website":true,"size":{"services":[]},"size_line":"a website"},
            {"name":"Shopfront","size":{"services":["web"]},"size_line":"512 MB","now":{"memory_mb":99}},
            {"name":"Api","size_line":"1 GB"}]})";
  auto r = Run({"health"});
  EXPECT_EQ(r.status, 0) << r.err;
  // "Shopfront" is the widest name with 9 characters, so "Blog" is padded with 5 spaces before the
  // two that part the columns. The figures also pin the rounding: 12.5 gives 12%, 97.6 gives 98%,
  // and 6144.4 MB gives 6.0 GB.
  EXPECT_EQ(r.out,
            "box now: CPU 12% · memory 3.0 of 8.0 GB · disk 2.0 GB used, 100.0 GB free · temperature: no sensor (usual "
            "on a cloud server)\n"
            "  Highest in the last 24 hours: CPU 98% · memory 6.0 GB · 71 °C\n"
            "  About 3 more apps of 512 MB fit.\n"
            "Apps and websites (CPU: share of this machine; memory: with the app's workers, Postgres and Redis):\n"
            "  Blog       a website\n"
            "  Shopfront  512 MB\n"
            "             now CPU in a minute · memory 99 MB\n"
            "  Api        1 GB\n"
            "             now not running\n");
  r = Run({"--json", "health"});
  // Both sides are parsed first, so spacing doesn't matter, but every field must come through, the
  // raw name included.
  EXPECT_EQ(json::ParseStrict(r.out).value(), json::ParseStrict(health_body).value());

  // The opposite gaps: no reading of the machine, no apps, and an empty fit line, which still
  // prints its two spaces.
  health_body = R"({"name":"box","machine":{},"fit_line":"","allocated_line":"2 of 4 GB are allotted."})";
  r = Run({"health"});
  EXPECT_EQ(r.out,
            "box: not read yet; Quorvane reads this machine once a minute.\n  \n  2 of 4 GB are allotted.\n");

  r = Run({"health", "blog"});
  EXPECT_EQ(r.out,
            "Blog now: CPU 3% · memory 120 MB\n"
            "  Allocated: 512 MB, 1 CPU\n"
            "  Highest in the last 24 hours: CPU 56% · memory 300 MB\n"
            "  CPU is the app's share of this machine; memory counts its workers, Postgres and Redis too.\n");
  // Shows that "blog" was turned into the id p1 before the request was made.
  EXPECT_EQ(srv.Requests().back().target, "/v1/projects/p1/health");

  // An app token may not read the whole server; a catalogued 403 passes
  // through as it is.
  health_status = 403;
  // Without an id this is a bare refusal, so Health puts its own hint in place of "forbidden".
  health_body = R"({"sentence":"forbidden"})";
  r = Run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Only a Server token reads the whole server's health on s from another computer; your app's: `quorvane "
            "health <app> --to s`.\n");
  // The same status with a catalogued id must keep that id and not become the hint.
  health_body = R"({"id":"QV-MACHINE-003","sentence":"no"})";
  r = Run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-MACHINE-003)"), std::string::npos) << r.err;
}

// Port 443 is dropped because https implies it, while 8443 stays. Single names, IP addresses,
// other schemes and an address with a user in it all give nothing.
TEST(GitHost, Forms) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"github.com", "github.com"},
      {"  GitHub.COM ", "github.com"},
      {"git.example.org:8443", "git.example.org:8443"},
      {"git.example.org:443", "git.example.org"},
      {"HTTPS://GitHub.com:443/me/repo", "github.com"},
      {"https://gitlab.com", "gitlab.com"},
      {"http://github.com/x", std::nullopt},
      {"ssh://github.com", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"github", std::nullopt},
      {"https://user@github.com/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GitHost(in), want) << in;
}

// Tests the length at 128 and 129. "Ä" stands for letters outside ASCII: in UTF-8 its first byte
// is above 0x7F.
TEST(KeyName, Pattern) {
  EXPECT_TRUE(KeyNameOK("A_1"));
  EXPECT_TRUE(KeyNameOK("_x"));
  EXPECT_TRUE(KeyNameOK(std::string(128, 'K')));
  EXPECT_FALSE(KeyNameOK(std::string(129, 'K')));
  for (const char* bad : {"", "1ABC", "A-B", "A B", "Ä"}) EXPECT_FALSE(KeyNameOK(bad)) << bad;
}

}  // namespace
}  // namespace qv::remotes
