/*
 * Drives the token store through its public calls to create, authenticate, list and revoke, then
 * reads the raw stored text to see what was really kept. The fixture owns the secrets store and a
 * clock that moves when a test adds to it, so expiry needs no waiting. Building a new store over
 * the same secrets plays a restart, and is also how hand-written records get loaded. The later
 * tests add connected apps, which share names and limits with the tokens but are stored under a
 * key of their own.
 */
#include "qvd/tokens/tokens.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::tokens {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;

// Turns an error into one string the tables can compare: a catalogue error gives its id, two API
// errors give fixed words. Anything else gives its message, so a failed comparison still prints
// what went wrong.
std::string IDOf(const base::Err& e) {
  if (const auto* c = base::As<errors::Error>(e)) return c->id;
  if (base::Is(e, api::ErrBadRequest)) return "bad request";
  if (base::Is(e, api::ErrNotFound)) return "not found";
  return e.Message();
}

// Member order matters here. The store holds a raw pointer to the secrets, which live in the
// directory, so they are declared dir, secrets, store and destroyed in reverse. The clock's
// initialiser also runs before the constructor body builds the store.
class TokensTest : public ::testing::Test {
 protected:
  TokensTest() {
    auto s = keys::Open(dir / "secrets");
    EXPECT_TRUE(IsOk(s));
    secrets = std::move(*s);
    store = MakeStore();
  }
  // Hands over callbacks that capture the fixture, so a later change to now is seen at once by a
  // store already built. Assigning the result to store discards whatever the old one held in
  // memory and leaves the secrets as they were.
  std::unique_ptr<Store> MakeStore() {
    Options o;
    o.secrets = secrets.get();
    o.now = [this] { return now; };
    o.revoked = [this] { revocations++; };
    // The apps that exist are a1 and a2. A nullopt stands for a missing app, which is how "zz"
    // comes to be refused as not found.
    o.app_name = [](const std::string& id) -> std::optional<std::string> {
      if (id == "a1" || id == "a2") return "app-" + id;
      return std::nullopt;
    };
    return std::make_unique<Store>(std::move(o));
  }
  int revocations = 0;
  // Reads the secret past the token store, so a check does not depend on the code under test. A
  // key that is gone reads as "", which is what the tests expect after the last revocation.
  std::string Stored() {
    auto v = secrets->Values(kOwner, "private");
    EXPECT_TRUE(v);
    auto it = v->find(std::string(kKey));
    return it == v->end() ? "" : it->second;
  }
  // A Server token of kind machine. A life of 0ns asks for one that does not end, which the
  // refusals below allow for admin but not for read or deploy.
  api::TokenSpec Spec(std::string name, std::string scope = "deploy", std::chrono::nanoseconds life = 24h) {
    api::TokenSpec s;
    s.name = std::move(name);
    s.scope = std::move(scope);
    s.life = life;
    s.kind = "machine";
    return s;
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failure it gives a null
  // value, so the test goes on and its later lines may fail as well.
  Json Make(const api::TokenSpec& s) {
    auto r = store->Create(base::Context::Background(), s, cred);
    EXPECT_TRUE(IsOk(r));
    return r ? *r : Json();
  }
  // The grant made from spec, as the route fills a maker's request.
  api::TokenSpec Under(const Grant& g, api::TokenSpec s) { return api::MadeBy(g.ApiGrant(""), std::move(s)); }

  qv::testing::TempDir dir{"qv-tokens"};
  std::unique_ptr<keys::Store> secrets;
  std::unique_ptr<Store> store;
  // The extra 250ms makes rounding visible: a created time must come back floored to the whole
  // second, not with the fraction.
  Time now = Time{} + std::chrono::seconds(1'800'000'000) + 250ms;
  api::Cred cred{1000, 1000, 5, 6};
};

TEST_F(TokensTest, TheTokenIsShownOnceAndOnlyItsDigestIsKept) {
  Json made = Make(Spec("ci"));
  std::string text = made["token"];
  ASSERT_TRUE(TokenForm(text)) << text;
  // A four-character prefix and 43 more characters, the same shape as the unknown token built by
  // hand in the next test.
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(made["created"], base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)));
  EXPECT_EQ(Stored().find(text), std::string::npos);
  // Without this line the check before it would also pass on an empty store. Finding the digest
  // proves that the record was written.
  EXPECT_NE(Stored().find(Digest(text)), std::string::npos);

  // A fresh store (a restarted daemon) reads it back and knows the bearer.
  store = MakeStore();
  auto g = store->Auth(text);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "ci");
  EXPECT_EQ(g->scope, "deploy");
  EXPECT_EQ(g->cred.uid, 1000);
  EXPECT_EQ(g->cred.pid, 0);
  // The id comes from the digest and not from the name, so a restarted daemon gives the same
  // bearer the same id.
  EXPECT_EQ(g->id, "token:" + Digest(text));
  EXPECT_EQ(g->ApiGrant("bot").kind, "") << "a Server token's API grant has no kind";

  auto list = store->List(base::Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["tokens"].size(), 1u);
  EXPECT_FALSE((*list)["tokens"][0].contains("token"));
  EXPECT_FALSE((*list)["tokens"][0].contains("hash"));
}

