/*
 * Drives the agent server from three sides: single request lines through Server::Answer, whole
 * streams through Server::Serve, and POST requests through HTTP::Serve. Behind most tests stands
 * an in-memory daemon that records calls and answers from a script, so a test can check both what
 * the agent gets back and which API calls were made, in what order and with which headers. A
 * server keeps the machine card it fetched, so later calls in the same session lack that fetch,
 * and tests that count calls either expect it or plant a card first. The Remote tests use a real
 * TLS server on loopback instead, because uploads and bearer headers are made below the API
 * interface. Answers are often compared as marshalled text, which makes the order of members part
 * of what is checked.
 */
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
  // body is the marshalled request value and stays "" when the caller passed no value at all. A
  // JSON null body would be recorded as "null", so the two cases can be told apart.
  std::string method, path, body;
  Headers headers;
};
class FakeAPI : public API {
 public:
  // An unset answer makes each call succeed and leaves *out as the caller had it.
  std::function<base::Status(const Call&, json::Value*)> answer;
  std::vector<Call> calls;
  // The call is recorded before the script runs, so calls that fail show up in the record too. The
  // script gets the local copy, not the vector's element, and so doesn't depend on where the
  // vector keeps its storage.
  base::Status Do(const Headers& h, std::string_view method, std::string_view path, const json::Value* in,
                  json::Value* out) override {
    Call c{std::string(method), std::string(path), in ? json::Marshal(*in) : "", h};
    calls.push_back(c);
    return answer ? answer(c, out) : base::Ok();
  }
};

// A line that doesn't parse marks the test as failed but still gives back a null value, so the
// test runs on and reports its other expectations as well.
json::Value Line(const std::string& s) {
  auto v = json::ParseStrict(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

// Builds the request through the JSON writer instead of pasting text, so quotes in a tool name or
// an argument are escaped. args goes in as it is, including null or an array, which lets tests
// send argument shapes a tool must refuse.
std::string CallLine(const std::string& tool, const json::Value& args, int id = 1) {
  return json::Marshal(json::Value{{"jsonrpc", "2.0"},
                                   {"id", id},
                                   {"method", "tools/call"},
                                   {"params", {{"name", tool}, {"arguments", args}}}});
}

// No API is set on these servers: ping, initialize and the error answers must all work with no
// daemon behind them.
TEST(Server, ProtocolAnswers) {
  Server s;
  s.version = "1.4.0";
  struct Case {
    std::string line;
    // The text is compared whole, so the id must come back with its own type: 2 as a number, "p"
    // as a string, {"a":1} as an object. A line that can't be parsed has no id to echo and gets
    // null. The 1.0 ping shows that a message without an id gets no answer even when it is
    // invalid, while the invalid initialize with id 3 gets -32600.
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
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"more":1})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":3,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":""})",
       R"({"jsonrpc":"2.0","id":{"a":1},"error":{"code":-32600,"message":"invalid request"}})"},
  };
  // Answer itself treats a blank line as a parse error. Skipping lines that are entirely empty is
  // left to Serve, which LinesEndsAndErrors checks.
  for (const auto& c : cases) EXPECT_EQ(s.Answer(c.line), c.want) << c.line;

  // The version answered: the one asked for when the transport speaks it,
  // else the fallback, never one it doesn't.
  const struct {
    // A JSON value and not a string, so that a number and null can be asked for as well. Both must
    // lead to the fallback version and not to an error.
    json::Value asked;
    // The two columns differ where the lists do. Asked for 2024-11-05, standard input agrees and
    // HTTP answers 2025-06-18; asked for 2025-11-25, HTTP agrees and standard input answers
    // 2025-06-18.
    std::string stdio, http;
  } versions[] = {
      {"2024-11-05", "2024-11-05", "2025-06-18"}, {"2025-03-26", "2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-06-18", "2025-11-25"},
      {"2099-01-01", "2025-06-18", "2025-06-18"}, {"", "2025-06-18", "2025-06-18"},
      {7, "2025-06-18", "2025-06-18"},            {nullptr, "2025-06-18", "2025-06-18"},
  };
  Server h;
  // s leaves its list empty and so uses the standard input versions, while h gets the HTTP ones.
  // The same request then goes to both, so a difference in the answer can come from the list
  // alone.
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
  // Compared with InstructionsFor and not with fixed text, so the wording of the instructions can
  // change without touching this test.
  EXPECT_EQ(init["instructions"], InstructionsFor(""));
}

