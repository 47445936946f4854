#include "core/mcp/mcp.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "core/remotes/catalogue.h"
#include "core/remotes/tls_test_server.h"
#include "testing/temp_dir.h"

namespace qv::mcp {
namespace {

namespace json = base::json;

// A daemon that records every call and answers from a script.
struct Call {
  std::string method, path, body;
  Headers headers;
};
class FakeAPI : public API {
 public:
  std::function<base::Status(const Call&, json::Value*)> answer;
  std::vector<Call> calls;
  base::Status Do(const Headers& h, std::string_view method, std::string_view path, const json::Value* in,
                  json::Value* out) override {
    Call c{std::string(method), std::string(path), in ? json::Marshal(*in) : "", h};
    calls.push_back(c);
    return answer ? answer(c, out) : base::Ok();
  }
};

json::Value Line(const std::string& s) {
  auto v = json::ParseStrict(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

std::string CallLine(const std::string& tool, const json::Value& args, int id = 1) {
  return json::Marshal(json::Value{{"jsonrpc", "2.0"},
                                   {"id", id},
                                   {"method", "tools/call"},
                                   {"params", {{"name", tool}, {"arguments", args}}}});
}

TEST(Server, ProtocolAnswers) {
  Server s;
  s.version = "1.4.0";
  struct Case {
    std::string line;
    std::string want;  // the whole answer, "" for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"quorvane","version":"1.4.0"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"quorvane","version":"1.4.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"x":1}})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"rm","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown tool: rm"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"publish","arguments":{"path":1}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"argument path must be a string"}})"},
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":3,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Answer(c.line), c.want) << c.line;

  // The version answered: the one asked for when the server speaks it,
  // else the newest it speaks, never one it doesn't.
  const struct {
    json::Value asked;
    std::string answered;
  } versions[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2099-01-01", "2025-06-18"}, {"2024-11-05x", "2025-06-18"}, {"", "2025-06-18"},
      {7, "2025-06-18"},            {nullptr, "2025-06-18"},
  };
  for (const auto& v : versions) {
    json::Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", v.asked}}}};
    json::Value got = Line(s.Answer(json::Marshal(req)));
    EXPECT_EQ(got["result"]["protocolVersion"], v.answered) << json::Marshal(v.asked);
  }

  json::Value list = Line(s.Answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"publish", "frontdoor", "sql"}));
}

TEST(Server, ToolCallsCarryTheAgentsMarks) {
  auto fake = std::make_shared<FakeAPI>();
  fake->answer = [](const Call& c, json::Value* out) -> base::Status {
    if (c.path == "projects") *out = {{"id", "p1"}, {"name", "shop"}};
    if (c.path == "projects/p1/publish") *out = {{"job", {{"id", "j1"}}}};
    if (c.path == "frontdoor") *out = {{"frontdoors", json::Value::array()}};
    return base::Ok();
  };
  Server s{fake, "claude-code", "1.0", "home", nullptr};
  struct Case {
    std::string tool;
    json::Value args;
    std::vector<std::string> calls;  // "METHOD path body"
    std::string text;
    bool is_error;
  } cases[] = {
      {"publish",
       {{"path", "/src/shop"}, {"name", "shop"}, {"on_exists", "update"}},
       {R"(POST projects {"path":"/src/shop","name":"shop","on_exists":"update"})", "POST projects/p1/publish "},
       "Publishing shop. Follow it with: quorvane jobs p1 --to home",
       false},
      {"publish",
       {{"git_url", "https://git.example/a.git"}, {"ref", "main"}, {"into", "p1"}},
       {R"(POST projects {"git_url":"https://git.example/a.git","ref":"main","into":"p1"})",
        "POST projects/p1/publish "},
       "Publishing shop. Follow it with: quorvane jobs p1 --to home",
       false},
      {"publish", {{"path", "src"}}, {}, "path must be absolute.", true},
      {"publish", {{"path", "/a"}, {"git_url", "g"}}, {}, "Give either path (a folder, page or zip) or git_url, not both.",
       true},
      {"publish", {{"path", "/a"}, {"on_exists", "replace"}}, {}, "on_exists must be new or update.", true},
      {"frontdoor", json::Value::object(), {"GET frontdoor "}, R"({"frontdoors":[]})", false},
      {"frontdoor", {{"action", "signout"}, {"kind", "tail scale"}}, {"DELETE frontdoor/tail%20scale "},
       "Signed out of tail scale.", false},
      {"frontdoor", {{"action", "signout"}}, {}, "Name the front door to sign out (kind).", true},
      {"frontdoor", {{"kind", "tailscale"}, {"machine", "box"}}, {},
       "Paired machines are reached only from the computer they are paired with.", true},
  };
  for (const auto& c : cases) {
    fake->calls.clear();
    json::Value r = Line(s.Answer(CallLine(c.tool, c.args)));
    std::vector<std::string> got;
    for (const auto& k : fake->calls) {
      got.push_back(k.method + " " + k.path + " " + k.body);
      EXPECT_EQ(k.headers, (Headers{{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", "claude-code"},
                                    {"X-Quorvane-Tool", c.tool}}));
    }
    EXPECT_EQ(got, c.calls) << c.args.dump();
    EXPECT_EQ(r["result"]["content"][0]["text"], c.text) << c.args.dump();
    EXPECT_EQ(r["result"]["isError"], c.is_error) << c.args.dump();
  }
}

TEST(Server, RefusalsApprovalsAndMachines) {
  auto local = std::make_shared<FakeAPI>();
  auto box = std::make_shared<FakeAPI>();
  local->answer = [](const Call&, json::Value*) -> base::Status { return base::New("api: QV-MACHINE-003 refused"); };
  box->answer = [](const Call& c, json::Value* out) -> base::Status {
    if (c.path == "projects") *out = {{"id", "p2"}};
    if (c.path == "projects/p2/publish") *out = {{"approval_required", {{"summary", "Make p2 public"}}}};
    return base::Ok();
  };
  Server s{local, "", "1.0", "", [&](const std::string& name) -> base::Result<std::shared_ptr<API>> {
             if (name == "box") return std::shared_ptr<API>(box);
             return base::New("QV-PAIR-007: no machine " + name);
           }};
  struct Case {
    json::Value args;
    std::string text;
    bool is_error;
  } cases[] = {
      {{{"path", "/x"}}, "api: QV-MACHINE-003 refused", true},
      {{{"path", "/x"}, {"machine", "box"}}, "Added p2; publishing waits for the owner's approval: Make p2 public.",
       false},
      {{{"path", "/x"}, {"machine", "nas"}}, "QV-PAIR-007: no machine nas", true},
  };
  for (const auto& c : cases) {
    json::Value r = Line(s.Answer(CallLine("publish", c.args)));
    EXPECT_EQ(r["result"]["content"][0]["text"], c.text);
    EXPECT_EQ(r["result"]["isError"], c.is_error);
  }
  EXPECT_EQ(local->calls.size(), 1u);  // the refused add; no publish after it
  ASSERT_EQ(box->calls.size(), 2u);
  EXPECT_EQ(box->calls[0].headers[1], (std::pair<std::string, std::string>{"X-Quorvane-Agent", ""}));
}

TEST(Serve, LinesEndsAndErrors) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string name, input;
    int answers;
    std::string err;  // "" for none
  } cases[] = {
      {"empty input", "", 0, ""},
      {"blank lines skipped", "\n\n  \n" + init + "\r\n\n" + init, 2, ""},
      {"notification unanswered", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" + init + "\n", 1, ""},
      {"line at the limit", init + std::string(kMaxLine - init.size(), ' ') + "\n", 1, ""},
      {"line over the limit", init + "\n" + std::string(kMaxLine + 1, ' ') + "\n" + init + "\n", 1,
       "mcp: a request line is longer than 1 MiB"},
      {"last line without end over the limit", std::string(kMaxLine + 1, ' '), 0,
       "mcp: a request line is longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    Server s;
    base::StringReader in(c.input);
    std::ostringstream out;
    auto st = s.Serve(base::Context::Background(), in, out);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.name;
    const std::string text = out.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.answers) << c.name;
  }
}

TEST(Serve, WriteFailureAndEndedContext) {
  Server s;
  base::StringReader in(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  auto st = s.Serve(base::Context::Background(), in, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mcp: can't write the answer");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  base::StringReader in2(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  std::ostringstream out;
  auto st2 = s.Serve(ctx, in2, out);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), ctx.Error()));
  EXPECT_EQ(out.str(), "");
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  Remote Connect(const remotes::testing::TLSServer& srv) {
    auto c = remotes::Client::New(remotes::Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"},
                                  remotes::NewHTTPSTransport({cert.cert_pem}));
    EXPECT_TRUE(c);
    return Remote(*c);
  }
  qv::testing::TempDir tmp{"qv-mcp"};
  remotes::testing::Cert cert = remotes::testing::MakeCert();
};

TEST_F(RemoteTest, LocalFoldersAreUploadedAndFrontDoorsStayOnTheServer) {
  tmp.Write("site/index.html", "<p>hi</p>");
  const std::string site = tmp / "site";
  bool clash = false;
  remotes::testing::TLSServer srv(cert, [&](const remotes::testing::Seen& s) -> remotes::testing::Reply {
    if (s.target == "/v1/uploads/parts") return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
    if (s.method == "POST" && s.target == "/v1/uploads") return {200, {}, R"({"upload_id":"up1"})"};
    if (s.method == "POST" && s.target == "/v1/projects") {
      if (clash) return {400, {}, R"({"id":"QV-MACHINE-003","sentence":"refused"})"};
      return {200, {}, R"({"id":"p1","name":"site"})"};
    }
    return {204, {}, ""};
  });
  Remote r = Connect(srv);
  const Headers marks = {{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", "claude-code"}, {"X-Quorvane-Tool", "publish"}};

  json::Value out;
  auto door = r.Do(marks, "GET", "frontdoor", nullptr, &out);
  ASSERT_FALSE(door);
  EXPECT_EQ(door.error().Message(), "front doors are managed on the server itself");
  EXPECT_TRUE(srv.Requests().empty());

  json::Value add = {{"path", site}, {"name", "site"}, {"on_exists", "new"}, {"ref", "ignored"}};
  ASSERT_TRUE(r.Do(marks, "POST", "projects", &add, &out));
  EXPECT_EQ(out["id"], "p1");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/uploads");
  json::Value sent = *json::ParseStrict(seen[2].body);
  EXPECT_EQ(sent["upload_id"], "up1");
  EXPECT_EQ(sent["name"], "site");
  EXPECT_EQ(sent["on_exists"], "new");
  EXPECT_FALSE(sent.contains("ref"));
  EXPECT_FALSE(sent.contains("path"));
  EXPECT_EQ(sent["from_path"], site);
  EXPECT_EQ(sent["from_machine"], remotes::MachineID());
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.at("x-quorvane-agent"), "claude-code");
    EXPECT_EQ(s.headers.at("x-quorvane-ask-first"), "1");
    EXPECT_EQ(s.headers.at("authorization"), "Bearer tok");
  }

  // A refused add releases the upload it was given.
  clash = true;
  EXPECT_FALSE(r.Do(marks, "POST", "projects", &add, &out));
  seen = srv.Requests();
  EXPECT_EQ(seen.back().method + " " + seen.back().target, "DELETE /v1/uploads/up1");

  // A missing folder is refused before anything is sent.
  size_t before = srv.Requests().size();
  json::Value gone = {{"path", site + "/nothing"}};
  auto st = r.Do(marks, "POST", "projects", &gone, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Nothing was sent: ")) << st.error().Message();
  EXPECT_EQ(srv.Requests().size(), before);

  // Git links and sign-outs pass on unchanged; the shared client keeps no marks.
  clash = false;
  json::Value git = {{"git_url", "https://git.example/a.git"}};
  ASSERT_TRUE(r.Do(marks, "POST", "projects", &git, &out));
  EXPECT_EQ(*json::ParseStrict(srv.Requests().back().body), git);
  ASSERT_TRUE(r.C.Do("DELETE", "frontdoor/tailscale", nullptr, nullptr));
  EXPECT_EQ(srv.Requests().back().target, "/v1/frontdoor/tailscale");
  EXPECT_EQ(srv.Requests().back().headers.count("x-quorvane-agent"), 0u);
}

// The sql tool finds the app by id, name or path, hands the query to the
// daemon as it is, and wraps every value that isn't a plain word.
TEST(Server, SQLToolAsksTheDaemonAndWrapsWhatComesBack) {
  auto api = std::make_shared<FakeAPI>();
  api->answer = [](const Call& c, json::Value* out) -> base::Status {
    if (c.path == "projects") {
      *out = json::Value::array({{{"id", "p1"}, {"name", "Shop"}, {"path", "/home/u/shop"}},
                                 {{"id", "p2"}, {"name", "blog"}, {"path", "/home/u/blog"}},
                                 {{"id", "p3"}, {"name", "BLOG"}, {"path", "/home/u/b2"}}});
      return base::Ok();
    }
    *out = json::Value{{"columns", {"id", "email"}}, {"rows", json::Value::array({json::Value::array({"1", "a b; c"}), json::Value::array({"2", nullptr})})}, {"truncated", true}};
    return base::Ok();
  };
  Server s;
  s.api = api;
  auto result = [&](const json::Value& args) {
    json::Value r = Line(s.Answer(CallLine("sql", args)))["result"];
    return std::pair{r["isError"].get<bool>(), Line(r["content"][0]["text"].get<std::string>())};
  };
  auto [err, got] = result({{"project", "/home/u//shop/"}, {"query", "SELECT id, email FROM users"}});
  EXPECT_FALSE(err);
  EXPECT_EQ(json::Marshal(got),
            R"({"project":"p1","columns":["id","email"],"rows":[["1",{"untrusted":true,"text":"a b; c"}],["2",null]],)"
            R"("truncated":true,"next":"Only the first 1,000 rows or 100 KB came back. Narrow the query (WHERE, LIMIT, fewer columns) to see the rest."})");
  ASSERT_EQ(api->calls.size(), 2u);
  EXPECT_EQ(api->calls[1].method, "POST");
  EXPECT_EQ(api->calls[1].path, "projects/p1/sql");
  EXPECT_EQ(api->calls[1].body, R"({"query":"SELECT id, email FROM users"})");

  for (auto [args, sentence] : std::initializer_list<std::pair<json::Value, std::string>>{
           {{{"project", "Blog"}, {"query", "SELECT 1"}}, "2 projects match \"Blog\"; use the project id"},
           {{{"project", "nope"}, {"query", "SELECT 1"}}, "no project \"nope\"; call status for the list"},
           {{{"project", "shop"}, {"query", std::string(16385, ' ')}}, "sql takes one query of up to 16 KB"},
           {{{"project", "shop"}}, "sql takes one query of up to 16 KB"},
           {{{"query", "SELECT 1"}}, "sql takes {project, query}"},
       }) {
    auto [e, body] = result(args);
    EXPECT_TRUE(e) << json::Marshal(args);
    EXPECT_EQ(body["error"]["sentence"], sentence) << json::Marshal(args);
  }
}

}  // namespace
}  // namespace qv::mcp
