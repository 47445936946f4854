// The online address's token API against a real daemon: tokens made on the
// socket, calls made over loopback HTTP as the front would pass them on.
#include "cmd/qvd/daemon/online_wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/split.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/publish/publish_jobs.h"
#include "core/api/asks.h"
#include "core/api/server.h"
#include "qvd/jobs/jobs.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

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
    ASSERT_TRUE(IsOk(r));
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
    return At(OnlineOf(*d)->Port(), method, path, std::move(headers), body, host);
  }
  Got At(int port, const std::string& method, const std::string& path, std::vector<std::string> headers,
         const std::string& body, const std::string& host) {
    base::Command c;
    c.argv = {"curl", "-sS", "-i", "--max-time", "20", "-X", method, "-H", "Host: " + host};
    for (const auto& h : headers) c.argv.insert(c.argv.end(), {"-H", h});
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"--data-binary", "@-"});
      c.in = base::Input::Data(body);
    }
    c.argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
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

  // Before a front door gave the address, nothing is served; with no door
  // on at all, the answer says which to turn on.
  Got g = Online("GET", "/v1/projects", {"Authorization: Bearer " + deploy});
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.json.value("id", ""), "QV-FRONTDOOR-036") << g.body;
  EXPECT_NE(g.head.find("Retry-After: 60"), std::string::npos) << g.head;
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
      {"removing it too", "DELETE", "/v1/projects/p1/git-token", {bearer(deploy)}, "", 403, "QV-TOKENS-009", ""},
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
  // A client too old for a route is told to update with the line the
  // client itself names, from the release site.
  Got old = Online("PUT", "/v1/projects/p1/domain", {bearer(master), "X-Quorvane-Client: 1.0.10"});
  EXPECT_TRUE(old.json.value("sentence", "").ends_with("Update it: " + remotes::InstallLine())) << old.body;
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

