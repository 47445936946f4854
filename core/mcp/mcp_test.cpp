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
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"x":1}})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"1.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"rm","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown tool \"rm\""}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"to\"ken"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown tool \"to\\\"ken\""}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params"}})"},
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"   ", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":3,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":""})",
       R"({"jsonrpc":"2.0","id":{"a":1},"error":{"code":-32600,"message":"invalid request"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Answer(c.line), c.want) << c.line;

  // The version answered: the one asked for when the transport speaks it,
  // else the fallback, never one it doesn't.
  const struct {
    json::Value asked;
    std::string stdio, http;
  } versions[] = {
      {"2024-11-05", "2024-11-05", "2025-06-18"}, {"2025-03-26", "2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-06-18", "2025-11-25"},
      {"2099-01-01", "2025-06-18", "2025-06-18"}, {"", "2025-06-18", "2025-06-18"},
      {7, "2025-06-18", "2025-06-18"},            {nullptr, "2025-06-18", "2025-06-18"},
  };
  Server h;
  h.versions.assign(kHTTPVersions.begin(), kHTTPVersions.end());
  for (const auto& v : versions) {
    json::Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", v.asked}}}};
    EXPECT_EQ(Line(s.Answer(json::Marshal(req)))["result"]["protocolVersion"], v.stdio) << json::Marshal(v.asked);
    EXPECT_EQ(Line(h.Answer(json::Marshal(req)))["result"]["protocolVersion"], v.http) << json::Marshal(v.asked);
  }
  // Without a daemon there is no machine card, so no machine sentence.
  json::Value init = Line(s.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"))["result"];
  EXPECT_EQ(json::Marshal(init["capabilities"]), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(json::Marshal(init["serverInfo"]), R"({"name":"quorvane","version":"1.4.0"})");
  EXPECT_EQ(init["instructions"], InstructionsFor(""));
}

// The catalogue as each kind of caller sees it, and the schema's shape.
TEST(Server, ToolListsByCaller) {
  auto names = [](Server& s) {
    std::vector<std::string> out;
    const json::Value got = Line(s.Answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    for (const auto& t : got["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  const std::vector<std::string> all = {"publish", "status", "logs", "offline", "backups", "backup", "restore",
                                        "machines", "database", "backend", "sql", "undo", "keys", "jobs", "key_set",
                                        "key_remove", "request_key", "request_git_token", "delete", "capacity",
                                        "health", "activity", "approval", "alerts", "blocked", "unblock"};
  const std::vector<std::string> owner = {"resources", "domain", "frontdoor", "tokens", "update", "email", "watch"};
  Server plain, app, master;
  app.AppToken = true;
  app.Master = true;  // an app token's limits win
  master.Master = true;
  EXPECT_EQ(names(plain), all);
  std::vector<std::string> want_app;
  for (const auto& n : all)
    if (n != "machines") want_app.push_back(n);
  want_app.push_back("domain");
  EXPECT_EQ(names(app), want_app);
  std::vector<std::string> want_master = all;
  want_master.insert(want_master.end(), owner.begin(), owner.end());
  EXPECT_EQ(names(master), want_master);

  const json::Value tools = Line(master.Answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"))["result"]["tools"];
  for (const auto& t : tools) {
    const std::string n = t["name"];
    EXPECT_EQ(t["inputSchema"]["type"], "object") << n;
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << n;
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object()) << n;
    EXPECT_FALSE(t["title"].get<std::string>().empty()) << n;
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << n;
    for (const auto& r : t["inputSchema"].value("required", json::Value::array()))
      EXPECT_TRUE(t["inputSchema"]["properties"].contains(r)) << n;
  }
  auto tool = [&](const std::string& n) {
    for (const auto& t : tools)
      if (t["name"] == n) return t;
    return json::Value();
  };
  for (const char* n : {"status", "logs", "backups", "machines"}) EXPECT_FALSE(tool(n)["annotations"].contains("openWorldHint")) << n;
  EXPECT_EQ(tool("email")["annotations"]["idempotentHint"], false);
  EXPECT_EQ(tool("unblock")["annotations"]["idempotentHint"], false);
  EXPECT_EQ(json::Marshal(tool("logs")["inputSchema"]["properties"]["tail"]),
            R"x({"type":"integer","description":"Lines (default 200)","minimum":1,"maximum":1000})x");
  EXPECT_EQ(json::Marshal(tool("database")["inputSchema"]["required"]), R"(["project","kind","on"])");
  EXPECT_EQ(json::Marshal(tool("tokens")["inputSchema"]["properties"]["apps"]["items"]),
            R"({"type":"string","description":"An app's id or name"})");
}

// A daemon that answers each "METHOD path" from a table; a call it has no
// answer for is an error, so every test says which calls it expects.
struct Routes {
  std::map<std::string, json::Value> ok;
  std::map<std::string, base::Err> fail;
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  Routes() {
    api->answer = [this](const Call& c, json::Value* out) -> base::Status {
      const std::string key = c.method + " " + c.path;
      if (auto it = fail.find(key); it != fail.end()) return it->second;
      auto it = ok.find(key);
      if (it == ok.end()) return base::New("no route " + key);
      if (out) *out = it->second;
      return base::Ok();
    };
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& c : api->calls) out.push_back(c.method + " " + c.path + (c.body.empty() ? "" : " " + c.body));
    return out;
  }
};

struct Got {
  bool is_error = false;
  json::Value value;  // the structured content
};
Got CallTool(Server& s, const std::string& tool, const json::Value& args) {
  json::Value r = Line(s.Answer(CallLine(tool, args)));
  EXPECT_TRUE(r.contains("result")) << r.dump();
  const json::Value& res = r["result"];
  Got g{res.value("isError", false), res.value("structuredContent", json::Value())};
  // The text is the same value, for clients that read only content.
  EXPECT_EQ(Line(res["content"][0]["text"].get<std::string>()), g.value) << tool;
  return g;
}

json::Value U(const std::string& t) { return {{"untrusted", true}, {"text", t}}; }

TEST(Server, ToolCallsCarryTheAgentsMarksAndTheMachine) {
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}, {"state", "public"}}});
  d.ok["POST projects/p1/offline"] = {{"id", "p1"}, {"name", "shop"}, {"state", "offline"}};
  Server s(d.api, "agent-cli", "1.0");
  // The client's own name wins over the agent option once it introduced itself.
  EXPECT_EQ(Line(s.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Editor\u0007 X"}}})"))
                ["result"]["instructions"],
            InstructionsFor("den"));
  EXPECT_EQ(InstructionsFor("den").substr(InstructionsFor("").size()),
            " These tools act on the machine \"den\"; every result names its machine.");
  Got g = CallTool(s, "offline", {{"project", "shop"}});
  EXPECT_FALSE(g.is_error);
  EXPECT_EQ(g.value["machine"], "den");
  EXPECT_EQ(g.value["project"]["state"], "offline");
  // The card is fetched once for the session.
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"GET machines", "GET projects", "POST projects/p1/offline"}));
  EXPECT_EQ(d.api->calls[0].headers, (Headers{{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", "Editor X"}}));
  EXPECT_EQ(d.api->calls[2].headers,
            (Headers{{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", "Editor X"}, {"X-Quorvane-Tool", "offline"}}));

  // A caller the daemon calls an app token loses the owner tools; domain stays.
  Routes a;
  a.ok["GET machines"] = {{"this", {{"name", "den"}}}, {"app_token", true}};
  a.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}, {"domains", json::Value::array()}}});
  Server as(a.api, "", "1.0");
  as.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(Line(as.Answer(CallLine("tokens", {{"action", "list"}})))["error"]["message"], "unknown tool \"tokens\"");
  Got dom = CallTool(as, "domain", {{"project", "p1"}});
  EXPECT_FALSE(dom.is_error);
  EXPECT_EQ(json::Marshal(dom.value), R"({"project":"p1","domains":[],"machine":"den"})");
  // Left-out arguments run the tool with {}; machines stays callable.
  a.ok["GET machines"]["machines"] = json::Value::array();
  json::Value r = Line(as.Answer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"machines"}})"));
  EXPECT_EQ(r["result"]["isError"], false);

  // No daemon answer for the card: results still name a machine, empty.
  Routes n;
  n.fail["GET machines"] = base::New("daemon not running");
  n.ok["GET alerts"] = json::Value::array();
  Server ns(n.api, "", "1.0");
  EXPECT_EQ(Line(ns.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"))["result"]["instructions"],
            InstructionsFor(""));
  EXPECT_EQ(json::Marshal(CallTool(ns, "alerts", json::Value::object()).value), R"({"alerts":[],"count":0,"machine":""})");
}

// Arguments are checked against the tool's schema before any call that
// could change something: unknown members, other letter case, wrong types.
TEST(Server, ArgumentsAreDecodedStrictly) {
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}}});
  d.ok["GET projects/p1/logs?tail=200"] = {{"lines", json::Value::array({{{"time", "t"}, {"stream", "out"}, {"text", "hi"}}})}};
  d.ok["GET projects/p1/logs?tail=5"] = {{"lines", json::Value::array()}};
  Server s(d.api, "", "1.0");
  s.Master = true;
  struct Case {
    std::string tool;
    json::Value args;
    std::string sentence;  // "" when the tool runs
  } cases[] = {
      {"logs", {{"project", "x"}, {"extra", 1}}, "logs takes {project, tail? (1-1000)}"},
      {"logs", {{"Project", "p1"}}, ""},
      {"logs", {{"project", "p1"}, {"tail", 0}}, ""},
      {"logs", {{"project", "p1"}, {"tail", 5}}, ""},
      {"logs", {{"project", "p1"}, {"tail", -1}}, "logs takes {project, tail? (1-1000)}"},
      {"logs", {{"project", "p1"}, {"tail", 1001}}, "logs takes {project, tail? (1-1000)}"},
      {"logs", {{"project", "p1"}, {"tail", "5"}}, "logs takes {project, tail? (1-1000)}"},
      {"logs", {{"project", "p1"}, {"tail", 1.5}}, "logs takes {project, tail? (1-1000)}"},
      {"logs", json::Value::array(), "logs takes {project, tail? (1-1000)}"},
      {"database", {{"project", "p1"}, {"kind", "mysql"}, {"on", true}}, "database takes {project, kind: postgres|redis|postgis, on: true|false}"},
      {"database", {{"project", "p1"}, {"kind", "redis"}}, "database takes {project, kind: postgres|redis|postgis, on: true|false}"},
      {"database", {{"project", "p1"}, {"kind", "redis"}, {"on", "yes"}}, "database takes {project, kind: postgres|redis|postgis, on: true|false}"},
      {"machines", {{"x", 1}}, "machines takes no arguments"},
      {"capacity", {{"x", 1}}, "capacity takes no arguments"},
      {"watch", {{"x", nullptr}}, "watch takes no arguments"},
      {"tokens", {{"action", "list"}, {"apps", {"a", 1}}}, "tokens takes {action: list} | {action: create, name, kind?: machine|app, scope?, expires?, apps?} | {action: revoke, name}"},
      {"status", {{"On", "box"}}, "status takes {project?, job_id?}"},
      {"status", {{"on", ""}}, "on is a paired machine's name, from the machines tool"},
      {"publish", {{"on", 7}, {"path", "/a"}}, "on is a paired machine's name, from the machines tool"},
  };
  for (const auto& c : cases) {
    d.api->calls.clear();
    Got g = CallTool(s, c.tool, c.args);
    const std::string where = c.tool + " " + c.args.dump();
    if (c.sentence.empty()) {
      EXPECT_FALSE(g.is_error) << where << g.value.dump();
      continue;
    }
    EXPECT_TRUE(g.is_error) << where;
    EXPECT_EQ(g.value["error"]["sentence"], c.sentence) << where;
    // Nothing beyond finding the project and the card was asked for.
    for (const auto& call : d.Calls()) EXPECT_TRUE(call == "GET projects" || call == "GET machines") << where << call;
  }
  EXPECT_EQ(json::Marshal(CallTool(s, "logs", {{"project", "p1"}}).value),
            R"({"project":"p1","lines":1,"logs":{"untrusted":true,"text":"t out hi\n"},"machine":"den"})");
}