// The catalogue as each kind of caller sees it, and the schema's shape.
TEST(Server, ToolListsByCaller) {
  // Returns the names in the order they were listed. The comparisons below are on vectors, so
  // moving a tool in the catalogue breaks them just as adding one does.
  auto names = [](Server& s) {
    std::vector<std::string> out;
    // The answer is kept in a named value because the loop walks into its "result" and "tools"
    // members. Looping over members of a temporary would leave the references dangling before
    // C++23.
    const json::Value got = Line(s.Answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    for (const auto& t : got["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  // These 26 names are what a caller with neither flag sees, and they are the base of the two
  // other lists: an app token's list is these without machines and with domain at the end, again
  // 26, and the master's is these followed by the owner tools, 33 in all.
  const std::vector<std::string> all = {"publish", "status", "logs", "offline", "backups", "backup", "restore",
                                        "machines", "database", "backend", "sql", "undo", "keys", "jobs", "key_set",
                                        "key_remove", "request_key", "request_git_token", "delete", "capacity",
                                        "health", "activity", "approval", "alerts", "blocked", "unblock"};
  const std::vector<std::string> owner = {"resources", "domain", "frontdoor", "tokens", "update", "email", "watch"};
  Server plain, app, master;
  app.AppToken = true;
  // Both flags are set on purpose. If Master were looked at first, this server would list the 33
  // tools of the master and the comparison with want_app would fail.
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

  // The master's list holds the tools of the other two lists as well, so checking the schemas here
  // covers the whole catalogue once.
  const json::Value tools = Line(master.Answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"))["result"]["tools"];
  for (const auto& t : tools) {
    const std::string n = t["name"];
    EXPECT_EQ(t["inputSchema"]["type"], "object") << n;
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << n;
    // Even a tool without arguments must carry a properties object, and additionalProperties false
    // above tells clients that unknown members are refused.
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object()) << n;
    EXPECT_FALSE(t["title"].get<std::string>().empty()) << n;
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << n;
    // required may be left out when no argument is needed, hence the empty array as default. A
    // name in required that isn't declared in properties would ask the agent for an argument that
    // additionalProperties forbids.
    for (const auto& r : t["inputSchema"].value("required", json::Value::array()))
      EXPECT_TRUE(t["inputSchema"]["properties"].contains(r.get<std::string>())) << n;
  }
  // Returns a copy of the tool's entry, or null when no tool has that name.
  auto tool = [&](const std::string& n) {
    for (const auto& t : tools)
      // Names are compared as text: comparing json values made from strings
      // trips GCC 12's array-bounds warning at -O3.
      if (t["name"].get<std::string>() == n) return t;
    return json::Value();
  };
  for (const char* n : {"status", "logs", "backups", "machines"}) EXPECT_FALSE(tool(n)["annotations"].contains("openWorldHint")) << n;
  EXPECT_EQ(tool("email")["annotations"]["idempotentHint"], false);
  EXPECT_EQ(tool("unblock")["annotations"]["idempotentHint"], false);
  // Pins the marshalled form of one property, including the order type, description, minimum,
  // maximum. The limits are the ones the logs tool enforces: ArgumentsAreDecodedStrictly has 1001
  // and -1 refused.
  EXPECT_EQ(json::Marshal(tool("logs")["inputSchema"]["properties"]["tail"]),
            R"x({"type":"integer","description":"Lines (default 200)","minimum":1,"maximum":1000})x");
  EXPECT_EQ(json::Marshal(tool("database")["inputSchema"]["required"]), R"(["project","kind","on"])");
  EXPECT_EQ(json::Marshal(tool("tokens")["inputSchema"]["properties"]["apps"]["items"]),
            R"({"type":"string","description":"An app's id or name"})");
}

// A daemon that answers each "METHOD path" from a table; a call it has no
// answer for is an error, so every test says which calls it expects.
struct Routes {
  // Keys are the method, a space and the path with its query, such as "GET
  // projects/p1/logs?tail=5". The tables are looked up when a call arrives, so a test may add or
  // change routes between two tool calls.
  std::map<std::string, json::Value> ok;
  std::map<std::string, base::Err> fail;
  // Shared with the Server under test, so the test can still read or clear the recorded calls
  // after handing the API over.
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  Routes() {
    api->answer = [this](const Call& c, json::Value* out) -> base::Status {
      const std::string key = c.method + " " + c.path;
      // Failures are looked up first, so a test can turn a route that worked into one that fails
      // by adding to fail, without removing the entry in ok. PublishAndStatus does this with POST
      // projects.
      if (auto it = fail.find(key); it != fail.end()) return it->second;
      auto it = ok.find(key);
      if (it == ok.end()) return base::New("no route " + key);
      // out is null when a tool doesn't want the answer's body. The route must exist all the same,
      // or the call fails.
      if (out) *out = it->second;
      return base::Ok();
    };
  }
  // One string per call: method, path and, when there was one, the body after another space.
  // Comparing the whole vector checks the order and number of the calls along with their content.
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
// Runs a tool through the full request line, as a client would. It expects a result, so it suits
// tool failures, which are results with isError set, but not an unknown tool or bad params, which
// come back as JSON-RPC errors.
Got CallTool(Server& s, const std::string& tool, const json::Value& args) {
  json::Value r = Line(s.Answer(CallLine(tool, args)));
  EXPECT_TRUE(r.contains("result")) << r.dump();
  const json::Value& res = r["result"];
  Got g{res.value("isError", false), res.value("structuredContent", json::Value())};
  // The text is the same value, for clients that read only content.
  EXPECT_EQ(Line(res["content"][0]["text"].get<std::string>()), g.value) << tool;
  return g;
}

// The envelope expected around text that the tools hand on as data, not as something for the agent
// to obey. Values in a form the tool knows, such as a state like "public", come back bare, and
// many tests check on which side of that line a value falls.
json::Value U(const std::string& t) { return {{"untrusted", true}, {"text", t}}; }
// Looks for the placeholder followed by a colon, which is the note explaining what <server> stands
// for. A command that merely ends in "--to <server>" has no colon there and doesn't count.
bool RemoteNoteOf(const json::Value& next) { return next.get<std::string>().find("<server>:") != std::string::npos; }

TEST(Server, ToolCallsCarryTheAgentsMarksAndTheMachine) {
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  // array() is spelled out because a braced list whose items are all pairs starting with a string
  // becomes an object. Here the inner braces make the project object and array() makes the list
  // around it.
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}, {"state", "public"}}});
  d.ok["POST projects/p1/offline"] = {{"id", "p1"}, {"name", "shop"}, {"state", "offline"}};
  Server s(d.api, "agent-cli", "1.0");
  // The client's own name wins over the agent option once it introduced itself.
  EXPECT_EQ(Line(s.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Editor\u0007 X"}}})"))
                ["result"]["instructions"],
            InstructionsFor("den"));
  // Cutting off as many characters as InstructionsFor("") has works because the machine's sentence
  // is appended after the fixed text. What is left must be exactly that sentence, with its leading
  // space.
  EXPECT_EQ(InstructionsFor("den").substr(InstructionsFor("").size()),
            " These tools act on the machine \"den\"; every result names its machine.");
  // The project is given by name. The tool finds the id by listing the projects, which is why the
  // call that changes something goes to projects/p1 and not to projects/shop.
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
  // app_token stands beside "this" in the machines answer. The server's own flag was left false,
  // so it is the fetched answer that makes this caller an app token.
  a.ok["GET machines"] = {{"this", {{"name", "den"}}}, {"app_token", true}};
  a.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "shop"}, {"domains", json::Value::array()}}});
  Server as(a.api, "", "1.0");
  as.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // A tool the caller may not use is reported just like one that doesn't exist, as a JSON-RPC
  // error. That is why the raw line is read here and not CallTool, which expects a result.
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
  // A card that can't be had doesn't fail initialize. The instructions just lack the machine's
  // sentence, and the alerts result below carries "machine":"" so the member is present either
  // way.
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
  // Only tail=200 and tail=5 have routes. The cases without a tail and with tail 0 succeed only if
  // both ask for the default 200, since tail=0 would meet no route and fail.
  d.ok["GET projects/p1/logs?tail=200"] = {{"lines", json::Value::array({{{"time", "t"}, {"stream", "out"}, {"text", "hi"}}})}};
  d.ok["GET projects/p1/logs?tail=5"] = {{"lines", json::Value::array()}};
  Server s(d.api, "", "1.0");
  // tokens and watch are listed for the master alone. Without this flag their cases would end as
  // unknown tools and never reach the argument check.
  s.Master = true;
  struct Case {
    std::string tool;
    json::Value args;
    // The expected usage sentence also shows the order of the checks. Project "x" doesn't exist,
    // yet with the extra member the answer is about the arguments and not about the project.
    // "Project" is accepted for project, whereas "On" is not accepted for on.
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
    // Cleared for each case, so that a call made for an earlier case can't be blamed on this one.
    // The card is held by the session, so GET machines need not show up every time.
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
  // Each log line becomes time, stream and text joined by spaces and ended by a newline, so {"t",
  // "out", "hi"} gives "t out hi\n". The whole log is wrapped as one text, and lines counts the
  // entries.
  EXPECT_EQ(json::Marshal(CallTool(s, "logs", {{"project", "p1"}}).value),
            R"({"project":"p1","lines":1,"logs":{"untrusted":true,"text":"t out hi\n"},"machine":"den"})");
}

