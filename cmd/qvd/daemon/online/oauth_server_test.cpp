// The OAuth server as an AI app meets it: over loopback HTTP, its client
// document on a loopback HTTPS server with a test authority, the owner's
// consent through the API's routes, and the token store underneath.
#include "cmd/qvd/daemon/online/oauth_server.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/base64.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/testing/client_doc_peer_test.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/online/oauth_consent.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/route_families.h"
#include "core/api/identity.h"
#include "core/api/oauth.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/tokens.h"
#include "testing/cert.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using testkit::Esc;
using testkit::S256;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;


// Builds both query strings and form bodies. Order and repeats are kept, so a test can send a
// parameter twice, and an empty value still goes out as its bare key: {"scope", ""} becomes
// "scope=". Keys and values are both escaped, so a redirect URI or a resource can be passed as it
// is.
std::string Query(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) q += (q.empty() ? "" : "&") + Esc(k) + "=" + Esc(v);
  return q;
}

// A query parameter of a URL, decoded; empty when absent.
std::string Param(const std::string& url, const std::string& key) {
  // The match object points into url, so url must outlive m; the result is a decoded copy. The key
  // goes into the pattern unescaped and has to be a plain word. The leading "?" or "&" keeps a key
  // from matching the tail of a longer one, and the value ends at "&" or "#".
  std::smatch m;
  std::regex re("[?&]" + key + "=([^&#]*)");
  if (!std::regex_search(url, m, re)) return "";
  // "+" has to decode to a space, since redirect URLs are written that way: "c d" is sent as
  // "c+d". An error description compared with its plain text would differ without it.
  return base::PercentUnescapeLoose(m[1].str(), base::Plus::kSpace);
}

// The API server wants some family and an authority; the consent routes
// use neither but the marker of who set the online password.
class NoTokenPassword : public api::RemoteMarker {
 public:
  bool RemoteSetByToken() override { return false; }
};
class NoAuthority : public api::Authority {
 public:
  // Answers no to whatever is asked, so a consent route that came to depend on this authority
  // would show up here as a refusal.
  base::Result<bool> CheckAuthorization(const base::Context&, const api::Subject&, const std::string&, bool) override {
    return false;
  }
};

// Stands in for the online address's session table and remembers the last call, so a test can see
// whom the connect page signed in and for which request.
class FakeSessions : public UISessions {
 public:
  base::Result<std::string> AddSession(const api::Cred& cred, const std::string& request, Time until) override {
    this->cred = cred;
    this->request = request;
    this->until = until;
    // The raw session token is kept as well as returned. The connect test compares it with the
    // answer's "session" and derives the session's label from its digest.
    return token = base::Base64URL(base::RandomBytes(32));
  }
  using Time = std::chrono::system_clock::time_point;
  api::Cred cred;
  std::string request, token;
  Time until{};
};

struct Got {
  int status = 0;
  http::Headers headers;
  std::string body;
  // A body that doesn't parse gives a null value, not an error. Indexing that result yields null
  // and so merely fails a comparison, but value() throws on anything that isn't an object.
  Json json() const {
    auto v = base::json::ParseLenient(body);
    return v ? Json(*v) : Json();
  }
};