TEST_F(TokensTest, BearersThatAreNotTokens) {
  std::string text = Make(Spec("ci"))["token"];
  // Each value misses in its own way: empty, another prefix at the right length, 46 characters, 48
  // characters, a whole header value with its scheme, and last a well-formed token that nobody was
  // given.
  for (std::string bad : {std::string(""), "qvo_" + text.substr(4), text.substr(0, 46), text + "A", "Bearer " + text,
                          "qvt_" + std::string(43, 'A')}) {
    EXPECT_FALSE(store->Auth(bad)) << bad;
  }
}

TEST_F(TokensTest, CreateRefusals) {
  // Builds a valid app token request for a1, so that a case can spoil one thing and leave the rest
  // acceptable.
  auto app = [](std::string scope, std::chrono::nanoseconds life) {
    api::TokenSpec s;
    s.name = "t";
    s.scope = std::move(scope);
    s.life = life;
    s.kind = "app";
    s.apps = {"a1"};
    return s;
  };
  // Leaves scope and life unset, which is valid for this kind: it is accepted further down, with
  // an empty scope and no expiry.
  api::TokenSpec master;
  master.name = "m";
  master.kind = "master";
  api::TokenSpec codev = app("full", 24h);
  codev.kind = "codev";
  codev.apps = {};
  // Each row breaks a rule, and the id it expects tells which check answered. A row refused for
  // another reason therefore fails, even though the request was refused.
  struct Case {
    std::string what;
    api::TokenSpec spec;
    std::string id;
  } cases[] = {
      {"bad name", Spec("a b"), "QV-TOKENS-005"},
      {"read without end", Spec("t", "read", 0ns), "QV-TOKENS-008"},
      {"deploy without end", Spec("t", "deploy", 0ns), "QV-TOKENS-008"},
      {"bad scope", Spec("t", "root"), "QV-TOKENS-008"},
      {"negative life", Spec("t", "admin", -1s), "QV-TOKENS-008"},
      {"app token without end", app("full", 0ns), "QV-TOKENS-008"},
      {"app token with admin", app("admin", 24h), "QV-TOKENS-011"},
      {"app token for a missing app", [&] { auto s = app("read", 24h); s.apps = {"zz"}; return s; }(), "not found"},
      {"master with a scope", [&] { auto s = master; s.scope = "admin"; return s; }(), "QV-TOKENS-013"},
      {"master made by a token", [&] { auto s = master; s.made_by = "x"; return s; }(), "QV-TOKENS-012"},
      {"codev made by a token", [&] { auto s = codev; s.made_by = "x"; return s; }(), "QV-TOKENS-017"},
      {"codev with apps", [&] { auto s = codev; s.apps = {"a1"}; return s; }(), "bad request"},
      {"limits on a Server token", [&] { auto s = Spec("t"); s.max_apps = 2; return s; }(), "bad request"},
      {"negative limit", [&] { auto s = codev; s.max_memory_mb = -1; return s; }(), "bad request"},
  };
  // The rows share one store, so this stops at the first request let through: a stored "t" could
  // make later rows fail on the name instead of on their own rule.
  for (const auto& c : cases) {
    auto r = store->Create(base::Context::Background(), c.spec, cred);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(IDOf(r.error()), c.id) << c.what;
  }
  EXPECT_EQ(Stored(), "") << "nothing is stored by a refused request";

  // What the same rules let through.
  EXPECT_FALSE(Make(Spec("forever", "admin", 0ns)).contains("expires"));
  // An app token asked for with "deploy" is kept and listed as "full"; the two words are not kept
  // apart for this kind.
  Json a = Make([&] { auto s = app("deploy", 24h); s.name = "appt"; return s; }());
  EXPECT_EQ(a["scope"], "full");
  EXPECT_EQ(a["kind"], "app");
  // The request held just the id. The name beside it in the listing comes from the app_name
  // callback.
  EXPECT_EQ(a["apps"], Json::parse(R"([{"id":"a1","name":"app-a1"}])"));
  Json m = Make(master);
  EXPECT_EQ(m["scope"], "");
  EXPECT_FALSE(m.contains("expires"));
}

TEST_F(TokensTest, NamesAreUniqueAndTwentyIsTheMost) {
  Make(Spec("t0"));
  auto again = store->Create(base::Context::Background(), Spec("t0"), cred);
  ASSERT_FALSE(again);
  const auto* e = base::As<errors::Error>(again.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "QV-TOKENS-003");
  EXPECT_NE(e->sentence.find("`t0`"), std::string::npos) << e->sentence;
  // Starts at 1 because t0 is already stored, so the loop ends with exactly kMaxEntries tokens.
  for (int i = 1; i < kMaxEntries; ++i) Make(Spec("t" + std::to_string(i)));
  // The name is new, so the refusal can come from the count alone. With a taken name the answer
  // would be the name error, even on a full list.
  auto over = store->Create(base::Context::Background(), Spec("t20"), cred);
  ASSERT_FALSE(over);
  EXPECT_EQ(IDOf(over.error()), "QV-TOKENS-004");
}