// How API failures and catalogued errors reach the agent.
TEST(Server, FailuresBecomeResults) {
  errors::Error built = remotes::CatalogErr("QV-KEYS-008", {{"app", "shop"}, {"NAME", "X"}});
  built.evidence.log_lines = {"one", "two"};
  built.evidence.command = "npm run build";
  built.evidence.file = "src/a.js";
  built.evidence.line = 12;
  errors::Error file_only = remotes::CatalogErr("QV-KEYS-008");
  file_only.evidence.file = "f";
  file_only.evidence.line = 3;
  auto notice = [](std::string name, std::string preview) {
    auto n = base::Err::Make<remotes::NoticeRequired>();
    auto* r = const_cast<remotes::NoticeRequired*>(base::As<remotes::NoticeRequired>(n));
    r->version = 2;
    r->text = "Risky.";
    r->name = std::move(name);
    r->preview_url = std::move(preview);
    return n;
  };
  struct Case {
    std::string name;
    base::Err err;
    bool is_error;
    std::string want;
  } cases[] = {
      {"plain sentence", base::New("daemon not running"), true, R"({"error":{"sentence":"daemon not running"}})"},
      {"catalogued with evidence", remotes::AsErr(built), true,
       R"({"error":{"id":"QV-KEYS-008","category":"KEYS","step":"keys","message":{"untrusted":true,"text":"shop has no key X. Nothing changed."},)"
       R"("evidence":{"untrusted":true,"text":"one\ntwo\ncommand: npm run build\nat src/a.js:12"}}})"},
      {"catalogued, a file only", remotes::AsErr(file_only), true, ""},
      {"notice without app", notice("", ""), false,
       R"({"notice_required":{"text":"Risky."},"next":"Nothing was made public. Show this notice to the user word for word. Only the user can accept it: in a terminal with `quorvane notice`, or in the Quorvane app. Then call publish again."})"},
      {"notice with app and preview", notice("my app", "http://127.0.0.1:9000"), false,
       R"({"notice_required":{"text":"Risky.","name":{"untrusted":true,"text":"my app"},"preview_url":"http://127.0.0.1:9000"},)"
       R"("next":"Nothing was made public: the app in notice_required.name runs on this computer only, at http://127.0.0.1:9000, until the user accepts the notice. Show this notice to the user word for word. Only the user can accept it: in a terminal with `quorvane notice`, or in the Quorvane app. Then call publish again."})"},
  };
  for (const auto& c : cases) {
    Routes d;
    d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
    d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}}});
    d.fail["GET projects/p1/keys"] = c.err;
    Server s(d.api, "", "1.0");
    Got g = CallTool(s, "keys", {{"project", "p1"}});
    EXPECT_EQ(g.is_error, c.is_error) << c.name;
    g.value.erase("machine");
    if (c.name == "catalogued, a file only") {
      EXPECT_EQ(g.value["error"]["evidence"], U("at f:3")) << c.name;
      continue;
    }
    EXPECT_EQ(json::Marshal(g.value), c.want) << c.name;
  }
  // No evidence at all: no member.
  Routes d;
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}}});
  d.fail["GET projects/p1/keys"] = remotes::AsErr(remotes::CatalogErr("QV-KEYS-008"));
  Server s(d.api, "", "1.0");
  s.SetCard(json::Value::object());
  EXPECT_FALSE(CallTool(s, "keys", {{"project", "p1"}}).value["error"].contains("evidence"));
}