// Puts the token store, the OAuth state, the API server and an HTTP front together in one process.
// Requests go through a real loopback connection into Dispatch, which routes them as the online
// address would. The parts read one fake clock, so Advance ages codes, pending requests, tokens
// and grants together.
class OAuthFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store gets a raw pointer to these secrets. They are declared before it among the
    // members, and so are destroyed after it.
    auto s = keys::Open(dir / "secrets");
    ASSERT_TRUE(IsOk(s));
    secrets = std::move(*s);
    tokens::Options to;
    to.secrets = secrets.get();
    to.now = [this] { return Now(); };
    to.log = base::Logger("");
    to.app_name = [](const std::string& id) -> std::optional<std::string> {
      // The store knows two apps by name, a1 and a2; for any other id it gets no name. The name
      // lookup given to the OAuth state below has an answer for every id.
      if (id == "a1" || id == "a2") return "app-" + id;
      return std::nullopt;
    };
    store = std::make_unique<tokens::Store>(std::move(to));

    api::Config c;
    c.api_sock = dir / "run/daemon.sock";
    c.approve_sock = dir / "run/approve.sock";
    c.approvals_dir = dir / "run/approvals";
    c.audit_log = dir / "data/audit.log";
    c.gid = getgid();
    c.families.Set<api::RemoteMarker>(&marker);
    c.authority = &authority;
    c.log = base::Logger("");
    c.now = [this] { return Now(); };
    // Fixed figures, 1 TiB and half of that, keep the API server's answers independent of the disk
    // the test runs on.
    c.disk_size = [](const std::string&) -> api::R<std::pair<uint64_t, uint64_t>> {
      return std::pair<uint64_t, uint64_t>{uint64_t{1} << 40, uint64_t{1} << 39};
    };

    OAuthDeps deps;
    deps.tokens = store.get();
    deps.now = [this] { return Now(); };
    // Read at the time of the call, because the API server doesn't exist yet: it is started
    // further down with a pointer into the state built from these deps. Until then this returns
    // null, which the deps allow.
    deps.api = [this] { return api.get(); };
    deps.machine_name = [] { return std::string("den"); };
    deps.admin_uid = kAdmin;
    deps.forget_mcp = [this](const std::string& name) { forgotten.push_back(name); };
    deps.app_name = [](const std::string& id) -> std::optional<std::string> { return "app-" + id; };
    deps.fail_delay = kDelay;
    deps.log = base::Logger("");
    // The sink belongs to the whole process and is called from the servers' threads too, hence the
    // lock around the list. It captures this fixture, so TearDown has to remove it.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(log_mu);
      logs.emplace_back(line);
    });
    state = std::make_shared<OAuthState>(std::move(deps));
    // The state must be made before the API server starts and must outlive its use of this
    // pointer, since the consent part is owned by the state.
    c.oauth = &state->consent();
    auto started = api::Server::Start(std::move(c));
    ASSERT_TRUE(IsOk(started));
    api = std::move(*started);

    // Two hosts, so that a test can tell them apart: clients talk to mcp.example, while the
    // owner's browser is sent to dash.example.
    guard.SetHost("dash.example");
    guard.SetMCPHost("mcp.example");
    // Without this the OAuth endpoints answer 404, as the discovery test shows by switching it
    // off.
    guard.pages = true;
    hooks = HooksOf(state);
    http::ServerOptions o;
    o.stream_handler = [this](const http::Request& r, http::Exchange& w) { Dispatch(r, w); };
    o.max_body = -1;
    auto hs = http::Server::Start(std::move(o));
    ASSERT_TRUE(IsOk(hs));
    http_ = std::move(*hs);
    // Port 0 lets the system pick a free port, so test processes can run side by side; Do reads
    // the number back from port_.
    auto port = http_->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(IsOk(port));
    port_ = *port;
  }
  void TearDown() override {
    // The HTTP front closes first, as its handler calls into the API. Both are closed here because
    // members die in reverse order: state goes before api, though api was given a pointer into it.
    // The null checks matter when an assertion ended SetUp early.
    if (http_) (void)http_->Close(base::Context::Background());
    if (api) (void)api->Close();
    base::SetLogSink(nullptr);
  }

  // As the online address passes requests on; the dashboard's API calls
  // come from the owner's dashboard session (or the connect page's).
  void Dispatch(const http::Request& r, http::Exchange& w) {
    // The order is the contract of the hooks: the OAuth hook sees every request first and returns
    // false, having written nothing, for a path that isn't its own. Only then are the connect page
    // and the API tried.
    std::string host = r.headers.Get("Host");
    if (hooks.oauth(r, w, host, guard)) return;
    if (r.path.starts_with("/ui/connect/")) return hooks.connect(r, w, "https://" + host, guard, sessions);
    if (r.path.starts_with("/v1/")) {
      // Two test headers take the place of a real sign-in: they set the session label and the uid
      // that the API sees as its peer. A missing uid header reads as 0.
      std::string session = r.headers.Get("X-Test-Session");
      int64_t uid = std::atoi(r.headers.Get("X-Test-Uid").c_str());
      auto ctx = api::WithPeer(r.ctx, api::Cred{uid, uid, 0, 0}, session);
      return api->ServeHTTP(r, ctx, w);
    }
    // An empty 404 with no headers of its own. The discovery test uses the missing Cache-Control
    // to tell this answer from a 404 the OAuth server wrote itself.
    online::Answer(w, 404, {}, "");
  }

  Got Do(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> hdrs = {},
         const std::string& body = "", const std::string& host = "mcp.example") {
    // A new client for each call, so no connection or other client state carries over between
    // requests; what one request has to do with the next lies in the servers and the headers.
    http::Client cl(http::ClientOptions::Tcp("127.0.0.1", port_));
    http::Request r;
    r.method = method;
    r.target = target;
    r.headers.Set("Host", host);
    r.headers.Set("X-Forwarded-For", visitor);
    // The caller's headers are set after Host and X-Forwarded-For, so a test can replace those as
    // well.
    for (auto& [k, v] : hdrs) r.headers.Set(k, v);
    r.body = body;
    Got g;
    auto a = cl.Do(base::Context::Background(), r);
    if (!a) {
      // A transport error is recorded without stopping the test, since only a void function can
      // use the fatal assertions. The caller then gets status 0, which fails its own check.
      ADD_FAILURE() << a.error().Message();
      return g;
    }
    g.status = a->status;
    g.headers = a->headers;
    g.body = a->body;
    return g;
  }
  Got Form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& kv,
           const std::string& body_override = "") {
    return Do("POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}},
              body_override.empty() ? Query(kv) : body_override);
  }
  // The defaults play the admin on one dashboard session. Since a pending request belongs to the
  // first session that opens it, calls about the same request must keep the same session label, or
  // they get 403.
  Got Dashboard(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& session = "ui:0a0b0c0d", int64_t uid = kAdmin) {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Test-Session", session},
                                                           {"X-Test-Uid", std::to_string(uid)}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return Do(method, path, h, body, "dash.example");
  }

  // The client document peer.
  void StartPeer() {
    docs.Start(dir);
    doc_url = docs.URL("/client.json");
    // The peer's fetcher resolves the test host name to loopback and trusts the test authority. It
    // has to be in place before the first authorization request, because the state reads this
    // field without a lock.
    state->fetcher = docs.fetcher;
  }
  void ServeDoc(const std::string& path, Json doc, int status = 200, std::string type = "application/json") {
    docs.Serve(path, doc, status, type);
  }
  Json Doc(const std::string& url) {
    // The client_id has to equal the address the document is served at, or the fetcher refuses it.
    // The doubled space and the "!" are there to show two treatments: the displayed name keeps
    // them, and the proposed grant name becomes "Claude-Code".
    return Json{{"client_id", url},
                {"client_name", "Claude  Code!"},
                {"redirect_uris", {"http://127.0.0.1:8123/callback", "https://claude.example/cb"}}};
  }

  // An authorization request as the client sends it; the request id.
  struct Auth {
    Got got;
    std::string id;
  };
  Auth Authorize(std::vector<std::pair<std::string, std::string>> kv) {
    Auth a;
    a.got = Do("GET", "/oauth/authorize?" + Query(kv));
    std::string loc = a.got.headers.Get("Location");
    std::smatch m;
    // The id stays empty unless the answer sends the browser to a consent page, so an empty id
    // means that no request was opened. Error redirects and plain error pages both leave it so.
    if (std::regex_search(loc, m, std::regex("#/authorize/(oar_[0-9a-f]{32})$"))) a.id = m[1];
    return a;
  }
  std::vector<std::pair<std::string, std::string>> AuthParams(const std::string& client_id) {
    // A request that is accepted as it stands; tests change one value at a time. The redirect uses
    // port 55000 where the document lists 8123, so each success also covers the rule that a
    // loopback redirect may come back on another port.
    return {{"response_type", "code"},
            {"client_id", client_id},
            {"redirect_uri", "http://127.0.0.1:55000/callback"},
            {"code_challenge", S256(verifier)},
            {"code_challenge_method", "S256"},
            {"state", "st-1"},
            {"scope", "read deploy"},
            {"resource", "https://mcp.example/mcp"}};
  }
  // Approves a request as the admin on the local dashboard; the code.
  std::string Approve(const std::string& id, const std::string& name = "claude") {
    // The name is pasted into the JSON text without escaping, so it must not hold quotes or
    // backslashes. On a refusal the status check fails and the test goes on with whatever code it
    // gets.
    Got g = Dashboard("POST", "/v1/oauth/requests/" + id + "/approve",
                      R"({"scope":"deploy","expires":"30d","name":")" + name + R"("})");
    EXPECT_EQ(g.status, 200) << g.body;
    return Param(g.json().value("redirect", ""), "code");
  }
  Got Exchange(const std::string& code, const std::string& client_id,
               const std::string& redirect = "http://127.0.0.1:55000/callback") {
    // The redirect URI must repeat the one from the authorization request exactly, port included.
    // The default matches AuthParams, and the verifier is the one its challenge was hashed from.
    return Form("/oauth/token", {{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"client_id", client_id},
                                 {"redirect_uri", redirect},
                                 {"code_verifier", verifier}});
  }
  std::vector<Json> Audit() {
    std::vector<Json> out;
    std::ifstream f(dir / "data/audit.log");
    // One JSON object to a line, oldest first, so back() is the newest entry. A line that isn't
    // JSON throws and fails the test; a log not yet written gives an empty list.
    for (std::string line; std::getline(f, line);) out.push_back(Json::parse(line));
    return out;
  }
  bool Logged(const std::string& part) {
    // Server threads may still be adding lines while the test searches, so the list is read under
    // the sink's lock.
    std::lock_guard lk(log_mu);
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::chrono::system_clock::time_point Now() {
    // The constructor takes nanoseconds directly, which needs a system clock that ticks in
    // nanoseconds, as libstdc++'s does. The count is atomic because server threads read the time
    // while the test thread moves it.
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns.load()));
  }
  // Moves only the fake clock. The pause after a refusal is real time, and the tests measure it
  // with the steady clock.
  void Advance(std::chrono::nanoseconds d) { now_ns += d.count(); }

  static constexpr int64_t kAdmin = 1000;
  // Used in both directions: a refused attempt must take at least this long, an expired code or
  // grant must be answered sooner. It has to stay well above the time of a loopback request, or
  // the second kind of check becomes unreliable.
  static constexpr auto kDelay = 300ms;
  qv::testing::TempDir dir{"qv-oauth"};
  std::unique_ptr<keys::Store> secrets;
  std::unique_ptr<tokens::Store> store;
  NoTokenPassword marker;
  NoAuthority authority;
  std::unique_ptr<api::Server> api;
  std::shared_ptr<OAuthState> state;
  OAuthHooks hooks;
  RemoteGuard guard;
  FakeSessions sessions;
  std::unique_ptr<http::Server> http_;
  int port_ = 0;
  testkit::ClientDocPeer docs;
  std::string doc_url;
  // Who the front says is calling; failures are counted per visitor.
  std::string visitor = "203.0.113.7";
  // PKCE wants a verifier of 43 to 128 characters. 40 random bytes are 320 bits, which at 6 bits a
  // character makes 54 before any padding.
  std::string verifier = base::Base64URL(base::RandomBytes(40));
  std::vector<std::string> forgotten;
  std::mutex log_mu;
  std::vector<std::string> logs;
  std::atomic<int64_t> now_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()};
};

