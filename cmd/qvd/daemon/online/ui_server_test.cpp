// The dashboard web server's own rules, with requests handed to it in
// memory and an API entry that records who it was called as.
#include "cmd/qvd/daemon/online/ui_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/api/mem_exchange_test.h"
#include "core/api/server.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using api::testing::MemExchange;

// What the API entry saw of its last call.
struct Seen {
  // Grows by one for each call that gets through, so comparing it before and after a request tells
  // a forwarded call from a refused one. The fields below keep the last forwarded call's values
  // and do not change on a refusal.
  int calls = 0;
  std::string session;
  api::Cred cred;
  std::string path, authorization, cookie, body;
};

// Holds one local instance without a socket. Its clock, API entry and audit hook are lambdas over
// the members below, so a test moves time by changing now and reads what the server did from seen
// and audits.
class UIServerTest : public ::testing::Test {
 protected:
  static constexpr int kPort = 4711;
  UIServerTest() {
    UIOptions o;
    o.api = [this](const http::Request& r, const base::Context& ctx, http::Exchange& w) {
      auto p = api::PeerFrom(ctx);
      seen.calls++;
      seen.session = p.session;
      seen.cred = p.cred;
      seen.path = r.path;
      seen.authorization = r.headers.Get("Authorization");
      seen.cookie = r.headers.Get("Cookie");
      // Emptied first because the loop appends; otherwise a second call's body would follow the
      // first one's. The loop ends on an empty read or on an error.
      seen.body.clear();
      char buf[256];
      for (auto n = w.Read(buf, sizeof buf); n && *n > 0; n = w.Read(buf, sizeof buf)) seen.body.append(buf, *n);
      http::Headers h;
      h.Set("Content-Type", "application/json");
      (void)w.WriteHeader(200, h);
      (void)w.Write(R"({"ok":true})");
    };
    // Reads the member anew at each call, so adding to now in a test is seen by the server at
    // once.
    o.now = [this] { return now; };
    o.audit = [this](const std::string& id8, const api::Cred& c) { audits.push_back({id8, c}); };
    ui = std::make_unique<UIServer>(std::move(o), kPort);
  }

  // Builds a request from its parts, runs it through the same handler that serves the local
  // dashboard, and returns the exchange holding the answer. The path is taken as written, with no
  // percent-decoding.
  MemExchange Do(const std::string& method, const std::string& target, std::vector<http::Headers::Field> headers,
                 const std::string& body = "", const std::string& host = "127.0.0.1:4711") {
    http::Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    // Without a question mark q is npos and substr keeps the whole target. "/assets/x.js?v=2"
    // becomes the path "/assets/x.js" and the query "v=2".
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers.Set("Host", host);
    for (auto& f : headers) r.headers.Add(f.name, f.value);
    r.content_length = body.size();
    r.ctx = base::Context::Background();
    MemExchange w(body);
    ui->ServeHTTP(r, w);
    return w;
  }
  // A redeemed ticket's session token.
  std::string Session(api::Cred cred = {1000, 1000, 42, 7}) {
    // Goes through the real mint and redeem steps, so each call also takes a session slot and adds
    // an entry to audits. EXPECT is used because the ASSERT macros return without a value and do
    // not compile in a function that returns a string.
    auto t = ui->Mint(cred);
    EXPECT_TRUE(IsOk(t));
    auto w = Do("POST", "/ui/session",
                {{"Origin", ui->Origin()},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}},
                "ticket=" + t->ticket);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.json().value("session", "");
  }
  http::Headers::Field Bearer(const std::string& t) { return {"Authorization", "Bearer " + t}; }

  // Starts well clear of the epoch, which is the value a default Time has in the ticket and
  // session records.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + 1000h;
  Seen seen;
  std::vector<std::pair<std::string, api::Cred>> audits;
  // Declared last so that it is destroyed first, while the clock, seen and audits that its
  // callbacks reach through this still exist.
  std::unique_ptr<UIServer> ui;
};