TEST(Server, PublishAndStatus) {
  testing::TempDir tmp{"qv-mcp-pub"};
  tmp.Write("page.html", "<html><head><title>My Page</title></head></html>");
  const std::string page = tmp / "page.html";
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "Shop"}, {"path", "/src/shop"}}});
  d.ok["POST projects"] = {{"id", "p9"}, {"name", "My Page 2"}, {"name_taken", "My Page"}};
  d.ok["POST projects/p9/publish"] = {{"id", "p9"}, {"state", "public"}, {"job_id", ""}};
  d.ok["GET frontdoor"] = {{"frontdoors", json::Value::array({{{"provider", "tailscale"}, {"action", {{"step", "sign in"}, {"url", "https://login.example/x"}}}}})}};
  Server s(d.api, "agent", "1.0");
  s.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Ed"}}})");
  Got g = CallTool(s, "publish", {{"path", tmp.path() + "//./page.html"}, {"app", "shop"}, {"on_exists", "update"}});
  EXPECT_FALSE(g.is_error) << g.value.dump();
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{
                           "GET machines", "GET projects",
                           R"(POST projects {"path":")" + page + R"(","name":"My Page","on_exists":"update","into":"p1"})",
                           R"(POST projects/p9/publish {"published_by":"Ed","agent":"agent"})", "GET frontdoor"}));
  EXPECT_EQ(g.value["state"], "done");
  EXPECT_EQ(g.value["job_id"], "");
  EXPECT_EQ(g.value["name_taken"], U("An app called My Page is already here, so this one is called My Page 2."));
  EXPECT_EQ(g.value["signin_required"]["url"], "https://login.example/x");
  EXPECT_EQ(g.value["next"],
            "Poll status with project \"p9\" (and job_id when given) until the project's state is public or problem, or "
            "the job is done, failed or cancelled.");

  // Over HTTP the daemon reads no file for a title.
  Server h(d.api, "", "1.0");
  h.Remote = "<server>";
  h.SetCard(json::Value::object());
  d.api->calls.clear();
  CallTool(h, "publish", {{"path", page}});
  EXPECT_EQ(d.Calls()[0], R"(POST projects {"path":")" + page + R"("})");

  // Waiting for the owner, and a name clash.
  d.ok["POST projects/p9/publish"] = {{"state", "queued"}, {"job_id", "j1"},
                                      {"approval_required", {{"id", "ask_0123456789abcdef0123"}, {"summary", "Make p9 public"}, {"expires_at", "2026-01-01T00:00:00Z"}}}};
  g = CallTool(h, "publish", {{"git_url", "https://git.example.org/me/site"}, {"ref", "main"}});
  EXPECT_EQ(g.value["state"], "waiting for the user's OK");
  EXPECT_EQ(g.value["approval_required"]["next"],
            "Ask the user to run this on the computer: `quorvane approve ask_0123456789abcdef0123` (or `quorvane refuse "
            "ask_0123456789abcdef0123`). You cannot approve. Check it with the approval tool and id "
            "ask_0123456789abcdef0123.");
  d.fail["POST projects"] = base::Err::Make<remotes::ExistsError>(remotes::AsErr(remotes::CatalogErr("QV-KEYS-008")), "p1", "Shop", "", "/src/shop");
  g = CallTool(h, "publish", {{"path", "/src/other"}});
  EXPECT_FALSE(g.is_error);
  EXPECT_EQ(json::Marshal(g.value["exists"]), R"({"project":"p1","name":{"untrusted":true,"text":"Shop"},"source":{"untrusted":true,"text":"/src/shop"}})");

  // Source checks come before any call.
  d.api->calls.clear();
  for (auto [args, sentence] : std::initializer_list<std::pair<json::Value, std::string>>{
           {{{"path", "site"}}, "path must be absolute, e.g. /home/me/projects/site or /home/me/page.html"},
           {{{"path", "/a"}, {"git_url", "https://git.example.org/a"}}, "give path or git_url, not both"},
           {{{"ref", "main"}, {"path", "/a"}}, "ref goes with git_url only"},
           {json::Value::object(), "give path (an absolute folder, page or .zip path) or git_url (an https git link)"},
           {{{"path", "/a"}, {"on_exists", "replace"}}, "on_exists is update or new"},
       }) {
    Got b = CallTool(h, "publish", args);
    EXPECT_TRUE(b.is_error);
    EXPECT_EQ(b.value["error"]["sentence"], sentence) << args.dump();
  }
  Got bad_link = CallTool(h, "publish", {{"git_url", "http://git.example.org/a"}});
  EXPECT_EQ(bad_link.value["error"]["id"], "QV-GIT-001");
  EXPECT_TRUE(d.Calls().empty());

  // status: a job alone also lists every project.
  d.ok["GET jobs/j%201"] = {{"job_id", "j 1"}, {"state", "weird state"}, {"step", "building"}, {"detail", "x"},
                            {"safety", {{"skipped_count", 1}, {"skipped_files", {".env"}}}},
                            {"approval_required", {{"id", "ask_short"}}}};
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "Shop"}, {"state", "password"},
                                              {"waiting_for_keys", {"API_KEY"}}, {"workers", json::Value::array({{{"name", "w"}, {"state", "running"}}})}}});
  d.ok["GET projects/p1/password"] = {{"password", "sesame"}};
  d.ok["GET frontdoor"] = json::Value::array();
  g = CallTool(h, "status", {{"job_id", "j 1"}});
  EXPECT_EQ(json::Marshal(g.value["job"]),
            R"({"job_id":"j 1","state":{"untrusted":true,"text":"weird state"},"step":"building","detail":{"untrusted":true,"text":"x"}})");
  ASSERT_EQ(g.value["projects"].size(), 1u);
  EXPECT_EQ(g.value["projects"][0]["password"], "sesame");
  EXPECT_EQ(g.value["projects"][0]["waiting_for_keys"][0], U("API_KEY"));
  EXPECT_EQ(g.value["projects"][0]["workers"][0]["name"], U("w"));
  EXPECT_TRUE(g.value["projects"][0]["next"].get<std::string>().starts_with("This app goes public only once"));

  // One project, with its live release.
  d.ok["GET projects/p1"] = {{"id", "p1"}, {"name", "Shop"}, {"state", "public"}, {"address", "https://shop.example"}};
  d.ok["GET projects/p1/releases"] = json::Value::array({{{"id", "r1"}, {"live", false}, {"source", "x"}},
                                                         {{"id", "r2"}, {"live", true}, {"time", "t"}, {"source", std::string(40, 'a')}, {"message", "fix"}}});
  g = CallTool(h, "status", {{"project", "SHOP"}});
  EXPECT_EQ(json::Marshal(g.value["release"]), R"({"id":"r2","time":"t","source":")" + std::string(40, 'a') + R"(","message":{"untrusted":true,"text":"fix"}})");
  d.ok["GET projects/p1/releases"] = json::Value::array({{{"id", "r2"}, {"live", true}, {"time", "t"}, {"source", std::string(40, 'A')}}});
  EXPECT_EQ(CallTool(h, "status", {{"project", "p1"}}).value["release"]["source"], U(std::string(40, 'A')));
}