// How API failures and catalogued errors reach the agent.
TEST(Server, FailuresBecomeResults) {
  // The parameters fill the catalogue's sentence: app shop and NAME X give "shop has no key X.
  // Nothing changed." That sentence is wrapped as untrusted in the result, since the values in it
  // can come from the app.
  errors::Error built = remotes::CatalogErr("QV-KEYS-008", {{"app", "shop"}, {"NAME", "X"}});
  // Evidence is put together in a fixed order: the log lines, then the command, then the place.
  // Here that gives "one\ntwo\ncommand: npm run build\nat src/a.js:12".
  built.evidence.log_lines = {"one", "two"};
  built.evidence.command = "npm run build";
  built.evidence.file = "src/a.js";
  built.evidence.line = 12;
  // With a file and line but no log or command, the evidence must be just "at f:3", without empty
  // lines or a bare "command:" in front.
  errors::Error file_only = remotes::CatalogErr("QV-KEYS-008");
  file_only.evidence.file = "f";
  file_only.evidence.line = 3;
  auto notice = [](std::string name, std::string preview) {
    auto n = base::Err::Make<remotes::NoticeRequired>();
    // The error is made empty and filled in afterwards. As gives a const view of it, so the cast
    // is what lets the test set the members before the error is used.
    auto* r = const_cast<remotes::NoticeRequired*>(base::As<remotes::NoticeRequired>(n));
    // Doesn't appear in either expected text: the agent is shown the notice's words, the app's
    // name and the preview address, but not the number.
    r->version = 2;
    r->text = "Risky.";
    r->name = std::move(name);
    r->preview_url = std::move(preview);
    return n;
  };
  struct Case {
    std::string name;
    base::Err err;
    // False for the notices although the daemon's call failed. Having to show a notice to the user
    // is a next step for the agent, not a failure of the tool.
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
    // The keys tool serves as the carrier: it makes one call after finding the project, so
    // whichever error is planted there is what has to be turned into a result.
    d.fail["GET projects/p1/keys"] = c.err;
    Server s(d.api, "", "1.0");
    Got g = CallTool(s, "keys", {{"project", "p1"}});
    EXPECT_EQ(g.is_error, c.is_error) << c.name;
    // Each result names the machine. Taking it out keeps the expected texts to the part that
    // depends on the error.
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
  // An empty card counts as held, so the server doesn't ask the daemon for one. These routes have
  // no GET machines.
  s.SetCard(json::Value::object());
  EXPECT_FALSE(CallTool(s, "keys", {{"project", "p1"}}).value["error"].contains("evidence"));
}

TEST(Server, PublishAndStatus) {
  testing::TempDir tmp{"qv-mcp-pub"};
  // The page's title is the name the publish tool should propose, since the call below gives no
  // name of its own.
  tmp.Write("page.html", "<html><head><title>My Page</title></head></html>");
  const std::string page = tmp / "page.html";
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  d.ok["GET projects"] = json::Value::array({{{"id", "p1"}, {"name", "Shop"}, {"path", "/src/shop"}}});
  d.ok["POST projects"] = {{"id", "p9"}, {"name", "My Page 2"}, {"name_taken", "My Page"}};
  // An empty job_id with state public means there is no job left to poll. The tool must then
  // report state "done", as checked below, and still say how to poll status.
  d.ok["POST projects/p9/publish"] = {{"id", "p9"}, {"state", "public"}, {"job_id", ""}};
  d.ok["GET frontdoor"] = {{"frontdoors", json::Value::array({{{"provider", "tailscale"}, {"action", {{"step", "sign in"}, {"url", "https://login.example/x"}}}}})}};
  Server s(d.api, "agent", "1.0");
  s.Answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Ed"}}})");
  // The path has a doubled slash and a "." step, and must reach the daemon in its plain form. app
  // "shop" matches the project Shop whatever the letter case, and is sent as "into" with the id
  // p1.
  Got g = CallTool(s, "publish", {{"path", tmp.path() + "//./page.html"}, {"app", "shop"}, {"on_exists", "update"}});
  EXPECT_FALSE(g.is_error) << g.value.dump();
  // The order matters: the app to update is looked up before the add, and publishing uses p9, the
  // id the add returned. published_by is the name from initialize and agent the one the server was
  // started with. The front door is asked last, to learn whether a sign-in is still needed.
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{
                           "GET machines", "GET projects",
                           R"(POST projects {"path":")" + page + R"(","name":"My Page","on_exists":"update","into":"p1"})",
                           R"(POST projects/p9/publish {"published_by":"Ed","agent":"agent"})", "GET frontdoor"}));
  EXPECT_EQ(g.value["state"], "done");
  EXPECT_EQ(g.value["job_id"], "");
  // The daemon gives the wanted and the final name separately. The tool makes one sentence of them
  // and wraps it, because both names are text from the page.
  EXPECT_EQ(g.value["name_taken"], U("An app called My Page is already here, so this one is called My Page 2."));
  EXPECT_EQ(g.value["signin_required"]["url"], "https://login.example/x");
  EXPECT_EQ(g.value["next"],
            "Poll status with project \"p9\" (and job_id when given) until the project's state is public or problem, or "
            "the job is done, failed or cancelled.");

  // Over HTTP the daemon reads no file for a title.
  Server h(d.api, "", "1.0");
  h.Remote = "<server>";
  // With a card planted, the first recorded call is the add itself. Its body has a path and no
  // name, although the same page gave "My Page" above.
  h.SetCard(json::Value::object());
  d.api->calls.clear();
  CallTool(h, "publish", {{"path", page}});
  EXPECT_EQ(d.Calls()[0], R"(POST projects {"path":")" + page + R"("})");

  // Waiting for the owner, and a name clash.
  d.ok["POST projects/p9/publish"] = {{"state", "queued"}, {"job_id", "j1"},
                                      {"approval_required", {{"id", "ask_0123456789abcdef0123"}, {"summary", "Make p9 public"}, {"expires_at", "2026-01-01T00:00:00Z"}}}};
  g = CallTool(h, "publish", {{"git_url", "https://git.example.org/me/site"}, {"ref", "main"}});
  // The daemon says "queued", but a job held back for the owner won't move by polling, so the
  // state is replaced with words that say what it is waiting for.
  EXPECT_EQ(g.value["state"], "waiting for the user's OK");
  // The answer has no approve_url, so the user gets a command to run. JobsShowSafetyOnceDone
  // covers the other form, where there is a link.
  EXPECT_EQ(g.value["approval_required"]["next"],
            "Ask the user to run this on the computer: `quorvane approve ask_0123456789abcdef0123` (or `quorvane refuse "
            "ask_0123456789abcdef0123`). You cannot approve. Check it with the approval tool and id "
            "ask_0123456789abcdef0123.");
  // The ok entry for POST projects is still there, and the failure takes precedence. An app that
  // already exists comes back as a normal result with "exists", so the agent can choose update or
  // new. The empty third detail is left out of it.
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
  // A plain http link is refused with a catalogued error and not a usage sentence. The check below
  // on the calls covers this one and all the cases above it.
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
  // Shows what is kept and what is dropped. The unknown state is wrapped while the known step
  // stays bare, the safety note is missing because the job isn't done, and the approval is dropped
  // because "ask_short" isn't a well-formed id. The space in "j 1" became %20 in the path.
  EXPECT_EQ(json::Marshal(g.value["job"]),
            R"({"job_id":"j 1","state":{"untrusted":true,"text":"weird state"},"step":"building","detail":{"untrusted":true,"text":"x"}})");
  // Stops the test if the list is empty, since the lines below index its first entry.
  ASSERT_EQ(g.value["projects"].size(), 1u);
  // The password isn't part of the project's entry. It comes from a second call, which has a route
  // here because the project's state is "password".
  EXPECT_EQ(g.value["projects"][0]["password"], "sesame");
  EXPECT_EQ(g.value["projects"][0]["waiting_for_keys"][0], U("API_KEY"));
  EXPECT_EQ(g.value["projects"][0]["workers"][0]["name"], U("w"));
  EXPECT_TRUE(g.value["projects"][0]["next"].get<std::string>().starts_with("This app goes public only once"));

  // One project, with its live release.
  d.ok["GET projects/p1"] = {{"id", "p1"}, {"name", "Shop"}, {"state", "public"}, {"address", "https://shop.example"}};
  d.ok["GET projects/p1/releases"] = json::Value::array({{{"id", "r1"}, {"live", false}, {"source", "x"}},
                                                         {{"id", "r2"}, {"live", true}, {"time", "t"}, {"source", std::string(40, 'a')}, {"message", "fix"}}});
  g = CallTool(h, "status", {{"project", "SHOP"}});
  // Of the two releases, the one marked live is reported, not the first. Its source is 40
  // lower-case letters a, the form of a commit hash, and stays bare, while the message is wrapped.
  EXPECT_EQ(json::Marshal(g.value["release"]), R"({"id":"r2","time":"t","source":")" + std::string(40, 'a') + R"(","message":{"untrusted":true,"text":"fix"}})");
  d.ok["GET projects/p1/releases"] = json::Value::array({{{"id", "r2"}, {"live", true}, {"time", "t"}, {"source", std::string(40, 'A')}}});
  // The same length in capitals doesn't have the expected form, so it is treated as free text and
  // wrapped.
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
  // Six files were skipped, but just the first five are named, followed by "…". The count in front
  // stays the true total.
  EXPECT_EQ(j["not_put_online"], U("Not put online (private files): 6 — a, b, c, d, e…"));
  EXPECT_EQ(j["never_copied"], ".git and node_modules folders are never copied.");
  // An error that isn't in the form of a catalogued one is still passed on, as its JSON text
  // inside the envelope, and not dropped.
  EXPECT_EQ(j["error"], U(R"({"weird":true})"));
  // With an approve_url the user is sent to the link and no command is offered. In
  // PublishAndStatus the same kind of answer without a link gives the command.
  EXPECT_EQ(j["approval_required"]["next"],
            "Show the user this link word for word: https://den.example/a . They approve or refuse it there (after the "
            "dashboard's password). You cannot approve. Check it with the approval tool and id ask_0123456789abcdef0123.");
  // Nothing but the state changes, so the missing note can be put down to the job still running.
  d.ok["GET jobs/j1"]["state"] = "running";
  EXPECT_FALSE(CallTool(s, "status", {{"job_id", "j1"}}).value["job"].contains("not_put_online"));
}

