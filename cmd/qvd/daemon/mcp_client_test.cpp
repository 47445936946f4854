// A real MCP client (the official TypeScript one, tests/mcp-client) drives
// the agent server against a running daemon: `quorvane mcp` on standard
// input and output as a local user, and /mcp at the online address with a
// master token and with a Server token. The client script holds the
// checks; this test gives it a daemon and passes on what it printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cmd/qvd/daemon/fixture_test.h"
#include "cmd/qvd/daemon/mcp_client_test.h"
#include "cmd/qvd/daemon/online_part.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

class MCPClient : public fixture::DaemonFixture {
 protected:
  std::string Token(const std::string& body) {
    auto a = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/tokens", body, u.uid(), u.gid());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body.value("token", "");
  }
  void Drive(const nlohmann::json& settings) { fixture::DriveMCPClient(settings, dir / "home"); }

  fixture::LocalUser u;
};

TEST_F(MCPClient, OverStandardInputAndOverHTTP) {
  if (fixture::MCPClientDir().empty()) GTEST_SKIP() << "node or the MCP client's packages are missing (scripts/setup)";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  cfg.sandbox.disabled = true;
  self = QVD_BINARY;
  Start();
  ASSERT_TRUE(base::MkdirAll(dir / "home", 0755));
  // A folder the local user owns, to publish and delete.
  const std::string site = dir / "site";
  ASSERT_TRUE(base::MkdirAll(site, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(site + "/index.html", "<title>hi</title><p>hi</p>", 0644));
  ASSERT_EQ(::chown(site.c_str(), u.uid(), u.gid()), 0);
  ASSERT_EQ(::chown((site + "/index.html").c_str(), u.uid(), u.gid()), 0);

  const std::string sock = cfg.run_dir + "/daemon.sock";
  const std::vector<std::string> env = {"QV_SOCKET=" + sock, "PATH=/usr/bin:/bin", "HOME=" + (dir / "home")};
  nlohmann::json env_obj = nlohmann::json::object();
  for (const auto& e : env) env_obj[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  // The local user runs the agent's server, and answers its asks the way
  // they would in their own terminal.
  const nlohmann::json as_user = {"--reuid", std::to_string(u.uid()), "--regid", std::to_string(u.gid()),
                                  "--clear-groups", QV_CLIENT_BIN};
  nlohmann::json serve = as_user;
  serve.push_back("mcp");
  Drive({{"caller", "local"},
         {"stdio", {{"command", "/usr/bin/setpriv"}, {"args", serve}, {"env", env_obj}}},
         {"folder", site},
         {"approve", {{"command", "/usr/bin/setpriv"}, {"args", as_user}, {"env", env_obj}}}});

  const std::string master = Token(R"({"name":"boss","kind":"master"})");
  const std::string deploy = Token(R"({"name":"ci","scope":"deploy","expires":"1d"})");
  ASSERT_FALSE(master.empty());
  const int port = OnlineOf(*d)->Port();
  ASSERT_GT(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The front would give the address; here the loopback port stands for it.
  OnlineOf(*d)->SetAddress("https://127.0.0.1:" + std::to_string(port));
  Drive({{"caller", "master"}, {"http", {{"url", origin + "/mcp"}, {"token", master}}}});
  Drive({{"caller", "deploy"}, {"http", {{"url", origin + "/mcp"}, {"token", deploy}}}});
}

}  // namespace
}  // namespace qv::daemon
