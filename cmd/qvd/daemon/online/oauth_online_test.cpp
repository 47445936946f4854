// An AI app connecting to a real daemon through the online address's
// port, as the front passes its requests on: discovery, authorization
// with PKCE for a client known by its client document, the owner's
// consent through the online dashboard (signed in, or with an access
// token on the connect page), the code's exchange, /mcp with the OAuth
// bearer, refresh rotation and its reuse, and revocation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/testing/client_doc_peer_test.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/mcp_client_test.h"
#include "cmd/qvd/daemon/online/oauth_server.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "core/api/server.h"
#include "testing/cert.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using testkit::Esc;
using testkit::S256;

using Json = nlohmann::ordered_json;

constexpr const char* kPassword = "correct-horse-77";


using Params = std::vector<std::pair<std::string, std::string>>;

// Pairs are joined in the order given and escaped on both sides; the one text serves as a URL's
// query and as a form body.
std::string Query(const Params& kv) {
  std::string q;
  for (const auto& [k, v] : kv) q += (q.empty() ? "" : "&") + Esc(k) + "=" + Esc(v);
  return q;
}

// The leading [?&] keeps "state" from matching the end of a longer name, and the value stops at
// "&" or "#". A missing key and an empty value both give "". The key goes into the pattern as it
// is, so it must hold no regex characters.
std::string Param(const std::string& url, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&#]*)"))) return "";
  return base::PercentUnescapeLoose(m[1].str(), base::Plus::kSpace);
}

using qv::testing::FilesHolding;

struct Got {
  int status = 0;
  http::Headers headers;
  std::string body;
  // A body that isn't JSON gives null, and nlohmann's value() throws on null, so id() and the like
  // belong on answers expected to be JSON.
  Json json() const {
    auto v = base::json::ParseLenient(body);
    return v ? Json(*v) : Json();
  }
  std::string id() const { return json().value("id", ""); }
};

