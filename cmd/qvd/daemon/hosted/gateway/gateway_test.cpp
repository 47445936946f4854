// The Backend gateway's request path: which service a path reaches and how
// it is rewritten, the key and token checks, cross-origin answers, the
// answers for services that don't run or don't answer, and the body limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cmd/qvd/daemon/testing/gateway_fixture_test.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_storage.h"

namespace qv::daemon::gwtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fields = std::vector<http::Headers::Field>;

// SetUp starts the gateway before each test body, so a test that sets a hook has to close and
// start it again, as FunctionsByName does.
class GatewayTest : public GatewayFixture {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(GatewayTest, PathsReachTheirServiceRewritten) {
  struct Case {
    std::string name, method, target;
    Fields headers;
    std::string service, out;  // the service's Host and the forwarded target
    std::string prefix;        // X-Forwarded-Prefix; "" for none
    std::string role;          // of the token handed on; "" for the caller's own or none
  };
  // A publishable key is exchanged for a token with the role anon, a secret key for service_role,
  // whether the key came in apikey or as a bearer token. An open path without a key is forwarded
  // with no Authorization at all. GraphQL goes to the same service as the data API: /graphql/v1
  // becomes /rpc/graphql and what follows is appended, so /graphql/v1/q ends as /rpc/graphql/q.
  const Case cases[] = {
      {"data api", "GET", "/rest/v1/todos?select=id", {{"apikey", Publishable()}}, "rest", "/todos?select=id",
       "/rest/v1", "anon"},
      {"escaped slash kept", "GET", "/rest/v1/a%2Fb", {{"apikey", Publishable()}}, "rest", "/a%2Fb", "/rest/v1",
       "anon"},
      {"schema root, secret key", "GET", "/rest/v1/", {{"apikey", Secret()}}, "rest", "/", "/rest/v1",
       "service_role"},
      {"secret key as bearer", "GET", "/rest/v1/x", {{"Authorization", "Bearer " + Secret()}}, "rest", "/x",
       "/rest/v1", "service_role"},
      {"graphql", "POST", "/graphql/v1", {{"apikey", Publishable()}}, "rest", "/rpc/graphql", "/graphql/v1", "anon"},
      {"graphql below", "POST", "/graphql/v1/q", {{"apikey", Publishable()}}, "rest", "/rpc/graphql/q",
       "/graphql/v1", "anon"},
      {"sign-in token", "POST", "/auth/v1/token?grant_type=password", {{"apikey", Publishable()}}, "auth",
       "/token?grant_type=password", "", "anon"},
      {"open sign-in path", "GET", "/auth/v1/verify?token=t", {}, "auth", "/verify?token=t", "", ""},
      {"jwks", "GET", "/auth/v1/.well-known/jwks.json", {}, "auth", "/.well-known/jwks.json", "", ""},
      {"public file", "GET", "/storage/v1/object/public/b/x.png", {}, "storage", "/object/public/b/x.png",
       "/storage/v1", ""},
      {"keyed storage", "GET", "/storage/v1/object/b/x.png", {{"apikey", Secret()}}, "storage", "/object/b/x.png",
       "/storage/v1", "service_role"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Forgets the calls of the case before, so the count of 1 below belongs to this one.
    svc_.Clear();
    Fields h = k.headers;
    // Sent in every case, to check that the visitor's cookies never reach a service.
    h.push_back({"Cookie", "session=visitor"});
    auto a = Call(k.method, k.target, h);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(svc_.Count(), 1u);
    Seen s = svc_.Last();
    EXPECT_EQ(s.headers.Get("Host"), Host(k.service));
    EXPECT_EQ(s.target, k.out);
    EXPECT_EQ(s.headers.Get("X-Forwarded-Prefix"), k.prefix);
    // The key and the header that names the app are meant for the gateway and go no further.
    for (const char* gone : {"apikey", "Cookie", "X-Quorvane-Backend-App"}) EXPECT_FALSE(s.headers.Has(gone)) << gone;
    // Sign-in learns who the visitor is; no other part does.
    EXPECT_EQ(s.headers.Get("X-Forwarded-For"), k.service == "auth" ? "203.0.113.9" : "");
    if (k.role.empty()) {
      EXPECT_FALSE(s.headers.Has("Authorization")) << s.headers.Get("Authorization");
    } else {
      auto claims = Claims(s.headers.Get("Authorization"));
      EXPECT_EQ(claims.value("role", ""), k.role);
      // The token minted in place of a key is valid for five minutes.
      EXPECT_EQ(claims.value("exp", 0) - claims.value("iat", 0), 300);
    }
    if (k.out.starts_with("/rpc/graphql")) {
      // No case here sends a Content-Profile, so this value is the gateway's own; a caller's is
      // tested after the loop.
      EXPECT_EQ(s.headers.Get("Content-Profile"), "graphql_public");
    }
    if (k.service == "storage") {
      EXPECT_EQ(s.headers.Get("X-Forwarded-Host"), "app1.example.net");
      // No case sends X-Forwarded-Proto, so this is the default StorageHeaders falls back to.
      EXPECT_EQ(s.headers.Get("X-Forwarded-Proto"), "https");
    }
  }

  // A caller's own Content-Profile is kept; a signed token of the caller's
  // goes on as it came.
  std::string token = backend::MintJWT(app_.keys.jwt, "authenticated", Now(), 3600);
  // The key alone would have been exchanged for an anon token; the caller's own token takes its
  // place.
  auto a = Call("POST", "/graphql/v1",
                {{"apikey", Publishable()}, {"Content-Profile", "other"}, {"Authorization", "Bearer " + token}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(svc_.Last().headers.Get("Content-Profile"), "other");
  EXPECT_EQ(svc_.Last().headers.Get("Authorization"), "Bearer " + token);

  // An explicit empty body reaches the service as one.
  std::string text = Raw(gw_->Port(),
                         "DELETE /rest/v1/todos HTTP/1.1\r\nHost: app1.example.net\r\nX-Quorvane-Backend-App: app1\r\n"
                         "apikey: " + Publishable() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         0, false);
  EXPECT_THAT(text, StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(svc_.Last().headers.Get("Content-Length"), "0");
}

TEST_F(GatewayTest, KeysAndTokensAreChecked) {
  using backend::testtokens::ES256;
  using backend::testtokens::ESHeader;
  using backend::testtokens::HS256;
  // Expires an hour after the fixture's own clock, which is also the one the minted tokens use.
  const std::string claims = R"({"role":"anon","exp":)" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                              Now().time_since_epoch() + 1h)
                                                                              .count()) +
                             "}";
  auto other = backend::testtokens::NewApp();
  // Header and claims are in order and only the signing secret is another app's, so nothing but
  // the signature check can refuse it.
  const std::string forged = HS256(other.keys.jwt, R"({"alg":"HS256","typ":"JWT"})", claims);
  // The signature segment is empty, but its dot is there, so the token still has three segments
  // and is refused for its algorithm.
  const std::string none = base::Base64URL(R"({"alg":"none","typ":"JWT"})") + "." + base::Base64URL(claims) + ".";
  // Signed with this app's own key, but the header names another app's, so the refusal rests on
  // the key id.
  const std::string wrong_kid = ES256(app_.signing, ESHeader(other.signing), claims);
  const std::string es_good = ES256(app_.signing, ESHeader(app_.signing), claims);
  // Minted two hours ago for 300 seconds, so it ran out 1 h 55 min ago; its signature is good.
  const std::string expired = backend::MintJWT(app_.keys.jwt, "anon", Now() - 2h, 300);
  // Signed properly and not expired: only the role can get it refused, and only at the schema
  // root.
  const std::string admin = backend::MintJWT(app_.keys.jwt, "supabase_admin", Now(), 300);
  // It has no exp claim, so it never runs out.
  const std::string forever = HS256(app_.keys.jwt, R"({"alg":"HS256","typ":"JWT"})", R"({"role":"anon"})");
  const std::string kNoKey = "No API key found in request";
  const std::string kBadKey = "Invalid API key";
  const std::string kBadJWT = "Invalid JWT";
  const std::string kSchema = "Access to the schema is forbidden";
  struct Case {
    std::string name, target;
    Fields headers;
    int status;
    std::string message;
  };
  // The message tells which check failed: no key at all, a key that isn't this app's, a token that
  // doesn't verify, or a caller who may not read the schema. The schema root is stricter than the
  // paths below it: there a publishable key, an expired token and another role are refused, while
  // an expired token at /rest/v1/x is forwarded. Dots in a public file's path, plain or escaped,
  // make it lose its open status, so it needs a key.
  const Case cases[] = {
      {"no key", "/rest/v1/x", {}, 401, kNoKey},
      {"a token alone is no key", "/rest/v1/x", {{"Authorization", "Bearer " + es_good}}, 401, kNoKey},
      {"another app's key", "/rest/v1/x", {{"apikey", other.keys.publishable}}, 401, kBadKey},
      {"forged token", "/rest/v1/x", {{"apikey", Publishable()}, {"Authorization", "Bearer " + forged}}, 401, kBadJWT},
      {"alg none", "/rest/v1/x", {{"apikey", Publishable()}, {"Authorization", "Bearer " + none}}, 401, kBadJWT},
      {"another kid", "/rest/v1/x", {{"apikey", Publishable()}, {"Authorization", "Bearer " + wrong_kid}}, 401,
       kBadJWT},
      {"four segments", "/rest/v1/x", {{"apikey", Publishable()}, {"Authorization", "Bearer " + es_good + ".x"}}, 401,
       kBadJWT},
      {"publishable key at the schema", "/rest/v1/", {{"apikey", Publishable()}}, 401, kSchema},
      {"expired token at the schema", "/rest/v1/", {{"apikey", Secret()}, {"Authorization", "Bearer " + expired}},
       401, kSchema},
      {"another role at the schema", "/rest/v1/", {{"apikey", Secret()}, {"Authorization", "Bearer " + admin}}, 401,
       kSchema},
      {"signed token, ES256", "/rest/v1/x", {{"apikey", Publishable()}, {"Authorization", "Bearer " + es_good}}, 200,
       ""},
      {"expired token elsewhere goes on", "/rest/v1/x",
       {{"apikey", Publishable()}, {"Authorization", "Bearer " + expired}}, 200, ""},
      {"a token as the key, never expiring", "/rest/v1/x", {{"apikey", forever}}, 200, ""},
      {"sign-in outside its open paths", "/auth/v1/token", {}, 401, kNoKey},
      {"a dotted public path", "/storage/v1/object/public/../secret", {}, 401, kNoKey},
      {"an escaped dot", "/storage/v1/object/public/%2e%2e/x", {}, 401, kNoKey},
      {"a key on a public path is checked", "/storage/v1/object/public/b/x.png", {{"apikey", other.keys.publishable}},
       401, kBadKey},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Call("GET", k.target, k.headers);
    EXPECT_EQ(a.status, k.status) << a.body;
    // Each refusal is JSON that mustn't be cached and carries a hint beside its message.
    if (k.status == 401) {
      EXPECT_EQ(Message(a), k.message);
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
      EXPECT_FALSE(Hint(a).empty());
    }
  }
  // The forwarded token: the caller's own signed one as it came, the
  // never-expiring key exchanged like any other.
  auto a = Call("GET", "/rest/v1/x", {{"apikey", forever}});
  // The token given as the apikey reaches the service as the bearer token, byte for byte.
  EXPECT_EQ(svc_.Last().headers.Get("Authorization"), "Bearer " + forever);

  // Keys that can't be read refuse every key.
  keys_fail_ = true;
  a = Call("GET", "/rest/v1/x", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(Message(a), kBadKey);
  // Set back because the next call needs a key that can be read.
  keys_fail_ = false;

  // An S3 signature passes with no role and goes on unchanged.
  const std::string s3 = "AWS4-HMAC-SHA256 Credential=k/20250101/local/s3/aws4_request, SignedHeaders=host, Signature=00";
  a = Call("GET", "/storage/v1/s3/bucket/x", {{"apikey", Publishable()}, {"Authorization", s3}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(svc_.Last().headers.Get("Authorization"), s3);
}

TEST_F(GatewayTest, AppAndPartAreFoundOrNotFound) {
  // The false leaves Backend off for this app, so it exists but must be answered like an unknown
  // one.
  AddApp("plain", false);
  struct Case {
    std::string name, target, app;
  };
  // The cases share one answer, so a caller can't tell an app without Backend from an app that
  // isn't there.
  const Case cases[] = {
      {"no app header", "/rest/v1/x", ""},
      {"an unknown app", "/rest/v1/x", "nobody"},
      {"Backend off", "/rest/v1/x", "plain"},
      {"no part", "/rest/v1", kApp},
      {"not a Backend path", "/index.html", kApp},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A preflight gets the same 404 as the call it asks about, without the cross-origin header
    // that other refusals carry.
    for (const char* method : {"GET", "OPTIONS"}) {
      auto a = Call(method, k.target, {{"Origin", "https://x.test"}, {"Access-Control-Request-Method", "GET"}}, "",
                    k.app);
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(Message(a), "Not found");
      EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
    }
  }
  EXPECT_EQ(svc_.Count(), 0u);
}

TEST_F(GatewayTest, CrossOriginAnswers) {
  auto pre = [&](const std::string& asked) {
    return Call("OPTIONS", "/rest/v1/todos",
                {{"Origin", "https://x.test"}, {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", asked}});
  };
  auto a = pre("  Authorization, X-Custom ");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  // The asked list comes back with its outer spaces trimmed and its names in the case they were
  // sent.
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Headers"), "Authorization, X-Custom");
  EXPECT_EQ(a.headers.Get("Access-Control-Max-Age"), "3600");
  const std::string fixed =
      "authorization, x-client-info, apikey, content-type, prefer, accept-profile, content-profile, range, "
      "x-supabase-api-version";
  // A header name can't hold a space, so the asked list isn't repeated and the fixed one is sent
  // instead.
  EXPECT_EQ(pre("X Custom").headers.Get("Access-Control-Allow-Headers"), fixed);
  // Starting at one character and growing by two, the list stops at 1025, just past 1024. Its
  // names are all valid, so only the length can bring back the fixed list.
  std::string long_list = "a";
  while (long_list.size() <= 1024) long_list += ",a";
  EXPECT_EQ(pre(long_list).headers.Get("Access-Control-Allow-Headers"), fixed);
  EXPECT_EQ(svc_.Count(), 0u) << "a preflight needs no service and no key";

  // Every answer to a cross-origin call allows any origin, refusals too;
  // the service's own choice is the only one sent.
  a = Call("GET", "/rest/v1/x", {{"Origin", "https://x.test"}});
  EXPECT_EQ(a.status, 401);
  // Without this header a browser would hide the 401 and its message from the page.
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*");
  a = Call("GET", "/rest/v1/x", {{"Origin", "https://x.test"}, {"apikey", Publishable()}});
  // Values returns every line of that name, so a second one would fail the test; browsers refuse
  // an answer that has two.
  EXPECT_EQ(a.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  svc_.Answers([](const http::Request&, const std::string&, http::Exchange& x) {
    http::Headers h;
    h.Set("Access-Control-Allow-Origin", "https://x.test");
    h.Set("Content-Length", "0");
    (void)x.WriteHeader(200, h);
  });
  a = Call("GET", "/rest/v1/x", {{"Origin", "https://x.test"}, {"apikey", Publishable()}});
  // The service's own line has to replace the gateway's "*", not stand beside it.
  EXPECT_EQ(a.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"https://x.test"});
}

TEST_F(GatewayTest, ServicesThatDontRunOrDontAnswer) {
  // A service known not to run gives a 503 without being asked. One that is asked and fails gives
  // a 502, tested further down.
  Running("rest", false);
  auto a = Call("GET", "/rest/v1/x", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Message(a), "The Data API isn't running right now. Try again in a moment.");
  // With the sandbox there but the service down, no time to come back is given; without a sandbox
  // the same message comes with 5 seconds.
  EXPECT_FALSE(a.headers.Has("Retry-After"));
  Running("rest", true);

  // The service hangs up without answering.
  svc_.Answers([](const http::Request&, const std::string&, http::Exchange& x) { x.Abort(); });
  a = Call("POST", "/auth/v1/token", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(Message(a), "Sign-in isn't answering right now. Try again in a moment.");
  // The caller gets a general message, while the log names the part and the app.
  EXPECT_TRUE(log_.Contains("qvd: Sign-in of app1: ")) << ::testing::PrintToString(log_.Messages());
  // The same for a call without a body, which is forwarded from the loop.
  a = Call("GET", "/rest/v1/x", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(Message(a), "The Data API isn't answering right now. Try again in a moment.");
  EXPECT_TRUE(log_.Contains("qvd: Data API of app1: ")) << ::testing::PrintToString(log_.Messages());

  // Takes away the whole sandbox instead of one service. The Data API keeps its usual message, but
  // storage says that it is starting.
  NoSandbox();
  a = Call("GET", "/rest/v1/x", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Message(a), "The Data API isn't running right now. Try again in a moment.");
  a = Call("GET", "/storage/v1/object/b/x", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Message(a), "File storage is starting. Try again in a few seconds.");
}

TEST_F(GatewayTest, BodiesOverOneHundredMegabytesAreRefused) {
  // There is no Connection line in this head, so the "Connection: close" found at the end comes
  // from the gateway.
  const std::string head = "POST /rest/v1/items HTTP/1.1\r\nHost: app1.example.net\r\nX-Quorvane-Backend-App: app1\r\n"
                           "apikey: " + Publishable() + "\r\n";
  // Declared: refused before anything is read or forwarded.
  std::string a = Raw(gw_->Port(), head + "Content-Length: 104857601\r\n\r\n", 0, false);
  EXPECT_THAT(a, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(a, HasSubstr("The request is too large: the limit is 100 MB."));
  EXPECT_EQ(svc_.Count(), 0u);
  // Sent in chunks: cut off as it passes the limit.
  a = Raw(gw_->Port(), head + "Transfer-Encoding: chunked\r\n\r\n", kGatewayBodyLimit + 1, true);
  EXPECT_THAT(a, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(a, HasSubstr("Connection: close"));
  EXPECT_THAT(a, HasSubstr("The request is too large: the limit is 100 MB."));
}

// ---- live updates and functions --------------------------------------------------------

// A raw connection to the gateway.
int Dial(int port) {
  // The caller owns the socket and has to close it. A failed connect is recorded by the EXPECT,
  // but the socket is returned all the same.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until text holds want, or 10 s pass.
std::string ReadFor(int fd, const std::string& want, std::string text = "") {
  char buf[4096];
  // On timeout or a closed connection the text read so far is returned, and it is for the caller
  // to check it. Bytes from an earlier read can be passed in as text, so a match that spans two
  // calls is still found.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 200 ms at a time brings the loop back to its deadline even when nothing
    // arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(GatewayTest, LiveUpdatesOverAWebSocket) {
  // The live-updates service: takes the connection, switches and echoes.
  svc_.Answers(
      [this](const http::Request& r, const std::string&, http::Exchange& x) {
        // This handler takes over the whole connection, so it records the call itself for
        // svc_.Last() to find below.
        svc_.Record({r.method, r.target, "", r.headers});
        auto h = x.Hijack();
        if (!h) return;
        (void)base::SendAll(h->fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        // One frame is read and sent back with "echo:" in front, so the test can tell the
        // service's reply from its own bytes. This shows that both directions work after the
        // switch.
        char buf[256];
        ssize_t n = ::recv(h->fd, buf, sizeof buf, 0);
        if (n > 0) (void)base::SendAll(h->fd, "echo:" + std::string(buf, static_cast<size_t>(n)));
        ::close(h->fd);
      },
      true);
  int fd = Dial(gw_->Port());
  // The key travels in the query because a browser's WebSocket can't set headers of its own.
  ASSERT_TRUE(base::SendAll(fd, "GET /realtime/v1/websocket?apikey=" + Publishable() +
                                    "&vsn=1.0.0 HTTP/1.1\r\nHost: app1.example.net\r\nX-Quorvane-Backend-App: app1\r\n"
                                    "Origin: https://app1.example.net\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string text = ReadFor(fd, "\r\n\r\n");
  EXPECT_THAT(text, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  // The service's 101 had no such line, so the gateway added it on the way.
  EXPECT_THAT(text, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  ASSERT_TRUE(base::SendAll(fd, "frame"));
  // The first read may already have taken in bytes after the headers. They are carried over, with
  // the 4 characters of the blank line skipped, so nothing of the echo is lost.
  text = ReadFor(fd, "echo:frame", text.substr(text.find("\r\n\r\n") + 4));
  EXPECT_EQ(text, "echo:frame");
  ::close(fd);

  Seen s = svc_.Last();
  EXPECT_EQ(s.headers.Get("Host"), "realtime-dev.realtime");
  auto q = ParseQuery(s.target.substr(s.target.find('?') + 1));
  // The path /realtime/v1/websocket becomes /socket/websocket, and its query is kept apart from
  // the key's value.
  EXPECT_EQ(s.target.substr(0, s.target.find('?')), "/socket/websocket");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].first, "apikey");
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"vsn", "1.0.0"}));
  // The publishable key in the query was replaced by a minted token, so the service never sees the
  // key itself.
  auto day = Claims("Bearer " + q[0].second);
  EXPECT_EQ(day.value("role", ""), "anon");
  // The token in the query is valid for a day, the one in Authorization below only for five
  // minutes.
  EXPECT_EQ(day.value("exp", 0) - day.value("iat", 0), 86400);
  // The apikey header holds the same day-long token as the query.
  EXPECT_EQ(s.headers.Get("apikey"), q[0].second);
  auto minutes = Claims(s.headers.Get("Authorization"));
  EXPECT_EQ(minutes.value("role", ""), "anon");
  EXPECT_EQ(minutes.value("exp", 0) - minutes.value("iat", 0), 300);
  EXPECT_EQ(s.headers.Get("Upgrade"), "websocket");
}

TEST_F(GatewayTest, LiveUpdatesRefusals) {
  // Refused with a good key, so it is the path that isn't found.
  auto a = Call("GET", "/realtime/v1/socket", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Message(a), "Not found");
  a = Call("POST", "/realtime/v1/api/broadcast", {});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(Message(a), "No API key found in request");
  Running("realtime", false);
  a = Call("POST", "/realtime/v1/api/broadcast", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  // Unlike the Data API when it is down, live updates give a time to try again.
  EXPECT_EQ(a.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Message(a), "Live updates aren't running right now. Try again in a moment.");
  // The service is still marked as not running, yet the message changes: the switch is looked at
  // before whether the service runs.
  Change([](DatabaseConf& db) { db.realtime = false; });
  a = Call("POST", "/realtime/v1/api/broadcast", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Message(a), "Live updates are off for this app. Turn them on with `backend <app> realtime on`.");
  a = Call("POST", "/realtime/v1/api/broadcast", {});
  EXPECT_EQ(a.status, 401) << "the key check comes first";

  // The broadcast endpoint is an HTTP call like any other.
  Change([](DatabaseConf& db) { db.realtime = true; });
  Running("realtime", true);
  a = Call("POST", "/realtime/v1/api/broadcast", {{"apikey", Secret()}}, R"({"messages":[]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(svc_.Last().target, "/api/broadcast");
  EXPECT_EQ(svc_.Last().body, R"({"messages":[]})");
  // Here too the secret key was exchanged, for a token whose role is service_role.
  EXPECT_EQ(Claims("Bearer " + svc_.Last().headers.Get("apikey")).value("role", ""), "service_role");
}

TEST_F(GatewayTest, FunctionsByName) {
  // Opens just the function named hook to callers without a key; hello below stays closed.
  function_open = [](const std::string&, const std::string& name) { return name == "hook"; };
  // SetUp started the gateway before the hook was set, so it is started again to pick it up.
  gw_->Close();
  Start();
  // These are an empty name, one that begins with a dash, one of 65 letters, and paths with a ".."
  // or an empty segment after a good name. Each is sent with a valid key, so the refusal is about
  // the name.
  for (const std::string& bad : std::vector<std::string>{"/functions/v1/", "/functions/v1/-x",
                                                         "/functions/v1/" + std::string(65, 'a'),
                                                         "/functions/v1/a/../b", "/functions/v1/a//b"}) {
    auto a = Call("GET", bad, {{"apikey", Publishable()}});
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(Message(a), "There is no function by that name.") << bad;
  }
  auto a = Call("GET", "/functions/v1/hello/x?y=1", {});
  // The function hello isn't open, so a call without a key stops here.
  EXPECT_EQ(a.status, 401);
  // The value is neither a key nor a bearer token. An open function may do its own check on it, so
  // it has to arrive untouched.
  a = Call("POST", "/functions/v1/hook", {{"Authorization", "Signature abc"}}, "{}");
  ASSERT_EQ(a.status, 200);
  Seen s = svc_.Last();
  EXPECT_EQ(s.target, "/hook");
  EXPECT_EQ(s.headers.Get("Host"), Host("functions"));
  EXPECT_EQ(s.headers.Get("Authorization"), "Signature abc") << "an open function gets the caller's own";
  // Functions, like sign-in, are told the visitor's address.
  EXPECT_EQ(s.headers.Get("X-Forwarded-For"), "203.0.113.9");
  EXPECT_EQ(s.headers.Get("X-Forwarded-Host"), "app1.example.net");
  a = Call("GET", "/functions/v1/hello/x?y=1", {{"apikey", Publishable()}});
  ASSERT_EQ(a.status, 200);
  // The function's name stays in the forwarded path, together with what follows it and the query.
  EXPECT_EQ(svc_.Last().target, "/hello/x?y=1");
  // For a function that isn't open the key is exchanged as elsewhere, and the key itself is
  // dropped.
  EXPECT_EQ(Claims(svc_.Last().headers.Get("Authorization")).value("role", ""), "anon");
  EXPECT_FALSE(svc_.Last().headers.Has("apikey"));

  svc_.Clear();
  // The 100 MB limit holds for functions too: one byte over, refused on the declared length with
  // nothing forwarded.
  std::string text = Raw(gw_->Port(),
                         "POST /functions/v1/hello HTTP/1.1\r\nHost: app1.example.net\r\nX-Quorvane-Backend-App: app1\r\n"
                         "apikey: " + Publishable() + "\r\nContent-Length: 104857601\r\nConnection: close\r\n\r\n",
                         0, false);
  EXPECT_THAT(text, StartsWith("HTTP/1.1 413 "));
  EXPECT_EQ(svc_.Count(), 0u);
  Running("functions", false);
  a = Call("GET", "/functions/v1/hello", {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Message(a), "Functions aren't running right now. Try again in a moment.");
  // The service is still down here, but an app with functions off is told that instead, as with
  // live updates.
  Change([](DatabaseConf& db) { db.functions = false; });
  a = Call("GET", "/functions/v1/hello", {{"apikey", Publishable()}});
  EXPECT_EQ(Message(a), "Functions are off for this app. Turn them on with `backend <app> functions on`.");
}

TEST_F(GatewayTest, AFunctionsStreamedAnswerArrivesPieceByPiece) {
  // Holds back the second piece until the test has read the first. A gateway that gathered the
  // whole answer before sending it would have nothing to show at that point.
  std::promise<void> first_read;
  auto go_on = first_read.get_future().share();
  svc_.Answers([go_on](const http::Request&, const std::string&, http::Exchange& x) {
    http::Headers h;
    // No length is given, so the gateway can't know where the answer ends and has to pass on what
    // it has.
    h.Set("Content-Type", "text/event-stream");
    (void)x.WriteHeader(200, h);
    (void)x.Write("data: one\n\n");
    // The limit lets the handler finish even if the test fails before it releases the promise.
    go_on.wait_for(10s);
    (void)x.Write("data: two\n\n");
  });
  int fd = Dial(gw_->Port());
  ASSERT_TRUE(base::SendAll(fd, "GET /functions/v1/events HTTP/1.1\r\nHost: app1.example.net\r\n"
                                "X-Quorvane-Backend-App: app1\r\napikey: " +
                                    Publishable() + "\r\nConnection: close\r\n\r\n"));
  std::string text = ReadFor(fd, "data: one");
  EXPECT_THAT(text, HasSubstr("data: one"));
  // The service hasn't written the second piece yet, so finding it here would mean the wait didn't
  // hold.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("data: two")));
  first_read.set_value();
  // The text so far is handed on, in case part of the second piece is split across the reads.
  text = ReadFor(fd, "data: two", text);
  EXPECT_THAT(text, HasSubstr("data: two"));
  ::close(fd);
}

}  // namespace
}  // namespace qv::daemon::gwtest
