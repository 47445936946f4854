#include "qvd/tokens/tokens.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "testing/temp_dir.h"

namespace qv::tokens {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;

std::string IDOf(const base::Err& e) {
  if (const auto* c = base::As<errors::Error>(e)) return c->id;
  if (base::Is(e, api::ErrBadRequest)) return "bad request";
  if (base::Is(e, api::ErrNotFound)) return "not found";
  return e.Message();
}

class TokensTest : public ::testing::Test {
 protected:
  TokensTest() {
    auto s = keys::Open(dir / "secrets");
    EXPECT_TRUE(s) << s.error().Message();
    secrets = std::move(*s);
    store = MakeStore();
  }
  std::unique_ptr<Store> MakeStore() {
    Options o;
    o.secrets = secrets.get();
    o.now = [this] { return now; };
    o.revoked = [this] { revocations++; };
    o.app_name = [](const std::string& id) -> std::optional<std::string> {
      if (id == "a1" || id == "a2") return "app-" + id;
      return std::nullopt;
    };
    return std::make_unique<Store>(std::move(o));
  }
  int revocations = 0;
  std::string Stored() {
    auto v = secrets->Values(kOwner, "private");
    EXPECT_TRUE(v);
    auto it = v->find(std::string(kKey));
    return it == v->end() ? "" : it->second;
  }
  api::TokenSpec Spec(std::string name, std::string scope = "deploy", std::chrono::nanoseconds life = 24h) {
    api::TokenSpec s;
    s.name = std::move(name);
    s.scope = std::move(scope);
    s.life = life;
    s.kind = "machine";
    return s;
  }
  Json Make(const api::TokenSpec& s) {
    auto r = store->Create(base::Context::Background(), s, cred);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Json();
  }
  // The grant made from spec, as the route fills a maker's request.
  api::TokenSpec Under(const Grant& g, api::TokenSpec s) { return api::MadeBy(g.ApiGrant(""), std::move(s)); }

  qv::testing::TempDir dir{"qv-tokens"};
  std::unique_ptr<keys::Store> secrets;
  std::unique_ptr<Store> store;
  Time now = Time{} + std::chrono::seconds(1'800'000'000) + 250ms;
  api::Cred cred{1000, 1000, 5, 6};
};

TEST_F(TokensTest, TheTokenIsShownOnceAndOnlyItsDigestIsKept) {
  Json made = Make(Spec("ci"));
  std::string text = made["token"];
  ASSERT_TRUE(TokenForm(text)) << text;
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(made["created"], base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)));
  EXPECT_EQ(Stored().find(text), std::string::npos);
  EXPECT_NE(Stored().find(Digest(text)), std::string::npos);

  // A fresh store (a restarted daemon) reads it back and knows the bearer.
  store = MakeStore();
  auto g = store->Auth(text);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "ci");
  EXPECT_EQ(g->scope, "deploy");
  EXPECT_EQ(g->cred.uid, 1000);
  EXPECT_EQ(g->cred.pid, 0);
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
  for (std::string bad : {std::string(""), "qvo_" + text.substr(4), text.substr(0, 46), text + "A", "Bearer " + text,
                          "qvt_" + std::string(43, 'A')}) {
    EXPECT_FALSE(store->Auth(bad)) << bad;
  }
}

TEST_F(TokensTest, CreateRefusals) {
  auto app = [](std::string scope, std::chrono::nanoseconds life) {
    api::TokenSpec s;
    s.name = "t";
    s.scope = std::move(scope);
    s.life = life;
    s.kind = "app";
    s.apps = {"a1"};
    return s;
  };
  api::TokenSpec master;
  master.name = "m";
  master.kind = "master";
  api::TokenSpec codev = app("full", 24h);
  codev.kind = "codev";
  codev.apps = {};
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
  for (const auto& c : cases) {
    auto r = store->Create(base::Context::Background(), c.spec, cred);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(IDOf(r.error()), c.id) << c.what;
  }
  EXPECT_EQ(Stored(), "") << "nothing is stored by a refused request";

  // What the same rules let through.
  EXPECT_FALSE(Make(Spec("forever", "admin", 0ns)).contains("expires"));
  Json a = Make([&] { auto s = app("deploy", 24h); s.name = "appt"; return s; }());
  EXPECT_EQ(a["scope"], "full");
  EXPECT_EQ(a["kind"], "app");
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
  for (int i = 1; i < kMaxEntries; ++i) Make(Spec("t" + std::to_string(i)));
  auto over = store->Create(base::Context::Background(), Spec("t20"), cred);
  ASSERT_FALSE(over);
  EXPECT_EQ(IDOf(over.error()), "QV-TOKENS-004");
}