// The Host must match the address and the port exactly. Only the GET and HEAD rows for localhost
// on the same port are redirected; a POST there gets 421, since a 308 would have the browser send
// the method and body again.
TEST_F(UIServerTest, AnswersOnlyItsOwnHostAndSendsLocalhostToIt) {
  struct Case {
    std::string what, method, target, host;
    int status;
    std::string location;
  } cases[] = {
      {"its own host", "GET", "/", "127.0.0.1:4711", 200, ""},
      {"localhost with its port, path and query kept", "GET", "/assets/x.js?v=2", "localhost:4711", 308,
       "http://127.0.0.1:4711/assets/x.js?v=2"},
      {"HEAD to localhost", "HEAD", "/", "localhost:4711", 308, "http://127.0.0.1:4711/"},
      {"POST to localhost", "POST", "/v1/projects", "localhost:4711", 421, ""},
      {"localhost on another port", "GET", "/", "localhost:4712", 421, ""},
      {"another name", "GET", "/", "evil.example:4711", 421, ""},
      {"no port", "GET", "/", "127.0.0.1", 421, ""},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, {}, "", c.host);
    EXPECT_EQ(w.status(), c.status) << c.what;
    // Rows with an empty location check that no redirect is offered, because a missing field reads
    // as an empty string.
    EXPECT_EQ(w.headers().Get("Location"), c.location) << c.what;
    // Every answer carries the security fields, refusals included.
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY") << c.what;
    EXPECT_EQ(w.headers().Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; object-src 'none'; form-action 'self'; base-uri 'none'; "
              "frame-ancestors 'none'")
        << c.what;
    EXPECT_EQ(w.headers().Get("Referrer-Policy"), "no-referrer") << c.what;
    // Plain HTTP on this computer: nothing to pin to HTTPS.
    EXPECT_FALSE(w.headers().Has("Strict-Transport-Security")) << c.what;
    // The page at "/" differs with what was built into the daemon, so its body is left unchecked
    // here; redirects and refusals must have none.
    if (c.status != 200) {
      EXPECT_EQ(w.body(), "") << c.what;
    }
  }
}