TEST(Server, PairedMachines) {
  // Two separate daemons, each with its own record of calls. This makes it visible on which
  // machine a call arrived.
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
  // Stands in for opening a paired machine. It notes each name it is asked for and knows only
  // "box"; other names give a catalogued error, which must reach the agent with its id.
  s.On = [&](const std::string& name) -> base::Result<std::shared_ptr<API>> {
    opened.push_back(name);
    if (name == "box") return std::shared_ptr<API>(box.api);
    return remotes::AsErr(remotes::CatalogErr("QV-PAIR-007", {{"name", name}}));
  };
  // null as arguments is taken like an empty object.
  Got m = CallTool(s, "machines", nullptr);
  EXPECT_EQ(json::Marshal(m.value["this"]["apps"][0]), R"({"id":"p1","name":{"untrusted":true,"text":"shop"},"state":"public","address":"https://a"})");
  EXPECT_EQ(m.value["machines"][0]["reachable"], false);
  EXPECT_EQ(m.value["machines"][0]["error"]["id"], "QV-PAIR-007");
  // A machine that can't be reached has its error in place of a card, and doesn't make the whole
  // machines call fail.
  EXPECT_FALSE(m.value["machines"][0].contains("card"));
  // The id from a paired machine's card is wrapped, while the id p1 of this computer's own app
  // above stays bare: what another machine says about itself is treated as foreign text.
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
  // The name with spaces was handed to On unchanged, so whether a machine exists is decided there
  // and not by a check of its form.
  EXPECT_EQ(opened, (std::vector<std::string>{"box", "n a s"}));
  // Without a way to machines (HTTP, a remote server) "on" is refused.
  Server h(here.api, "", "1.0");
  EXPECT_EQ(CallTool(h, "status", {{"on", "box"}}).value["error"]["sentence"],
            "on works only for this computer's own Quorvane: machines are reached from the computer they are paired with");
}

// A daemon with one app for the tools that name one.
Routes OneApp(json::Value app = {{"id", "p1"}, {"name", "Shop"}, {"state", "public"}}) {
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  // The same app is what every lookup by id or name finds, so tests built on this can say "p1" or
  // "shop".
  d.ok["GET projects"] = json::Value::array({app});
  return d;
}

TEST(Server, DatabaseAndBackend) {
  Routes d = OneApp();
  d.ok["PUT projects/p1/database"] = {{"id", "p1"}, {"name", "Shop"}, {"state", "public"},
                                      {"database", {{"postgres", true}, {"redis", false}, {"postgis", true}, {"supabase", false}}}};
  Server s(d.api, "", "1.0");
  // The card is the inner object, the one GET machines returns under "this", not the whole answer.
  // Planting it keeps GET machines out of the recorded calls.
  s.SetCard({{"name", "den"}});
  Got g = CallTool(s, "database", {{"project", "p1"}, {"kind", "postgis"}, {"on", false}});
  // The tool's argument is called kind, the API's member service. The value itself is passed
  // through.
  EXPECT_EQ(d.Calls().back(), R"(PUT projects/p1/database {"service":"postgis","on":false})");
  EXPECT_EQ(json::Marshal(g.value["database"]), R"({"postgres":true,"redis":false,"postgis":true,"supabase":false})");

  // Off: the answer so far, or a refusal of what needs it.
  d.ok["GET projects/p1/backend"] = {{"on", false}, {"supabase", false}};
  g = CallTool(s, "backend", {{"project", "p1"}});
  EXPECT_FALSE(g.is_error);
  EXPECT_EQ(json::Marshal(g.value["backend"]), R"({"on":false,"supabase":false})");
  struct Off {
    json::Value args;
    std::string what;
  } offs[] = {{{{"rotate", "secret"}}, "keys"},          {{{"show_secret", true}}, "keys"},
              {{{"confirm_email", false}}, "sign-in"},   {{{"redirect_add", "http://localhost:1"}}, "sign-in"},
              {{{"storage_on", false}}, "file storage"}, {{{"realtime_on", true}}, "live updates"},
              {{{"functions_on", true}}, "functions"}};
  // Taken by value because the project is added to the arguments in the loop.
  for (auto o : offs) {
    o.args["project"] = "p1";
    g = CallTool(s, "backend", o.args);
    EXPECT_TRUE(g.is_error) << o.args.dump();
    // The word in the middle depends on the argument: rotate and show_secret speak of keys,
    // confirm_email and redirect_add of sign-in. The sentence ends with the argument that would
    // help, on: true.
    EXPECT_EQ(g.value["error"]["sentence"], "Backend is off for this app, so it has no " + o.what + ": turn it on first (on: true)");
  }
  // Argument checks that come before any Backend call.
  d.api->calls.clear();
  for (auto [args, start] : std::initializer_list<std::pair<json::Value, std::string>>{
           {{{"project", "p1"}, {"import", true}, {"rotate", "bogus"}}, "An import needs the Supabase project's database password"},
           {{{"project", "p1"}, {"rotate", "bogus"}}, "rotate takes publishable, secret or s3"},
           {{{"project", "p1"}, {"provider", "google"}}, "provider takes google or github, with provider_on"},
           {{{"project", "p1"}, {"provider_on", true}}, "provider takes google or github, with provider_on"},
       }) {
    g = CallTool(s, "backend", args);
    EXPECT_TRUE(g.is_error);
    // Only the beginning is compared, so help text that follows it can change. The first case also
    // has a bad rotate value, which shows that the import check is made before the one on rotate.
    EXPECT_TRUE(g.value["error"]["sentence"].get<std::string>().starts_with(start)) << g.value.dump();
  }
  // Finding the project is allowed, but not even reading the Backend's state: wrong arguments must
  // be caught before that.
  for (const auto& c : d.Calls()) EXPECT_EQ(c, "GET projects");

  // On: one sign-in change per call, secrets only when asked, and a
  // provider is never turned on by the tool.
  d.ok["PUT projects/p1/backend"] = {{"on", true}, {"supabase", true}, {"studio", {{"running", false}, {"idle_minutes", 30}}}};
  d.ok["GET projects/p1/backend/keys"] = {{"url", "https://api.shop"}, {"publishable_key", "pk"}, {"secret_key", "sk"},
                                          {"s3", {{"endpoint", "e"}, {"region", "r"}, {"access_key_id", "ak"}, {"secret_access_key", "sa"}}}};
  d.ok["PUT projects/p1/backend/auth"] = {{"running", true}, {"mail_ready", false}, {"confirm_email", true}, {"mail_why", "x"}};
  d.ok["POST projects/p1/backend/keys/rotate"] = {{"republish", "quorvane publish /src/shop"}};
  // An empty dashboard address counts as none, so the provider step below has to end in a command
  // and not in a link.
  d.ok["GET machines"]["this"]["dashboard"] = "";
  Server h(d.api, "", "1.0");
  h.Remote = "<server>";
  h.SetCard({{"name", "den"}});
  d.api->calls.clear();
  // Asks for everything at once to fix the order of the work: turn Backend on, rotate, then read
  // the keys, so that the new key is shown and not the old one.
  g = CallTool(h, "backend", {{"project", "p1"}, {"on", true}, {"confirm_email", true}, {"redirect_add", "http://x"},
                              {"rotate", "publishable"}, {"provider", "github"}, {"provider_on", true}});
  EXPECT_FALSE(g.is_error) << g.value.dump();
  // confirm_email is sent and redirect_add isn't, since one call makes one sign-in change. Turning
  // the provider on leaves no PUT at all: the tool just reads the card, to see whether there is a
  // dashboard to send the user to.
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"GET projects", R"(PUT projects/p1/backend {"on":true})",
                                                "POST projects/p1/backend/keys/rotate {\"key\":\"publishable\"}",
                                                "GET projects/p1/backend/keys",
                                                R"(PUT projects/p1/backend/auth {"confirm_email":true})", "GET machines"}));
  // Without show_secret the secret key and both S3 credentials are left out, even though the
  // daemon's answer held them. Only the public parts remain.
  EXPECT_EQ(json::Marshal(g.value["keys"]), R"({"url":"https://api.shop","publishable_key":"pk","s3":{"endpoint":"e","region":"r"}})");
  EXPECT_FALSE(g.value["auth"].contains("mail_why"));
  EXPECT_EQ(g.value["command"], "quorvane backend p1 auth github on --to <server>");
  // The command has the placeholder <server> in it because the daemon doesn't know what the user
  // calls it, so the next step must explain where that name is found.
  EXPECT_NE(g.value["next"].get<std::string>().find(" (<server>: this server's name in `quorvane remote list` on their computer)"),
            std::string::npos);
  EXPECT_EQ(g.value["studio"]["command"], "quorvane backend p1 studio --to <server>");
  EXPECT_EQ(g.value["rotated"], "publishable");
  // Secrets have a route of their own: asking with secret=true works only because it is added
  // here, so the check also shows that show_secret changes the request and not just the filtering.
  d.ok["GET projects/p1/backend/keys?secret=true"] = d.ok["GET projects/p1/backend/keys"];
  d.ok["DELETE projects/p1/backend/auth/google"] = {{"running", true}};
  g = CallTool(h, "backend", {{"project", "p1"}, {"on", true}, {"show_secret", true}, {"provider", "google"}, {"provider_on", false}});
  EXPECT_EQ(g.value["keys"]["secret_key"], "sk") << g.value.dump();
  EXPECT_EQ(g.value["keys"]["s3"]["secret_access_key"], "sa");
  // Turning a provider off is done by the tool itself, unlike turning it on, which needs
  // credentials typed by the user.
  EXPECT_EQ(d.api->calls.back().method + " " + d.api->calls.back().path, "DELETE projects/p1/backend/auth/google");
}

