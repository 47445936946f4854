/*
 * Sends requests through the token routes of a fixture server whose token store is a fake that
 * writes down its Create, List and Revoke calls as text. The tests compare both the response and
 * that record, which shows whether a refused request got as far as the store. One test runs a
 * table of create requests, the other goes through listing, revoking and the review of revoked
 * tokens. The record keeps growing across requests, so it has to be cleared before each stretch
 * that is compared.
 */
#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// Both interfaces are needed on one object, because the review handlers reach TokenSweep by a
// dynamic_cast from the configured token store.
class FakeTokens : public TokenStore, public TokenSweep {
 public:
  std::vector<std::string> calls;
  Json listed = Json::array();
  R<Json> Create(const Ctx&, const TokenSpec& s, const Cred& cred) override {
    std::string apps;
    for (const auto& a : s.apps) apps += " " + a;
    // The lifetime is reduced to 1 for a positive one and 0 for none, and the maker appears only
    // when set, as in "Create sub app read 1 p1 by site uid 1000".
    calls.push_back("Create " + s.name + " " + s.kind + " " + s.scope + " " + std::to_string(s.life.count() > 0) +
                    apps + (s.made_by.empty() ? "" : " by " + s.made_by) + " uid " + std::to_string(cred.uid));
    return Json{{"name", s.name}, {"token", "qv_secret"}};
  }
  R<Json> List(const Ctx&) override {
    calls.push_back("List");
    // The extra "address" key lets the list test see that hTokens keeps what stands beside
    // "tokens".
    return Json{{"tokens", listed}, {"address", "https://x"}};
  }
  St Revoke(const Ctx&, const std::string& name) override {
    calls.push_back("Revoke " + name);
    return base::Ok();
  }
  St DismissRevoked(const Ctx&) override { return base::Ok(); }
  R<Json> RevokedAtUpdate(const Ctx&) override { return Json{{"to", "1.1.0"}, {"items", nullptr}}; }
};

class TokenBackend : public testing::GatedBackend {
 public:
  TokenBackend() {
    // "Blog" and "blog" are equal once lowered, so a reference by that name is ambiguous, while
    // "Shop" has a single match.
    projects = {Project{.id = "p1", .name = "Shop"}, Project{.id = "p2", .name = "Blog"},
                Project{.id = "p3", .name = "blog"}};
    reached = {"p1", "p2", "p3"};
  }
};

class TokenRoutesTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Config c = BaseConfig(&b);
    // The server gets a pointer to the fixture's own store, so a test can change listed and read
    // calls while the server runs. The config must be complete before StartWith.
    c.tokens = &store;
    StartWith(c);
  }
  TokenBackend b;
  FakeTokens store;
};

