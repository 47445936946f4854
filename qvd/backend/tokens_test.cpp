/*
 * Puts the gateway's key check and token exchange through tokens built by hand, mostly as tables
 * whose first field says what is special about a case and is printed when it fails. Time is an
 * argument throughout, so expiry is tested to the second around one fixed instant without waiting.
 * Apps get freshly generated keys, and a second app supplies keys that are well formed but must
 * mean nothing to the first. The tests climb from reading the header, through signatures and
 * roles, to the whole verdict and the header sent on.
 */
#include "qvd/backend/tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qvd/backend/token_fixture_test.h"

namespace qv::backend {
namespace {

using namespace testtokens;
using namespace std::chrono_literals;

// The instant the tests count from; where an exp is written out as a number, it is relative to
// these same 1,800,000,000 seconds.
const Time kNow = Time{} + 1'800'000'000s;

// Without exp the claims never expire. iss and iat, which MintJWT writes, are left out: the checks
// don't read them.
std::string Claims(const std::string& role, std::optional<int64_t> exp) {
  nlohmann::ordered_json c;
  c["role"] = role;
  if (exp) c["exp"] = *exp;
  return c.dump();
}

TEST(BearerOf, SchemeIgnoresCaseAndBlanksAreTrimmed) {
  struct Case {
    const char* header;
    const char* want;
  };
  // "Bearer" alone and "Bearerabc" have no blank to split at, "Basic" fails on its length of 5,
  // and the S3 scheme on its 16.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"  BEARER   abc  ", "abc"},
      {"Bearer", ""},
      {"Basic abc", ""},
      {"Bearerabc", ""},
      {"", ""},
      {"AWS4-HMAC-SHA256 Credential=x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerOf(c.header), c.want) << c.header;
}

TEST(JWTSigned, OnlyTheAppsOwnKeysUnderTheirOwnAlgorithm) {
  App app = NewApp();
  App other = NewApp();
  const std::string claims = Claims("anon", std::nullopt);
  const std::string es = ES256(app.signing, ESHeader(app.signing), claims);
  const std::string hs = HS256(app.keys.jwt, R"({"alg":"HS256","typ":"JWT"})", claims);
  // Both unaltered tokens must pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(JWTSigned(es, app.keys));
  ASSERT_TRUE(JWTSigned(hs, app.keys));

  // A claims segment swapped for one that says more, signature kept.
  auto swap_claims = [](const std::string& tok, const std::string& c) {
    // From the last dot on, the old signature is kept, dot included, so only the claims differ
    // from a token that passes.
    size_t a = tok.find('.'), b = tok.rfind('.');
    return tok.substr(0, a + 1) + base::Base64URL(c) + tok.substr(b);
  };
  const std::string point_bytes = app.signing.Public().Point();
  struct Case {
    const char* fault;
    std::string token;
  };
  // Most cases are wrong in one respect only, so that one particular check has to catch them. The
  // token by another app's key under this key's id gets past the id and fails at the signature;
  // the one with another key's id has a good signature and fails at the id. "None" even carries a
  // right HMAC under the app's secret, so only the exact match of alg refuses it. The last case
  // drops 2 of the signature's 86 characters, which leaves 84, or 63 bytes.
  const Case cases[] = {
      {"ES256, claims changed", swap_claims(es, Claims("service_role", std::nullopt))},
      {"HS256, claims changed", swap_claims(hs, Claims("service_role", std::nullopt))},
      {"ES256 by another app's key under this key's id", ES256(other.signing, ESHeader(app.signing), claims)},
      {"ES256 with another key's id", ES256(app.signing, ESHeader(other.signing), claims)},
      {"ES256 without a key id", ES256(app.signing, R"({"alg":"ES256"})", claims)},
      {"HS256 under another app's secret", HS256(other.keys.jwt, R"({"alg":"HS256"})", claims)},
      {"alg none, empty signature", Input(R"({"alg":"none"})", claims) + "."},
      {"alg None", Input(R"({"alg":"None"})", claims) + "." +
                       base::Base64URL(HS(app.keys.jwt, Input(R"({"alg":"None"})", claims)))},
      {"alg RS256", Input(R"({"alg":"RS256"})", claims) + "." + base::Base64URL(std::string(256, 'x'))},
      {"alg es256 in lower case",
       ES256(app.signing, R"({"alg":"es256","kid":")" + SigningKeyID(app.signing.Public()) + "\"}", claims)},
      // The public key's bytes used as an HMAC key: the classic confusion.
      {"HS256 keyed with the public point", HS256(point_bytes, R"({"alg":"HS256"})", claims)},
      {"HS256 keyed with the public JWK set",
       HS256(VerifyJWKS(app.signing.Public(), ""), R"({"alg":"HS256"})", claims)},
      {"four segments", hs + ".x"},
      {"two segments", hs.substr(0, hs.rfind('.'))},
      {"signature padded", hs + "="},
      {"header not JSON", base::Base64URL("alg:HS256") + hs.substr(hs.find('.'))},
      {"header a JSON list", base::Base64URL(R"(["HS256"])") + hs.substr(hs.find('.'))},
      {"ES256 signature one byte short", es.substr(0, es.size() - 2)},
  };
  for (const Case& c : cases) EXPECT_FALSE(JWTSigned(c.token, app.keys)) << c.fault;

  // Without a JWT secret no HS256 token is signed, not even one keyed with
  // the empty text.
  AppKeys no_secret = app.keys;
  no_secret.jwt = "";
  // The HMAC itself is right for an empty key, so it is the test for an empty secret that refuses
  // this token.
  EXPECT_FALSE(JWTSigned(HS256("", R"({"alg":"HS256"})", claims), no_secret));
  // A signing key that doesn't parse signs nothing.
  AppKeys bad_signing = app.keys;
  bad_signing.signing = "not a key";
  // The token is the one accepted above; only the app's stored key has changed.
  EXPECT_FALSE(JWTSigned(es, bad_signing));
}

TEST(JWTRole, ExpiryAndRole) {
  App app = NewApp();
  const int64_t now = 1'800'000'000;
  // Signed properly whatever the claims, so an empty role below comes from the claims and not from
  // the signature.
  auto tok = [&](const std::string& role, std::optional<int64_t> exp) {
    return ES256(app.signing, ESHeader(app.signing), Claims(role, exp));
  };
  EXPECT_EQ(JWTRole(tok("anon", now + 1), kNow, app.keys), "anon");
  EXPECT_EQ(JWTRole(tok("service_role", std::nullopt), kNow, app.keys), "service_role");
  EXPECT_EQ(JWTRole(tok("anon", now), kNow, app.keys), "") << "exp equal to now is expired";
  EXPECT_EQ(JWTRole(tok("anon", now - 3600), kNow, app.keys), "");
  EXPECT_EQ(JWTRole(tok("authenticated", now + 60), kNow, app.keys), "") << "no other role is given out";
  EXPECT_EQ(JWTRole(tok("supabase_admin", std::nullopt), kNow, app.keys), "");
  // An exp that can't be read must not pass for a missing one, which would make the token last for
  // ever.
  EXPECT_EQ(JWTRole(ES256(app.signing, ESHeader(app.signing), R"({"role":"anon","exp":"never"})"), kNow, app.keys), "");
  // Valid JSON and a right signature, but a list has no claims to look up.
  EXPECT_EQ(JWTRole(HS256(app.keys.jwt, R"({"alg":"HS256"})", "[1]"), kNow, app.keys), "");
}

TEST(MintJWT, HeaderClaimsAndLifetime) {
  const std::string secret = "a-secret-of-the-app";
  // The 700 ms show that iat is cut to the whole second, not rounded up to 1,800,000,001.
  const Time at = Time{} + 1'800'000'000s + 700ms;
  const std::string tok = MintJWT(secret, "anon", at, kExchangeSeconds);
  size_t a = tok.find('.'), b = tok.rfind('.');
  EXPECT_EQ(*base::FromBase64URL(tok.substr(0, a)), R"({"alg":"HS256","typ":"JWT"})");
  nlohmann::json c = nlohmann::json::parse(*base::FromBase64URL(tok.substr(a + 1, b - a - 1)));
  EXPECT_EQ(c["iss"], "supabase");
  EXPECT_EQ(c["role"], "anon");
  ASSERT_TRUE(c["iat"].is_number_integer());
  EXPECT_EQ(c["iat"].get<int64_t>(), 1'800'000'000);
  EXPECT_EQ(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 300);
  // The JWT secret is the only key set here: checking an HS256 token needs no signing key.
  AppKeys k;
  k.jwt = secret;
  EXPECT_TRUE(JWTSigned(tok, k));
  // Now is cut to whole seconds too: at + 299s is 1,800,000,299.7 and counts as 299, below the exp
  // of 300; one second later the two are equal, which is expired.
  EXPECT_EQ(JWTRole(tok, at + 299s, k), "anon");
  EXPECT_EQ(JWTRole(tok, at + 300s, k), "");
}

TEST(RoleOf, KeysTokensAndForeignKeys) {
  App app = NewApp();
  App other = NewApp();
  const std::string anon = HS256(app.keys.jwt, R"({"alg":"HS256"})", Claims("anon", std::nullopt));
  struct Case {
    const char* what;
    std::string key;
    const char* want;
  };
  // Keys are compared whole, so one that is a character short gives nothing, and a value with the
  // key prefix that matches neither key is not tried as a token.
  const Case cases[] = {
      {"publishable key", app.keys.publishable, "anon"},
      {"secret key", app.keys.secret, "service_role"},
      {"another app's publishable key", other.keys.publishable, ""},
      {"this key one character short", app.keys.publishable.substr(0, app.keys.publishable.size() - 1), ""},
      {"a key-shaped value that is no key", "sb_whatever", ""},
      {"a signed anon token without expiry", anon, "anon"},
      {"another app's token", HS256(other.keys.jwt, R"({"alg":"HS256"})", Claims("anon", std::nullopt)), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RoleOf(app.keys, c.key, kNow), c.want) << c.what;
  // An app that has no publishable key doesn't match an empty one.
  AppKeys empty;
  // Both stored keys are empty here and so is the one presented: equal texts that must still give
  // no role.
  EXPECT_EQ(RoleOf(empty, "", kNow), "");
}

TEST(CheckKey, TheGatewaysVerdicts) {
  App app = NewApp();
  const base::Result<AppKeys> keys = app.keys;
  const std::string signed_anon = ES256(app.signing, ESHeader(app.signing), Claims("anon", std::nullopt));
  const std::string expired = ES256(app.signing, ESHeader(app.signing), Claims("service_role", 1'800'000'000 - 10));
  const std::string foreign = HS256(NewApp().keys.jwt, R"({"alg":"HS256"})", Claims("service_role", std::nullopt));
  struct Case {
    const char* what;
    std::string apikey;
    std::string authorization;
    bool ok;
    // The role expected when ok is true, the refusal's message when it is false.
    const char* message_or_role;
  };
  // Pairs of headers, as the two are judged together. A good apikey doesn't rescue a bad bearer: a
  // foreign key there is "Invalid API key", a foreign token "Invalid JWT". An expired bearer that
  // the app did sign passes, but with role "", and so does an S3 signature: neither falls back to
  // the "anon" of the apikey beside it.
  const Case cases[] = {
      {"only a signed token as bearer", "", "Bearer " + signed_anon, false, "No API key found in request"},
      {"nothing at all", "", "", false, "No API key found in request"},
      {"secret key as bearer alone", "", "Bearer " + app.keys.secret, true, "service_role"},
      {"publishable key as apikey", app.keys.publishable, "", true, "anon"},
      {"a key-shaped value of no app", "sb_publishable_nothing", "", false, "Invalid API key"},
      {"publishable apikey, secret bearer", app.keys.publishable, "Bearer " + app.keys.secret, true, "service_role"},
      {"publishable apikey, foreign key bearer", app.keys.publishable, "Bearer sb_secret_other", false,
       "Invalid API key"},
      {"publishable apikey, signed bearer", app.keys.publishable, "Bearer " + signed_anon, true, "anon"},
      {"publishable apikey, expired bearer", app.keys.publishable, "Bearer " + expired, true, ""},
      {"publishable apikey, foreign token", app.keys.publishable, "Bearer " + foreign, false, "Invalid JWT"},
      {"publishable apikey, alg none", app.keys.publishable,
       "Bearer " + Input(R"({"alg":"none"})", Claims("service_role", std::nullopt)) + ".", false, "Invalid JWT"},
      {"publishable apikey, four segments", app.keys.publishable, "Bearer a.b.c.d", false, "Invalid JWT"},
      {"publishable apikey, S3 signature", app.keys.publishable, "AWS4-HMAC-SHA256 Credential=x", true, ""},
      {"signed anon token as apikey", signed_anon, "", true, "anon"},
  };
  for (const Case& c : cases) {
    KeyCheck got = CheckKey(c.apikey, c.authorization, keys, kNow);
    EXPECT_EQ(got.ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(got.role, c.message_or_role) << c.what;
      EXPECT_EQ(got.jwt, app.keys.jwt) << c.what;
    } else {
      EXPECT_EQ(got.message, c.message_or_role) << c.what;
      EXPECT_FALSE(got.hint.empty()) << c.what;
      EXPECT_EQ(got.jwt, "") << c.what << ": a refusal carries no secret";
    }
  }
  // Keys that can't be read, or an app without a JWT secret, refuse even
  // the right key.
  AppKeys no_jwt = app.keys;
  no_jwt.jwt = "";
  // Both refusals read like that of a wrong key, so the caller isn't told that the fault lies with
  // the app's stored keys.
  EXPECT_EQ(CheckKey(app.keys.publishable, "", no_jwt, kNow).message, "Invalid API key");
  EXPECT_EQ(CheckKey(app.keys.publishable, "", base::Result<AppKeys>(base::New("x")), kNow).message, "Invalid API key");
}

TEST(GatewayAuth, KeysAreExchangedTokensPassOn) {
  App app = NewApp();
  AppKeys k = app.keys;
  // Takes the token out of a header, checks that the app's keys signed it and that it lives the
  // 300 seconds of an exchange token, and returns its role. It reads the claims directly, so
  // expiry plays no part.
  auto role_of = [&](const std::optional<std::string>& auth) {
    EXPECT_TRUE(auth.has_value());
    if (!auth) return std::string();
    std::string tok = BearerOf(*auth);
    EXPECT_TRUE(JWTSigned(tok, k));
    size_t a = tok.find('.'), b = tok.rfind('.');
    auto c = nlohmann::json::parse(*base::FromBase64URL(tok.substr(a + 1, b - a - 1)));
    EXPECT_EQ(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 300);
    return c["role"].get<std::string>();
  };
  EXPECT_EQ(role_of(GatewayAuth(k.publishable, "", k.jwt, kNow)), "anon");
  EXPECT_EQ(role_of(GatewayAuth("", "Bearer " + k.secret, k.jwt, kNow)), "service_role");
  // With a key in both headers the bearer's wins, as in CheckKey.
  EXPECT_EQ(role_of(GatewayAuth(k.publishable, "Bearer " + k.secret, k.jwt, kNow)), "service_role");
  const std::string user = ES256(app.signing, ESHeader(app.signing), Claims("anon", std::nullopt));
  // No value means that the caller's own header is forwarded as it came.
  EXPECT_EQ(GatewayAuth(k.publishable, "Bearer " + user, k.jwt, kNow), std::nullopt);
  // A token in the apikey header isn't exchanged, only rewritten as a bearer.
  EXPECT_EQ(GatewayAuth(user, "", k.jwt, kNow), "Bearer " + user);
  EXPECT_EQ(GatewayAuth(k.publishable, "AWS4-HMAC-SHA256 Credential=x", k.jwt, kNow), std::nullopt);
}

// A kept exchange token is handed out again only while whatever receives
// it still has a minute or more of it, and only for its own secret and
// role.
TEST(ExchangeTokens, KeptPerSecretAndRoleWhileLongEnoughToLive) {
  const AppKeys k = NewApp().keys;
  const AppKeys other = NewApp().keys;
  ExchangeTokens kept;
  const std::string first = kept.Of(k.jwt, "anon", kNow);
  ASSERT_TRUE(JWTSigned(first, k));
  EXPECT_EQ(JWTRole(first, kNow, k), "anon");
  struct Case {
    const char* what;
    std::string secret;
    const char* role;
    Time at;
    bool same;
  };
  // 239 and 240 seconds are the two sides of kExchangeKept. Where a new token is due it is sure to
  // differ from the first, because its secret, its role or its iat does.
  const Case cases[] = {
      {"a moment later", k.jwt, "anon", kNow + 1s, true},
      {"just before the keeping ends", k.jwt, "anon", kNow + 239s, true},
      {"the other role", k.jwt, "service_role", kNow + 1s, false},
      {"another secret", other.jwt, "anon", kNow + 1s, false},
      {"a clock set back", k.jwt, "anon", kNow - 1s, false},
      {"the keeping ended", k.jwt, "anon", kNow + 240s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A store of its own for each case: one shared by all would carry the tokens minted for
    // earlier cases into later ones.
    ExchangeTokens fresh;
    ASSERT_EQ(fresh.Of(k.jwt, "anon", kNow), first) << "minting is a function of secret, role and second";
    const std::string got = fresh.Of(c.secret, c.role, c.at);
    EXPECT_EQ(got == first, c.same);
    AppKeys signer;
    signer.jwt = c.secret;
    // The tightest case is the token handed out at 239 seconds: 59 more make 298, still under its
    // 300.
    EXPECT_EQ(JWTRole(got, c.at + 59s, signer), c.role) << "at least a minute of life left";
  }
  // Through the gateway's header: the key's token comes from the kept ones.
  EXPECT_EQ(GatewayAuth(k.publishable, "", k.jwt, kNow + 5s, &kept), "Bearer " + first);
  // A secret longer than the room its lookup is made in is kept the same.
  const std::string long_secret(300, 'k');
  const std::string once = kept.Of(long_secret, "anon", kNow);
  // Asked a second later, so that only a kept token can be equal.
  EXPECT_EQ(kept.Of(long_secret, "anon", kNow + 1s), once);
  AppKeys long_signer;
  long_signer.jwt = long_secret;
  EXPECT_EQ(JWTRole(once, kNow, long_signer), "anon");
}

}  // namespace
}  // namespace qv::backend
