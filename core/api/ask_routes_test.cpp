/*
 * Tests the store of agent asks first, then the approval routes of a running test server. The
 * store tests file asks with Request and settle them with Decide, Sweep, EndMaster and Consume,
 * reading the results back with Get and List. The route tests file asks through the server, either
 * with AskAgent or with a DELETE that carries the ask-first header, answer them over POST and then
 * compare the work that ran with the audit lines. Time comes from a counter that the tests move by
 * hand, so a day's expiry takes no waiting.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "core/api/approvals.h"
#include "core/api/asks.h"
#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// The counter sits behind a shared pointer, so the store or server that was given Func sees each
// later Add. The start is a fixed number, which keeps the tests independent of the real date.
struct Clock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'800'000'000);
  // The returned function holds its own copy of the pointer rather than this, so it stays valid
  // even if it outlives the Clock.
  std::function<Time()> Func() const {
    auto s = secs;
    return [s] { return Time(std::chrono::seconds(s->load())); };
  }
  // Hours passed here convert to seconds without loss: hours(24) adds 86400.
  void Add(std::chrono::seconds d) { *secs += d.count(); }
};

// The kind decides how Request treats the ask: only the master kind makes one that EndMaster will
// end. The name becomes the ask's token and the fixed agent its agent.
Grant Token(std::string name, int64_t uid, std::string kind = "app") {
  Grant g;
  g.name = std::move(name);
  g.agent = "Claude";
  g.uid = uid;
  g.kind = std::move(kind);
  return g;
}

TEST(AsksStore, FilingSharesPendingAsksByActionAppAndTarget) {
  Clock clock;
  Asks s(clock.Func());
  auto a = s.Request("domain", "p1", "a.example.com", "Put", Token("t1", 1000), nullptr, nullptr);
  ASSERT_TRUE(a);
  // The second half of the pair tells a newly filed ask (true) from a shared one (false).
  EXPECT_TRUE(a->second);
  EXPECT_TRUE(AskIDOK(a->first.id)) << a->first.id;
  EXPECT_EQ(a->first.expires_at - a->first.created, std::chrono::hours(24));
  EXPECT_EQ(a->first.token, "t1");
  EXPECT_EQ(a->first.agent, "Claude");
  // Another caller asking the same gets the same ask.
  auto same = s.Request("domain", "p1", "a.example.com", "Put", Token("t2", 1001), nullptr, nullptr);
  // The second caller leaves no trace in the ask: it stays in the name of t1, and the work passed
  // with the later request is dropped.
  EXPECT_FALSE(same->second);
  EXPECT_EQ(same->first.id, a->first.id);
  // Each row changes just one part of the key, in turn the target, the app and the action, and one
  // difference is enough for a new ask.
  for (auto [action, app, target] : {std::tuple{"domain", "p1", "b.example.com"}, std::tuple{"domain", "p2", "a.example.com"},
                                     std::tuple{"domain_remove", "p1", "a.example.com"}}) {
    auto other = s.Request(action, app, target, "x", Token("t1", 1000), nullptr, nullptr);
    EXPECT_TRUE(other->second) << action << " " << app << " " << target;
  }
  // A decided ask is not shared: asking again files a new one.
  ASSERT_TRUE(s.Decide(a->first.id, false));
  // The refused ask is still in the store at this point. It is passed over because only pending
  // asks are matched.
  EXPECT_TRUE(s.Request("domain", "p1", "a.example.com", "Put", Token("t1", 1000), nullptr, nullptr)->second);
}

// Times are counted from the filing of a: b is filed at 1 h and approved, c at 1 h 1 s. The sweeps
// then run at 24 h, where a expires, and at 49 h 2 s, where all three are past their extra day.
TEST(AsksStore, SweepExpiresOnceThenForgets) {
  Clock clock;
  Asks s(clock.Func());
  int ran = 0;
  auto a = s.Request("delete", "p1", "", "Delete", Token("t1", 1000), [&](const base::Context&) {
    ++ran;
    return base::Ok();
  }, nullptr);
  clock.Add(std::chrono::hours(1));
  auto b = s.Request("delete", "p2", "", "Delete", Token("t1", 1000), nullptr, nullptr);
  ASSERT_TRUE(s.Decide(b->first.id, true));
  // Sweep returns only asks that it turned from pending to expired, so the approved b does not
  // show up.
  EXPECT_TRUE(s.Sweep().empty());

  // The list: pending first, then the rest, newest first within each.
  clock.Add(std::chrono::seconds(1));
  auto c = s.Request("delete", "p3", "", "Delete", Token("t1", 1000), nullptr, nullptr);
  auto list = s.List();
  ASSERT_EQ(list.size(), 3u);
  // Being pending outranks age: a was filed before b but comes ahead of it, since b is already
  // approved.
  EXPECT_EQ(list[0].id, c->first.id);
  EXPECT_EQ(list[1].id, a->first.id);
  EXPECT_EQ(list[2].id, b->first.id);

  clock.Add(std::chrono::hours(23) - std::chrono::seconds(1));  // a's expiry exactly
  auto gone = s.Sweep();
  // 1 h 1 s plus 23 h less 1 s is 24 h. An ask lives only while its expiry lies after the present
  // moment, so at equality it is already expired.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].view.id, a->first.id);
  EXPECT_EQ(gone[0].view.state, "expired");
  // Expiring clears the work before the copy is made, so whoever receives the swept ask cannot run
  // it.
  EXPECT_FALSE(gone[0].run);
  EXPECT_TRUE(s.Sweep().empty());
  // An expired ask that is still remembered answers with its own error, which differs from the one
  // for a forgotten id further down.
  auto d = s.Decide(a->first.id, true);
  EXPECT_TRUE(!d && base::Is(d.error(), ErrAskExpired));
  EXPECT_EQ(ran, 0);

  // A day after expiry an ask is forgotten, whatever its state.
  clock.Add(std::chrono::hours(25) + std::chrono::seconds(2));
  s.Sweep();
  // b expired at 25 h and is kept until 49 h, although it was approved at 1 h: the extra day
  // counts from the expiry, not from the decision.
  EXPECT_FALSE(s.Get(a->first.id));
  EXPECT_FALSE(s.Get(b->first.id));
  auto e = s.Decide(b->first.id, true);
  EXPECT_TRUE(!e && base::Is(e.error(), ErrApprovalGone));
}

TEST(AsksStore, DecideHandsOutTheWorkOnce) {
  Clock clock;
  Asks s(clock.Func());
  auto a = s.Request("delete", "p1", "", "Delete", Token("t1", 1000),
                     [](const base::Context&) { return base::Ok(); }, nullptr);
  auto first = s.Decide(a->first.id, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view.state, "approved");
  // The returned copy carries the work while the store's own entry has lost it. That split is what
  // keeps a second approval from running it again.
  EXPECT_TRUE(first->run);
  EXPECT_FALSE(s.Get(a->first.id)->run);
  // The second answer fails even when it agrees with the first, so repeating an approval is an
  // error and not a silent success.
  for (bool approve : {true, false}) {
    auto again = s.Decide(a->first.id, approve);
    EXPECT_TRUE(!again && base::Is(again.error(), ErrAskDecided));
  }
  // Unswept but past its time: expired, not approvable.
  auto b = s.Request("delete", "p2", "", "Delete", Token("t1", 1000), nullptr, nullptr);
  // No Sweep runs here, so the ask still says pending when Decide reads it. Decide has to compare
  // the time itself.
  clock.Add(std::chrono::hours(24));
  auto late = s.Decide(b->first.id, true);
  EXPECT_TRUE(!late && base::Is(late.error(), ErrAskExpired));
}

// An approved full-control ask works as a permit for one call: Consume must match token, action
// and target, and succeeds once.
TEST(AsksStore, FullControlAsksAreConsumedOnceAndEndWithTheirToken) {
  Clock clock;
  Asks s(clock.Func());
  Grant m = Token("root-token", 1000, "master");
  auto a = s.Request("show_recovery_key", "", "GET /v1/recovery-key", "Show", m,
                     [](const base::Context&) { return base::Ok(); }, nullptr);
  EXPECT_FALSE(s.Consume("root-token", "show_recovery_key", "GET /v1/recovery-key"));  // still pending
  ASSERT_TRUE(s.Decide(a->first.id, true));
  // A wrong token or a wrong target fails without using up the approval, which is why the exact
  // match two lines on still succeeds.
  EXPECT_FALSE(s.Consume("other", "show_recovery_key", "GET /v1/recovery-key"));
  EXPECT_FALSE(s.Consume("root-token", "show_recovery_key", "GET /v1/other"));
  EXPECT_TRUE(s.Consume("root-token", "show_recovery_key", "GET /v1/recovery-key"));
  EXPECT_FALSE(s.Consume("root-token", "show_recovery_key", "GET /v1/recovery-key"));

  // This ask holds a show function in place of work, so the test can see that ending it clears
  // that one too.
  auto p = s.Request("pair", "", "POST /v1/machines/code", "Pair", m, nullptr, [](const base::Context&) {
    return std::pair{200, Json{{"code", "x"}}};
  });
  // The token name is the same as above but the kind is app, which proves that EndMaster goes by
  // the kind as well as the name.
  auto app = s.Request("delete", "p1", "", "Delete", Token("root-token", 1000, "app"), nullptr, nullptr);
  s.EndMaster("root-token");
  auto ended = s.Get(p->first.id);
  EXPECT_EQ(ended->view.state, "expired");
  // Ending also marks the ask as used, so that an ask approved before the token ended can no
  // longer be consumed.
  EXPECT_TRUE(ended->used);
  EXPECT_FALSE(ended->show);
  EXPECT_EQ(s.Get(app->first.id)->view.state, "pending");  // not a full-control ask
}

TEST(AskText, SummariesAndWaitLines) {
  EXPECT_EQ(AskSummary("make_public", "Shop"), "Make the new app Shop public");
  EXPECT_EQ(AskSummary("delete", "Shop"), "Delete the app Shop and its data");
  EXPECT_EQ(AskDomainSummary("Shop", "shop.example.com"), "Put the app Shop on shop.example.com");
  EXPECT_EQ(AskDomainRemoveSummary("shop.example.com", "Shop", false), "Take shop.example.com off the app Shop");
  // The last argument says that this is the app's only address, and adds the clause that warns of
  // losing it.
  EXPECT_EQ(AskDomainRemoveSummary("shop.example.com", "Shop", true),
            "Take shop.example.com off the app Shop; Shop will have no public address after this");
  std::string id = "ask_0123456789abcdef0123";
  EXPECT_EQ(AskWaitLine("Shop goes public", Json{{"id", id}, {"approve_url", "https://d.example/#/approve/" + id}}),
            "Waiting for your OK before Shop goes public. Approve or refuse it at https://d.example/#/approve/" + id);
  // With an empty link the line falls back to the two commands, each with the full id.
  EXPECT_EQ(AskWaitLine("Shop goes public", Json{{"id", id}, {"approve_url", ""}}),
            "Waiting for your OK before Shop goes public. On the computer, run `quorvane approve " + id +
                "` (or `quorvane refuse " + id + "`).");
  // The failing ids are, in order, one with upper-case digits, one that is too short, one without
  // the prefix and one with 21 digits in place of 20.
  for (auto [s, ok] : {std::pair{id, true}, {"ask_0123456789ABCDEF0123", false}, {"ask_0123", false},
                       {"0123456789abcdef0123", false}, {id + "0", false}})
    EXPECT_EQ(AskIDOK(s), ok) << s;
}

// Adds to the fake backend what the ask routes look at: a switch for whether a token set the
// remote password, a single known app, and a record of deletions.
class MarkedBackend : public testing::FakeBackend, public RemoteMarker {
 public:
  bool by_token = false;
  std::vector<std::string> deleted;
  bool RemoteSetByToken() override { return by_token; }
  R<Project> GetProject(const Ctx&, const std::string& id) override {
    // Every id but p1 is unknown, which gives the delete test its 404 case.
    if (id != "p1") return ErrNotFound;
    return Project{.id = "p1", .name = "Shop", .app_tokens = 2};
  }
  R<std::string> DeleteProject(const Ctx&, const std::string& id) override {
    // Recording the id lets a test tell an ask that was only filed from a deletion that really
    // took place.
    deleted.push_back(id);
    return std::string();
  }
};

class AskRoutes : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Config c = BaseConfig(&backend);
    c.now = clock.Func();
    // The function reads base_url when it is called, so a test can set the address after SetUp has
    // started the server.
    c.approve_base = [this] { return base_url; };
    StartWith(c);
  }
  // Files a delete ask in the name of token "t-" plus the app, and returns its id, or an empty
  // string if filing failed. Its work only notes that it ran; the backend is not touched.
  std::string File(std::string app, int64_t uid) {
    auto rec = server->AskAgent("delete", app, "Delete the app " + app + " and its data",
                                [this, app](const base::Context& ctx) -> base::Status {
                                  ran.push_back(app);
                                  // Once set, the flag stays set, so one run under a cancelled
                                  // context is enough to show.
                                  cancelled_seen = cancelled_seen || ctx.Done();
                                  // The app named "bad" stands for work that fails after the
                                  // approval has been given.
                                  if (app == "bad") return base::New("boom");
                                  return base::Ok();
                                },
                                Token("t-" + app, uid));
    EXPECT_TRUE(rec);
    return rec ? (*rec)["id"].get<std::string>() : "";
  }
  MarkedBackend backend;
  Clock clock;
  std::string base_url;
  std::vector<std::string> ran;
  bool cancelled_seen = false;
};

TEST_F(AskRoutes, AnsweringChecksInOrder) {
  std::string mine = File("p1", 1000);
  std::string roots = File("p2", 0);
  // The uid is the right one, but the context also carries a token's grant. An agent must not be
  // able to approve its own request this way.
  auto granted = WithGrant(As(1000), Token("t", 1000));
  // Each row gives a caller, an ask id and the expected refusal. The row "not an ask id" cuts off
  // the first four characters, so the id loses its "ask_" and is answered like an unknown one.
  struct Row {
    std::string name;
    base::Context ctx;
    std::string id;
    bool by_token;
    int status;
    std::string err;
  } rows[] = {
      {"no identity", base::Context::Background(), mine, false, 403, "QV-MACHINE-003"},
      {"token caller", granted, mine, false, 403, "QV-MACHINE-003"},
      {"token session", As(1000, "token:t"), mine, false, 403, "QV-MACHINE-003"},
      {"online, password set by token", As(1000, "remote:s"), mine, true, 403, "QV-APPROVAL-008"},
      {"unknown", As(1000), "ask_00000000000000000000", false, 404, "QV-APPROVAL-005"},
      {"not an ask id", As(1000), mine.substr(4), false, 404, "QV-APPROVAL-005"},
      {"another user's", As(1001), mine, false, 403, "QV-MACHINE-003"},
      {"another user's, dashboard", As(1001, "ui:s"), mine, false, 403, "QV-MACHINE-003"},
      {"root's, by root", As(0), roots, false, 403, "QV-MACHINE-003"},
  };
  for (const auto& row : rows) {
    backend.by_token = row.by_token;
    // Refusing needs the same rights as approving, so both verbs must give the same status and
    // error id.
    for (std::string verb : {"approve", "refuse"}) {
      SCOPED_TRACE(row.name + " " + verb);
      MemExchange w = Call("POST", "/v1/approvals/" + row.id + "/" + verb, row.ctx);
      EXPECT_EQ(w.status(), row.status);
      EXPECT_EQ(w.id(), row.err);
    }
  }
  // None of the rejected calls ran any work, and none settled an ask, since the one filed by root
  // can still be approved below.
  EXPECT_TRUE(ran.empty());
  // Left on, the switch would turn the online call below into the 403 of the fourth row.
  backend.by_token = false;
  // Online, the owner answers any ask, root's too.
  MemExchange w = Call("POST", "/v1/approvals/" + roots + "/approve", As(1001, "remote:s"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.json()["state"], "approved");
  // Only p2 ran: approving one ask leaves the pending p1 alone.
  EXPECT_EQ(ran, std::vector<std::string>{"p2"});
}

TEST_F(AskRoutes, ApprovingRunsTheWorkOnceUncancelledAndAudits) {
  base_url = "https://dash.example";
  std::string id = File("p1", 1000);
  EXPECT_EQ(File("p1", 1001), id);  // the same request shares the ask

  // The caller's context is cancelled before the call starts, like a client that hangs up.
  // Approved work must still run under a context that is not cancelled.
  auto [ctx, cancel] = base::Context::WithCancel(As(1000));
  cancel();
  MemExchange w = Call("POST", "/v1/approvals/" + id + "/approve", ctx);
  ASSERT_EQ(w.status(), 200) << w.body();
  Json v = w.json();
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["state"], "approved");
  // A base address is set, yet the link is empty, because a decided ask has nothing left to
  // approve.
  EXPECT_EQ(v["approve_url"], "");
  EXPECT_EQ(ran, std::vector<std::string>{"p1"});
  EXPECT_FALSE(cancelled_seen);

  for (std::string verb : {"approve", "refuse"}) {
    MemExchange again = Call("POST", "/v1/approvals/" + id + "/" + verb, As(1000));
    EXPECT_EQ(again.status(), 409);
    EXPECT_EQ(again.id(), "QV-APPROVAL-007");
  }
  EXPECT_EQ(ran.size(), 1u);

  // A failing work is answered by the failure mapping and audited as such.
  std::string bad = File("bad", 1000);
  MemExchange failed = Call("POST", "/v1/approvals/" + bad + "/approve", As(1000, "ui:abc"));
  // The ask counts as approved although its work failed; the error reaches the caller as a 500.
  EXPECT_EQ(failed.status(), 500);
  std::string refused = File("p3", 1000);
  MemExchange r = Call("POST", "/v1/approvals/" + refused + "/refuse", As(1000));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.json()["state"], "refused");
  // The two runs are p1 and bad. The refused p3 adds none.
  EXPECT_EQ(ran.size(), 2u);

  std::vector<std::string> seen;
  for (const auto& l : AuditLines()) {
    if (!l.contains("approval")) continue;
    seen.push_back(l["action"].get<std::string>() + " " + l["asked"].get<std::string>() + " " +
                   l["project"].get<std::string>() + " " + l["via"].get<std::string>() + " " +
                   std::to_string(l["uid"].get<int64_t>()) + " " + l["result"].get<std::string>() + " " +
                   l["token_name"].get<std::string>());
  }
  // The shared second request for p1 left no line of its own. The via word follows the caller:
  // token for the request, socket for a plain local call and dashboard for a "ui:" session. A
  // failed run is still logged as approved, with the result error.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "agent_approval_requested delete p1 token 1000 ok t-p1",
                      "agent_approval_approved delete p1 socket 1000 ok t-p1",
                      "agent_approval_requested delete bad token 1000 ok t-bad",
                      "agent_approval_approved delete bad dashboard 1000 error t-bad",
                      "agent_approval_requested delete p3 token 1000 ok t-p3",
                      "agent_approval_refused delete p3 socket 1000 ok t-p3",
                  }));
}

TEST_F(AskRoutes, ListingAndExpiry) {
  base_url = "https://dash.example";
  std::string old = File("p1", 1000);
  // The five-second steps give the asks different creation times, so the order of the list is
  // fixed.
  clock.Add(std::chrono::seconds(5));
  std::string done = File("p2", 1000);
  ASSERT_EQ(Call("POST", "/v1/approvals/" + done + "/refuse", As(1000)).status(), 200);
  clock.Add(std::chrono::seconds(5));
  std::string fresh = File("p3", 1000);
  // This approval lives in the server's other store, and the list has to show both kinds together.
  auto owner = server->approvals().Request("", "frontdoor", "", "Sign in", nullptr);
  ASSERT_TRUE(owner);

  MemExchange w = Call("GET", "/v1/approvals", As(1000));
  ASSERT_EQ(w.status(), 200);
  Json list = w.json();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], owner->id);
  // A missing kind is how a client tells the owner's approval from an agent's ask.
  EXPECT_FALSE(list[0].contains("kind"));
  EXPECT_EQ(list[1]["id"], fresh);
  EXPECT_EQ(list[1]["approve_url"], "https://dash.example/#/approve/" + fresh);
  EXPECT_EQ(list[2]["id"], old);
  // The refused ask was filed after old but is listed behind it, since pending asks come first.
  EXPECT_EQ(list[3]["id"], done);
  EXPECT_EQ(list[3]["approve_url"], "");
  std::vector<std::string> keys;
  for (const auto& [k, _] : list[1].items()) keys.push_back(k);
  // The order of the keys is checked too. The app_tokens key is absent because its count is zero.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "action", "project", "summary", "token", "agent", "created",
                                            "expires_at", "state", "approve_url"}));

  MemExchange one = Call("GET", "/v1/approvals/" + fresh, As(1000));
  EXPECT_EQ(one.status(), 200);
  EXPECT_EQ(one.json()["summary"], "Delete the app p3 and its data");
  MemExchange own = Call("GET", "/v1/approvals/" + owner->id, As(1000));
  EXPECT_EQ(own.status(), 200);
  EXPECT_EQ(own.json()["state"], "pending");
  // Putting the prefix in front of an owner approval's id does not turn it into an ask.
  EXPECT_EQ(Call("GET", "/v1/approvals/ask_" + owner->id, As(1000)).id(), "QV-APPROVAL-005");
  EXPECT_TRUE(server->AskPending(fresh));

  // Past its day an ask expires: listed as such, answered 410, its work dropped.
  clock.Add(std::chrono::hours(24));
  // Old was filed at 0 s and fresh at 10 s, and the clock now stands at 24 h 10 s. So fresh is
  // exactly at its expiry and old is ten seconds past it.
  EXPECT_FALSE(server->AskPending(old));
  MemExchange late = Call("POST", "/v1/approvals/" + fresh + "/approve", As(1000));
  EXPECT_EQ(late.status(), 410);
  EXPECT_EQ(late.id(), "QV-APPROVAL-005");
  EXPECT_EQ(Call("GET", "/v1/approvals/" + old, As(1000)).json()["state"], "expired");
  EXPECT_TRUE(ran.empty());
  int expired = 0;
  for (const auto& l : AuditLines())
    if (l.value("action", "") == "agent_approval_expired") ++expired;
  // Old and fresh are each logged once, however many calls look at them afterwards. The refused
  // ask does not count as expired.
  EXPECT_EQ(expired, 2);
}

TEST_F(AskRoutes, AnAgentsDeleteWaitsForTheUsersOK) {
  http::Headers h;
  h.Set("X-Quorvane-Ask-First", "1");
  // The blanks around the name are deliberate: the ask must show it trimmed.
  h.Set("X-Quorvane-Agent", " Claude ");
  // An unknown app is answered at once with 404, so the user is not asked about something that
  // does not exist.
  EXPECT_EQ(Call("DELETE", "/v1/projects/p9", As(1000), "", h).status(), 404);
  MemExchange w = Call("DELETE", "/v1/projects/p1", As(1000), "", h);
  ASSERT_EQ(w.status(), 202) << w.body();
  Json ar = w.json()["approval_required"];
  EXPECT_EQ(ar["summary"], "Delete the app Shop and its data");
  std::string id = ar["id"];
  EXPECT_TRUE(backend.deleted.empty());
  Json view = Call("GET", "/v1/approvals/" + id, As(1000)).json();
  // The count comes from the backend's project record, not from the request.
  EXPECT_EQ(view["app_tokens"], 2);
  EXPECT_EQ(view["agent"], "Claude");
  // Repeating the DELETE while the ask is pending returns the same id, so an agent that retries
  // does not pile up asks.
  EXPECT_EQ(Call("DELETE", "/v1/projects/p1", As(1000), "", h).json()["approval_required"]["id"], id);
  ASSERT_EQ(Call("POST", "/v1/approvals/" + id + "/approve", As(1000)).status(), 200);
  EXPECT_EQ(backend.deleted, std::vector<std::string>{"p1"});

  // The calls read as what they came to: one failed, two only asked; only
  // the owner's yes deleted the app.
  std::vector<std::string> calls;
  for (const auto& l : AuditLines())
    if (l.value("action", "") == "agent_call") calls.push_back(std::to_string(l.value("status", 0)) + " " + l.value("result", ""));
  EXPECT_EQ(calls, (std::vector<std::string>{"404 error", "202 asked", "202 asked"}));
}

}  // namespace
}  // namespace qv::api