// A job's safety note shows only once it is done; a well-formed approval
// is kept.
TEST(Server, JobsShowSafetyOnceDone) {
  Routes d;
  d.ok["GET projects"] = json::Value::array();
  d.ok["GET frontdoor"] = json::Value::array();
  d.ok["GET jobs/j1"] = {{"job_id", "j1"}, {"state", "done"},
                         {"safety", {{"skipped_count", 6}, {"skipped_files", {"a", "b", "c", "d", "e", "f"}}, {"archive_count", 1}, {"archives", {"x.zip"}}}},
                         {"error", {{"weird", true}}},
                         {"approval_required", {{"id", "ask_0123456789abcdef0123"}, {"summary", "s"}, {"approve_url", "https://den.example/a"}}}};
  Server s(d.api, "", "1.0");
  s.SetCard(json::Value::object());
  Got g = CallTool(s, "status", {{"job_id", "j1"}});
  const json::Value& j = g.value["job"];
  EXPECT_EQ(j["downloads_put_online"], U("Downloads put online: 1 — x.zip"));
  EXPECT_EQ(j["not_put_online"], U("Not put online (private files): 6 — a, b, c, d, e…"));
  EXPECT_EQ(j["never_copied"], ".git and node_modules folders are never copied.");
  EXPECT_EQ(j["error"], U(R"({"weird":true})"));
  EXPECT_EQ(j["approval_required"]["next"],
            "Show the user this link word for word: https://den.example/a . They approve or refuse it there (after the "
            "dashboard's password). You cannot approve. Check it with the approval tool and id ask_0123456789abcdef0123.");
  d.ok["GET jobs/j1"]["state"] = "running";
  EXPECT_FALSE(CallTool(s, "status", {{"job_id", "j1"}}).value["job"].contains("not_put_online"));
}