TEST_F(TokensTest, LastUseMovesAtMostOnceAMinuteAndNeverForAnExpiredToken) {
  std::string text = Make(Spec("ci", "deploy", 1h))["token"];
  // Reads through the listing, with "" when the field is absent. Its times have whole seconds, so
  // the steps below are whole seconds too.
  auto last_used = [&] {
    auto list = store->List(base::Context::Background());
    return (*list)["tokens"][0].value("last_used", "");
  };
  ASSERT_TRUE(store->Auth(text));
  std::string first = last_used();
  EXPECT_EQ(first, base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)));
  // Worked through: the first use is written at 0s, the one at 59s is not, and the one at 60s is,
  // so a full minute is enough to move it.
  now += 59s;
  ASSERT_TRUE(store->Auth(text));
  EXPECT_EQ(last_used(), first);
  now += 1s;
  ASSERT_TRUE(store->Auth(text));
  EXPECT_NE(last_used(), first);
  std::string second = last_used();

  // The token lived 1h and is now 2h 1min old. Auth still returns its grant, so a caller has to
  // compare expires with the clock itself; a grant alone does not mean that the token is still
  // good.
  now += 2h;
  auto g = store->Auth(text);
  ASSERT_TRUE(g) << "an expired token is still recognised";
  EXPECT_LT(g->expires, now);
  EXPECT_EQ(last_used(), second);
}

TEST_F(TokensTest, StoredRecordsAreCheckedAtLoad) {
  // Has the 64 characters a digest has, so the rows that use it fail on their own fault and not on
  // the hash.
  std::string hash(64, 'a');
  // The first row is the one that must load: a record lacking kind and scope reads as machine with
  // admin. The others must fail the whole list.
  struct Case {
    std::string what, stored;
    bool ok;
  } cases[] = {
      {"old record without kind or scope", R"([{"name":"old","hash":")" + hash + R"(","created":"2026-01-01T00:00:00Z"}])", true},
      {"short hash", R"([{"name":"x","hash":"abc","created":"2026-01-01T00:00:00Z"}])", false},
      {"codev without id", R"([{"name":"x","hash":")" + hash + R"(","kind":"codev","scope":"full"}])", false},
      {"app without apps", R"([{"name":"x","hash":")" + hash + R"(","kind":"app","scope":"read"}])", false},
      {"master with scope", R"([{"name":"x","hash":")" + hash + R"(","kind":"master","scope":"read"}])", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets->Set(kOwner, kKey, "private", c.stored));
    // A new store is needed for the planted text to be read. Building it does not fail on a
    // damaged list; the error comes out of the first call that needs the records.
    store = MakeStore();
    auto list = store->List(base::Context::Background());
    EXPECT_EQ(bool(list), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ((*list)["tokens"][0]["kind"], "machine");
      EXPECT_EQ((*list)["tokens"][0]["scope"], "admin");
    } else {
      EXPECT_EQ(IDOf(list.error()), "QV-MACHINE-004") << c.what;
      EXPECT_FALSE(store->Create(base::Context::Background(), Spec("new"), cred)) << "a damaged list is never rewritten";
      // Compares the raw text, so even a rewrite with the same meaning would be caught.
      EXPECT_EQ(Stored(), c.stored);
    }
  }
}

