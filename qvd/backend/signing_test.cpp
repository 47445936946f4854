/*
 * Takes signing keys from their making to their use: a fresh text is parsed, the key signs and its
 * public half verifies, and the key sets built from it are read back as JSON. Keys are random on
 * every run, so the tests mostly compare values with each other (the same text, the same id, the
 * two halves of one point) and use fixed bytes where the range of the private scalar is probed.
 */
#include "qvd/backend/signing.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace qv::backend {
namespace {

using Json = nlohmann::ordered_json;

// A fresh key at every call, so two calls in one test give two unrelated keys.
SigningKey Key() {
  auto text = NewSigningKey();
  EXPECT_TRUE(text);
  auto k = ParseSigningKey(*text);
  EXPECT_TRUE(k);
  return *k;
}

TEST(SigningKey, NewKeyRoundTripsThroughItsText) {
  // Repeated because a fault may hang on the bytes drawn: a scalar that starts with a zero byte,
  // for one, turns up about once in 256 keys.
  for (int i = 0; i < 50; ++i) {
    auto text = NewSigningKey();
    ASSERT_TRUE(text);
    // 32 bytes are 256 bits: 42 characters carry 252 of them and the 43rd the last 4.
    EXPECT_TRUE(RE2::FullMatch(*text, "[A-Za-z0-9_-]{43}")) << *text;
    auto k = ParseSigningKey(*text);
    ASSERT_TRUE(k) << *text;
    EXPECT_EQ(k->Text(), *text);
    // The JWK's private member is the same scalar.
    EXPECT_EQ(Json::parse(AuthJWTKeys(*k, "s"))[0]["d"], *text);
  }
}

TEST(SigningKey, ParseRefusesEveryOtherText) {
  const std::string good = *NewSigningKey();
  const std::string zero = base::Base64URL(std::string(32, '\0'));
  // The group order of P-256 itself and all-ones are past the last scalar.
  const std::string order = base::Base64URL(std::string(
      "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2"
      "\xfc\x63\x25\x51",
      32));
  const std::string ones = base::Base64URL(std::string(32, '\xff'));
  // Wrong lengths, padding, the two characters that only ordinary base64 has, and well-formed
  // texts whose scalar is out of range or a byte short.
  const std::string cases[] = {
      "",
      good.substr(0, 42),
      good + "A",
      good + "=",
      good.substr(0, 42) + "+",
      good.substr(0, 42) + "/",
      zero,
      order,
      ones,
      base::Base64URL(std::string(31, '\x01')),
  };
  for (const std::string& c : cases) {
    auto k = ParseSigningKey(c);
    ASSERT_FALSE(k) << c;
    EXPECT_EQ(k.error().Message(), "runtime: bad signing key") << c;
  }
  // One below the order is the last valid scalar.
  std::string last(
      "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2"
      "\xfc\x63\x25\x50",
      32);
  EXPECT_TRUE(ParseSigningKey(base::Base64URL(last)));
}

TEST(SigningKey, KeyIDIsSixteenHexDigitsOfTheKeysOwn) {
  SigningKey a = Key();
  SigningKey b = Key();
  const std::string id = SigningKeyID(a.Public());
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{16}")) << id;
  EXPECT_EQ(SigningKeyID(ParseSigningKey(a.Text())->Public()), id) << "the same key has the same id";
  EXPECT_NE(SigningKeyID(b.Public()), id);
  // A default PublicKey holds no key, so there is no encoding to hash.
  EXPECT_EQ(SigningKeyID(PublicKey{}), "");
}

TEST(SigningKey, SignaturesVerifyOnlyForTheirKeyAndData) {
  SigningKey a = Key();
  SigningKey b = Key();
  auto sig = a.Sign("header.claims");
  ASSERT_TRUE(sig);
  // The raw r and s that ES256 asks for; a DER signature would vary in length.
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(a.Public().Verify("header.claims", *sig));
  EXPECT_FALSE(a.Public().Verify("header.claimz", *sig));
  EXPECT_FALSE(b.Public().Verify("header.claims", *sig));
  std::string flipped = *sig;
  // Byte 40 lies in s (bytes 32 to 63), so r stays as it was.
  flipped[40] ^= 1;
  EXPECT_FALSE(a.Public().Verify("header.claims", flipped));
  EXPECT_FALSE(a.Public().Verify("header.claims", sig->substr(0, 63)));
}

TEST(JWKSets, ShapesAndMemberOrder) {
  SigningKey k = Key();
  const std::string kid = SigningKeyID(k.Public());
  // Gives the names in the order written. That works because Json is the ordered kind; plain
  // nlohmann::json sorts its members and would hide a wrong order.
  auto keys_of = [](const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  using Names = std::vector<std::string>;

  Json verify = Json::parse(VerifyJWKS(k.Public(), "the-jwt-secret"));
  ASSERT_EQ(verify["keys"].size(), 2u);
  EXPECT_EQ(keys_of(verify["keys"][0]), (Names{"kty", "kid", "alg", "use", "crv", "x", "y"}));
  EXPECT_EQ(keys_of(verify["keys"][1]), (Names{"kty", "kid", "alg", "use", "k"}));
  EXPECT_EQ(verify["keys"][0]["kid"], kid);
  EXPECT_EQ(verify["keys"][0]["alg"], "ES256");
  EXPECT_EQ(verify["keys"][0]["crv"], "P-256");
  EXPECT_EQ(verify["keys"][1]["kid"], "legacy");
  EXPECT_EQ(verify["keys"][1]["k"], base::Base64URL("the-jwt-secret"));
  // x and y are the halves of the point.
  EXPECT_EQ(*base::FromBase64URL(verify["keys"][0]["x"].get<std::string>()) +
                *base::FromBase64URL(verify["keys"][0]["y"].get<std::string>()),
            k.Public().Point().substr(1));

  Json auth = Json::parse(AuthJWTKeys(k, "the-jwt-secret"));
  ASSERT_TRUE(auth.is_array());
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(keys_of(auth[0]), (Names{"kty", "kid", "alg", "use", "key_ops", "crv", "x", "y", "d"}));
  EXPECT_EQ(auth[0]["key_ops"], (Names{"sign", "verify"}));
  EXPECT_EQ(auth[1]["key_ops"], (Names{"verify"}));
  EXPECT_EQ(keys_of(auth[1]), (Names{"kty", "kid", "alg", "use", "key_ops", "k"}));

  const std::string pub = PublicJWKS(k.Public());
  Json p = Json::parse(pub);
  ASSERT_EQ(p["keys"].size(), 1u);
  EXPECT_EQ(p["keys"][0], verify["keys"][0]);
  // Searched in the raw text, so a private member would be found at whatever depth it stood.
  EXPECT_EQ(pub.find("\"d\""), std::string::npos);
  EXPECT_EQ(pub.find("key_ops"), std::string::npos);
  // Compact: no blank anywhere.
  EXPECT_EQ(pub.find(' '), std::string::npos);

  Json no_secret = Json::parse(VerifyJWKS(k.Public(), ""));
  // With no secret the second entry is still written, just without its key value.
  EXPECT_FALSE(no_secret["keys"][1].contains("k"));
}

}  // namespace
}  // namespace qv::backend
