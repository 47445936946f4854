// The online address's token API against a real daemon: tokens made on the
// socket, calls made over loopback HTTP as the front would pass them on.
#include "cmd/qvd/daemon/online.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "cmd/qvd/daemon/fixture_test.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

struct Got {
  int status = 0;
  std::string head;
  std::string body;
  nlohmann::ordered_json json;
};

class OnlineTest : public fixture::DaemonFixture {
 protected:
  void StartAt() {
    Hooks h;
    h.log = base::Logger();
    h.now = [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns.load())); };
    if (more_hooks) more_hooks(h);
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(r) << r.error().Message();
    d = std::move(*r);
    sock = cfg.run_dir + "/daemon.sock";
  }
  std::string Token(const std::string& body) {
    auto a = fixture::Call(sock, "POST", "/v1/tokens", body, u.uid(), u.gid());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body.value("token", "");
  }
  Got Online(const std::string& method, const std::string& path, std::vector<std::string> headers,
             const std::string& body = "", const std::string& host = "dash.example") {
    base::Command c;
    c.argv = {"curl", "-sS", "-i", "--max-time", "20", "-X", method, "-H", "Host: " + host};
    for (const auto& h : headers) c.argv.insert(c.argv.end(), {"-H", h});
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"--data-binary", "@-"});
      c.in = base::Input::Data(body);
    }
    c.argv.push_back("http://127.0.0.1:" + std::to_string(OnlineOf(*d)->Port()) + path);
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    Got g;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return g;
    }
    size_t end = r->out.find("\r\n\r\n");
    g.head = r->out.substr(0, end);
    g.body = end == std::string::npos ? "" : r->out.substr(end + 4);
    if (g.head.size() > 12) g.status = std::atoi(g.head.c_str() + 9);
    if (!g.body.empty()) g.json = nlohmann::ordered_json::parse(g.body, nullptr, false);
    return g;
  }

  fixture::LocalUser u;
  std::string sock;
  std::atomic<int64_t> now_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()};
};