// Two ways lead to the one daemon: Local calls its Unix socket as the user u, and Do plays the
// front at the online port. Only Do's answers are recorded, which the search for secrets at the
// end relies on.
class OAuthOnlineTest : public fixture::DaemonFixture {
 protected:
  // The order counts: cfg is filled before Start, the stored credentials come before the port is
  // looked at, and the peer needs a running daemon whose fetcher it can replace. Void, as the
  // ASSERT macros need.
  void StartOnline() {
    cfg.group_gid = u.gid();
    cfg.api_user_uid = u.uid();
    Start();
    sock = cfg.run_dir + "/daemon.sock";
    nlohmann::json on = {{"username", "owner"}, {"password", kPassword}};
    ASSERT_EQ(Local("PUT", "/v1/remote", on.dump()).status, 200);
    ASSERT_GT(OnlineOf(*d)->Port(), 0);
    OnlineOf(*d)->SetAddress("https://dash.example");
    StartPeer();
  }
  fixture::Answer Local(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body, u.uid(), u.gid());
  }
  RemoteGuard& Guard() { return OnlineOf(*d)->Server()->guard(); }

  // The client document on a loopback HTTPS peer, and the daemon's own
  // fetcher told to find client.example there.
  void StartPeer() {
    docs.Start(dir);
    // The peer must be started first, since its URL holds the port. The same text then stands in
    // the document, which has to name the client_id it is fetched by.
    client_id = docs.URL("/client.json");
    docs.Serve("/client.json", Json{{"client_id", client_id},
                                    {"client_name", "Agent Desk"},
                                    {"redirect_uris", {"http://127.0.0.1:8123/callback"}}});
    auto* part = dynamic_cast<ApiServerPart*>(d->parts().api.get());
    ASSERT_TRUE(part && part->oauth());
    part->oauth()->fetcher = docs.fetcher;
  }

  // One request at the online port as the front passes it on; every
  // answer is kept for the search for raw secrets at the end.
  Got Do(const std::string& method, const std::string& target, const std::string& host, Params hdrs = {},
         const std::string& body = "") {
    http::Client cl(http::ClientOptions::Tcp("127.0.0.1", OnlineOf(*d)->Port()));
    http::Request r;
    r.method = method;
    r.target = target;
    r.headers.Set("Host", host);
    // The front's word for who is calling: the guard counts failures under it, and ten within
    // fifteen minutes lock a visitor out, so later rounds of refusals run under another address.
    r.headers.Set("X-Forwarded-For", visitor);
    for (auto& [k, v] : hdrs) r.headers.Set(k, v);
    r.body = body;
    Got g;
    // An exchange that fails at the connection leaves status 0 and records nothing, so an index
    // into answers counts only answers that came.
    auto a = cl.Do(base::Context::Background(), r);
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return g;
    }
    g.status = a->status;
    g.headers = a->headers;
    g.body = a->body;
    // Headers are kept with the body, as a secret could leak in a Location just as well.
    std::string all = g.body;
    for (const auto& f : g.headers.All()) all += "\n" + f.name + ": " + f.value;
    answers.push_back(all);
    return g;
  }
  Got Token(const Params& kv) {
    return Do("POST", "/oauth/token", "mcp.example", {{"Content-Type", "application/x-www-form-urlencoded"}},
              Query(kv));
  }
  Got MCP(const std::string& bearer, const Json& rpc) {
    return Do("POST", "/mcp", "mcp.example", {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}},
              rpc.dump());
  }
  // A call of the online dashboard's API with a session.
  Got Dash(const std::string& method, const std::string& path, const std::string& session, const std::string& body = "") {
    Params h = {{"Authorization", "Bearer " + session}, {"Origin", "https://dash.example"}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return Do(method, path, "dash.example", h, body);
  }
  // Tests change entries by position: [2] is redirect_uri and the last is resource, so keep the
  // order. The challenge comes from the fixture's verifier, which Exchange sends later.
  Params AuthParams() {
    return {{"response_type", "code"},
            {"client_id", client_id},
            {"redirect_uri", "http://127.0.0.1:8123/callback"},
            {"code_challenge", S256(verifier)},
            {"code_challenge_method", "S256"},
            {"state", "st-9"},
            {"scope", "deploy"},
            {"resource", "https://mcp.example/mcp"}};
  }
  // The pending request's id from an authorization that went through.
  std::string Authorize(const std::string& host = "mcp.example") {
    // The request's id travels in the fragment of the dashboard's address: "oar_" and 32 hex
    // digits. A mismatch gives "", which callers assert against.
    Got g = Do("GET", "/oauth/authorize?" + Query(AuthParams()), host);
    EXPECT_EQ(g.status, 302) << g.body;
    std::smatch m;
    std::string loc = g.headers.Get("Location");
    if (!std::regex_search(loc, m, std::regex("^https://dash\\.example/#/authorize/(oar_[0-9a-f]{32})$"))) {
      ADD_FAILURE() << "sent to " << loc;
      return "";
    }
    return m[1];
  }
  Got Exchange(const std::string& code) {
    // PKCE ties the code to whoever started: the server hashes this verifier and compares it with
    // the challenge from AuthParams. The redirect_uri is sent again because OAuth has it match the
    // one authorized.
    return Token({{"grant_type", "authorization_code"},
                  {"code", code},
                  {"client_id", client_id},
                  {"redirect_uri", "http://127.0.0.1:8123/callback"},
                  {"code_verifier", verifier}});
  }
  Got Refresh(const std::string& rt) {
    return Token({{"grant_type", "refresh_token"}, {"refresh_token", rt}, {"client_id", client_id}});
  }
  // The MCP client's first two calls, both answered under the bearer.
  void ExpectMCPWorks(const std::string& access) {
    Got init = MCP(access, {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                        {"clientInfo", {{"name", "agent-desk"}, {"version", "1"}}}}}});
    // ASSERT leaves only this helper; the calling test goes on and can collect further failures.
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(init.json()["result"]["serverInfo"].value("name", ""), "quorvane") << init.body;
    Got list = MCP(access, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    ASSERT_EQ(list.status, 200) << list.body;
    auto tools = list.json()["result"]["tools"];
    ASSERT_TRUE(tools.is_array()) << list.body;
    EXPECT_FALSE(tools.empty());
  }
  // The text in why names the case on failure, since the same checks serve a token that was
  // rotated away, ended by reuse or revoked. The metadata address names mcp.example because MCP
  // always calls that host.
  void ExpectMCPRefused(const std::string& access, const std::string& why) {
    Got g = MCP(access, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}});
    EXPECT_EQ(g.status, 401) << why << ": " << g.body;
    EXPECT_EQ(g.id(), "QV-TOKENS-001") << why;
    EXPECT_EQ(g.headers.Get("WWW-Authenticate"),
              "Bearer resource_metadata=\"https://mcp.example/.well-known/oauth-protected-resource\"")
        << why;
  }

  fixture::LocalUser u;
  std::string sock;
  testkit::ClientDocPeer docs;
  std::string client_id;
  std::string visitor = "203.0.113.7";
  // 40 random bytes make 54 base64url characters, within the 43 to 128 that PKCE allows. One value
  // per test, as gtest builds a new fixture for each.
  std::string verifier = base::Base64URL(base::RandomBytes(40));
  std::vector<std::string> answers;
};