TEST_F(TokenRoutesTest, CreateChecksInOrder) {
  // The session text marks how a caller came in: "remote:" for the online address, "token:" for a
  // token. The Server token's grant has no kind, which is why TokenManager refuses it even with
  // admin scope.
  auto online = As(1000, "remote:s1");
  auto app_read = WithGrant(As(1000, "token:site"),
                            Grant{.scope = "read", .name = "site", .kind = "app", .apps = {"p1"}, .id = "g1"});
  auto codev = WithGrant(As(1000, "token:cd"), Grant{.scope = "full", .name = "cd", .kind = "codev", .id = "g2"});
  auto server = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin", .name = "ci"});
  // An empty call means the store must not have been touched; an empty id goes with success.
  struct {
    const char* what;
    base::Context ctx;
    std::string body;
    int status;
    std::string id;
    std::string call;
  } cases[] = {
      {"a Server token", server, R"({"name":"x"})", 403, "QV-MACHINE-003", ""},
      {"bad body", As(1000), "[", 400, "QV-MACHINE-003", ""},
      {"ask first without a kind", As(1000), R"({"name":"x","ask_first":true})", 400, "QV-MACHINE-003", ""},
      {"bad name", As(1000), R"({"name":"a b"})", 400, "QV-TOKENS-005", ""},
      // No path could name them to revoke them.
      {"named ..", As(1000), R"({"name":".."})", 400, "QV-TOKENS-005", ""},
      {"named .", As(1000), R"({"name":"."})", 400, "QV-TOKENS-005", ""},
      {"full control online", online, R"({"name":"x","kind":"master"})", 403, "QV-TOKENS-014", ""},
      {"full control from a token", app_read, R"({"name":"x","kind":"master"})", 403, "QV-TOKENS-012", ""},
      {"full control with a scope", As(0), R"({"name":"x","kind":"master","scope":"admin"})", 400, "QV-TOKENS-013",
       ""},
      {"co-developer from a co-developer", codev, R"({"name":"x","kind":"codev"})", 403, "QV-TOKENS-017", ""},
      {"max_apps for an app token", As(1000), R"({"name":"x","apps":["p1"],"max_apps":2})", 400, "QV-MACHINE-003",
       ""},
      {"a Server token by a user who is not the admin", As(1000), R"({"name":"x"})", 403, "QV-TOKENS-022", ""},
      {"forever without admin scope", As(0), R"({"name":"x","expires":"never"})", 400, "QV-TOKENS-008", ""},
      {"read app token asking for full", app_read, R"({"name":"x","apps":["p1"],"scope":"full"})", 403,
       "QV-TOKENS-018", ""},
      {"read app token outside its apps", app_read, R"({"name":"x","apps":["p2"]})", 404, "QV-MACHINE-003", ""},
      {"two apps of one name", As(1000), R"({"name":"x","apps":["BLOG"]})", 404, "QV-MACHINE-003", ""},
      {"admin scope for an app token", As(1000), R"({"name":"x","apps":["p1"],"scope":"admin"})", 400,
       "QV-TOKENS-011", ""},
      {"root after every other check", As(0), R"({"name":"x","scope":"admin","expires":"never"})", 403,
       "QV-TOKENS-006", ""},
      {"app token by name", As(1000), R"({"name":"shop-ci","apps":["sHoP"]})", 201, "",
       "Create shop-ci app full 1 p1 uid 1000"},
      {"read app token's own app", app_read, R"({"name":"sub","apps":["p1"]})", 201, "",
       "Create sub app read 1 p1 by site uid 1000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Without this, the calls of earlier successful cases would be compared against the current
    // one.
    store.calls.clear();
    MemExchange w = Call("POST", "/v1/tokens", k.ctx, k.body);
    EXPECT_EQ(w.status(), k.status) << w.body();
    EXPECT_EQ(w.id(), k.id) << w.body();
    EXPECT_EQ(store.calls, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call});
  }
  // Only the two cases that end in 201 leave a token_create line, in table order; the refused ones
  // leave none.
  std::vector<Json> lines;
  for (const Json& l : AuditLines())
    if (l["action"] == "token_create") lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["token_grant"], "full 90d app p1");
  EXPECT_EQ(lines[0]["token_name"], "shop-ci");
  EXPECT_EQ(lines[0]["via"], "socket");
  EXPECT_EQ(lines[1]["token_grant"], "read 90d app p1 made_by site");
  EXPECT_EQ(lines[1]["via"], "token");
}

