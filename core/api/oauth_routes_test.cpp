/*
 * Drives the three consent routes and AuditGrant through a test server, with a fake consent part
 * behind them that records what reaches it and answers with fixed JSON or a chosen error. The
 * route tables pair a request with its status, its error id and the call expected at the fake,
 * left empty where the route must refuse first. The fixture wires the fakes into the config before
 * the server starts; a test then sets the fake's error or the password marker it needs.
 */
#include <gtest/gtest.h>

#include "core/api/oauth.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;
using testing::RouteCase;

// Just long enough for OAuthRequestIDOK: 32 digits after the prefix, and 'a' is a lower-case hex
// digit.
const std::string kID = "oar_" + std::string(32, 'a');

// Each operation records its call before it looks at fail, so a call that ends in an error still
// counts as having reached the consent.
class FakeConsent : public OAuthConsent {
 public:
  // Borrowed from the fixture and used without a null check, so it must be set before the first
  // request.
  std::vector<std::string>* calls = nullptr;
  base::Err fail;  // answered by every operation when set
  Json last_choice;
  R<Json> OAuthRequest(const Ctx&, const std::string& id, const std::string& session) override {
    calls->push_back("OAuthRequest " + id + " " + session);
    if (fail) return fail;
    return Json{{"client_name", "Claude"}, {"scope", "deploy"}};
  }
  R<Json> ApproveOAuth(const Ctx&, const std::string& id, const std::string& session, const Cred& cred,
                       const Json& in) override {
    calls->push_back("ApproveOAuth " + id + " " + session + " uid " + std::to_string(cred.uid));
    // Kept so a test can see what the route passed on after decoding the body and encoding it
    // again.
    last_choice = in;
    if (fail) return fail;
    return Json{{"redirect", "https://app.example/cb?code=c"}};
  }
  R<Json> RefuseOAuth(const Ctx&, const std::string& id, const std::string& session) override {
    calls->push_back("RefuseOAuth " + id + " " + session);
    if (fail) return fail;
    return Json{{"redirect", "https://app.example/cb?error=access_denied"}};
  }
};

// One object is both the backend and the RemoteMarker that PasswordByToken asks for. With by_token
// false, online sessions may approve and refuse.
class Marker : public testing::FakeBackend, public RemoteMarker {
 public:
  bool by_token = false;
  bool RemoteSetByToken() override { return by_token; }
};

class OAuthRoutesTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The fakes must be complete before StartWith, since the routes find the consent through the
    // config the server is started with.
    consent.calls = &calls;
    Config c = BaseConfig(&b);
    c.oauth = &consent;
    // AuditGrant takes its time from this clock.
    c.now = [] { return std::chrono::system_clock::now(); };
    StartWith(c);
  }
  Marker b;
  FakeConsent consent;
  std::vector<std::string> calls;
};

// A choice that passes every check on the body, for rows that test something else.
const char* kChoice = R"({"scope":"deploy","expires":"7d","name":"my-agent"})";

// A caller needs both a dashboard session, local or online, and no grant. A malformed id gets the
// same 404 as a request that is gone, so the answer doesn't tell the two apart.
TEST_F(OAuthRoutesTest, OnlyADashboardSessionWithoutAGrantReachesTheConsent) {
  auto ui = As(1000, "ui:0a0b0c0d");
  auto remote = As(1000, "remote:01020304");
  auto token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin", .name = "ci"});
  // The session name alone would pass as the local dashboard; only the grant it carries makes
  // ConsentCaller refuse it.
  auto master_ui = WithGrant(As(1000, "ui:0a0b0c0d"), Grant{.name = "m", .kind = "master"});
  std::string get = "/v1/oauth/requests/" + kID;
  std::string approve = get + "/approve", refuse = get + "/refuse";
  const RouteCase cases[] = {
      {"the socket itself", "GET", get, As(1000), "", 403, "QV-MACHINE-003", ""},
      {"a token", "GET", get, token, "", 403, "QV-MACHINE-003", ""},
      {"a dashboard session carrying a grant", "GET", get, master_ui, "", 403, "QV-MACHINE-003", ""},
      {"a paired machine", "POST", refuse, As(1000, "machine:den"), "", 403, "QV-MACHINE-003", ""},
      {"the local dashboard", "GET", get, ui, "", 200, "", "OAuthRequest " + kID + " ui:0a0b0c0d"},
      {"the owner online", "GET", get, remote, "", 200, "", "OAuthRequest " + kID + " remote:01020304"},
      {"31 hex digits", "GET", "/v1/oauth/requests/oar_" + std::string(31, 'a'), ui, "", 404, "QV-OAUTH-001", ""},
      {"capitals", "GET", "/v1/oauth/requests/oar_" + std::string(32, 'A'), ui, "", 404, "QV-OAUTH-001", ""},
      {"approve", "POST", approve, ui, kChoice, 200, "", "ApproveOAuth " + kID + " ui:0a0b0c0d uid 1000"},
      {"approve with a bad id", "POST", "/v1/oauth/requests/oar_x/approve", ui, kChoice, 404, "QV-OAUTH-001", ""},
      {"refuse", "POST", refuse, remote, "", 200, "", "RefuseOAuth " + kID + " remote:01020304"},
  };
  CheckRoutes(calls, cases);
}

