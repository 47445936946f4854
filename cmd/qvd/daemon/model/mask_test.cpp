/*
 * Checks that secret values vanish from log text and error messages, whatever encoding they appear
 * in. MaskTest covers the bottom layer: MaskSpellings lists the encoded forms of a value, and
 * MaskValues turns a name-to-value map into a callable that swaps each form found for "[hidden:
 * NAME]". LogMaskTest works one level up, where LogMask collects an app's secrets from a key store
 * and a service lookup, and MaskErr applies such a mask to an error's message. The upper tests use
 * a real store in a temporary directory, refilled before each test.
 */
#include "cmd/qvd/daemon/model/mask.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cmd/qvd/daemon/model/answers.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

// A value with a space, a slash, characters JSON escapes for HTML and a
// two-byte character; and one whose base64 forms differ by alphabet and by
// padding.
const std::string kMixed = "Tr0ub/dor &3\xc3\xa9<x>\"";
// Ten bytes leave one over after groups of three, so standard Base64 ends in "==". The "~~>" part
// encodes to a "+" in the standard alphabet and a "-" in the URL one, which keeps the four Base64
// forms distinct.
const std::string kB64 = "s3cr3t~~>?";

// Each case is checked twice: the spelling must be listed by MaskSpellings, and a mask built from
// the plain value alone must find it inside other text.
TEST(MaskTest, EverySpellingIsHidden) {
  struct Case {
    const char* form;
    std::string value;
    // Written out by hand rather than computed, so an encoder that changes its escaping (say "%20"
    // for "+") fails here.
    std::string spelling;
  };
  const Case cases[] = {
      {"plain", kMixed, kMixed},
      {"JSON string", kMixed, "Tr0ub/dor \\u00263\xc3\xa9\\u003cx\\u003e\\\""},
      {"query", kMixed, "Tr0ub%2Fdor+%263%C3%A9%3Cx%3E%22"},
      {"path segment", kMixed, "Tr0ub%2Fdor%20&3%C3%A9%3Cx%3E%22"},
      {"base64", kMixed, "VHIwdWIvZG9yICYzw6k8eD4i"},
      {"hex", kMixed, "54723075622f646f72202633c3a93c783e22"},
      {"HEX", kMixed, "54723075622F646F72202633C3A93C783E22"},
      {"base64 padded", kB64, "czNjcjN0fn4+Pw=="},
      {"base64 URL padded", kB64, "czNjcjN0fn4-Pw=="},
      {"base64 unpadded", kB64, "czNjcjN0fn4+Pw"},
      {"base64 URL unpadded", kB64, "czNjcjN0fn4-Pw"},
      {"JSON of >", kB64, "s3cr3t~~\\u003e?"},
      {"query of >?", kB64, "s3cr3t~~%3E%3F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<std::string> all = MaskSpellings(c.value);
    // Looked up by content, not position; SpellingsInOrder fixes the positions.
    EXPECT_NE(std::find(all.begin(), all.end(), c.spelling), all.end());
    Mask m = MaskValues({{"API_KEY", c.value}});
    // A following "." keeps an unpadded form from running into padding.
    EXPECT_EQ(m("before " + c.spelling + ". after"), "before [hidden: API_KEY]. after");
  }
}

// The order is plain, JSON, query, path, four Base64 forms, then lower and upper hex. Equal forms
// are not merged: with no space or "&" in this value, query and path come out the same and both
// stay. Index [1] below relies on this order to pick the JSON form.
TEST(MaskTest, SpellingsInOrder) {
  EXPECT_EQ(MaskSpellings(kB64), (std::vector<std::string>{
                                     "s3cr3t~~>?",
                                     "s3cr3t~~\\u003e?",
                                     "s3cr3t~~%3E%3F",
                                     "s3cr3t~~%3E%3F",
                                     "czNjcjN0fn4+Pw==",
                                     "czNjcjN0fn4-Pw==",
                                     "czNjcjN0fn4+Pw",
                                     "czNjcjN0fn4-Pw",
                                     "7333637233747e7e3e3f",
                                     "7333637233747E7E3E3F",
                                 }));
  // Invalid UTF-8 stands as U+FFFD inside JSON; line separators are escaped.
  EXPECT_EQ(MaskSpellings("ab\xff\xe2\x80\xa8")[1], "ab\\ufffd\\u2028");
}

// The limit counts code points of the plain value, not bytes: seven two-byte characters make 14
// bytes and still stay visible. An invalid byte counts as one code point.
TEST(MaskTest, ShortestValueIsEightCodePoints) {
  struct Case {
    const char* what;
    std::string value;
    bool hidden;
  };
  const Case cases[] = {
      {"7 letters", "abcdefg", false},
      {"8 letters", "abcdefgh", true},
      {"7 two-byte characters (14 bytes)", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
      {"8 two-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"7 invalid bytes", std::string(7, '\xff'), false},
      {"8 invalid bytes", std::string(8, '\xff'), true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mask m = MaskValues({{"K", c.value}});
    // The limit belongs to the value, not to its spelling. The hex form of "abcdefg" has 14
    // characters, yet it must stay in the text because the value has seven.
    for (const std::string& s : MaskSpellings(c.value)) {
      std::string text = "<" + s + ">";
      EXPECT_EQ(m(text), c.hidden ? "<[hidden: K]>" : text) << s;
    }
  }
}

// Replacement runs left to right over the input once. In "abcdefghijkl" the value A takes the
// first eight characters, so B, which would start at the fifth, no longer fits and "ijkl" is left
// standing.
TEST(MaskTest, OnePassLongestFirst) {
  struct Case {
    const char* what;
    // The values here have at least eight characters, markers used as values included, so no case
    // passes merely because a value is too short to hide.
    std::map<std::string, std::string> secrets;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // A value that is itself a marker is not found in the marker another
      // value was replaced by: replaced text is never scanned again.
      {"marker not rescanned",
       {{"A", "tokentokentoken"}, {"B", "[hidden: A]"}},
       "x tokentokentoken y",
       "x [hidden: A] y"},
      {"name equal to a value",
       {{"SECRET_VALUE", "SECRET_VALUE"}},
       "SECRET_VALUE SECRET_VALUE",
       "[hidden: SECRET_VALUE] [hidden: SECRET_VALUE]"},
      // Base64 of kB64 holds the shorter secret "cjN0fn4+Pw": the longer
      // spelling goes whole.
      {"longer spelling wins",
       {{"LONG", kB64}, {"SHORT", "cjN0fn4+Pw"}},
       "czNjcjN0fn4+Pw== cjN0fn4+Pw",
       "[hidden: LONG] [hidden: SHORT]"},
      {"matches never overlap", {{"A", "abcdefgh"}, {"B", "efghijkl"}}, "abcdefghijkl", "[hidden: A]ijkl"},
      {"longer value inside wins",
       {{"A", "abcdefgh"}, {"B", "xxabcdefghxx"}},
       "xxabcdefghxx abcdefgh",
       "[hidden: B] [hidden: A]"},
      {"adjacent", {{"A", "abcdefgh"}}, "abcdefghabcdefgh", "[hidden: A][hidden: A]"},
      {"nothing to hide", {}, "abcdefgh", "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With an empty map the mask must still be callable and hand the text back unchanged.
    EXPECT_EQ(MaskValues(c.secrets)(c.text), c.want);
  }
}

// Which of the two names appears is left open; what counts is that the value is replaced once and
// by one whole marker.
TEST(MaskTest, SameValueUnderTwoNames) {
  std::string out = MaskValues({{"ONE", "shared-value"}, {"TWO", "shared-value"}})("a shared-value b");
  EXPECT_TRUE(out == "a [hidden: ONE] b" || out == "a [hidden: TWO] b") << out;
}

// Gives each test a fresh store with two apps. app1 has two private keys and a public one, and
// app2 has a private key that must never count as app1's. The ASSERT checks in SetUp keep a test
// body from running on a half-filled store.
class LogMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    auto s = keys::Open(dir_ / "keys");
    ASSERT_TRUE(IsOk(s));
    store_ = std::move(*s);
    ASSERT_TRUE(store_->Set("app1", "DB_PASSWORD", keys::kPrivate, "hunter2hunter2"));
    ASSERT_TRUE(store_->Set("app1", "SITE_NAME", keys::kPublic, "my public site"));
    ASSERT_TRUE(store_->Set("app1", "SHARED", keys::kPrivate, "from-the-key-store"));
    ASSERT_TRUE(store_->Set("app2", "OTHER", keys::kPrivate, "another-apps-key"));
  }
  // Declared before store_, so it is destroyed after it: the store closes while its directory
  // still exists.
  testing::TempDir dir_{"qv-mask"};
  std::unique_ptr<keys::Store> store_;
};

TEST_F(LogMaskTest, PrivateKeysAndServiceSecrets) {
  SecretSources src;
  // PrivateKeys gets a plain pointer; the fixture keeps ownership and outlives the mask made here.
  src.private_keys = PrivateKeys(store_.get());
  // SHARED is also a private key of app1 with another value, which sets up the clash of names
  // checked below.
  src.service_secrets = [](const std::string& app) -> std::map<std::string, std::string> {
    if (app != "app1") return {};
    return {{"SHARED", "from-the-service"}, {"REDIS_PASSWORD", "redis-secret-1"}};
  };
  Mask m = LogMask(src, "app1");
  // "my public site" is long enough to be hidden, so it stays because its key is public, not
  // because of its length.
  EXPECT_EQ(m("pw=hunter2hunter2 site=my public site"), "pw=[hidden: DB_PASSWORD] site=my public site");
  // A service secret replaces the private key of its name.
  EXPECT_EQ(m("from-the-key-store from-the-service"), "from-the-key-store [hidden: SHARED]");
  EXPECT_EQ(m("redis-secret-1"), "[hidden: REDIS_PASSWORD]");
  // Another app's keys are not this app's secrets.
  EXPECT_EQ(m("another-apps-key"), "another-apps-key");
}

// A missing or failing source must not stop masking: LogMask returns a usable mask built from
// whatever the other source gives.
TEST_F(LogMaskTest, NoStoreOrRefusingStore) {
  SecretSources none;
  EXPECT_EQ(LogMask(none, "app1")("hunter2hunter2"), "hunter2hunter2");

  SecretSources refusing;
  refusing.private_keys = [](const std::string&) -> base::Result<std::map<std::string, std::string>> {
    return base::New("keys: sealed file of app1 does not open");
  };
  refusing.service_secrets = [](const std::string&) -> std::map<std::string, std::string> {
    return {{"REDIS_PASSWORD", "redis-secret-1"}};
  };
  // The private key stays readable because its value was never obtained, while the service secret
  // is still hidden.
  EXPECT_EQ(LogMask(refusing, "app1")("hunter2hunter2 redis-secret-1"), "hunter2hunter2 [hidden: REDIS_PASSWORD]");
}

// Walks through MaskErr's outcomes: no error stays no error, a catalogued error passes through
// unchanged even when wrapped, the hook may turn a start failure into a catalogued one, and
// anything else gets its message masked.
TEST_F(LogMaskTest, MaskErr) {
  SecretSources src;
  src.private_keys = PrivateKeys(store_.get());
  const base::Err not_answering = base::New("copy 1 did not answer: hunter2hunter2");
  StartFailure start = [&](const std::string& app, const base::Err& err) -> base::Err {
    // An empty Err means the hook declines, and MaskErr goes on to mask the message. Is looks
    // through wrapping, so the "start" wrap used below is still recognised.
    if (!base::Is(err, not_answering)) return {};
    return Catalogued(CatalogErr("QV-START-007", {{"port", "3000"}, {"what", "timeout"}}, "in " + app));
  };
  const base::Err catalogued = Catalogued(CatalogErr("QV-START-003", {}, ""));
  const base::Err wrapped = base::Wrap(catalogued, "supervise");

  EXPECT_FALSE(MaskErr(src, start, "app1", base::Err()));
  EXPECT_EQ(MaskErr(src, start, "app1", catalogued), catalogued);
  EXPECT_EQ(MaskErr(src, start, "app1", wrapped), wrapped);

  base::Err mapped = MaskErr(src, start, "app1", base::Wrap(not_answering, "start"));
  auto* e = base::As<errors::Error>(mapped);
  ASSERT_NE(e, nullptr) << mapped.Message();
  EXPECT_EQ(e->id, "QV-START-007");

  const base::Err plain = base::Wrap(base::New("runc said hunter2hunter2"), "runtime");
  base::Err masked = MaskErr(src, start, "app1", plain);
  EXPECT_EQ(masked.Message(), "runtime: runc said [hidden: DB_PASSWORD]");
  // The masked error must not wrap the original, or the unmasked message could still be reached
  // through the chain.
  EXPECT_FALSE(base::Is(masked, plain));
  // Without the hook, the start failure is an error like any other.
  EXPECT_EQ(MaskErr(src, nullptr, "app1", not_answering).Message(), "copy 1 did not answer: [hidden: DB_PASSWORD]");
}

}  // namespace
}  // namespace qv::daemon
