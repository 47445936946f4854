// An app Backend's token signing key: an ECDSA P-256 private key kept as
// the 32 bytes of its private scalar (big-endian) in unpadded base64url, 43
// characters. Sign-in signs its tokens with it (ES256); the services are
// handed the JSON Web Key sets made here, and the gateway checks a token's
// key id against SigningKeyID before it verifies the signature.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::backend {

// The public half of a signing key.
class PublicKey {
 public:
  // The 65-byte uncompressed point: 0x04, then x and y, 32 bytes each.
  const std::string& Point() const { return point_; }
  // The SubjectPublicKeyInfo DER encoding; "" when it can't be made.
  std::string DER() const;
  // Whether sig (r then s, 32 bytes each, big-endian) is this key's
  // ECDSA signature over the SHA-256 digest of data.
  bool Verify(std::string_view data, std::string_view sig) const;

 private:
  friend class SigningKey;
  friend base::Result<PublicKey> PublicKeyOf(std::string_view point);
  std::shared_ptr<void> pkey_;  // EVP_PKEY, kept opaque here
  std::string point_;
};

// A public key from its uncompressed point; a point off the curve fails.
base::Result<PublicKey> PublicKeyOf(std::string_view point);

class SigningKey {
 public:
  // The key's text form: the private scalar, 32 bytes, unpadded base64url.
  const std::string& Text() const { return text_; }
  const PublicKey& Public() const { return public_; }
  // The ES256 signature over data: r then s, 32 bytes each.
  base::Result<std::string> Sign(std::string_view data) const;

 private:
  friend base::Result<SigningKey> ParseSigningKey(std::string_view text);
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  std::string text_;
  PublicKey public_;
};

// A new random P-256 key in its text form. Fails only when the random
// source does.
base::Result<std::string> NewSigningKey();
// The key of a text: exactly 32 bytes of unpadded base64url that are a
// valid private scalar (not zero, below the group order); anything else is
// "runtime: bad signing key".
base::Result<SigningKey> ParseSigningKey(std::string_view text);
// The first 16 lower-case hex digits of the SHA-256 of the key's DER
// encoding; "" when the key can't be encoded.
std::string SigningKeyID(const PublicKey& key);

// One JSON Web Key, its members in the order they are written; empty ones
// marked so are left out.
struct JWK {
  std::string kty;
  std::string kid;
  std::string alg;
  std::string use;
  std::vector<std::string> key_ops;  // left out when empty
  std::string crv;                   // left out when empty
  std::string x;                     // left out when empty
  std::string y;                     // left out when empty
  std::string d;                     // left out when empty
  std::string k;                     // left out when empty
};

// Compact JSON of one key.
std::string JWKJSON(const JWK& k);
// The public EC key record.
JWK PublicJWK(const PublicKey& key);
// What sign-in gets: a plain JSON list of the private EC key (it signs with
// it) and the JWT secret (it only verifies with that).
std::string AuthJWTKeys(const SigningKey& key, std::string_view secret);
// {"keys":[public EC key, JWT secret]}: what the data API and file storage
// accept tokens with.
std::string VerifyJWKS(const PublicKey& key, std::string_view secret);
// {"keys":[public EC key]}: what live updates accept tokens with.
std::string PublicJWKS(const PublicKey& key);

}  // namespace qv::backend
