#include "qvd/identity/identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ErrOf(const std::string& dir) {
  auto id = Load(dir);
  EXPECT_FALSE(id.has_value());
  return id ? "" : id.error().Message();
}

// The PKCS #8 PEM text of a fresh key of this kind.
std::string KeyPEM(const char* kind) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, kind);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* mem = nullptr;
  long n = BIO_get_mem_data(bio, &mem);
  std::string pem(mem, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(k);
  return pem;
}

bool VerifyEd25519(const std::string& pub, const std::string& msg, const std::string& sig) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

TEST(IdentityTest, FirstStartMakesPrivateFilesAndLaterStartsReadTheSameKeys) {
  testing::TempDir tmp;
  std::string dir = tmp / "a/identity";
  auto made = Load(dir);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/ed25519.pem"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/x25519.pem"), 0600u);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ed25519.pem", "x25519.pem"}));
  EXPECT_THAT(tmp.Read("a/identity/ed25519.pem"), StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  auto again = Load(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->PublicKeys(), made->PublicKeys());

  std::string msg = "a message to sign";
  std::string sig = again->Sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyEd25519(made->PublicKeys().first, msg, sig));
  EXPECT_FALSE(VerifyEd25519(made->PublicKeys().first, msg + "!", sig));
  // Ed25519 is deterministic: the same key and message give the same bytes.
  EXPECT_EQ(made->Sign(msg), sig);
}

TEST(IdentityTest, PublicKeysAreCopiesOfTheKeysInUse) {
  testing::TempDir tmp;
  auto id = Load(tmp / "id");
  ASSERT_TRUE(id);
  auto [sign, agree] = id->PublicKeys();
  ASSERT_EQ(sign.size(), 32u);
  ASSERT_EQ(agree.size(), 32u);
  EXPECT_NE(sign, agree);
  sign[0] ^= 1;
  EXPECT_NE(id->PublicKeys().first, sign);
  EXPECT_TRUE(VerifyEd25519(id->PublicKeys().first, "m", id->Sign("m")));
}

TEST(IdentityTest, RefusesAHalfPairAndSwappedOrForeignBlocksWithoutTouchingThem) {
  struct Case {
    std::string name, ed, x, want;
  };
  std::string ed = KeyPEM("ED25519"), x = KeyPEM("X25519");
  std::string cert_block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::vector<Case> cases = {
      {"only ed25519", ed, "", "only one of ed25519.pem, x25519.pem exists in {dir}; refusing to regenerate"},
      {"only x25519", "", x, "only one of ed25519.pem, x25519.pem exists in {dir}; refusing to regenerate"},
      {"swapped", x, ed, "{dir}/ed25519.pem is not an Ed25519 key"},
      {"x file holds ed", ed, ed, "{dir}/x25519.pem is not an X25519 key"},
      {"other block first", cert_block + ed, x, "{dir}/ed25519.pem: no PRIVATE KEY block"},
      {"no block", "garbage", x, "{dir}/ed25519.pem: no PRIVATE KEY block"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    std::string dir = tmp / "id";
    ::mkdir(dir.c_str(), 0700);
    if (!c.ed.empty()) tmp.Write("id/ed25519.pem", c.ed, 0600);
    if (!c.x.empty()) tmp.Write("id/x25519.pem", c.x, 0600);
    std::string want = c.want;
    want.replace(want.find("{dir}"), 5, dir);
    EXPECT_EQ(ErrOf(dir), "identity: " + want) << c.name;
    EXPECT_EQ(tmp.Read("id/ed25519.pem"), c.ed) << c.name;
    EXPECT_EQ(tmp.Read("id/x25519.pem"), c.x) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/ed25519.pem.tmp")) << c.name;
  }
}

TEST(IdentityTest, DamagedKeyIsRefusedNamingThePathButNotItsBytes) {
  testing::TempDir tmp;
  std::string dir = tmp / "id";
  ASSERT_TRUE(Load(dir));
  std::string x = tmp.Read("id/x25519.pem");
  // A valid PEM block whose bytes are not PKCS #8.
  tmp.Write("id/ed25519.pem", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n", 0600);
  std::string err = ErrOf(dir);
  EXPECT_THAT(err, StartsWith("identity: " + dir + "/ed25519.pem: "));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("AAECAwQF")));
  // Neither does the error of a key in the wrong file quote the key.
  tmp.Write("id/ed25519.pem", x, 0600);
  err = ErrOf(dir);
  std::string body = x.substr(28, 40);
  EXPECT_THAT(err, ::testing::Not(HasSubstr(body)));
}