// The rows use a well-formed id, so a refusal here comes from the choice or the caller. The root
// row sends a valid choice because the uid is checked after the body.
TEST_F(OAuthRoutesTest, ApprovalChecksTheChoiceBeforeAskingTheConsent) {
  auto ui = As(1000, "ui:0a0b0c0d");
  std::string approve = "/v1/oauth/requests/" + kID + "/approve";
  // The route accepts up to 20 apps, so 21 is the smallest list it refuses: "a0" to "a20".
  std::string apps21 = "[";
  for (int i = 0; i < 21; ++i) apps21 += std::string(i ? "," : "") + "\"a" + std::to_string(i) + "\"";
  apps21 += "]";
  const RouteCase cases[] = {
      {"not JSON", "POST", approve, ui, "{", 400, "QV-MACHINE-003", ""},
      {"a bad name", "POST", approve, ui, R"({"scope":"read","expires":"1d","name":"my agent"})", 400,
       "QV-TOKENS-005", ""},
      {"an empty name", "POST", approve, ui, R"({"scope":"read","expires":"1d","name":""})", 400, "QV-TOKENS-005",
       ""},
      {"never", "POST", approve, ui, R"({"scope":"read","expires":"never","name":"a"})", 400, "QV-MACHINE-003", ""},
      {"the app scope full", "POST", approve, ui, R"({"scope":"full","expires":"1d","name":"a"})", 400,
       "QV-MACHINE-003", ""},
      {"21 apps", "POST", approve, ui, R"({"scope":"read","expires":"1d","name":"a","apps":)" + apps21 + "}", 400,
       "QV-MACHINE-003", ""},
      {"root", "POST", approve, As(0, "ui:0a0b0c0d"), kChoice, 403, "QV-TOKENS-006", ""},
      {"no scope goes on", "POST", approve, ui, R"({"expires":"90d","name":"a","full_control":true})", 200, "",
       "ApproveOAuth " + kID + " ui:0a0b0c0d uid 1000"},
  };
  CheckRoutes(calls, cases);
  // Only the last row gets as far as ApproveOAuth, so last_choice is that row's. The default of
  // false makes the check fail if the flag was lost on the way.
  EXPECT_EQ(consent.last_choice.value("full_control", false), true) << consent.last_choice.dump();
  EXPECT_EQ(consent.last_choice.value("expires", ""), "90d");
}