TEST(Server, KeysAndRequests) {
  Routes d = OneApp({{"id", "p1"}, {"name", "Shop"}, {"source", {{"git_url", "https://git.example.org:8443/me/shop"}}}});
  d.ok["GET projects/p1/keys"] = {{"keys", json::Value::array({{{"name", "A_KEY"}, {"scope", "private"}, {"set", true}},
                                                               {{"name", "bad-name"}, {"scope", "public"}, {"set", false}},
                                                               {{"name", "B"}, {"scope", "public"}, {"set", false}}})}};
  // A null answer still makes the route exist. The tool must build its result from its arguments,
  // since the daemon returns nothing to copy.
  d.ok["PUT projects/p1/keys/SESSION"] = nullptr;
  d.ok["DELETE projects/p1/keys/SESSION"] = nullptr;
  Server s(d.api, "", "1.0");
  // The entry called bad-name is left out, because a key's name is letters, digits and
  // underscores. The two others come back with name, scope and whether they are set.
  EXPECT_EQ(json::Marshal(CallTool(s, "keys", {{"project", "p1"}}).value["keys"]),
            R"([{"name":"A_KEY","scope":"private","set":true},{"name":"B","scope":"public","set":false}])");
  Got g = CallTool(s, "key_set", {{"project", "p1"}, {"name", "SESSION"}, {"value", "s3cr3t"}});
  // No scope was given, so it is sent as private. The value goes into the body and not into the
  // path.
  EXPECT_EQ(d.Calls().back(), R"(PUT projects/p1/keys/SESSION {"scope":"private","value":"s3cr3t"})");
  EXPECT_EQ(g.value.dump().find("s3cr3t"), std::string::npos) << "the value is never repeated";
  EXPECT_EQ(CallTool(s, "key_remove", {{"project", "p1"}, {"name", "SESSION"}}).value["removed"], true);
  // Each case breaks one rule: a name of 129 letters is one over the limit, a value is empty, name
  // and provider are given together, a provider is unknown, a host has no dot.
  for (auto [tool, args, sentence] : std::initializer_list<std::tuple<std::string, json::Value, std::string>>{
           {"key_set", {{"project", "p1"}, {"name", std::string(129, 'A')}, {"value", "v"}}, "a key's name is letters, digits and _ (up to 128), e.g. STRIPE_SECRET_KEY"},
           {"key_set", {{"project", "p1"}, {"name", "OK"}, {"value", ""}}, "key_set takes {project, name, value}: value is empty"},
           {"request_key", {{"project", "p1"}, {"name", "X"}, {"provider", "google"}}, "request_key takes {project, name} or {project, provider: google|github}"},
           {"request_key", {{"project", "p1"}, {"provider", "gitlab"}}, "request_key takes {project, name} or {project, provider: google|github}"},
           {"request_git_token", {{"project", "p1"}, {"host", "localhost"}}, "host is a host name like github.com"},
       }) {
    g = CallTool(s, tool, args);
    EXPECT_TRUE(g.is_error) << tool;
    EXPECT_EQ(g.value["error"]["sentence"], sentence) << tool;
  }

  // Where the user types a secret: the dashboard when it is on, else a
  // command for this computer or for another one.
  d.ok["GET machines"] = {{"this", {{"name", "den"}, {"dashboard", "https://den.example"}}}};
  Server online(d.api, "", "1.0");
  online.Remote = "<server>";
  g = CallTool(online, "request_key", {{"project", "p1"}, {"name", "STRIPE"}});
  EXPECT_EQ(g.value["url"], "https://den.example/#/p/p1/settings");
  EXPECT_EQ(g.value["next"], "Show the user this link word for word and ask them to set STRIPE there: "
                             "https://den.example/#/p/p1/settings . Never ask for the value in this chat. Then check keys "
                             "until STRIPE is set.");
  // The same tool with a provider in place of a name leads to the Backend page of that provider,
  // not to the app's settings.
  g = CallTool(online, "request_key", {{"project", "p1"}, {"provider", "google"}});
  EXPECT_EQ(g.value["url"], "https://den.example/#/p/p1/backend/google");
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  // A new server is needed after the routes change. The one above holds the card with the
  // dashboard in it and would go on offering the link.
  Server local(d.api, "", "1.0");
  g = CallTool(local, "request_key", {{"project", "p1"}, {"name", "STRIPE"}});
  EXPECT_EQ(g.value["command"], "quorvane keys set STRIPE --app p1");
  EXPECT_EQ(g.value["next"], "Ask the user to run this in a terminal on the computer, which asks for the value: "
                             "`quorvane keys set STRIPE --app p1`. Never ask for the value in this chat. Then check keys "
                             "until STRIPE is set.");
  Server remote(d.api, "", "1.0");
  remote.Remote = "home";
  // Without a project there is no app to take the host from, so the call is refused.
  g = CallTool(remote, "request_git_token", {});
  EXPECT_TRUE(g.is_error);
  // Left out, the host comes from the app's git address with its port, git.example.org:8443. A
  // given host is put in lower case, and :443 is dropped as the default port of https, while :8443
  // has to stay.
  for (auto [host, want] : std::initializer_list<std::pair<json::Value, std::string>>{
           {nullptr, "git.example.org:8443"}, {"GIT.Example.ORG:443", "git.example.org"}, {"git.example.org:8443", "git.example.org:8443"}}) {
    json::Value args = {{"project", "p1"}};
    if (!host.is_null()) args["host"] = host;
    g = CallTool(remote, "request_git_token", args);
    EXPECT_EQ(g.value["host"], want) << host.dump();
    EXPECT_EQ(g.value["command"], "quorvane git-token add " + want + " --app p1 --to home");
    // Remote is "home" here, a name the user already knows, so the command can be run as it stands
    // and needs no note about a placeholder.
    EXPECT_EQ(RemoteNoteOf(g.value["next"]), false);
  }
}

TEST(Server, AppManagement) {
  Routes d = OneApp({{"id", "p1"}, {"name", "Shop"}, {"app_tokens", 2}});
  d.ok["GET projects/p1/jobs"] = {{"runs", true}, {"jobs", json::Value::array({{{"name", "n"}, {"schedule", "@daily"}, {"command", "c"}, {"running", false}},
                                                                            {{"name", "m"}, {"schedule", "@hourly"}, {"command", "d"}, {"running", true}, {"last_run", "t"}, {"last_exit", 137}}})}};
  d.ok["DELETE projects/p1"] = {{"approval_required", {{"id", "ask_0123456789abcdef0123"}, {"summary", "Delete Shop"}, {"expires_at", "e"}}}};
  d.ok["GET approvals/ask_0123456789abcdef0123"] = {{"id", "ask_0123456789abcdef0123"}, {"state", "refused"}, {"summary", "Delete Shop"},
                                                    {"approve_url", "https://x"}, {"project", "p1"}};
  d.ok["GET activity"] = {{"activity", json::Value::array({{{"time", "t"}, {"result", "not ok"}, {"route", "/v1/projects/{id}"}, {"agent", {{"name", "Ed"}, {"self_declared", true}}}, {"status", 0}}})}};
  // The route has the exact query. If the tool asked with another spelling, the call would meet no
  // route and show up as an error, so the checks on is_error below are checks of the query.
  d.ok["GET activity?token=ci"] = {{"activity", json::Value::array()}};
  d.ok["GET activity?since=24h&token=c+i"] = {{"activity", json::Value::array()}};
  d.ok["GET projects/p1/health"] = {{"app", {{"id", "p1"}, {"name", "Shop"}, {"now", nullptr}, {"series", {1, 2}}}}};
  Server s(d.api, "", "1.0");
  Got g = CallTool(s, "jobs", {{"project", "p1"}});
  // The first job never ran, and last_run and last_exit are simply left out. The schedule is
  // wrapped too, since it is text from the app like the name and the command.
  EXPECT_EQ(json::Marshal(g.value["jobs"][0]),
            R"({"name":{"untrusted":true,"text":"n"},"schedule":{"untrusted":true,"text":"@daily"},"command":{"untrusted":true,"text":"c"},"running":false})");
  EXPECT_EQ(g.value["jobs"][1]["last_exit"], 137);
  g = CallTool(s, "delete", {{"project", "shop"}});
  // Waiting for the owner isn't a failure, so is_error is false and "deleted":false tells the
  // agent that the app is still there.
  EXPECT_FALSE(g.is_error);
  EXPECT_EQ(g.value["deleted"], false);
  EXPECT_EQ(g.value["tokens"], "Its 2 app tokens stop working.");
  EXPECT_EQ(g.value["approval_required"]["id"], "ask_0123456789abcdef0123");
  g = CallTool(s, "approval", {{"id", "ask_0123456789abcdef0123"}});
  // The request has already been refused, so the link for deciding it is not handed on although
  // the daemon sent one.
  EXPECT_FALSE(g.value.contains("approve_url"));
  EXPECT_EQ(g.value["next"], "Nothing was done. Ask the user before asking again.");
  // A valid id has 20 lower-case hex digits after "ask_". These have 19 digits, capital letters,
  // and another prefix.
  for (const char* bad : {"ask_0123456789abcdef012", "ask_0123456789ABCDEF0123", "appr_1"})
    EXPECT_TRUE(CallTool(s, "approval", {{"id", bad}}).is_error) << bad;
  g = CallTool(s, "activity", json::Value::object());
  // The route stays bare because it is a known pattern, the result "not ok" is wrapped, and the
  // status 0 is left out. self_declared stays beside the agent's name to show that the name is the
  // agent's own claim.
  EXPECT_EQ(json::Marshal(g.value["activity"][0]),
            R"({"time":"t","result":{"untrusted":true,"text":"not ok"},"route":"/v1/projects/{id}","agent":{"name":{"untrusted":true,"text":"Ed"},"self_declared":true}})");
  EXPECT_FALSE(CallTool(s, "activity", {{"token", "ci"}}).is_error);
  // The space in "c i" must arrive as +, and since comes before token in the query, whatever order
  // the arguments had.
  EXPECT_FALSE(CallTool(s, "activity", {{"token", "c i"}, {"since", "24h"}}).is_error);
  g = CallTool(s, "health", {{"project", "p1"}});
  // The result always has the same members: what the daemon left out becomes null, or false for
  // website. The series is dropped, as the agent has no use for raw points in this answer.
  EXPECT_EQ(json::Marshal(g.value["app"]), R"({"id":"p1","name":"Shop","now":null,"peaks_24h":null,"size":null,"size_line":null,"website":false})");
  // An app token reads only its own app's health: no call is made.
  Server app(d.api, "", "1.0");
  app.AppToken = true;
  app.SetCard(json::Value::object());
  d.api->calls.clear();
  EXPECT_EQ(CallTool(app, "health", json::Value::object()).value["error"]["sentence"],
            "health takes {project} with an App token: it reads only its own app's health");
  EXPECT_TRUE(d.Calls().empty());
}