TEST(Server, PairedMachines) {
  Routes here, box;
  here.ok["GET machines"] = {{"this", {{"name", "den"}, {"version", "1.0"}, {"free_addresses", 3}, {"memory_free_mb", 900},
                                       {"apps", json::Value::array({{{"id", "p1"}, {"name", "shop"}, {"state", "public"}, {"address", "https://a"}}})}}},
                             {"machines", json::Value::array({{{"name", "box"}, {"address", "10.0.0.2"}, {"reachable", false},
                                                               {"error", {{"id", "QV-PAIR-007"}, {"sentence", "gone"}}}},
                                                              {{"name", "nas"}, {"reachable", true}, {"card", {{"name", "nas"}, {"apps", json::Value::array({{{"id", "q"}, {"name", "n"}, {"state", "s"}}})}}}}})}};
  box.ok["POST projects"] = {{"id", "b1"}, {"name", "site"}};
  box.ok["POST projects/b1/publish"] = {{"job_id", "j1"}, {"state", "queued"}};
  box.ok["GET frontdoor"] = json::Value::array();
  Server s(here.api, "agent", "1.0");
  std::vector<std::string> opened;
  s.On = [&](const std::string& name) -> base::Result<std::shared_ptr<API>> {
    opened.push_back(name);
    if (name == "box") return std::shared_ptr<API>(box.api);
    return remotes::AsErr(remotes::CatalogErr("QV-PAIR-007", {{"name", name}}));
  };
  Got m = CallTool(s, "machines", nullptr);
  EXPECT_EQ(json::Marshal(m.value["this"]["apps"][0]), R"({"id":"p1","name":{"untrusted":true,"text":"shop"},"state":"public","address":"https://a"})");
  EXPECT_EQ(m.value["machines"][0]["reachable"], false);
  EXPECT_EQ(m.value["machines"][0]["error"]["id"], "QV-PAIR-007");
  EXPECT_FALSE(m.value["machines"][0].contains("card"));
  EXPECT_EQ(m.value["machines"][1]["card"]["apps"][0]["id"], U("q"));
  EXPECT_EQ(m.value["machines"][1]["card"]["name"], U("nas"));

  Got g = CallTool(s, "publish", {{"path", "/srv/site"}, {"name", "site"}, {"on", "box"}});
  EXPECT_FALSE(g.is_error) << g.value.dump();
  EXPECT_EQ(g.value["machine"], U("box"));
  // The paired machine sees the call without "on" and with the same marks,
  // and is never asked for its card.
  EXPECT_EQ(box.Calls(), (std::vector<std::string>{R"(POST projects {"path":"/srv/site","name":"site"})",
                                                  R"(POST projects/b1/publish {"published_by":"","agent":"agent"})",
                                                  "GET frontdoor"}));
  EXPECT_EQ(box.api->calls[0].headers,
            (Headers{{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", "agent"}, {"X-Quorvane-Tool", "publish"}}));
  Got bad = CallTool(s, "status", {{"on", "n a s"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.value["error"]["id"], "QV-PAIR-007");
  EXPECT_EQ(opened, (std::vector<std::string>{"box", "n a s"}));
  // Without a way to machines (HTTP, a remote server) "on" is refused.
  Server h(here.api, "", "1.0");
  EXPECT_EQ(CallTool(h, "status", {{"on", "box"}}).value["error"]["sentence"],
            "on works only for this computer's own Quorvane: machines are reached from the computer they are paired with");
}

TEST(Serve, LinesEndsAndErrors) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string name, input;
    int answers;
    std::string err;  // "" for none
  } cases[] = {
      {"empty input", "", 0, ""},
      {"empty lines skipped, blank ones answered", "\n\n  \n" + init + "\r\n\n" + init, 3, ""},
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
// daemon as it is, and wraps every column name and value: it is the app's
// data, whatever it looks like.
TEST(Server, SQLToolAsksTheDaemonAndWrapsWhatComesBack) {
  auto api = std::make_shared<FakeAPI>();
  api->answer = [](const Call& c, json::Value* out) -> base::Status {
    if (c.path == "machines") {
      *out = {{"this", {{"name", "den"}}}};
      return base::Ok();
    }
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
            R"({"project":"p1","columns":[{"untrusted":true,"text":"id"},{"untrusted":true,"text":"email"}],)"
            R"("rows":[[{"untrusted":true,"text":"1"},{"untrusted":true,"text":"a b; c"}],[{"untrusted":true,"text":"2"},null]],)"
            R"("truncated":true,"next":"Only the first 1,000 rows or 100 KB came back. Narrow the query (WHERE, LIMIT, fewer columns) to see the rest.",)"
            R"("machine":"den"})");
  ASSERT_EQ(api->calls.size(), 3u);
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