// The first three errors are matched by OAuthFail itself, the others go through the server's Fail.
// The wrapped one shows that the match looks inside a wrapped error instead of comparing the outer
// one.
TEST_F(OAuthRoutesTest, TheConsentsErrorsAreMapped) {
  auto ui = As(1000, "ui:0a0b0c0d");
  std::string get = "/v1/oauth/requests/" + kID;
  struct {
    const char* what;
    base::Err err;
    int status;
    const char* id;
  } cases[] = {
      {"gone", base::Wrap(ErrOAuthGone, "x"), 404, "QV-OAUTH-001"},
      {"not yours", ErrOAuthNotYours, 403, "QV-OAUTH-001"},
      {"not the admin", ErrOAuthAdmin, 403, "QV-TOKENS-022"},
      {"bad request", ErrBadRequest, 400, "QV-MACHINE-003"},
      {"catalogued", base::Err::Make<errors::Error>(*errors::New("QV-TOKENS-004")), 422, "QV-TOKENS-004"},
      {"anything else", base::New("disk on fire"), 500, "QV-MACHINE-004"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Stays set for all three routes of this round, so reading, approving and refusing must map an
    // error alike.
    consent.fail = k.err;
    // The approval needs a valid choice: with an empty body it would be refused before the fake
    // could answer with the error.
    for (auto [method, target, body] : {std::tuple{"GET", get, ""}, std::tuple{"POST", get + "/approve", kChoice},
                                        std::tuple{"POST", get + "/refuse", ""}}) {
      MemExchange w = Call(method, target, ui, body);
      EXPECT_EQ(w.status(), k.status) << target << " " << w.body();
      EXPECT_EQ(w.id(), k.id) << target;
    }
  }
  // hRefuseOAuth returns on the error before it builds its line, and the other two handlers write
  // none themselves.
  EXPECT_TRUE(AuditLines().empty()) << "a failed refusal writes no audit line";
}

// The marker blocks approving and refusing from a remote session only. Reading never asks for it,
// and a local session is let through before it is looked at.
TEST_F(OAuthRoutesTest, AnOnlinePasswordSetByATokenMayNotAnswer) {
  b.by_token = true;
  auto remote = As(1000, "remote:01020304");
  std::string get = "/v1/oauth/requests/" + kID;
  const RouteCase cases[] = {
      {"approve online", "POST", get + "/approve", remote, kChoice, 403, "QV-APPROVAL-008", ""},
      {"refuse online", "POST", get + "/refuse", remote, "", 403, "QV-APPROVAL-008", ""},
      {"reading still works", "GET", get, remote, "", 200, "", "OAuthRequest " + kID + " remote:01020304"},
      {"the local dashboard answers", "POST", get + "/refuse", As(1000, "ui:0a0b0c0d"), "", 200, "",
       "RefuseOAuth " + kID + " ui:0a0b0c0d"},
  };
  CheckRoutes(calls, cases);
}

// The first line comes from the refuse route, the second from AuditGrant, called directly because
// the fake consent doesn't write one.
TEST_F(OAuthRoutesTest, ARefusalAndAGrantAreAudited) {
  MemExchange w = Call("POST", "/v1/oauth/requests/" + kID + "/refuse", As(1000, "ui:0a0b0c0d"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.json().value("redirect", ""), "https://app.example/cb?error=access_denied");
  AuditGrant(*server, GrantChange{.parent = "laptop",
                                  .action = "oauth_grant_create",
                                  .name = "claude",
                                  .client = "Claude\x01 Code",
                                  .client_id = "https://claude.example/client.json",
                                  .grant = "deploy 30d",
                                  .session = "ui:0a0b0c0d",
                                  .cred = Cred{.uid = 1000, .gid = 1000, .pid = 77}});
  auto lines = AuditLines();
  // Must stop the test on a mismatch, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("action", ""), "oauth_refused");
  EXPECT_EQ(lines[0].value("via", ""), "dashboard");
  EXPECT_EQ(lines[0].value("session", ""), "ui:0a0b0c0d");
  EXPECT_EQ(lines[0].value("auth", ""), "oauth");
  EXPECT_EQ(lines[0].value("uid", 0), 1000);
  // The route sets the pid to 0 itself; the default of -1 tells a missing key from a real 0.
  EXPECT_EQ(lines[0].value("pid", -1), 0) << lines[0].dump();
  EXPECT_EQ(lines[1].value("action", ""), "oauth_grant_create");
  EXPECT_EQ(lines[1].value("token_name", ""), "claude");
  EXPECT_EQ(lines[1].value("token_grant", ""), "deploy 30d");
  // AgentName drops the \x01 control character and keeps the space after it.
  EXPECT_EQ(lines[1].value("client", ""), "Claude Code") << "the name is cleaned";
  // The client's id is stored under "host", also passed through AgentName.
  EXPECT_EQ(lines[1].value("host", ""), "https://claude.example/client.json");
  EXPECT_EQ(lines[1].value("parent", ""), "laptop");
  EXPECT_EQ(lines[1].value("via", ""), "oauth");
}

}  // namespace
}  // namespace qv::api