TEST_F(OAuthFlowTest, DiscoveryNamesTheHostItWasAskedOn) {
  // The issuer isn't configured: it is built from the Host header of each request, so each name
  // the server is reached by describes itself. own.example gets an answer although the guard was
  // never told about it.
  for (std::string host : {"mcp.example", "dash.example", "own.example"}) {
    SCOPED_TRACE(host);
    Got as = Do("GET", "/.well-known/oauth-authorization-server", {}, "", host);
    ASSERT_EQ(as.status, 200) << as.body;
    EXPECT_EQ(as.headers.Get("Cache-Control"), "no-store");
    std::string issuer = "https://" + host;
    Json want = {{"authorization_endpoint", issuer + "/oauth/authorize"},
                 {"authorization_response_iss_parameter_supported", true},
                 {"client_id_metadata_document_supported", true},
                 {"code_challenge_methods_supported", {"S256"}},
                 {"grant_types_supported", {"authorization_code", "refresh_token"}},
                 {"issuer", issuer},
                 {"registration_endpoint", issuer + "/oauth/register"},
                 {"response_types_supported", {"code"}},
                 {"scopes_supported", {"read", "deploy"}},
                 {"token_endpoint", issuer + "/oauth/token"},
                 {"token_endpoint_auth_methods_supported", {"none"}}};
    // Compares the text, not the parsed value. The ordered JSON type keeps keys as they were
    // inserted, so the expected object has to be written in alphabetical order to match.
    EXPECT_EQ(as.body, want.dump()) << "keys in alphabetical order";
    for (std::string path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
      Got pr = Do("GET", path, {}, "", host);
      ASSERT_EQ(pr.status, 200);
      EXPECT_EQ(pr.body, Json({{"authorization_servers", {issuer}},
                               {"bearer_methods_supported", {"header"}},
                               {"resource", issuer + "/mcp"},
                               {"scopes_supported", {"read", "deploy"}}})
                             .dump());
    }
  }
  EXPECT_EQ(Do("POST", "/.well-known/oauth-authorization-server").status, 405);
  Got unknown = Do("GET", "/oauth/nothing");
  // A path under /oauth/ belongs to the OAuth server even when nothing serves it, so this 404 is
  // its own and carries no-store. The openid-configuration path below is passed on, and that 404
  // comes from Dispatch.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Do("GET", "/.well-known/openid-configuration").status, 404) << "not ours: the dispatcher goes on";
  EXPECT_EQ(Do("GET", "/.well-known/openid-configuration").headers.Get("Cache-Control"), "");
  guard.pages = false;
  Got off = Do("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(off.status, 404) << "without an online sign-in the server is not there";
  EXPECT_TRUE(off.body.empty());
}

// One connection from start to end: authorization, consent, code exchange, rotation, and the end
// of the grant when an old refresh token returns. Each step uses what the one before it returned,
// so their order can't be changed. A second connection then ends through the store's own Revoke.
TEST_F(OAuthFlowTest, AnAIAppConnectsByItsClientDocument) {
  StartPeer();
  ServeDoc("/client.json", Doc(doc_url));

  // The client asks; the owner's browser is sent to the dashboard.
  Auth a = Authorize(AuthParams(doc_url));
  ASSERT_EQ(a.got.status, 302) << a.got.body;
  // The request came in on mcp.example, which has no dashboard; the redirect therefore goes to the
  // dashboard host the guard holds.
  EXPECT_EQ(a.got.headers.Get("Location"), "https://dash.example/#/authorize/" + a.id);
  ASSERT_FALSE(a.id.empty());

  // The dashboard shows who asks, and binds the request to its session.
  Got shown = Dashboard("GET", "/v1/oauth/requests/" + a.id);
  // This first look binds the request to the default session, "ui:0a0b0c0d". The same GET from
  // "ui:ffffffff" further down gets 403 for that reason, and not because of its uid, which is the
  // same.
  ASSERT_EQ(shown.status, 200) << shown.body;
  Json v = shown.json();
  EXPECT_EQ(v["client_name"], "Claude  Code!");
  EXPECT_EQ(v["client_host"], "client.example:" + std::to_string(docs.Port()));
  EXPECT_EQ(v["redirect_host"], "127.0.0.1:55000");
  // The client asked for "read deploy"; the consent page is given one word, the wider of the two.
  EXPECT_EQ(v["scope"], "deploy");
  EXPECT_EQ(v["name"], "Claude-Code");
  EXPECT_EQ(v["machine"], "den");
  EXPECT_EQ(v["scopes"], Json({"read", "deploy"}));
  EXPECT_EQ(v["expiries"], Json({"1d", "7d", "30d", "90d"}));
  // The token part appears only when the consent comes from a visitor who signed in with an access
  // token. Here the admin answers from the dashboard.
  EXPECT_FALSE(v.contains("token"));
  EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + a.id, "", "ui:ffffffff").status, 403)
      << "another browser can't answer what this one opened";

  Got ok = Dashboard("POST", "/v1/oauth/requests/" + a.id + "/approve",
                     R"({"scope":"deploy","expires":"30d","name":"claude"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string redirect = ok.json().value("redirect", "");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:55000/callback?")) << redirect;
  EXPECT_EQ(Param(redirect, "state"), "st-1");
  EXPECT_EQ(Param(redirect, "iss"), "https://mcp.example");
  std::string code = Param(redirect, "code");
  // 32 bytes are 256 bits, which make 43 characters of unpadded base64url.
  ASSERT_EQ(code.size(), 43u) << redirect;
  // The approval has used the request up, so a second answer finds nothing, even from the session
  // it was bound to.
  EXPECT_EQ(Dashboard("POST", "/v1/oauth/requests/" + a.id + "/refuse").status, 404) << "answered once";
  // Only the code's digest is held.
  EXPECT_EQ(state->CodeKeys(), std::vector<std::string>{tokens::Digest(code)});

  // The exchange, a rotation, and the end of it all when a rotated-away
  // refresh token comes back.
  Got t = Exchange(code, doc_url);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(t.headers.Get("Pragma"), "no-cache");
  Json issued = t.json();
  EXPECT_EQ(issued["token_type"], "Bearer");
  EXPECT_EQ(issued["scope"], "deploy");
  EXPECT_EQ(issued["expires_in"], 3600);
  std::string access = issued["access_token"], refresh = issued["refresh_token"];
  auto g = store->GrantAuth(access);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name, "claude");
  // The grant acts as the uid that approved it, not as anything the client sent.
  EXPECT_EQ(g->cred.uid, kAdmin);

  // A refresh returns a new pair and retires the old refresh token. The retired one is kept in the
  // test, to be sent again below.
  Got r = Form("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", doc_url}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string access2 = r.json()["access_token"], refresh2 = r.json()["refresh_token"];
  EXPECT_NE(refresh2, refresh);
  EXPECT_TRUE(store->GrantAuth(access2).has_value());

  // Nothing raw is stored: the secrets and every answer that isn't the
  // token endpoint's own hold only digests.
  auto values = secrets->Values(tokens::kOwner, "private");
  ASSERT_TRUE(IsOk(values));
  std::string stored;
  for (const auto& [k, val] : *values) stored += val;
  for (const std::string& raw : {code, access, refresh, access2, refresh2}) {
    EXPECT_EQ(stored.find(raw), std::string::npos);
    EXPECT_EQ(shown.body.find(raw), std::string::npos);
  }
  // Gives the searches above their weight: they pass on an empty string too. Finding the digest of
  // the newest refresh token shows that the collected values are where grants are kept.
  EXPECT_NE(stored.find(tokens::Digest(refresh2)), std::string::npos);
  // Nor in any file this flow left behind: the audit log, the store's files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    // The run directory holds the sockets of the servers still running, and those can't be opened
    // and read as files.
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    // The parentheses around the first iterator keep this from being read as the declaration of a
    // function.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const std::string& raw : {code, access, refresh, access2, refresh2})
      EXPECT_EQ(text.find(raw), std::string::npos) << e.path();
  }

  Got again = Form("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", doc_url}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "invalid_grant");
  EXPECT_EQ(again.json()["id"], "QV-OAUTH-006");
  // The newest access token was never misused, but it belongs to the same grant. A rotated-away
  // refresh token in use means that two parties hold the chain, so the whole grant ends and the
  // MCP server is told to forget its client.
  EXPECT_FALSE(store->GrantAuth(access2).has_value()) << "a reused refresh token ends the connected app";
  EXPECT_EQ(forgotten, std::vector<std::string>{"claude"});
  auto lines = Audit();
  std::vector<std::string> actions;
  for (const auto& l : lines) actions.push_back(l.value("action", ""));
  // The exact list also shows what writes nothing here: neither the rotation nor the refused
  // second answer adds a line.
  EXPECT_EQ(actions, (std::vector<std::string>{"oauth_grant_create", "oauth_grant_revoked_reuse"}));
  EXPECT_EQ(lines[0].value("token_grant", ""), "deploy 30d");
  EXPECT_EQ(lines[0].value("host", ""), doc_url);
  EXPECT_EQ(lines[0].value("session", ""), "ui:0a0b0c0d");

  // A second connection, revoked by name as the token list does it.
  Auth b = Authorize(AuthParams(doc_url));
  ASSERT_EQ(b.got.status, 302);
  Got t2 = Exchange(Approve(b.id, "claude-2"), doc_url);
  ASSERT_EQ(t2.status, 200) << t2.body;
  std::string access3 = t2.json()["access_token"];
  ASSERT_TRUE(store->GrantAuth(access3).has_value());
  // Connected apps share the token store's names, so a grant is revoked by name like a token, with
  // no OAuth call involved.
  ASSERT_TRUE(IsOk(store->Revoke(base::Context::Background(), "claude-2")));
  EXPECT_FALSE(store->GrantAuth(access3).has_value());
  EXPECT_TRUE(Logged("qvd: connected app \"claude-2\" made"));
}