// App-limited and co-developer tokens through the online address: each rule
// of their route table, with a second app that stays out of their reach.
TEST_F(OnlineTest, LimitedTokensReachOnlyTheirApps) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  const std::string mine = "aaaaaaaaaaaa", other = "bbbbbbbbbbbb";
  WriteRecord(App(mine, "alpha", u.uid()));
  WriteRecord(App(other, "beta", u.uid()));
  StartAt();
  OnlineOf(*d)->SetAddress("https://dash.example");
  std::string app = Token(R"({"name":"alpha-ci","scope":"full","expires":"1d","apps":[")" + mine + R"("]})");
  std::string reader = Token(R"({"name":"alpha-read","scope":"read","expires":"1d","apps":[")" + mine + R"("]})");
  std::string codev = Token(R"({"name":"sam","kind":"codev","scope":"full","expires":"1d","max_apps":2})");
  ASSERT_FALSE(app.empty());
  ASSERT_FALSE(codev.empty());

  // A job and an agent's approval of each app.
  auto job_of = [&](const std::string& id) {
    return d->jobs().registry().Start(id, false, [](const base::Context&, jobs::Run&) { return base::Ok(); }).job.id;
  };
  auto* api_part = dynamic_cast<ApiServerPart*>(d->parts().api.get());
  ASSERT_NE(api_part, nullptr);
  auto ask_of = [&](const std::string& id) {
    auto a = api_part->server()->asks().Request(
        "delete", id, id, "delete " + id, api::Grant{}, [](const base::Context&) { return base::Ok(); },
        nullptr);
    EXPECT_TRUE(IsOk(a));
    return a ? a->first.id : std::string();
  };
  const std::string my_job = job_of(mine), other_job = job_of(other);
  const std::string my_ask = ask_of(mine), other_ask = ask_of(other);

  // The co-developer's own app is one it makes itself.
  Got made = Online("POST", "/v1/projects", {"Authorization: Bearer " + codev, "Content-Type: application/json"},
                    R"({"empty":true,"name":"gamma"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string codev_app = made.json.value("id", "");
  ASSERT_FALSE(codev_app.empty());
  const std::string codev_job = job_of(codev_app);

  const std::string computer_only = R"({"id":"","sentence":"This can only be done on the computer itself."})";
  struct Case {
    std::string what;
    const std::string* token;
    std::string method, path, body;
    int status;      // 0: anything the API itself answers, but no refusal of the door
    std::string id;  // the catalogue id answered, "" for none
    std::string exact;
  } cases[] = {
      // Rule 1: one app, named by the path.
      {"app token, its app", &app, "GET", "/v1/projects/" + mine, "", 200, "", ""},
      {"app token, the other app", &app, "GET", "/v1/projects/" + other, "", 404, "QV-MACHINE-003", ""},
      // A route only limited tokens have beyond the token API's own.
      {"app token, its app's size", &app, "PUT", "/v1/projects/" + mine + "/resources", R"({"ram_mb":-1})", 0, "",
       ""},
      {"app token, the other app's size", &app, "PUT", "/v1/projects/" + other + "/resources", R"({"ram_mb":-1})",
       404, "QV-MACHINE-003", ""},
      {"app token, the other app's domains", &app, "GET", "/v1/projects/" + other + "/domains", "", 404,
       "QV-MACHINE-003", ""},
      {"app token, deleting the other app", &app, "DELETE", "/v1/projects/" + other, "", 404, "QV-MACHINE-003", ""},
      // An app's own git token needs no admin scope of a limited token.
      {"app token, its app's git token", &app, "PUT", "/v1/projects/" + mine + "/git-token",
       R"({"host":"github.com","token":"ghp_alpha"})", 204, "", ""},
      {"read-only app token, its app's git token", &reader, "PUT", "/v1/projects/" + mine + "/git-token",
       R"({"host":"github.com","token":"ghp_alpha"})", 403, "QV-TOKENS-009", ""},
      {"codev, its app", &codev, "GET", "/v1/projects/" + codev_app, "", 200, "", ""},
      {"codev, the owner's app", &codev, "GET", "/v1/projects/" + mine, "", 404, "QV-MACHINE-003", ""},
      {"codev, the owner's keys", &codev, "GET", "/v1/projects/" + mine + "/keys", "", 404, "QV-MACHINE-003", ""},
      // Rule 0 and routes in no table.
      {"app token, places", &app, "GET", "/v1/places", "", 403, "", computer_only},
      {"codev, places", &codev, "GET", "/v1/places", "", 404, "QV-MACHINE-003", ""},
      {"app token, the LAN door", &app, "GET", "/v1/lan", "", 403, "", computer_only},
      {"codev, the LAN door", &codev, "GET", "/v1/lan", "", 404, "QV-MACHINE-003", ""},
      {"app token, priority", &app, "PUT", "/v1/projects/" + mine + "/priority", R"({"priority":"high"})", 403,
       "", computer_only},
      {"app token, no route", &app, "GET", "/v1/nothing", "", 403, "", computer_only},
      // Rule 3: jobs, looked up as the token.
      {"app token, its job", &app, "GET", "/v1/jobs/" + my_job, "", 200, "", ""},
      {"app token, the other app's job", &app, "GET", "/v1/jobs/" + other_job, "", 404, "QV-MACHINE-003", ""},
      {"app token, cancelling the other app's job", &app, "POST", "/v1/jobs/" + other_job + "/cancel", "", 404,
       "QV-MACHINE-003", ""},
      {"app token, an unknown job", &app, "POST", "/v1/jobs/j_nosuchjob234/cancel", "", 404, "QV-MACHINE-003", ""},
      {"codev, its job", &codev, "GET", "/v1/jobs/" + codev_job, "", 200, "", ""},
      {"codev, the owner's job", &codev, "GET", "/v1/jobs/" + my_job, "", 404, "QV-MACHINE-003", ""},
      // Rule 4: agent approvals.
      {"app token, its app's approval", &app, "GET", "/v1/approvals/" + my_ask, "", 200, "", ""},
      {"app token, the other app's approval", &app, "GET", "/v1/approvals/" + other_ask, "", 404, "QV-APPROVAL-005",
       ""},
      {"codev, an approval of the owner's app", &codev, "GET", "/v1/approvals/" + my_ask, "", 404,
       "QV-APPROVAL-005", ""},
      // Rule 5: adding an app; the registry refuses an app token.
      {"app token, a new app", &app, "POST", "/v1/projects", R"({"empty":true,"name":"delta"})", 422,
       "QV-TOKENS-010", ""},
      {"app token, an app from a folder here", &app, "POST", "/v1/projects", R"({"path":"/etc"})", 403, "",
       computer_only},
      // Rule 6: uploads.
      {"app token, an upload in parts", &app, "POST", "/v1/uploads/parts", R"({"size":1})", 0, "", ""},
      // Rule 8: the token routes.
      {"app token, the token list", &app, "GET", "/v1/tokens", "", 200, "", ""},
      // Scope: a read token needs full for changes.
      {"read token, taking its app offline", &reader, "POST", "/v1/projects/" + mine + "/offline", "", 403,
       "QV-TOKENS-009", ""},
      {"read token, its app", &reader, "GET", "/v1/projects/" + mine, "", 200, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"Authorization: Bearer " + *c.token};
    if (!c.body.empty()) headers.push_back("Content-Type: application/json");
    Got got = Online(c.method, c.path, headers, c.body);
    if (c.status == 0) {
      EXPECT_NE(got.status, 403) << c.what << "\n" << got.body;
      EXPECT_NE(got.json.value("id", ""), "QV-MACHINE-003") << c.what << "\n" << got.body;
    } else {
      EXPECT_EQ(got.status, c.status) << c.what << "\n" << got.head << "\n" << got.body;
    }
    if (!c.id.empty()) {
      EXPECT_EQ(got.json.value("id", ""), c.id) << c.what << "\n" << got.body;
    }
    if (!c.exact.empty()) {
      EXPECT_EQ(got.body, c.exact) << c.what;
    }
  }
  Got scope = Online("POST", "/v1/projects/" + mine + "/offline", {"Authorization: Bearer " + reader});
  EXPECT_EQ(scope.json.value("scope", ""), "read");
  EXPECT_EQ(scope.json.value("needed", ""), "full");

  // Rule 2: lists hold only the token's apps.
  auto ids = [](const Got& g) {
    std::vector<std::string> out;
    if (g.json.is_object() && g.json.contains("projects"))
      for (const auto& p : g.json["projects"]) out.push_back(p.value("id", ""));
    return out;
  };
  EXPECT_EQ(ids(Online("GET", "/v1/projects", {"Authorization: Bearer " + app})), std::vector<std::string>{mine});
  EXPECT_EQ(ids(Online("GET", "/v1/projects", {"Authorization: Bearer " + codev})),
            std::vector<std::string>{codev_app});
  Got asks = Online("GET", "/v1/approvals", {"Authorization: Bearer " + app});
  ASSERT_EQ(asks.status, 200) << asks.body;
  ASSERT_TRUE(asks.json.is_array()) << asks.body;
  ASSERT_EQ(asks.json.size(), 1u) << asks.body;
  EXPECT_EQ(asks.json[0].value("id", ""), my_ask);

  // Alerts are a list only limited tokens reach beyond the token API's
  // routes; the reduced machine card (rule 7) has no server in this build
  // and is shown by the filter's own test.
  Got alerts = Online("GET", "/v1/alerts", {"Authorization: Bearer " + app});
  EXPECT_EQ(alerts.status, 200) << alerts.body;
  EXPECT_TRUE(alerts.json.is_array()) << alerts.body;

  // A Server token, for contrast, lists both apps.
  std::string server = Token(R"({"name":"ci","scope":"read","expires":"1d"})");
  EXPECT_EQ(ids(Online("GET", "/v1/projects", {"Authorization: Bearer " + server})).size(), 3u);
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
  // DNS and the Backend gateway are always there.
  const auto gw = uint16_t(d->serving().gateway_port.load());
  EXPECT_EQ(last(), (std::vector<uint16_t>{53, gw}));
  Token(R"({"name":"ci","scope":"deploy","expires":"1d"})");
  const int port = OnlineOf(*d)->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(last(), (std::vector<uint16_t>{53, gw, uint16_t(port)}));
  auto gone = fixture::Call(sock, "DELETE", "/v1/tokens/ci", "", u.uid(), u.gid());
  EXPECT_EQ(gone.status, 204) << gone.body.dump();
  EXPECT_EQ(last(), (std::vector<uint16_t>{53, gw}));
}

