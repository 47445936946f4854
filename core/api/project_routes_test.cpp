/*
 * Drives the routes for adding an app and for its git token through a running test server, with a
 * fake backend that records what reaches it. The table cases go through one helper that sends a
 * request and compares the status, the id in the answer and the exact list of backend calls, so a
 * case that expects no call also shows that the refusal came before the backend. The token tests
 * share the fake's token field and the audit log, so the order of their requests matters. The log
 * is read at the end, once the changes have been made.
 */
#include <gtest/gtest.h>

#include "core/api/git.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// Stands in for the daemon: each override notes its name and arguments as one string in calls. The
// token field is the only state of its own; the get and the delete read it, while the set just
// records its arguments and leaves it as it was.
class AddBackend : public testing::FakeBackend {
 public:
  std::optional<AppGitToken> token;
  R<Project> AddProject(const Ctx&, const Json& req) override {
    // The request is recorded as its JSON text, so the cases also pin the key order and which
    // empty members are left out.
    calls.push_back("AddProject " + base::json::Marshal(req));
    return Project{.id = "p9", .name = "blog"};
  }
  R<std::optional<AppGitToken>> GetAppGitToken(const Ctx&, const std::string& id) override {
    calls.push_back("GetAppGitToken " + id);
    // Only p1 is known to this method, so the p2 request in GitTokenRoutes gets its 404 from here.
    if (id != "p1") return ErrNotFound;
    return token;
  }
  St SetAppGitToken(const Ctx&, const std::string& id, const std::string& host, const std::string& tok) override {
    calls.push_back("SetAppGitToken " + id + " " + host + " " + tok);
    return base::Ok();
  }
  St DeleteAppGitToken(const Ctx&, const std::string& id) override {
    calls.push_back("DeleteAppGitToken " + id);
    // A missing token is reported as a wrapped ErrNotFound, which the test below expects to come
    // out as a 404 after the backend was called.
    if (!token) return base::Wrap(ErrNotFound, "no token");
    token.reset();
    return base::Ok();
  }
};

class ProjectRoutesTest : public testing::ServerTest {
 protected:
  // The id is an error id for a refusal, the app's id for an added app, and empty for an answer
  // that has neither. An empty call means the backend must not have been reached.
  void Check(const char* what, const base::Context& ctx, const std::string& method, const std::string& target,
             const std::string& body, int status, const std::string& id, const std::string& call) {
    SCOPED_TRACE(what);
    // Leftover calls of an earlier request would fail the exact comparison below, as the fixture
    // keeps one backend for the whole test.
    b.calls.clear();
    MemExchange w = Call(method, target, ctx, body);
    EXPECT_EQ(w.status(), status) << w.body();
    EXPECT_EQ(w.id(), id) << w.body();
    EXPECT_EQ(b.calls, call.empty() ? std::vector<std::string>{} : std::vector<std::string>{call});
  }
  AddBackend b;
};