// Refusals come in two kinds, split by whether the client and its redirect URI have been checked.
// Before that the browser gets a plain error page, since sending it on would let any link choose
// the destination. After it the client learns of the error through its redirect.
TEST_F(OAuthFlowTest, TheAuthorizationEndpointRefusesWhatItMustNotRedirect) {
  StartPeer();
  ServeDoc("/client.json", Doc(doc_url));
  auto with = [&](std::string key, std::string value) {
    auto kv = AuthParams(doc_url);
    // Changes the value where the key occurs and leaves the list alone otherwise, so a misspelt
    // key would quietly send the valid request. An empty value is sent as "client_id=", which is
    // not the same as leaving the parameter out.
    for (auto& [k, v] : kv)
      if (k == key) v = value;
    return kv;
  };
  auto twice = [&](std::string key) {
    auto kv = AuthParams(doc_url);
    // The second copy has the same value as the first, so what is refused is the repeat itself,
    // not a conflict between the two.
    for (auto [k, v] : AuthParams(doc_url))
      if (k == key) kv.push_back({k, v});
    return kv;
  };
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    std::string id;  // of the plain page
  } pages[] = {
      {"no client", with("client_id", ""), 400, "QV-OAUTH-002"},
      {"the client twice, even the same", twice("client_id"), 400, "QV-OAUTH-002"},
      {"an unknown registered client", with("client_id", "qvc_" + std::string(22, 'x')), 400, "QV-OAUTH-002"},
      {"a document on an IP address", with("client_id", "https://127.0.0.1/client.json"), 400, "QV-OAUTH-002"},
      {"an unregistered redirect", with("redirect_uri", "https://evil.example/cb"), 400, "QV-OAUTH-003"},
      {"a registered https redirect on another port", with("redirect_uri", "https://claude.example:8443/cb"), 400,
       "QV-OAUTH-003"},
      {"the redirect twice", twice("redirect_uri"), 400, "QV-OAUTH-003"},
  };
  // The unknown "qvc_" client has the shape of a registered id, so it fails for not being
  // registered. The https redirect on port 8443 fails because only loopback redirects may change
  // their port.
  for (const auto& k : pages) {
    SCOPED_TRACE(k.what);
    Auth a = Authorize(k.params);
    EXPECT_EQ(a.got.status, k.status) << a.got.body;
    EXPECT_EQ(a.got.headers.Get("Location"), "") << "never a redirect to an address not checked";
    EXPECT_EQ(a.got.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.got.body.find("<small>" + k.id + "</small>"), std::string::npos) << a.got.body;
    EXPECT_NE(a.got.body.find("<title>Quorvane</title>"), std::string::npos);
  }

  // One byte over the limit. Such a state is dropped from the error redirect, which is why its row
  // expects an empty one; the request with 1024 bytes further down is accepted and echoed whole.
  std::string long_state(1025, 's');
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    std::string error, description, state;
  } redirects[] = {
      {"no PKCE", with("code_challenge", ""), "invalid_request", "PKCE with code_challenge_method=S256 is required",
       "st-1"},
      {"plain PKCE", with("code_challenge_method", "plain"), "invalid_request",
       "PKCE with code_challenge_method=S256 is required", "st-1"},
      {"a short challenge", with("code_challenge", std::string(42, 'a')), "invalid_request",
       "PKCE with code_challenge_method=S256 is required", "st-1"},
      {"a state of 1025 bytes", with("state", long_state), "invalid_request",
       "a parameter was sent twice or is too long", ""},
      {"the scope twice", twice("scope"), "invalid_request", "a parameter was sent twice or is too long", "st-1"},
      {"two resources", twice("resource"), "invalid_request", "a parameter was sent twice or is too long", "st-1"},
      {"response_type token", with("response_type", "token"), "unsupported_response_type", "only response_type=code",
       "st-1"},
      {"the resource without /mcp", with("resource", "https://mcp.example"), "invalid_target",
       "the resource is https://mcp.example/mcp", "st-1"},
      {"admin", with("scope", "read admin"), "invalid_scope", "scopes are read and deploy", "st-1"},
  };
  // In each row the client and the redirect are valid, so the error travels to the client's own
  // address. The 42-character challenge is one short of 43, the length of a SHA-256 in unpadded
  // base64url.
  for (const auto& k : redirects) {
    SCOPED_TRACE(k.what);
    Auth a = Authorize(k.params);
    ASSERT_EQ(a.got.status, 302) << a.got.body;
    std::string loc = a.got.headers.Get("Location");
    EXPECT_TRUE(loc.starts_with("http://127.0.0.1:55000/callback?")) << loc;
    EXPECT_EQ(Param(loc, "error"), k.error);
    EXPECT_EQ(Param(loc, "error_description"), k.description);
    EXPECT_EQ(Param(loc, "state"), k.state);
    EXPECT_EQ(Param(loc, "iss"), "https://mcp.example");
  }
  EXPECT_EQ(state->PendingCount(), 0u) << "no refused request is kept";

  // What the request wants, by its scope words; a state of 1024 is echoed.
  for (auto [scope, wanted] : {std::pair{"", "deploy"}, {"read", "read"}, {"deploy read", "deploy"}}) {
    // No scope at all is shown as "deploy", "read" alone stays "read", and "deploy read" gives
    // "deploy": the order of the words doesn't matter, the wider one wins.
    Auth a = Authorize(with("scope", scope));
    ASSERT_EQ(a.got.status, 302);
    EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + a.id).json()["scope"], wanted) << scope;
  }
  Auth a = Authorize(with("state", std::string(1024, 's')));
  // Refusing needs no earlier look at the request: this POST is the first call about it and binds
  // it to the session by itself.
  EXPECT_EQ(Param(Dashboard("POST", "/v1/oauth/requests/" + a.id + "/refuse").json().value("redirect", ""), "state"),
            std::string(1024, 's'));

  // The owner is sent to the dashboard on the host the request came to when
  // that is the dashboard's own or the own domain; and nowhere while no
  // dashboard host is known.
  guard.SetDomain("own.example", true);
  // Sent without the helper, which uses mcp.example as its host. The resource has to change along
  // with the host, because it must be the /mcp address of the host that was asked.
  Got own = Do("GET", "/oauth/authorize?" + Query(with("resource", "https://own.example/mcp")), {}, "", "own.example");
  EXPECT_TRUE(own.headers.Get("Location").starts_with("https://own.example/#/authorize/oar_"))
      << own.headers.Get("Location");
  guard.SetDomain("", false);
  guard.SetHost("");
  Auth none = Authorize(AuthParams(doc_url));
  ASSERT_EQ(none.got.status, 302);
  // The client and the redirect were found valid before the missing dashboard mattered, so even
  // this failure goes back to the client and not to an error page.
  EXPECT_EQ(Param(none.got.headers.Get("Location"), "error"), "temporarily_unavailable");
  EXPECT_EQ(Param(none.got.headers.Get("Location"), "error_description"), "try again in a minute");
}

TEST_F(OAuthFlowTest, TheTokenEndpointRefusesWhatDoesNotMatchTheCode) {
  StartPeer();
  ServeDoc("/client.json", Doc(doc_url));
  auto code_for = [&](const std::string& name) {
    // Each call makes a request and a code of its own. The name has to be new each time, as the
    // store gives names to grants and tokens alike.
    Auth a = Authorize(AuthParams(doc_url));
    EXPECT_EQ(a.got.status, 302);
    return Approve(a.id, name);
  };
  struct {
    const char* what;
    std::function<Got(const std::string& code)> send;
  } wrong[] = {
      {"another client", [&](const std::string& c) { return Exchange(c, "https://other.example/client.json"); }},
      {"another port of the loopback redirect",
       [&](const std::string& c) { return Exchange(c, doc_url, "http://127.0.0.1:8123/callback"); }},
      {"a wrong verifier",
       [&](const std::string& c) {
         return Form("/oauth/token", {{"grant_type", "authorization_code"},
                                      {"code", c},
                                      {"client_id", doc_url},
                                      {"redirect_uri", "http://127.0.0.1:55000/callback"},
                                      {"code_verifier", std::string(43, 'v')}});
       }},
      {"no verifier",
       [&](const std::string& c) {
         return Form("/oauth/token", {{"grant_type", "authorization_code"},
                                      {"code", c},
                                      {"client_id", doc_url},
                                      {"redirect_uri", "http://127.0.0.1:55000/callback"}});
       }},
  };
  int n = 0;
  for (const auto& k : wrong) {
    SCOPED_TRACE(k.what);
    std::string code = code_for("app-" + std::to_string(++n));
    // Refusals are counted per visitor. A new address for each row keeps the two refused tries of
    // one row from adding up with the others until the visitor is locked out.
    visitor = "198.51.100." + std::to_string(n);
    auto t0 = std::chrono::steady_clock::now();
    Got g = k.send(code);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kDelay) << "a guess costs time";
    EXPECT_EQ(g.status, 400) << g.body;
    EXPECT_EQ(g.json()["error"], "invalid_grant");
    EXPECT_EQ(g.json()["id"], "QV-OAUTH-004");
    EXPECT_FALSE(g.json().value("error_description", "").empty());
    // The code is spent by the wrong try.
    EXPECT_EQ(Exchange(code, doc_url).json()["id"], "QV-OAUTH-004");
  }
  auto grants = store->Grants();
  ASSERT_TRUE(IsOk(grants));
  // Four codes have been approved by now and no grant exists, so approval alone leaves nothing in
  // the store.
  EXPECT_TRUE(grants->empty());
  // A code that never existed gets the same id as one that failed to match, so the answer doesn't
  // reveal which codes are real.
  Got unknown = Exchange(std::string(43, 'c'), doc_url);
  EXPECT_EQ(unknown.json()["id"], "QV-OAUTH-004");

  // A code used twice: the second try revokes what the first one made.
  std::string code = code_for("twice");
  Got first = Exchange(code, doc_url);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string access = first.json()["access_token"];
  Got second = Exchange(code, doc_url);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json()["id"], "QV-OAUTH-004");
  // The access token from the first, correct exchange dies with the second try. Using a code twice
  // suggests that it leaked, and the server can't tell which of the two users was the client.
  EXPECT_FALSE(store->GrantAuth(access).has_value());
  EXPECT_EQ(forgotten, std::vector<std::string>{"twice"});
  EXPECT_EQ(Audit().back().value("action", ""), "oauth_grant_revoked_reuse");

  // A code 60 seconds old is expired, answered at once, and spent.
  std::string late = code_for("late");
  // The clock moves by 59 s and then by 1 s, so "late" is exactly 60 s old when it is exchanged.
  // Reaching the limit already counts as expired.
  Advance(59s);
  std::string fine = code_for("fine");
  Advance(1s);
  auto t0 = std::chrono::steady_clock::now();
  Got expired = Exchange(late, doc_url);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDelay) << "an expired code is no guess";
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.json()["id"], "QV-OAUTH-004");
  Got fine_t = Exchange(fine, doc_url);
  ASSERT_EQ(fine_t.status, 200) << "59 seconds old still works";

  // Refresh refusals: another client's, too wide a scope, an ended grant.
  auto refresh = [&](std::string token, std::string client, std::string scope = "") {
    // Without a scope argument the form carries "scope=", which the server treats as no scope
    // asked for and not as an invalid one.
    return Form("/oauth/token",
                {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", client}, {"scope", scope}});
  };
  std::string rt = fine_t.json()["refresh_token"];
  t0 = std::chrono::steady_clock::now();
  // The refresh token is real but the client isn't its own, so this counts as a failed attempt and
  // is held back by the pause. The token stays valid for its owner.
  Got other = refresh(rt, "https://other.example/client.json");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kDelay);
  EXPECT_EQ(other.json()["id"], "QV-OAUTH-006");
  Got wide = refresh(rt, doc_url, "admin");
  EXPECT_EQ(wide.status, 400);
  EXPECT_EQ(wide.json()["error"], "invalid_scope");
  // Uses the same refresh token a third time. Had either refusal rotated it, this call would look
  // like reuse and would end the grant.
  Got narrow = refresh(rt, doc_url, "read");
  ASSERT_EQ(narrow.status, 200) << "neither refusal changed anything";
  EXPECT_EQ(narrow.json()["scope"], "deploy") << "the scope asked for only gates the rotation";
  // The grant was approved for 30 days, so this step reaches its end. The refresh token is still
  // the newest one; only the grant's lifetime stops it.
  Advance(30 * 24h);
  t0 = std::chrono::steady_clock::now();
  Got ended = refresh(narrow.json()["refresh_token"], doc_url);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDelay) << "an ended grant is no guess";
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.json()["id"], "QV-OAUTH-006");

  // The form itself.
  struct {
    const char* what;
    std::string type, body;
    int status;
    std::string error;
  } forms[] = {
      {"JSON", "application/json", "{}", 400, "invalid_request"},
      {"client_id twice, even agreeing", "application/x-www-form-urlencoded",
       "grant_type=authorization_code&client_id=a&client_id=a", 400, "invalid_request"},
      {"over 4096 bytes", "application/x-www-form-urlencoded", "grant_type=refresh_token&x=" + std::string(4096, 'x'),
       400, "invalid_request"},
      {"a bad escape", "application/x-www-form-urlencoded", "grant_type=%zz", 400, "invalid_request"},
      {"no grant type", "application/x-www-form-urlencoded", "code=x", 400, "unsupported_grant_type"},
      {"password", "application/x-www-form-urlencoded", "grant_type=password", 400, "unsupported_grant_type"},
      {"a refresh asking for full", "application/x-www-form-urlencoded", "grant_type=refresh_token&scope=full", 400,
       "invalid_scope"},
  };
  // The long body is 27 bytes of "grant_type=refresh_token&x=" plus 4096, so 4123 in all. The last
  // row names no refresh token at all and still gets invalid_scope: the scope is checked before
  // any token is looked up.
  for (const auto& k : forms) {
    SCOPED_TRACE(k.what);
    Got g = Do("POST", "/oauth/token", {{"Content-Type", k.type}}, k.body);
    EXPECT_EQ(g.status, k.status) << g.body;
    EXPECT_EQ(g.json()["error"], k.error);
    // Errors in the form itself use only the standard OAuth error words; the QV- ids come with
    // refused codes and refresh tokens.
    EXPECT_FALSE(g.json().contains("id"));
  }
  EXPECT_EQ(Do("GET", "/oauth/token").status, 405);
}

