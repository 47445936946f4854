/*
 * Checks the form of each generated secret and the rules for keeping, reading and deleting them,
 * against a real store in a temporary directory. The form test needs no store and draws from the
 * makers directly. The others call the functions under test and then read the store itself, so
 * they see what was kept and not just what was returned. Several run the same call twice, because
 * a secret that changed on the second call would break whatever already uses the first.
 */
#include "qvd/backend/secrets.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "qvd/backend/signing.h"
#include "qvd/keys/keys.h"
#include "testing/temp_dir.h"

namespace qv::backend {
namespace {

using qv::testing::TempDir;

constexpr char kApp[] = "aaaaaaaaaaaa";

// The test framework builds a new fixture for each test, so every test starts with its own empty
// directory and store.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = keys::Open(dir_ / "secrets");
    // A fatal failure here skips the test body, so store_ can be used there without a null check.
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  std::map<std::string, std::string> Stored() {
    auto v = store_->Values(kApp, keys::kPrivate);
    EXPECT_TRUE(v);
    return v ? *v : std::map<std::string, std::string>{};
  }
  // Declared before store_ and so destroyed after it: the directory outlasts the store that works
  // in it.
  TempDir dir_;
  std::unique_ptr<keys::Store> store_;
};

TEST(SecretForms, EachMakerGivesItsOwnAlphabetAndLength) {
  struct Case {
    const char* what;
    Maker make;
    const char* pattern;
  };
  // The lengths follow from the byte counts: 32 bytes give 43 base64url characters or 64 hex
  // digits, 24 bytes give 32 characters, and 16 bytes give 32 hex digits.
  const Case cases[] = {
      {"random secret", RandomSecret, "[A-Za-z0-9_-]{43}"},
      {"root key", RandomRootKey, "[0-9a-f]{64}"},
      {"publishable key", BackendSecretGen(kPublishableKey), "sb_publishable_[A-Za-z0-9_-]{32}"},
      {"secret key", BackendSecretGen(kSecretKey), "sb_secret_[A-Za-z0-9_-]{43}"},
      {"signing key", BackendSecretGen(kSigningKey), "[A-Za-z0-9_-]{43}"},
      {"admin password", BackendSecretGen(kAdminPassword), "[A-Za-z0-9_-]{43}"},
      {"S3 key id", [] { return RandomHex(16); }, "[0-9a-f]{32}"},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    // Many draws: a short or padded encoding shows up only for some bytes.
    for (int i = 0; i < 200; ++i) {
      auto v = c.make();
      ASSERT_TRUE(v) << c.what;
      // FullMatch ties the pattern to both ends, so padding or one extra character fails.
      EXPECT_TRUE(RE2::FullMatch(*v, c.pattern)) << c.what << ": " << *v;
      seen.insert(*v);
    }
    // The shortest value here has 128 random bits, so a repeat within 200 draws means a broken
    // maker and not bad luck.
    EXPECT_EQ(seen.size(), 200u) << c.what << " repeats itself";
  }
  // The signing key's maker gives a key that parses, not just its shape.
  auto k = BackendSecretGen(kSigningKey)();
  ASSERT_TRUE(k);
  EXPECT_TRUE(ParseSigningKey(*k));
}

TEST_F(SecretsTest, KeptSecretWithoutCreateReadsEmptyAndStoresNothing) {
  int made = 0;
  // The maker returns the same text each time, so only the counter can show whether a second call
  // read the store or made the value again.
  Maker maker = [&]() -> base::Result<std::string> {
    ++made;
    return std::string("made-value");
  };
  auto v = KeptSecret(*store_, kApp, "SERVICE_X", false, maker);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(Stored().empty());

  auto first = KeptSecret(*store_, kApp, "SERVICE_X", true, maker);
  auto again = KeptSecret(*store_, kApp, "SERVICE_X", true, maker);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, "made-value");
  EXPECT_EQ(*again, "made-value");
  EXPECT_EQ(made, 1) << "a kept secret is made once";
  EXPECT_EQ(Stored().at("SERVICE_X"), "made-value");
}