TEST_F(TokensTest, LastUseMovesAtMostOnceAMinuteAndNeverForAnExpiredToken) {
  std::string text = Make(Spec("ci", "deploy", 1h))["token"];
  auto last_used = [&] {
    auto list = store->List(base::Context::Background());
    return (*list)["tokens"][0].value("last_used", "");
  };
  ASSERT_TRUE(store->Auth(text));
  std::string first = last_used();
  EXPECT_EQ(first, base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)));
  now += 59s;
  ASSERT_TRUE(store->Auth(text));
  EXPECT_EQ(last_used(), first);
  now += 1s;
  ASSERT_TRUE(store->Auth(text));
  EXPECT_NE(last_used(), first);
  std::string second = last_used();

  now += 2h;
  auto g = store->Auth(text);
  ASSERT_TRUE(g) << "an expired token is still recognised";
  EXPECT_LT(g->expires, now);
  EXPECT_EQ(last_used(), second);
}

TEST_F(TokensTest, StoredRecordsAreCheckedAtLoad) {
  std::string hash(64, 'a');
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
    store = MakeStore();
    auto list = store->List(base::Context::Background());
    EXPECT_EQ(bool(list), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ((*list)["tokens"][0]["kind"], "machine");
      EXPECT_EQ((*list)["tokens"][0]["scope"], "admin");
    } else {
      EXPECT_EQ(IDOf(list.error()), "QV-MACHINE-004") << c.what;
      EXPECT_FALSE(store->Create(base::Context::Background(), Spec("new"), cred)) << "a damaged list is never rewritten";
      EXPECT_EQ(Stored(), c.stored);
    }
  }
}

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
  EXPECT_EQ(dg->codev.size(), 19u);
  EXPECT_EQ(dg->codev_name, "dev");
  EXPECT_TRUE(dg->apps.empty());
  EXPECT_EQ(dg->ApiGrant("").codev, dg->codev);

  // A limited maker makes at most three; the fourth waits for one to end.
  for (int i = 0; i < 3; ++i) {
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
  Make(fourth);
  auto list = store->List(base::Context::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : (*list)["tokens"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"boss", "dev", "d0", "d1", "d2", "d3"}));

  // Revoking the co-developer token takes what it made with it; the last
  // revocation deletes the stored key.
  // Each revocation is told once, with the names left to read.
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "dev"));
  list = store->List(base::Context::Background());
  EXPECT_EQ((*list)["tokens"].size(), 1u);
  EXPECT_FALSE(store->Auth(dev));
  EXPECT_EQ(revocations, 1);
  EXPECT_EQ(store->Names(), (std::set<std::string>{"boss"}));
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "boss"));
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(store->Names(), std::set<std::string>{});
  auto gone = store->Revoke(base::Context::Background(), "boss");
  ASSERT_FALSE(gone);
  EXPECT_EQ(IDOf(gone.error()), "not found");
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
  EXPECT_FALSE(store->CodevGrant(""));
  ASSERT_TRUE(store->Revoke(base::Context::Background(), "dev"));
  EXPECT_FALSE(store->CodevGrant(dg->codev));
}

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
  Record bare;
  bare.name = "b";
  bare.hash = "cd";
  std::string want =
      R"([{"name":"ci","hash":"ab01","created":"2027-01-02T03:04:05Z","last_used":"2027-01-03T03:04:05.5Z",)"
      R"("uid":1000,"gid":1001,"origins":["https://a.example"],"scope":"read","expires":"2027-02-01T00:00:00Z",)"
      R"("kind":"codev","apps":["a1"],"made_by":"m","made_via":"ui","root":"/srv","id":"t1","max_apps":3,)"
      R"("max_memory_mb":512,"made_by_id":"m1","ask_first":false},)"
      R"({"name":"b","hash":"cd","created":"1970-01-01T00:00:00Z","uid":0,"gid":0}])";
  EXPECT_EQ(EncodeList({full, bare}), want);
}

}  // namespace
}  // namespace qv::tokens