TEST_F(OAuthFlowTest, ARegisteredClientUsesItsLoopbackRedirectOnAnyPort) {
  std::string body = R"({"client_name":"Cli\u200bent","redirect_uris":["http://127.0.0.1:8123/callback"],)"
                     R"("grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none"})";
  Got reg = Do("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body);
  ASSERT_EQ(reg.status, 201) << reg.body;
  Json c = reg.json();
  std::string id = c["client_id"];
  // The fixed prefix tells a registered client from one named by its document's address. 22
  // characters are what 16 bytes make in unpadded base64url.
  EXPECT_TRUE(std::regex_match(id, std::regex("qvc_[A-Za-z0-9_-]{22}"))) << id;
  EXPECT_EQ(c["client_name"], "Client") << "the zero-width space is dropped";
  EXPECT_EQ(c["token_endpoint_auth_method"], "none");
  EXPECT_FALSE(c.contains("client_secret"));

  auto kv = AuthParams(id);
  Auth a = Authorize(kv);
  ASSERT_EQ(a.got.status, 302) << a.got.body;
  // The client_id is no URL here, so there is no host to show the owner.
  EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + a.id).json()["client_host"], "") << "a registered client";
  std::string code = Approve(a.id, "cli");
  // The exchange compares with the URI of the authorization request, on port 55000, and not with
  // the registered one on 8123. Sending the registered URI here would be refused.
  EXPECT_EQ(Exchange(code, id).status, 200) << "the port-55000 URI sent again";

  // Refusals of registration.
  struct {
    const char* what;
    std::string type, body, error;
  } bad[] = {
      {"not JSON", "text/plain", body, "invalid_client_metadata"},
      {"no redirect", "application/json", R"({"client_name":"x"})", "invalid_redirect_uri"},
      {"http to a public host", "application/json", R"({"redirect_uris":["http://app.example/cb"]})",
       "invalid_redirect_uri"},
      {"a custom scheme", "application/json", R"({"redirect_uris":["myapp://cb"]})", "invalid_redirect_uri"},
      {"an empty secret", "application/json", R"({"redirect_uris":["https://a.example/cb"],"client_secret":""})",
       "invalid_client_metadata"},
      {"a secret method", "application/json",
       R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
       "invalid_client_metadata"},
      {"implicit", "application/json", R"({"redirect_uris":["https://a.example/cb"],"grant_types":["implicit"]})",
       "invalid_client_metadata"},
      {"token responses", "application/json",
       R"({"redirect_uris":["https://a.example/cb"],"response_types":["token"]})", "invalid_client_metadata"},
  };
  // The length of this table matters: the registration above and these 8 refusals make 9, the next
  // one is the tenth and still succeeds, and the eleventh is locked out. A row added or removed
  // shifts the checks at the end.
  for (const auto& k : bad) {
    SCOPED_TRACE(k.what);
    Got g = Do("POST", "/oauth/register", {{"Content-Type", k.type}}, k.body);
    EXPECT_EQ(g.status, 400) << g.body;
    EXPECT_EQ(g.json()["error"], k.error);
  }
  // Ten registrations (counted, whatever came of them) lock the visitor
  // out; nine came before.
  EXPECT_EQ(Do("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body).status, 201);
  Got locked = Do("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["id"], "QV-TOKENS-002");
}

TEST_F(OAuthFlowTest, APendingRequestEndsAfterTenMinutesAndTheOldestMakesRoom) {
  std::string body = R"({"redirect_uris":["https://a.example/cb"]})";
  Got reg = Do("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body);
  ASSERT_EQ(reg.status, 201);
  auto kv = AuthParams(reg.json()["client_id"]);
  for (auto& [k, v] : kv)
    if (k == "redirect_uri") v = "https://a.example/cb";
  Auth old = Authorize(kv);
  ASSERT_EQ(old.got.status, 302);
  // Exactly ten minutes, and the request is already gone: as with codes, the limit itself is
  // outside.
  Advance(10min);
  EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + old.id).status, 404);
  EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + old.id).json().value("id", ""), "QV-OAUTH-001");

  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    // Gives each request a creation time of its own, so that "oldest" has one answer. The 65 steps
    // add up to 65 ms, far from the ten-minute limit, so what disappears below was pushed out and
    // didn't expire.
    Advance(1ms);
    ids.push_back(Authorize(kv).id);
  }
  EXPECT_EQ(state->PendingCount(), 64u);
  EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + ids[0]).status, 404) << "pushed out by the 65th";
  EXPECT_EQ(Dashboard("GET", "/v1/oauth/requests/" + ids[1]).status, 200);
}

