// The mcp and agents commands against a daemon on a test socket.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/qv/fake_daemon_test.h"
#include "cmd/qv/mcp_cmd.h"
#include "core/api/agent_prompt.h"
#include "core/remotes/catalogue.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

// Input may be called several times in a test. Each call writes a file with a new number, so text
// given to an earlier command isn't overwritten, and the descriptors stay open until TearDown
// closes them.
class MCPTest : public testfake::Test {
 protected:
  // A file holding text, open for reading, as the command's input.
  int Input(const std::string& text) {
    tmp.Write("in-" + std::to_string(++inputs), text);
    int fd = ::open((tmp / ("in-" + std::to_string(inputs))).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
    testfake::Test::TearDown();
  }
  int inputs = 0;
  std::vector<int> fds;
};

// The arguments are spliced in as they are, so they must already be a JSON object. The newline at
// the end matters, since the server reads one request per line.
std::string Publish(const std::string& args) {
  return R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"publish","arguments":)" + args + "}}\n";
}

TEST_F(MCPTest, ToolCallsReachTheDaemonWithTheAgentsHeaders) {
  // The handler notes the three headers of each request as it arrives, so entry i of these lists
  // belongs to entry i of the daemon's log.
  std::vector<std::string> agents, tools, asks;
  testfake::Daemon d(sock, [&](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
    agents.push_back(r.headers.Get("X-Quorvane-Agent"));
    tools.push_back(r.headers.Get("X-Quorvane-Tool"));
    asks.push_back(r.headers.Get("X-Quorvane-Ask-First"));
    if (key == "POST /v1/projects") return Answer(200, R"({"id":"p1","name":"shop"})");
    if (key == "POST /v1/projects/p1/publish") return Answer(202, R"({"job":{"id":"j1"}})");
    return std::nullopt;
  });
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                           "\n";
  // The first request already ends in a newline, so the extra one makes a blank line. Two answers
  // are expected below, which means that the blank line is skipped without a reply.
  auto r = RunArgs({"mcp", "--agent", "claude-code"}, Input(init + "\n" + Publish(R"({"path":"/src/shop"})")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<json::Value> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(*json::ParseStrict(l));
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["result"]["serverInfo"]["version"], Version());
  const json::Value& got = lines[1]["result"]["structuredContent"];
  EXPECT_EQ(lines[1]["result"]["isError"], false) << r.out;
  EXPECT_EQ(got["project"], "p1");
  EXPECT_EQ(got["name"], "shop");
  EXPECT_EQ(got["state"], "running");
  EXPECT_EQ(d.Bodies("POST /v1/projects"), (std::vector<json::Value>{{{"path", "/src/shop"}}}));
  // Every call is marked as the agent's; the tool's own calls name it.
  std::vector<std::string> keys;
  const auto seen = d.Requests();
  // The loop uses one index for the log and the header lists, so their lengths must agree first.
  ASSERT_EQ(seen.size(), agents.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& q = seen[i];
    keys.push_back(q.method + " " + q.target);
    EXPECT_EQ(agents[i], "claude-code") << keys.back();
    EXPECT_EQ(asks[i], "1") << keys.back();
    // The first look at the machines happens outside any tool call and carries no tool name. The
    // same request comes again at the end as part of publish, and there it must carry the name;
    // hence the test on i.
    EXPECT_EQ(tools[i], q.target == "/v1/machines" && i == 0 ? "" : "publish") << keys.back();
  }
  // The order is part of the check: the project is created before it is published, because the
  // publish path needs the id p1 from the first answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"GET /v1/machines", "POST /v1/projects", "POST /v1/projects/p1/publish",
                                            "GET /v1/frontdoor", "GET /v1/machines"}));

  // A paired machine is reached through the daemon's forwarding path.
  r = RunArgs({"mcp"}, Input(Publish(R"({"git_url":"https://g.example/a.git","on":"box"})")));
  // The daemon has no answer for the forwarded path, yet the status is 0: a tool that fails is
  // reported inside its reply and doesn't stop the server.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(d.Requests().back().target, "/v1/machines/box/v1/projects");
  EXPECT_NE(r.out.find("QV-MACHINE-003"), std::string::npos) << r.out;
  r = RunArgs({"mcp"}, Input(Publish(R"({"git_url":"g","on":"no/such"})")));
  EXPECT_NE(r.out.find("no paired machine called"), std::string::npos) << r.out;
}

TEST_F(MCPTest, EndsAndFailures) {
  testfake::Daemon d(sock, [](const std::string&, const http::Request&) { return std::nullopt; });
  tmp.Write("config/quorvane/.keep", "");
  // The cases are input that ends at once, a server name that isn't saved, and a line of 2 MiB (1
  // shifted left by 21 is 2097152 bytes) against a limit of 1 MiB.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {{"mcp"}, "", 0, "", ""},
      {{"mcp", "--remote", "nowhere", "--agent", "x"}, "", 1, "", "QV-REMOTE-001"},
      {{"mcp", "--agent", "x"}, std::string(size_t{1} << 21, 'x'), 1, "",
       "quorvane mcp: mcp: a request line is longer than 1 MiB\n"},
  };
  for (const auto& c : cases) {
    auto r = RunArgs(c.args, Input(c.input));
    // The label is the second word if there is one: 1 modulo 1 is 0, so a lone mcp labels itself.
    EXPECT_EQ(r.status, c.status) << c.args[1 % c.args.size()];
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Searching for an empty string succeeds in any text, so a case that expects no error needs
    // this exact comparison.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // Starting the server must not call the daemon by itself; none of these inputs holds a request
  // it could act on.
  EXPECT_TRUE(d.Requests().empty());
}

TEST_F(MCPTest, ANamedServerHasNoMachinesAndKeepsItsFrontDoors) {
  ASSERT_TRUE(remotes::Save({remotes::Remote{"home", "https://127.0.0.1:1", "tok"}}));
  const std::string calls =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"frontdoor","arguments":{}}})" "\n" +
      Publish(R"({"git_url":"https://g.example/a.git","on":"box"})");
  auto r = RunArgs({"mcp", "--remote", "home", "--agent", "claude-code"}, Input(calls));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json::Value> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(*json::ParseStrict(l));
  // Both calls get an answer of their own, but of different kinds: the unknown tool is a protocol
  // error, while the refused publish is a normal result marked isError.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // Front doors are an owner's tool, offered only when the server says the
  // token is its master token; it can't be asked here.
  EXPECT_EQ(lines[0]["error"]["message"], "unknown tool \"frontdoor\"") << r.out;
  EXPECT_EQ(lines[1]["result"]["isError"], true);
  EXPECT_EQ(lines[1]["result"]["structuredContent"]["error"]["sentence"],
            "on works only for this computer's own Quorvane: machines are reached from the computer they are paired with");
}

TEST_F(MCPTest, AgentsCommands) {
  {
    // No daemon: the prompt made here, for this program's own path.
    auto r = RunArgs({"agents", "prompt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, api::AgentPrompt(QvPath()) + "\n");
    auto j = RunArgs({"agents", "prompt", "--json"});
    EXPECT_EQ(*json::ParseStrict(j.out), (json::Value{{"prompt", api::AgentPrompt(QvPath())}}));
  }
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // The text holds an escape character that would make a terminal clear its screen. Only that
    // character is dropped, so the harmless rest, [2J, is printed, and the line break stays.
    if (key == "GET /v1/agents/prompt") return Answer(200, R"({"prompt":"Connect\u001b[2J to us.\nthen go"})");
    return std::nullopt;
  });
  auto r = RunArgs({"agents", "prompt"});
  EXPECT_EQ(r.out, "Connect[2J to us.\nthen go\n");

  r = RunArgs({"agents", "add", "cursor"});
  // Status 2 marks a wrong argument, unlike the 1 that a failed registration gives.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "only claude-code for now\n");
}

}  // namespace
}  // namespace qv::client
