/*
 * Tests how a client cleans and types what a server sends back, first with functions that work on
 * plain strings and then with whole calls. Most calls go to a TLS server on loopback that gives a
 * canned reply and records its requests, so a test can check both what was sent and what the
 * caller got. The rest use the forward road, where the client goes through a unix socket and no
 * remote is named. Failures come back as a base::Err, and base::As looks inside it for a typed
 * error, giving null when there is none.
 */
#include "core/remotes/remotes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/remotes/catalogue.h"
#include "core/remotes/tls_test_server.h"

namespace qv::remotes {
namespace {

using testing::Reply;
using testing::Seen;
using testing::TLSServer;

// An escape sequence loses just its ESC byte, so "[31m" stays as plain text; a tab is kept while
// line feed and carriage return go. The input cut off inside a three-byte character gives two
// replacement characters, one for each byte left over (e2 and 82).
TEST(Printable, DropsControlsKeepsTextAndReplacesBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tkept", "tab\tkept"},
      {"line\nfeed\r\n", "linefeed"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"c1 \xc2\x9b here", "c1  here"},  // U+009B
      {"del\x7f", "del"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      {"nul\0x", "nulx"},
  };
  // A literal turned into a std::string ends at its first NUL, so the row above holds just "nul".
  // The explicit length of 5 brings back the NUL and the x.
  cases[9].in = std::string("nul\0x", 5);
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

// Where the body has no JSON sentence, the text comes from the status: 302 gives its standard
// reason, 524 has a sentence of its own, and 599, which has no reason phrase, gives the bare
// number. A 409 whose notice_required is null counts as a plain refusal.
TEST(RefusalOf, AnswersBecomeTypedErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want_text;
  } cases[] = {
      {302, "<html>moved</html>", "The server answered 302 Found."},
      {301, "", "The server answered 301 Moved Permanently."},
      {502, "<html>bad gateway</html>", "The server answered 502 Bad Gateway."},
      {524, "<html>cf</html>",
       "A timeout in front of the server: it didn't answer in time, so whatever stands in front of it (such as "
       "Cloudflare) gave up waiting. Try again."},
      {599, "", "The server answered 599."},
      {403, R"({"sentence":"no \u001b[31mway"})", "no [31mway"},
      {409, R"({"notice_required":null,"sentence":"taken"})", "taken"},
  };
  for (const auto& c : cases) {
    base::Err e = Client::RefusalOf(c.status, c.body);
    const auto* r = base::As<Refusal>(e);
    ASSERT_NE(r, nullptr) << c.status;
    EXPECT_EQ(r->Status(), c.status);
    EXPECT_EQ(r->Sentence(), c.want_text);
  }
}

// The id in the body makes this an errors::Error and not a Refusal. The sentence loses its ESC,
// but the log line in the evidence keeps it.
TEST(RefusalOf, CataloguedBodyKeepsItsRecordAndLosesOnlyControls) {
  std::string body =
      R"({"id":"QV-REMOTE-004","category":"REMOTE","step":"machine","sentence":"too \u001bold","evidence":{"log_lines":["a\u001bb"]}})";
  base::Err e = Client::RefusalOf(400, body);
  const auto* ce = base::As<errors::Error>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->id, "QV-REMOTE-004");
  EXPECT_EQ(ce->sentence, "too old");
  // The literal is split because a hex escape takes in every hex digit after it: written as one
  // piece, the final b would become part of the escape.
  EXPECT_EQ(ce->evidence.log_lines, std::vector<std::string>{"a\x1b" "b"});
}

class HTTPSTest : public ::testing::Test {
 protected:
  testing::Cert cert = testing::MakeCert();
  // Members are initialised in the order they are declared, so cert has to stand before the
  // transport that is built to trust it.
  std::shared_ptr<Transport> trusting = NewHTTPSTransport({cert.cert_pem});