TEST(IdentityTest, RefusesLooseModesLinksAndForeignOwners) {
  testing::TempDir tmp;
  std::string dir = tmp / "id";
  ASSERT_TRUE(Load(dir));
  std::string ed = dir + "/ed25519.pem";

  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + dir + ": mode 0750 is looser than 0700; refusing to use it");
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  ASSERT_EQ(::chmod(ed.c_str(), 0640), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + ed + ": mode 0640 is looser than 0600; refusing to use it");
  ASSERT_EQ(::chmod(ed.c_str(), 0604), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + ed + ": mode 0604 is looser than 0600; refusing to use it");
  ASSERT_EQ(::chmod(ed.c_str(), 0600), 0);

  // A link to a proper private key file is still refused.
  std::string real = tmp / "real.pem";
  ASSERT_EQ(::rename(ed.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), ed.c_str()), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + ed + ": unexpected file type L---------");
  ASSERT_EQ(::unlink(ed.c_str()), 0);
  ASSERT_EQ(::mkdir(ed.c_str(), 0700), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + ed + ": unexpected file type d---------");
  ASSERT_EQ(::rmdir(ed.c_str()), 0);
  ASSERT_EQ(::mkfifo(ed.c_str(), 0600), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + ed + ": unexpected file type p---------");
  ASSERT_EQ(::unlink(ed.c_str()), 0);
  ASSERT_EQ(::rename(real.c_str(), ed.c_str()), 0);

  // The folder reached through a link, and a plain file in its place.
  testing::TempDir other;
  ASSERT_EQ(::symlink(dir.c_str(), (other / "link").c_str()), 0);
  EXPECT_EQ(ErrOf(other / "link"), "identity: " + (other / "link") + ": unexpected file type L---------");
  other.Write("notadir", "x", 0600);
  EXPECT_THAT(ErrOf(other / "notadir"), StartsWith("identity: "));

  ASSERT_TRUE(Load(dir));
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::lchown(ed.c_str(), 1000, 1000), 0);
  EXPECT_EQ(ErrOf(dir), "identity: " + ed + ": owned by uid 1000, not 0");
}

TEST(IdentityTest, StaleTemporaryFileMakesTheFirstStartFailAndIsLeftAlone) {
  testing::TempDir tmp;
  std::string dir = tmp / "id";
  ::mkdir(dir.c_str(), 0700);
  tmp.Write("id/ed25519.pem.tmp", "left over", 0600);
  std::string err = ErrOf(dir);
  EXPECT_THAT(err, StartsWith("identity: "));
  EXPECT_THAT(err, HasSubstr("ed25519.pem.tmp"));
  EXPECT_EQ(tmp.Read("id/ed25519.pem.tmp"), "left over");
  EXPECT_FALSE(std::filesystem::exists(dir + "/ed25519.pem"));
  // The agreement key was written first and now stands alone: the next
  // start refuses instead of quietly making a new identity.
  ASSERT_TRUE(std::filesystem::exists(dir + "/x25519.pem"));
  ::unlink((dir + "/ed25519.pem.tmp").c_str());
  EXPECT_THAT(ErrOf(dir), HasSubstr("refusing to regenerate"));
}

TEST(IdentityTest, ClientCertificateIsSelfSignedForClientsOnly) {
  testing::TempDir tmp;
  auto id = Load(tmp / "id");
  ASSERT_TRUE(id);
  auto empty = id->TLSCertificate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "identity: empty device id");

  auto a = id->TLSCertificate("dev-123");
  auto b = id->TLSCertificate("dev-123");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  ASSERT_EQ(a->chain.size(), 1u);
  X509* leaf = a->leaf.get();
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf), X509_get0_serialNumber(b->leaf.get())), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  // Signed by its own key, which is the identity's signing key.
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  EXPECT_EQ(X509_verify(leaf, pub), 1);
  unsigned char raw[32];
  size_t n = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub, raw, &n), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), n), id->PublicKeys().first);
  EXPECT_EQ(EVP_PKEY_eq(a->key.get(), pub), 1);

  char cn[64] = {};
  X509_NAME* subject = X509_get_subject_name(leaf);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "dev-123");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(leaf)), 0);

  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_FALSE(X509_check_ca(leaf));
  EXPECT_EQ(X509_get_ext_count(leaf), 2);

  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, nullptr, X509_get0_notBefore(leaf)), 1);
  EXPECT_NEAR(day * 86400 + sec, -3600, 5);
  ASN1_TIME* end = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(end, "99991231235959Z");
  EXPECT_EQ(ASN1_TIME_compare(end, X509_get0_notAfter(leaf)), 0);
  ASN1_TIME_free(end);

  // The DER in the chain is the parsed leaf.
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), len), a->chain[0]);
  OPENSSL_free(der);
}

}  // namespace
}  // namespace qv::identity