// A macro, since GTEST_SKIP returns from the function it stands in; in a helper it would leave the
// test running.
#define NEEDS_USER()                                                                   \
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";                   \
  if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user"

// Discovery names the host it is asked on, on the AI address and the
// dashboard's host alike; the AI address serves nothing but /mcp and
// OAuth, and /mcp without a bearer points the client at discovery.
TEST_F(OAuthOnlineTest, DiscoveryAnswersOnEveryHostWithItsOwnIssuer) {
  NEEDS_USER();
  StartOnline();
  Guard().SetMCPHost("mcp.example");
  for (std::string host : {"mcp.example", "dash.example"}) {
    SCOPED_TRACE(host);
    const std::string iss = "https://" + host;
    // The second form puts the resource's path behind the well-known one, as RFC 9728 has it for a
    // resource at /mcp; both must give the same document.
    for (const char* p : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
      Got pr = Do("GET", p, host);
      ASSERT_EQ(pr.status, 200) << p << pr.body;
      EXPECT_EQ(pr.headers.Get("Cache-Control"), "no-store");
      // Compared as a whole, so an unexpected field fails too. ordered_json compares fields in
      // sequence, so they are listed here in the order expected. The scopes are those
      // ConsentScopes offers without a parent, so admin isn't advertised.
      EXPECT_EQ(pr.json(), Json({{"authorization_servers", {iss}},
                                 {"bearer_methods_supported", {"header"}},
                                 {"resource", iss + "/mcp"},
                                 {"scopes_supported", {"read", "deploy"}}}));
    }
    Got as = Do("GET", "/.well-known/oauth-authorization-server", host);
    ASSERT_EQ(as.status, 200) << as.body;
    Json m = as.json();
    EXPECT_EQ(m.value("issuer", ""), iss);
    EXPECT_EQ(m.value("authorization_endpoint", ""), iss + "/oauth/authorize");
    EXPECT_EQ(m.value("token_endpoint", ""), iss + "/oauth/token");
    EXPECT_EQ(m.value("registration_endpoint", ""), iss + "/oauth/register");
    EXPECT_EQ(m["code_challenge_methods_supported"], Json({"S256"}));
    EXPECT_EQ(m.value("client_id_metadata_document_supported", false), true);

    // No bearer at all: the 401 must lead the client to the metadata of this same host, not of the
    // other.
    Got bare = Do("POST", "/mcp", host, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.headers.Get("WWW-Authenticate"),
              "Bearer resource_metadata=\"" + iss + "/.well-known/oauth-protected-resource\"");
  }
  EXPECT_EQ(Do("GET", "/v1/projects", "mcp.example").status, 404) << "the AI address serves only /mcp and OAuth";
  // 421 is Misdirected Request: a host name the guard doesn't hold gets no document, not even one
  // that is otherwise public.
  EXPECT_EQ(Do("GET", "/.well-known/oauth-authorization-server", "other.example").status, 421);
}

