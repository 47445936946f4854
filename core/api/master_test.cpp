/*
 * Tests the rules for full-control tokens, first on the route table alone and then through whole
 * requests to a server with a fake backend. The request tests build a caller whose grant has kind
 * "master" and differs only in ask_first, then compare the status, the error id and the backend
 * calls recorded. The recorded calls are what tells a request that ran from one that was only held
 * back. The last test also approves asks as a second caller and checks when the held call runs.
 */
#include "core/api/master.h"

#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api::testing {
namespace {

// The counts pin the whole table, so adding a route or changing its rule means updating them on
// purpose. The number of denied routes is not written down but follows from the table's size.
TEST(MasterRules, EveryRouteHasARule) {
  int allow = 0, ask = 0, deny = 0, optional = 0;
  for (const auto& row : Table()) {
    switch (MasterRuleOf(row.route)) {
      case MasterRule::kAllow: ++allow; break;
      case MasterRule::kAsk: ++ask; break;
      case MasterRule::kDeny: ++deny; break;
    }
    optional += MasterAskOptional(row.route) ? 1 : 0;
  }
  EXPECT_EQ(allow, 107);
  EXPECT_EQ(ask, 25);
  // Holds only if each row fell into one of the three cases above.
  EXPECT_EQ(deny + allow + ask, static_cast<int>(Table().size()));
  EXPECT_EQ(optional, 16);
  // A route that is not in the table must come out as denied, not allowed.
  EXPECT_EQ(MasterRuleOf(Route{"GET", "/v1/nothing"}), MasterRule::kDeny);
  EXPECT_FALSE(MasterAskOptional(Route{"GET", "/v1/status"})) << "only ask routes are optional";
}

TEST_F(ServerTest, FullControlTokensFollowTheirRules) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  auto as = [](bool ask_first) {
    // The kind "master" is what makes IsMaster true; without it MasterPolicy would let these
    // requests pass.
    return WithGrant(As(1000, "token:ops"), Grant{.name = "ops", .kind = "master", .ask_first = ask_first});
  };
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    bool ask_first;
    int status;
    // Left empty, the error id is not compared.
    std::string id;
    // The backend calls expected, in order; an empty list means the request must not have reached
    // the backend.
    std::vector<std::string> calls;
    std::string body = "";
  } cases[] = {
      {"allowed", "GET", "/v1/status", false, 200, "", {"Status"}},
      {"denied", "GET", "/v1/lan", false, 403, "QV-MACHINE-003", {}},
      {"denied, approval route", "POST", "/v1/approvals/a1/approve", false, 403, "QV-MACHINE-003", {}},
      // The route's own answer (no watch service here) shows it ran.
      {"optional ask, token that does not ask", "DELETE", "/v1/watch", false, 404, "QV-MACHINE-003", {}},
      {"optional ask, token that asks first", "DELETE", "/v1/watch", true, 202, "", {}},
      {"ask that is never optional", "POST", "/v1/machines/code", false, 202, "", {}},
      {"unknown provider, before any ask", "DELETE", "/v1/frontdoor/zzz", true, 404, "QV-MACHINE-003", {}},
      {"unknown alert kind", "PUT", "/v1/alerts/nope", true, 400, "QV-MACHINE-003", {}},
      // An e-mail body the route would refuse is refused before any ask.
      {"e-mail key with a blank", "PUT", "/v1/email", true, 400, "QV-MACHINE-003", {}, R"({"key":"re_a b"})"},
      {"e-mail with neither", "PUT", "/v1/email", true, 400, "QV-MACHINE-003", {}, "{}"},
      {"e-mail to two addresses", "PUT", "/v1/email", true, 422, "QV-EMAIL-005", {}, R"({"to":"a@b.com, c@d.com"})"},
      {"e-mail asked", "PUT", "/v1/email", true, 202, "", {}, R"({"to":"me@example.com"})"},
  };
  for (const auto& c : cases) {
    // The backend is shared by all cases, so its record is emptied before each one.
    b.calls.clear();
    MemExchange w = Call(c.method, c.target, as(c.ask_first), c.body);
    EXPECT_EQ(w.status(), c.status) << c.what << ": " << w.body();
    if (!c.id.empty()) {
      EXPECT_EQ(w.id(), c.id) << c.what;
    }
    EXPECT_EQ(b.calls, c.calls) << c.what;
  }

  // What is asked, and that a repeat waits on the same ask.
  struct Asked {
    // Each row is sent twice. The join row carries an escape character in its address, which must
    // be gone from the summary.
    const char* method;
    std::string target, body, summary;
  } asked[] = {
      {"DELETE", "/v1/watch", "", "Stop watching this machine from outside"},
      {"PUT", "/v1/alerts/disk", R"({"on":true})", "Email this machine's disk alerts again"},
      {"PUT", "/v1/alerts/crash", R"({"on":false})", "Stop emailing this machine's crash alerts"},
      {"POST", "/v1/machines/join", R"({"address":"https://b.example\u001b[2J"})",
       "Pair this machine with the one at https://b.example[2J"},
      {"DELETE", "/v1/frontdoor/edge", "", "Sign the Edge out of this machine"},
      {"GET", "/v1/recovery-key", "", "Show the recovery key to the token ops"},
  };
  for (const auto& a : asked) {
    // The token asks first here, so even routes where asking is optional answer 202.
    MemExchange w = Call(a.method, a.target, as(true), a.body);
    ASSERT_EQ(w.status(), 202) << a.target << ": " << w.body();
    EXPECT_EQ(w.json()["approval_required"]["summary"], a.summary) << a.target;
    MemExchange again = Call(a.method, a.target, as(true), a.body);
    // The same id twice shows that a repeated request joins the pending ask and does not file a
    // second one for the owner.
    EXPECT_EQ(again.json()["approval_required"]["id"], w.json()["approval_required"]["id"]) << a.target;
  }
  EXPECT_EQ(Call("PUT", "/v1/alerts/disk", as(true), "{}").status(), 400) << "the body must say on or off";
}