// The road of a browser at this computer: a ticket minted for a socket
// caller, redeemed once, and the session it gives acting as that caller.
TEST_F(UIServerTest, ATicketBecomesASessionThatCallsTheAPIAsItsMaker) {
  const api::Cred maker{1000, 1000, 42, 7};
  auto t = ui->Mint(maker);
  ASSERT_TRUE(IsOk(t));
  EXPECT_EQ(t->url, "http://127.0.0.1:4711/");
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters once the padding is left
  // off.
  EXPECT_EQ(t->ticket.size(), 43u);
  EXPECT_FALSE(ui->Redeemed(t->ticket));

  // HTML comes first in this Accept list, yet the answer must be JSON: naming application/json
  // anywhere in the list is enough when the Origin is the server's own.
  const std::vector<http::Headers::Field> form = {{"Origin", ui->Origin()},
                                                  {"Content-Type", "application/x-www-form-urlencoded"},
                                                  {"Accept", "text/html, application/json"}};
  auto w = Do("POST", "/ui/session", form, "ticket=" + t->ticket);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // The body carries the session token, so no cache may keep it.
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  const std::string token = w.json().value("session", "");
  ASSERT_EQ(token.size(), 43u);
  EXPECT_TRUE(ui->Redeemed(t->ticket));
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].first.size(), 8u);
  EXPECT_EQ(audits[0].second, maker);
  EXPECT_EQ(token.find(audits[0].first), std::string::npos) << "the short id is of the digest, not the token";

  // The cookie is sent only to show that it is dropped on the way: the API entry must see neither
  // it nor the bearer token, just the caller put in the context.
  auto a = Do("GET", "/v1/projects", {Bearer(token), {"Cookie", "x=1"}});
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.headers().Get("Cache-Control"), "no-store");
  // The caller's name joins the "ui:" prefix of a local session to the same short id the audit
  // hook received, so an API call can be matched to its sign-in.
  EXPECT_EQ(seen.session, "ui:" + audits[0].first);
  EXPECT_EQ(seen.cred, maker);
  EXPECT_EQ(seen.authorization, "") << "the session token never reaches the API";
  EXPECT_EQ(seen.cookie, "");

  // Used once only.
  EXPECT_EQ(ui->Failures(), 0);
  auto again = Do("POST", "/ui/session", form, "ticket=" + t->ticket);
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(ui->Failures(), 1);

  // A form posted from a local file gets the page that moves the token
  // into session storage, whatever it accepts.
  auto t2 = ui->Mint(maker);
  ASSERT_TRUE(IsOk(t2));
  // Browsers send the literal word null as Origin for a page opened from a file. Redemption takes
  // it, but answers with HTML even though the Accept field asks for JSON.
  auto page =
      Do("POST", "/ui/session",
         {{"Origin", "null"}, {"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
         "ticket=" + t2->ticket);
  ASSERT_EQ(page.status(), 200);
  EXPECT_EQ(page.headers().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string lead = "<meta name=\"quorvane-session\" content=\"";
  size_t at = page.body().find(lead);
  ASSERT_NE(at, std::string::npos) << page.body();
  // Cuts out the 43 characters after the opening quote, so the lead text must match the page's
  // markup exactly.
  const std::string token2 = page.body().substr(at + lead.size(), 43);
  // The script has to be a file of its own: the policy default-src 'self' blocks inline script, so
  // code placed in the page would not run.
  EXPECT_NE(page.body().find("<script src=\"/session.js\"></script>"), std::string::npos);
  EXPECT_EQ(Do("GET", "/v1/projects", {Bearer(token2)}).status(), 200);
  EXPECT_NE(token2, token);

  auto js = Do("GET", "/session.js", {});
  EXPECT_EQ(js.status(), 200);
  EXPECT_EQ(js.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(js.body().find("sessionStorage"), std::string::npos);
  EXPECT_EQ(Do("POST", "/session.js", {}).status(), 405);
}

// Two kinds of refusal are kept apart. A wrong method, Origin, body type or size is turned away
// without touching the failure count; a body that does not hold exactly one valid ticket field
// gets 403 and counts as a failed sign-in.
TEST_F(UIServerTest, RefusesEveryRedemptionThatIsNotExactlyOneFreshTicket) {
  const std::string origin = ui->Origin();
  const http::Headers::Field form_type = {"Content-Type", "application/x-www-form-urlencoded"};
  struct Case {
    std::string what, method;
    std::vector<http::Headers::Field> headers;
    std::string body;  // "@" stands for a fresh ticket's text
    int status;
    bool counted;  // a refusal counted as a failed sign-in
  } cases[] = {
      {"GET", "GET", {{"Origin", origin}, form_type}, "ticket=@", 405, false},
      {"no Origin", "POST", {form_type}, "ticket=@", 403, false},
      {"localhost as Origin", "POST", {{"Origin", "http://localhost:4711"}, form_type}, "ticket=@", 403, false},
      {"JSON body", "POST", {{"Origin", origin}, {"Content-Type", "application/json"}}, "ticket=@", 415, false},
      {"513 bytes", "POST", {{"Origin", origin}, form_type}, "ticket=@&x=" + std::string(460, 'a'), 413, false},
      {"a second field", "POST", {{"Origin", origin}, form_type}, "ticket=@&x=1", 403, true},
      {"two tickets", "POST", {{"Origin", origin}, form_type}, "ticket=@&ticket=@", 403, true},
      {"no field", "POST", {{"Origin", origin}, form_type}, "", 403, true},
      {"a bad escape", "POST", {{"Origin", origin}, form_type}, "ticket=%zz", 403, true},
      {"an unknown ticket", "POST", {{"Origin", origin}, form_type}, "ticket=" + std::string(43, 'A'), 403, true},
  };
  int failures = 0;
  for (const auto& c : cases) {
    // A fresh ticket for each row, so that only the fault named in the row can be the cause of its
    // refusal.
    auto t = ui->Mint({1000, 1000, 1, 1});
    ASSERT_TRUE(IsOk(t));
    std::string body = c.body;
    // Starts over from the front after each replacement. It ends because base64url text never
    // contains "@". In the row with two tickets both places get the same text.
    for (size_t at = body.find('@'); at != std::string::npos; at = body.find('@')) body.replace(at, 1, t->ticket);
    // The parts already add up to 7 + 43 + 3 + 460 = 513 bytes; this pins the body at one byte
    // over kMaxTicketBody even if the ticket's length should change.
    if (c.what == "513 bytes") body.resize(513, 'a');
    auto w = Do(c.method, "/ui/session", c.headers, body);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(w.body(), "") << c.what;
    if (c.counted) ++failures;
    // The server's count runs from its start and is never reset here, so it is compared with a
    // running total.
    EXPECT_EQ(ui->Failures(), failures) << c.what;
    // A refusal must not use up the ticket, even when the body held its valid text, as in the rows
    // with a wrong Origin or type.
    EXPECT_FALSE(ui->Redeemed(t->ticket)) << c.what;
  }
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(ui->SessionCount(), 0u);

  // A ticket lives 60 seconds.
  auto late = ui->Mint({1000, 1000, 1, 1});
  ASSERT_TRUE(IsOk(late));
  // One second past kTicketLife. The clock is not set back, so the next ticket is minted at the
  // later time and has its own full 60 seconds.
  now += 61s;
  EXPECT_EQ(Do("POST", "/ui/session", {{"Origin", origin}, form_type}, "ticket=" + late->ticket).status(), 403);
  auto fresh = ui->Mint({1000, 1000, 1, 1});
  ASSERT_TRUE(IsOk(fresh));
  now += 60s;
  EXPECT_EQ(Do("POST", "/ui/session", {{"Origin", origin}, form_type}, "ticket=" + fresh->ticket).status(), 200)
      << "at exactly 60 seconds it still holds";
}

// Body types are compared without regard to case or parameters, so "Application/JSON;
// charset=utf-8" passes, while the "Bearer" scheme must be spelled exactly. An Origin may be
// absent on a GET but not on a POST.
TEST_F(UIServerTest, APICallsNeedTheirOriginBodyTypeAndALiveSession) {
  // All rows share this one session. Rows that succeed after refused ones therefore also show that
  // a refusal does not end it.
  const std::string token = Session();
  const std::string origin = ui->Origin();
  const http::Headers::Field json = {"Content-Type", "application/json"};
  struct Case {
    std::string what, method, path;
    std::vector<http::Headers::Field> headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET without Origin", "GET", "/v1/projects", {Bearer(token)}, "", 200},
      {"POST without Origin", "POST", "/v1/projects", {Bearer(token), json}, "{}", 403},
      {"POST from localhost",
       "POST",
       "/v1/projects",
       {Bearer(token), json, {"Origin", "http://localhost:4711"}},
       "{}",
       403},
      {"POST with a charset",
       "POST",
       "/v1/projects",
       {Bearer(token), {"Content-Type", "Application/JSON; charset=utf-8"}, {"Origin", origin}},
       "{}",
       200},
      {"a body without a type", "POST", "/v1/projects", {Bearer(token), {"Origin", origin}}, "{}", 415},
      {"an upload sent as JSON", "POST", "/v1/uploads", {Bearer(token), json, {"Origin", origin}}, "{}", 415},
      {"an upload as tar",
       "POST",
       "/v1/uploads",
       {Bearer(token), {"Content-Type", "application/x-tar"}, {"Origin", origin}},
       "tar",
       200},
      {"no bearer", "GET", "/v1/projects", {}, "", 401},
      {"lower-case scheme", "GET", "/v1/projects", {{"Authorization", "bearer " + token}}, "", 401},
      {"empty bearer", "GET", "/v1/projects", {{"Authorization", "Bearer "}}, "", 401},
      {"unknown token", "GET", "/v1/projects", {Bearer(std::string(43, 'x'))}, "", 401},
  };
  for (const auto& c : cases) {
    const int before = seen.calls;
    auto w = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(w.status(), c.status) << c.what;
    // Exactly one call for an accepted request and none for a refused one, so a check made after
    // forwarding would fail here.
    EXPECT_EQ(seen.calls - before, c.status == 200 ? 1 : 0) << c.what;
    if (c.status == 200) {
      // Looked at only on success, since after a refusal seen still holds the body of an earlier
      // call.
      EXPECT_EQ(seen.body, c.body) << c.what;
    }
  }
}

// A path under "/v1/machines/box" is judged by what follows the machine's name:
// "/v1/machines/box/v1/uploads/parts/u1/0" takes the same type as "/v1/uploads/parts/u1/0".
TEST_F(UIServerTest, BodyTypesFollowTheRouteAndTheForwardedInnerPath) {
  struct Case {
    std::string method, path, type, body;
    bool ok;
  } cases[] = {
      {"POST", "/v1/projects", "", "", true},
      {"POST", "/v1/projects", "application/json; charset=utf-8", "{}", true},
      {"POST", "/v1/projects", "", "{}", false},
      {"POST", "/v1/projects", "text/plain", "{}", false},
      {"POST", "/v1/uploads", "application/x-tar", "x", true},
      {"POST", "/v1/uploads", "application/json", "x", false},
      {"PUT", "/v1/uploads/parts/u1/0", "application/octet-stream", "x", true},
      {"PUT", "/v1/uploads/parts/u1/0", "application/json", "x", false},
      {"PUT", "/v1/machine-backups/a/b", "application/octet-stream", "x", true},
      {"PUT", "/v1/machines/box/v1/uploads/parts/u1/0", "application/octet-stream", "x", true},
      {"PUT", "/v1/machines/box/v1/uploads/parts/u1/0", "application/json", "x", false},
      {"POST", "/v1/machines/box/v1/projects", "application/json", "{}", true},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    // An empty type in a row means the field is left out, not sent empty.
    if (!c.type.empty()) r.headers.Set("Content-Type", c.type);
    // The function gets only the request, so this length is what tells it whether there is a body.
    // With length 0 the first row passes without a type.
    r.content_length = c.body.size();
    EXPECT_EQ(BodyTypeOK(r), c.ok) << c.method << " " << c.path << " " << c.type;
  }
}

TEST_F(UIServerTest, SessionsEndByIdlenessEvictionAndTheirOwnEnd) {
  // Sixteen sessions, the first used least recently.
  std::vector<std::string> tokens;
  // The clock moves between sign-ins so that no two sessions share a last-used time, which would
  // leave the choice of the oldest open.
  for (int i = 0; i < 16; ++i) {
    tokens.push_back(Session());
    now += 1s;
  }
  // Counting seconds from the first sign-in, sessions 1 to 15 are used at 16 to 30 and session 0
  // at 31. That leaves session 1, last used at 16, as the one to drop, although session 0 was made
  // first.
  for (int i = 1; i < 16; ++i) {
    ASSERT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[i])}).status(), 200);
    now += 1s;
  }
  ASSERT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[0])}).status(), 200);
  // Now the second is the oldest in use; the 17th sign-in drops it.
  tokens.push_back(Session());
  EXPECT_EQ(ui->SessionCount(), 16u);
  EXPECT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[1])}).status(), 401);
  EXPECT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[0])}).status(), 200);
  EXPECT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[16])}).status(), 200);

  // Twelve hours without use end a session; use keeps it.
  now += 12h;
  EXPECT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[16])}).status(), 200);
  now += 1s;
  EXPECT_EQ(Do("GET", "/v1/projects", {Bearer(tokens[0])}).status(), 401);
  EXPECT_EQ(ui->SessionCount(), 1u);
}