// Follows two makers on one clock. The master token "boss" ends after 1h while the co-developer
// token "dev" lasts 24h, which separates what goes when a maker expires from what goes when it is
// revoked.
TEST_F(TokensTest, WhatATokenMakesDiesWithIt) {
  api::TokenSpec master;
  master.name = "boss";
  master.kind = "master";
  master.life = 1h;
  std::string boss = Make(master)["token"];
  auto bg = store->Auth(boss);
  ASSERT_TRUE(bg);
  EXPECT_FALSE(bg->ask_first);

  // A token made by the full-control token, then one made by that one.
  api::TokenSpec child = Under(*bg, Spec("child", "deploy", 3h));
  Json c = Make(child);
  EXPECT_EQ(c["expires"], base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now) + 1h))
      << "nothing outlives its maker";
  api::TokenSpec codev;
  codev.name = "dev";
  codev.kind = "codev";
  codev.scope = "full";
  codev.life = 24h;
  std::string dev = Make(codev)["token"];
  auto dg = store->Auth(dev);
  ASSERT_TRUE(dg);
  EXPECT_TRUE(dg->codev.starts_with("cd_"));
  // Three characters of prefix and 16 more. This id, not the token's name, is what CodevGrant
  // later looks up.
  EXPECT_EQ(dg->codev.size(), 19u);
  EXPECT_EQ(dg->codev_name, "dev");
  EXPECT_TRUE(dg->apps.empty());
  EXPECT_EQ(dg->ApiGrant("").codev, dg->codev);

  // A limited maker makes at most three; the fourth waits for one to end.
  for (int i = 0; i < 3; ++i) {
    // The first gets 30min and the other two 10h, so that after the clock moves exactly one of the
    // three has ended and a place is free.
    api::TokenSpec s = Under(*dg, Spec("d" + std::to_string(i), "read", i == 0 ? 30min : 10h));
    s.apps = {"a1"};
    s.kind = "app";
    Make(s);
  }
  api::TokenSpec fourth = Under(*dg, Spec("d3", "read", 2h));
  fourth.apps = {"a1"};
  fourth.kind = "app";
  auto r = store->Create(base::Context::Background(), fourth, cred);
  ASSERT_FALSE(r);
  EXPECT_EQ(IDOf(r.error()), "QV-TOKENS-021");

  // The full-control token expires: it stays listed, what it made goes.
  now += 61min;
  // The same request that was refused now passes, because the ended d0 no longer counts against
  // the three.
  Make(fourth);
  auto list = store->List(base::Context::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : (*list)["tokens"]) names.push_back(t["name"]);
  // Both child and d0 have expired, yet d0 stays listed and child does not. The difference is the
  // maker: dev is still running, while boss has ended and takes child with it.
  EXPECT_EQ(names, (std::vector<std::string>{"boss", "dev", "d0", "d1", "d2", "d3"}));

  // Revoking the co-developer token takes what it made with it; the last
  // revocation deletes the stored key.
  // Each revocation is told once, with the names left to read.
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "dev"));
  list = store->List(base::Context::Background());
  EXPECT_EQ((*list)["tokens"].size(), 1u);
  EXPECT_FALSE(store->Auth(dev));
  // Five entries went (dev and d0 to d3) for one call of the callback. Dropping child when boss
  // expired did not call it either.
  EXPECT_EQ(revocations, 1);
  EXPECT_EQ(store->Names(), (std::set<std::string>{"boss"}));
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "boss"));
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(store->Names(), std::set<std::string>{});
  auto gone = store->Revoke(base::Context::Background(), "boss");
  ASSERT_FALSE(gone);
  EXPECT_EQ(IDOf(gone.error()), "not found");
  // Still 2: the failed third call, for a name already gone, told nobody.
  EXPECT_EQ(revocations, 2);
}

TEST_F(TokensTest, ACoDevelopersLimitsAreFoundByItsId) {
  api::TokenSpec codev;
  codev.name = "dev";
  codev.kind = "codev";
  codev.scope = "full";
  codev.life = 24h;
  codev.max_apps = 2;
  codev.max_memory_mb = 3072;
  std::string dev = Make(codev)["token"];
  auto dg = store->Auth(dev);
  ASSERT_TRUE(dg);
  // Finds the limits from the id alone, with no bearer at hand, so the id must lead back to the
  // stored record.
  auto g = store->CodevGrant(dg->codev);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, "codev");
  EXPECT_EQ(g->codev, dg->codev);
  EXPECT_EQ(g->codev_name, "dev");
  EXPECT_EQ(g->max_apps, 2);
  EXPECT_EQ(g->max_memory_mb, 3072);
  // Only a co-developer token's id is one.
  api::TokenSpec plain = Spec("plain", "deploy", 1h);
  Make(plain);
  EXPECT_FALSE(store->CodevGrant("token-name:plain"));
  // Most kinds of token carry no such id. An empty one must not match them, or a plain token would
  // pass for a co-developer's.
  EXPECT_FALSE(store->CodevGrant(""));
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "dev"));
  EXPECT_FALSE(store->CodevGrant(dg->codev));
}

// Covers both outcomes of losing an app: "both" keeps a2 and lives on, while "one" is left without
// apps and is removed. An app token with no apps could not stay, since a list holding one is
// refused at load.
TEST_F(TokensTest, ADeletedAppLeavesItsTokens) {
  api::TokenSpec s = Spec("both", "read", 1h);
  s.kind = "app";
  s.apps = {"a1", "a2"};
  Make(s);
  s.name = "one";
  s.apps = {"a1"};
  Make(s);
  EXPECT_EQ(store->AppTokenCount("a1"), 2);
  store->DropDeletedApp("a1");
  EXPECT_EQ(store->AppTokenCount("a1"), 0);
  auto list = store->List(base::Context::Background());
  ASSERT_EQ((*list)["tokens"].size(), 1u);
  EXPECT_EQ((*list)["tokens"][0]["apps"], Json::parse(R"([{"id":"a2","name":"app-a2"}])"));
}