// A visitor who isn't the admin connects an app on the strength of an access token. What can be
// granted is bounded by that token: its scope, its apps and its remaining life. The grant then
// belongs to the token's owner, uid 2000.
TEST_F(OAuthFlowTest, TheConnectPageSignsAVisitorInWithAnAccessToken) {
  std::string body = R"({"client_name":"My  AI/App!","redirect_uris":["https://a.example/cb"]})";
  Got reg = Do("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body);
  ASSERT_EQ(reg.status, 201);
  std::string client = reg.json()["client_id"];
  auto kv = AuthParams(client);
  for (auto& [k, v] : kv)
    if (k == "redirect_uri") v = "https://a.example/cb";
  Auth a = Authorize(kv);
  ASSERT_EQ(a.got.status, 302);

  api::TokenSpec site;
  site.name = "site";
  site.kind = "app";
  site.apps = {"a1", "a2"};
  site.scope = "full";
  // Ten days lies between two of the offered lifetimes, so 1d and 7d fit within the token and 30d
  // and 90d don't.
  site.life = 10 * 24h;
  auto made = store->Create(base::Context::Background(), site, api::Cred{2000, 2000, 1, 1});
  ASSERT_TRUE(IsOk(made));
  std::string token = (*made)["token"];

  auto connect = [&](const std::string& method, const std::string& id, std::string body,
                     std::string origin = "https://dash.example", std::string type = "application/json") {
    // The Origin header has to match the address the page is served from, which Dispatch builds
    // from the Host sent here. The defaults agree, and each refusal row changes one thing.
    return Do(method, "/ui/connect/" + id, {{"Origin", origin}, {"Content-Type", type}}, body, "dash.example");
  };
  // Looking at the page doesn't bind the request; only a sign-in does. Otherwise the POST below
  // would already find it taken.
  Got page = connect("GET", a.id, "");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json(), Json({{"app", "My  AI/App!"}, {"machine", "den"}}));
  std::string tok = R"({"token":")" + token + R"("})";
  struct {
    const char* what;
    std::string id, body, origin, type;
    int status;
    std::string err;
  } refusals[] = {
      {"a malformed id", "oar_x", tok, "https://dash.example", "application/json", 404, "QV-OAUTH-001"},
      {"another origin", a.id, tok, "https://evil.example", "application/json", 403, ""},
      {"not JSON", a.id, tok, "https://dash.example", "text/plain", 415, ""},
      {"a bad body", a.id, "{", "https://dash.example", "application/json", 400, ""},
      {"a wrong token", a.id, R"({"token":"qvt_)" + std::string(43, 'x') + R"("})", "https://dash.example",
       "application/json", 401, "QV-TOKENS-001"},
  };
  // None of these refusals binds or uses up the request, as the sign-in after the loop still
  // succeeds with the same id. A row with an empty err expects an empty body.
  for (const auto& k : refusals) {
    SCOPED_TRACE(k.what);
    Got g = connect("POST", k.id, k.body, k.origin, k.type);
    EXPECT_EQ(g.status, k.status) << g.body;
    if (!k.err.empty()) EXPECT_EQ(g.json().value("id", ""), k.err);
    else EXPECT_TRUE(g.body.empty());
  }
  EXPECT_TRUE(Logged("qvd: connect an app: refused a sign-in with a wrong or revoked token"));

  Got in = connect("POST", a.id, tok);
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(in.json()["session"], sessions.token);
  EXPECT_EQ(in.body.find(token), std::string::npos);
  EXPECT_EQ(sessions.request, a.id);
  EXPECT_EQ(sessions.cred.uid, 2000);
  // A session is known elsewhere by this short label, not by its token. The text has to agree with
  // the one the connect page bound the request to, or the consent calls below would get 403.
  std::string label = "remote:" + tokens::Digest(sessions.token).substr(0, 8);
  EXPECT_TRUE(Logged("request signed in with access token \"site\""));
  // The access token is right and the visitor is the same, but each sign-in makes a new session
  // and the request already belongs to the first.
  EXPECT_EQ(connect("POST", a.id, tok).status, 403) << "bound to the first session";

  // The consent as the connect page's session sees it: within the token.
  Got shown = Dashboard("GET", "/v1/oauth/requests/" + a.id, "", label, 2000);
  ASSERT_EQ(shown.status, 200) << shown.body;
  Json v = shown.json();
  EXPECT_EQ(v["name"], "My-AI-App");
  EXPECT_EQ(v["scopes"], Json({"read", "deploy"})) << "an app token's full allows read and deploy";
  EXPECT_EQ(v["expiries"], Json({"1d", "7d"})) << "the token ends in 10 days";
  EXPECT_EQ(v["token"], Json({{"name", "site"}, {"kind", "app"},
                              {"apps", {{{"id", "a1"}, {"name", "app-a1"}}, {{"id", "a2"}, {"name", "app-a2"}}}}}));
  EXPECT_FALSE(v.value("ends_by", "").empty());
  std::string approve = "/v1/oauth/requests/" + a.id + "/approve";
  // A choice the token doesn't allow is refused without using up the request, so the same one can
  // be approved two steps later.
  EXPECT_EQ(Dashboard("POST", approve, R"({"scope":"deploy","expires":"30d","name":"ai"})", label, 2000).status, 400)
      << "longer than the token";
  EXPECT_EQ(Dashboard("POST", approve, R"({"scope":"deploy","expires":"7d","name":"ai","apps":["a3"]})", label, 2000)
                .status,
            400)
      << "an app the token doesn't reach";
  // The repeated "a2" is folded into one, as the grant's app list shows.
  Got ok = Dashboard("POST", approve, R"({"scope":"deploy","expires":"7d","name":"ai","apps":["a2","a2"]})", label,
                     2000);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Got t = Form("/oauth/token", {{"grant_type", "authorization_code"},
                                {"code", Param(ok.json()["redirect"], "code")},
                                {"client_id", client},
                                {"redirect_uri", "https://a.example/cb"},
                                {"code_verifier", verifier}});
  ASSERT_EQ(t.status, 200) << t.body;
  auto g = store->GrantAuth(t.json()["access_token"].get<std::string>());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->apps, std::vector<std::string>{"a2"});
  // The grant records which token it came from, and the audit line names it as parent.
  EXPECT_EQ(g->parent, "site");
  EXPECT_EQ(g->cred.uid, 2000);
  EXPECT_EQ(Audit().back().value("token_grant", ""), "deploy 7d app a2");
  EXPECT_EQ(Audit().back().value("parent", ""), "site");

  // An expired token is named by its end, and is no guess.
  api::TokenSpec brief;
  brief.name = "brief";
  brief.kind = "machine";
  brief.scope = "read";
  brief.life = 1h;
  auto old = store->Create(base::Context::Background(), brief, api::Cred{2000, 2000, 1, 1});
  ASSERT_TRUE(IsOk(old));
  // Worked out before the clock moves: the token is made now and lives one hour. The first ten
  // characters of the timestamp are its date, which the refusal has to mention.
  std::string date = base::FormatRFC3339Seconds(Now() + 1h).substr(0, 10);
  Advance(2h);
  visitor = "192.0.2.9";
  // Eleven tries from a fresh visitor, one more than the ten that lock one out elsewhere, and each
  // still gets 401 and not 429. The request was approved long ago, yet the answer is about the
  // token, so the token is judged first.
  for (int i = 0; i < 11; ++i) {
    Got g = connect("POST", a.id, R"({"token":")" + (*old)["token"].get<std::string>() + R"("})");
    ASSERT_EQ(g.status, 401) << g.body;
    EXPECT_EQ(g.json().value("id", ""), "QV-TOKENS-007");
    EXPECT_NE(g.json().value("sentence", "").find(date), std::string::npos) << g.body;
  }
}