// Such a session is held to its own request by exact paths, not by a prefix:
// "/v1/oauth/requests/r1/other" is refused like another request's path. The 403 means the session
// is live but may not go there.
TEST_F(UIServerTest, AConnectPageSessionReachesItsOwnRequestUntilItsEnd) {
  ui->ClearSessions();
  auto made = ui->AddSession({1000, 1000, 0, 0}, "r1", now + 10min);
  ASSERT_TRUE(IsOk(made));
  const std::string origin = ui->Origin();
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/v1/oauth/requests/r1", 200},         {"POST", "/v1/oauth/requests/r1/approve", 200},
      {"POST", "/v1/oauth/requests/r1/refuse", 200}, {"GET", "/v1/oauth/requests/r2", 403},
      {"GET", "/v1/oauth/requests/r1/other", 403},   {"GET", "/v1/projects", 403},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.path, {Bearer(*made), {"Origin", origin}});
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
  }
  // Unlike the ticket and idle limits, which still hold at their exact moment, this end is already
  // over when the clock reaches it. The calls just made do not extend it, and the answer turns
  // from 403 or 200 to 401.
  now += 10min;
  EXPECT_EQ(Do("GET", "/v1/oauth/requests/r1", {Bearer(*made)}).status(), 401) << "its end is its end";
}