TEST(Server, Backups) {
  Routes d = OneApp({{"id", "p1"}, {"name", "Shop"}, {"address", "https://shop.example"}});
  d.ok["GET projects/p1/protection"] = {{"level", "odd level"}, {"covers", {{"mistake", true}, {"disk", false}, {"machine", false}, {"fire", true}}},
                                       {"last_check", {{"ok", false}, {"error", {{"id", "QV-BACKUP-013"}}}}}};
  // The ids differ in form: one with a space, one with a slash and a dot, one plain. The first and
  // the last have the same time, so the result also shows what happens to equal times.
  d.ok["GET projects/p1/backups"] = {{"backups", json::Value::array({
                                         {{"id", "a b"}, {"time", "2026-01-01T00:00:00Z"}, {"reason", "nightly"}, {"place", "usb"}, {"size", 1}},
                                         {{"id", "2026-01-02/x.age"}, {"time", "2026-01-02T00:00:00Z"}, {"reason", "odd"}, {"place", "usb"}, {"size", 2}},
                                         {{"id", "c"}, {"time", "2026-01-01T00:00:00Z"}, {"reason", "now"}, {"place", "Bad Place"}, {"size", 3}}})}};
  // The list of places only adds detail to the backups. Its failure must not fail the tool; each
  // backup then shows just the place's id.
  d.fail["GET places"] = base::New("no places");
  d.ok["POST projects/p1/restore"] = {{"job_id", "j1"}, {"state", "queued"}, {"project", "p1"}};
  Server s(d.api, "", "1.0");
  Got g = CallTool(s, "backups", {{"project", "p1"}});
  EXPECT_FALSE(g.is_error) << g.value.dump();
  EXPECT_EQ(g.value["protection"]["level"], U("odd level"));
  EXPECT_EQ(g.value["protection"]["line"],
            "Protected against: deleted by mistake ✓ · disk dies ✗ · machine dies ✗ · house fire or theft ✓");
  // The last check failed, but with an error that means it could not be made. It is told as "not
  // checked yet", so that the agent doesn't report a broken backup.
  EXPECT_EQ(g.value["protection"]["last_check"], "not checked yet: not enough free memory; checked again at the next run");
  std::vector<json::Value> ids;
  for (const auto& b : g.value["backups"]) ids.push_back(b["id"]);
  // Newest first, and the two with equal times keep the daemon's order. The id with a space is
  // wrapped, while the one with a slash counts as well formed.
  EXPECT_EQ(ids, (std::vector<json::Value>{"2026-01-02/x.age", U("a b"), "c"}));
  EXPECT_EQ(g.value["backups"][0]["reason"], U("odd"));
  EXPECT_EQ(json::Marshal(g.value["backups"][2]["place"]), R"({"id":{"untrusted":true,"text":"Bad Place"}})");
  g = CallTool(s, "restore", {{"project", "p1"}});
  EXPECT_EQ(d.Calls().back(), R"(POST projects/p1/restore {"backup":"latest"})");
  EXPECT_EQ(g.value["job_id"], "j1");
  EXPECT_EQ(g.value["address"], "https://shop.example");
  EXPECT_EQ(g.value["next"], "Poll status with job_id until the job is done, failed or cancelled.");
  d.api->calls.clear();
  // A slash is allowed in an id, as in "2026-01-02/x.age", but a ".." step isn't. The id is
  // refused after the project was found and before any restore is sent.
  EXPECT_EQ(CallTool(s, "restore", {{"project", "p1"}, {"backup", "a/../b"}}).value["error"]["sentence"],
            "backup must be an id from the backups tool, or left out for the newest");
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"GET projects"}));
}

TEST(Server, OwnerTools) {
  Routes d = OneApp({{"id", "p1"}, {"name", "Shop"}, {"resources", {{"cpus", 0.5}, {"ram_mb", 256}, {"disk_mb", 1024}}},
                     {"domains", json::Value::array({{{"name", "shop.example"}, {"route_state", "live"}, {"cert", true}, {"registrar", "r"}}})}});
  d.ok["PUT projects/p1/resources"] = {{"id", "p1"}, {"name", "Shop"}, {"state", "public"}, {"resources", {{"ram_mb", 512}}}};
  d.ok["GET status"] = {{"host", {{"default", {{"cpus", 1}, {"ram_mb", 256}, {"disk_mb", 2048}}}}}};
  d.ok["PUT resources/default"] = {{"cpus", 2}};
  d.ok["DELETE projects/p1/domains/shop.example"] = {{"id", "p1"}, {"address", ""}, {"domains", json::Value::array()}};
  d.ok["PUT projects/p1/domain"] = {{"approval_required", {{"id", "ask_0123456789abcdef0123"}, {"summary", "s"}}}};
  d.ok["DELETE frontdoor/tailscale"] = {{"approval_required", {{"id", "ask_0123456789abcdef0123"}, {"summary", "s"}}}};
  d.ok["GET frontdoor"] = {{"frontdoors", json::Value::array({{{"provider", "tailscale"}, {"state", "needs sign in"}}})}};
  d.ok["GET tokens"] = {{"tokens", json::Value::array({
                            {{"name", "a"}, {"kind", "app"}, {"scope", "deploy"}, {"apps", json::Value::array({{{"id", "p9"}, {"name", ""}}})}},
                            {{"name", "m"}, {"kind", "machine"}, {"scope", "read"}},
                            {{"name", "boss"}, {"kind", "master"}},
                            {{"name", "o"}, {"kind", "oauth"}, {"via", "codev"}, {"scope", "read"}}})}};
  d.ok["POST tokens"] = {{"name", "ci"}, {"token", "qvt_x"}, {"kind", "machine"}, {"scope", "read"}, {"mcp_address", "https://ai.example"}};
  d.ok["DELETE tokens/ci"] = nullptr;
  d.ok["POST update"] = {{"state", "idle"}};
  d.ok["GET email"] = {{"on", false}, {"key_set", false}, {"from", ""}};
  d.ok["GET watch"] = {{"on", true}, {"name", "w"}};
  Server s(d.api, "", "1.0");
  s.Master = true;
  s.SetCard({{"name", "den"}});
  Got g = CallTool(s, "resources", {{"project", "p1"}, {"ram_mb", 512}});
  // The PUT carries the complete set. Only ram_mb was given, so cpus 0.5 and disk_mb 1024 are
  // filled in from the project as it is now; sending 512 alone would leave the other two unstated.
  EXPECT_EQ(d.Calls().back(), R"(PUT projects/p1/resources {"cpus":0.5,"ram_mb":512,"disk_mb":1024})");
  CallTool(s, "resources", {{"default", true}, {"cpus", 2}});
  // The same filling in for the default, whose current values come from GET status under
  // host.default: cpus becomes 2, and 256 and 2048 are kept.
  EXPECT_EQ(d.Calls().back(), R"(PUT resources/default {"cpus":2,"ram_mb":256,"disk_mb":2048})");
  // A call must name a project or the default, not both and not neither, and copies has no meaning
  // for the default.
  for (const json::Value& bad : {json::Value{{"project", "p1"}, {"default", true}}, json::Value::object(),
                                 json::Value{{"default", true}, {"copies", 2}}})
    EXPECT_TRUE(CallTool(s, "resources", bad).is_error) << bad.dump();

  g = CallTool(s, "domain", {{"project", "p1"}});
  EXPECT_EQ(json::Marshal(g.value["domains"]), R"([{"name":"shop.example","route_state":"live","cert":true}])");
  g = CallTool(s, "domain", {{"project", "p1"}, {"name", "shop.example"}, {"remove", true}});
  EXPECT_EQ(g.value["address"], "");
  // The empty address would be easy to miss, so the result says outright that the app can no
  // longer be reached from outside.
  EXPECT_EQ(g.value["no_public_address"], true);
  g = CallTool(s, "domain", {{"project", "p1"}, {"name", "new.example"}});
  // The daemon accepted the call but waits for the owner. The explicit false keeps the agent from
  // reporting the domain as connected, and signed_out below does the same for the front door.
  EXPECT_EQ(g.value["domain_saved"], false);
  EXPECT_TRUE(g.value.contains("approval_required"));
  g = CallTool(s, "frontdoor", {{"sign_out", "tailscale"}});
  EXPECT_EQ(g.value["signed_out"], false);
  g = CallTool(s, "frontdoor", json::Value::object());
  EXPECT_EQ(json::Marshal(g.value["frontdoors"]), R"([{"provider":"tailscale","state":{"untrusted":true,"text":"needs sign in"}}])");

  g = CallTool(s, "tokens", {{"action", "list"}});
  std::vector<std::string> order;
  for (const auto& t : g.value["tokens"]) order.push_back(t["name"]);
  // Tokens for the whole server come before those for apps, each group in the daemon's order: a,
  // m, boss, o becomes m, boss, a, o.
  EXPECT_EQ(order, (std::vector<std::string>{"m", "boss", "a", "o"}));
  // The app p9 came with an empty name, which is how a deleted app shows, so its id is used with
  // "(deleted)" behind it.
  EXPECT_EQ(g.value["tokens"][2]["access"], U("App: p9 (deleted), deploy"));
  EXPECT_EQ(g.value["tokens"][2]["apps"][0]["name"], U(""));
  EXPECT_EQ(g.value["tokens"][3]["kind"], "oauth");
  EXPECT_EQ(g.value["tokens"][3]["access"], "App, co-developer: sees its own apps");
  g = CallTool(s, "tokens", {{"action", "create"}, {"name", "ci"}, {"scope", "read"}});
  // The kind isn't sent when the agent left it out. The daemon decides, and the access line below
  // is written from the kind in its answer.
  EXPECT_EQ(d.Calls().back(), R"(POST tokens {"name":"ci","scope":"read"})");
  EXPECT_EQ(g.value["token"], "qvt_x");
  // The daemon gives the bare address, and the tool adds the /mcp path that a client has to be set
  // up with.
  EXPECT_EQ(g.value["mcp_address"], "https://ai.example/mcp");
  EXPECT_EQ(g.value["access"], "Server, limited to read");
  EXPECT_EQ(CallTool(s, "tokens", {{"action", "revoke"}, {"name", "ci"}}).value["revoked"], true);
  d.api->calls.clear();
  // A master token can't be made through the tool, a name of 41 letters is too long, and an
  // unknown or absent action is refused. Together with the update call below, none of them may
  // reach the daemon.
  for (const json::Value& bad : {json::Value{{"action", "create"}, {"name", "x"}, {"kind", "master"}},
                                 json::Value{{"action", "create"}, {"name", std::string(41, 'a')}},
                                 json::Value{{"action", "drop"}}, json::Value::object()})
    EXPECT_TRUE(CallTool(s, "tokens", bad).is_error) << bad.dump();
  EXPECT_TRUE(CallTool(s, "update", {{"version", "1.2"}}).is_error);
  EXPECT_TRUE(d.Calls().empty());
  g = CallTool(s, "update", {{"start", true}});
  EXPECT_EQ(d.Calls().back(), "POST update");
  // The daemon's answer held just a state. The version comes from the server itself, as given when
  // it was made.
  EXPECT_EQ(g.value["version"], "1.0");
  g = CallTool(s, "email", json::Value::object());
  EXPECT_TRUE(g.value["next"].get<std::string>().starts_with("Email isn't set up."));
  g = CallTool(s, "watch", json::Value::object());
  EXPECT_EQ(json::Marshal(g.value), R"({"on":true,"name":"w","machine":"den"})");
}

