// The online address's router, guard and sign-in, with requests handed to
// the server in memory and the hooks of other parts played by lambdas.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/http/client.h"
#include "base/json.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/online/online.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/online/ui_server.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/server.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using api::testing::MemExchange;
using Field = http::Headers::Field;

// The identity that the login hooks and the connect hook hand back, so the sessions opened in
// these tests carry the same credentials.
const api::Cred kOwner{1000, 1000, 0, 0};
// Whole body expected with each 403 for an app or place that may not be added from online;
// compared byte for byte, so field order and spacing matter.
constexpr std::string_view kComputerOnly = R"({"id":"","sentence":"This can only be done on the computer itself."})";

// Builds one server per test with its hooks recording into the members below, so a test can check
// both the answer and which part was asked. Requests go through Serve directly, with no socket or
// listener, and the clock moves when a test changes it.
class OnlineDispatch : public ::testing::Test {
 protected:
  OnlineDispatch() {
    OnlineOptions o;
    // Reads the member at each call, so a test that adds to now moves the server's time at once,
    // with no real waiting.
    o.now = [this] { return now; };
    // No delay after a failure, and below no hold on a slot: the tests send dozens of wrong
    // passwords and would otherwise spend real time on each.
    o.fail_delay = 0ms;
    o.slow_wait = 50ms;
    o.slow_hold = 0ms;
    // Plays the API behind the router. It notes the call, the session it ran under and the body it
    // could read, then sends whatever the test put in answer with answer_type.
    o.handler = [this](const http::Request& r, const base::Context& ctx, http::Exchange& w) {
      api_calls++;
      // The session travels in the request's context, not in a header, so this shows what identity
      // the router attached for the API.
      api_session = api::PeerFrom(ctx).session;
      api_body.clear();
      char buf[4096];
      // Reads until an error or a read of zero bytes, because a body may arrive in several pieces;
      // the comparison with the sent body needs all of it.
      for (auto n = w.Read(buf, sizeof buf); n && *n > 0; n = w.Read(buf, sizeof buf)) api_body.append(buf, *n);
      http::Headers h;
      h.Set("Content-Type", answer_type);
      (void)w.WriteHeader(200, h);
      (void)w.Write(answer);
      (void)r;
    };
    // One right pair of name and password; nullopt means refused. The password holds a space, so
    // it must pass through the JSON unchanged.
    o.login = [](const std::string& user, const std::string& password) -> std::optional<api::Cred> {
      if (user == "owner" && password == "right horse") return kOwner;
      return std::nullopt;
    };
    o.audit_session = [this](const std::string& id, const api::Cred&) { audited.push_back(id); };
    o.alive = [this](const std::string& watch) { watched.push_back(watch); };
    // Returns false for a path that is not its own, which lets the router carry on; returning true
    // means the answer has been written. Only claimed requests are recorded in oauth_hosts.
    o.oauth = [this](const http::Request& r, http::Exchange& w, const std::string& host, RemoteGuard&) {
      if (!r.path.starts_with("/oauth/") && !r.path.starts_with("/.well-known/")) return false;
      oauth_hosts.push_back(host);
      online::Answer(w, 200, {}, "oauth");
      return true;
    };
    // Opens a ten-minute session tied to "req1" and returns its token as the page's body, so the
    // test can use that body as a bearer token.
    o.connect = [this](const http::Request&, http::Exchange& w, const std::string& origin, RemoteGuard&,
                       UISessions& sessions) {
      connect_origins.push_back(origin);
      auto t = sessions.AddSession(kOwner, "req1", now + 10min);
      online::Answer(w, 200, {}, t ? *t : "");
    };
    s = std::make_unique<OnlineServer>(std::move(o));
    // A new guard knows no host and answers 503, so the host and the pages are set here before a
    // test sends its first request.
    s->guard().SetHost("https://dash.example");
    s->guard().pages = true;
  }