TEST_F(ProjectRoutesTest, AddChecksInOrder) {
  StartWith(BaseConfig(&b));
  // This grant has full scope but the kind "app". A path from it is still refused, because the
  // route looks at the kind and not at the scope.
  auto app_token = WithGrant(As(1000, "token:site"), Grant{.scope = "full", .kind = "app", .apps = {"p1"}});
  auto codev = WithGrant(As(1000, "token:cd"), Grant{.kind = "codev", .codev = "c1"});
  // 32 characters from the hex range, the one length the route takes for from_machine.
  const std::string machine(32, 'a');
  // Most bodies break a single rule, so a wrong status points at one check. The accepted ones show
  // the JSON handed on, with members in the order of the AddRequest record rather than of the
  // body.
  struct {
    const char* what;
    base::Context ctx;
    std::string body;
    int status;
    std::string id;  // "p9" is the added app's view
    std::string call;
  } cases[] = {
      {"bad body", As(1000), "{", 400, "QV-MACHINE-003", ""},
      {"path and git link", As(1000), R"({"path":"/a","git_url":"https://example.org/a"})", 400, "QV-MACHINE-003", ""},
      {"no source", As(1000), R"({"name":"x"})", 400, "QV-MACHINE-003", ""},
      {"empty app", As(1000), R"({"empty":true,"name":"blog"})", 200, "p9", R"(AddProject {"name":"blog","empty":true})"},
      {"empty app without a name", As(1000), R"({"empty":true})", 400, "QV-MACHINE-003", ""},
      {"empty app into another", As(1000), R"({"empty":true,"name":"b","into":"p1"})", 400, "QV-MACHINE-003", ""},
      {"empty app with a source", As(1000), R"({"empty":true,"name":"b","upload_id":"u"})", 400, "QV-MACHINE-003",
       ""},
      {"ref without a git link", As(1000), R"({"upload_id":"u","ref":"main"})", 400, "QV-MACHINE-003", ""},
      {"relative path", As(1000), R"({"path":"site"})", 400, "QV-MACHINE-003", ""},
      {"on_exists word", As(1000), R"({"upload_id":"u","on_exists":"replace"})", 400, "QV-MACHINE-003", ""},
      {"from a machine without an upload", As(1000),
       R"({"path":"/a","from_machine":")" + machine + R"(","from_path":"/src"})", 400, "QV-MACHINE-003", ""},
      {"machine id not hex", As(1000), R"({"upload_id":"u","from_machine":"ABC","from_path":"/src"})", 400,
       "QV-MACHINE-003", ""},
      {"from a machine", As(1000), R"({"upload_id":"u","from_machine":")" + machine + R"(","from_path":"/src"})", 200,
       "p9", R"(AddProject {"upload_id":"u","from_machine":")" + machine + R"(","from_path":"/src"})"},
      {"bad link", As(1000), R"({"git_url":"http://example.org/a"})", 422, "QV-GIT-001", ""},
      {"bad ref", As(1000), R"({"git_url":"https://example.org/a","ref":"-x"})", 422, "QV-GIT-004", ""},
      {"git link", As(1000), R"({"git_url":"https://Example.org/a.git","ref":"v1"})", 200, "p9",
       R"(AddProject {"git_url":"https://Example.org/a.git","ref":"v1"})"},
      {"path from an app token", app_token, R"({"path":"/home/ann/site"})", 403, "QV-MACHINE-003", ""},
      {"path from a co-developer", codev, R"({"path":"/home/ann/site"})", 403, "QV-MACHINE-003", ""},
      {"upload from an app token", app_token, R"({"upload_id":"u","name":"s"})", 200, "p9",
       R"(AddProject {"upload_id":"u","name":"s"})"},
      {"path cleaned", As(1000), R"({"path":"/home/ann/site/../blog/","on_exists":"new"})", 200, "p9",
       R"(AddProject {"path":"/home/ann/blog","on_exists":"new"})"},
  };
  for (const auto& k : cases) Check(k.what, k.ctx, "POST", "/v1/projects", k.body, k.status, k.id, k.call);

  // An unknown ref is named in the sentence, cut to 60 bytes.
  std::string ref = "-" + std::string(69, 'r');
  // The ref is 70 bytes and starts with a dash, which gets it refused. The sentence then holds the
  // dash, 59 of the 69 r's and the ellipsis.
  MemExchange w = Call("POST", "/v1/projects", As(1000), R"({"git_url":"https://example.org/a","ref":")" + ref + "\"}");
  EXPECT_EQ(w.json()["sentence"], "This repository has no branch or tag named " + ref.substr(0, 60) + "\u2026.");
}

// A control character in a text that becomes a path or a name is refused
// before the daemon sees it; a NUL in any text of any body too, since the
// system would cut the text there and act on another path than it stores.
TEST_F(ProjectRoutesTest, ControlCharactersNeverReachTheDaemon) {
  StartWith(BaseConfig(&b));
  const char* bodies[] = {
      R"({"path":"/home/u/site\u0000x"})",
      R"({"path":"/home/u/site\nx"})",
      R"({"path":"/home/u/site\u001b[2J"})",
      R"({"path":"/home/u/site\u007f"})",
      R"({"path":"/home/u/site\u0085"})",
      R"({"path":"/home/u/site","name":"blog\u0000"})",
      R"({"path":"/home/u/site","name":"blog\r\nX-Forged: 1"})",
      R"({"upload_id":"u\u0000../x"})",
      R"({"upload_id":"u","into":"p1\n"})",
      R"({"upload_id":"u","from_machine":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","from_path":"/src\u0000"})",
      R"({"git_url":"https://example.org/a\u0000.git"})",
      R"({"empty":true,"name":"a\u0001b"})",
      // A NUL anywhere, in a key or in a member no route reads.
      R"({"path":"/home/u/site","note\u0000":"x"})",
      R"({"path":"/home/u/site","extra":["ok",{"deep":"a\u0000b"}]})",
  };
  for (const char* body : bodies)
    Check(body, As(1000), "POST", "/v1/projects", body, 400, "QV-MACHINE-003", "");
  // What prints, tabs and all other scripts, still goes through.
  Check("printable", As(1000), "POST", "/v1/projects", R"({"path":"/home/u/caf\u00e9 \u7ad9","name":"Caf\u00e9"})",
        200, "p9", "AddProject {\"path\":\"/home/u/caf\u00e9 \u7ad9\",\"name\":\"Caf\u00e9\"}");
}

TEST(CleanRef, VisibleASCIIUpTo60Bytes) {
  // The space, the tab and the two bytes of "é" go, and the letters around them close up.
  EXPECT_EQ(CleanRef("ma in\t\xc3\xa9x"), "mainx");
  // Exactly 60 bytes stay whole without an ellipsis; 61 is the first length that is cut.
  EXPECT_EQ(CleanRef(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(CleanRef(std::string(61, 'a')), std::string(60, 'a') + "\u2026");
}

TEST_F(ProjectRoutesTest, GitTokenRoutes) {
  StartWith(BaseConfig(&b));
  const std::string url = "/v1/projects/p1/git-token";
  // Having no token is not an error: the app is known, so the answer is a 200, and the next line
  // checks that its git_token is null.
  Check("none yet", As(1000), "GET", url, "", 200, "", "GetAppGitToken p1");
  EXPECT_EQ(Call("GET", url, As(1000)).json(), (Json{{"git_token", nullptr}}));
  Check("unknown app", As(1000), "GET", "/v1/projects/p2/git-token", "", 404, "QV-MACHINE-003", "GetAppGitToken p2");
  Check("delete without a token", As(1000), "DELETE", url, "", 404, "QV-MACHINE-003", "DeleteAppGitToken p1");

  // The refused bodies expect no backend call. The last one shows the host lowercased and without
  // its ":443" before it is handed on.
  struct {
    const char* what;
    std::string body;
    int status;
    std::string id;
    std::string call;
  } puts[] = {
      {"bad body", "[", 400, "QV-MACHINE-003", ""},
      {"token with a space", R"({"host":"github.com","token":"a b"})", 400, "QV-GIT-007", ""},
      {"empty token", R"({"host":"github.com"})", 400, "QV-GIT-007", ""},
      {"localhost", R"({"host":"localhost","token":"t"})", 400, "QV-GIT-007", ""},
      {"an address", R"({"host":"10.1.2.3","token":"t"})", 400, "QV-GIT-007", ""},
      {"host with a path", R"({"host":"github.com/x","token":"t"})", 400, "QV-GIT-007", ""},
      {"host in normal form", R"({"host":"GitLab.Example.com:443","token":"glpat-XYZ"})", 204, "",
       "SetAppGitToken p1 gitlab.example.com glpat-XYZ"},
  };
  // The "ui:s1" session is what the audit line below reports as "dashboard".
  for (const auto& k : puts) Check(k.what, As(1000, "ui:s1"), "PUT", url, k.body, k.status, k.id, k.call);

  // Set by hand because the fake's SetAppGitToken stores nothing. Second 1700000000 is
  // 2023-11-14T22:13:20Z, the text expected below.
  b.token = AppGitToken{.host = "gitlab.example.com", .added = Time(std::chrono::seconds(1700000000))};
  MemExchange got = Call("GET", url, As(1000));
  EXPECT_EQ(got.json(), (Json{{"git_token", {{"host", "gitlab.example.com"}, {"added", "2023-11-14T22:13:20Z"}}}}));
  // Sent with a token session and its grant, so this change is audited via "token". It succeeds
  // because b.token was filled above.
  Check("delete", WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"}), "DELETE", url, "", 204, "",
        "DeleteAppGitToken p1");

  // One line for each change that was made: the host, never the token.
  std::vector<Json> lines;
  for (const Json& l : AuditLines())
    if (l["action"].get<std::string>().starts_with("app_git_token")) lines.push_back(l);
  // Two lines for the one accepted PUT and the one successful DELETE. The refused PUTs and the
  // earlier DELETE that ended in a 404 must not have left any.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["action"], "app_git_token_add");
  EXPECT_EQ(lines[0]["project"], "p1");
  EXPECT_EQ(lines[0]["via"], "dashboard");
  EXPECT_EQ(lines[0]["host"], "gitlab.example.com");
  EXPECT_EQ(lines[0]["result"], "ok");
  EXPECT_EQ(lines[1]["action"], "app_git_token_remove");
  EXPECT_EQ(lines[1]["via"], "token");
  // The delete route passes an empty host, and the line must leave the member out rather than
  // write it blank.
  EXPECT_FALSE(lines[1].contains("host"));
  // The whole file is searched as raw text, so the token would be found in any member of any line,
  // including those the filter above skips.
  std::ifstream f(dir / "data/audit.log");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("glpat-XYZ"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