TEST_F(SecretsTest, KeptSecretPassesTheMakersFailureAndStoresNothing) {
  auto v =
      KeptSecret(*store_, kApp, "SERVICE_X", true, [] { return base::Result<std::string>(base::New("no random")); });
  ASSERT_FALSE(v);
  // The maker's own message comes through unchanged, unlike a store error, which KeptSecret
  // replaces.
  EXPECT_EQ(v.error().Message(), "no random");
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SecretsTest, BackendSecretsMakesTheNineOnceAndLeavesThemAlone) {
  // One the app already had stays.
  ASSERT_TRUE(store_->Set(kApp, "SERVICE_SUPABASE_ADMIN_PASSWORD", keys::kPrivate, "kept-from-before"));
  ASSERT_TRUE(BackendSecrets(*store_, kApp));
  std::map<std::string, std::string> first = Stored();
  // Nine entries in all: the one set beforehand and eight new ones.
  ASSERT_EQ(first.size(), 9u);
  // Indexing a map adds an empty value for an absent name, which then fails this check; the size
  // is compared first for that reason.
  for (const std::string& name : BackendSecretNames()) EXPECT_FALSE(first[name].empty()) << name;
  EXPECT_EQ(first["SERVICE_SUPABASE_ADMIN_PASSWORD"], "kept-from-before");
  EXPECT_TRUE(RE2::FullMatch(first["SERVICE_SUPABASE_ROOT_KEY"], "[0-9a-f]{64}"));
  EXPECT_TRUE(ParseSigningKey(first["SERVICE_BACKEND_SIGNING_KEY"]));

  ASSERT_TRUE(BackendSecrets(*store_, kApp));
  // Comparing whole maps catches a changed value as well as an added or lost name.
  EXPECT_EQ(Stored(), first);

  auto roles = SupabaseRolePasswords(*store_, kApp);
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->size(), 3u);
  // The passwords must be the ones stored above, not fresh ones, or the roles and the stored
  // secrets would disagree.
  EXPECT_EQ(roles->at("authenticator"), first["SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD"]);
  EXPECT_EQ(roles->at("supabase_auth_admin"), first["SERVICE_SUPABASE_AUTH_ADMIN_PASSWORD"]);
  EXPECT_EQ(roles->at("supabase_storage_admin"), first["SERVICE_SUPABASE_STORAGE_ADMIN_PASSWORD"]);
}

TEST_F(SecretsTest, BackendKeysMakesOnlyTheAPIKeys) {
  auto none = BackendKeysOf(*store_, kApp, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->publishable, "");
  EXPECT_TRUE(Stored().empty());

  auto made = BackendKeysOf(*store_, kApp, true);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->publishable.starts_with("sb_publishable_"));
  EXPECT_TRUE(made->secret.starts_with("sb_secret_"));
  EXPECT_EQ(made->jwt, "") << "the JWT secret is made with the services, not here";
  EXPECT_EQ(made->signing, "");
  // Just the two API keys are stored, so asking for all four did not leave entries for the other
  // two.
  EXPECT_EQ(Stored().size(), 2u);

  auto read = BackendKeysOf(*store_, kApp, false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->publishable, made->publishable);
  EXPECT_EQ(read->secret, made->secret);
}

TEST_F(SecretsTest, DeletingTheServiceSecretsKeepsTheRest) {
  ASSERT_TRUE(BackendSecrets(*store_, kApp));
  // This entry belongs to the same app but lacks the SERVICE_ prefix; the next has the prefix but
  // belongs to another app. Each tests one half of the rule for what is deleted.
  ASSERT_TRUE(store_->Set(kApp, "GATE_PASSWORD", keys::kPrivate, "able-acid-aged-also"));
  ASSERT_TRUE(store_->Set("bbbbbbbbbbbb", "SERVICE_BACKEND_JWT_SECRET", keys::kPrivate, "another-apps-secret"));
  ASSERT_TRUE(DeleteServiceSecrets(*store_, kApp));
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{"GATE_PASSWORD", "able-acid-aged-also"}}));
  auto other = store_->Values("bbbbbbbbbbbb", keys::kPrivate);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 1u) << "another app's secrets stay";
}

TEST_F(SecretsTest, AStoreThatCannotBeReadNamesOnlyTheStep) {
  // The owner's sealed file made unreadable: its contents must not reach
  // the error text, only what was being done.
  ASSERT_TRUE(store_->Set(kApp, "SERVICE_X", keys::kPrivate, "topsecretvalue"));
  dir_.Write("secrets/" + std::string(kApp) + ".keys", "garbage that is not sealed", 0600);
  // Create is set on purpose: a store that cannot be read must not pass for a missing secret, or a
  // new value would be made in place of the old one.
  auto v = KeptSecret(*store_, kApp, "SERVICE_X", true, RandomSecret);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "read the service's secret");
  auto k = BackendKeysOf(*store_, kApp, true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "read the app's Backend keys");
}

}  // namespace
}  // namespace qv::backend