TEST_F(OnlineTest, TokenCallsMeetTheDoorsRules) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  StartAt();
  std::string deploy = Token(R"({"name":"ci","scope":"deploy","expires":"1d","origins":["https://shop.example"]})");
  std::string master = Token(R"({"name":"boss","kind":"master"})");
  std::string soon = Token(R"({"name":"soon","scope":"read","expires":"1d"})");
  ASSERT_GT(OnlineOf(*d)->Port(), 0);

  // Before the front door gave the address, nothing is served.
  Got g = Online("GET", "/v1/projects", {"Authorization: Bearer " + deploy});
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.body, R"({"id":"","sentence":"This server is starting its online address. Try again in a minute."})");
  EXPECT_NE(g.head.find("Retry-After: 30"), std::string::npos) << g.head;
  OnlineOf(*d)->SetAddress("https://dash.example");

  const std::string computer_only = R"({"id":"","sentence":"This can only be done on the computer itself."})";
  auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t; };
  struct Case {
    std::string what, method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string id;         // the catalogue id answered, "" for none
    std::string exact;      // the exact body, when it matters
    std::string host = "dash.example";
  } cases[] = {
      {"a Server token lists the apps", "GET", "/v1/projects", {bearer(deploy)}, "", 200, "", ""},
      {"another host name", "GET", "/v1/projects", {bearer(deploy)}, "", 421, "", "", "other.example"},
      {"a wrong token", "GET", "/v1/projects", {bearer("qvt_" + std::string(43, 'x'))}, "", 401, "QV-TOKENS-001", ""},
      {"an OAuth token off /mcp", "GET", "/v1/projects", {bearer("qvo_abc")}, "", 401, "QV-OAUTH-007", ""},
      {"scope too small", "POST", "/v1/projects/p1/online", {bearer(deploy)}, "", 403, "QV-TOKENS-009", ""},
      {"git token needs admin", "PUT", "/v1/projects/p1/git-token", {bearer(deploy)}, "", 403, "QV-TOKENS-009", ""},
      {"a route no Server token has", "GET", "/v1/tokens", {bearer(deploy)}, "", 403, "", computer_only},
      {"no route at all", "GET", "/v1/nothing", {bearer(deploy)}, "", 403, "", computer_only},
      {"an app from a folder here", "POST", "/v1/projects", {bearer(deploy), "Content-Type: application/json"},
       R"({"path":"/etc"})", 403, "", computer_only},
      {"a body of the wrong type", "POST", "/v1/uploads/parts", {bearer(deploy), "Content-Type: text/plain"},
       R"({"size":1})", 415, "", ""},
      {"an old client", "PUT", "/v1/projects/p1/domain", {bearer(master), "X-Quorvane-Client: 1.0.10"}, "", 426,
       "QV-REMOTE-004", ""},
      {"full control reaches the token list", "GET", "/v1/tokens", {bearer(master)}, "", 200, "", ""},
      {"full control is denied the LAN door", "GET", "/v1/lan", {bearer(master)}, "", 403, "", computer_only},
      {"the owner's own routes", "PUT", "/v1/projects/p1/priority", {bearer(master)}, "", 403, "QV-TOKENS-020", ""},
      {"a browser origin the token lists", "GET", "/v1/projects", {bearer(deploy), "Origin: https://shop.example"},
       "", 200, "", ""},
      {"a browser origin it does not", "GET", "/v1/projects", {bearer(deploy), "Origin: https://evil.example"}, "",
       403, "", ""},
  };
  for (const auto& c : cases) {
    Got got = Online(c.method, c.path, c.headers, c.body, c.host);
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got.head << "\n" << got.body;
    if (!c.id.empty()) {
      EXPECT_EQ(got.json.value("id", ""), c.id) << c.what;
    }
    if (!c.exact.empty()) {
      EXPECT_EQ(got.body, c.exact) << c.what;
    }
    if (c.status == 200 || c.id == "QV-TOKENS-009") {
      EXPECT_NE(got.head.find("X-Quorvane-Version: 1.0.15"), std::string::npos) << c.what;
      EXPECT_NE(got.head.find("Cache-Control: no-store"), std::string::npos) << c.what;
    }
  }
  Got scope = Online("POST", "/v1/projects/p1/online", {bearer(deploy)});
  EXPECT_EQ(scope.json.value("scope", ""), "deploy");
  EXPECT_EQ(scope.json.value("needed", ""), "admin");
  Got listed = Online("GET", "/v1/tokens", {bearer(master)});
  EXPECT_EQ(listed.body.find(deploy), std::string::npos) << "no secret is ever listed";

  // Browser preflights answer for origins some token lists.
  Got pre = Online("OPTIONS", "/v1/projects", {"Origin: https://shop.example"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.head.find("Access-Control-Allow-Origin: https://shop.example"), std::string::npos) << pre.head;
  EXPECT_EQ(Online("OPTIONS", "/v1/projects", {"Origin: https://evil.example"}).status, 403);

  // A token is refused from the instant it expires, with its date.
  now_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(24h).count();
  Got late = Online("GET", "/v1/projects", {bearer(soon)});
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.json.value("id", ""), "QV-TOKENS-007");

  // MCP is not served here; a call without a token is told how to sign in.
  Got mcp = Online("POST", "/mcp", {});
  EXPECT_EQ(mcp.status, 401);
  EXPECT_NE(mcp.head.find(R"(WWW-Authenticate: Bearer resource_metadata="https://dash.example/.well-known/oauth-protected-resource")"),
            std::string::npos)
      << mcp.head;

  // The last token may revoke itself through the door it came in by; the
  // online address then closes without waiting on that very call.
  for (const std::string name : {"ci", "soon", "boss"}) {
    Got gone = Online("DELETE", "/v1/tokens/" + name, {bearer(master)});
    EXPECT_EQ(gone.status, 204) << name << ": " << gone.body;
  }
  for (int i = 0; i < 100 && OnlineOf(*d)->Port() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(OnlineOf(*d)->Port(), 0);
}

// A separate front reaches the online address's server on loopback: the
// server's port joins the front's reach as soon as the first token opens it
// and leaves it when the last token closes it, with no route push between.
TEST_F(OnlineTest, TheSeparateFrontReachesTheOnlineServerWhileItRuns) {
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  cfg.front = "socket";
  cfg.front_uid = 4242;
  std::mutex mu;
  std::vector<std::vector<uint16_t>> loops;
  more_hooks = [&](Hooks& h) {
    h.front_net = [&](const base::Context&, const net::FrontAccess& f) {
      std::lock_guard lk(mu);
      loops.push_back(f.Loopback.value_or(std::vector<uint16_t>{0}));
      return base::Ok();
    };
    h.listening = [] { return std::pair<std::vector<int>, std::vector<int>>(); };
  };
  auto last = [&] {
    std::lock_guard lk(mu);
    return loops.empty() ? std::vector<uint16_t>{0} : loops.back();
  };
  StartAt();
  EXPECT_EQ(last(), std::vector<uint16_t>{53});
  Token(R"({"name":"ci","scope":"deploy","expires":"1d"})");
  const int port = OnlineOf(*d)->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(last(), (std::vector<uint16_t>{53, uint16_t(port)}));
  auto gone = fixture::Call(sock, "DELETE", "/v1/tokens/ci", "", u.uid(), u.gid());
  EXPECT_EQ(gone.status, 204) << gone.body.dump();
  EXPECT_EQ(last(), std::vector<uint16_t>{53});
}

TEST(RemoteGuard, TenFailuresLockAVisitorForFifteenMinutes) {
  RemoteGuard g;
  auto t0 = std::chrono::system_clock::time_point() + std::chrono::hours(1000);
  for (int i = 0; i < 9; ++i) g.Fail("203.0.113.9", t0);
  EXPECT_FALSE(g.Locked("203.0.113.9", t0)) << "nine failures still get in";
  g.Fail("203.0.113.9", t0);
  EXPECT_TRUE(g.Locked("203.0.113.9", t0));
  EXPECT_FALSE(g.Locked("203.0.113.10", t0)) << "failures are counted per visitor";
  EXPECT_TRUE(g.Locked("203.0.113.9", t0 + 900s));
  EXPECT_FALSE(g.Locked("203.0.113.9", t0 + 901s));
  g.Fail("203.0.113.9", t0 + 902s);
  EXPECT_FALSE(g.Locked("203.0.113.9", t0 + 902s)) << "a new window starts from one";
}

TEST(RemoteGuard, IPv6VisitorsAreCountedPerSlash64) {
  const auto t0 = std::chrono::system_clock::time_point() + std::chrono::hours(1000);
  struct Case {
    std::vector<std::string> failing;  // one failure each, in turn
    std::string other;
    bool shares;  // whether other is locked out with them
  } cases[] = {
      // Ten addresses of one /64, each written its own way.
      {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:DB8:1:2:0:0:0:3",
        "2001:0db8:0001:0002::4", "2001:db8:1:2:1::", "2001:db8:1:2:a:b:c:d", "2001:db8:1:2::6", "2001:db8:1:2::7",
        "2001:db8:1:2::8"},
       "2001:db8:1:2:dead:beef::9", true},
      {std::vector<std::string>(10, "2001:db8:1:2::1"), "2001:db8:1:3::1", false},
      // IPv4 stays per address, in either spelling.
      {std::vector<std::string>(10, "198.51.100.7"), "::ffff:198.51.100.7", true},
      {std::vector<std::string>(10, "::ffff:198.51.100.7"), "198.51.100.7", true},
      {{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5", "198.51.100.6",
        "198.51.100.7", "198.51.100.8", "198.51.100.9", "198.51.100.10"},
       "198.51.100.11", false},
      {std::vector<std::string>(10, "::ffff:198.51.100.7"), "::ffff:198.51.100.8", false},
  };
  for (const auto& c : cases) {
    RemoteGuard g;
    for (const auto& ip : c.failing) g.Fail(ip, t0);
    EXPECT_EQ(g.Locked(c.other, t0), c.shares) << c.failing[0] << " then " << c.other;
    EXPECT_EQ(g.Locked(c.failing.back(), t0), c.shares || c.failing.front() == c.failing.back())
        << c.failing.back();
  }
  EXPECT_EQ(RemoteGuard::VisitorKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(RemoteGuard::VisitorKey("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(RemoteGuard::VisitorKey("not an address"), "not an address");
}

}  // namespace
}  // namespace qv::daemon