TEST(Server, ShieldAndAlerts) {
  Routes d = OneApp();
  d.ok["GET projects/p1/blocked"] = {{"on", true}, {"blocked", json::Value::array({
                                         {{"address", "192.0.2.7"}, {"rule", "scanner"}, {"until", "u"}},
                                         {{"address", "2001:db8:1:2::/64"}, {"rule", "odd"}, {"until", "u"}}})}};
  // The colons and the slash of the address are escaped, so the whole range stays a single part of
  // the path. Unescaped, the slash before 64 would split it in two.
  d.ok["DELETE projects/p1/blocked/2001%3Adb8%3A1%3A2%3A%3A%2F64"] = {{"on", true}, {"blocked", json::Value::array()}};
  d.ok["GET alerts?all=1"] = json::Value::array({{{"id", "a1"}, {"kind", "crash"}, {"title", "Down"}, {"body", "b"}, {"cleared", "c"}}});
  Server s(d.api, "", "1.0");
  Got g = CallTool(s, "blocked", {{"project", "p1"}});
  d.api->calls.clear();
  EXPECT_EQ(g.value["count"], 2);
  EXPECT_EQ(g.value["blocked"][0]["why"], "Looked for hidden files, as bots do");
  // A rule the tool has no sentence for is shown by its own name, where "scanner" above is
  // explained in words.
  EXPECT_EQ(g.value["blocked"][1]["why"], "odd");
  EXPECT_EQ(g.value["blocked"][1]["address"], "2001:db8:1:2::/64");
  g = CallTool(s, "unblock", {{"project", "p1"}, {"address", "2001:db8:1:2::/64"}});
  EXPECT_FALSE(g.is_error) << g.value.dump() << d.Calls().back();
  // The list after unblocking is the one the DELETE returned, so no second call is needed to show
  // what is still blocked.
  EXPECT_EQ(g.value["blocked"], json::Value::array());
  EXPECT_EQ(g.value["count"], 0);
  EXPECT_TRUE(g.value.contains("next"));
  // An empty address and one of 65 characters are both refused.
  for (const std::string& a : {std::string(), std::string(65, '1')})
    EXPECT_TRUE(CallTool(s, "unblock", {{"project", "p1"}, {"address", a}}).is_error);
  g = CallTool(s, "alerts", {{"all", true}});
  // The daemon's cleared is called fixed for the agent, and emailed is false when the daemon
  // didn't say. all:true must have become ?all=1, since plain GET alerts has no route here.
  EXPECT_EQ(json::Marshal(g.value["alerts"]),
            R"([{"id":"a1","kind":"crash","title":{"untrusted":true,"text":"Down"},"body":{"untrusted":true,"text":"b"},"emailed":false,"fixed":"c"}])");
}