using qv::testing::FilesHolding;

// The road of `quorvane open`: a ticket asked for on the socket, redeemed
// by the browser at the local dashboard, and the session it gives calling
// the API as the user who asked. Neither the ticket nor the session token
// is written anywhere.
TEST_F(OnlineTest, TheLocalDashboardLetsATicketsBrowserCallTheAPI) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  StartAt();
  auto port_text = base::ReadFile(cfg.run_dir + "/dashboard.port", 64);
  ASSERT_TRUE(IsOk(port_text));
  ASSERT_FALSE(port_text->empty());
  EXPECT_EQ(port_text->back(), '\n');
  const int port = std::atoi(port_text->c_str());
  ASSERT_GT(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  auto t = fixture::Call(sock, "POST", "/v1/ui/ticket", "", u.uid(), u.gid());
  ASSERT_EQ(t.status, 200) << t.body.dump();
  EXPECT_EQ(t.body.value("url", ""), origin + "/");
  const std::string ticket = t.body.value("ticket", "");
  ASSERT_EQ(ticket.size(), 43u);
  auto state = [&] {
    auto a = fixture::Call(sock, "POST", "/v1/ui/ticket/state", R"({"ticket":")" + ticket + "\"}", u.uid(), u.gid());
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("redeemed", false);
  };
  EXPECT_FALSE(state());

  const std::vector<std::string> form = {"Origin: " + origin, "Content-Type: application/x-www-form-urlencoded",
                                         "Accept: application/json"};
  Got redeemed = At(port, "POST", "/ui/session", form, "ticket=" + ticket, host);
  ASSERT_EQ(redeemed.status, 200) << redeemed.head << redeemed.body;
  const std::string session = redeemed.json.value("session", "");
  ASSERT_EQ(session.size(), 43u);
  EXPECT_TRUE(state());
  EXPECT_EQ(At(port, "POST", "/ui/session", form, "ticket=" + ticket, host).status, 403) << "a ticket works once";

  Got apps = At(port, "GET", "/v1/projects", {"Authorization: Bearer " + session}, "", host);
  EXPECT_EQ(apps.status, 200) << apps.body;
  EXPECT_TRUE(apps.json.is_object() || apps.json.is_array()) << apps.body;
  EXPECT_NE(apps.head.find("Cache-Control: no-store"), std::string::npos) << apps.head;
  EXPECT_NE(apps.head.find("X-Frame-Options: DENY"), std::string::npos) << apps.head;
  // A change from the browser names the dashboard's own origin.
  Got tokens = At(port, "POST", "/v1/tokens",
                  {"Authorization: Bearer " + session, "Content-Type: application/json", "Origin: http://localhost:" +
                   std::to_string(port)},
                  R"({"name":"x","scope":"read"})", host);
  EXPECT_EQ(tokens.status, 403);
  EXPECT_EQ(At(port, "GET", "/v1/projects", {"Authorization: Bearer " + session}, "", "localhost:" +
               std::to_string(port)).status,
            308);
  EXPECT_EQ(At(port, "GET", "/", {}, "", host).status, 200);

  auto audit = base::ReadFile(cfg.data_root + "/audit.log", 16 << 20);
  ASSERT_TRUE(IsOk(audit));
  EXPECT_NE(audit->find("\"ui_session\""), std::string::npos) << *audit;
  for (const std::string& root : {cfg.data_root, cfg.run_dir}) {
    EXPECT_EQ(FilesHolding(root, ticket), std::vector<std::string>{}) << root;
    EXPECT_EQ(FilesHolding(root, session), std::vector<std::string>{}) << root;
  }

  ASSERT_TRUE(IsOk(d->Close()));
  EXPECT_FALSE(std::filesystem::exists(cfg.run_dir + "/dashboard.port"));
}