  // Hands one request to the server and returns what was written. The host and peer are parameters
  // because the router chooses by the first and the guard counts failures by the second.
  MemExchange Do(const std::string& method, const std::string& path, std::vector<Field> headers = {},
                 const std::string& body = "", const std::string& host = "dash.example",
                 const std::string& peer = "198.51.100.20:40000") {
    http::Request r;
    r.method = method;
    r.target = r.path = path;
    r.headers.Set("Host", host);
    // Add and not Set, so a test can send the same header twice and have both values arrive.
    for (auto& f : headers) r.headers.Add(f.name, f.value);
    // Filled in by hand, since no parser has read this request from a connection.
    r.content_length = body.size();
    r.peer.kind = http::Peer::Kind::kTcp;
    r.peer.address = peer;
    r.ctx = base::Context::Background();
    MemExchange w(body);
    s->Serve(r, w);
    return w;
  }
  // Sends a sign-in that passes the origin and body-type checks, so the status depends on the
  // password and on the visitor's failures. Headers in more come last, which is how tests name a
  // visitor with X-Forwarded-For.
  MemExchange SignIn(const std::string& user, const std::string& password, std::vector<Field> more = {},
                     const std::string& peer = "198.51.100.20:40000") {
    std::vector<Field> h = {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}};
    // Appended after the two required headers; an Origin given in more would be a second one and
    // not a replacement.
    h.insert(h.end(), more.begin(), more.end());
    base::json::Value v = {{"username", user}, {"password", password}};
    return Do("POST", "/ui/login", h, base::json::Marshal(v), "dash.example", peer);
  }

  // A fixed start well past the epoch, so times computed backwards from it stay positive and runs
  // do not depend on the real clock.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + 1000h;
  std::unique_ptr<OnlineServer> s;
  int api_calls = 0;
  std::string api_session, api_body;
  std::string answer = R"({"ok":true})", answer_type = "application/json";
  std::vector<std::string> audited, watched, oauth_hosts, connect_origins;
};

// Host matching decides which set of routes a request may reach, so the cases cover letter case,
// an explicit port and unknown names, after the answers given while no host is known yet.
TEST_F(OnlineDispatch, HostNamesAreComparedByteForByte) {
  // A second server with no host set, unlike the fixture's; it shows the starting state, which the
  // fixture has already left.
  OnlineServer fresh(OnlineOptions{});
  // Takes the exchange by value and returns it, so each call starts from an empty answer and
  // nothing is left over from the one before.
  auto starting = [&](MemExchange w) {
    http::Request r;
    r.target = r.path = "/";
    r.headers.Set("Host", "dash.example");
    fresh.Serve(r, w);
    return w;
  };
  auto w = starting(MemExchange());
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.headers().Get("Retry-After"), "30");
  EXPECT_EQ(w.body(), R"({"id":"","sentence":"This server is starting its online address. Try again in a minute."})");
  // With a reason set, the answer carries its id and sentence in place of the general one, and the
  // wait asked of the client grows from 30 to 60 seconds.
  fresh.guard().SetWhy(RemoteGuard::Why{"QV-REMOTE-009", "The front door is not signed in."});
  w = starting(MemExchange());
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.headers().Get("Retry-After"), "60");
  EXPECT_EQ(w.json(),
            nlohmann::ordered_json::parse(R"({"id":"QV-REMOTE-009","sentence":"The front door is not signed in."})"));

  s->guard().SetMCPHost("https://ai.example");
  // Given in mixed case on purpose: the request for "shop.example" must match while "SHOP.example"
  // gets 421. The stored name is therefore lower-cased, but the name in the request is not.
  s->guard().SetDomain("Shop.Example", true);
  struct Case {
    std::string host, path;
    int status;
    // An empty body means the case does not check it.
    std::string body;
  } cases[] = {
      {"dash.example", "/", 200, ""},
      {"Dash.example", "/", 421, ""},
      {"dash.example:443", "/", 421, ""},
      {"other.example", "/", 421, ""},
      {"shop.example", "/", 200, ""},
      {"SHOP.example", "/", 421, ""},
      // The AI address: MCP and OAuth, nothing else.
      {"ai.example", "/mcp", 401, ""},
      {"ai.example", "/oauth/token", 200, "oauth"},
      {"ai.example", "/", 404, ""},
      {"ai.example", "/v1/projects", 404, ""},
      {"ai.example", "/.quorvane/alive", 404, ""},
  };
  for (const auto& c : cases) {
    auto got = Do("GET", c.path, {}, "", c.host);
    EXPECT_EQ(got.status(), c.status) << c.host << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body(), c.body) << c.host << c.path;
    }
    // Checked for refusals as well as for pages, so the header has to be set before the router
    // chooses a path.
    EXPECT_EQ(got.headers().Get("X-Content-Type-Options"), "nosniff") << c.host << c.path;
  }
  // One entry although several cases ran: the hook claimed /oauth/token and nothing else here.
  EXPECT_EQ(oauth_hosts, std::vector<std::string>{"ai.example"});
  // The challenge names the host the request came in on.
  auto mcp = Do("POST", "/mcp", {}, "", "shop.example");
  // A client follows this address to find the OAuth server, so it must lie on the host the client
  // already reached: shop.example here, though the dashboard's own host is dash.example.
  EXPECT_EQ(mcp.headers().Get("WWW-Authenticate"),
            R"(Bearer resource_metadata="https://shop.example/.well-known/oauth-protected-resource")");
  EXPECT_EQ(mcp.id(), "QV-TOKENS-001");
}