  Client Named(const TLSServer& srv, std::string token = "tok-1") {
    auto c = Client::New(Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), token}, trusting);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

// Both replies name 1.0.16 to a client at 1.0.15, yet told ends with one entry: the callback runs
// for the first call and is not repeated for the second.
TEST_F(HTTPSTest, CallCarriesTokenVersionAndJSONHeaders) {
  TLSServer srv(cert, [](const Seen&) {
    return Reply{200, {{"X-Quorvane-Version", "1.0.16"}}, R"({"projects":[{"id":"a"}]})"};
  });
  Version = "1.0.15";
  Client c = Named(srv);
  std::vector<std::string> told;
  c.OnNewer([&](const std::string& v) { told.push_back(v); });
  base::json::Value in = {{"name", "x"}}, out;
  ASSERT_TRUE(c.Do("POST", "projects", &in, &out)) << "first call";
  ASSERT_TRUE(c.Do("GET", "projects", nullptr, &out));
  // Both requests are already recorded, so the client header checked below still reads 1.0.15.
  Version = "dev";
  EXPECT_EQ(out["projects"][0]["id"], "a");
  EXPECT_EQ(told, std::vector<std::string>{"1.0.16"});
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/projects");
  EXPECT_EQ(seen[0].body, R"({"name":"x"})");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[0].headers["x-quorvane-client"], "1.0.15");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
}

TEST_F(HTTPSTest, RedirectIsAnAnswerNotFollowed) {
  TLSServer srv(cert, [](const Seen&) {
    // The Location points at a port where this test runs no server. A client that followed it
    // would end with a connection error and not with the 302 itself.
    return Reply{302, {{"Location", "https://127.0.0.1:1/v1/projects"}}, "<a>moved</a>"};
  });
  Client c = Named(srv);
  base::json::Value out;
  base::Status st = c.Do("GET", "projects", nullptr, &out);
  ASSERT_FALSE(st);
  const auto* r = base::As<Refusal>(st.error());
  ASSERT_NE(r, nullptr) << st.error().Message();
  EXPECT_EQ(r->Sentence(), "The server answered 302 Found.");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(HTTPSTest, RefusalBodyBecomesTheCataloguedError) {
  TLSServer srv(cert, [](const Seen&) {
    return Reply{426, {}, R"({"id":"QV-REMOTE-004","sentence":"Update \u001b[2Jnow","evidence":{"log_lines":["x"]}})"};
  });
  Client c = Named(srv);
  base::Status st = c.Do("GET", "status", nullptr, nullptr);
  ASSERT_FALSE(st);
  const auto* ce = base::As<errors::Error>(st.error());
  ASSERT_NE(ce, nullptr) << st.error().Message();
  EXPECT_EQ(ce->id, "QV-REMOTE-004");
  EXPECT_EQ(ce->sentence, "Update [2Jnow");
}

// The third row carries both special answers at once, and the notice wins: no ExistsError is found
// although exists is present. The second row also shows control characters being dropped from the
// name and the sentence.
TEST_F(HTTPSTest, NoticeAndExistsAnswersOf409) {
  struct Case {
    std::string body;
    bool notice, exists;
  } cases[] = {
      {R"({"notice_required":{"version":3,"text":"Read me","name":"shop"}})", true, false},
      {R"({"id":"QV-MACHINE-020","sentence":"there \u001b","exists":{"project":"p1","name":"shop\n","address":""}})",
       false, true},
      {R"({"notice_required":{"version":3,"text":"t"},"id":"QV-MACHINE-020","sentence":"s","exists":{}})", true,
       false},
  };
  for (const auto& c : cases) {
    // The server and its client live for one row. The handler holds c by reference, which is fine
    // because the row outlives both.
    TLSServer srv(cert, [&](const Seen&) { return Reply{409, {}, c.body}; });
    Client cl = Named(srv);
    base::Status st = cl.Do("POST", "projects", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(base::As<NoticeRequired>(st.error()) != nullptr, c.notice) << c.body;
    const auto* x = base::As<ExistsError>(st.error());
    EXPECT_EQ(x != nullptr, c.exists) << c.body;
    if (x) {
      EXPECT_EQ(x->name, "shop");
      EXPECT_EQ(x->Error().sentence, "there ");
      EXPECT_NE(base::As<errors::Error>(st.error()), nullptr) << "unwraps to its error";
    }
  }
}

TEST_F(HTTPSTest, ServerWithUntrustedCertificateIsUnreachable) {
  TLSServer srv(cert, [](const Seen&) { return Reply{200, {}, "{}"}; });
  // Named would bring the transport that trusts cert, so the client is built by hand with nullptr
  // and gets one that was never given this certificate. The handler would answer 200, so the
  // failure has to come from the TLS check.
  auto c = Client::New(Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "t"}, nullptr);
  ASSERT_TRUE(c);
  base::Status st = c->Do("GET", "projects", nullptr, nullptr);
  ASSERT_FALSE(st);
  const auto* ce = base::As<errors::Error>(st.error());
  ASSERT_NE(ce, nullptr) << st.error().Message();
  EXPECT_EQ(ce->id, "QV-REMOTE-002");
  ASSERT_EQ(ce->evidence.log_lines.size(), 1u);
  EXPECT_NE(ce->evidence.log_lines[0].find("tls"), std::string::npos) << ce->evidence.log_lines[0];
  EXPECT_TRUE(srv.Requests().empty()) << "no request may reach a server that failed the check";
}

TEST_F(HTTPSTest, EmptySuccessLeavesTheTargetAlone) {
  TLSServer srv(cert, [](const Seen&) { return Reply{204, {}, ""}; });
  Client c = Named(srv);
  // A 204 has no body to parse. If the client stored an empty value instead of leaving out alone,
  // kept would be gone.
  base::json::Value out = {{"kept", true}};
  ASSERT_TRUE(c.Do("DELETE", "projects/x", nullptr, &out));
  EXPECT_EQ(out["kept"], true);
}

TEST(Client, ForwardRoadMapsFailuresThroughDown) {
  auto down = [](const base::Err& e) { return base::New("down: " + e.Message()); };
  // Nothing listens at this path, so connecting fails and the transport's error is passed to down,
  // whose result is what the caller sees.
  Client c = Client::NewForward("http://qvd/v1/machines/m1", NewUnixTransport("/nonexistent/qv.sock"), down);
  base::Status st = c.Do("GET", "status", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("down: ", 0), 0u) << st.error().Message();
}

TEST(VersionOlder, DottedNumbersOnly) {
  EXPECT_TRUE(VersionOlder("1.0.15", "1.0.16"));
  EXPECT_TRUE(VersionOlder("v1.0", "1.0.1"));
  EXPECT_FALSE(VersionOlder("1.0.15", "1.0.15.0"));
  EXPECT_FALSE(VersionOlder("dev", "9.9"));
  EXPECT_FALSE(VersionOlder("1.0", "2"));
  EXPECT_FALSE(VersionOlder("1.2", "1.10-beta"));
}

}  // namespace
}  // namespace qv::remotes

#include "base/http/server.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

// The base address has a path already and the client adds /v1/ and the call's own path to it,
// hence the second v1 in the target. An Accept given through WithHeaders loses to the client's
// own, while X-Agent passes through.
TEST(Client, ForwardRoadSendsNoTokenThroughTheSocket) {
  qv::testing::TempDir tmp("qv-fwd");
  // The handler refers to seen and mu, so both are declared before srv and outlive it.
  std::vector<http::Request> seen;
  std::mutex mu;
  http::ServerOptions o;
  o.handler = [&](const http::Request& r) {
    std::lock_guard l(mu);
    seen.push_back(r);
    http::Response resp;
    resp.body = R"({"ok":true})";
    return resp;
  };
  auto srv = http::Server::Start(std::move(o));
  ASSERT_TRUE(srv);
  ASSERT_TRUE((*srv)->ListenUnix(tmp / "d.sock"));
  Client c = Client::NewForward("http://qvd/v1/machines/m1", NewUnixTransport(tmp / "d.sock"), nullptr);
  base::json::Value out;
  ASSERT_TRUE(c.WithHeaders({{"Accept", "text/html"}, {"X-Agent", "a1"}}).Do("GET", "projects?x=1", nullptr, &out));
  EXPECT_EQ(out["ok"], true);
  (void)(*srv)->Close(base::Context::Background());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/machines/m1/v1/projects?x=1");
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_FALSE(seen[0].headers.Has("X-Quorvane-Client"));
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("X-Agent"), "a1");
}

}  // namespace
}  // namespace qv::remotes