// The API socket answers a moment before the dashboard is up, and `quorvane
// open` asks for a ticket as soon as it answers: an ask that comes first
// waits for the dashboard's start and gets its ticket. Once the dashboard
// is closed an ask is not found at once.
TEST_F(OnlineTest, ATicketAskedBeforeTheDashboardIsUpWaitsForIt) {
  StartAt();
  const api::Cred cred{.uid = 1000, .gid = 1000, .pid = 1, .start_time = 1};
  LocalDashboard starting;
  std::optional<base::Result<api::UITicket>> got;
  std::atomic<bool> answered{false};
  std::thread asker([&] {
    got = starting.Ticket(cred);
    answered = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered) << "the ask did not wait for the dashboard";
  std::unique_ptr<OnlineHost> host = MakeOnlineHost(*d);
  ASSERT_TRUE(IsOk(starting.Start(*host)));
  asker.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(IsOk(*got));
  EXPECT_EQ((*got)->url, "http://127.0.0.1:" + std::to_string(starting.Port()) + "/");
  EXPECT_EQ((*got)->ticket.size(), 43u);

  starting.Close();
  auto after = starting.Ticket(cred);
  ASSERT_FALSE(IsOk(after));
  EXPECT_TRUE(base::Is(after.error(), api::ErrNotFound)) << after.error().Message();
}

// An AI agent at the online address: "/mcp" with an access token, whose
// tool calls reach the API in process under the very rules of the token.
TEST_F(OnlineTest, MCPAtTheOnlineAddressRunsToolsAsTheToken) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = u.gid();
  cfg.api_user_uid = u.uid();
  StartAt();
  const std::string token = Token(R"({"name":"agent","scope":"deploy","expires":"1d"})");
  OnlineOf(*d)->SetAddress("https://dash.example");
  auto rpc = [&](const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return Online("POST", "/mcp", headers, body);
  };
  const std::string bearer = "Authorization: Bearer " + token;

  Got none = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.head.find(R"(WWW-Authenticate: Bearer resource_metadata="https://dash.example/.well-known/oauth-protected-resource")"),
            std::string::npos)
      << none.head;

  Got init = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"t"}}})",
                 {bearer});
  ASSERT_EQ(init.status, 200) << init.head << init.body;
  EXPECT_NE(init.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(init.json["result"]["protocolVersion"], "2025-06-18") << init.body;
  EXPECT_EQ(init.json["result"]["serverInfo"]["version"], "1.0.15") << init.body;
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {bearer}).status, 202);
  // A browser page the token does not list gets nothing.
  Got foreign = rpc(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", {bearer, "Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");

  Got list = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {bearer});
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  for (const auto& t : list.json["result"]["tools"]) names.push_back(t.value("name", ""));
  EXPECT_NE(std::find(names.begin(), names.end(), "sql"), names.end()) << list.body;

  auto call = [&](const std::string& tool, const std::string& args) {
    Got g = rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
                    R"(","arguments":)" + args + "}}",
                {bearer});
    EXPECT_EQ(g.status, 200) << g.body;
    return g.json["result"];
  };
  // The app list is open to the token: the tool got past it to its own
  // finding that there is no such app.
  auto sql = call("sql", R"({"project":"shop","query":"select 1"})");
  EXPECT_EQ(sql["isError"], true) << sql.dump();
  EXPECT_NE(sql["content"][0].value("text", "").find(R"(no project \"shop\")"), std::string::npos) << sql.dump();
  // Front doors are not open to a Server token, from a tool as from a
  // script: the owner's tool is not offered, and the look status takes for a
  // pending sign-in is refused by the route (and left out of its answer).
  EXPECT_EQ(std::find(names.begin(), names.end(), "frontdoor"), names.end()) << list.body;
  Got doors = rpc(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"frontdoor","arguments":{}}})", {bearer});
  EXPECT_EQ(doors.status, 200) << doors.body;
  EXPECT_EQ(doors.json["error"]["message"], "unknown tool \"frontdoor\"") << doors.body;
  auto status = call("status", "{}");
  EXPECT_EQ(status["isError"], false) << status.dump();
  EXPECT_FALSE(status["structuredContent"].contains("signin_required")) << status.dump();

  // A database switch is audited by what it asks for, and only known
  // services in known words.
  const std::string json = "Content-Type: application/json";
  Got on = Online("PUT", "/v1/projects/p1/database", {bearer, json}, R"({"service":"postgres","on":true})");
  EXPECT_EQ(on.status, 404) << on.body;
  Online("PUT", "/v1/projects/p1/database", {bearer, json}, R"({"service":"evil\ntext","on":true})");

  // Each tool call is audited as a call of the token, with the tool named.
  // A call's line is written once its answer has gone, so the last one may
  // come a moment after the client has its answer.
  base::Result<std::string> audit;
  for (int i = 0; i < 100; ++i) {
    audit = base::ReadFile(cfg.data_root + "/audit.log", 16 << 20);
    ASSERT_TRUE(IsOk(audit));
    size_t lines = 0;
    for (std::string_view line : base::SplitOn(*audit, '\n'))
      if (line.find("/v1/projects/{id}/database") != std::string_view::npos) ++lines;
    if (lines >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> switches;
  bool sql_line = false, doors_line = false, init_line = false, foreign_line = false;
  for (std::string_view line : base::SplitOn(*audit, '\n')) {
    auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!j.is_object() || j.value("token_name", "") != "agent") continue;
    if (j.value("action", "") == "mcp_initialize") {
      EXPECT_FALSE(init_line) << "one session began";
      init_line = true;
      EXPECT_EQ(j.value("client", ""), "t") << line;
      EXPECT_EQ(j.value("protocol", ""), "2025-06-18") << line;
      EXPECT_EQ(j.value("auth", ""), "token") << line;
      continue;
    }
    if (j.value("action", "") != "token_request") continue;
    if (j.value("tool", "") == "sql" && j.value("route", "") == "/v1/projects" && j.value("status", 0) == 200)
      sql_line = true;
    if (j.value("tool", "") == "status" && j.value("route", "") == "/v1/frontdoor" && j.value("status", 0) == 403)
      doors_line = true;
    if (j.value("route", "") == "/v1/projects/{id}/database") switches.push_back(j.value("database", ""));
    if (j.value("route", "") == "(none)" && j.value("status", 0) == 403) foreign_line = true;
  }
  EXPECT_EQ(switches, (std::vector<std::string>{"postgres on", ""}));
  EXPECT_TRUE(sql_line) << *audit;
  EXPECT_TRUE(doors_line) << *audit;
  EXPECT_TRUE(init_line) << *audit;
  EXPECT_TRUE(foreign_line) << *audit;

  // GET opens no stream here.
  EXPECT_EQ(Online("GET", "/mcp", {bearer}).status, 405);

  // The client a token named goes with its calls until the token is
  // revoked: a new token of the same name starts without it.
  auto agent_of_last = [&](const std::string& tool) {
    std::string agent = "(no line)";
    for (int i = 0; i < 100 && agent == "(no line)"; ++i) {
      auto text = base::ReadFile(cfg.data_root + "/audit.log", 16 << 20);
      if (!IsOk(text)) break;
      for (std::string_view line : base::SplitOn(*text, '\n')) {
        auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (j.is_object() && j.value("tool", "") == tool && j.value("action", "") == "token_request")
          agent = j.value("agent", "");
      }
      if (agent == "(no line)") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return agent;
  };
  EXPECT_FALSE(call("alerts", "{}").is_null());
  EXPECT_EQ(agent_of_last("alerts"), "t");
  // Another token keeps the online address open throughout.
  ASSERT_FALSE(Token(R"({"name":"keep","scope":"read","expires":"1d"})").empty());
  auto gone = fixture::Call(sock, "DELETE", "/v1/tokens/agent", "", u.uid(), u.gid());
  EXPECT_LT(gone.status, 300) << gone.body.dump();
  const std::string again = "Authorization: Bearer " + Token(R"({"name":"agent","scope":"deploy","expires":"1d"})");
  Got later = rpc(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"keys","arguments":{"project":"x"}}})", {again});
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(agent_of_last("keys"), "");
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
