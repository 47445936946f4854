/*
 * Makes and parses P-256 signing keys, signs and verifies with them, and writes them as JSON Web
 * Keys. A key is stored as the base64url text of its private scalar; ParseSigningKey turns that
 * text into an OpenSSL key pair and a separate public key, from which the key id and every JWK are
 * derived. Signatures pass in and out as r and s side by side, 64 bytes, while OpenSSL works in
 * DER, so Sign and Verify convert between the two. Failures give fixed texts that do not quote the
 * key.
 */
#include "qvd/backend/signing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"

namespace qv::backend {

namespace {

constexpr size_t kScalar = 32;
// An uncompressed point: the byte 0x04, then x and y of 32 bytes each, 1 + 32 + 32 = 65.
constexpr size_t kPoint = 65;

base::Err BadKey() { return base::New("runtime: bad signing key"); }

// BN_clear_free overwrites the number before freeing it, which matters because these hold private
// scalars.
struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Takes ownership of k. The deleter remembers the real type behind the void pointer; copies share
// one key, and the last one frees it.
std::shared_ptr<void> Hold(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}
EVP_PKEY* Raw(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

// An EVP key of the P-256 group from its parts; priv may be null for a
// public key alone.
EVP_PKEY* FromData(const BIGNUM* priv, std::string_view point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  EVP_PKEY* out = nullptr;
  // The builder keeps pointers to the point and the number and copies them only in
  // OSSL_PARAM_BLD_to_param, so both must stay alive until then.
  bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (priv == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1);
  // Each step runs only if the one before succeeded. The free calls below accept null, so one
  // clean-up serves every outcome, and out stays null unless the key was built.
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    (void)EVP_PKEY_fromdata(ctx, &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

// The uncompressed point of d·G, or "" when d is not a valid scalar.
std::string PointOf(const BIGNUM* d) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (g == nullptr) return "";
  std::string out;
  // Borrowed from g, so it is not freed here and must not be used after g is.
  const BIGNUM* order = EC_GROUP_get0_order(g);
  EC_POINT* p = EC_POINT_new(g);
  // The range test 1 <= d < order comes first, since zero or a multiple of the order would give
  // the point at infinity, which has no 65-byte form.
  if (p && !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, order) < 0 &&
      EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr) == 1) {
    out.resize(kPoint);
    size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                                  out.size(), nullptr);
    if (n != kPoint) out.clear();
  }
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return out;
}

std::string Digest(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// The ordered type keeps the fields in the order they are added, so equal keys give equal text.
// Empty optional fields are left out, which is how a public key is written without any d.
nlohmann::ordered_json ToJSON(const JWK& k) {
  nlohmann::ordered_json j;
  j["kty"] = k.kty;
  j["kid"] = k.kid;
  j["alg"] = k.alg;
  j["use"] = k.use;
  if (!k.key_ops.empty()) j["key_ops"] = k.key_ops;
  if (!k.crv.empty()) j["crv"] = k.crv;
  if (!k.x.empty()) j["x"] = k.x;
  if (!k.y.empty()) j["y"] = k.y;
  if (!k.d.empty()) j["d"] = k.d;
  if (!k.k.empty()) j["k"] = k.k;
  return j;
}

// The JWT secret as a symmetric key; the "legacy" id tells it apart from
// the signing key, whose id is a digest.
JWK SecretJWK(std::string_view secret, bool verify_only) {
  JWK k;
  k.kty = "oct";
  k.kid = "legacy";
  k.alg = "HS256";
  k.use = "sig";
  if (verify_only) k.key_ops = {"verify"};
  // The bytes of the secret's text are encoded as they stand, not decoded first: a 43-character
  // secret becomes 58 characters here.
  k.k = base::Base64URL(secret);
  return k;
}

std::string Dump(const nlohmann::ordered_json& j) { return j.dump(); }

}  // namespace

std::string PublicKey::DER() const {
  if (!pkey_) return "";
  unsigned char* buf = nullptr;
  // With buf null, OpenSSL allocates the output, which is freed once it has been copied.
  int n = i2d_PUBKEY(Raw(pkey_), &buf);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

bool PublicKey::Verify(std::string_view data, std::string_view sig) const {
  // The length is checked before the fixed offsets below are read; a DER signature of another
  // length is refused here.
  if (!pkey_ || sig.size() != 2 * kScalar) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), kScalar, nullptr);
  BIGNUM* ss = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + kScalar, kScalar, nullptr);
  // ECDSA_SIG_set0 takes over r and ss only when it succeeds. On failure all three are freed
  // separately; after success, freeing s frees them too.
  if (s == nullptr || r == nullptr || ss == nullptr || ECDSA_SIG_set0(s, r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (n <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only a return of 1 counts: EVP_DigestVerify gives 0 for a signature that does not match and
  // may give a negative value on an error.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, Raw(pkey_)) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(n), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

base::Result<PublicKey> PublicKeyOf(std::string_view point) {
  // 0x04 marks the uncompressed form. A compressed point has 33 bytes and already fails on size.
  if (point.size() != kPoint || point[0] != 0x04) return base::New("runtime: bad public key");
  EVP_PKEY* k = FromData(nullptr, point);
  if (k == nullptr) return base::New("runtime: bad public key");
  PublicKey out;
  out.pkey_ = Hold(k);
  // The raw point is kept beside the OpenSSL key so that PublicJWK can cut x and y out of it.
  out.point_ = std::string(point);
  return out;
}

base::Result<std::string> SigningKey::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::string der;
  // The first EVP_DigestSign call has no buffer and only asks for the largest size the signature
  // can take.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, Raw(pkey_)) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    der.resize(n);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets n to the length really written, which may be shorter, so the unused
    // tail is cut before the DER is parsed.
    der.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::New("runtime: sign with the signing key");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (s == nullptr) return base::New("runtime: sign with the signing key");
  std::string out(2 * kScalar, '\0');
  // The padding keeps both halves at 32 bytes. An r whose top byte is zero would otherwise take 31
  // bytes, and s would not start at offset 32.
  bool filled = BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()), kScalar) == kScalar &&
                BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data()) + kScalar, kScalar) ==
                    kScalar;
  ECDSA_SIG_free(s);
  if (!filled) return base::New("runtime: sign with the signing key");
  return out;
}

