// Tokens made by hand for the tests: any header, any claims, signed by any
// key, so that each fault a check must catch can be built on purpose.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "base/base64.h"
#include "qvd/backend/secrets.h"
#include "qvd/backend/signing.h"

namespace qv::backend::testtokens {

inline std::string HS(const std::string& secret, const std::string& input) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

inline std::string Input(const std::string& header, const std::string& claims) {
  return base::Base64URL(header) + "." + base::Base64URL(claims);
}

inline std::string HS256(const std::string& secret, const std::string& header, const std::string& claims) {
  std::string in = Input(header, claims);
  return in + "." + base::Base64URL(HS(secret, in));
}

inline std::string ES256(const SigningKey& key, const std::string& header, const std::string& claims) {
  std::string in = Input(header, claims);
  return in + "." + base::Base64URL(*key.Sign(in));
}

inline std::string ESHeader(const SigningKey& key) {
  return R"({"alg":"ES256","kid":")" + SigningKeyID(key.Public()) + R"(","typ":"JWT"})";
}

// An app's full set of keys, made as the daemon makes them.
struct App {
  AppKeys keys;
  SigningKey signing;
};
inline App NewApp() {
  App a;
  a.keys.publishable = *BackendSecretGen(kPublishableKey)();
  a.keys.secret = *BackendSecretGen(kSecretKey)();
  a.keys.jwt = *RandomSecret();
  a.keys.signing = *NewSigningKey();
  a.signing = *ParseSigningKey(a.keys.signing);
  return a;
}

}  // namespace qv::backend::testtokens
