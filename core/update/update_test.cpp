/*
 * Checks version order, the record's checks, the signature and the reading of release.json, all in
 * memory. Signatures come from a TestSigner, whose public key is handed to Verify directly, so the
 * results don't depend on the key the build was made with. Most failures are told apart by their
 * exact message, so rewording an error in the code means changing it here too.
 */
#include "core/update/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "testing/test_signer.h"

namespace qv::update {
namespace {

TEST(Versions, WhatIsOneAndWhichComesAfter) {
  for (const char* v : {"0.0.0", "1.0.15", "1.2.3-rc.1", "1.2.3-0.beta-2", "999999999.0.0"}) EXPECT_TRUE(Valid(v)) << v;
  // In turn: a leading zero, a missing number, a prefix, a build suffix, an empty suffix, an empty
  // part, a number of ten digits and a trailing newline.
  for (const char* v : {"01.0.0", "1.0", "v1.0.0", "1.0.0+build.5", "1.0.0-", "1.0.0-rc..1", "1000000000.0.0", "1.0.0\n"})
    EXPECT_FALSE(Valid(v)) << v;
  // This is 66 characters long and fits the pattern, so the limit of 64 is what refuses it.
  EXPECT_FALSE(Valid("1.0.0-" + std::string(60, 'a')));
  // In each pair a is the later one. "1.0.0-1" beats "1.0.0--1" because the suffixes are read as 1
  // and -1, and "alpha" beats "1" because words sort after numbers.
  struct Pair {
    const char *a, *b;
  } newer[] = {{"1.0.10", "1.0.9"},         {"2.0.0", "1.99.99"},     {"1.0.0", "1.0.0-rc.1"},
               {"1.0.0-rc.10", "1.0.0-rc.9"}, {"1.0.0-alpha", "1.0.0-1"}, {"1.0.0-beta", "1.0.0-Beta"},
               {"1.0.0-1", "1.0.0--1"},     {"1.0.0-alpha.1", "1.0.0-alpha"}};
  for (const auto& p : newer) {
    EXPECT_TRUE(Newer(p.a, p.b)) << p.a << " > " << p.b;
    EXPECT_FALSE(Newer(p.b, p.a)) << p.b << " > " << p.a;
  }
  // 01 and 1 have the same value, so neither version is newer, although the texts differ.
  EXPECT_FALSE(Newer("1.0.0-rc.01", "1.0.0-rc.1"));
  EXPECT_FALSE(Newer("1.0.0-rc.1", "1.0.0-rc.01"));
  EXPECT_FALSE(Newer("1.0.15", "1.0.15"));
  EXPECT_FALSE(Newer("2.0.0", "bad"));
}

TEST(Releases, ChecksAndSignatures) {
  ReleaseJSON r{"1.0.16", {TarballName("1.0.16"), std::string(64, 'a')}};
  EXPECT_TRUE(r.Check());
  // Spoils one field at a time to reach each message. The name is put right before the checksum is
  // spoiled, since Check reports the first problem it meets.
  r.linux_amd64.name = TarballName("1.0.15");
  EXPECT_EQ(r.Check().error().Message(), "it names no Linux download for its version");
  r.linux_amd64.name = TarballName("1.0.16");
  r.linux_amd64.sha256 = std::string(64, 'A');
  EXPECT_EQ(r.Check().error().Message(), "its checksum is missing");
  // The checksum is still wrong here and the name no longer fits, yet the version is what gets
  // reported.
  r.version = "v1.0.16";
  EXPECT_EQ(r.Check().error().Message(), "its version isn't a version number");

  // The build's key is a whole key or none at all.
  EXPECT_TRUE(PublicKey().empty() || PublicKey().size() == 32u) << PublicKey().size();
  // The signature "x" is bad as well; the key's length is tested before it.
  EXPECT_EQ(Verify(std::string(31, 'k'), "n", "1.0.0", "s", "x").error().Message(), "update: bad public key");
  EXPECT_EQ(Verify("", "n", "1.0.0", "s", "x").error().Message(), "update: bad public key");
  const std::string key = qv::testing::TestSigner().Public();
  auto bad = Verify(key, "n", "1.0.0", "s", "not base64!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrBadSignature));
  EXPECT_EQ(bad.error().Message(), "the release signature doesn't match (not a signature)");
  // 64 bytes that are no signature of this message.
  auto wrong = Verify(key, "n", "1.0.0", "s", std::string(86, 'A') + "==");
  // The message lacks "(not a signature)", which shows that the text was decoded and got as far as
  // the check itself.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "the release signature doesn't match");
}

using qv::testing::TestSigner;

TEST(Releases, OnlyTheSignatureOfThisVeryReleaseVerifies) {
  TestSigner s;
  const std::string pub = s.Public(), sha(64, 'c'), name = TarballName("1.0.16");
  const std::string raw = s.Sign(Message(name, "1.0.16", sha));
  const std::string good = base::Base64(raw, false, true);
  // Spells the signed text out in full, so a change to the label, the order or the newlines fails
  // here even if signer and verifier change together.
  EXPECT_EQ(Message(name, "1.0.16", sha),
            "quorvane release signature v1\n" + name + "\n1.0.16\n" + sha + "\n");
  EXPECT_TRUE(Verify(pub, name, "1.0.16", sha, good));
  EXPECT_TRUE(Verify(pub, name, "1.0.16", sha, " \t" + good + "\n"));
  // Each row alters one thing against the good call. The last also has an unusable signature, to
  // show that the key's error wins.
  struct Case {
    const char* what;
    std::string key, name, version, sha, sig;
    std::string text;
  } cases[] = {
      {"another version", pub, name, "1.0.17", sha, good, "the release signature doesn't match"},
      {"another name", pub, TarballName("1.0.17"), "1.0.16", sha, good, "the release signature doesn't match"},
      {"another checksum", pub, name, "1.0.16", std::string(64, 'd'), good, "the release signature doesn't match"},
      {"another key", TestSigner().Public(), name, "1.0.16", sha, good, "the release signature doesn't match"},
      {"63 bytes", pub, name, "1.0.16", sha, base::Base64(raw.substr(0, 63), false, true),
       "the release signature doesn't match (not a signature)"},
      {"URL-safe base64", pub, name, "1.0.16", sha, base::Base64URL(raw),
       "the release signature doesn't match (not a signature)"},
      {"a key of 33 bytes", pub + "x", name, "1.0.16", sha, good, "update: bad public key"},
      {"a key of 31 bytes", pub.substr(1), name, "1.0.16", sha, "garbage", "update: bad public key"},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.key, c.name, c.version, c.sha, c.sig);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.text) << c.what;
    // A bad key must not count as a bad signature, so callers can tell the two apart.
    EXPECT_EQ(base::Is(st.error(), ErrBadSignature), c.text != "update: bad public key") << c.what;
  }
}

TEST(Releases, ReleaseJSONIsReadLeniently) {
  auto r = ParseRelease(R"({"Version":"1.0.16","extra":1,"LINUX_AMD64":{"Name":"n","sha256":"s","x":[]}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->version, "1.0.16");
  EXPECT_EQ(r->linux_amd64.name, "n");
  EXPECT_EQ(r->linux_amd64.sha256, "s");
  // An array, a number where text belongs, a cut-off object and text where an object belongs:
  // being lenient about keys doesn't extend to wrong types or broken JSON.
  for (const char* bad : {"[1]", R"({"version":16})", "{", R"({"linux_amd64":"x"})"}) {
    auto b = ParseRelease(bad);
    ASSERT_FALSE(b) << bad;
    // rfind with position 0 looks at the start alone, so this asks whether the message begins with
    // the decoder's prefix.
    EXPECT_EQ(b.error().Message().rfind("json: ", 0), 0u) << b.error().Message();
  }
}

}  // namespace
}  // namespace qv::update