// The router tries its rules in a fixed order, and a request may fit several of them. Each case
// names the rule that must win, seen from the status, the error id and the body.
TEST_F(OnlineDispatch, EachPathGoesWhereTheOrderSays) {
  struct Case {
    std::string what, method, path;
    std::vector<Field> headers;
    int status;
    // The id is compared in each case, so an empty one asserts that the answer has no error id; an
    // empty body is skipped.
    std::string id, body;
  } cases[] = {
      {"the alive probe", "GET", "/.quorvane/alive", {{"X-Quorvane-Watch", "w1"}}, 200, "", "ok"},
      {"the probe without a token", "GET", "/.quorvane/alive", {}, 200, "", "ok"},
      {"the probe takes GET only", "POST", "/.quorvane/alive", {}, 405, "", ""},
      {"OAuth endpoints on the dashboard host", "GET", "/.well-known/oauth-authorization-server", {}, 200, "", "oauth"},
      {"an OAuth token off /mcp", "GET", "/v1/projects", {{"Authorization", "Bearer qvo_x"}}, 401, "QV-OAUTH-007", ""},
      {"an OAuth refresh token", "GET", "/v1/projects", {{"Authorization", "Bearer qvr_x"}}, 401, "QV-OAUTH-007", ""},
      {"an OAuth token on a page", "GET", "/", {{"Authorization", "Bearer qvo_x"}}, 401, "QV-OAUTH-007", ""},
      {"an access token outside /v1/ is not looked at", "GET", "/", {{"Authorization", "Bearer qvt_x"}}, 200, "", ""},
      {"pairing", "POST", "/v1/pair", {}, 404, "QV-MACHINE-003", ""},
      {"a signed machine call",
       "GET",
       "/v1/projects",
       {{"Authorization", "Quorvane-Machine abc"}},
       404,
       "QV-MACHINE-003",
       ""},
      {"OPTIONS without Origin is a dashboard call, which needs the origin",
       "OPTIONS",
       "/v1/projects",
       {},
       403,
       "",
       ""},
      {"OPTIONS from a page is a preflight", "OPTIONS", "/v1/projects", {{"Origin", "https://x.example"}}, 403, "", ""},
      {"the local redemption", "POST", "/ui/session", {}, 404, "", ""},
      {"the local session script", "GET", "/session.js", {}, 404, "", ""},
      {"the dashboard API without a session", "GET", "/v1/projects", {}, 401, "", ""},
      {"the sign-in takes POST only", "GET", "/ui/login", {}, 405, "", ""},
      {"a file", "GET", "/missing.js", {}, 404, "", ""},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.path, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.what << ": " << w.body();
    EXPECT_EQ(w.id(), c.id) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.what;
    }
  }
  // Must come before the two probes below, as the GET among them would add another entry. The POST
  // probe left none, and a GET without the header passes an empty token on.
  EXPECT_EQ(watched, (std::vector<std::string>{"w1", ""}));
  EXPECT_EQ(Do("POST", "/.quorvane/alive").headers().Get("Allow"), "GET");
  EXPECT_EQ(Do("GET", "/.quorvane/alive").headers().Get("Cache-Control"), "no-store");
  // Each request so far was answered by the router itself, so none may have reached the API, not
  // even those on /v1/ paths.
  EXPECT_EQ(api_calls, 0);
  // The address is the default peer of Do, which sent all the cases above. Refusals for a wrong
  // path, method or missing session must not use up the visitor's ten failures.
  EXPECT_FALSE(s->guard().Locked("198.51.100.20", now)) << "none of these counts as a failure";

  // The connect page gets the request's origin and the session table.
  auto connect = Do("GET", "/ui/connect/req1");
  EXPECT_EQ(connect.status(), 200);
  EXPECT_EQ(connect.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(connect_origins, std::vector<std::string>{"https://dash.example"});
  // The session was opened for "req1", so it may read that request; the same token gets 403 on the
  // projects below. It is known but limited, hence 403 and not 401.
  EXPECT_EQ(Do("GET", "/v1/oauth/requests/req1", {{"Authorization", "Bearer " + connect.body()}}).status(), 200);
  EXPECT_EQ(api_session.substr(0, 7), "remote:");
  EXPECT_EQ(Do("GET", "/v1/projects", {{"Authorization", "Bearer " + connect.body()}}).status(), 403);

  // With the pages off only /v1/ answers.
  s->guard().pages = false;
  // The body is empty as well, so the answer gives no sign that a dashboard exists here.
  EXPECT_EQ(Do("GET", "/").status(), 404);
  EXPECT_EQ(Do("GET", "/").body(), "");
  // Even the right password gets 404, so the pages switch is checked before the credentials.
  EXPECT_EQ(SignIn("owner", "right horse").status(), 404);
  EXPECT_EQ(Do("GET", "/ui/connect/req1").status(), 404);
  // Still 401, as with the pages on: calls with tokens must go on working when no dashboard
  // credentials are stored.
  EXPECT_EQ(Do("GET", "/v1/projects").status(), 401);
  EXPECT_EQ(Do("GET", "/.quorvane/alive").status(), 200);
  // Still one from the visit before the pages went off, so the second visit was stopped before the
  // hook ran.
  EXPECT_EQ(connect_origins.size(), 1u);
}