TEST_F(TokensTest, OriginsAreListedExactly) {
  api::TokenSpec s = Spec("web");
  s.origins = {"https://shop.example"};
  Make(s);
  EXPECT_TRUE(store->OriginListed("https://shop.example"));
  // Port 443 is the default for https, so both texts name the same origin to a browser. The match
  // is on the text as stored, with no normalising.
  EXPECT_FALSE(store->OriginListed("https://shop.example:443"));
  EXPECT_FALSE(store->OriginListed(""));
}

}  // namespace
}  // namespace qv::tokens

namespace qv::tokens {
namespace {

// The stored list keeps its key order and leaves out only what is empty; a
// set ask_first of false is kept, for it differs from an unset one.
TEST(TokenRecords, TheStoredFormKeepsItsKeysAndOrder) {
  // Fills the optional fields with values that are not empty, so each one has to show up in its
  // place. The half second in last_used must survive, unlike the floored times that the store
  // writes itself.
  Record full;
  full.name = "ci";
  full.hash = "ab01";
  full.created = *base::ParseRFC3339("2027-01-02T03:04:05Z");
  full.last_used = *base::ParseRFC3339("2027-01-03T03:04:05.5Z");
  full.uid = 1000;
  full.gid = 1001;
  full.origins = {"https://a.example"};
  full.scope = "read";
  full.expires = *base::ParseRFC3339("2027-02-01T00:00:00Z");
  full.kind = "codev";
  full.apps = {"a1"};
  full.made_by = "m";
  full.made_via = "ui";
  full.root = "/srv";
  full.id = "t1";
  full.max_apps = 3;
  full.max_memory_mb = 512;
  full.made_by_id = "m1";
  full.ask_first = false;
  // Shows what is written even when unset: created as the epoch, and uid and gid as 0. Fields such
  // as last_used, scope and apps are left out.
  Record bare;
  bare.name = "b";
  bare.hash = "cd";
  std::string want =
      R"([{"name":"ci","hash":"ab01","created":"2027-01-02T03:04:05Z","last_used":"2027-01-03T03:04:05.5Z",)"
      R"("uid":1000,"gid":1001,"origins":["https://a.example"],"scope":"read","expires":"2027-02-01T00:00:00Z",)"
      R"("kind":"codev","apps":["a1"],"made_by":"m","made_via":"ui","root":"/srv","id":"t1","max_apps":3,)"
      R"("max_memory_mb":512,"made_by_id":"m1","ask_first":false},)"
      R"({"name":"b","hash":"cd","created":"1970-01-01T00:00:00Z","uid":0,"gid":0}])";
  // Compares whole text and not parsed JSON, because parsing would hide a change in key order.
  EXPECT_EQ(EncodeList({full, bare}), want);
}

// ---- connected apps ---------------------------------------------------------------

class OAuthStoreTest : public TokensTest {
 protected:
  // Stands for a code already approved, with no parent. The client id has the length of a
  // registered one, but Exchange works without that client being registered.
  OAuthCode Code(std::string name, std::string scope = "deploy", std::chrono::nanoseconds life = 24h) {
    OAuthCode c;
    c.client_id = "qvc_" + std::string(22, 'c');
    c.client_name = "Agent";
    c.scope = std::move(scope);
    c.name = std::move(name);
    c.life = life;
    c.cred = cred;
    return c;
  }
  // A code approved by someone signed in with an access token.
  OAuthCode Under(const Json& made, const std::string& name) {
    // This Under hides the fixture's function of the same name, so a test in this class that needs
    // a token made by another calls api::MadeBy directly.
    std::string text = made["token"];
    auto g = store->Auth(text);
    EXPECT_TRUE(g);
    OAuthCode c = Code(name, g ? g->scope : "");
    OAuthParent p;
    p.name = made["name"];
    // The parent is tied by its digest as well as its name. The token must still be live here,
    // because its scope and apps are copied from its grant.
    p.hash = Digest(text);
    p.kind = made["kind"];
    p.scope = g ? g->scope : "";
    c.parent = p;
    if (g) c.apps = g->apps;
    return c;
  }
  Issued Exchange(const OAuthCode& c) {
    auto r = store->GrantFromCode(c);
    EXPECT_TRUE(IsOk(r));
    return r ? *r : Issued{};
  }
  // Connected apps have their own key under the same owner, so Stored() shows nothing of them.
  std::string StoredGrants() {
    auto v = secrets->Values(kOwner, "private");
    EXPECT_TRUE(v);
    auto it = v->find(std::string(kGrantsKey));
    return it == v->end() ? "" : it->second;
  }
  std::string CatalogueID(const base::Err& e) { return IDOf(e); }
};

TEST_F(OAuthStoreTest, RotationSwapsThePairAndAReusedRefreshTokenEndsTheApp) {
  OAuthCode c = Code("agent", "deploy", 10min);
  Issued first = Exchange(c);
  EXPECT_EQ(first.token_type, "Bearer");
  EXPECT_LE(first.expires_in, 600) << "an app that ends in 10 minutes gives no longer tokens";
  EXPECT_EQ(first.scope, "deploy");
  EXPECT_EQ(first.access_token.size(), 47u);
  auto grants = store->Grants();
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  // Both ends fall together since the app has just 10min, or 600s, to live; the access token may
  // not outlast it.
  EXPECT_EQ((*grants)[0].access_expires, (*grants)[0].expires);
  // Only digests are stored.
  for (const auto& raw : {first.access_token, first.refresh_token})
    EXPECT_EQ(StoredGrants().find(raw), std::string::npos);
  EXPECT_NE(StoredGrants().find(Digest(first.refresh_token)), std::string::npos);

  auto g = store->Auth(first.access_token);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->oauth);
  EXPECT_EQ(g->kind, "machine");
  EXPECT_EQ(g->name, "agent");
  EXPECT_EQ(g->Auth(), "oauth");