TEST_F(OAuthFlowTest, WithoutATokenOnlyTheAdminApproves) {
  std::string body = R"({"redirect_uris":["https://a.example/cb"]})";
  Got reg = Do("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body);
  auto kv = AuthParams(reg.json()["client_id"]);
  for (auto& [k, v] : kv)
    if (k == "redirect_uri") v = "https://a.example/cb";
  Auth a = Authorize(kv);
  std::string approve = "/v1/oauth/requests/" + a.id + "/approve";
  // A refused approval leaves the request open but binds it to this session, which is why the
  // refusal below has to use "ui:01010101" too.
  Got g = Dashboard("POST", approve, R"({"scope":"read","expires":"1d","name":"x"})", "ui:01010101", 1001);
  EXPECT_EQ(g.status, 403);
  EXPECT_EQ(g.json().value("id", ""), "QV-TOKENS-022");
  Got refused = Dashboard("POST", "/v1/oauth/requests/" + a.id + "/refuse", "", "ui:01010101", 1001);
  ASSERT_EQ(refused.status, 200) << "anyone who opened it may refuse";
  std::string to = refused.json()["redirect"];
  EXPECT_EQ(Param(to, "error"), "access_denied");
  EXPECT_FALSE(Param(to, "error_description").empty());
  EXPECT_EQ(Param(to, "state"), "st-1");
  EXPECT_EQ(Param(to, "iss"), "https://mcp.example");
}

// ---- the daemon's own wiring -------------------------------------------------------

class OAuthDaemonTest : public fixture::DaemonFixture {
 protected:
  // Calls the daemon's hook directly, without a connection, so what an HTTP server would fill in
  // is set by hand: path and query split at the first "?", and the content length. Without a "?"
  // the path is the whole target.
  api::testing::MemExchange Hook(const std::string& method, const std::string& target, const std::string& type = "",
                                 const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    if (!type.empty()) r.headers.Set("Content-Type", type);
    r.content_length = body.size();
    api::testing::MemExchange w(body);
    // The hook returns false for a path that isn't its own and writes nothing. Checking it here
    // keeps an empty exchange from being taken for an answer.
    EXPECT_TRUE(hooks.oauth(r, w, "mcp.example", guard)) << target;
    return w;
  }
  // A call from a local dashboard session of uid.
  api::testing::MemExchange Consent(const std::string& method, const std::string& target, const std::string& body,
                                    int64_t uid) {
    // Same session label for each uid, so a request opened by one user's call stays answerable by
    // the next; the two differ only in who may approve.
    auto ctx = api::WithPeer(base::Context::Background(), api::Cred{uid, uid, 0, 0}, "ui:0a0b0c0d");
    return ServeAPI(method, target, ctx, body);
  }
  OAuthHooks hooks;
  RemoteGuard guard;
};

TEST_F(OAuthDaemonTest, TheDaemonsAPIAnswersTheConsentOfItsOwnOAuthServer) {
  // The admin's uid has to be set before the daemon starts, which builds its OAuth server from the
  // configuration.
  cfg.api_user_uid = 4321;
  Start();
  // The consent part is there: the bare socket is refused, not told that
  // nothing serves the route.
  auto socket = fixture::Call(cfg.run_dir + "/daemon.sock", "GET", "/v1/oauth/requests/oar_" + std::string(32, '0'));
  EXPECT_EQ(socket.status, 403) << socket.body.dump();
  hooks = MakeOAuthHooks(*d);
  ASSERT_TRUE(hooks.oauth && hooks.connect);
  guard.SetHost("dash.example");
  guard.pages = true;

  auto reg = Hook("POST", "/oauth/register", "application/json", R"({"redirect_uris":["https://a.example/cb"]})");
  ASSERT_EQ(reg.status(), 201) << reg.body();
  std::string client = reg.json()["client_id"];
  std::string verifier(50, 'v');
  // State, scope and resource are left out: the request is accepted without them.
  auto auth = Hook("GET", "/oauth/authorize?" + Query({{"response_type", "code"},
                                                       {"client_id", client},
                                                       {"redirect_uri", "https://a.example/cb"},
                                                       {"code_challenge", S256(verifier)},
                                                       {"code_challenge_method", "S256"}}));
  ASSERT_EQ(auth.status(), 302) << auth.body();
  std::string loc = auth.headers().Get("Location");
  // The redirect ends in "#/authorize/<id>", so whatever follows the last slash is the id.
  std::string id = loc.substr(loc.rfind('/') + 1);
  EXPECT_EQ(Consent("POST", "/v1/oauth/requests/" + id + "/approve", R"({"scope":"read","expires":"1d","name":"x"})",
                    1000)
                .id(),
            "QV-TOKENS-022")
      << "without a token only the configured admin approves";
  auto ok = Consent("POST", "/v1/oauth/requests/" + id + "/approve", R"({"scope":"read","expires":"1d","name":"x"})",
                    4321);
  ASSERT_EQ(ok.status(), 200) << ok.body();
  std::string code = Param(ok.json()["redirect"], "code");
  auto t = Hook("POST", "/oauth/token", "application/x-www-form-urlencoded",
                Query({{"grant_type", "authorization_code"},
                       {"code", code},
                       {"client_id", client},
                       {"redirect_uri", "https://a.example/cb"},
                       {"code_verifier", verifier}}));
  ASSERT_EQ(t.status(), 200) << t.body();
  auto g = TokensOf(*d)->store()->GrantAuth(t.json()["access_token"].get<std::string>());
  ASSERT_TRUE(g.has_value()) << "the grant is in the daemon's own token store";
  EXPECT_EQ(g->cred.uid, 4321);
  auto audit = api::ReadAuditTail(cfg.data_root + "/audit.log", 1 << 16);
  ASSERT_TRUE(IsOk(audit));
  bool created = false;
  for (const auto& l : *audit) created = created || (l.action == "oauth_grant_create" && l.token_name == "x");
  EXPECT_TRUE(created) << "the daemon's audit log has the grant";
}

// ---- the rules apart from HTTP ------------------------------------------------------

TEST(ClientDocRules, WhatIsADocumentAddress) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://app.example/client.json", true},
      {"https://app.example:8443/c?v=1", true},
      {"https://127.0.0.1/client.json", false},
      {"https://localhost/client.json", false},
      {"https://app.localhost/client.json", false},
      {"https://single/client.json", false},
      {"https://app.example/client.json#x", false},
      {"https://app.example/a b", false},
      {"https://app.example/a\\b", false},
      {"https://user@app.example/client.json", false},
      {"https://app.example/", false},
      {"https://app.example", false},
      {"https://app.example/a/../b", false},
      {"https://app.example/%61", false},
      {"http://app.example/client.json", false},
      {"https://app.example:/client.json", false},
  };
  // An address doubles as the client's id and is compared as text, so it must have one spelling.
  // That rules out "/a/../b", "%61", which is only an escaped "a", and a colon with no port. Hosts
  // without a dot, localhost names and IP addresses are refused, and so is a bare "/" path.
  for (const auto& k : cases) EXPECT_EQ(ClientDocURL(k.url), k.ok) << k.url;
}

TEST(ClientDocRules, RedirectURIsAndHowARequestMatchesThem) {
  struct {
    const char* uri;
    bool ok;
  } uris[] = {
      {"https://app.example/cb", true},     {"http://localhost:9999/cb", true}, {"http://[::1]:1/cb", true},
      {"http://127.0.0.1/cb", true},        {"http://app.example/cb", false},  {"myapp://cb", false},
      {"https://user@app.example/cb", false}, {"https://app.example/cb#f", false},
  };
  for (const auto& k : uris) EXPECT_EQ(RedirectOK(k.uri), k.ok) << k.uri;
  // A client has to list between 1 and 10 redirect URIs; the two sides of the upper limit are
  // tried with 11 and 10.
  EXPECT_FALSE(RedirectsOK({}));
  EXPECT_FALSE(RedirectsOK(std::vector<std::string>(11, "https://app.example/cb")));
  EXPECT_TRUE(RedirectsOK(std::vector<std::string>(10, "https://app.example/cb")));

  std::vector<std::string> reg = {"https://app.example/cb", "http://127.0.0.1:8123/cb?x=1"};
  struct {
    const char* uri;
    bool match;
  } matches[] = {
      {"https://app.example/cb", true},           {"https://app.example:444/cb", false},
      {"http://127.0.0.1:55000/cb?x=1", true},    {"http://127.0.0.1/cb?x=1", true},
      {"http://127.0.0.1:55000/cb?x=2", false},   {"http://127.0.0.1:55000/cb", false},
      {"http://localhost:8123/cb?x=1", false},    {"http://127.0.0.1:55000/cb2?x=1", false},
  };
  for (const auto& k : matches) EXPECT_EQ(RedirectMatch(reg, k.uri), k.match) << k.uri;
}

TEST(ClientDocRules, ClientNamesAreCleaned) {
  EXPECT_EQ(CleanClientName(std::string(80, 'a')), std::string(60, 'a'));
  // The literal is split after \x01 because a hex escape takes every hex digit that follows and
  // would swallow "de". The zero-width space, the control character and the direction override
  // disappear, and the outer spaces are trimmed.
  EXPECT_EQ(CleanClientName("  Cl\u200bau\x01" "de\u202e  "), "Claude");
  // A byte that isn't valid UTF-8 turns into the replacement character instead of being dropped or
  // making the name fail.
  EXPECT_EQ(CleanClientName("Bad \xff byte"), "Bad \uFFFD byte");
  EXPECT_EQ(CleanClientName("Zoë 🤖"), "Zoë 🤖");
}

// Needs the whole flow fixture, since the last part of the test fetches through the authorization
// endpoint and its visitor guard.
class ClientDocFetch : public OAuthFlowTest {};