// The owner's road: a sign-in whose answer holds the one copy of the
// session token, then dashboard calls as "remote:" with answers scrubbed.
TEST_F(OnlineDispatch, ASignInGivesASessionThatActsAsTheOwner) {
  // Sign-ins that must fail, each for one reason. The first five are refused before the password
  // is judged and have an empty body; the last is a well-formed request and gets a JSON error the
  // page can show.
  struct Refused {
    std::string what;
    std::vector<Field> headers;
    std::string body;
    int status;
    std::string answer;
  } refused[] = {
      {"another origin", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, "{}", 403, ""},
      {"no origin", {{"Content-Type", "application/json"}}, "{}", 403, ""},
      {"a form",
       {{"Origin", "https://dash.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "username=owner",
       415,
       ""},
      {"not JSON", {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}}, "owner", 400, ""},
      {"past 2048 bytes",
       {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
       R"({"username":"owner","password":")" + std::string(2048, 'p') + "\"}",
       400,
       ""},
      {"a wrong password",
       {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
       R"({"username":"owner","password":"wrong"})",
       401,
       R"({"error":"wrong"})"},
  };
  for (const auto& c : refused) {
    auto w = Do("POST", "/ui/login", c.headers, c.body);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(w.body(), c.answer) << c.what;
    // Refusals must not be cached either, or a browser could show an old one after a right
    // sign-in.
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << c.what;
  }
  // The audit hook is for sessions that were opened, so failed sign-ins leave it untouched.
  EXPECT_TRUE(audited.empty());

  auto w = SignIn("owner", "right horse");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  const std::string token = w.json().value("session", "");
  ASSERT_EQ(token.size(), 43u);
  ASSERT_EQ(audited.size(), 1u);
  // Seven characters of "remote-" and eight of the id, 15 in all; the code below cuts at 7 to get
  // the id.
  ASSERT_EQ(audited[0].size(), 15u);
  EXPECT_EQ(audited[0].substr(0, 7), "remote-");
  // The audit record is kept and may be read by others, so no part of the usable token may appear
  // in it.
  EXPECT_EQ(token.find(audited[0].substr(7)), std::string::npos) << "the id is of the digest";

  const Field bearer = {"Authorization", "Bearer " + token};
  // Places "path" at the top, in a list element and one object deeper, with "preview_url" beside
  // it, so the scrubbing has to walk the whole tree.
  answer =
      R"({"projects":[{"id":"p1","path":"/home/o/shop","preview_url":"http://127.0.0.1:9/","deep":{"path":"x","keep":1}}],"path":"/srv"})";
  auto got = Do("GET", "/v1/projects", {bearer});
  ASSERT_EQ(got.status(), 200);
  EXPECT_EQ(got.headers().Get("Cache-Control"), "no-store");
  // Both fields are gone at each depth while their neighbours "id" and "keep" stay. The object
  // "deep" remains, though it lost a member.
  EXPECT_EQ(got.json(), nlohmann::ordered_json::parse(R"({"projects":[{"id":"p1","deep":{"keep":1}}]})"));
  // The API sees the same eight characters as the audit record, so an action can be matched to the
  // sign-in it came from.
  EXPECT_EQ(api_session, "remote:" + audited[0].substr(7));
  // A non-JSON answer passes as it is.
  answer = "path: /home/o", answer_type = "text/plain";
  got = Do("GET", "/v1/projects/p1/logs", {bearer});
  // Scrubbing goes by the content type: this text contains "path:" and a folder, yet arrives
  // unchanged.
  EXPECT_EQ(got.body(), "path: /home/o");
  answer = R"({"ok":true})", answer_type = "application/json";

  // Changes need the request's own origin.
  const Field json = {"Content-Type", "application/json"};
  // A bearer token alone is enough for the GET above but not for a change: a missing Origin is
  // refused just like a foreign one, and the third call passes because its Origin equals the
  // request's host.
  EXPECT_EQ(Do("DELETE", "/v1/projects/p1", {bearer}).status(), 403);
  EXPECT_EQ(Do("DELETE", "/v1/projects/p1", {bearer, {"Origin", "https://shop.example"}}).status(), 403);
  EXPECT_EQ(Do("DELETE", "/v1/projects/p1", {bearer, {"Origin", "https://dash.example"}}).status(), 200);
  EXPECT_EQ(Do("POST", "/v1/projects/p1/publish",
               {bearer, {"Origin", "https://dash.example"}, {"Content-Type", "text/plain"}}, "{}")
                .status(),
            415)
      << "the body types of the local dashboard hold online too";

  // Adding an app: from an upload, a git link or empty, with the body read
  // again by the API; never from a folder here.
  const Field origin = {"Origin", "https://dash.example"};
  // An add must name an allowed source, and a "path" spoils it even beside a valid "upload_id". A
  // body that is cut off is refused, as its source can't be judged. Calls forwarded to another
  // machine under /v1/machines/box follow the same rule.
  struct Add {
    std::string path, body;
    bool allowed;
  } adds[] = {
      {"/v1/projects", R"({"upload_id":"u1","name":"shop"})", true},
      {"/v1/projects", R"({"git_url":"https://git.example/a.git"})", true},
      {"/v1/projects", R"({"empty":true})", true},
      {"/v1/projects", R"({"path":"/home/o/shop","upload_id":"u1"})", false},
      {"/v1/projects", R"({"name":"shop"})", false},
      {"/v1/projects", R"({"upload_id":)", false},
      {"/v1/places", R"({"type":"bucket","name":"b"})", true},
      {"/v1/places", R"({"type":"machine"})", true},
      {"/v1/places", R"({"type":"folder","path":"/mnt"})", false},
      {"/v1/places", R"({"type":"bucket","path":"/mnt"})", false},
      {"/v1/machines/box/v1/projects", R"({"upload_id":"u1"})", true},
      {"/v1/machines/box/v1/projects", R"({"path":"/x"})", false},
  };
  for (const auto& a : adds) {
    // The counter runs on through the whole test, so the difference shows whether this one request
    // reached the API.
    const int before = api_calls;
    auto r = Do("POST", a.path, {bearer, origin, json}, a.body);
    EXPECT_EQ(r.status(), a.allowed ? 200 : 403) << a.path << " " << a.body;
    EXPECT_EQ(api_calls - before, a.allowed ? 1 : 0) << a.body;
    if (a.allowed) {
      // The router has to read the body to judge it, and must then give the same bytes to the API;
      // without that the API would find an empty body.
      EXPECT_EQ(api_body, a.body) << "the API reads the peeked body whole";
    }
    if (!a.allowed) {
      EXPECT_EQ(r.body(), kComputerOnly);
    }
  }
}

// Failures are counted per visitor, and ten lock the visitor out. The cases show which address
// counts as the visitor: the peer's, a single forwarded address, or the /64 network of an IPv6
// one.
TEST_F(OnlineDispatch, VisitorsAreCountedByTheFrontsAddressOrTheirOwn) {
  // A list in X-Forwarded-For did not come from the front: the
  // connection's own address is counted.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(SignIn("owner", "wrong", {{"X-Forwarded-For", "203.0.113.1, 203.0.113.2"}}, "127.0.0.1:5000").status(),
              401);
  // The right password no longer helps once the visitor is locked. The port differs from the ten
  // failures before, so the count goes by address alone.
  EXPECT_EQ(SignIn("owner", "right horse", {}, "127.0.0.1:5001").status(), 429);
  EXPECT_EQ(SignIn("owner", "right horse", {}, "127.0.0.1:5001").body(), R"({"error":"locked"})");
  // Same peer address as the locked one, yet let in: one forwarded address, with the spaces around
  // it trimmed, is counted in place of the peer's.
  EXPECT_EQ(SignIn("owner", "right horse", {{"X-Forwarded-For", " 203.0.113.1 "}}, "127.0.0.1:5002").status(), 200);

  // One /64 is one visitor, and token failures lock out the sign-in too.
  for (int i = 0; i < 9; ++i) SignIn("owner", "wrong", {{"X-Forwarded-For", "2001:db8:5:6::" + std::to_string(i + 1)}});
  // This is the tenth failure. It is still judged and gets 401; the lock holds from the next
  // attempt on.
  EXPECT_EQ(SignIn("owner", "wrong", {{"X-Forwarded-For", "2001:db8:5:6:ffff::1"}}).status(), 401)
      << "nine failures still get in";
  // An address not used before, but its first four groups, 2001:db8:5:6, are those of the ten
  // failures. The next line changes the fourth group to 7 and is another visitor.
  EXPECT_EQ(SignIn("owner", "right horse", {{"X-Forwarded-For", "2001:db8:5:6::abcd"}}).status(), 429);
  EXPECT_EQ(SignIn("owner", "right horse", {{"X-Forwarded-For", "2001:db8:5:7::1"}}).status(), 200);
  // Recorded straight on the guard, as failures of other kinds would be; the sign-in reads the
  // same count.
  for (int i = 0; i < 10; ++i) s->guard().Fail("192.0.2.7", now);
  EXPECT_EQ(SignIn("owner", "right horse", {{"X-Forwarded-For", "192.0.2.7"}}).status(), 429);
  // The window ends 900 s after its first failure.
  now += 901s;
  // One second past the window, so the lock has ended without a successful sign-in or any reset.
  EXPECT_EQ(SignIn("owner", "right horse", {{"X-Forwarded-For", "192.0.2.7"}}).status(), 200);
  EXPECT_EQ(SignIn("owner", "right horse", {{"X-Forwarded-For", "2001:db8:5:6::abcd"}}).status(), 200);
}

// Over the real listener: only the front's own connection (found by the user
// owning its end) may name the visitor; anyone else's X-Forwarded-For is
// dropped and their failures count against the connection's address.
TEST(OnlineListener, OnlyTheFrontsConnectionNamesTheVisitor) {
  // Client and server run in this one process, so the client's end of each connection belongs to
  // this user. Putting the id in front_uids or leaving it out decides whether the test plays the
  // front.
  const int64_t me = ::geteuid();
  struct Case {
    std::string name;
    std::vector<int64_t> front_uids;
    int fresh_visitor_status;  // a right sign-in from a new forwarded-for
  } cases[] = {
      {"the front's connection", {me}, 200},
      {"another local user's connection", {me + 1}, 429},
      {"no front", {}, 429},
  };
  // A new server for each case, so the failures counted in one do not lock out the next.
  for (const Case& c : cases) {
    OnlineOptions o;
    o.fail_delay = 0ms;
    o.slow_wait = 50ms;
    o.slow_hold = 0ms;
    o.front_uids = c.front_uids;
    o.login = [](const std::string& user, const std::string& password) -> std::optional<api::Cred> {
      if (user == "owner" && password == "right horse") return kOwner;
      return std::nullopt;
    };
    auto s = OnlineServer::Start(std::move(o));
    ASSERT_TRUE(IsOk(s)) << c.name;
    (*s)->guard().SetHost("https://dash.example");
    (*s)->guard().pages = true;
    http::Client client(http::ClientOptions::Tcp("127.0.0.1", (*s)->Port()));
    // Sends a sign-in over a real connection and returns its status, or -1 when the call itself
    // failed, which matches no expected status.
    auto sign_in = [&](const std::string& password, const std::string& visitor) {
      http::Request r;
      r.method = "POST";
      r.target = "/ui/login";
      r.headers.Set("Host", "dash.example");
      r.headers.Set("Origin", "https://dash.example");
      r.headers.Set("Content-Type", "application/json");
      r.headers.Set("X-Forwarded-For", visitor);
      r.body = base::json::Marshal(base::json::Value{{"username", "owner"}, {"password", password}});
      auto got = client.Do(base::Context::Background(), r);
      return got ? got->status : -1;
    };
    // Ten failures under ten names. If the front is believed, that is one failure for each
    // visitor; if not, all ten count against 127.0.0.1. The tenth itself still gets 401 in both
    // cases.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(sign_in("wrong", "203.0.113." + std::to_string(i + 1)), 401) << c.name;
    // A name not used before: 200 where it is believed, 429 where the connection's own address, by
    // now locked, is counted.
    EXPECT_EQ(sign_in("right horse", "198.51.100.7"), c.fresh_visitor_status) << c.name;
    (*s)->Close();
  }
}

// The lookup needs both ends, the peer's address and the listener's port, and must give nothing
// when the pair does not fit a connection.
TEST(OnlineListener, TheOwnerOfALoopbackPeerIsFoundAndOthersAreNot) {
  auto s = OnlineServer::Start(OnlineOptions{});
  ASSERT_TRUE(IsOk(s));
  const int port = (*s)->Port();
  // A plain socket and not the HTTP client, because the test must learn the local port of its own
  // end.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // The system chose the local port during connect, so it can be read only after that.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
  EXPECT_EQ(online::LoopbackOwner(peer, port), std::optional<int64_t>(::geteuid()));
  // The peer is real but connected elsewhere, so a match on the peer's port alone would be wrong.
  // Port 65535 has no successor, hence the fallback to 1.
  EXPECT_EQ(online::LoopbackOwner(peer, port == 65535 ? 1 : port + 1), std::nullopt) << "another listener's peer";
  EXPECT_EQ(online::LoopbackOwner("127.0.0.1:1", port), std::nullopt);
  // Text that does not parse gives the same empty result as an unknown peer.
  EXPECT_EQ(online::LoopbackOwner("not an address", port), std::nullopt);
  ::close(fd);
  (*s)->Close();
}

// Walks one guard through the states in turn: below the limit of 100 failed sign-ins, at it, and
// past it again when the failures age. The steps build on each other, so their order matters.
TEST(RemoteGuardSlowLane, UnderAttackOnlyTwoChecksRunAndKnownVisitorsSkipTheLine) {
  RemoteGuard g;
  // First how long a check waits for a free slot, then how long a released slot stays taken.
  g.SetSlowLane(50ms, 30ms);
  const auto t0 = std::chrono::system_clock::time_point() + 1000h;
  // A visitor known from 29 days ago, and 100 failed sign-ins since, each
  // from its own address so that none is locked out by itself.
  g.SignedIn("198.51.100.1", t0 - 29 * 24h);
  // Two days older than the visitor above; the limit for a known visitor lies between the two.
  g.SignedIn("198.51.100.2", t0 - 31 * 24h);
  // One per second, from t0 to t0+98s. The spread lets the end of the test tell the oldest failure
  // from the second oldest.
  for (int i = 0; i < 99; ++i) g.FailSignIn("203.0.113." + std::to_string(i), t0 + std::chrono::seconds(i));
  // Failures other than wrong passwords (tokens, OAuth, pairing) count
  // per visitor only.
  for (int i = 0; i < 200; ++i) g.Fail("192.0.2." + std::to_string(i % 250), t0);
  // 99 failed sign-ins: no attack yet, so every check is let through at once.
  std::vector<std::function<void()>> held;
  // Three at once, one more than the two allowed under attack, and all are granted while none has
  // been released.
  for (int i = 0; i < 3; ++i) {
    auto r = g.SlowSlot("192.0.2.1", t0 + 100s);
    ASSERT_TRUE(r.has_value());
    held.push_back(*r);
  }
  // The three releases are dropped without being called, yet two slots are free below: checks let
  // through outside an attack take no slot.
  held.clear();
  // The hundredth failed sign-in within the hour, which turns the slow lane on.
  g.FailSignIn("203.0.113.200", t0 + 99s);
  const auto at = t0 + 100s;

  auto known = g.SlowSlot("198.51.100.1", at);
  ASSERT_TRUE(known.has_value()) << "signed in 29 days ago";
  // Both places are still free although the known visitor's check has not been released, so that
  // check used neither.
  auto a = g.SlowSlot("192.0.2.1", at);
  auto b = g.SlowSlot("192.0.2.2", at);
  ASSERT_TRUE(a && b);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(g.SlowSlot("192.0.2.3", at).has_value()) << "a third waits, then is refused";
  // The refusal comes after the full wait of 50 ms, as a slot might have become free in that time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(g.SlowSlot("198.51.100.2", at).has_value()) << "31 days is too long ago";
  EXPECT_TRUE(g.SlowSlot("198.51.100.1", at).has_value()) << "the known visitor never waits";

  // A release holds its slot a while, then lets the next one in.
  g.SetSlowLane(2000ms, 30ms);
  // A separate thread, because both slots are taken and SlowSlot blocks its caller until one is
  // free.
  std::thread waiter([&] {
    auto c = g.SlowSlot("192.0.2.4", at);
    EXPECT_TRUE(c.has_value());
    if (c) (*c)();
  });
  start = std::chrono::steady_clock::now();
  (*a)();
  // The release itself takes the 30 ms, so the caller who had the slot does the waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Joined before b is released, so the slot the waiter got can only be the one a gave up.
  waiter.join();
  (*b)();

  // The list keeps the newest 100: the 101st failure drops the oldest, so
  // the attack ends one hour after the oldest of the hundred newest.
  g.FailSignIn("203.0.113.201", t0 + 100s);
  g.SetSlowLane(50ms, 30ms);
  // Takes both slots again, so whether a further check gets through depends on the attack state
  // alone.
  auto x = g.SlowSlot("192.0.2.5", at);
  auto y = g.SlowSlot("192.0.2.6", at);
  ASSERT_TRUE(x && y);
  // At t0+3600s the oldest failure is 3599 s old, so 100 still count and the check is refused.
  EXPECT_FALSE(g.SlowSlot("192.0.2.7", t0 + 1s + 3599s).has_value()) << "t0+1s is still within the hour";
  // One second later it is 3600 s old and drops out. The check passes although x and y still hold
  // both slots.
  EXPECT_TRUE(g.SlowSlot("192.0.2.7", t0 + 1s + 3600s).has_value()) << "once it is an hour old, 99 remain";
  (*x)();
  (*y)();
}

// The name is compared with its case, and a stored name or hash that is empty matches nothing:
// without that rule, empty input would sign in on a computer with no credentials set.
TEST(RemoteCheck, BothNameAndPasswordMustMatch) {
  auto hash = BcryptHash("right horse");
  ASSERT_TRUE(IsOk(hash));
  struct Case {
    std::string stored_user, stored_hash, user, password;
    bool ok;
  } cases[] = {
      {"owner", *hash, "owner", "right horse", true},
      {"owner", *hash, "Owner", "right horse", false},
      {"owner", *hash, "owner", "right horsE", false},
      {"owner", *hash, "", "", false},
      {"", "", "", "", false},
      {"owner", "", "owner", "right horse", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteCheck(c.stored_user, c.stored_hash, c.user, c.password), c.ok) << c.user << "/" << c.password;
}

// The decision depends on method and path together: places may be read but not deleted, and an
// app's domain may be set but not approved. A forwarded call is judged by the path after the
// machine's name.
TEST(RemoteAllowed, KeepsTheComputersOwnRoutesOffTheOnlineDashboard) {
  // Paths no route has (agents, lanes, GET of restores or of one place, a
  // GET of domain, domains/x), and paths the API can't read, are left to
  // the API, which answers them as it answers anyone: nothing is there.
  struct Case {
    std::string method, path;
    // False means refused for being online; true means handed on to the API, not that a route
    // exists. Names match by whole segments: "/v1/lan" is refused while "/v1/lanes" passes.
    bool allowed;
  } cases[] = {
      {"GET", "/v1/tokens", true},
      {"POST", "/v1/tokens", true},
      {"DELETE", "/v1/tokens/ci", true},
      {"GET", "/v1/tokens-other", true},
      {"POST", "/v1/ui/ticket", false},
      {"GET", "/v1/remote", false},
      {"PUT", "/v1/remote/domain", false},
      {"GET", "/v1/agents/prompt", false},
      {"GET", "/v1/agents", true},
      {"GET", "/v1/git-tokens", true},
      {"GET", "/v1/recovery-key", false},
      {"POST", "/v1/machines/code", false},
      {"POST", "/v1/machines/join", false},
      {"GET", "/v1/machines", true},
      {"POST", "/v1/machine/update", false},
      {"PUT", "/v1/pairing", false},
      {"GET", "/v1/machine-backups/x", false},
      {"POST", "/v1/domains/move", false},
      {"GET", "/v1/lan", false},
      {"PUT", "/v1/lan/on", true},
      {"GET", "/v1/lanes", true},
      {"GET", "/v1/restores", true},
      {"POST", "/v1/restores", false},
      {"GET", "/v1/places", true},
      {"GET", "/v1/places/p1", true},
      {"DELETE", "/v1/places/p1", false},
      {"GET", "/v1/frontdoor", true},
      {"POST", "/v1/frontdoor/cloudflare/setup", false},
      {"GET", "/v1/projects/p1/keys", true},
      {"PUT", "/v1/projects/p1/keys/API_KEY", true},
      {"DELETE", "/v1/projects/p1/keys/API_KEY", true},
      {"POST", "/v1/projects/p1/keys/API_KEY", true},
      {"POST", "/v1/projects/p1/domain/approve", false},
      {"GET", "/v1/projects/p1/domain", true},
      {"PUT", "/v1/projects/p1/domain", true},
      {"GET", "/v1/projects/p1/domains", false},
      {"POST", "/v1/projects/p1/domains", false},
      {"DELETE", "/v1/projects/p1/domains/x", true},
      {"POST", "/v1/projects/p1/publish", true},
      {"GET", "/v1/machines/box/v1/projects", true},
      {"GET", "/v1/machines/box/v1/nothing", true},
      {"GET", "/v1/machines/box/v1/machine-backups", false},
      {"GET", "/v1/machines/box/v1/machines", false},
      {"PUT", "/v1/machines/box/v1/lan", false},
      // Judged as the API reads the path, so an escape can't pass a route
      // of this computer off as another path.
      {"GET", "/v1/%6Can", false},
      {"GET", "/v1/projects/p1%2Fdomains", false},
      {"GET", "/v1/%70rojects", true},
      {"PUT", "/v1/projects/p1/keys/API%5FKEY", true},
      // The API refuses a forwarded call sent with an unusual escape, and a
      // dot segment anywhere.
      {"GET", "/v1/machines/box/v1/%6Can", true},
      {"GET", "/v1/projects/%2E%2E/logs", true},
  };
  // Plays a request whose body can't be had. The table needs none; the adds that are judged by
  // their body are covered by the sign-in test above.
  auto no_body = []() -> std::optional<std::string> { return std::nullopt; };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteAllowed(c.method, c.path, no_body), c.allowed) << c.method << " " << c.path;
}

}  // namespace
}  // namespace qv::daemon