  // Another client's id, or a scope wider than the app's, changes nothing.
  EXPECT_EQ(store->Rotate(first.refresh_token, "qvc_" + std::string(22, 'x'), "").outcome, Rotation::kWrongClient);
  // Neither refusal uses up the refresh token: the same one rotates successfully on the next line.
  EXPECT_EQ(store->Rotate(first.refresh_token, c.client_id, "admin").outcome, Rotation::kScopeTooWide);
  Rotated next = store->Rotate(first.refresh_token, c.client_id, "read");
  ASSERT_EQ(next.outcome, Rotation::kRotated) << next.status.error().Message();
  EXPECT_EQ(next.issued.scope, "deploy") << "the scope asked for only gates the rotation";
  EXPECT_FALSE(store->Auth(first.access_token)) << "the swapped access token is refused";
  EXPECT_TRUE(store->Auth(next.issued.access_token));

  // The first refresh token again: the connected app is revoked whole.
  Rotated again = store->Rotate(first.refresh_token, c.client_id, "");
  EXPECT_EQ(again.outcome, Rotation::kReused);
  EXPECT_FALSE(store->Auth(next.issued.access_token));
  // Not found and not reused, because the record that would remember the old tokens is gone too.
  EXPECT_EQ(store->Rotate(next.issued.refresh_token, c.client_id, "").outcome, Rotation::kNotFound);
  EXPECT_EQ(StoredGrants(), "") << "the last connected app gone deletes the key";
}

TEST_F(OAuthStoreTest, EndedAppsAndOldRefreshTokens) {
  OAuthCode c = Code("agent", "deploy", 2h);
  Issued pair = Exchange(c);
  std::vector<std::string> refreshes = {pair.refresh_token};
  // Leaves 22 refresh tokens, with refreshes[21] current and [1] to [20] remembered as spent.
  // Presenting refreshes[0] is then harmless, whereas refreshes[1] would count as reuse and revoke
  // the app.
  for (int i = 0; i < 21; ++i) {
    Rotated r = store->Rotate(refreshes.back(), c.client_id, "");
    ASSERT_EQ(r.outcome, Rotation::kRotated);
    refreshes.push_back(r.issued.refresh_token);
    pair = r.issued;
  }
  // 21 rotations back is past the 20 kept: not found, and the app stays.
  EXPECT_EQ(store->Rotate(refreshes[0], c.client_id, "").outcome, Rotation::kNotFound);
  EXPECT_TRUE(store->Auth(pair.access_token));

  // Last use is written once a minute at most.
  auto last_used = [&] { return (*store->Grants())[0].last_used; };
  Time before = last_used();
  now += 59s;
  ASSERT_TRUE(store->Auth(pair.access_token));
  EXPECT_EQ(last_used(), before);
  now += 1s;
  ASSERT_TRUE(store->Auth(pair.access_token));
  EXPECT_EQ(last_used(), std::chrono::floor<std::chrono::seconds>(now));

  // An ended access token still gives its grant, with the end in the past,
  // and its last use stays.
  now += 2h;
  Time used = last_used();
  auto late = store->Auth(pair.access_token);
  ASSERT_TRUE(late);
  EXPECT_LT(late->expires, now);
  EXPECT_EQ(last_used(), used);
  // An ended app answers expired, not unknown, because its record is still there.
  EXPECT_EQ(store->Rotate(pair.refresh_token, c.client_id, "").outcome, Rotation::kExpired);
  EXPECT_EQ(store->Grants()->size(), 1u) << "an ended app stays stored and listed";
  auto list = store->List(base::Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["tokens"].size(), 1u);
  EXPECT_EQ((*list)["tokens"][0]["kind"], "oauth");
  EXPECT_EQ((*list)["tokens"][0]["via"], "password");

  // One character short, one too long, and a real refresh token, which must not work as an access
  // token.
  for (std::string bad : {"qvo_" + std::string(42, 'A'), "qvo_" + std::string(44, 'A'), pair.refresh_token})
    EXPECT_FALSE(store->Auth(bad)) << bad;
}

TEST_F(OAuthStoreTest, ParentsScopesNamesAndLimits) {
  // Under a full-control token: no scope, issued deploy, never admin.
  Json boss = [&] {
    api::TokenSpec s;
    s.name = "boss";
    s.kind = "master";
    s.life = 24h;
    return Make(s);
  }();
  Issued m = Exchange(Under(boss, "by-boss"));
  EXPECT_EQ(m.scope, "deploy");
  auto refresh = m.refresh_token;
  // The order shows that asking for "read" does not narrow the app: "deploy" is still granted on
  // the next turn.
  for (auto [scope, want] : {std::pair{"read", Rotation::kRotated}, std::pair{"deploy", Rotation::kRotated},
                             std::pair{"admin", Rotation::kScopeTooWide}}) {
    Rotated r = store->Rotate(refresh, "qvc_" + std::string(22, 'c'), scope);
    EXPECT_EQ(r.outcome, want) << scope;
    // Moves on only after a swap. Sending a spent token again would count as reuse and end the app
    // before the loop is done.
    if (r.outcome == Rotation::kRotated) refresh = r.issued.refresh_token;
  }
  Rotated last = store->Rotate(refresh, "qvc_" + std::string(22, 'c'), "");
  auto boss_grant = store->Auth(last.issued.access_token);
  ASSERT_TRUE(boss_grant);
  // The grant takes the kind of its parent, where an app without one is a machine.
  EXPECT_EQ(boss_grant->kind, "master");
  EXPECT_EQ(boss_grant->parent, "boss");

  // A name is shared with the tokens.
  auto taken = store->GrantFromCode(Code("boss"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(CatalogueID(taken.error()), "QV-TOKENS-003");
  auto spec = Spec("by-boss");
  // The same clash from the other side: here the connected app came first and the token is
  // refused.
  auto clash = store->Create(base::Context::Background(), spec, cred);
  ASSERT_FALSE(clash);
  EXPECT_EQ(CatalogueID(clash.error()), "QV-TOKENS-003");

  // A parent revoked between consent and exchange.
  Json soon = Make(Spec("soon"));
  // Built while "soon" is still valid, as at consent. The exchange has to look the parent up again
  // instead of relying on what the code carries.
  OAuthCode orphan = Under(soon, "orphan");
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "soon"));
  auto refused = store->GrantFromCode(orphan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CatalogueID(refused.error()), "QV-OAUTH-004");

  // An app token makes at most three tokens and connected apps.
  api::TokenSpec app;
  app.name = "app";
  app.scope = "full";
  app.life = 24h;
  app.kind = "app";
  app.apps = {"a1"};
  Json limited = Make(app);
  for (int i = 0; i < 3; ++i) Exchange(Under(limited, "under-" + std::to_string(i)));
  auto fourth = store->GrantFromCode(Under(limited, "under-3"));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(CatalogueID(fourth.error()), "QV-TOKENS-021");
  auto g = store->Grants();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->back().apps, std::vector<std::string>{"a1"});