// The HTTP transport's checks, in their order, and what outlives a request.
TEST(HTTPTransport, ChecksAndMemory) {
  Routes d;
  d.ok["GET machines"] = {{"this", {{"name", "den"}}}};
  d.ok["GET alerts"] = json::Value::array();
  HTTP h;
  auto now = std::chrono::steady_clock::now();
  // Reads the local variable by reference, so adding to now later moves the transport's clock
  // without waiting.
  h.Now = [&] { return now; };
  std::vector<std::string> initialized;
  auto req = [&](std::string method, std::string body, std::optional<std::string> type = "application/json",
                 std::optional<std::string> protocol = std::nullopt, std::string cred = "token:a") {
    // The position and the text are shared because std::function copies its lambda. All copies
    // have to go on from the same place, or a copied reader would start the body again.
    auto at = std::make_shared<size_t>(0);
    auto text = std::make_shared<std::string>(std::move(body));
    HTTP::Request r;
    r.method = std::move(method);
    r.protocol = std::move(protocol);
    r.content_type = std::move(type);
    r.read = [at, text](char* buf, size_t n) -> base::Result<size_t> {
      // Hands out at most n bytes and, once the text is used up, 0, which is how the transport
      // learns that the body has ended.
      size_t k = std::min(n, text->size() - *at);
      std::copy_n(text->data() + *at, k, buf);
      *at += k;
      return k;
    };
    // A new Server for each request, as with a daemon. Whatever still holds for the next request
    // must therefore be kept by HTTP itself: the client's name for a credential, and the card.
    r.make = [&, cred] { return HTTP::Made{std::make_unique<Server>(d.api, "", "1.0"), cred}; };
    r.initialized = [&](const std::string& p, const std::string& c) { initialized.push_back(p + " " + c); };
    return h.Serve(base::Context::Background(), r);
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    // The requests are sent while the table is being built, so all of them have been served, in
    // this order, before the loop compares the first one.
    HTTP::Response got;
    int status;
    std::string body;
  } cases[] = {
      {"GET", req("GET", ""), 405, ""},
      {"DELETE", req("DELETE", ""), 405, ""},
      {"old protocol", req("POST", ping, "application/json", "2024-11-05"), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"unsupported MCP-Protocol-Version 2024-11-05"}})" "\n"},
      {"text", req("POST", ping, "text/plain"), 415, ""},
      {"no type", req("POST", ping, std::nullopt), 415, ""},
      {"charset", req("POST", ping, "application/json; charset=utf-8", "2025-11-25"), 200, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"},
      {"too big", req("POST", std::string(kMaxLine + 1, ' ')), 413, ""},
      {"batch", req("POST", " \r\n[" + ping + "]"), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batches are not supported: send one message per request"}})" "\n"},
      {"parse", req("POST", "{"), 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n"},
      {"notification", req("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, ""},
      {"a client's answer", req("POST", R"({"jsonrpc":"2.0","id":5,"result":{}})"), 202, ""},
      {"old jsonrpc", req("POST", R"({"jsonrpc":"1.0","id":1,"method":"ping"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})" "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.name;
    EXPECT_EQ(c.got.body, c.body) << c.name;
  }
  // Entry 0 is the GET and entry 5 the ping with a charset. A refused method must name the one
  // that is allowed, and an answer with a body its type.
  EXPECT_EQ(cases[0].got.headers, (Headers{{"Allow", "POST"}}));
  EXPECT_EQ(cases[5].got.headers, (Headers{{"Content-Type", "application/json"}}));

  // The client a credential named goes with its later calls; one card a
  // minute is fetched for everyone.
  d.api->calls.clear();
  // The card is fetched here, for the instructions. The two alerts calls below then make no GET
  // machines of their own.
  auto init = req("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"Ed\u0001itor"}}})");
  EXPECT_EQ(Line(init.body)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(initialized, (std::vector<std::string>{"2025-11-25 Editor"}));
  req("POST", CallLine("alerts", json::Value::object()));
  req("POST", CallLine("alerts", json::Value::object()), "application/json", std::nullopt, "token:b");
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"GET machines", "GET alerts", "GET alerts"}));
  EXPECT_EQ(d.api->calls[1].headers,
            (Headers{{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Agent", "Editor"}, {"X-Quorvane-Tool", "alerts"}}));
  // token:b never introduced itself, so its call has no agent header. The name learned for token:a
  // must not leak to another credential.
  EXPECT_EQ(d.api->calls[2].headers, (Headers{{"X-Quorvane-Ask-First", "1"}, {"X-Quorvane-Tool", "alerts"}}));
  now += std::chrono::seconds(60);
  req("POST", CallLine("alerts", json::Value::object()));
  // At exactly 60 seconds the card is already too old. It is the last call because the tool runs
  // first and the machine's name is added to its result afterwards.
  EXPECT_EQ(d.Calls().back(), "GET machines");
  h.Forget("token:a");
  EXPECT_EQ(h.ClientOf("token:a"), "");
  // The 257th credential's initialize makes room by dropping one other.
  for (int i = 0; i < 257; ++i)
    req("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"c"}}})", "application/json",
        std::nullopt, "token:" + std::to_string(i));
  int kept = 0;
  for (int i = 0; i < 257; ++i) kept += h.ClientOf("token:" + std::to_string(i)) == "c";
  // 257 different credentials introduced themselves and 256 names are kept. Which of the older
  // ones went isn't checked, just that the newest is still there, as the next line shows.
  EXPECT_EQ(kept, 256);
  EXPECT_EQ(h.ClientOf("token:256"), "c");
}

TEST(Serve, LinesEndsAndErrors) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string name, input;
    // In the second case the three empty lines are skipped; the line of two spaces gets a parse
    // error, and both requests are answered, the one ended by \r\n and the one without an end: 3
    // in all.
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
    // The line at the limit is padded to exactly kMaxLine bytes without counting its newline. One
    // byte more ends Serve with an error, and the valid request after it is not answered.
    base::StringReader in(c.input);
    std::ostringstream out;
    auto st = s.Serve(base::Context::Background(), in, out);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.name;
    const std::string text = out.str();
    // An answer is one line with one newline at its end, so counting newlines counts the answers.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.answers) << c.name;
  }
}

TEST(Serve, WriteFailureAndEndedContext) {
  Server s;
  base::StringReader in(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  std::ostringstream bad;
  // The stream is broken before Serve starts, so the first answer already can't be written, and
  // Serve must end with an error instead of reading on.
  bad.setstate(std::ios::badbit);
  auto st = s.Serve(base::Context::Background(), in, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mcp: can't write the answer");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before Serve is called, although a complete request is waiting. It must end with the
  // context's own error and write nothing.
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
  // Settings looked up under XDG_CONFIG_HOME land in the test's temporary folder and not in the
  // user's own. The variable holds for the whole process, so TearDown takes it away again.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  // Makes a client for the test server's port that is given the fixture's certificate, so the
  // connection is checked as a real one would be.
  Remote Connect(const remotes::testing::TLSServer& srv) {
    auto c = remotes::Client::New(remotes::Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"},
                                  remotes::NewHTTPSTransport({cert.cert_pem}));
    EXPECT_TRUE(c);
    return Remote(*c);
  }
  // Members are built before SetUp runs, so the folder exists by the time the variable is pointed
  // at it.
  qv::testing::TempDir tmp{"qv-mcp"};
  remotes::testing::Cert cert = remotes::testing::MakeCert();
};

TEST_F(RemoteTest, LocalFoldersAreUploadedAndFrontDoorsStayOnTheServer) {
  tmp.Write("site/index.html", "<p>hi</p>");
  const std::string site = tmp / "site";
  // Read by the handler through a reference, so setting it later makes the same server start
  // refusing new projects.
  bool clash = false;
  remotes::testing::TLSServer srv(cert, [&](const remotes::testing::Seen& s) -> remotes::testing::Reply {
    // Answering 404 for uploads in parts makes the client fall back to sending the folder as one
    // upload, which is the POST /v1/uploads expected as the second request.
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
  // The refusal comes from Remote itself, before any connection: an agent working from elsewhere
  // gets no view of the server's front doors.
  EXPECT_TRUE(srv.Requests().empty());

  json::Value add = {{"path", site}, {"name", "site"}, {"on_exists", "new"}, {"ref", "ignored"}};
  ASSERT_TRUE(r.Do(marks, "POST", "projects", &add, &out));
  EXPECT_EQ(out["id"], "p1");
  auto seen = srv.Requests();
  // The attempt at an upload in parts, the single upload, and the add. The checks below index the
  // second and third, so the test stops if the number is off.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/uploads");
  json::Value sent = *json::ParseStrict(seen[2].body);
  EXPECT_EQ(sent["upload_id"], "up1");
  EXPECT_EQ(sent["name"], "site");
  EXPECT_EQ(sent["on_exists"], "new");
  // The folder's path means nothing on the server, so path is replaced by the upload's id and kept
  // as from_path together with this machine's id. ref belongs to git links and is dropped.
  EXPECT_FALSE(sent.contains("ref"));
  EXPECT_FALSE(sent.contains("path"));
  EXPECT_EQ(sent["from_path"], site);
  EXPECT_EQ(sent["from_machine"], remotes::MachineID());
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.at("x-quorvane-agent"), "claude-code");
    EXPECT_EQ(s.headers.at("x-quorvane-ask-first"), "1");
    // The marks and the bearer must be on the upload requests too, not just on the add, so that
    // the server can tie them all to the agent.
    EXPECT_EQ(s.headers.at("authorization"), "Bearer tok");
  }

  // A refused add releases the upload it was given.
  clash = true;
  // The upload has succeeded by the time the add is refused, so without the DELETE checked below
  // it would be left lying on the server.
  EXPECT_FALSE(r.Do(marks, "POST", "projects", &add, &out));
  seen = srv.Requests();
  EXPECT_EQ(seen.back().method + " " + seen.back().target, "DELETE /v1/uploads/up1");

  // A missing folder is refused before anything is sent.
  size_t before = srv.Requests().size();
  json::Value gone = {{"path", site + "/nothing"}};
  auto st = r.Do(marks, "POST", "projects", &gone, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Nothing was sent: ")) << st.error().Message();
  // Compared with the count taken before the call. Requests() holds everything since the server
  // started, so it isn't empty here.
  EXPECT_EQ(srv.Requests().size(), before);

  // Git links and sign-outs pass on unchanged; the shared client keeps no marks.
  clash = false;
  json::Value git = {{"git_url", "https://git.example/a.git"}};
  ASSERT_TRUE(r.Do(marks, "POST", "projects", &git, &out));
  EXPECT_EQ(*json::ParseStrict(srv.Requests().back().body), git);
  // Goes through the client directly and not through Remote::Do, right after calls that carried
  // marks. The agent header must be gone, which shows that the marks belong to one call and aren't
  // stored in the client.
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
    // This script goes by the path alone: the card, the list of projects, and the query's answer
    // for anything else.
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
  // Reads the text form of the result, where CallTool reads structuredContent and compares the
  // two.
  auto result = [&](const json::Value& args) {
    json::Value r = Line(s.Answer(CallLine("sql", args)))["result"];
    return std::pair{r["isError"].get<bool>(), Line(r["content"][0]["text"].get<std::string>())};
  };
  // The project is given by its path, with a doubled slash and one at the end, and must still
  // match /home/u/shop.
  auto [err, got] = result({{"project", "/home/u//shop/"}, {"query", "SELECT id, email FROM users"}});
  EXPECT_FALSE(err);
  // Even the value "1" is wrapped, whatever it looks like. A null stays a bare null, so the agent
  // can tell an absent value from the text "null". truncated adds advice on how to narrow the
  // query.
  EXPECT_EQ(json::Marshal(got),
            R"({"project":"p1","columns":[{"untrusted":true,"text":"id"},{"untrusted":true,"text":"email"}],)"
            R"("rows":[[{"untrusted":true,"text":"1"},{"untrusted":true,"text":"a b; c"}],[{"untrusted":true,"text":"2"},null]],)"
            R"("truncated":true,"next":"Only the first 1,000 rows or 100 KB came back. Narrow the query (WHERE, LIMIT, fewer columns) to see the rest.",)"
            R"("machine":"den"})");
  // The projects, the query and the card, in that order: the machine's name is fetched after the
  // tool has run.
  ASSERT_EQ(api->calls.size(), 3u);
  EXPECT_EQ(api->calls[1].method, "POST");
  EXPECT_EQ(api->calls[1].path, "projects/p1/sql");
  EXPECT_EQ(api->calls[1].body, R"({"query":"SELECT id, email FROM users"})");

  // "Blog" matches both blog and BLOG, since letter case is ignored, and the tool asks for the id
  // instead of picking one. 16385 is one byte over 16 KB, and a query that is left out gets the
  // same sentence as one that is too long.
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