TEST_F(TokenRoutesTest, ListAndRevokeShowOnlyOwnTokens) {
  // Two tokens share uid 1000, but only "made" carries the id of the app token used below, so
  // filtering by uid and filtering by maker give different lists.
  store.listed = Json::array({Json{{"name", "mine"}, {"uid", 1000}},
                              Json{{"name", "made"}, {"uid", 1000}, {"made_by_id", "g1"}},
                              Json{{"name", "theirs"}, {"uid", 1001}}});
  auto app = WithGrant(As(1000, "token:site"), Grant{.scope = "full", .name = "site", .kind = "app", .id = "g1"});
  auto names = [](const Json& j) {
    std::vector<std::string> out;
    for (const auto& t : j["tokens"]) out.push_back(t["name"]);
    return out;
  };
  Json user = Call("GET", "/v1/tokens", As(1000)).json();
  // The user also sees the token their app token made, since a person's view goes by uid alone.
  EXPECT_EQ(names(user), (std::vector<std::string>{"mine", "made"}));
  EXPECT_FALSE(user["tokens"][0].contains("uid"));
  EXPECT_EQ(user["address"], "https://x");
  EXPECT_EQ(names(Call("GET", "/v1/tokens", As(0)).json()), (std::vector<std::string>{"mine", "made", "theirs"}));
  // The app token runs as uid 1000 too, yet "mine" stays hidden from it because its view goes by
  // made_by_id.
  EXPECT_EQ(names(Call("GET", "/v1/tokens", app).json()), (std::vector<std::string>{"made"}));
  EXPECT_EQ(Call("GET", "/v1/tokens", WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"})).status(), 403);

  store.calls.clear();
  EXPECT_EQ(Call("DELETE", "/v1/tokens/theirs", As(1000)).status(), 404);
  // The lone List shows that the lookup ran and that Revoke was never reached.
  EXPECT_EQ(store.calls, std::vector<std::string>{"List"});
  EXPECT_EQ(Call("DELETE", "/v1/tokens/a%20b", As(0)).status(), 404);
  // The admin's revoke below skips the lookup, so its record should hold the Revoke and no List.
  store.calls.clear();
  // A full-control ask of the revoked token ends with it.
  auto asked = server->FileAsk("pair", "", "POST /v1/machines/code", "Pair", Grant{.name = "theirs", .uid = 1001, .kind = "master"},
                               nullptr, [](const base::Context&) { return std::pair{200, Json()}; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(Call("DELETE", "/v1/tokens/theirs", As(0)).status(), 204);
  EXPECT_EQ(store.calls, std::vector<std::string>{"Revoke theirs"});
  // The ask was filed under a full-control grant named "theirs", the name just revoked, and
  // EndMaster finds it by that name.
  EXPECT_EQ(server->asks().Get((*asked)["id"])->view.state, "expired");
  // A limited token may revoke what it made; "made" carries its id, g1.
  EXPECT_EQ(Call("DELETE", "/v1/tokens/made", app).status(), 204);

  // A token named ".." before such names were refused: no path names it,
  // the query does, for its owner as for any other token, and names
  // nothing else.
  store.listed.push_back(Json{{"name", ".."}, {"uid", 1000}});
  store.calls.clear();
  EXPECT_EQ(Call("DELETE", "/v1/tokens/..", As(1000)).status(), 400);
  EXPECT_EQ(Call("DELETE", "/v1/tokens?name=mine", As(1000)).status(), 404);
  // Neither request got to the store: the path with ".." did not lead to a revoke, and "mine" is a
  // name the query form does not accept.
  EXPECT_TRUE(store.calls.empty());
  EXPECT_EQ(Call("DELETE", "/v1/tokens?name=..", As(1001)).status(), 404);
  EXPECT_EQ(Call("DELETE", "/v1/tokens?name=..", As(1000)).status(), 204);
  // User 1001 accounts for the first List and stops there, because ".." belongs to uid 1000. The
  // owner's request adds the second List and the Revoke.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"List", "List", "Revoke .."}));

  // The review of revoked tokens is the admin's.
  EXPECT_EQ(Call("GET", "/v1/tokens/revoked", As(1000)).status(), 404);
  // The fake returns null for "items", so the empty array here is the handler's doing.
  EXPECT_EQ(Call("GET", "/v1/tokens/revoked", As(0)).json(), (Json{{"to", "1.1.0"}, {"items", Json::array()}}));
  EXPECT_EQ(Call("POST", "/v1/tokens/revoked/dismiss", As(0)).status(), 204);
}

}  // namespace
}  // namespace qv::api