// A computer with one storage place and a recovery key, and whatever a
// handler reached.
class KeyedBackend : public FakeBackend {
 public:
  // The id must be "disk1", because the sentence for removing a place is only made when the
  // listing holds the id in the path.
  R<std::vector<Json>> Places(const Ctx&) override { return std::vector<Json>{Json{{"id", "disk1"}, {"name", "Disk"}}}; }
  St RemovePlace(const Ctx&, const std::string& id) override {
    calls.push_back("RemovePlace " + id);
    return base::Ok();
  }
  R<std::string> RecoveryKey(const Ctx&) override {
    calls.push_back("RecoveryKey");
    return std::string("key-1234");
  }
};

// Follows three ways to the backend: at once, by the owner's approval, and by a repeated call
// after the approval.
TEST_F(ServerTest, FullControlCallsRunOnceTheyAreLetThrough) {
  KeyedBackend b;
  StartWith(BaseConfig(&b));
  auto as = [](bool ask_first) {
    return WithGrant(As(1000, "token:ops"), Grant{.name = "ops", .kind = "master", .ask_first = ask_first});
  };
  auto approve = [&](const MemExchange& asked) {
    std::string id = asked.json()["approval_required"]["id"].get<std::string>();
    // The approver has another uid and session and no full-control grant; the token itself is
    // denied the approval routes.
    return Call("POST", "/v1/approvals/" + id + "/approve", As(1001, "remote:s"));
  };

  // Asking is optional here and this token does not ask: it runs at once.
  MemExchange now = Call("DELETE", "/v1/places/disk1", as(false));
  EXPECT_EQ(now.status(), 204) << now.body();
  // One entry shows that the call ran, and only once.
  EXPECT_EQ(b.calls, std::vector<std::string>{"RemovePlace disk1"});

  // A token that asks first: the owner's OK replays the call, which runs.
  b.calls.clear();
  MemExchange asked = Call("DELETE", "/v1/places/disk1", as(true));
  ASSERT_EQ(asked.status(), 202) << asked.body();
  EXPECT_TRUE(b.calls.empty()) << "nothing removed before the OK";
  MemExchange ok = approve(asked);
  EXPECT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(ok.json()["state"], "approved");
  // The token sent nothing more: approving alone replayed the held call.
  EXPECT_EQ(b.calls, std::vector<std::string>{"RemovePlace disk1"});

  // The recovery key: the OK is spent by the same call from the token,
  // which then sees the key, once.
  b.calls.clear();
  MemExchange key = Call("GET", "/v1/recovery-key", as(true));
  ASSERT_EQ(key.status(), 202) << key.body();
  EXPECT_EQ(approve(key).status(), 200);
  // If approving replayed this call as it does the others, the key would be read here, in the
  // approver's request.
  EXPECT_TRUE(b.calls.empty()) << "approving alone shows nothing";
  MemExchange shown = Call("GET", "/v1/recovery-key", as(true));
  EXPECT_EQ(shown.status(), 200) << shown.body();
  EXPECT_EQ(shown.json()["key"], "key-1234");
  EXPECT_EQ(b.calls, std::vector<std::string>{"RecoveryKey"});
  // The second call used up the approval, so a third files a new ask and waits again.
  EXPECT_EQ(Call("GET", "/v1/recovery-key", as(true)).status(), 202) << "the OK is spent";
}

}  // namespace
}  // namespace qv::api::testing