// The whole connection of an AI app through the real door, then what the
// door refuses, and that only digests of the secrets stay behind.
TEST_F(OAuthOnlineTest, AnAIAppConnectsRefreshesAndIsEndedThroughTheOnlineAddress) {
  NEEDS_USER();
  StartOnline();
  Guard().SetMCPHost("mcp.example");
  // Secrets given out, each with the answer that gave it (the one answer
  // allowed to hold it).
  std::vector<std::pair<std::string, size_t>> secrets;

  // The owner signs in at the dashboard and consents there.
  const std::string id = Authorize();
  ASSERT_FALSE(id.empty());
  Got in = Do("POST", "/ui/login", "dash.example",
              {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
              Json({{"username", "owner"}, {"password", kPassword}}).dump());
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string session = in.json().value("session", "");
  // The index is that of the answer just received, so each push has to come before the next Do.
  secrets.push_back({session, answers.size() - 1});
  Got shown = Dash("GET", "/v1/oauth/requests/" + id, session);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json().value("client_name", ""), "Agent Desk");
  // Both hosts come out of URLHost, one from the client_id and one from the redirect_uri, so the
  // ports are part of them.
  EXPECT_EQ(shown.json().value("client_host", ""), "client.example:" + std::to_string(docs.Port()));
  EXPECT_EQ(shown.json().value("redirect_host", ""), "127.0.0.1:8123");
  EXPECT_EQ(shown.json().value("scope", ""), "deploy");
  Got ok = Dash("POST", "/v1/oauth/requests/" + id + "/approve", session,
                R"({"scope":"deploy","expires":"30d","name":"agent-desk"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string back = ok.json().value("redirect", "");
  EXPECT_TRUE(back.starts_with("http://127.0.0.1:8123/callback?")) << back;
  EXPECT_EQ(Param(back, "state"), "st-9");
  EXPECT_EQ(Param(back, "iss"), "https://mcp.example") << "the issuer the request came to";
  const std::string code = Param(back, "code");
  // 32 random bytes in base64url without padding are 43 characters: 256 bits at 6 a character,
  // rounded up.
  ASSERT_EQ(code.size(), 43u) << back;
  secrets.push_back({code, answers.size() - 1});

  Got t = Exchange(code);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.headers.Get("Cache-Control"), "no-store");
  const std::string access = t.json().value("access_token", "");
  const std::string refresh = t.json().value("refresh_token", "");
  EXPECT_TRUE(std::regex_match(access, std::regex("qvo_[A-Za-z0-9_-]{43}"))) << t.body;
  EXPECT_TRUE(std::regex_match(refresh, std::regex("qvr_[A-Za-z0-9_-]{43}"))) << t.body;
  EXPECT_EQ(t.json().value("token_type", ""), "Bearer");
  EXPECT_EQ(t.json().value("scope", ""), "deploy");
  secrets.push_back({access, answers.size() - 1});
  secrets.push_back({refresh, answers.size() - 1});
  ExpectMCPWorks(access);
  // The official MCP client with that bearer, at the AI address.
  if (!fixture::MCPClientDir().empty())
    fixture::DriveMCPClient({{"caller", "deploy"},
                             {"http", {{"url", "http://127.0.0.1:" + std::to_string(OnlineOf(*d)->Port()) + "/mcp"},
                                       {"host", "mcp.example"},
                                       {"token", access}}}},
                            dir.path());

  // OAuth bearers work at /mcp only.
  for (const std::string& bearer : {access, refresh}) {
    // The access token still works at /mcp at this point, so the 401 is about where it is used,
    // not about its age. Failure texts print four characters only, the prefix.
    Got g = Do("GET", "/v1/projects", "dash.example", {{"Authorization", "Bearer " + bearer}});
    EXPECT_EQ(g.status, 401) << bearer.substr(0, 4);
    EXPECT_EQ(g.id(), "QV-OAUTH-007") << g.body;
    EXPECT_EQ(g.headers.Get("Cache-Control"), "no-store");
  }

  // Rotation: a new pair, the old one gone.
  Got r1 = Refresh(refresh);
  ASSERT_EQ(r1.status, 200) << r1.body;
  const std::string access2 = r1.json().value("access_token", "");
  const std::string refresh2 = r1.json().value("refresh_token", "");
  EXPECT_NE(access2, access);
  EXPECT_NE(refresh2, refresh);
  secrets.push_back({access2, answers.size() - 1});
  secrets.push_back({refresh2, answers.size() - 1});
  ExpectMCPWorks(access2);
  ExpectMCPRefused(access, "an access token rotated away");

  // The old refresh token again: refused, and the connected app ends.
  Got reuse = Refresh(refresh);
  // A refresh token seen twice means two holders, and the server can't tell which is the client.
  // So the grant itself ends, and the pair from the rotation goes with it, though neither of the
  // two was misused.
  EXPECT_EQ(reuse.status, 400) << reuse.body;
  EXPECT_EQ(reuse.json().value("error", ""), "invalid_grant");
  EXPECT_EQ(reuse.id(), "QV-OAUTH-006");
  ExpectMCPRefused(access2, "the newest access token of an app ended by reuse");
  Got after = Refresh(refresh2);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.id(), "QV-OAUTH-006") << "the newest refresh token went with the app";
  auto audit = api::ReadAuditTail(cfg.data_root + "/audit.log", 1 << 20);
  ASSERT_TRUE(IsOk(audit));
  // A set, so repeats fold into one: initialize ran under both access tokens, and count is still
  // 1. The auth is added for that action alone, to show it came in by OAuth.
  std::set<std::string> seen;
  for (const auto& l : *audit)
    if (l.token_name == "agent-desk") seen.insert(l.action + (l.action == "mcp_initialize" ? " " + l.auth : ""));
  for (const char* a : {"oauth_grant_create", "mcp_initialize oauth", "oauth_grant_revoked_reuse"})
    EXPECT_EQ(seen.count(a), 1u) << a;
  auto listed = Local("GET", "/v1/tokens");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  // Connected apps are listed among the tokens; one ended by reuse is gone from there too, not
  // merely refused at /mcp.
  EXPECT_EQ(listed.body.dump().find("agent-desk"), std::string::npos) << listed.body.dump();

  // A second connection, consented on the connect page with an access
  // token, then revoked by the owner.
  visitor = "203.0.113.8";
  // The parent of the second grant: deploy for 7 days, while the approval below picks read for 1
  // day, narrower and shorter, so it stays within what ConsentOK allows.
  auto made = Local("POST", "/v1/tokens", R"({"name":"laptop","scope":"deploy","expires":"7d"})");
  ASSERT_EQ(made.status, 201) << made.body.dump();
  const std::string qvt = made.body.value("token", "");
  const std::string id2 = Authorize();
  ASSERT_FALSE(id2.empty());
  Got page = Do("GET", "/ui/connect/" + id2, "dash.example");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json().value("app", ""), "Agent Desk");
  Got connect = Do("POST", "/ui/connect/" + id2, "dash.example",
                   {{"Origin", "https://dash.example"}, {"Content-Type", "application/json"}},
                   Json({{"token", qvt}}).dump());
  ASSERT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(connect.headers.Get("Cache-Control"), "no-store");
  const std::string connect_session = connect.json().value("session", "");
  secrets.push_back({connect_session, answers.size() - 1});
  Got shown2 = Dash("GET", "/v1/oauth/requests/" + id2, connect_session);
  ASSERT_EQ(shown2.status, 200) << shown2.body;
  EXPECT_EQ(shown2.json()["token"].value("name", ""), "laptop");
  // The other request is a real one, answered earlier, so the refusal shows the tie to an id and
  // not just to the path.
  for (const std::string& elsewhere : {std::string("/v1/projects"), "/v1/oauth/requests/" + id})
    EXPECT_EQ(Dash("GET", elsewhere, connect_session).status, 403)
        << elsewhere << ": the connect page's session reaches its own request only";
  Got ok2 = Dash("POST", "/v1/oauth/requests/" + id2 + "/approve", connect_session,
                 R"({"scope":"read","expires":"1d","name":"agent-desk-2"})");
  ASSERT_EQ(ok2.status, 200) << ok2.body;
  const std::string code2 = Param(ok2.json().value("redirect", ""), "code");
  secrets.push_back({code2, answers.size() - 1});
  Got t2 = Exchange(code2);
  ASSERT_EQ(t2.status, 200) << t2.body;
  // The grant has the scope consented, not the "deploy" that AuthParams asked for.
  EXPECT_EQ(t2.json().value("scope", ""), "read");
  const std::string access3 = t2.json().value("access_token", "");
  const std::string refresh3 = t2.json().value("refresh_token", "");
  secrets.push_back({access3, answers.size() - 1});
  secrets.push_back({refresh3, answers.size() - 1});
  ExpectMCPWorks(access3);
  // Revoking by name through the ordinary token route has to end the access token and the refresh
  // token together.
  auto revoked = Local("DELETE", "/v1/tokens/agent-desk-2");
  EXPECT_EQ(revoked.status, 204) << revoked.body.dump();
  ExpectMCPRefused(access3, "a revoked connected app");
  EXPECT_EQ(Refresh(refresh3).id(), "QV-OAUTH-006");
  Got again = Exchange(code2);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.json().value("error", ""), "invalid_grant");
  EXPECT_EQ(again.id(), "QV-OAUTH-004") << "a code is taken once";

  // What the authorization endpoint refuses through the door: a return
  // address the client never named is not sent to, and PKCE is required.
  visitor = "203.0.113.9";
  Params wrong = AuthParams();
  wrong[2].second = "https://evil.example/cb";
  Got page_err = Do("GET", "/oauth/authorize?" + Query(wrong), "mcp.example");
  EXPECT_EQ(page_err.status, 400);
  // An unregistered return address gets no redirect, as the endpoint would otherwise send browsers
  // wherever a link says. The error is an HTML page instead.
  EXPECT_EQ(page_err.headers.Get("Location"), "");
  EXPECT_EQ(page_err.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page_err.body.find("QV-OAUTH-003"), std::string::npos) << page_err.body;
  Params no_pkce = AuthParams();
  // Only the challenge is taken out; client and redirect_uri stay valid, so this error may go back
  // to the client by redirect, with state and iss like a normal answer.
  std::erase_if(no_pkce, [](const auto& kv) { return kv.first == "code_challenge"; });
  Got refused = Do("GET", "/oauth/authorize?" + Query(no_pkce), "mcp.example");
  EXPECT_EQ(refused.status, 302);
  const std::string loc = refused.headers.Get("Location");
  EXPECT_TRUE(loc.starts_with("http://127.0.0.1:8123/callback?")) << loc;
  EXPECT_EQ(Param(loc, "error"), "invalid_request");
  EXPECT_EQ(Param(loc, "error_description"), "PKCE with code_challenge_method=S256 is required");
  EXPECT_EQ(Param(loc, "state"), "st-9");
  EXPECT_EQ(Param(loc, "iss"), "https://mcp.example");

  // Only digests stay behind: no file of the daemon's and no other answer
  // holds a code, a token or a session.
  secrets.push_back({qvt, answers.size()});
  for (const auto& [secret, gave] : secrets) {
    // A short or empty value would make the searches meaningless, so a field that came back
    // missing fails here.
    ASSERT_GE(secret.size(), 43u);
    SCOPED_TRACE(secret.substr(0, 4));
    EXPECT_EQ(FilesHolding(cfg.data_root, secret), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(cfg.run_dir, secret), std::vector<std::string>{});
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i == gave) continue;
      EXPECT_EQ(answers[i].find(secret), std::string::npos) << "answer " << i << ": " << answers[i];
    }
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// The owner answers on the host the request came to when that is the
// dashboard's own, else on the own domain once it is live, else on the
// dashboard's host.
TEST_F(OAuthOnlineTest, TheOwnerIsSentToTheDashboardHostTheRequestBelongsTo) {
  NEEDS_USER();
  StartOnline();
  Guard().SetMCPHost("mcp.example");
  // The host in sent_to is the one expected in the Location. In the second row the AI address
  // isn't a dashboard host, so the live own.example takes over; the fourth stays on own.example,
  // live or not, as the request came there.
  struct {
    const char* what;
    bool live;
    const char* host;
    const char* sent_to;
  } cases[] = {
      {"the AI address, own domain not live yet", false, "mcp.example", "dash.example"},
      {"the AI address, own domain live", true, "mcp.example", "own.example"},
      {"the dashboard's host, own domain live", true, "dash.example", "dash.example"},
      {"the own domain before it is live", false, "own.example", "own.example"},
      {"the own domain while live", true, "own.example", "own.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each row, as the guard keeps the last row's value.
    Guard().SetDomain("own.example", c.live);
    Params p = AuthParams();
    // The resource names the host the request goes to, as a client that discovered it there would
    // send; it is the last entry of AuthParams.
    p.back().second = std::string("https://") + c.host + "/mcp";
    Got g = Do("GET", "/oauth/authorize?" + Query(p), c.host);
    ASSERT_EQ(g.status, 302) << g.body;
    EXPECT_TRUE(std::regex_match(g.headers.Get("Location"),
                                 std::regex(std::string("https://") + c.sent_to + "/#/authorize/oar_[0-9a-f]{32}")))
        << g.headers.Get("Location");
  }
}

}  // namespace
}  // namespace qv::daemon