TEST_F(ClientDocFetch, AFetchIsRefusedForEachFault) {
  StartPeer();
  std::string base = "https://client.example:" + std::to_string(docs.Port());
  ServeDoc("/ok.json", Doc(base + "/ok.json"));
  // The document claims an address that differs from its own by one trailing slash, which is
  // enough for a refusal.
  ServeDoc("/slash.json", Doc(base + "/slash.json/"));
  Json jwt = Doc(base + "/jwt.json");
  jwt["token_endpoint_auth_method"] = "private_key_jwt";
  ServeDoc("/jwt.json", jwt);
  Json redirects = Doc(base + "/redirects.json");
  redirects["redirect_uris"] = {"http://app.example/cb"};
  ServeDoc("/redirects.json", redirects);
  // The target of this redirect is a valid document, so the "answered 302" expected below shows
  // that redirects aren't followed.
  docs.ServeRaw("/moved.json", Json{{"status", 302}, {"headers", {{"Location", base + "/ok.json"}}}, {"body", ""}});
  ServeDoc("/html.json", Doc(base + "/html.json"), 200, "text/html");
  ServeDoc("/array.json", "[1]");
  // A document of exactly 5120 bytes is read; one more byte is too many.
  auto padded = [&](const std::string& path, size_t size) {
    Json d = Doc(base + path);
    // The empty pad goes in first so that its key and quotes are part of the measured size. Each
    // "p" then adds one byte: if the document measures 200 bytes with an empty pad, 4920 of them
    // bring it to 5120.
    d["pad"] = "";
    d["pad"] = std::string(size - d.dump().size(), 'p');
    ServeDoc(path, d);
  };
  padded("/max.json", 5120);
  padded("/big.json", 5121);

  auto ctx = base::Context::Background();
  auto got = state->fetcher.Fetch(ctx, base + "/ok.json");
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->id, base + "/ok.json");
  EXPECT_EQ(got->name, "Claude  Code!");
  EXPECT_EQ(got->redirect_uris.size(), 2u);
  EXPECT_TRUE(IsOk(state->fetcher.Fetch(ctx, base + "/max.json")));

  struct {
    std::string url, error;
  } cases[] = {
      {base + "/slash.json", "its client_id isn't its own address"},
      {base + "/jwt.json", "not a public client"},
      {base + "/redirects.json", "its redirect_uris can't be used"},
      {base + "/moved.json", "answered 302"},
      {base + "/html.json", "not application/json"},
      {base + "/array.json", "not a JSON object"},
      {base + "/big.json", "over 5 KB"},
      {base + "/none.json", "answered 404"},
      {"https://127.0.0.1/x.json", "not a client document address"},
      {"https://nowhere.example/x.json", "resolve: no such host"},
  };
  // These calls go straight to the fetcher, past the cache and the guard, so none of them counts
  // against the visitor in the last part of the test.
  for (const auto& k : cases) {
    auto r = state->fetcher.Fetch(ctx, k.url);
    ASSERT_FALSE(r.has_value()) << k.url;
    EXPECT_EQ(r.error().Message(), k.error) << k.url;
  }

  // Every address must be public, not only the first; and by default the
  // loopback peer is not.
  DocFetcher mixed = state->fetcher;
  mixed.resolve = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "10.0.0.1"};
  };
  EXPECT_EQ(mixed.Fetch(ctx, base + "/ok.json").error().Message(), "the name points to an address that is not public");
  DocFetcher strict = state->fetcher;
  // With no function set, the fetcher falls back to its built-in rule, under which loopback isn't
  // public.
  strict.is_public = nullptr;
  EXPECT_EQ(strict.Fetch(ctx, base + "/ok.json").error().Message(), "the name points to an address that is not public");
  DocFetcher untrusted = state->fetcher;
  untrusted.roots.clear();
  EXPECT_FALSE(untrusted.Fetch(ctx, base + "/ok.json").has_value()) << "the test authority is not the system's";

  // At the authorization endpoint a failed document is an unknown app, is
  // logged, and each fetch counts against the visitor; a cached one doesn't.
  Auth a = Authorize(AuthParams(base + "/jwt.json"));
  EXPECT_EQ(a.got.status, 400);
  EXPECT_NE(a.got.body.find("QV-OAUTH-002"), std::string::npos);
  EXPECT_TRUE(Logged("qvd: OAuth: a client document wasn't used: not a public client"));
  auto ok_params = AuthParams(base + "/ok.json");
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Authorize(ok_params).got.status, 302) << "cached after the first fetch";
  // The count so far is one fetch for the first jwt.json request and one for ok.json, whose other
  // 11 requests came from the cache. These 8 make ten. jwt.json is fetched again each time because
  // a refused document isn't cached.
  for (int i = 0; i < 8; ++i) Authorize(AuthParams(base + "/jwt.json"));
  // ok.json is still in the cache and would need no fetch, but a locked-out visitor is turned away
  // all the same.
  Auth locked = Authorize(ok_params);
  EXPECT_EQ(locked.got.status, 429) << "ten fetches lock the visitor out";
}

TEST(ConsentRules, WhatATokenLetsTheOwnerChoose) {
  using std::chrono::hours;
  auto now = std::chrono::system_clock::now();
  auto parent = [&](std::string kind, std::string scope, std::vector<std::string> apps = {}, hours ends = hours(0)) {
    tokens::OAuthParent p;
    p.name = "t";
    p.kind = std::move(kind);
    p.scope = std::move(scope);
    p.apps = std::move(apps);
    // Zero hours stands for a token without an end, for which ends_by stays unset.
    if (ends.count() > 0) p.ends_by = now + ends;
    return Parent(p);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ConsentScopes(std::nullopt), (V{"read", "deploy"}));
  // A master token gives full control, which has no scope to pick from, so the list is empty. The
  // same goes for a machine token with "full", while an app token with "full" offers read and
  // deploy.
  EXPECT_EQ(ConsentScopes(parent("master", "")), V{});
  EXPECT_EQ(ConsentScopes(parent("app", "deploy")), (V{"read", "deploy"}));
  EXPECT_EQ(ConsentScopes(parent("app", "read")), V{"read"});
  EXPECT_EQ(ConsentScopes(parent("machine", "admin")), (V{"read", "deploy", "admin"}));
  EXPECT_EQ(ConsentScopes(parent("machine", "full")), V{});
  EXPECT_EQ(ConsentExpiries(parent("machine", "read", {}, hours(240)), now), (V{"1d", "7d"}));
  // The shortest lifetime is offered even when the token ends sooner: with 12 hours left, "1d" is
  // still there, so the list isn't empty.
  EXPECT_EQ(ConsentExpiries(parent("machine", "read", {}, hours(12)), now), V{"1d"});
  EXPECT_EQ(ConsentExpiries(parent("machine", "read"), now), (V{"1d", "7d", "30d", "90d"}));

  auto choice = [](std::string scope, std::vector<std::string> apps = {}, bool full = false) {
    return OAuthChoice{std::move(scope), "1d", "n", std::move(apps), full};
  };
  struct {
    const char* what;
    Parent p;
    OAuthChoice c;
    std::optional<V> apps;
  } cases[] = {
      {"no parent", std::nullopt, choice("deploy"), V{}},
      {"no parent, admin", std::nullopt, choice("admin"), std::nullopt},
      {"no parent, apps", std::nullopt, choice("read", {"a"}), std::nullopt},
      {"full control", parent("master", ""), choice("", {}, true), V{}},
      {"full control without saying so", parent("master", ""), choice(""), std::nullopt},
      {"full control with a scope", parent("master", ""), choice("deploy", {}, true), std::nullopt},
      {"full control with apps", parent("master", ""), choice("", {"a"}, true), std::nullopt},
      {"app token, no apps chosen", parent("app", "deploy", {"a", "b"}), choice("read"), V{"a", "b"}},
      {"app token, b twice", parent("app", "deploy", {"a", "b"}), choice("read", {"b", "b"}), V{"b"}},
      {"app token, c", parent("app", "deploy", {"a", "b"}), choice("read", {"c"}), std::nullopt},
      {"server token, apps", parent("machine", "admin"), choice("admin", {"a"}), std::nullopt},
      {"co-developer", parent("codev", "deploy"), choice("deploy"), V{}},
      {"an unknown kind", parent("other", "read"), choice("read"), std::nullopt},
  };
  // No value means the choice is refused. An empty list means it is accepted without naming apps.
  // An app token with nothing chosen passes on its own list, {"a", "b"}, so the grant can't reach
  // further than the token.
  for (const auto& k : cases) EXPECT_EQ(ConsentOK(k.p, now, k.c), k.apps) << k.what;
  OAuthChoice week = choice("read");
  // Seven days against a token with six left: the scope is fine, and the lifetime alone refuses
  // it.
  week.expires = "7d";
  EXPECT_FALSE(ConsentOK(parent("machine", "read", {}, hours(24 * 6)), now, week).has_value());
}

TEST(ConsentRules, ProposedNamesAndHosts) {
  auto dir = qv::testing::TempDir("qv-oauth-names");
  auto secrets = keys::Open(dir / "secrets");
  ASSERT_TRUE(IsOk(secrets));
  tokens::Options o;
  o.secrets = secrets->get();
  o.now = [] { return std::chrono::system_clock::now(); };
  tokens::Store store(std::move(o));
  // Each run of characters that a name can't hold becomes one "-", and what is left over at the
  // end is trimmed: two spaces give one dash, and the "!" gives none.
  EXPECT_EQ(FreeGrantName(&store, "My  AI/App!", ""), "My-AI-App");
  // With no usable client name the host is used, its colon turned into a dash; with neither, the
  // fixed "connected-app".
  EXPECT_EQ(FreeGrantName(&store, "", "app.example:8443"), "app.example-8443");
  EXPECT_EQ(FreeGrantName(&store, "", ""), "connected-app");
  // The name is cut to 36 characters, so the ".-y" after the 40 is gone before it could matter.
  EXPECT_EQ(FreeGrantName(&store, std::string(40, 'x') + ".-y", ""), std::string(36, 'x'));
  api::TokenSpec s;
  s.name = "connected-app";
  s.scope = "read";
  s.life = std::chrono::hours(24);
  s.kind = "machine";
  ASSERT_TRUE(IsOk(store.Create(base::Context::Background(), s, api::Cred{1, 1, 0, 0})));
  // A plain access token holds the name now, and the proposal moves on to "-2": grants and tokens
  // draw on one set of names.
  EXPECT_EQ(FreeGrantName(&store, "", ""), "connected-app-2");

  EXPECT_EQ(URLHost("https://app.example:8443/c.json"), "app.example:8443");
  EXPECT_EQ(URLHost("qvc_abc"), "");
  EXPECT_EQ(LifeText(std::chrono::hours(24 * 30)), "30d");
  EXPECT_EQ(LifeText(std::chrono::hours(5)), "");
  // Traced through: a=2 is replaced by 3, code is added with its space as "+", the empty state is
  // left out, and the keys come out sorted as a, code, z. The fragment stays at the end, behind
  // the new query.
  EXPECT_EQ(WithQuery("https://a.example/cb?z=1&a=2#frag", {{"code", "c d"}, {"state", ""}, {"a", "3"}}),
            "https://a.example/cb?a=3&code=c+d&z=1#frag");
  EXPECT_EQ(WithQuery("::not a uri", {{"code", "x"}}), "::not a uri");
}

}  // namespace
}  // namespace qv::daemon
