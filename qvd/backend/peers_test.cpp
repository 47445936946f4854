// Tokens and keys made here, checked by implementations that share no code
// with ours: the openssl command line and the jose package under Node.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/hex.h"
#include "base/process.h"
#include "qvd/backend/token_fixture_test.h"
#include "qvd/backend/tokens.h"
#include "testing/temp_dir.h"

namespace qv::backend {
namespace {

using namespace testtokens;
using qv::testing::TempDir;

// The environment is inherited so that the tools are found on the PATH. The tests rely on a
// non-zero exit coming back as an ordinary result, because a Run that fails outright is recorded
// here as a test failure and yields a default RunResult.
base::RunResult RunTool(std::vector<std::string> argv, const std::string& in = "") {
  base::Command c;
  c.argv = std::move(argv);
  c.inherit_env = true;
  if (!in.empty()) c.in = base::Input::Data(in);
  // At most 1 MiB of standard output and 64 KiB of standard error are asked for, and the run is
  // given 60 seconds.
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = std::chrono::seconds(60);
  auto r = c.Run(base::Context::Background());
  EXPECT_TRUE(r) << c.argv[0];
  return r ? *r : base::RunResult{};
}

// command -v is built into the shell, so it is run through sh; it exits with 0 only when the name
// resolves.
bool Have(const std::string& program) {
  base::RunResult r = RunTool({"sh", "-c", "command -v " + program});
  return r.exit.code == 0;
}

// r||s as the DER signature openssl's command line reads.
std::string DERSignature(const std::string& rs) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so only s is freed below. Bytes 0 to 31 of rs
  // become r and bytes 32 to 63 become s, so rs must hold 64 bytes.
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, which is why OPENSSL_free releases it. The
  // length n varies, as DER drops leading zeros and adds a zero byte before a set top bit.
  int n = i2d_ECDSA_SIG(s, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}

// A signature covers header and payload with the dot between them, so the split is at the last
// dot: "aa.bb.cc" gives "aa.bb" and the decoded bytes of "cc". The token must have a dot and a
// decodable last part.
std::pair<std::string, std::string> InputAndSignature(const std::string& tok) {
  size_t b = tok.rfind('.');
  return {tok.substr(0, b), *base::FromBase64URL(tok.substr(b + 1))};
}

TEST(Peers, OpenSSLVerifiesWhatWeSignAndRefusesTampering) {
  if (!Have("openssl")) GTEST_SKIP() << "the openssl command is missing (scripts/setup installs it)";
  App app = NewApp();
  TempDir t;
  t.Write("pub.der", app.signing.Public().DER());
  // The token as the sign-in service's key would sign it, with the kid the
  // gateway checks.
  const std::string tok = ES256(app.signing, ESHeader(app.signing), R"({"role":"anon"})");
  // Our own check comes first, so that a later refusal by openssl points to a disagreement and not
  // to a broken token.
  ASSERT_TRUE(JWTSigned(tok, app.keys));
  auto [input, sig] = InputAndSignature(tok);
  t.Write("input", input);
  // One added byte changes the digest while sig.der stays the same, so the signature no longer
  // fits.
  t.Write("tampered", input + "x");
  t.Write("sig.der", DERSignature(sig));
  auto verify = [&](const std::string& file) {
    return RunTool({"openssl", "dgst", "-sha256", "-verify", t / "pub.der", "-keyform", "DER", "-signature",
                    t / "sig.der", t / file});
  };
  base::RunResult good = verify("input");
  EXPECT_EQ(good.exit.code, 0) << good.out << good.err;
  EXPECT_NE(verify("tampered").exit.code, 0);

  // The key id is the digest of the same DER openssl reads the key from.
  base::RunResult spki =
      RunTool({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", t / "pub.der", "-outform", "DER"});
  // openssl parses the key and encodes it afresh; equal bytes mean that a peer hashing its own
  // encoding arrives at the same key id.
  EXPECT_EQ(spki.out, app.signing.Public().DER());

  // HS256: openssl's HMAC over the same input gives our signature.
  const std::string minted = MintJWT(app.keys.jwt, "service_role", std::chrono::system_clock::now(), 300);
  auto [mi, ms] = InputAndSignature(minted);
  t.Write("minted", mi);
  // The MAC key is the bytes of the secret's text, passed in hex. With -binary the output is the
  // raw MAC, directly comparable to the decoded signature.
  base::RunResult mac = RunTool({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                 "hexkey:" + base::Hex(app.keys.jwt), "-binary", t / "minted"});
  EXPECT_EQ(mac.exit.code, 0) << mac.err;
  EXPECT_EQ(mac.out, ms);
}

TEST(Peers, JoseVerifiesOurTokensAndSignsOnesWeAccept) {
  const std::string dir = QV_JOSE_PEER_DIR;
  struct stat st {};
  if (!Have("node") || ::stat((dir + "/node_modules/jose").c_str(), &st) != 0)
    GTEST_SKIP() << "node or " << dir << "/node_modules missing (scripts/setup installs them)";
  App app = NewApp();
  App other = NewApp();
  const auto now = std::chrono::system_clock::now();
  // An expiry one hour ahead keeps the good tokens valid while node runs.
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600;
  const std::string claims = R"({"role":"anon","exp":)" + std::to_string(later) + "}";
  const std::string es = ES256(app.signing, ESHeader(app.signing), claims);
  const std::string hs = MintJWT(app.keys.jwt, "anon", now, 300);
  // The header and the signature of es are kept and only the payload between the first and last
  // dot is replaced, raising the role without signing again.
  const std::string tampered = es.substr(0, es.find('.') + 1) +
                               base::Base64URL(R"({"role":"service_role","exp":)" + std::to_string(later) + "}") +
                               es.substr(es.rfind('.'));
  // Issued two hours back with a short life, this token has a genuine signature but has run out.
  const std::string expired = MintJWT(app.keys.jwt, "anon", now - std::chrono::hours(2), 300);
  // The kid names the app's key, so a lookup succeeds and only the signature check can refuse it.
  // The next token is the reverse: the right key signs, but its kid is not in the app's set.
  const std::string wrong_key = ES256(other.signing, ESHeader(app.signing), claims);
  const std::string wrong_kid = ES256(app.signing, ESHeader(other.signing), claims);
  const std::string none = Input(R"({"alg":"none"})", claims) + ".";
  // The HMAC key here is the text of a key set built from the public key. Accepting it would mean
  // taking public key material for the shared secret.
  const std::string confused = HS256(VerifyJWKS(app.signing.Public(), ""), R"({"alg":"HS256"})", claims);

  nlohmann::json in;
  in["jwks"] = nlohmann::json::parse(VerifyJWKS(app.signing.Public(), app.keys.jwt));
  in["es256"] = es;
  in["hs256"] = hs;
  in["secret"] = app.keys.jwt;
  // A brace list of plain strings becomes a JSON array; nlohmann makes an object only when every
  // element is a pair that starts with a string.
  in["bad"] = {tampered, expired, wrong_key, wrong_kid, none, confused};
  // AuthJWTKeys lists the private signing key first and the shared secret second, so index 0 is
  // the one jose can sign ES256 with.
  in["private_jwk"] = nlohmann::json::parse(AuthJWTKeys(app.signing, app.keys.jwt))[0];
  in["kid"] = SigningKeyID(app.signing.Public());

  base::RunResult r = RunTool({"node", dir + "/check.mjs"}, in.dump());
  // This must stop the test, as parsing the output of a failed script would throw.
  ASSERT_EQ(r.exit.code, 0) << r.err;
  nlohmann::json out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["es256"]["role"], "anon");
  EXPECT_EQ(out["hs256"]["role"], "anon");
  EXPECT_EQ(out["hs256"]["iss"], "supabase");
  EXPECT_TRUE(out["passed"].empty()) << out["passed"].dump();

  // Each bad token is refused by ours as well.
  for (const std::string& bad : {tampered, wrong_key, wrong_kid, none, confused})
    EXPECT_FALSE(JWTSigned(bad, app.keys)) << bad;
  // The expired token is kept out of the loop above because its signature is good; it is the time
  // given to JWTRole that costs it its role.
  EXPECT_EQ(JWTRole(expired, now, app.keys), "");

  // A token jose signed with our private JWK passes our check with its role.
  const std::string theirs = out["signed"].get<std::string>();
  EXPECT_TRUE(JWTSigned(theirs, app.keys));
  EXPECT_EQ(JWTRole(theirs, now, app.keys), "service_role");
  EXPECT_FALSE(JWTSigned(theirs, other.keys));
}

}  // namespace
}  // namespace qv::backend
