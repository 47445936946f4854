/*
 * Tests of grants and token values. The first half puts identities, grants and agent marks into a
 * context and checks the decisions drawn from it, together with what a new token takes from its
 * maker. The second half feeds text to the scope, expiry, origin and name checks, mostly at the
 * edges of what they accept.
 */
#include "core/api/grants.h"

#include <gtest/gtest.h>

// Records are built with designated initializers naming only what a case
// is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "core/api/identity.h"

namespace qv::api {
namespace {

// Covers the four kinds: the two without a list reach any app, the two with one reach only what it
// holds.
TEST(Grants, Reaches) {
  Grant server;  // a Server token: no kind
  Grant master{.kind = "master"};
  Grant app{.kind = "app", .apps = {"a", "b"}};
  Grant codev{.kind = "codev", .apps = {"c"}};
  EXPECT_TRUE(server.Reaches("anything"));
  EXPECT_TRUE(master.Reaches("anything"));
  EXPECT_TRUE(app.Reaches("a"));
  EXPECT_FALSE(app.Reaches("c"));
  // Ids differing only in case are different apps.
  EXPECT_FALSE(app.Reaches("A"));
  EXPECT_TRUE(codev.Reaches("c"));
  EXPECT_FALSE(codev.Reaches("a"));
}

// Both functions are run on contexts that differ only in the grant they carry.
TEST(Grants, AppsOnlyAndIsCodev) {
  auto ctx = base::Context::Background();
  // A bare context has no grant, so the caller is not limited to apps.
  EXPECT_FALSE(AppsOnly(ctx).second);
  EXPECT_FALSE(AppsOnly(WithGrant(ctx, Grant{.kind = "master"})).second);
  EXPECT_TRUE(AppsOnly(WithGrant(ctx, Grant{.kind = "app"})).second);
  EXPECT_TRUE(AppsOnly(WithGrant(ctx, Grant{.kind = "codev"})).second);
  EXPECT_FALSE(IsCodev(WithGrant(ctx, Grant{.kind = "app"})).second);
  // Fields left out keep their defaults. Designated initializers must follow the order of the
  // struct, so name comes before kind.
  auto [g, codev] = IsCodev(WithGrant(ctx, Grant{.name = "ann", .kind = "codev"}));
  EXPECT_TRUE(codev);
  EXPECT_EQ(g.name, "ann");
}

// Each row is one path through the decision. The rows with and without the mark show where it
// matters: it makes an admin Server token ask, but leaves an app token alone.
TEST(Grants, AsksFirst) {
  struct Case {
    const char* what;
    bool identity;
    // Empty for a caller without a token, which is not the same as a default Grant: that one
    // stands for a Server token.
    std::optional<Grant> grant;
    bool marked;
    bool ask;
  } cases[] = {
      {"no identity at all", false, std::nullopt, false, true},
      {"socket caller", true, std::nullopt, false, false},
      {"socket caller, marked agent call", true, std::nullopt, true, true},
      {"app token", true, Grant{.kind = "app"}, false, false},
      {"app token, marked", true, Grant{.kind = "app"}, true, false},
      {"app token made to ask first", true, Grant{.kind = "app", .ask_first = true}, false, true},
      {"codev token", true, Grant{.kind = "codev"}, true, false},
      {"server token, deploy", true, Grant{.scope = "deploy"}, false, true},
      {"server token, read", true, Grant{.scope = "read"}, false, true},
      {"server token, admin", true, Grant{.scope = "admin"}, false, false},
      {"server token, admin, marked", true, Grant{.scope = "admin"}, true, true},
      {"server token, admin, ask first", true, Grant{.scope = "admin", .ask_first = true}, false, true},
      {"full control", true, Grant{.kind = "master"}, false, false},
      {"full control, marked", true, Grant{.kind = "master"}, true, false},
      {"full control with ask first, unmarked", true, Grant{.kind = "master", .ask_first = true}, false, false},
      {"full control with ask first, marked", true, Grant{.kind = "master", .ask_first = true}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = base::Context::Background();
    // Rows without an identity skip this, and that alone makes the change wait.
    if (c.identity) ctx = WithPeer(ctx, Cred{.uid = 1000, .gid = 1000, .pid = 7}, "");
    if (c.grant) ctx = WithGrant(ctx, *c.grant);
    // The value is the agent's name; its presence is what marks the call.
    if (c.marked) ctx = WithAskFirst(ctx, "claude");
    EXPECT_EQ(AsksFirst(ctx).second, c.ask);
  }
  // A local agent's marked call is filed under the agent's name and uid.
  auto ctx = WithAskFirst(WithPeer(base::Context::Background(), Cred{.uid = 1000}, ""), "claude");
  // The context has no grant, so the one returned was built by AsksFirst from the mark and the
  // peer.
  auto [g, ask] = AsksFirst(ctx);
  EXPECT_TRUE(ask);
  EXPECT_EQ(g.agent, "claude");
  EXPECT_EQ(g.uid, 1000);
}

// Uses one request with different makers, passed by value, so no call sees what an earlier one
// filled in.
TEST(Grants, MadeBy) {
  TokenSpec req{.name = "new"};
  Grant ops{.name = "ops", .kind = "master", .id = "t1"};
  TokenSpec a = MadeBy(ops, req);
  // A full-control maker becomes the root itself, while the app maker below hands on the root it
  // was given.
  EXPECT_EQ(a.root, "ops");
  EXPECT_EQ(a.made_by, "ops");
  EXPECT_EQ(a.made_via, "master");
  EXPECT_EQ(a.made_by_id, "t1");
  Grant app{.name = "site", .kind = "app", .root = "ops", .ask_first = true};
  TokenSpec b = MadeBy(app, req);
  EXPECT_EQ(b.root, "ops");
  EXPECT_TRUE(b.ask_first);  // the maker's ask-first carries over
  Grant local{.name = "mine", .kind = "app"};
  // This app grant has no root of its own, and the new token gets none either; the maker's name is
  // not used in its place.
  EXPECT_EQ(MadeBy(local, req).root, "");
  auto until = std::chrono::system_clock::now() + std::chrono::hours(1);
  // The maker's expiry is handed over as the new token's latest end.
  EXPECT_EQ(MadeBy(Grant{.kind = "codev", .expires = until}, req).ends_by, until);
}

// Server and app scopes are separate scales: "full" means nothing to the first, and "admin" grants
// nothing on the second.
TEST(Grants, Scopes) {
  EXPECT_TRUE(TokenScopeCovers("deploy", "read"));
  EXPECT_TRUE(TokenScopeCovers("admin", "admin"));
  EXPECT_FALSE(TokenScopeCovers("read", "deploy"));
  // An unknown need is refused even for the strongest scope.
  EXPECT_FALSE(TokenScopeCovers("admin", "x"));
  EXPECT_FALSE(TokenScopeCovers("full", "read"));
  // App scopes "deploy" and "full" do not look at what is needed, so this holds although "admin"
  // is no app scope.
  EXPECT_TRUE(AppScopeCovers("deploy", "admin"));
  EXPECT_TRUE(AppScopeCovers("full", "full"));
  EXPECT_TRUE(AppScopeCovers("read", "read"));
  EXPECT_FALSE(AppScopeCovers("read", "full"));
  EXPECT_FALSE(AppScopeCovers("admin", "read"));
}

TEST(Grants, TokenLife) {
  EXPECT_EQ(TokenLife("30d"), std::chrono::nanoseconds(std::chrono::hours(720)));
  EXPECT_EQ(TokenLife("1d"), std::chrono::nanoseconds(std::chrono::hours(24)));
  // Zero stands for no end and is a real value, unlike the empty result for a word that is not
  // known.
  EXPECT_EQ(TokenLife("never"), std::chrono::nanoseconds(0));
  // Well formed, but only the listed words count.
  EXPECT_FALSE(TokenLife("2d"));
  EXPECT_FALSE(TokenLife(""));
}

// Accepted rows give the exact normal form: lower case, default port dropped, IPv6 shortened.
// Refused rows include a bare trailing slash, a bare "?" and a port with a leading zero.
TEST(Grants, TokenOrigin) {
  struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"HTTPS://App.Example.COM:443", "https://app.example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"https://example.com/", nullptr},
      {"https://example.com?", nullptr},
      {"https://example.com?a=1", nullptr},
      {"https://example.com#x", nullptr},
      {"https://user@example.com", nullptr},
      {"ftp://example.com", nullptr},
      {"https://example.com:0443", nullptr},
      {"https://example.com:", nullptr},
      {"https://example.com:65536", nullptr},
      {"https://exa_mple.com", nullptr},
      {"https://-example.com", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = TokenOrigin(c.in);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed value is only evaluated when the check fails, which is when there is a value
      // to print.
      EXPECT_FALSE(got) << *got;
    }
  }
  // 8 + 250 = 258 characters, so the limit on the whole text refuses it; the host alone would be
  // within 253.
  EXPECT_FALSE(TokenOrigin("https://" + std::string(250, 'a')));
}

TEST(Grants, TokenOrigins) {
  // Two spellings of one origin, which become the same text and are kept once.
  auto one = TokenOrigins({"https://a.com", "HTTPS://A.COM:443"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"https://a.com"});
  // Six different origins, one more than allowed.
  EXPECT_FALSE(TokenOrigins({"https://a.com", "https://b.com", "https://c.com", "https://d.com", "https://e.com",
                             "https://f.com"}));
  // The trailing slash spoils the second entry, and one bad entry refuses the whole list.
  EXPECT_FALSE(TokenOrigins({"https://a.com", "https://a.com/"}));
}

TEST(Grants, NamesAndAgents) {
  EXPECT_TRUE(TokenNameOK("ci-deploy.1_x"));
  EXPECT_FALSE(TokenNameOK(""));
  EXPECT_FALSE(TokenNameOK("a b"));
  // One character past the limit of 40.
  EXPECT_FALSE(TokenNameOK(std::string(41, 'a')));
  // The control byte and the tab are removed first, then the spaces at the ends; the one inside
  // stays.
  EXPECT_EQ(AgentName("  Claude\x01 Code\t "), "Claude Code");
  EXPECT_EQ(AgentName("\x7f\x1b"), "");
  std::string noisy = "\x02\x03" + std::string(100, 'x');
  // Unprintable bytes do not use up the 60 characters, so the cut still leaves 60 and not 58.
  EXPECT_EQ(AgentName(noisy), std::string(60, 'x'));
  // Both bytes of the accented letter are dropped, with nothing put in their place.
  EXPECT_EQ(AgentName("agent\xc3\xa9"), "agent");
}

}  // namespace
}  // namespace qv::api