  // Revoking the parent ends what was made under it.
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "app"));
  // Four apps existed: by-boss and the three under the app token, which end with it.
  EXPECT_EQ(store->Grants()->size(), 1u) << "only the full-control token's connected app is left";
  // And a connected app is revoked by its name.
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "by-boss"));
  EXPECT_TRUE(store->Grants()->empty());

  // 19 tokens and one connected app: the twentieth entry takes the last name.
  for (int i = 0; i < 18; ++i) Make(Spec("t" + std::to_string(i)));
  // The token "boss" is still stored, so this makes 1 + 18 + 1 = 20.
  Exchange(Code("one"));
  ASSERT_EQ(store->Count(), 20);
  auto full = store->Create(base::Context::Background(), Spec("more"), cred);
  ASSERT_FALSE(full);
  EXPECT_EQ(CatalogueID(full.error()), "QV-TOKENS-004");
  auto full_taken = store->Create(base::Context::Background(), Spec("t0"), cred);
  ASSERT_FALSE(full_taken);
  EXPECT_EQ(CatalogueID(full_taken.error()), "QV-TOKENS-003") << "a taken name is told first";
}

TEST_F(OAuthStoreTest, RegisteredClientsMakeRoomOnlyFromUnusedOnes) {
  std::vector<ClientRec> made;
  for (int i = 0; i < kMaxClients; ++i) {
    // Spaces the registrations a second apart; with equal times the oldest would not be defined.
    now += 1s;
    auto c = store->RegisterClient("c" + std::to_string(i), {"http://127.0.0.1/cb"});
    ASSERT_TRUE(IsOk(c));
    EXPECT_EQ(c->client_id.size(), 26u);
    made.push_back(*c);
  }
  // Every client but three has a connected app; of those three the one
  // looked up least recently goes.
  for (int i = 0; i < kMaxClients; ++i) {
    if (i == 3 || i == 5 || i == 9) continue;
    OAuthCode code = Code("g" + std::to_string(i));
    code.client_id = made[i].client_id;
    // Client 19 gets no exchange either, so it too is without an app. It is spared because it
    // registered at 20s, after client 5 at 6s and client 9 at 10s.
    if (i < 19) Exchange(code);
  }
  // Puts the lookup of client 3 later than each registration, so client 5 becomes the oldest one
  // without an app.
  now += 2min;
  ASSERT_TRUE(store->DcrClient(made[3].client_id));  // 3 is now the newest used
  auto next = store->RegisterClient("new", {"http://127.0.0.1/cb"});
  ASSERT_TRUE(IsOk(next));
  EXPECT_FALSE(store->DcrClient(made[5].client_id)) << "the oldest unused client is dropped";
  EXPECT_TRUE(store->DcrClient(made[3].client_id));
  EXPECT_TRUE(store->DcrClient(made[9].client_id));
  EXPECT_TRUE(store->DcrClient(made[19].client_id)) << "client 19 has no app but was looked up last";
}