TEST_F(UIServerTest, FilesComeFromTheTreeOnly) {
  // The options carry only a pointer to the tree, so it is declared before the server and outlives
  // it.
  UIFiles tree;
  // Folders exist only through the paths below them, as "assets" does here. The entry "notes" has
  // no extension and is served without a Content-Type.
  tree.files = {{"index.html", "<p>app</p>"}, {"assets/app-1.js", "x()"}, {"assets/f.woff2", "w"}, {"notes", "n"}};
  UIOptions o;
  o.files = &tree;
  UIServer files(std::move(o), kPort);
  // Paths are tidied before the lookup and ".." stops at the root: "/../../assets/../index.html"
  // becomes "index.html", and "/../../etc/passwd" becomes "etc/passwd", which the tree does not
  // have. An empty type or cache means the field must be absent.
  struct Case {
    std::string method, target;
    int status;
    std::string body, type, cache;
  } cases[] = {
      {"GET", "/", 200, "<p>app</p>", "text/html; charset=utf-8", "no-store"},
      {"GET", "/index.html", 200, "<p>app</p>", "text/html; charset=utf-8", ""},
      {"GET", "/assets//./app-1.js", 200, "x()", "text/javascript; charset=utf-8", ""},
      {"GET", "/assets/f.woff2", 200, "w", "font/woff2", ""},
      {"GET", "/notes", 200, "n", "", ""},
      {"GET", "/../../assets/../index.html", 200, "<p>app</p>", "text/html; charset=utf-8", ""},
      {"GET", "/../../etc/passwd", 404, "", "", ""},
      {"GET", "/assets", 500, "", "", ""},
      {"GET", "/missing", 404, "", "", ""},
      {"HEAD", "/assets/app-1.js", 200, "", "text/javascript; charset=utf-8", ""},
      {"POST", "/index.html", 405, "", "", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.target = r.path = c.target;
    r.headers.Set("Host", "127.0.0.1:4711");
    MemExchange w;
    files.ServeHTTP(r, w);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.headers().Get("Cache-Control"), c.cache) << c.target;
  }

  // Without a built web app every page is the stub.
  bool built = false;
  // The embedded list depends on the build, so the test looks for any "app/" entry. With one
  // present it stops, since the built app's page text is not known here.
  for (size_t i = 0; i < kEmbeddedUICount; ++i) built |= std::string_view(kEmbeddedUI[i].path).starts_with("app/");
  if (built) return;
  auto stub = Do("GET", "/", {});
  EXPECT_EQ(stub.status(), 200);
  EXPECT_NE(stub.body().find("<title>Dashboard not built</title>"), std::string::npos) << stub.body();
  // The stub does not stand in for every path: a file it does not have is still 404, so a script
  // request never gets an HTML page.
  EXPECT_EQ(Do("GET", "/assets/index.js", {}).status(), 404);
}

}  // namespace
}  // namespace qv::daemon