base::Result<std::string> NewSigningKey() {
  // A scalar is drawn until it falls in [1, order): the chance of a
  // redraw is about 2^-32.
  for (;;) {
    QV_ASSIGN(std::string raw, base::TryRandomBytes(kScalar));
    BN d(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), kScalar, nullptr));
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!d) return base::New("runtime: make a signing key");
    // PointOf serves here purely as the range test; the point itself is dropped.
    if (!PointOf(d.get()).empty()) {
      std::string out(kScalar, '\0');
      // Written with leading zeros kept, so the text always has the 43 characters that
      // ParseSigningKey insists on.
      BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(out.data()), kScalar);
      std::string text = base::Base64URL(out);
      OPENSSL_cleanse(out.data(), out.size());
      return text;
    }
  }
}

base::Result<SigningKey> ParseSigningKey(std::string_view text) {
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding.
  if (text.size() != 43) return BadKey();
  std::optional<std::string> raw = base::FromBase64URL(text);
  if (!raw || raw->size() != kScalar) return BadKey();
  BN d(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), kScalar, nullptr));
  // The decoded bytes are wiped as soon as d holds the number, before any of the later returns.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!d) return BadKey();
  std::string point = PointOf(d.get());
  if (point.empty()) return BadKey();
  EVP_PKEY* k = FromData(d.get(), point);
  if (k == nullptr) return BadKey();
  // The public half is built from the point alone, so what Public() hands out carries no private
  // scalar.
  auto pub = PublicKeyOf(point);
  if (!pub) {
    // Hold has not taken k yet, so this return must free it.
    EVP_PKEY_free(k);
    return BadKey();
  }
  SigningKey out;
  out.pkey_ = Hold(k);
  // The text is kept because it already is the JWK form of d, which AuthJWTKeys writes out
  // unchanged.
  out.text_ = std::string(text);
  out.public_ = *pub;
  return out;
}

std::string SigningKeyID(const PublicKey& key) {
  std::string der = key.DER();
  if (der.empty()) return "";
  // The first 16 of 64 hex digits, which is 8 bytes of the digest. The id depends on the public
  // key alone, so signer and verifier arrive at the same one.
  return base::Hex(Digest(der)).substr(0, 16);
}

std::string JWKJSON(const JWK& k) { return Dump(ToJSON(k)); }

JWK PublicJWK(const PublicKey& key) {
  JWK k;
  k.kty = "EC";
  k.kid = SigningKeyID(key);
  k.alg = "ES256";
  k.use = "sig";
  k.crv = "P-256";
  // Byte 0 is the 0x04 mark, bytes 1 to 32 are x and bytes 33 to 64 are y. Without a full point
  // both stay empty and ToJSON omits them.
  if (key.Point().size() == kPoint) {
    k.x = base::Base64URL(std::string_view(key.Point()).substr(1, kScalar));
    k.y = base::Base64URL(std::string_view(key.Point()).substr(1 + kScalar, kScalar));
  }
  return k;
}

std::string AuthJWTKeys(const SigningKey& key, std::string_view secret) {
  // Starting from the public JWK gives the private entry the same kid, curve and coordinates as
  // the published one, so tokens signed with it can be matched to that key.
  JWK priv = PublicJWK(key.Public());
  priv.key_ops = {"sign", "verify"};
  priv.d = key.Text();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(ToJSON(priv));
  // The private key goes first, and readers may pick it by that position. The shared secret is
  // marked for verifying only.
  list.push_back(ToJSON(SecretJWK(secret, true)));
  return Dump(list);
}

std::string VerifyJWKS(const PublicKey& key, std::string_view secret) {
  nlohmann::ordered_json j;
  // The second entry carries the shared secret itself in k, so this text is as confidential as the
  // secret; PublicJWKS is the form without it.
  j["keys"] = nlohmann::ordered_json::array({ToJSON(PublicJWK(key)), ToJSON(SecretJWK(secret, false))});
  return Dump(j);
}

std::string PublicJWKS(const PublicKey& key) {
  nlohmann::ordered_json j;
  // array() is spelled out so that a single key still comes out as a list of one.
  j["keys"] = nlohmann::ordered_json::array({ToJSON(PublicJWK(key))});
  return Dump(j);
}

}  // namespace qv::backend