// With an app on each client there is none to drop, so registering must fail instead of ending
// somebody's app.
TEST_F(OAuthStoreTest, TwentyClientsInUseRefuseANewOne) {
  for (int i = 0; i < kMaxClients; ++i) {
    auto c = store->RegisterClient("c" + std::to_string(i), {"http://127.0.0.1/cb"});
    ASSERT_TRUE(c);
    OAuthCode code = Code("g" + std::to_string(i));
    code.client_id = c->client_id;
    Exchange(code);
  }
  auto refused = store->RegisterClient("late", {"http://127.0.0.1/cb"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTooManyClients));
  // The second refusal shows that the clients and the apps using them were both stored; had either
  // been lost, there would be room.
  store = MakeStore();  // what was stored is read back whole
  auto again = store->RegisterClient("late", {"http://127.0.0.1/cb"});
  ASSERT_FALSE(again);
}

}  // namespace
}  // namespace qv::tokens

namespace qv::tokens {
namespace {

TEST_F(OAuthStoreTest, TheParentOfAConsentIsTheTokenCutToItsMaker) {
  api::TokenSpec app;
  app.name = "site";
  app.kind = "app";
  app.apps = {"a1", "a2"};
  app.scope = "full";
  app.life = 48h;
  Make(app);
  Make(Spec("ci", "admin", 24h));
  auto p = store->TokenParent("site");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->kind, "app");
  EXPECT_EQ(p->scope, "deploy") << "an app token's full consents to deploy at most";
  EXPECT_EQ(p->apps, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(p->ends_by, std::chrono::floor<std::chrono::seconds>(now) + 48h);
  EXPECT_EQ(p->hash.size(), 64u);
  EXPECT_EQ(store->TokenParent("ci")->scope, "admin");
  EXPECT_FALSE(store->TokenParent("nobody").has_value());

  // A token whose maker ends first ends with it, even when its own record
  // says later.
  api::TokenSpec master;
  master.name = "boss";
  master.kind = "master";
  master.life = 1h;
  std::string boss = Make(master)["token"];
  // Asks for 1h, which fits the maker. The later end cannot be had through Create, as it would be
  // cut, so the stored list is edited below.
  Make(api::MadeBy(store->Auth(boss)->ApiGrant(""), Spec("child", "deploy", 1h)));
  auto list = Json::parse(Stored());
  for (auto& r : list)
    if (r["name"] == "child") r["expires"] = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now) + 5h);
  ASSERT_TRUE(IsOk(secrets->Set(kOwner, kKey, "private", list.dump())));
  store = MakeStore();
  auto child = store->TokenParent("child");
  ASSERT_TRUE(child.has_value());
  // The record says 5h and its maker ends in 1h; the earlier one wins, worked out on reading and
  // not just when the token is made.
  EXPECT_EQ(child->ends_by, std::chrono::floor<std::chrono::seconds>(now) + 1h);
}

TEST_F(OAuthStoreTest, NamesAreFreeAcrossTokensAndConnectedAppsAndRevokedByName) {
  Make(Spec("ci"));
  Exchange(Code("agent"));
  // Returns the id of the error that a create would give, or "" when the name can be taken.
  EXPECT_EQ(*store->FreeName("ci"), "QV-TOKENS-003");
  EXPECT_EQ(*store->FreeName("agent"), "QV-TOKENS-003");
  EXPECT_EQ(*store->FreeName("other"), "");
  EXPECT_EQ(*store->RevokeGrantNamed("agent"), true);
  // Nothing left to revoke is a plain false and not an error.
  EXPECT_EQ(*store->RevokeGrantNamed("agent"), false);
  EXPECT_EQ(*store->FreeName("agent"), "");
  for (int i = 0; i < 19; ++i) Make(Spec("t" + std::to_string(i)));
  // ci and t0 to t18 make 20, so even an unused name is refused.
  EXPECT_EQ(*store->FreeName("other"), "QV-TOKENS-004");
}

}  // namespace
}  // namespace qv::tokens
